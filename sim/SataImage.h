// One disk of the stand-in: a sparse image file <root>/disks/slotN.img whose
// size is the disk's size, and a sidecar <root>/disks/slotN.id holding the
// identity the drive reports (model, firmware revision, serial number) and
// whether the disk is pulled out of its slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct SataIdentity
{
    static constexpr size_t MODEL_MAX = 40;
    static constexpr size_t REVISION_MAX = 8;
    static constexpr size_t SERIAL_MAX = 20;

    std::string model;
    std::string revision;
    std::string serial;
    bool pulled = false;   // the disk sits outside its slot
};

// Smallest and largest disk the stand-in makes (one sector; 2^48 sectors).
constexpr uint64_t SATA_MIN_DISK_BYTES = 512;
constexpr uint64_t SATA_MAX_DISK_BYTES = (uint64_t(1) << 48) * 512;

std::string sataImagePath(const std::string& root, unsigned slot);
std::string sataSidecarPath(const std::string& root, unsigned slot);

// Identity of a new disk: a generated model text and a fresh random serial.
SataIdentity sataGenerateIdentity(uint64_t bytes);

// Sidecar I/O. Loading refuses a malformed or oversized file.
bool sataLoadSidecar(const std::string& path, SataIdentity& id, std::string& error);
bool sataSaveSidecar(const std::string& path, const SataIdentity& id, std::string& error);

// Creates a blank sparse image of `bytes` (a multiple of 512) with a fresh
// sidecar; refuses a slot that already holds an image.
bool sataCreateImage(const std::string& root, unsigned slot, uint64_t bytes, std::string& error);

// Moves the slot's image and sidecar aside, to disks/replaced-slotN-YYYYMMDD-HHMMSS.img
// (and .id; -2, -3... when that name is taken), so that the slot is free for
// a new disk and the old data is kept. `aside` names the image's new path.
bool sataSetAsideImage(const std::string& root, unsigned slot, std::string& aside, std::string& error);

// An open image. The I/O calls are safe from several threads at once (they
// use positioned reads and writes only); open/close are not.
class SataImage
{
public:
    SataImage() = default;
    ~SataImage();
    SataImage(const SataImage&) = delete;
    SataImage& operator=(const SataImage&) = delete;

    // Opens an existing image and its sidecar (writing a generated sidecar
    // when there is none). The size must be a whole number of sectors.
    bool open(const std::string& root, unsigned slot, std::string& error);
    void close();
    bool isOpen() const { return fd_ >= 0; }

    uint64_t bytes() const { return bytes_; }
    uint64_t sectors() const { return bytes_ / 512; }
    const SataIdentity& identity() const { return identity_; }
    // Rewrites the sidecar with the pulled flag changed.
    bool setPulled(bool pulled, std::string& error);

    // Byte-addressed I/O inside the image; 0 or an errno value.
    int read(uint64_t offset, void* dst, size_t length) const;
    // An all-zero write over a part of the image that holds no data is
    // skipped, so a blank image stays sparse.
    int write(uint64_t offset, const void* src, size_t length);
    // Pieces that follow each other on the image from offset, written with
    // one call per run of them: the scatter-gather list of one command. A
    // piece of zeros over a hole is skipped as write() skips it.
    struct Piece
    {
        const void* data;
        size_t length;
    };
    int write(uint64_t offset, const Piece* pieces, size_t count);
    int flush();

    // True when [offset, offset + length) holds no allocated data.
    bool isHole(uint64_t offset, uint64_t length) const;

private:
    int fd_ = -1;
    uint64_t bytes_ = 0;
    std::string sidecar_;
    SataIdentity identity_;
};
