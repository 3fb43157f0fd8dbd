// The stand-in SATA driver: five slot devices over the disk images of the
// root, serving the drive command block of ioctl(fd, 0x28, block), posting
// hot-plug messages on "/PNPMQ0" and keeping the slots' power and presence.
//
// The controller it presents: adapter 0 with four drive positions (slots 0 to
// 3, drive ids 0 to 3, devices /sata03 /sata02 /sata01 /sata00) and adapter 1
// with one (slot 4, device /sata10). Every device also answers the
// controller-wide operations (configuration, usage bitmap, probe).
//
// Tests and the control socket reach it through sim/SimDisks.h.
#pragma once

#include "sim/SataDefs.h"
#include "sim/SataFaults.h"
#include "sim/SataImage.h"
#include "sim/platform.h"

#include <atomic>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

struct ovuMsgQueue;

struct SataSlotStatus
{
    unsigned slot = 0;
    bool hasImage = false;   // an image file is there and could be opened
    bool pulled = false;     // the disk is out of its slot
    bool powered = true;     // slot power
    bool present = false;    // what the driver answers: image, in its slot, powered
    uint64_t bytes = 0;
    SataIdentity identity;
    std::vector<SataFault> faults;
    uint32_t powerMode = 0;  // 0 active, SATA_OP_IDLE or SATA_OP_STANDBY
    std::string problem;     // why an image in the folder could not be used
};

// One drive command as the driver saw it, for tests that check what reached a
// disk and in which order. Controller-wide requests (configuration, usage
// bitmap, probe) are not logged.
struct SataOpRecord
{
    uint32_t op = 0;        // SataOperation
    uint64_t lba = 0;       // transfers; 0 otherwise
    uint32_t count = 0;     // sectors of a transfer; 1 or 0 for slot power; 0 otherwise
    uint32_t result = 0;    // the driver result answered
    uint64_t tick = 0;      // the tick clock when the command was answered
};

// Registers the slot devices, system call 0x1A55 (one argument: a pointer to
// two u32 words, filled with the slots holding a disk and the slots with
// power) and a start hook that (re)starts the driver and the control socket on
// every simStart; starts at once when the stand-in already runs. Runs by
// itself before main; harmless to repeat.
void sataDriverInstall();

constexpr int SATA_SYSCALL_SLOT_BITMAPS = OVU_SYSCALL_SLOT_BITMAPS;

class SataDriver
{
public:
    static SataDriver& instance();

    // Device of a slot, and the slot's (adapter, drive) in the driver's numbering.
    static const char* deviceName(unsigned slot);
    static void slotAddress(unsigned slot, uint32_t& adapterId, uint32_t& driveId);

    // (Re)starts on a root: opens the images, creates "/PNPMQ0", registers the
    // devices and system call 0x1A55. Run by the stand-in's start hook.
    bool start(const std::string& root, std::string& error);
    // Closes the images; the devices then answer "not present".
    void stop();
    bool running() const { return running_.load(); }
    std::string root() const;

    // The ioctl of slot `slot`'s device file.
    int ioctl(unsigned slot, int request, intptr_t arg);
    // One drive command; the result goes in block.result. `block` must hold
    // the bytes its operation uses (header; entries; usage words).
    void command(unsigned slot, unsigned char* block);

    // Control of the running driver. Each answers false with a message.
    bool createDisk(unsigned slot, uint64_t bytes, std::string& error);
    // A pulled (or unusable) disk's image set aside (sataSetAsideImage, its
    // new path in `aside`, empty when the slot had none) and a new blank disk
    // of `bytes` inserted; refuses a disk that is in its slot.
    bool replaceDisk(unsigned slot, uint64_t bytes, std::string& aside, std::string& error);
    bool pullDisk(unsigned slot, std::string& error);
    bool insertDisk(unsigned slot, std::string& error);
    bool addFault(unsigned slot, const SataFault& fault, std::string& error);
    bool clearFaults(unsigned slot, std::string& error);
    bool setSlotPower(unsigned slot, bool on, std::string& error);
    SataSlotStatus status(unsigned slot) const;

    // A SMART data page (512 bytes) the slot answers in place of its standard
    // one, so that tests can show wear and temperatures; an empty page brings
    // the standard one back. A start restores the standard pages.
    bool setSmartPage(unsigned slot, const std::vector<uint8_t>& page, std::string& error);

    // The two slot bitmaps of system call 0x1A55: slots holding a disk, and
    // slots with power.
    void slotBitmaps(uint32_t& installed, uint32_t& powered) const;

    // The slot's commands since the last clear (or start), oldest first; the
    // oldest give way beyond OP_LOG_LIMIT entries. Kept only while logging is
    // on (off at first; a start leaves it as it is): a test that reads the
    // log turns it on.
    static constexpr size_t OP_LOG_LIMIT = 4096;
    void setOperationLogging(bool on) { logging_.store(on, std::memory_order_relaxed); }
    bool operationLogging() const { return logging_.load(std::memory_order_relaxed); }
    std::vector<SataOpRecord> operationLog(unsigned slot) const;
    void clearOperationLog(unsigned slot);

    // Posts a hot-plug message (dropped with a note when the queue is full).
    bool postHotPlug(uint32_t event, uint32_t adapterId, uint32_t driveId);

private:
    SataDriver() = default;

    struct Slot
    {
        // Commands hold it shared; pull, insert, create, power and start hold
        // it exclusive, so a disk never leaves in the middle of a transfer.
        mutable std::shared_mutex lock;
        std::unique_ptr<SataImage> image;   // guarded by lock
        std::string problem;                // guarded by lock
        bool pulled = false;                // guarded by lock
        bool powered = true;                // guarded by lock
        std::atomic<uint32_t> powerMode{0};
        std::atomic<bool> smartOn{false};
        mutable std::mutex smartLock;
        std::vector<uint8_t> smartOverride; // guarded by smartLock; empty: the standard page
        SataFaultSet faults;
        mutable std::mutex logLock;
        std::deque<SataOpRecord> opLog;     // guarded by logLock

        bool presentLocked() const { return image && !pulled && powered; }
    };

    void driveCommand(Slot& s, unsigned slot, DriveCommandBlock& h, unsigned char* block);
    uint32_t transfer(Slot& s, const DriveCommandBlock& h, const unsigned char* block, bool write);
    void identify(const Slot& s, unsigned char* out) const;
    void smartPage(unsigned slot, unsigned char* out) const;
    uint32_t usageBitmap(unsigned adapter) const;
    bool checkSlot(unsigned slot, std::string& error) const;
    void postSlotEvent(unsigned slot, uint32_t event);
    // A blank image of `bytes` made, opened and inserted in the slot (its
    // lock held exclusively); `event` the hot-plug message it calls for.
    bool newImageLocked(Slot& s, unsigned slot, uint64_t bytes, uint32_t& event, std::string& error);
    void logCommand(Slot& s, const DriveCommandBlock& h);

    Slot slots_[SATA_SLOTS];
    std::atomic<bool> running_{false};
    std::atomic<bool> logging_{false};
    mutable std::mutex rootLock_;
    std::string root_;                      // guarded by rootLock_
    std::atomic<ovuMsgQueue*> hotPlugQueue_{nullptr};
    std::once_flag registerOnce_;
};
