#include "hostfs/ApplePartitionMap.h"

#include <cstring>
#include <iomanip>
#include <string>

namespace {

// A text field up to its first zero byte, at most its whole width.
std::string fieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

}  // namespace

ApmRecord::ApmRecord(const unsigned long long& start, const unsigned long& count)
{
    physicalStart = static_cast<uint32_t>(start);
    numBlocks = static_cast<uint32_t>(count);
    std::memset(type, 0, sizeof type);
    std::memcpy(type, FreeSpacePartitionType, std::strlen(FreeSpacePartitionType) + 1);
}

namespace {

bool sameText(const char* field, size_t length, const char* t)
{
    return std::strlen(t) == length && std::memcmp(field, t, length) == 0;
}

}  // namespace

bool ApmRecord::HasType(const char* t) const { return sameText(type, strnlen(type, sizeof type), t); }

bool ApmRecord::IsSystemPartition() const
{
    static constexpr const char* system[] = {
        ApmPartitionType,           FreeSpacePartitionType,        AppleDriver43PartitionType,
        AppleDriverAtaPartitionType, AppleFwDriverPartitionType,   AppleDriverIoKitPartitionType,
        ApplePatchesPartitionType,  AppleBootPartitionType,
    };
    const size_t length = strnlen(type, sizeof type);
    for (const char* t : system)
        if (sameText(type, length, t))
            return true;
    return false;
}

bool ApmRecord::operator==(const ApmRecord& other) const
{
    return std::memcmp(this, &other, ComparedBytes) == 0;
}

void ApmRecord::DisplayPartitionType(std::ostream& os) const
{
    if (HasType(HfsPartitionType))
        os << "HFS+";
    else if (HasType(HfsxPartitionType))
        os << "HFSX";
    else
        os << "unknown or system type (" << fieldText(type, sizeof type) << ")";
}

void ApmRecord::Dump(std::ostream& os) const
{
    const std::ios_base::fmtflags flags = os.flags();
    const char fill = os.fill(' ');
    auto line = [&os](const char* label, const auto& value) {
        os << std::left << std::setw(30) << label << std::right << std::dec << std::setw(33) << value << "\n";
    };
    line("signature ", fieldText(signature, sizeof signature));
    line("blocks in map ", GetBlocksInMap());
    line("start of partition ", GetFirstBlockOfPartition());
    line("num blocks in partition ", GetNumBlocksInPartition());
    line("name ", fieldText(name, sizeof name));
    line("type ", fieldText(type, sizeof type));
    line("status valid flag ", IsValidEntry() ? 1 : 0);
    line("status allocated flag ", IsPartitionAllocated() ? 1 : 0);
    line("status in use flag ", IsPartitionInUse() ? 1 : 0);
    os.fill(fill);
    os.flags(flags);
}
