#include "include/StatusCode.h"

#include <algorithm>
#include <iterator>
#include <ostream>
#include <sstream>

namespace {

struct NamedCode
{
    int32_t value;
    const char* name;
};

// Kept in value order so a lookup can search it by halves.
constexpr NamedCode kNames[] = {
#define OVU_STATUS_ENTRY(name, value) {value, #name},
    OVU_STATUS_CODES(OVU_STATUS_ENTRY)
#undef OVU_STATUS_ENTRY
};

constexpr bool sortedByValue()
{
    for (size_t i = 1; i < std::size(kNames); ++i)
        if (kNames[i - 1].value >= kNames[i].value)
            return false;
    return true;
}
static_assert(sortedByValue(), "status code table must be in strictly ascending value order");
static_assert(std::size(kNames) == 102);
static_assert(StatusCode::NumberOfCodes == 102);

} // namespace

const char* StatusCode::Name(int32_t value)
{
    auto it = std::lower_bound(std::begin(kNames), std::end(kNames), value,
                               [](const NamedCode& e, int32_t v) { return e.value < v; });
    if (it == std::end(kNames) || it->value != value)
        return nullptr;
    return it->name;
}

std::string StatusCode::Dump() const
{
    std::ostringstream os;
    os << *this;
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const StatusCode& sc)
{
    if (const char* name = StatusCode::Name(sc.value()))
        os << "StatusCode::" << name;
    else
        os << "*** ERROR - UNKNOWN STATUSCODE (" << sc.value() << ") ***";
    return os;
}
