// The snooping monitor on host writes: which locator records a write is
// handed to the parsers as, with which bytes, under which lock; the stamp of
// the last write; renumbering; the lock-wait report and the "perf" figures.
#include <gtest/gtest.h>

#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "MemoryAbubStore.h"
#include "buffers/DataStore.h"
#include "host/HostRequest.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/ScavengerTicker.h"
#include "util/IOTracker.h"

namespace {

using R = FltRecord;
using Monitor = BitmapBlockUpdatesMonitor;
constexpr uint32_t kLun = 7;

// A host write of blocks from lba, its data in store blocks of blockBytes,
// byte i of the write being i * 7 + 1.
struct Write
{
    // Builds the whole request up front: the pattern goes into a flat vector first and is then
    // copied through a DataWindow, so a caller can choose how the store cuts up the bytes without
    // changing their values.
    Write(uint64_t lba, uint32_t blocks, uint32_t blockBytes = 64 * 1024)
    {
        request.lun = kLun;
        request.lba = lba;
        request.length = blocks;
        request.flags = ClientRequest::FLAG_VALID | ClientRequest::FLAG_WRITE;
        const uint32_t bytes = blocks * 512;
        // The count of store blocks is rounded up. Three blocks in 1024-byte store blocks are 1536
        // bytes, (1536 + 1023) / 1024 = 2 store blocks, the second one half used.
        request.writeData = new DataStore((bytes + blockBytes - 1) / blockBytes, blockBytes);
        std::vector<uint8_t> data(bytes);
        for (uint32_t i = 0; i < bytes; ++i)
            data[i] = uint8_t(i * 7 + 1);
        DataBuffer flat{bytes, data.data()};
        DataWindow(*request.writeData, 0, bytes).Write(flat);
    }
    ~Write()
    {
        // Gives back the reference held since the store was created. A Write must not be copied,
        // as the implicit copy would share the pointer and DecRef would be called twice.
        if (request.writeData != nullptr)
            request.writeData->DecRef();
    }
    ClientRequest request;
};

// What one parser call was given.
struct Seen
{
    uint32_t role;
    // Printed as a signed number by text(), so the records that belong to the LUN and not to a
    // partition read as -1.
    uint32_t partition;
    uint64_t lba;
    uint64_t blocks;
    // In bytes, not blocks: 63 blocks give 32256.
    uint32_t length;
    bool bytesRight;  // the written bytes of the record's first block
};

// One call becomes "role:partition:lba+blocks:length" and a space, with "!" before the space when
// the bytes were wrong. "5:0:66+2:1024 " is role 5 of partition 0, blocks 66 and 67, 1024 bytes.
// No calls give the empty string.
std::string text(const std::vector<Seen>& seen)
{
    std::ostringstream s;
    for (const Seen& x : seen)
        s << x.role << ":" << int32_t(x.partition) << ":" << x.lba << "+" << x.blocks << ":" << x.length
          << (x.bytesRight ? "" : "!") << " ";
    return s.str();
}

class SnoopingMonitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        AbubStore::SetCurrentForTest(&store);
        FltContainer::GetInstance()->LockAndAddFlt(kLun);
        // Prints nothing and empties the samples. The monitor is shared by all cases, so the lock
        // counts they check would otherwise include earlier writes.
        monitor.DumpPerfStats(std::cout, false, true);
    }
    void TearDown() override
    {
        // A hook refers to local variables of the case that set it, so none may outlive the case.
        monitor.setDispatchHookForTest(nullptr);
        FltContainer::GetInstance()->LockAndAddFlt(kLun);
        // The store is a member of the fixture and dies with it, so the global pointer to it has
        // to go first.
        AbubStore::SetCurrentForTest(nullptr);
    }
    // Locks the container shared before looking up the table, then the table exclusively for the
    // change, and releases them in reverse order. The table pointer is used only while the
    // container is held.
    void add(const FltRecord& r)
    {
        FltContainer* c = FltContainer::GetInstance();
        c->LockShared();
        Flt* flt = c->GetFlt(kLun);
        flt->LockExclusive();
        flt->Add(r);
        flt->LockRelease();
        c->LockRelease();
    }
    // The parser calls a write makes.
    std::vector<Seen> write(uint64_t lba, uint32_t blocks, uint32_t blockBytes = 64 * 1024)
    {
        std::vector<Seen> seen;
        // The hook fills the local vector by reference, hence it is removed again before the
        // function returns.
        monitor.setDispatchHookForTest([&seen, lba](const Monitor::Dispatch& d) {
            bool right = d.data != nullptr && d.length > 0;
            // Byte i of a record lies (d.lba - lba) * 512 + i bytes into the write. For a header
            // at 66 in a write from 65 the first byte is number 512, and 512 * 7 + 1 = 3585 is
            // stored as 1. At most 1024 bytes are compared, and missing or empty data counts as
            // wrong.
            for (uint32_t i = 0; right && i < std::min<uint32_t>(d.length, 1024); ++i)
                right = d.data[i] == uint8_t(((d.lba - lba) * 512 + i) * 7 + 1);
            seen.push_back({d.role, d.partition, d.lba, d.numBlocks, d.length, right});
        });
        Write w(lba, blocks, blockBytes);
        monitor.PartitionsCheckAndAdjust(w.request);
        monitor.setDispatchHookForTest(nullptr);
        return seen;
    }

    MemoryAbubStore store;
    Monitor& monitor = *Monitor::GetInstance();
};

TEST_F(SnoopingMonitorTest, WritesReachTheParsersOfTheRecordsTheyTouch)
{
    // Partition 0 at 64: boot sector, volume header; partition 1 at 2048:
    // boot sector and its one-block $Bitmap record at 3000.
    add(R(64, 1, 0, R::PartitionBootSectorRole));
    add(R(66, 2, 0, R::VolumeHeaderRole));
    add(R(2048, 1, 1, R::PartitionBootSectorRole));
    add(R(3000, 1, 1, R::BitmapRecordRole));
    struct Case
    {
        const char* name;
        uint64_t lba;
        uint32_t blocks;
        // With 1024, a write from 65 puts blocks 65 and 66 in the first store block and 67 in the
        // second, which splits the header at 66. The parser still has to get its 1024 bytes in one
        // piece.
        uint32_t blockBytes;
        // The calls in the order they were made; an empty string means that no parser was called.
        std::string expected;
    } cases[] = {
        {"0-63: block 0, then the partition-table area as one record", 0, 64, 65536, "1:-1:0+1:512 2:-1:1+63:32256 "},
        {"2-33 inside the partition-table area", 2, 32, 65536, "2:-1:2+32:16384 "},
        {"above the metadata", 5000, 8, 65536, ""},
        {"between records", 100, 100, 65536, ""},
        {"a write that begins inside a header gets the clipped record", 67, 1, 65536, "5:0:67+1:512 "},
        {"a header at its first block", 66, 2, 65536, "5:0:66+2:1024 "},
        {"a header split between buffer blocks is gathered", 65, 3, 1024, "5:0:66+2:1024 "},
        {"the $Bitmap record's block alone", 3000, 1, 65536, "7:1:3000+1:512 "},
        {"past the $Bitmap record", 3001, 4, 65536, ""},
        {"a boot sector and its $Bitmap record: the record twice", 2048, 1000, 65536,
         "4:1:2048+1:512 7:1:3000+1:512 7:1:3000+1:512 "},
        {"two boot sectors: only the second one's record is followed up", 64, 3000, 65536,
         "4:0:64+1:512 5:0:66+2:1024 4:1:2048+1:512 7:1:3000+1:512 7:1:3000+1:512 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(write(c.lba, c.blocks, c.blockBytes)), c.expected);
    }
}

TEST_F(SnoopingMonitorTest, AResizedPartitionTableAreaCutsTheRecordAWriteGets)
{
    // The area shrinks from 1+63 to 1+32, so its last block is now 32. The write of 2 to 33 keeps
    // 31 blocks, 31 * 512 = 15872 bytes, and the one at 40 lies outside.
    FltContainer::GetInstance()->GetFlt(kLun)->LockAndModifyApmOrGptRecord(63, 32);
    EXPECT_EQ(text(write(2, 32)), "2:-1:2+31:15872 ");
    EXPECT_EQ(text(write(40, 8)), "");
}

TEST_F(SnoopingMonitorTest, WritesBesideMetadataTakeNoSerialisingLockAndAllAreStamped)
{
    ScavengerTicker* ticker = ScavengerTicker::GetInstance();
    ticker->HostLinkHasComeUp();  // tick32 moves to the last write's + 41
    const uint32_t now = ticker->tick32();
    // The old stamp must differ from the current tick, or the equality after the write would prove
    // nothing.
    EXPECT_NE(monitor.GetLastWriteTick(), now);
    write(5000, 8);
    EXPECT_EQ(monitor.GetLastWriteTick(), now);
    EXPECT_EQ(monitor.serialisingLockSamples(), 0u);
    write(0, 1);
    // Block 0 has a locator record, so this write takes the lock and adds the first sample.
    EXPECT_EQ(monitor.serialisingLockSamples(), 1u);

    // A LUN without a table: only translated.
    ClientRequest other;
    other.lun = 31;
    other.lba = 0;
    other.length = 1;
    monitor.PartitionsCheckAndAdjust(other);
    EXPECT_EQ(monitor.serialisingLockSamples(), 1u);
    EXPECT_EQ(other.lba, 0u);

    // A write whose data is shorter than it says is not parsed, and nothing faults.
    Write w(0, 1, 512);
    // The store holds 512 bytes while the request now claims 64 blocks. Block 0 is fully there and
    // reaches its parser; the record from block 1 on has no bytes behind it, so role 2 must not
    // appear.
    w.request.length = 64;
    std::vector<uint32_t> roles;
    monitor.setDispatchHookForTest([&roles](const Monitor::Dispatch& d) { roles.push_back(d.role); });
    monitor.PartitionsCheckAndAdjust(w.request);
    monitor.setDispatchHookForTest(nullptr);
    EXPECT_EQ(roles, std::vector<uint32_t>({1}));
}

TEST_F(SnoopingMonitorTest, RenumberingMovesTheLocatorRecordsAndTheBitmap)
{
    add(R(2048, 1, 2, R::LogPartitionHeaderRole));
    add(R(2049, 1, 2, R::PartitionBootSectorRole));
    {
        IOTracker iot(IOTracker::RW);
        AbubContainer* c = AbubContainer::GetInstance();
        c->LockExtending(iot);
        c->AddBbub(kLun, 2, LbaRangesList(1, LbaRange(3000, 100)), false, iot);
        c->LockReleaseExtending();
        iot.lockRelease();
    }
    IOTracker iot(IOTracker::RW);
    AbubContainer::GetInstance()->LockExtending(iot);
    // Partition 2 becomes 1. The tracker and the container's extending lock are both taken first,
    // as for adding the bitmap.
    monitor.RemapPartition(kLun, 2, 1, false, iot);
    AbubContainer::GetInstance()->LockReleaseExtending();
    iot.lockRelease();
    // Only the boot sector record takes the new number; the log partition header at 2048 stays
    // with partition 2.
    EXPECT_TRUE(FltContainer::GetInstance()->IsLbaInFlt(kLun, 1, 2049, R::PartitionBootSectorRole));
    EXPECT_TRUE(FltContainer::GetInstance()->IsLbaInFlt(kLun, 2, 2048, R::LogPartitionHeaderRole));
    EXPECT_TRUE(AbubContainer::GetInstance()->HasAbub(kLun, 1));
    EXPECT_FALSE(AbubContainer::GetInstance()->HasAbub(kLun, 2));
    // The container is a singleton that TearDown does not empty, so the case removes its bitmap
    // itself, while the store is still in place.
    IOTracker remove(IOTracker::RW);
    AbubContainer::GetInstance()->LockExtending(remove);
    AbubContainer::GetInstance()->RemoveAllAbubs(kLun, remove);
    AbubContainer::GetInstance()->LockReleaseExtending();
    remove.lockRelease();
    AbubContainer::GetInstance()->LockAndEraseAbubs(remove);
}

TEST_F(SnoopingMonitorTest, ALongWaitForTheSerialisingLockIsReportedInItsLargestUnit)
{
    struct Case
    {
        // The wait must exceed the limit to be reported, and the figure is cut, not rounded: 90
        // seconds give 1Mins, 7300 seconds 2Hrs, 200000 seconds 2Days.
        uint64_t us;
        const char* expected;
    } cases[] = {
        {Monitor::ReportedLockWaitUs, ""},
        {Monitor::ReportedLockWaitUs + 1, "(tTop)  held off serialising CS lock for (us) 2Secs\n"},
        {90'000'000, "(tTop)  held off serialising CS lock for (us) 1Mins\n"},
        {7'300'000'000, "(tTop)  held off serialising CS lock for (us) 2Hrs\n"},
        {200'000'000'000, "(tTop)  held off serialising CS lock for (us) 2Days\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        // Unusual stream settings, to show below that the report leaves the caller's base and fill
        // character as they were.
        out << std::hex << std::setfill('*');
        Monitor::ReportLockWait(out, "tTop", c.us);
        EXPECT_EQ(out.str(), c.expected) << c.us;
        EXPECT_EQ(out.fill(), '*');
        EXPECT_TRUE(out.flags() & std::ios_base::hex);
    }
}

TEST_F(SnoopingMonitorTest, PerfFiguresShowTheLockWaitsAndAResetEmptiesThem)
{
    write(0, 1);
    std::ostringstream out;
    monitor.DumpPerfStats(out, true, false);
    const std::string text = out.str();
    // Searching backwards from position 0 can match only there, so this tests that the text starts
    // with the heading.
    EXPECT_EQ(text.rfind("foreground snooping path perf stats:\ntime taken to parse host write\n", 0), 0u) << text;
    for (const char* heading : {"time taken to get main serialising lock\n",
                                "time taken to get locks on structures shared with tScavenger\n",
                                "time taken to get shared lock on FLT\n"})
        EXPECT_NE(text.find(heading), std::string::npos) << heading;
    size_t empty = 0;
    for (size_t at = text.find("(no samples)"); at != std::string::npos; at = text.find("(no samples)", at + 1))
        ++empty;
    EXPECT_EQ(empty, 3u) << text;
    // The scavenger's figures follow the monitor's, and its diagnostics show the host models.
    std::ostringstream scavenger;
    ClusterScavenger::PerfInfo(scavenger, true, false);
    // The monitor's part must be repeated word for word, which holds only because the first dump
    // did not reset the figures and no write came between.
    EXPECT_EQ(scavenger.str().rfind(text + "scavenger perf stats:\n", 0), 0u) << scavenger.str();
    std::ostringstream diagsOut;
    ClusterScavengerDiags(diagsOut);
    const std::string diags = diagsOut.str();
    EXPECT_NE(diags.find("These are the diags for the ClusterScavenger"), std::string::npos) << diags;
    for (const char* part : {"showing FLTs for all active LUNs", "showing all filesystems", "showing all current ABUBs"})
        EXPECT_NE(diags.find(part), std::string::npos) << part;
    std::ostringstream reset;
    monitor.DumpPerfStats(reset, false, true);
    EXPECT_EQ(reset.str(), "");
    EXPECT_EQ(monitor.serialisingLockSamples(), 0u);
}

}  // namespace
