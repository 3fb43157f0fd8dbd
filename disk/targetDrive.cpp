#include "disk/targetDrive.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "util/DebugStream.h"

SataDeviceMapEntry sata_device_map[TARGET_MAX_DRIVES] = {
    {0, -1, -1, -1, ""}, {1, -1, -1, -1, ""}, {2, -1, -1, -1, ""}, {3, -1, -1, -1, ""}, {4, -1, -1, -1, ""},
};
std::atomic<int32_t> targetNumberOfDrives{0};
std::atomic<int32_t> targetNumberOfAdapters{0};
std::atomic<MSG_Q_ID> HotPlugMsgQueue{nullptr};
std::atomic<HotPlugCallback> hplugcallback{nullptr};

namespace {
// Moves on at every opening and closing of the queue: a receiver that sees it
// move while it waits has had its queue closed under it.
std::atomic<uint32_t> hotPlugGeneration{0};
// When the receive loop last ran the check; kept across messages, so that a
// stream of them, each within the time-out of the one before, still lets it run.
std::atomic<unsigned long> hotPlugLastCheck{0};
} // namespace

namespace {

constexpr const char* CONTROLLER_DEVICE = "/sata00";
constexpr int HOTPLUG_RECEIVE_TICKS = 50;
constexpr uint32_t GET_SIZE_ATTEMPTS = 15;
constexpr uint32_t GET_SIZE_RESET_ATTEMPT = 10;
// The per-adapter reply words must lie inside the block: drive counts from byte
// 28 and, for the usage bitmap, two adapters' bitmaps from byte 32.
constexpr int32_t MAX_CONFIG_ADAPTERS = (DRIVE_COMMAND_BLOCK_BYTES - SATA_CONFIG_DRIVES_OFFSET) / 4;
constexpr int32_t MAX_USAGE_ADAPTERS = 2;

void tdPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

void tdPrintf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    dbgVPrintf(nullptr, true, format, ap);
    va_end(ap);
}

bool validSlot(uint16_t slot)
{
    return slot < TARGET_MAX_DRIVES;
}

// Sends a block on fd; false when the kernel refused the ioctl (the result
// word then means nothing and must not pass for a success).
bool send(int fd, void* block)
{
    return ovuIoctl(fd, SATA_DRIVE_COMMAND, block) != ERROR;
}

// The slot's open handle, or a handle opened for this call (closed by the
// destructor). fd() < 0 when the device cannot be opened.
class DriveHandle
{
public:
    explicit DriveHandle(uint16_t slot)
    {
        if (!validSlot(slot))
            return;
        fd_ = sata_device_map[slot].handle.load();
        if (fd_ < 0) {
            fd_ = ovuOpen(sata_device_map[slot].deviceName, OVU_O_RDWR);
            temporary_ = fd_ >= 0;
        }
    }
    explicit DriveHandle(const char* name) : fd_(ovuOpen(name, OVU_O_RDWR)), temporary_(fd_ >= 0) {}
    ~DriveHandle()
    {
        if (temporary_)
            ovuClose(fd_);
    }
    DriveHandle(const DriveHandle&) = delete;
    DriveHandle& operator=(const DriveHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool temporary_ = false;
};

// A header-only operation; the driver result, or -1 when nothing was sent.
int headerCommand(uint16_t slot, DriveCommandBlock& b)
{
    DriveHandle h(slot);
    if (h.fd() < 0)
        return -1;
    b.result = 0;
    if (!send(h.fd(), &b))
        return -1;
    return int(b.result);
}

int zeroOrMinusOne(int result)
{
    return result == 0 ? 0 : -1;
}

// A 512-byte buffer in low memory, for the replies whose address travels in
// the block's 32-bit word.
class LowPage
{
public:
    LowPage() : p_(static_cast<unsigned char*>(ovuMemalign(32, SATA_IDENTIFY_BYTES)))
    {
        if (p_)
            std::memset(p_, 0, SATA_IDENTIFY_BYTES);
    }
    ~LowPage() { ovuFree(p_); }
    LowPage(const LowPage&) = delete;
    LowPage& operator=(const LowPage&) = delete;
    unsigned char* get() const { return p_; }

private:
    unsigned char* p_;
};

// IDENTIFY DEVICE into page; the driver result, -1 when nothing was sent.
int identify(uint16_t slot, const LowPage& page, uint32_t timeout)
{
    if (!page.get())
        return -1;
    DriveCommandBlock b{};
    b.operation = SATA_OP_IDENTIFY;
    b.timeout = timeout;
    b.entryCount = ovuAddr32(page.get());
    return headerCommand(slot, b);
}

// A NUL-bounded copy that pads with zeros, then each 16-bit word's bytes
// swapped: ATA string order to reading order.
void copyAtaString(char* out, const unsigned char* field, size_t bytes)
{
    size_t i = 0;
    for (; i < bytes && field[i] != 0; ++i)
        out[i] = char(field[i]);
    for (; i < bytes; ++i)
        out[i] = 0;
    for (size_t w = 0; w + 1 < bytes; w += 2) {
        char c = out[w];
        out[w] = out[w + 1];
        out[w + 1] = c;
    }
}

uint16_t identifyWord(const unsigned char* page, unsigned word)
{
    return uint16_t(page[word * 2] | (page[word * 2 + 1] << 8));
}

const char* platformErrorText(int err)
{
    switch (err) {
    case S_objLib_OBJ_ID_ERROR: return "S_objLib_OBJ_ID_ERROR";
    case S_objLib_OBJ_UNAVAILABLE: return "S_objLib_OBJ_UNAVAILABLE";
    case S_objLib_OBJ_DELETED: return "S_objLib_OBJ_DELETED";
    case S_objLib_OBJ_TIMEOUT: return "S_objLib_OBJ_TIMEOUT";
    case S_objLib_OBJ_NOT_FOUND: return "S_objLib_OBJ_NOT_FOUND";
    case S_objLib_OBJ_NAME_CLASH: return "S_objLib_OBJ_NAME_CLASH";
    case S_objLib_OBJ_INVALID_ARGUMENT: return "S_objLib_OBJ_INVALID_ARGUMENT";
    case S_msgQLib_INVALID_MSG_LENGTH: return "S_msgQLib_INVALID_MSG_LENGTH";
    default: return std::strerror(err);
    }
}

} // namespace

int GetControllerConfig()
{
    DriveCommandBlock b{};
    {
        DriveHandle h(CONTROLLER_DEVICE);
        if (h.fd() < 0)
            return 0;
        b.operation = SATA_OP_CONFIG;
        if (!send(h.fd(), &b))
            return 0;
    }
    const int32_t adapters = int32_t(b.reply);
    const int32_t drives = int32_t(b.value);
    tdPrintf("Number of adapters %d\n", adapters);
    tdPrintf("Number of drives %d\n", drives);

    // Walk no further than the reply words the block holds, and stop once
    // every map entry is taken: a driver that reports nonsense counts cannot
    // run the loop off the block or for ever.
    const int32_t walk = adapters < 0 ? 0 : (adapters > MAX_CONFIG_ADAPTERS ? MAX_CONFIG_ADAPTERS : adapters);
    unsigned k = 0;
    for (int32_t a = 0; a < walk && k < TARGET_MAX_DRIVES; ++a) {
        const int32_t onAdapter = int32_t(driveBlockWord(b, SATA_CONFIG_DRIVES_OFFSET + 4 * uint32_t(a)));
        for (int32_t d = 0; d < onAdapter && k < TARGET_MAX_DRIVES; ++d, ++k) {
            SataDeviceMapEntry& e = sata_device_map[k];
            char name[8] = "/sata00";
            if (a == 0) {
                if (d > 3)
                    continue;   // no device name exists for it
                name[6] = char('0' + (3 - d));
                e.adapterId = 0;
                e.driveId = d;
            } else {
                if (a > 9)
                    continue;
                name[5] = char('0' + a);
                e.adapterId = a;
                e.driveId = 0;
            }
            std::memcpy(e.deviceName, name, sizeof name);
        }
    }
    targetNumberOfDrives = drives;
    targetNumberOfAdapters = adapters;
    return adapters;
}

int InitDrives()
{
    for (uint32_t i = 0; i < TARGET_MAX_DRIVES; ++i) {
        sata_device_map[i].slot = i;
        // A handle left open by the previous pack load would leak otherwise.
        int32_t fd = sata_device_map[i].handle.exchange(-1);
        if (fd >= 0)
            ovuClose(fd);
        sata_device_map[i].adapterId = -1;
        sata_device_map[i].driveId = -1;
    }
    GetControllerConfig();
    return targetNumberOfDrives;
}

int MapToDriveNumber(uint16_t adapterId, uint16_t driveId, uint16_t* slot)
{
    for (uint16_t i = 0; i < TARGET_MAX_DRIVES; ++i) {
        if (sata_device_map[i].adapterId == adapterId && sata_device_map[i].driveId == driveId) {
            if (slot)
                *slot = i;
            return 0;
        }
    }
    if (slot)
        *slot = TARGET_MAX_DRIVES;
    tdPrintf("MapToDriveNumber: mapping from adapterID %d, driveID %d failed\n", adapterId, driveId);
    return -1;
}

int CheckDriveValid(uint16_t slot)
{
    if (!validSlot(slot))
        return -1;
    return sata_device_map[slot].handle;
}

int OpenDrive(uint16_t slot)
{
    if (!validSlot(slot))
        return -1;
    SataDeviceMapEntry& e = sata_device_map[slot];
    int32_t cur = e.handle;
    if (cur != -1)
        return cur;
    int fd = ovuOpen(e.deviceName, OVU_O_RDWR);
    if (fd < 0) {
        tdPrintf("Failed to open drive %u, devname = '%s'\n", unsigned(slot), e.deviceName);
        return fd;
    }
    // Two threads may open at once (hot plug and start-up); one handle wins.
    int32_t expected = -1;
    if (!e.handle.compare_exchange_strong(expected, fd)) {
        ovuClose(fd);
        return expected;
    }
    return fd;
}

int CloseDrive(uint16_t slot)
{
    if (!validSlot(slot))
        return 0;
    int32_t fd = sata_device_map[slot].handle.exchange(-1);
    if (fd >= 0)
        ovuClose(fd);
    return 0;
}

uint32_t GetDriveUsageBitmap()
{
    tdPrintf("GetDriveUsageBitmap");
    DriveCommandBlock usage{};
    DriveCommandBlock config{};
    {
        DriveHandle h(CONTROLLER_DEVICE);
        if (h.fd() < 0)
            return 0;
        usage.operation = SATA_OP_USAGE_BITMAP;
        usage.value = 0;
        config.operation = SATA_OP_CONFIG;
        if (!send(h.fd(), &usage) || !send(h.fd(), &config))
            return 0;
    }
    int32_t n = targetNumberOfAdapters;
    if (n > MAX_USAGE_ADAPTERS)
        n = MAX_USAGE_ADAPTERS;   // the usage reply holds two adapters' bitmaps
    uint32_t bitmap = 0;
    uint64_t shift = 0;
    for (int32_t a = 0; a < n; ++a) {
        const uint32_t bits = driveBlockWord(usage, SATA_USAGE_BITMAP_OFFSET + 4 * uint32_t(a));
        if (shift < 32)
            bitmap |= bits << shift;
        const int32_t drives = int32_t(driveBlockWord(config, SATA_CONFIG_DRIVES_OFFSET + 4 * uint32_t(a)));
        if (drives > 0)
            shift += uint64_t(drives);
    }
    return bitmap;
}

int ResetDrive(uint16_t slot)
{
    tdPrintf("ResetDrive %d\n", int(slot));
    DriveCommandBlock b{};
    b.operation = SATA_OP_RESET;
    return zeroOrMinusOne(headerCommand(slot, b));
}

uint64_t GetDriveSize(uint16_t slot)
{
    // A device that cannot be opened has no size: 0, which the disk object
    // refuses, rather than a size of all ones.
    DriveHandle h(slot);
    if (h.fd() < 0)
        return 0;
    uint64_t size = 0;
    for (uint32_t attempt = 1; attempt <= GET_SIZE_ATTEMPTS; ++attempt) {
        DriveCommandBlock b{};
        b.operation = SATA_OP_SIZE;
        if (send(h.fd(), &b) && b.result == 0)
            size = driveBlockLba(b);
        if (size != 0)
            break;
        if (attempt == GET_SIZE_RESET_ATTEMPT) {
            tdPrintf("drive %d always returning 0 size -resetting\n", int(slot));
            tdPrintf("ResetDrive %d\n", int(slot));
            DriveCommandBlock r{};
            r.operation = SATA_OP_RESET;
            send(h.fd(), &r);
            continue;
        }
        taskDelay(sysClkRateGet());
    }
    return size;
}

int CheckDrivePresent(uint16_t slot)
{
    DriveCommandBlock b{};
    b.operation = SATA_OP_PRESENCE;
    b.value = 0;
    int r = headerCommand(slot, b);
    if (r == -1)
        return -1;
    return r == 0 && b.value != 0 ? 1 : 0;
}

int GetIdentityOfDrive(uint16_t slot, char model[40], char revision[8], char serial[20], uint32_t timeout)
{
    if (!model || !revision || !serial)
        return -1;
    LowPage page;
    if (identify(slot, page, timeout) != 0)
        return -1;
    copyAtaString(model, page.get() + 54, 40);
    copyAtaString(revision, page.get() + 46, 8);
    copyAtaString(serial, page.get() + 20, 20);
    return 0;
}

int GetDriveFeatures(uint16_t slot, uint16_t* w82, uint16_t* w83, uint16_t* w84, uint16_t* w85, uint16_t* w86,
                     uint16_t* w87, uint32_t timeout)
{
    if (!w82 || !w83 || !w84 || !w85 || !w86 || !w87)
        return -1;
    LowPage page;
    if (identify(slot, page, timeout) != 0)
        return -1;
    *w82 = identifyWord(page.get(), 82);
    *w83 = identifyWord(page.get(), 83);
    *w84 = identifyWord(page.get(), 84);
    *w85 = identifyWord(page.get(), 85);
    *w86 = identifyWord(page.get(), 86);
    *w87 = identifyWord(page.get(), 87);
    return 0;
}

int FlushDriveWriteCache(uint16_t slot, uint32_t timeout)
{
    DriveCommandBlock b{};
    b.operation = SATA_OP_FLUSH;
    b.timeout = timeout;
    return headerCommand(slot, b);
}

int ReadDrive(uint16_t slot, void* buffer, uint64_t lba, uint32_t sectors, uint32_t timeout)
{
    if (!buffer || !validSlot(slot))
        return -1;
    DriveCommandBlock b{};
    b.operation = SATA_OP_READ;
    setDriveBlockLba(b, lba);
    b.count = sectors;
    b.timeout = timeout;
    b.entryCount = 1;
    b.entries[0].sectors = sectors;
    b.entries[0].address = ovuAddr32(buffer);
    return headerCommand(slot, b);
}

namespace {

int sglCommand(uint32_t op, uint16_t slot, DriveCommandBlock* block, uint64_t lba, uint32_t sectors,
               uint32_t timeout)
{
    if (!block)
        return -1;
    block->operation = op;
    setDriveBlockLba(*block, lba);
    block->count = sectors;
    block->timeout = timeout;
    return headerCommand(slot, *block);
}

} // namespace

int ReadSGLDrive(uint16_t slot, DriveCommandBlock* block, uint64_t lba, uint32_t sectors, uint32_t timeout)
{
    return sglCommand(SATA_OP_READ, slot, block, lba, sectors, timeout);
}

int WriteSGLDrive(uint16_t slot, DriveCommandBlock* block, uint64_t lba, uint32_t sectors, uint32_t timeout)
{
    return sglCommand(SATA_OP_WRITE, slot, block, lba, sectors, timeout);
}

int WriteDrive(uint16_t, void*, uint64_t, uint32_t, uint32_t)
{
    tdPrintf("*** OBSOLETE INTERFACE targetDrive/WriteDrive CALLED *** ");
    return -1;
}

int SetDrivePowerMode(uint16_t slot, uint32_t mode)
{
    // The mode is sent as the operation code: anything but the two power modes
    // would be some other command.
    if (mode != SATA_OP_IDLE && mode != SATA_OP_STANDBY)
        return -1;
    DriveCommandBlock b{};
    b.operation = mode;
    return headerCommand(slot, b);
}

int SetSMARTOps(uint16_t slot, uint32_t subOperation)
{
    DriveCommandBlock b{};
    b.operation = SATA_OP_SMART_OPS;
    b.count = subOperation;
    b.timeout = 0;
    return zeroOrMinusOne(headerCommand(slot, b));
}

int ReadSMARTStatus(uint16_t slot)
{
    DriveCommandBlock b{};
    b.operation = SATA_OP_SMART_STATUS;
    setDriveBlockLba(b, 0);
    b.timeout = 0;
    return zeroOrMinusOne(headerCommand(slot, b));
}

int ReadSMARTAttributes(uint16_t slot, uint8_t* buffer)
{
    if (!buffer)
        return -1;
    // The caller's page may live anywhere; the driver needs a 32-bit address.
    LowPage page;
    if (!page.get())
        return -1;
    DriveCommandBlock b{};
    b.operation = SATA_OP_SMART_ATTRIBUTES;
    b.timeout = 0;
    b.entryCount = ovuAddr32(page.get());
    int r = headerCommand(slot, b);
    if (r == 0)
        std::memcpy(buffer, page.get(), SATA_SMART_PAGE_BYTES);
    return r;
}

int SlotPowerSwitch(uint16_t slot, uint32_t on)
{
    if (on > 1)
        return -1;
    DriveCommandBlock b{};
    b.operation = SATA_OP_SLOT_POWER;
    b.value = on;
    return zeroOrMinusOne(headerCommand(slot, b));
}

int probeAllDisks()
{
    DriveCommandBlock b{};
    b.operation = SATA_OP_PROBE;
    return zeroOrMinusOne(headerCommand(0, b));
}

int SetupHotPlug(HotPlugCallback callback)
{
    tdPrintf("SetupHotPlug");
    hotPlugGeneration.fetch_add(1);
    hplugcallback = callback;
    hotPlugLastCheck = tickGet();
    MSG_Q_ID q = msgQOpen(SATA_HOTPLUG_QUEUE, 128, 8, MSG_Q_PRIORITY, 0);
    if (!q) {
        tdPrintf("***************   Failed to open message queue   ***************\n%s\n",
                 platformErrorText(errnoGet()));
        HotPlugMsgQueue = nullptr;
        return 0;
    }
    HotPlugMsgQueue = q;
    bool overTemp = false;
    const int queued = msgQNumMsgs(q);
    for (int i = 0; i < queued; ++i) {
        tdPrintf("Draining message number %i from HotPlug queue\n", i);
        uint32_t m[3] = {0, 0, 0};
        long n = msgQReceive(q, reinterpret_cast<char*>(m), sizeof m, HOTPLUG_RECEIVE_TICKS);
        if (n >= long(sizeof(uint32_t)) && m[0] == SATA_HP_OVER_TEMP)
            overTemp = true;
    }
    return overTemp ? 1 : 0;
}

void mvCheckHotPlug(uint32_t message[3])
{
    const uint32_t generation = hotPlugGeneration.load();
    MSG_Q_ID q = HotPlugMsgQueue;
    if (!q || !message) {
        for (;;)
            taskSuspend(0);
    }
    for (;;) {
        if (hotPlugGeneration.load() != generation) {
            // Closed while we waited: the monitor has been shut down.
            for (;;)
                taskSuspend(0);
        }
        // A short message must not leave the previous one's words behind.
        message[0] = message[1] = message[2] = 0;
        long n = msgQReceive(q, reinterpret_cast<char*>(message), 3 * sizeof(uint32_t), HOTPLUG_RECEIVE_TICKS);
        if (n == ERROR && errnoGet() == S_objLib_OBJ_TIMEOUT) {
            if (HotPlugCallback cb = hplugcallback)
                cb();
            hotPlugLastCheck = tickGet();
            continue;
        }
        if (tickGet() - hotPlugLastCheck >= unsigned(sysClkRateGet())) {
            if (HotPlugCallback cb = hplugcallback)
                cb();
            hotPlugLastCheck = tickGet();
        }
        tdPrintf("HotPlug: Msg Rcvd Adapter %d Drive %d Event %d \n", int(message[1]), int(message[2]),
                 int(message[0]));
        if (n != 0)
            return;
    }
}

int ShutdownHotPlug()
{
    tdPrintf("ShutdownHotPlug");
    hotPlugGeneration.fetch_add(1);
    MSG_Q_ID q = HotPlugMsgQueue.exchange(nullptr);
    if (q)
        msgQClose(q);
    hplugcallback = nullptr;
    return 0;
}
