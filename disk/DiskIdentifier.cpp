#include "disk/DiskIdentifier.h"

#include <cstring>
#include <ostream>

namespace {

void copyField(char* field, size_t width, const std::string& text)
{
    size_t n = 0;
    while (n < width && n < text.size() && text[n] != '\0')
        ++n;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, width - n);
}

std::string fieldText(const char* field, size_t width)
{
    size_t n = 0;
    while (n < width && field[n] != '\0')
        ++n;
    return std::string(field, n);
}

void printCompact(std::ostream& out, const std::string& text)
{
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r')
            out << c;
}

} // namespace

void DiskIdentifier::Reset()
{
    std::memset(this, 0, sizeof *this);
}

void DiskIdentifier::Initialise(const std::string& m, const std::string& r, const std::string& s)
{
    copyField(model, MODEL_BYTES, m);
    copyField(revision, REVISION_BYTES, r);
    copyField(serial, SERIAL_BYTES, s);
}

// Owned texts: two threads printing identities never see each other's.
std::string DiskIdentifier::GetModelString() const
{
    return fieldText(model, MODEL_BYTES);
}

std::string DiskIdentifier::GetRevisionString() const
{
    return fieldText(revision, REVISION_BYTES);
}

std::string DiskIdentifier::GetSerialNumString() const
{
    return fieldText(serial, SERIAL_BYTES);
}

bool operator==(const DiskIdentifier& a, const DiskIdentifier& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::ostream& operator<<(std::ostream& out, const DiskIdentifier& id)
{
    printCompact(out, id.GetSerialNumString());
    out << ' ';
    printCompact(out, id.GetModelString());
    out << ' ';
    printCompact(out, id.GetRevisionString());
    return out;
}
