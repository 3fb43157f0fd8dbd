/*
 * Emulates a two-adapter, five-slot SATA driver on top of disk image files. A request enters
 * through a device's ioctl and reaches command, which works on a copy of the block's header;
 * driveCommand checks the slot, the range and the injected faults, transfer moves the data, and
 * the header goes back with the result. Creating, replacing, pulling, inserting or powering a disk
 * changes the slot under its exclusive lock and then posts a hot-plug message, while drive
 * commands hold that lock shared. start opens the images and the queue, and until it has finished
 * checkSlot turns the control requests away.
 */
#include "sim/SataDriver.h"

#include "sim/ControlServer.h"
#include "sim/SimControl.h"
#include "sim/SimInternal.h"
#include "sim/platform.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

// Messages are posted without waiting, so this depth is how far a reader can fall behind before
// events are dropped.
constexpr uint32_t HOTPLUG_QUEUE_DEPTH = 128;

// The commands that reach the drive itself; the controller answers the rest.
bool isDriveOperation(uint32_t op)
{
    switch (op) {
    case SATA_OP_SIZE:
    case SATA_OP_RESET:
    case SATA_OP_IDENTIFY:
    case SATA_OP_FLUSH:
    case SATA_OP_READ:
    case SATA_OP_WRITE:
    case SATA_OP_IDLE:
    case SATA_OP_STANDBY:
    case SATA_OP_SMART_OPS:
    case SATA_OP_SMART_STATUS:
    case SATA_OP_SMART_ATTRIBUTES:
        return true;
    default:
        return false;
    }
}

// ATA strings: blank padded, two characters per word, the first in the high byte.
void putAtaString(unsigned char* identify, unsigned firstWord, unsigned words, const std::string& text)
{
    // Flipping the lowest bit of the index swaps the characters of each pair: with firstWord 10,
    // "AB" puts 'A' in byte 21 and 'B' in byte 20. Text longer than the field is cut off.
    for (unsigned i = 0; i < words * 2; ++i) {
        char c = i < text.size() ? text[i] : ' ';
        identify[firstWord * 2 + (i ^ 1)] = static_cast<unsigned char>(c);
    }
}

// Stores the low byte first whatever the alignment of the page: 0x0040 becomes the bytes 40 00.
void putWord(unsigned char* page, unsigned word, uint16_t v)
{
    page[word * 2] = static_cast<unsigned char>(v);
    page[word * 2 + 1] = static_cast<unsigned char>(v >> 8);
}

// A 32-bit buffer of `bytes` that wraps past 4 GiB cannot be a buffer.
bool validBuffer(uint32_t address, uint64_t bytes)
{
    // The sum is made in 64 bits so that it cannot wrap itself. A buffer may end exactly at 4 GiB:
    // 512 bytes at 0xFFFFFE00 pass, at 0xFFFFFE01 they do not.
    return address != 0 && uint64_t(address) + bytes <= (uint64_t(1) << 32);
}

std::string slotText(unsigned slot)
{
    return "slot " + std::to_string(slot);
}

} // namespace

SataDriver& SataDriver::instance()
{
    // Never destroyed: tasks may still issue commands while the process exits.
    static SataDriver* d = new SataDriver;
    return *d;
}

// Slot numbers run against the unit numbers on the first adapter: slot 0 is "/sata03" and slot 3
// is "/sata00". Slot 4 is the lone drive of the second adapter. A slot out of range gives null.
const char* SataDriver::deviceName(unsigned slot)
{
    static const char* const names[SATA_SLOTS] = {"/sata03", "/sata02", "/sata01", "/sata00", "/sata10"};
    return slot < SATA_SLOTS ? names[slot] : nullptr;
}

// Slots 0 to 3 are drives 0 to 3 of adapter 0, and slot 4 is drive 0 of adapter 1. Larger numbers
// would also come out as adapter 1, drive 0, so the caller checks the range first.
void SataDriver::slotAddress(unsigned slot, uint32_t& adapterId, uint32_t& driveId)
{
    adapterId = slot < 4 ? 0 : 1;
    driveId = slot < 4 ? slot : 0;
}

// Returns a copy, so the root lock is held only for the copying. newImageLocked calls this with a
// slot lock held; code holding rootLock_ must therefore not take a slot lock.
std::string SataDriver::root() const
{
    std::lock_guard<std::mutex> g(rootLock_);
    return root_;
}

bool SataDriver::start(const std::string& root, std::string& error)
{
    // A restart first closes the images of the previous run, so that no file is still open when it
    // is opened again below.
    stop();
    {
        std::lock_guard<std::mutex> g(rootLock_);
        root_ = root;
    }
    // Each slot goes back to its power-on state before its image is looked for. The smart and log
    // locks are taken inside the slot lock, an order that other code has to keep.
    for (unsigned i = 0; i < SATA_SLOTS; ++i) {
        Slot& s = slots_[i];
        std::unique_lock<std::shared_mutex> g(s.lock);
        s.image.reset();
        s.problem.clear();
        s.pulled = false;
        s.powered = true;
        s.powerMode = 0;
        s.smartOn = false;
        {
            std::lock_guard<std::mutex> l(s.smartLock);
            s.smartOverride.clear();
        }
        s.faults.clear();
        {
            std::lock_guard<std::mutex> l(s.logLock);
            s.opLog.clear();
        }
        // No image file simply means an empty slot, so no problem is recorded. A file that exists
        // but does not open leaves its reason in problem, which status reports.
        if (::access(sataImagePath(root, i).c_str(), F_OK) != 0)
            continue;
        auto img = std::make_unique<SataImage>();
        std::string why;
        if (!img->open(root, i, why)) {
            // A broken image leaves its slot empty rather than stopping the array.
            std::fprintf(stderr, "sata: slot %u left empty: %s\n", i, why.c_str());
            s.problem = why;
            continue;
        }
        // The image's identity carries the pulled flag, so a disk that was pulled when the image
        // was last used starts out pulled.
        s.pulled = img->identity().pulled;
        s.image = std::move(img);
    }

    MSG_Q_ID q = msgQOpen(SATA_HOTPLUG_QUEUE, HOTPLUG_QUEUE_DEPTH, sizeof(SataHotPlugMessage), MSG_Q_FIFO,
                          OM_CREATE);
    if (!q) {
        char text[80];
        std::snprintf(text, sizeof text, "cannot create the hot-plug queue %s (errno 0x%x)", SATA_HOTPLUG_QUEUE,
                      unsigned(errnoGet()));
        error = text;
        return false;
    }
    // Messages of an earlier run are not this boot's.
    SataHotPlugMessage stale;
    // The receive does not wait, and a failed one ends the loop, so start cannot hang here if
    // another reader takes the last message first.
    while (msgQNumMsgs(q) > 0 && msgQReceive(q, reinterpret_cast<char*>(&stale), sizeof stale, NO_WAIT) >= 0) {
    }
    // A queue whose name was taken away (unlinked) is no longer the kernel's.
    MSG_Q_ID previous = hotPlugQueue_.exchange(q);
    if (previous && previous != q)
        msgQDelete(previous);
    // Set last, so that checkSlot refuses control requests until the slots and the queue are
    // ready.
    running_ = true;
    return true;
}

void SataDriver::stop()
{
    // Cleared before the images close, so new control requests are refused first. Taking each
    // slot's lock exclusively then waits for commands that are using the image; one sleeping in a
    // fault delay holds no lock and finds the image changed when it wakes.
    running_ = false;
    for (Slot& s : slots_) {
        std::unique_lock<std::shared_mutex> g(s.lock);
        s.image.reset();
    }
}

// Returns false if there is no queue yet or the message could not be sent. It does not block, so a
// firmware that has stopped reading the queue cannot stall a power command or a control request.
bool SataDriver::postHotPlug(uint32_t event, uint32_t adapterId, uint32_t driveId)
{
    MSG_Q_ID q = hotPlugQueue_.load();
    if (!q)
        return false;
    SataHotPlugMessage m{event, adapterId, driveId};
    if (msgQSend(q, reinterpret_cast<const char*>(&m), sizeof m, NO_WAIT, MSG_PRI_NORMAL) != OK) {
        std::fprintf(stderr, "sata: hot-plug queue full, event %u of adapter %u drive %u dropped\n", event,
                     adapterId, driveId);
        return false;
    }
    return true;
}

void SataDriver::postSlotEvent(unsigned slot, uint32_t event)
{
    uint32_t a, d;
    slotAddress(slot, a, d);
    postHotPlug(event, a, d);
}

// OK means only that the block was processed. How the drive command itself ended is in the block's
// result word, so a missing disk still returns OK here.
int SataDriver::ioctl(unsigned slot, int request, intptr_t arg)
{
    if (request != SATA_DRIVE_COMMAND || slot >= SATA_SLOTS) {
        errnoSet(ENOTTY);
        return ERROR;
    }
    if (arg == 0) {
        errnoSet(EFAULT);
        return ERROR;
    }
    command(slot, reinterpret_cast<unsigned char*>(arg));
    return OK;
}

// Bits are numbered by drive within the adapter, not by slot: four present disks on adapter 0 give
// 0x0F, and slot 4 gives 0x01 on adapter 1. Slots are locked one after the other, so a change
// during the loop may show in part.
uint32_t SataDriver::usageBitmap(unsigned adapter) const
{
    uint32_t bits = 0;
    for (unsigned i = 0; i < SATA_SLOTS; ++i) {
        uint32_t a, d;
        slotAddress(i, a, d);
        if (a != adapter)
            continue;
        std::shared_lock<std::shared_mutex> g(slots_[i].lock);
        if (slots_[i].presentLocked())
            bits |= 1u << d;
    }
    return bits;
}

void SataDriver::command(unsigned slot, unsigned char* block)
{
    // Only the header is certain to be there; the entries and the second usage
    // word are touched by the operations that carry them.
    DriveCommandBlock h;
    // The work is done on this copy, and only the 36 header bytes are copied back at the end. The
    // entries of the copy stay unset, which is why transfer is handed the caller's block as well.
    std::memcpy(&h, block, DRIVE_COMMAND_HEADER_BYTES);
    // Success is the starting value; the code below only has to record failures.
    h.result = SATA_OK;
    switch (h.operation) {
    case SATA_OP_CONFIG:
        h.reply = 2;                                      // adapters
        h.value = SATA_SLOTS;                             // drives
        // The drive counts of the two adapters land on bytes 28 and 32, over the timeout and
        // entryCount words. Both lie inside the header, so the final copy carries them back.
        setDriveBlockWord(h, SATA_CONFIG_DRIVES_OFFSET, 4);
        setDriveBlockWord(h, SATA_CONFIG_DRIVES_OFFSET + 4, 1);
        break;
    case SATA_OP_USAGE_BITMAP: {
        setDriveBlockWord(h, SATA_USAGE_BITMAP_OFFSET, usageBitmap(0));
        uint32_t second = usageBitmap(1);
        // The second adapter's bitmap belongs at byte 36, just past the header, so the final copy
        // would not deliver it. It is written straight into the caller's block.
        std::memcpy(block + SATA_USAGE_BITMAP_OFFSET + 4, &second, 4);
        break;
    }
    case SATA_OP_PROBE:
        break;
    case SATA_OP_SLOT_POWER: {
        std::string why;
        // Only 0 and 1 are power states. With the slot checked here, setSlotPower has no failure
        // left to report, so its error text is not used.
        if (h.value > 1 || slot >= SATA_SLOTS)
            h.result = SATA_BAD_PARAMETERS;
        else
            setSlotPower(slot, h.value == 1, why);
        break;
    }
    default:
        if (slot >= SATA_SLOTS)
            h.result = SATA_BAD_PARAMETERS;
        else
            driveCommand(slots_[slot], slot, h, block);
        break;
    }
    // Logged after the command has run, so that the record has its result. Configuration, bitmap
    // and probe requests do not concern one slot's drive and are left out, while a rejected or
    // unknown operation is recorded.
    if (logging_.load(std::memory_order_relaxed) && slot < SATA_SLOTS && h.operation != SATA_OP_CONFIG &&
        h.operation != SATA_OP_USAGE_BITMAP && h.operation != SATA_OP_PROBE)
        logCommand(slots_[slot], h);
    std::memcpy(block, &h, DRIVE_COMMAND_HEADER_BYTES);
}

// Keeps the newest OP_LOG_LIMIT records by dropping the oldest. Address and count are filled in
// only where the operation gives those words a meaning. The tick comes from simulated time, so it
// follows the test clock and not the host's.
void SataDriver::logCommand(Slot& s, const DriveCommandBlock& h)
{
    SataOpRecord r;
    r.op = h.operation;
    if (h.operation == SATA_OP_READ || h.operation == SATA_OP_WRITE) {
        r.lba = driveBlockLba(h);
        r.count = h.count;
    } else if (h.operation == SATA_OP_SLOT_POWER) {
        r.count = h.value;   // 1 on, 0 off
    }
    r.result = h.result;
    r.tick = uint64_t(sim::simNowNs() / sim::kNsPerTick);
    std::lock_guard<std::mutex> g(s.logLock);
    if (s.opLog.size() >= OP_LOG_LIMIT)
        s.opLog.pop_front();
    s.opLog.push_back(r);
}

std::vector<SataOpRecord> SataDriver::operationLog(unsigned slot) const
{
    if (slot >= SATA_SLOTS)
        return {};
    const Slot& s = slots_[slot];
    std::lock_guard<std::mutex> g(s.logLock);
    return std::vector<SataOpRecord>(s.opLog.begin(), s.opLog.end());
}

void SataDriver::clearOperationLog(unsigned slot)
{
    if (slot >= SATA_SLOTS)
        return;
    Slot& s = slots_[slot];
    std::lock_guard<std::mutex> g(s.logLock);
    s.opLog.clear();
}

// Runs one command against the slot and leaves the outcome in h.result. The checks go from cheap
// to specific: known operation, disk present, transfer range, faults. Only a command that passes
// them all touches the image. Presence is answered for an empty slot too.
void SataDriver::driveCommand(Slot& s, unsigned slot, DriveCommandBlock& h, unsigned char* block)
{
    const uint32_t op = h.operation;
    const bool driveOp = isDriveOperation(op);
    if (!driveOp && op != SATA_OP_PRESENCE) {
        h.result = SATA_BAD_PARAMETERS;
        return;
    }
    const bool xfer = op == SATA_OP_READ || op == SATA_OP_WRITE;
    // One shared hold for the whole command, given up only while a fault
    // delays it.
    std::shared_lock<std::shared_mutex> g(s.lock);
    const bool present = s.presentLocked();
    if (op == SATA_OP_PRESENCE) {
        h.value = present ? 1 : 0;
        // Only a fault aimed at the presence test itself changes its answer.
        SataFaultSet::Decision d = s.faults.onCommand(op, false, false, 0, 0);
        h.result = d.result;
        return;
    }
    if (!present) {
        // The size reply shares its words with the request's address, so it is zeroed on each
        // failure path; otherwise a caller could take leftover request words for a capacity.
        if (op == SATA_OP_SIZE)
            setDriveBlockLba(h, 0);
        h.result = SATA_NOT_PRESENT;
        return;
    }
    if (xfer) {
        const uint64_t diskSectors = s.image->sectors();
        uint64_t lba = driveBlockLba(h);
        // The upper limit matters beyond this check: transfer copies that many entries into an
        // array of SATA_MAX_SG_ENTRIES without testing it again.
        if (h.entryCount == 0 || h.entryCount > SATA_MAX_SG_ENTRIES || h.count == 0) {
            h.result = SATA_BAD_PARAMETERS;
            return;
        }
        // Comparing with the sectors left avoids adding lba and count, which could overflow. On a
        // disk of 1000 sectors, lba 990 with count 10 passes and count 11 fails. The first test
        // keeps the subtraction from going below zero.
        if (lba >= diskSectors || h.count > diskSectors - lba) {
            h.result = SATA_BAD_LBA;
            return;
        }
    }

    if (s.faults.active()) {
        // The disk the command was checked against; another may be in after a delay.
        const SataImage* const checked = s.image.get();
        SataFaultSet::Decision d = s.faults.onCommand(op, true, xfer, driveBlockLba(h), xfer ? h.count : 0);
        if (d.delayMs) {
            // A drive slower than the command's time-out (seconds) is given up on.
            uint64_t limitMs = h.timeout ? uint64_t(h.timeout) * 1000 : UINT64_MAX;
            // Holding the lock during the sleep would block a pull, a power change or a stop for
            // the whole delay. Giving it up means that the presence and range checks made above
            // may no longer hold, hence the second look further down.
            g.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(d.delayMs, limitMs)));
            g.lock();
            // With a timeout of 2 seconds, a delay of 5000 ms sleeps 2000 ms and ends as
            // SATA_ACCESS_TIMEOUT, while 1500 ms is slept in full and the command goes on. A
            // result set by the fault itself is kept. A timeout of 0 means no limit.
            if (d.delayMs > limitMs && !d.result)
                d.result = SATA_ACCESS_TIMEOUT;
        }
        // A dead drive comes before a fault's own result code, and both come before the test for a
        // pulled disk.
        if (d.dead) {
            if (op == SATA_OP_SIZE)
                setDriveBlockLba(h, 0);
            h.result = SATA_ACCESS_TIMEOUT;
            return;
        }
        if (d.result) {
            if (op == SATA_OP_SIZE)
                setDriveBlockLba(h, 0);
            h.result = d.result;
            return;
        }
        if (!s.presentLocked() || s.image.get() != checked) {   // pulled while the command was delayed
            if (op == SATA_OP_SIZE)
                setDriveBlockLba(h, 0);
            h.result = SATA_NOT_PRESENT;
            return;
        }
    }
    switch (op) {
    case SATA_OP_SIZE:
        setDriveBlockLba(h, s.image->sectors());
        break;
    case SATA_OP_RESET:
        s.powerMode = 0;
        break;
    case SATA_OP_IDENTIFY:
        if (!validBuffer(h.entryCount, SATA_IDENTIFY_BYTES))
            h.result = SATA_BAD_ADDRESS;
        else
            identify(s, ovuPtr32As<unsigned char>(h.entryCount));
        break;
    case SATA_OP_FLUSH:
        // A flush that fails on the image file is reported the way a failing disk would report it.
        h.result = s.image->flush() == 0 ? SATA_OK : SATA_MEDIA_ERROR;
        break;
    case SATA_OP_READ:
    case SATA_OP_WRITE:
        s.powerMode = 0;   // a transfer spins the drive up
        h.result = transfer(s, h, block, op == SATA_OP_WRITE);
        break;
    case SATA_OP_IDLE:
    case SATA_OP_STANDBY:
        // The mode is the operation code itself, 13 for idle or 14 for standby; 0 stands for
        // active.
        s.powerMode = op;
        break;
    case SATA_OP_SMART_OPS:
        // The count word is the sub-operation here: 1 turns SMART on, 0 turns it off.
        if (h.count > 1)
            h.result = SATA_BAD_PARAMETERS;
        else
            s.smartOn = h.count == 1;
        break;
    case SATA_OP_SMART_STATUS:
        break;   // healthy; a result fault on "smartstatus" makes it fail
    case SATA_OP_SMART_ATTRIBUTES:
        if (!validBuffer(h.entryCount, SATA_SMART_PAGE_BYTES))
            h.result = SATA_BAD_ADDRESS;
        else
            smartPage(slot, ovuPtr32As<unsigned char>(h.entryCount));
        break;
    }
}

// Moves the data between the image and the caller's scattered buffers. The caller holds the slot
// lock, has seen that the image is there, and has checked the entry count and the disk range.
uint32_t SataDriver::transfer(Slot& s, const DriveCommandBlock& h, const unsigned char* block, bool write)
{
    const uint32_t n = h.entryCount;
    SataSGEntry entries[SATA_MAX_SG_ENTRIES];
    std::memcpy(entries, block + DRIVE_COMMAND_HEADER_BYTES, n * sizeof(SataSGEntry));
    uint64_t total = 0;
    // The whole list is checked before a byte moves, so a bad last entry leaves the disk and the
    // buffers as they were. The sectors must add up to the header's count: entries of 8, 8 and 16
    // need a count of 32. Since the range check used that count, this also keeps the pieces inside
    // the disk.
    for (uint32_t i = 0; i < n; ++i) {
        if (entries[i].sectors == 0)
            return SATA_BAD_PARAMETERS;
        if (!validBuffer(entries[i].address, uint64_t(entries[i].sectors) * SATA_SECTOR_BYTES))
            return SATA_BAD_ADDRESS;
        total += entries[i].sectors;
    }
    if (total != h.count)
        return SATA_BAD_PARAMETERS;

    uint64_t lba = driveBlockLba(h);
    if (write) {
        // The list's pieces follow each other on the disk: one image write
        // for them, not one per piece.
        SataImage::Piece pieces[SATA_MAX_SG_ENTRIES];
        for (uint32_t i = 0; i < n; ++i)
            pieces[i] = {ovuPtr32As<unsigned char>(entries[i].address),
                         size_t(entries[i].sectors) * SATA_SECTOR_BYTES};
        return s.image->write(lba * SATA_SECTOR_BYTES, pieces, n) != 0 ? SATA_MEDIA_ERROR : SATA_OK;
    }
    // Pieces are read one by one, so if one fails, the buffers before it are already filled.
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t bytes = uint64_t(entries[i].sectors) * SATA_SECTOR_BYTES;
        unsigned char* buf = ovuPtr32As<unsigned char>(entries[i].address);
        const uint64_t offset = lba * SATA_SECTOR_BYTES;
        if (s.image->read(offset, buf, bytes) != 0)
            return SATA_MEDIA_ERROR;
        // Corruption is applied to the data just read into the buffer, using the piece's own disk
        // address; the image is not passed in.
        s.faults.corruptRead(lba, buf, entries[i].sectors);
        lba += entries[i].sectors;
    }
    return SATA_OK;
}

// Builds the 512-byte ATA identify page from the image's identity and size. Fields not set below
// stay zero. The caller has checked the buffer and holds the slot lock, so the image cannot be
// swapped meanwhile.
void SataDriver::identify(const Slot& s, unsigned char* out) const
{
    std::memset(out, 0, SATA_IDENTIFY_BYTES);
    const SataIdentity& id = s.image->identity();
    const uint64_t sectors = s.image->sectors();
    putWord(out, 0, 0x0040);                 // fixed disk
    putAtaString(out, 10, 10, id.serial);
    putAtaString(out, 23, 4, id.revision);
    putAtaString(out, 27, 20, id.model);
    putWord(out, 47, 0x8010);                // 16 sectors per multiple transfer
    putWord(out, 49, 0x0300);                // LBA and DMA
    putWord(out, 53, 0x0006);
    // The 28-bit capacity is capped, while words 100 to 103 carry the full count, lowest word
    // first. For 0x123456789 sectors, words 60 and 61 give 0x0FFFFFFF and words 100 to 103 hold
    // 0x6789, 0x2345, 0x0001 and 0.
    const uint32_t lba28 = sectors > 0x0FFFFFFF ? 0x0FFFFFFF : uint32_t(sectors);
    putWord(out, 60, uint16_t(lba28));
    putWord(out, 61, uint16_t(lba28 >> 16));
    putWord(out, 80, 0x01F0);                // ATA8 down to ATA4
    putWord(out, 82, 0x7469);                // SMART, power management, write cache, look-ahead...
    putWord(out, 83, 0x7400);                // 48-bit addresses, flush cache (ext)
    putWord(out, 84, 0x4003);                // SMART error log and self-test
    putWord(out, 85, 0x7469);
    putWord(out, 86, 0x3400);
    putWord(out, 87, 0x4003);
    for (unsigned w = 0; w < 4; ++w)
        putWord(out, 100 + w, uint16_t(sectors >> (16 * w)));
}

// A page given through setSmartPage replaces the built-in one as a whole. It has its own lock, so
// setting a page does not wait for running commands.
void SataDriver::smartPage(unsigned slot, unsigned char* out) const
{
    {
        const Slot& s = slots_[slot];
        std::lock_guard<std::mutex> l(s.smartLock);
        if (!s.smartOverride.empty()) {
            std::memcpy(out, s.smartOverride.data(), SATA_SMART_PAGE_BYTES);
            return;
        }
    }
    std::memset(out, 0, SATA_SMART_PAGE_BYTES);
    out[0] = 16;   // data structure revision
    struct Attr { uint8_t id; uint16_t flags; uint8_t value; uint8_t raw0; };
    const Attr attrs[] = {
        {1, 0x000F, 100, 0},                            // read error rate
        {5, 0x0033, 100, 0},                            // reallocated sectors
        {9, 0x0032, 100, 0},                            // power-on hours
        {194, 0x0022, 100, uint8_t(30 + slot)},         // temperature, raw byte in degrees
        {198, 0x0010, 100, 0},                          // uncorrectable sectors
    };
    // Entries are 12 bytes each and start at byte 2. The temperature, the fourth, begins at byte
    // 38 with its raw value in byte 43, which reads 32 for slot 2.
    unsigned char* e = out + 2;
    for (const Attr& a : attrs) {
        e[0] = a.id;
        e[1] = uint8_t(a.flags);
        e[2] = uint8_t(a.flags >> 8);
        e[3] = a.value;
        e[4] = a.value;
        e[5] = a.raw0;
        e += 12;
    }
}

bool SataDriver::checkSlot(unsigned slot, std::string& error) const
{
    if (slot >= SATA_SLOTS) {
        error = "no such slot " + std::to_string(slot) + " (slots are 0 to 4)";
        return false;
    }
    if (!running_) {
        error = "ovu is not running";
        return false;
    }
    return true;
}

// Makes a new image file and puts it in the slot; the caller holds the slot lock exclusively. The
// slot changes only after both creating and opening have worked, and event is set only then, so it
// must not be used after a false return.
bool SataDriver::newImageLocked(Slot& s, unsigned slot, uint64_t bytes, uint32_t& event, std::string& error)
{
    const std::string r = root();
    if (!sataCreateImage(r, slot, bytes, error))
        return false;
    auto img = std::make_unique<SataImage>();
    if (!img->open(r, slot, error))
        return false;
    s.image = std::move(img);
    s.problem.clear();
    s.pulled = false;
    s.powerMode = 0;
    // A disk slid into a slot without power is only seen as a change.
    event = s.powered ? SATA_HP_DISK_INSERTED : SATA_HP_DISK_CHANGE;
    return true;
}

bool SataDriver::createDisk(unsigned slot, uint64_t bytes, std::string& error)
{
    if (!checkSlot(slot, error))
        return false;
    Slot& s = slots_[slot];
    uint32_t event;
    {
        std::unique_lock<std::shared_mutex> g(s.lock);
        std::string r = root();
        if (s.image) {
            error = slotText(slot) + " already holds a disk image (" + sataImagePath(r, slot) + ")";
            return false;
        }
        if (!newImageLocked(s, slot, bytes, event, error))
            return false;
    }
    // Posted after the lock is released: a reader that sends commands at once finds the new disk
    // in place and does not wait for this thread.
    postSlotEvent(slot, event);
    return true;
}

bool SataDriver::replaceDisk(unsigned slot, uint64_t bytes, std::string& aside, std::string& error)
{
    if (!checkSlot(slot, error))
        return false;
    Slot& s = slots_[slot];
    uint32_t event;
    {
        std::unique_lock<std::shared_mutex> g(s.lock);
        const std::string r = root();
        if (s.image && !s.pulled) {
            error = "the disk of " + slotText(slot) + " is in its slot: pull it first (disk pull " +
                    std::to_string(slot) + ")";
            return false;
        }
        aside.clear();
        // Looks for the file and not for s.image, so a broken image that start left unopened is
        // set aside as well. The image is closed before its file is moved. aside stays empty when
        // there was no file.
        if (::access(sataImagePath(r, slot).c_str(), F_OK) == 0) {
            s.image.reset();
            if (!sataSetAsideImage(r, slot, aside, error))
                return false;   // the old disk stays pulled, its image closed; a start opens it again
        }
        if (!newImageLocked(s, slot, bytes, event, error))
            return false;
    }
    // The old disk's faults went with it.
    s.faults.clear();
    postSlotEvent(slot, event);
    return true;
}

bool SataDriver::pullDisk(unsigned slot, std::string& error)
{
    if (!checkSlot(slot, error))
        return false;
    Slot& s = slots_[slot];
    bool wasVisible;
    {
        std::unique_lock<std::shared_mutex> g(s.lock);
        if (!s.image) {
            error = slotText(slot) + " holds no disk";
            return false;
        }
        if (s.pulled) {
            error = "the disk of " + slotText(slot) + " is already pulled";
            return false;
        }
        // The image is marked first; if that fails, the slot still counts the disk as inserted and
        // no event is sent.
        if (!s.image->setPulled(true, error))
            return false;
        // Without power the drive was already off the link, so pulling it from an unpowered slot
        // posts no second removal.
        wasVisible = s.powered;
        s.pulled = true;
        s.powerMode = 0;
    }
    if (wasVisible)
        postSlotEvent(slot, SATA_HP_DISK_REMOVED);
    return true;
}

bool SataDriver::insertDisk(unsigned slot, std::string& error)
{
    if (!checkSlot(slot, error))
        return false;
    Slot& s = slots_[slot];
    uint32_t event;
    {
        std::unique_lock<std::shared_mutex> g(s.lock);
        // A pulled disk keeps its image open in the slot, so inserting only clears the flag. A
        // slot without an image has nothing to insert.
        if (!s.image) {
            error = slotText(slot) + " has no disk image (make one with: disk create " + std::to_string(slot) +
                    " SIZE)";
            return false;
        }
        if (!s.pulled) {
            error = "the disk of " + slotText(slot) + " is already inserted";
            return false;
        }
        if (!s.image->setPulled(false, error))
            return false;
        s.pulled = false;
        event = s.powered ? SATA_HP_DISK_INSERTED : SATA_HP_DISK_CHANGE;
    }
    postSlotEvent(slot, event);
    return true;
}

bool SataDriver::setSmartPage(unsigned slot, const std::vector<uint8_t>& page, std::string& error)
{
    if (!checkSlot(slot, error))
        return false;
    // An empty page brings back the built-in one. Insisting on the exact size here is what lets
    // smartPage copy 512 bytes without a check.
    if (!page.empty() && page.size() != SATA_SMART_PAGE_BYTES) {
        error = "a SMART page is " + std::to_string(SATA_SMART_PAGE_BYTES) + " bytes, not " +
                std::to_string(page.size());
        return false;
    }
    Slot& s = slots_[slot];
    std::lock_guard<std::mutex> l(s.smartLock);
    s.smartOverride = page;
    return true;
}

// Serves the firmware's slot power command, so unlike the disk actions it does not ask whether the
// driver is running. Asking for the state the slot is already in succeeds without an event.
bool SataDriver::setSlotPower(unsigned slot, bool on, std::string& error)
{
    if (slot >= SATA_SLOTS) {
        error = "no such slot " + std::to_string(slot) + " (slots are 0 to 4)";
        return false;
    }
    Slot& s = slots_[slot];
    bool diskThere;
    {
        std::unique_lock<std::shared_mutex> g(s.lock);
        if (s.powered == on)
            return true;
        s.powered = on;
        s.powerMode = 0;
        diskThere = s.image && !s.pulled;
    }
    // The drive drops off the link with its power and comes back as an addition.
    if (diskThere)
        postSlotEvent(slot, on ? SATA_HP_DISK_INSERTED : SATA_HP_DISK_REMOVED);
    return true;
}

bool SataDriver::addFault(unsigned slot, const SataFault& fault, std::string& error)
{
    if (!checkSlot(slot, error))
        return false;
    Slot& s = slots_[slot];
    // The range is compared with the disk only if the slot has an image; for an empty slot it is
    // accepted as given. As with transfers, the subtraction form avoids an overflow of lba plus
    // count.
    if (fault.kind == SataFault::Corrupt || fault.hasRange) {
        std::shared_lock<std::shared_mutex> g(s.lock);
        if (s.image && (fault.lba >= s.image->sectors() || fault.count > s.image->sectors() - fault.lba)) {
            error = "range " + std::to_string(fault.lba) + "+" + std::to_string(fault.count) +
                    " lies beyond the disk's " + std::to_string(s.image->sectors()) + " sectors";
            return false;
        }
    }
    return s.faults.add(fault, error);
}

bool SataDriver::clearFaults(unsigned slot, std::string& error)
{
    if (!checkSlot(slot, error))
        return false;
    slots_[slot].faults.clear();
    return true;
}

// A slot out of range gives a default status with only its number set. The power mode and the
// faults are read after the lock is released, so they may be slightly newer than the rest.
SataSlotStatus SataDriver::status(unsigned slot) const
{
    SataSlotStatus st;
    st.slot = slot;
    if (slot >= SATA_SLOTS)
        return st;
    const Slot& s = slots_[slot];
    {
        std::shared_lock<std::shared_mutex> g(s.lock);
        st.hasImage = s.image != nullptr;
        st.pulled = s.pulled;
        st.powered = s.powered;
        st.present = s.presentLocked();
        st.problem = s.problem;
        if (s.image) {
            st.bytes = s.image->bytes();
            st.identity = s.image->identity();
        }
    }
    st.powerMode = s.powerMode;
    st.faults = s.faults.list();
    return st;
}

// Bits are numbered by slot here, unlike in usageBitmap. Installed does not depend on power: with
// disks in slots 0 and 4 and only slot 4 switched off, installed is 0x11 and powered is 0x0F.
void SataDriver::slotBitmaps(uint32_t& installed, uint32_t& powered) const
{
    installed = powered = 0;
    for (unsigned i = 0; i < SATA_SLOTS; ++i) {
        std::shared_lock<std::shared_mutex> g(slots_[i].lock);
        if (slots_[i].image && !slots_[i].pulled)
            installed |= 1u << i;
        if (slots_[i].powered)
            powered |= 1u << i;
    }
}

void sataDriverInstall()
{
    // Later calls do nothing, so the devices, the system call and the hook are registered once
    // however often this is called.
    static std::once_flag once;
    std::call_once(once, [] {
        for (unsigned i = 0; i < SATA_SLOTS; ++i) {
            SimDeviceOps ops;
            ops.ioctl = [i](int, int request, intptr_t arg) { return SataDriver::instance().ioctl(i, request, arg); };
            // The devices carry commands through ioctl only; plain reads and writes are refused
            // with EINVAL.
            ops.read = [](int, void*, size_t) -> long {
                errnoSet(EINVAL);
                return ERROR;
            };
            ops.write = [](int, const void*, size_t) -> long {
                errnoSet(EINVAL);
                return ERROR;
            };
            simRegisterDevice(SataDriver::deviceName(i), ops);
        }
        // The caller passes the address of two 32-bit words, which receive the installed bitmap
        // and then the powered one. A null address returns -1.
        simRegisterSyscall(SATA_SYSCALL_SLOT_BITMAPS, [](intptr_t words, intptr_t, intptr_t, intptr_t, intptr_t,
                                                         intptr_t) -> long {
            if (!words)
                return -1;
            uint32_t b[2];
            SataDriver::instance().slotBitmaps(b[0], b[1]);
            std::memcpy(reinterpret_cast<void*>(words), b, sizeof b);
            return 0;
        });
        // A failed driver start is only printed, and the control server is started all the same.
        simAddStartHook("sata", [] {
            std::string error;
            if (!SataDriver::instance().start(simRootPath(), error))
                std::fprintf(stderr, "sata: %s\n", error.c_str());
            if (!controlServerStart(simRootPath(), error))
                std::fprintf(stderr, "control: %s\n", error.c_str());
        });
        // If the simulation is already running, its start has gone by, so the same work is done
        // here directly.
        if (simRunning()) {
            std::string error;
            if (!SataDriver::instance().start(simRootPath(), error))
                std::fprintf(stderr, "sata: %s\n", error.c_str());
            if (!controlServerStart(simRootPath(), error))
                std::fprintf(stderr, "control: %s\n", error.c_str());
        }
    });
}

namespace {

// Every program linked with the stand-in has its SATA driver, as every board
// has its kernel: installed before main, started by each simStart.
const bool sataDriverInstalled = (sataDriverInstall(), true);

} // namespace
