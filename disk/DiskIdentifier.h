// The identity of a physical disk: the model number, firmware revision and
// serial number from its IDENTIFY data, in reading order. A plain 68-byte
// value without pointers, copied and compared byte for byte, so that it can
// be stored unchanged inside on-disk and battery-backed records.
#ifndef OVU_DISK_DISKIDENTIFIER_H
#define OVU_DISK_DISKIDENTIFIER_H

#include <cstddef>
#include <iosfwd>
#include <string>

class DiskIdentifier
{
public:
    static constexpr size_t MODEL_BYTES = 40;
    static constexpr size_t REVISION_BYTES = 8;
    static constexpr size_t SERIAL_BYTES = 20;

    // Leaves the bytes as they are: callers Reset or assign before use.
    DiskIdentifier() {}
    DiskIdentifier(const DiskIdentifier& other) = default;
    DiskIdentifier& operator=(const DiskIdentifier& other) = default;

    void Reset();
    // Each text is copied up to its first NUL and at most its field's width;
    // the rest of the field is NUL. A text that fills its field has no NUL.
    void Initialise(const std::string& model, const std::string& revision, const std::string& serial);

    // Each field as a text of at most its width, ending at its first NUL.
    std::string GetModelString() const;
    std::string GetRevisionString() const;
    std::string GetSerialNumString() const;

    friend bool operator==(const DiskIdentifier& a, const DiskIdentifier& b);
    friend bool operator!=(const DiskIdentifier& a, const DiskIdentifier& b) { return !(a == b); }

    char model[MODEL_BYTES];
    char revision[REVISION_BYTES];
    char serial[SERIAL_BYTES];
};

static_assert(sizeof(DiskIdentifier) == 68, "a disk identity is 68 bytes");
static_assert(offsetof(DiskIdentifier, revision) == 40 && offsetof(DiskIdentifier, serial) == 48,
              "disk identity layout");

// Serial, model and revision, white space removed from each, one blank apart.
std::ostream& operator<<(std::ostream& out, const DiskIdentifier& id);

#endif
