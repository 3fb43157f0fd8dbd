/*
 * Drives the SATA driver of the simulator through its drive command block and checks the answers
 * against disk images kept as files in a test folder. A test first creates images for chosen
 * slots, then sends commands through the fixture's helpers or directly through open and ioctl. A
 * command has two outcomes: the call itself returns OK or ERROR, and the block's result field
 * carries the drive's own code, so a refused transfer can still come back from a call that
 * returned OK. Pulling, inserting and restarting act on the same folder, and the driver is one
 * shared instance, so the order of steps inside a test matters.
 */
#include "sim/SataTestSupport.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "sim/SimDisks.h"

using satatest::LowBuffer;

namespace {

constexpr uint64_t MiB = 1 << 20;

// Reads an ATA string (two characters per word, first in the high byte) back
// into reading order, blanks at the end removed.
std::string ataString(const unsigned char* identify, unsigned firstWord, unsigned words)
{
    std::string s;
    // Within a 16-bit word the first character is in the high byte, which is the second byte in
    // memory, so i ^ 1 swaps each pair: bytes 'B', 'A' come out as "AB". Only blanks at the end
    // are dropped; blanks at the front would stay and fail a comparison.
    for (unsigned i = 0; i < words * 2; ++i)
        s += char(identify[firstWord * 2 + (i ^ 1)]);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Reads word w of a page as little-endian, whatever the host's byte order: bytes 0x00, 0x08 give
// 0x0800, which is 2048.
uint16_t word(const unsigned char* p, unsigned w)
{
    return uint16_t(p[2 * w] | (p[2 * w + 1] << 8));
}

class SataDriverTest : public satatest::SataTest
{};

TEST_F(SataDriverTest, ImagesInTwoSlotsArePresentWithTheirSizesAndIdentities)
{
    withDisks({{0, 1 * MiB}, {2, 3 * MiB}});
    for (unsigned slot = 0; slot < SATA_SLOTS; ++slot) {
        SCOPED_TRACE(slot);
        // Empty slots are asked as well, since presence and size differ there: presence succeeds
        // with value 0, while size is refused as not present and leaves an LBA of 0.
        const bool there = slot == 0 || slot == 2;
        DriveCommandBlock b{};
        EXPECT_EQ(simple(slot, SATA_OP_PRESENCE, &b), SATA_OK);
        EXPECT_EQ(b.value, there ? 1u : 0u);

        EXPECT_EQ(simple(slot, SATA_OP_SIZE, &b), there ? SATA_OK : SATA_NOT_PRESENT);
        // Sizes come back in 512-byte sectors: 1 MiB is 2048 and 3 MiB is 6144.
        EXPECT_EQ(driveBlockLba(b), there ? (slot == 0 ? 2048u : 6144u) : 0u);
        if (!there)
            continue;

        // The expected identity is read from the sidecar file next to the image, so the check ties
        // the identify page to what is stored on disk rather than to fixed strings.
        SataIdentity id;
        std::string error;
        ASSERT_TRUE(sataLoadSidecar(sataSidecarPath(rootPath(), slot), id, error)) << error;
        LowBuffer page(512);
        DriveCommandBlock ident{};
        ident.operation = SATA_OP_IDENTIFY;
        ident.timeout = 20;
        // For identify, entryCount holds the 32-bit address of the 512-byte page and not a number
        // of entries, which is why the buffer has to lie in low memory.
        ident.entryCount = page.addr();
        ASSERT_EQ(command(slot, &ident), OK);
        ASSERT_EQ(ident.result, SATA_OK);
        EXPECT_EQ(ataString(page.data(), 27, 20), id.model);
        EXPECT_EQ(ataString(page.data(), 23, 4), id.revision);
        EXPECT_EQ(ataString(page.data(), 10, 10), id.serial);
        uint64_t lba48 = 0;
        // The sector count is spread over words 100 to 103, lowest word first, so word 100 + w is
        // shifted by 16 * w bits.
        for (unsigned w = 0; w < 4; ++w)
            lba48 |= uint64_t(word(page.data(), 100 + w)) << (16 * w);
        EXPECT_EQ(lba48, slot == 0 ? 2048u : 6144u);
        EXPECT_NE(word(page.data(), 83) & 0x0400, 0) << "48-bit addressing";
    }
    // Two disks, two different serials.
    EXPECT_NE(SataDriver::instance().status(0).identity.serial, SataDriver::instance().status(2).identity.serial);
}

TEST_F(SataDriverTest, ControllerReportsTwoAdaptersAndTheOccupiedSlots)
{
    withDisks({{1, MiB}, {4, MiB}});
    // Any slot's device answers for the controller.
    DriveCommandBlock b{};
    EXPECT_EQ(simple(2, SATA_OP_CONFIG, &b), SATA_OK);
    EXPECT_EQ(b.reply, 2u);
    // Five slots in all, split over the two adapters as 4 and 1 in the words checked next. Slots 0
    // to 3 thus belong to adapter 0, and slot 4 is drive 0 of adapter 1.
    EXPECT_EQ(b.value, 5u);
    EXPECT_EQ(driveBlockWord(b, 28), 4u);
    EXPECT_EQ(driveBlockWord(b, 32), 1u);

    EXPECT_EQ(simple(3, SATA_OP_USAGE_BITMAP, &b), SATA_OK);
    EXPECT_EQ(driveBlockWord(b, 32), 0x2u);   // adapter 0: slot 1
    EXPECT_EQ(driveBlockWord(b, 36), 0x1u);   // adapter 1: slot 4
}

TEST_F(SataDriverTest, PulledDiskAnswersNotPresentAndPostsHotPlugMessages)
{
    withDisks({{2, MiB}, {4, MiB}});
    // Messages already waiting would be taken for the pull's own, so the queue is emptied before
    // the first event.
    drainHotPlug();
    std::string error;

    struct Case { unsigned slot; uint32_t adapter, drive; };
    // One slot on each adapter: slot 2 keeps its number as drive 2, while slot 4 must be reported
    // as adapter 1, drive 0.
    for (Case c : {Case{2, 0, 2}, Case{4, 1, 0}}) {
        SCOPED_TRACE(c.slot);
        ASSERT_TRUE(simDiskPull(rootPath(), c.slot, error)) << error;
        SataHotPlugMessage m{};
        ASSERT_TRUE(nextHotPlug(m));
        EXPECT_EQ(m.eventCode, SATA_HP_DISK_REMOVED);
        EXPECT_EQ(m.adapterId, c.adapter);
        EXPECT_EQ(m.driveId, c.drive);

        DriveCommandBlock b{};
        EXPECT_EQ(simple(c.slot, SATA_OP_PRESENCE, &b), SATA_OK);
        EXPECT_EQ(b.value, 0u);
        LowBuffer buf(512);
        EXPECT_EQ(transfer(c.slot, SATA_OP_READ, 0, {{1, buf.addr()}}), SATA_NOT_PRESENT);
        EXPECT_EQ(simple(c.slot, SATA_OP_RESET), SATA_NOT_PRESENT);
        // A second pull must fail with a reason and leave the slot as it was, so that the insert
        // below still works.
        EXPECT_FALSE(simDiskPull(rootPath(), c.slot, error));
        EXPECT_NE(error.find("already pulled"), std::string::npos) << error;

        ASSERT_TRUE(simDiskInsert(rootPath(), c.slot, error)) << error;
        ASSERT_TRUE(nextHotPlug(m));
        EXPECT_EQ(m.eventCode, SATA_HP_DISK_INSERTED);
        EXPECT_EQ(m.adapterId, c.adapter);
        EXPECT_EQ(m.driveId, c.drive);
        EXPECT_EQ(simple(c.slot, SATA_OP_PRESENCE, &b), SATA_OK);
        EXPECT_EQ(b.value, 1u);
    }
    // Slot 0 never had an image, which is a different refusal from a disk that is already out.
    EXPECT_FALSE(simDiskPull(rootPath(), 0, error));
    EXPECT_NE(error.find("holds no disk"), std::string::npos) << error;
}

TEST_F(SataDriverTest, PulledDiskStaysOutAcrossARestart)
{
    withDisks({{3, MiB}});
    std::string error;
    ASSERT_TRUE(simDiskPull(rootPath(), 3, error)) << error;
    // The pulled state has to outlive the running simulator: the image still exists in the folder,
    // yet the restarted driver must not present it until it is inserted again.
    restartSim();
    DriveCommandBlock b{};
    EXPECT_EQ(simple(3, SATA_OP_PRESENCE, &b), SATA_OK);
    EXPECT_EQ(b.value, 0u);
    ASSERT_TRUE(simDiskInsert(rootPath(), 3, error)) << error;
    EXPECT_EQ(simple(3, SATA_OP_PRESENCE, &b), SATA_OK);
    EXPECT_EQ(b.value, 1u);
}

TEST_F(SataDriverTest, SlotPowerHidesTheDiskAndReportsItThroughHotPlugAndTheSlotBitmaps)
{
    withDisks({{1, MiB}, {3, MiB}});
    drainHotPlug();
    uint32_t words[2];
    ASSERT_EQ(ovuSyscall(SATA_SYSCALL_SLOT_BITMAPS, words), 0);
    // Bit n stands for slot n. The first word tells where disks sit, the second which slots have
    // power; 0x0A is bits 1 and 3, 0x1F is all five slots.
    EXPECT_EQ(words[0], 0x0Au);   // disks in 1 and 3
    EXPECT_EQ(words[1], 0x1Fu);   // every slot powered

    DriveCommandBlock off{};
    off.operation = SATA_OP_SLOT_POWER;
    off.value = 0;
    ASSERT_EQ(command(3, &off), OK);
    EXPECT_EQ(off.result, SATA_OK);
    SataHotPlugMessage m{};
    ASSERT_TRUE(nextHotPlug(m));
    EXPECT_EQ(m.eventCode, SATA_HP_DISK_REMOVED);
    EXPECT_EQ(m.driveId, 3u);
    DriveCommandBlock b{};
    EXPECT_EQ(simple(3, SATA_OP_PRESENCE, &b), SATA_OK);
    EXPECT_EQ(b.value, 0u);
    EXPECT_EQ(simple(3, SATA_OP_IDENTIFY), SATA_NOT_PRESENT);
    ASSERT_EQ(ovuSyscall(SATA_SYSCALL_SLOT_BITMAPS, words), 0);
    // The first word goes on counting a disk in an unpowered slot. With slot 3 dark the words are
    // 0x0A and 0x17, and 0x0A & ~0x17 leaves 0x08, which is how a caller finds slots that need
    // power.
    EXPECT_EQ(words[0] & ~words[1], 0x08u) << "slot 3 holds a disk and needs power";

    // A disk put into a slot without power is only seen as a disk change.
    std::string error;
    ASSERT_TRUE(simDiskPull(rootPath(), 3, error)) << error;
    EXPECT_FALSE(nextHotPlug(m)) << "a dark slot's pull is not seen";
    ASSERT_TRUE(simDiskInsert(rootPath(), 3, error)) << error;
    ASSERT_TRUE(nextHotPlug(m));
    EXPECT_EQ(m.eventCode, SATA_HP_DISK_CHANGE);

    DriveCommandBlock on{};
    on.operation = SATA_OP_SLOT_POWER;
    on.value = 1;
    ASSERT_EQ(command(3, &on), OK);
    // Restoring power is reported as an insertion, the counterpart of the removal posted at power
    // off, though the disk itself was not moved in between.
    ASSERT_TRUE(nextHotPlug(m));
    EXPECT_EQ(m.eventCode, SATA_HP_DISK_INSERTED);
    EXPECT_EQ(simple(3, SATA_OP_PRESENCE, &b), SATA_OK);
    EXPECT_EQ(b.value, 1u);

    DriveCommandBlock bad{};
    bad.operation = SATA_OP_SLOT_POWER;
    bad.value = 2;
    ASSERT_EQ(command(3, &bad), OK);
    EXPECT_EQ(bad.result, SATA_BAD_PARAMETERS);
}

TEST_F(SataDriverTest, ScatterGatherWritesReadBackThroughAnyOtherLayout)
{
    withDisks({{1, 4 * MiB}});
    struct Layout { const char* name; std::vector<uint32_t> entries; };
    // 320 sectors laid out three ways; written with one, read with each.
    std::vector<uint32_t> many(320, 1);
    // Each list adds up to 320 sectors, as the driver requires the entries to match the command's
    // count: 1 + 7 + 100 + 212 is 320. The last layout is also the longest list that is accepted.
    const Layout layouts[] = {
        {"one entry", {320}},
        {"uneven entries", {1, 7, 100, 212}},
        {"320 entries", many},
    };
    const uint64_t lba = 1000;
    // A fixed seed gives the same bytes on each run. The generator is not reseeded between pairs,
    // so data left on the disk by an earlier pair cannot pass for the current write.
    std::mt19937 rng(7);
    for (const Layout& w : layouts) {
        for (const Layout& r : layouts) {
            SCOPED_TRACE(std::string(w.name) + " -> " + r.name);
            LowBuffer src(320 * 512), dst(320 * 512);
            for (size_t i = 0; i < src.size(); ++i)
                src.data()[i] = static_cast<unsigned char>(rng());
            auto run = [&](uint32_t op, const Layout& l, LowBuffer& buf) {
                DriveCommandBlock b{};
                b.operation = op;
                setDriveBlockLba(b, lba);
                b.count = 320;
                b.timeout = 20;
                uint32_t at = 0;
                for (uint32_t n : l.entries) {
                    // Entries follow each other without gaps in the buffer, at being the sectors
                    // placed so far. For the uneven layout they start at sectors 0, 1, 8 and 108.
                    b.entries[b.entryCount++] = {n, buf.addr() + at * 512};
                    at += n;
                }
                // EXPECT rather than ASSERT, because ASSERT returns without a value and this
                // lambda has to return the result.
                EXPECT_EQ(command(1, &b), OK);
                return b.result;
            };
            ASSERT_EQ(run(SATA_OP_WRITE, w, src), SATA_OK);
            ASSERT_EQ(run(SATA_OP_READ, r, dst), SATA_OK);
            EXPECT_EQ(std::memcmp(src.data(), dst.data(), src.size()), 0);
        }
    }
    // The bytes sit where the LBA says in the image itself.
    LowBuffer one(512);
    std::memset(one.data(), 0xA5, 512);
    ASSERT_EQ(transfer(1, SATA_OP_WRITE, 5, {{1, one.addr()}}), SATA_OK);
    // The file is opened next behind the driver's back, so the write is flushed first. LBA 5 must
    // then be found at byte 5 * 512 = 2560, with no header in front of the sectors.
    ASSERT_EQ(simple(1, SATA_OP_FLUSH), SATA_OK);
    int fd = ::open(sataImagePath(rootPath(), 1).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned char raw[512];
    ASSERT_EQ(::pread(fd, raw, 512, 5 * 512), 512);
    ::close(fd);
    EXPECT_EQ(std::memcmp(raw, one.data(), 512), 0);
}

TEST_F(SataDriverTest, OperationLogKeepsCommandsOnlyWhileSwitchedOn)
{
    withDisks({{1, MiB}});
    SataDriver& d = SataDriver::instance();
    LowBuffer buf(8 * 512);
    d.clearOperationLog(1);
    ASSERT_FALSE(d.operationLogging());
    ASSERT_EQ(transfer(1, SATA_OP_WRITE, 16, {{8, buf.addr()}}), SATA_OK);
    EXPECT_TRUE(d.operationLog(1).empty());

    d.setOperationLogging(true);
    ASSERT_EQ(transfer(1, SATA_OP_READ, 40, {{8, buf.addr()}}), SATA_OK);
    // A 1 MiB disk ends at sector 2047, so eight sectors from there do not fit. The refused
    // command must still be logged, with its result.
    ASSERT_EQ(transfer(1, SATA_OP_READ, 2047, {{8, buf.addr()}}), SATA_BAD_LBA);
    EXPECT_EQ(simple(1, SATA_OP_FLUSH), SATA_OK);
    EXPECT_EQ(simple(1, SATA_OP_CONFIG), SATA_OK);   // controller-wide: never logged
    d.setOperationLogging(false);
    EXPECT_EQ(simple(1, SATA_OP_FLUSH), SATA_OK);

    // Read after logging was switched off: the earlier records remain, and the flush sent
    // afterwards is not among them. Three records means read, refused read, flush.
    const std::vector<SataOpRecord> log = d.operationLog(1);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].op, uint32_t(SATA_OP_READ));
    EXPECT_EQ(log[0].lba, 40u);
    EXPECT_EQ(log[0].count, 8u);
    EXPECT_EQ(log[0].result, uint32_t(SATA_OK));
    EXPECT_EQ(log[1].result, uint32_t(SATA_BAD_LBA));
    EXPECT_EQ(log[2].op, uint32_t(SATA_OP_FLUSH));
}

TEST_F(SataDriverTest, AllZeroWriteToUnwrittenSpaceKeepsTheImageSparse)
{
    withDisks({{0, 64 * MiB}});
    struct stat st;
    const std::string path = sataImagePath(rootPath(), 0);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A new image must occupy no blocks at all, otherwise the block counts below say nothing about
    // what the driver wrote.
    if (st.st_blocks != 0)
        GTEST_SKIP() << "the temporary folder's file system does not keep files sparse";

    LowBuffer zeros(128 * 512);
    // Two entries of 64 zero sectors cover the case where a run of zeros spans a boundary in the
    // list.
    ASSERT_EQ(transfer(0, SATA_OP_WRITE, 4096, {{64, zeros.addr()}, {64, zeros.addr() + 64 * 512}}), SATA_OK);
    ASSERT_EQ(simple(0, SATA_OP_FLUSH), SATA_OK);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_blocks, 0) << "zeros over a hole were written out";

    // One command's zeros between data: the data lands on both sides, the
    // hole between them stays (the list's pieces are written as one run
    // each side of it).
    LowBuffer mixed((8 + 2048 + 8) * 512);
    std::memset(mixed.data(), 0x3A, 8 * 512);
    std::memset(mixed.data() + 8 * 512, 0, 2048 * 512);
    std::memset(mixed.data() + 2056 * 512, 0x4B, 8 * 512);
    ASSERT_EQ(transfer(0, SATA_OP_WRITE, 16384,
                       {{4, mixed.addr()}, {4, mixed.addr() + 4 * 512}, {2048, mixed.addr() + 8 * 512},
                        {8, mixed.addr() + 2056 * 512}}),
              SATA_OK);
    ASSERT_EQ(simple(0, SATA_OP_FLUSH), SATA_OK);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_blocks counts 512-byte units on Linux, so writing out the middle alone would take 2048 of
    // them. The bound leaves room for the file system to round the small data pieces up to its own
    // block size.
    EXPECT_LT(st.st_blocks, 2048) << "the zeros between the data were written out";
    LowBuffer mixedBack((8 + 2048 + 8) * 512);
    // Filled with a byte that is not in the expected data, so a hole the driver fails to fill in
    // on reading shows up as a mismatch.
    std::memset(mixedBack.data(), 0xFF, mixedBack.size());
    ASSERT_EQ(transfer(0, SATA_OP_READ, 16384, {{2064, mixedBack.addr()}}), SATA_OK);
    EXPECT_EQ(std::memcmp(mixedBack.data(), mixed.data(), mixed.size()), 0);

    // Zeros over written data must still land.
    LowBuffer data(512);
    std::memset(data.data(), 0x5C, 512);
    ASSERT_EQ(transfer(0, SATA_OP_WRITE, 4096, {{1, data.addr()}}), SATA_OK);
    // Guards the shortcut for zeros: it may depend on the target being a hole, not just on the
    // data being zero, or the old 0x5C bytes would survive here.
    ASSERT_EQ(transfer(0, SATA_OP_WRITE, 4096, {{1, zeros.addr()}}), SATA_OK);
    LowBuffer back(512);
    std::memset(back.data(), 0xFF, 512);
    ASSERT_EQ(transfer(0, SATA_OP_READ, 4096, {{1, back.addr()}}), SATA_OK);
    EXPECT_EQ(std::memcmp(back.data(), zeros.data(), 512), 0);
}

TEST_F(SataDriverTest, MalformedCommandsAreRefusedWithTheDriversCodes)
{
    withDisks({{0, MiB}});   // 2048 sectors
    LowBuffer buf(4096);
    struct Case
    {
        const char* name;
        uint32_t op;
        uint64_t lba;
        uint32_t count;
        uint32_t entries;
        uint32_t entrySectors;
        uint32_t address;
        uint32_t expect;
    };
    const uint32_t a = buf.addr();
    // Each row breaks one rule and keeps the others. With 321 entries the count is 321 too, so
    // only the length of the list is wrong; with a zero count the entry is zero as well, so the
    // sums agree. From 0xFFFFFE00 only 512 bytes are left below 4 GiB, while 8 sectors need 4096.
    // The last row shows that the final sector itself is still reachable.
    const Case cases[] = {
        {"no entries", SATA_OP_READ, 0, 1, 0, 1, a, SATA_BAD_PARAMETERS},
        {"321 entries", SATA_OP_READ, 0, 321, 321, 1, a, SATA_BAD_PARAMETERS},
        {"count differs from entries", SATA_OP_WRITE, 0, 2, 1, 1, a, SATA_BAD_PARAMETERS},
        {"zero count", SATA_OP_READ, 0, 0, 1, 0, a, SATA_BAD_PARAMETERS},
        {"past the end", SATA_OP_READ, 2047, 2, 1, 2, a, SATA_BAD_LBA},
        {"LBA far out", SATA_OP_WRITE, uint64_t(1) << 40, 1, 1, 1, a, SATA_BAD_LBA},
        {"null buffer", SATA_OP_READ, 0, 1, 1, 1, 0, SATA_BAD_ADDRESS},
        {"buffer wraps 4 GiB", SATA_OP_READ, 0, 8, 1, 8, 0xFFFFFE00u, SATA_BAD_ADDRESS},
        {"last sector", SATA_OP_READ, 2047, 1, 1, 1, a, SATA_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveCommandBlock b{};
        b.operation = c.op;
        setDriveBlockLba(b, c.lba);
        b.count = c.count;
        b.entryCount = c.entries;
        // The claimed entryCount may exceed what the block can hold, so filling stops at the
        // array's limit while the field keeps the larger number.
        for (uint32_t i = 0; i < std::min<uint32_t>(c.entries, SATA_MAX_SG_ENTRIES); ++i)
            b.entries[i] = {c.entrySectors, c.address};
        ASSERT_EQ(command(0, &b), OK);
        EXPECT_EQ(b.result, c.expect);
    }
    EXPECT_EQ(simple(0, 3), SATA_BAD_PARAMETERS) << "an operation code the driver does not know";
    DriveCommandBlock ident{};
    ident.operation = SATA_OP_IDENTIFY;
    EXPECT_EQ(command(0, &ident), OK);
    // entryCount was left at 0, which identify takes as a null page address and not as an empty
    // list.
    EXPECT_EQ(ident.result, SATA_BAD_ADDRESS);

    // The helpers are bypassed here because a wrong request number and a null block fail the call
    // itself, before there is a result to look at.
    int fd = ovuOpen(SataDriver::deviceName(0), OVU_O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ovuIoctl(fd, 0x29, &ident), ERROR) << "only request 0x28 is served";
    EXPECT_EQ(ovuIoctl(fd, SATA_DRIVE_COMMAND, intptr_t(0)), ERROR);
    ovuClose(fd);
}

TEST_F(SataDriverTest, PowerModesAndSmartAnswer)
{
    withDisks({{4, MiB}});
    EXPECT_EQ(simple(4, SATA_OP_STANDBY), SATA_OK);
    // The status reports a power mode as the operation code that set it, and 0 once the drive is
    // active again.
    EXPECT_EQ(SataDriver::instance().status(4).powerMode, uint32_t(SATA_OP_STANDBY));
    LowBuffer buf(512);
    EXPECT_EQ(transfer(4, SATA_OP_READ, 0, {{1, buf.addr()}}), SATA_OK) << "a transfer spins the drive up";
    EXPECT_EQ(SataDriver::instance().status(4).powerMode, 0u);
    EXPECT_EQ(simple(4, SATA_OP_IDLE), SATA_OK);

    DriveCommandBlock on{};
    on.operation = SATA_OP_SMART_OPS;
    on.count = 1;
    ASSERT_EQ(command(4, &on), OK);
    EXPECT_EQ(on.result, SATA_OK);
    EXPECT_EQ(simple(4, SATA_OP_SMART_STATUS), SATA_OK);
    DriveCommandBlock attrs{};
    attrs.operation = SATA_OP_SMART_ATTRIBUTES;
    attrs.entryCount = buf.addr();
    ASSERT_EQ(command(4, &attrs), OK);
    EXPECT_EQ(attrs.result, SATA_OK);
    EXPECT_EQ(buf.data()[0], 16);
    bool sawTemperature = false;
    for (unsigned e = 0; e < 30; ++e) {
        // Attribute entries are 12 bytes each and start at byte 2, so the 30 entries end at byte
        // 362 of the page. The table is searched by id, so the position of the temperature entry
        // does not matter.
        const unsigned char* a = buf.data() + 2 + 12 * e;
        if (a[0] == 194) {
            sawTemperature = true;
            EXPECT_GT(a[5], 20);
            EXPECT_LT(a[5], 60);
        }
    }
    EXPECT_TRUE(sawTemperature);
    EXPECT_EQ(simple(4, SATA_OP_PROBE), SATA_OK);
    EXPECT_EQ(simple(4, SATA_OP_RESET), SATA_OK);
}

TEST_F(SataDriverTest, ATestsSmartPageTakesThePlaceOfTheStandardOneUntilARestart)
{
    withDisks({{1, MiB}});
    auto readPage = [&] {
        LowBuffer buf(512);
        DriveCommandBlock attrs{};
        attrs.operation = SATA_OP_SMART_ATTRIBUTES;
        attrs.entryCount = buf.addr();
        EXPECT_EQ(command(1, &attrs), OK);
        EXPECT_EQ(attrs.result, SATA_OK);
        // Copied out because the buffer goes away with the lambda.
        return std::vector<uint8_t>(buf.data(), buf.data() + 512);
    };
    const std::vector<uint8_t> standard = readPage();
    std::vector<uint8_t> page(512, 0);
    page[0] = 10;
    page[2] = 194;
    page[5] = 47;
    std::string error;
    ASSERT_TRUE(SataDriver::instance().setSmartPage(1, page, error)) << error;
    EXPECT_EQ(readPage(), page);

    // Two refusals, a page of the wrong length and a slot beyond 0 to 4, after which the page set
    // before must still be served.
    EXPECT_FALSE(SataDriver::instance().setSmartPage(1, std::vector<uint8_t>(100), error));
    EXPECT_NE(error.find("512 bytes"), std::string::npos) << error;
    EXPECT_FALSE(SataDriver::instance().setSmartPage(5, page, error)) << "no such slot";
    EXPECT_EQ(readPage(), page) << "a refused page changes nothing";

    // An empty page removes the replacement. The comparison needs the standard page to be the
    // same, byte for byte, each time it is built.
    ASSERT_TRUE(SataDriver::instance().setSmartPage(1, {}, error)) << error;
    EXPECT_EQ(readPage(), standard);
    // Set again so that the restart has a replacement to drop.
    ASSERT_TRUE(SataDriver::instance().setSmartPage(1, page, error)) << error;
    restartSim(options());
    EXPECT_EQ(readPage(), standard) << "a start brings the standard page back";
}

// Transfers on one slot from several tasks while the disk is pulled and put
// back: every command completes with success or "not present", and what was
// written where no one else writes reads back.
TEST_F(SataDriverTest, ConcurrentTransfersOnOneSlotSurviveHotPlug)
{
    withDisks({{2, 8 * MiB}});
    constexpr int WORKERS = 4;
    std::atomic<int> finished{0};
    // Workers only count; the counters are judged on the main thread once all of them have been
    // joined.
    std::atomic<int> badResults{0}, mismatches{0}, successes{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < WORKERS; ++t) {
        workers.emplace_back([&, t] {
            LowBuffer out(16 * 512), in(16 * 512);
            // Each worker has its own fill byte and its own sectors, worker t using 16 from t * 64
            // (worker 3: 192 to 207). A mismatch therefore points to the driver mixing up
            // commands, not to two workers overwriting each other.
            std::memset(out.data(), 0x10 + t, out.size());
            int fd = ovuOpen(SataDriver::deviceName(2), OVU_O_RDWR);
            if (fd < 0)
                ++badResults;
            // On a loaded machine the pulls may hit every pair of the first
            // 200; go on until one pair has found the disk in.
            for (int i = 0; fd >= 0 && (i < 200 || (successes.load() == 0 && i < 20000)); ++i) {
                DriveCommandBlock w{};
                // Preset to a value that is neither success nor "not present", so a command that
                // returns without setting its result is counted as bad. The read block is copied
                // from the write block and needs the same reset.
                w.result = 0xFFFF;
                w.operation = SATA_OP_WRITE;
                setDriveBlockLba(w, uint64_t(t) * 64);
                w.count = 16;
                w.entryCount = 1;
                w.entries[0] = {16, out.addr()};
                ovuIoctl(fd, SATA_DRIVE_COMMAND, &w);
                DriveCommandBlock r = w;
                r.result = 0xFFFF;
                r.operation = SATA_OP_READ;
                r.entries[0] = {16, in.addr()};
                ovuIoctl(fd, SATA_DRIVE_COMMAND, &r);
                for (uint32_t res : {w.result, r.result})
                    if (res != SATA_OK && res != SATA_NOT_PRESENT)
                        ++badResults;
                // The bytes are compared only when both halves succeeded: if the write was
                // refused, the read may rightly return whatever was there before.
                if (w.result == SATA_OK && r.result == SATA_OK) {
                    ++successes;
                    if (std::memcmp(in.data(), out.data(), out.size()) != 0)
                        ++mismatches;
                }
            }
            ovuClose(fd);
            // Counted even when the open failed, since the main thread keeps pulling and inserting
            // until all workers have reported.
            ++finished;
        });
    }
    std::string error;
    while (finished < WORKERS) {
        EXPECT_TRUE(simDiskPull(rootPath(), 2, error)) << error;
        // Each round ends with the disk back in, so the next pull is valid and the workers keep
        // getting chances to succeed.
        EXPECT_TRUE(simDiskInsert(rootPath(), 2, error)) << error;
        // Keeps hot-plug messages from piling up; their content is not checked here.
        drainHotPlug();
        std::vector<SataSlotStatus> slots;
        EXPECT_TRUE(simDiskSlots(rootPath(), slots, error));
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(badResults, 0) << "a command neither done nor refused as not present";
    EXPECT_EQ(mismatches, 0) << "a write that did not read back";
    EXPECT_GT(successes, 0);
}

TEST_F(SataDriverTest, BrokenImageLeavesItsSlotEmpty)
{
    std::string error;
    ASSERT_TRUE(sataCreateImage(rootPath(), 1, MiB, error)) << error;
    // 1000 bytes is one sector and 488 bytes over. The file is cut before the restart because the
    // driver has to meet the broken image as it starts.
    ASSERT_EQ(::truncate(sataImagePath(rootPath(), 1).c_str(), 1000), 0);   // not whole sectors
    restartSim();
    DriveCommandBlock b{};
    // The bad image must not stop the driver: the slot answers as an ordinary empty one, and the
    // reason is available only through the status.
    EXPECT_EQ(simple(1, SATA_OP_PRESENCE, &b), SATA_OK);
    EXPECT_EQ(b.value, 0u);
    SataSlotStatus st = SataDriver::instance().status(1);
    EXPECT_FALSE(st.hasImage);
    EXPECT_NE(st.problem.find("not a disk image"), std::string::npos) << st.problem;
}

} // namespace
