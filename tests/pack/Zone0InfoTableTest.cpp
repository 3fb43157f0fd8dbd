// The zone-0 info table and the zone metadata cache on a loaded pack. As for
// the pack manager, every start is a child process (a fresh copy of this
// binary) on one root shared through the environment, so a restart is a new
// child on the same disk images and battery-backed files; the parent reads and
// damages the images as files.

#include "pack/Zone0InfoTable.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "buffers/DataWindow.h"
#include "cat/CATManager.h"
#include "disk/DiskManager.h"
#include "include/DrivePackInfo.h"
#include "include/HexPrint.h"
#include "mgmt/HAManager.h"
#include "pack/DiskPackManager.h"
#include "pack/EventLogManager.h"
#include "pack/J2Manager.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/CRC.h"
#include "sim/Nvram.h"
#include "sim/SataDefs.h"
#include "sim/SataDriver.h"
#include "sim/SataImage.h"
#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/ChildCheck.h"
#include "pack/PackRestartSupport.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"
#include "system/CalServ.h"
#include "system/SystemManager.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace {

// Room for the zone table and zones 0 and 1 (sparse images).
constexpr uint64_t kDiskBytes = 4ull << 30;
// The tracker's record calls count sectors while entries and offsets count bytes, so lengths are
// multiplied or divided by this: 2560 bytes are 5 sectors.
constexpr uint32_t kSector = 512;
// SharedRootTest sets this variable in the parent and each child inherits it, so both sides build
// their paths from the same root directory.
constexpr const char* kRootVariable = "OVU_Z0IT_TEST_ROOT";
// Where the children note the sector zone 0 starts at on each slot.
constexpr const char* kZone0Note = "/zone0-places";
using Table = Zone0InfoTable::Table;
using Entry = Zone0InfoTable::Zone0Entry;

// ---------------------------------------------------------------------------
// In the child.

using testsupport::childCheck;
using testsupport::childFail;
// The message is built before the call even when ok holds, so the expression given for it must be
// valid in the passing case too.
void check(bool ok, const std::string& why) { childCheck(ok, why); }

// With two arguments the overload taking a console line is chosen, with no line to run and a clock
// speed of 20. A start that fails ends the child with 90, 91 or 93, but a pack that did not load
// is no failure here: callers look at packLoaded themselves.
void boot(bool clearDisk) { packtest::bootOnRoot(std::getenv(kRootVariable), clearDisk); }

// A zone-0 offset on the disk of each mirror copy still in the zone: the
// slot and the sector.
struct Place
{
    // The slot is looked up from the logical disk at the time of the call; a relayout can put the
    // copy elsewhere, so a Place should be taken afresh after one.
    uint16_t slot;
    // Counted in 512-byte sectors from the start of the disk, not of the zone or region.
    uint64_t lba;
};

// Looks up zone 0's entry in the zone table, asks it which of its regions hold the data and the
// mirror copy of the offset, and turns each into a slot and sector. The data copy is put in first,
// so front() is the data copy as long as that copy is present. A degraded zone gives one place
// instead of two.
std::vector<Place> zone0Places(uint32_t zoneOffset)
{
    ZoneTable::ZoneTableEntry e;
    check(ZoneManager::GetInstance()->GetZoneTable().RawLookupZone(0, e) == StatusCode::Success, "zone 0's entry");
    uint32_t copies[2] = {0, 0};
    // Each call fills in an index into the entry's LogicalDisk and RegionNumber arrays; the index
    // counts for something only where the matching status is Success, which the loop tests before
    // using it.
    const StatusCode found[2] = {e.CalculateDataRegion(zoneOffset, copies[0]),
                                 e.CalculatePrimaryRedundancyRegion(zoneOffset, copies[1])};
    std::vector<Place> places;
    for (int i = 0; i < 2; ++i) {
        const uint32_t copy = copies[i];
        // Region number 0 is taken as no region there, so such a copy is left out rather than
        // resolved to a sector nobody wrote.
        if (found[i] != StatusCode::Success || e.RegionNumber[copy].get() == 0)
            continue;
        Place p{0, 0};
        IOTracker t(IOTracker::READ_ONLY);
        check(DiskPackManager::GetInstance()->getSlotNum(e.LogicalDisk[copy].get(), p.slot, t) == StatusCode::Success,
              "the copy's slot");
        // GetLBA wants the offset inside the region, hence the remainder: an offset 512 bytes past
        // a region boundary becomes 512. Both copies use the same remainder, as they mirror the
        // same bytes.
        check(RegionManager::GetInstance()->GetLBA(p.lba, e.LogicalDisk[copy].get(), e.RegionNumber[copy].get(),
                                                   zoneOffset % SystemDrivePackInfo.GetRegionSize()) ==
                  StatusCode::Success,
              "the copy's sector");
        places.push_back(p);
    }
    // Callers use front() on the result without looking at its size, so an empty list has to be
    // stopped here.
    check(!places.empty(), "zone 0 has a copy");
    return places;
}

// For the parent, which reads and damages the copies as image files.
void noteZone0Places()
{
    // Opening for output truncates the file, so the notes of an earlier start are replaced and the
    // parent sees the places of the last start that came through bootLoaded.
    std::ofstream out(std::string(std::getenv(kRootVariable)) + kZone0Note);
    // Offset 0 is where the table's block lies, so these are the very sectors readBlock and
    // writeBlock go to. One line per copy, slot first and then sector, is the form zone0Byte
    // parses.
    for (const Place& p : zone0Places(0))
        out << p.slot << " " << p.lba << "\n";
}

// Texts posted by the start-up of this child.
size_t startUpPosts = 0;

// These cases look at the table alone: the event logs, the map, the saved
// state, the calendar, the management server and the allocation-tracking store, which make their records at
// pack load, give them up again, so the table holds only what a case puts there.
void bootLoaded(bool clearDisk)
{
    // Starts the system, notes the places for the parent, then strips the table of what start-up
    // put in. Callers need a start whose pack loads; a case that expects a refusal, or wants the
    // table as the load left it, calls boot instead.
    boot(clearDisk);
    SystemManager* sm = SystemManager::GetInstance();
    check(sm->packLoaded.load(), "the pack loaded");
    noteZone0Places();
    // The owners are unloaded before their entries are erased. Erased space is handed out again to
    // the next CreateEntry, so an owner still at work on its record would write into an entry made
    // by the case.
    sm->pEventLog->UnloadDiskPack();
    sm->pDiskLog->UnloadDiskPack();
    CATManager::GetInstance()->UnloadDiskPack();
    CalServ::GetInstance()->UnloadDiskPack();
    // One read-write transaction carries all the erases below, and its commit comes after the last
    // of them.
    IOTracker t(IOTracker::RW);
    Zone0InfoTable::GetInstance()->EraseEntry(Zone0InfoTable::EventLogId, t);
    Zone0InfoTable::GetInstance()->EraseEntry(Zone0InfoTable::DiskLogId, t);
    Zone0InfoTable::GetInstance()->EraseEntry(Zone0InfoTable::CATTableId, t);
    Zone0InfoTable::GetInstance()->EraseEntry(Zone0InfoTable::CATLookupId, t);
    Zone0InfoTable::GetInstance()->EraseEntry(Zone0InfoTable::LunDeleteId, t);
    Zone0InfoTable::GetInstance()->EraseEntry(Zone0InfoTable::SystemManagerId, t);
    // Entry 9 only when the calendar made it in this start: a case may have
    // made it for a record of its own before a restart.
    if (testsupport::postedToEventLog("Z0IT: creating entry 9 for CALENDAR"))
        Zone0InfoTable::GetInstance()->EraseEntry(Zone0InfoTable::CalendarId, t);
    // The management server's saved state and LUN records and the
    // allocation-tracking store make theirs when they first load on a pack.
    HAManager::GetInstance()->UnloadDiskPack();
    // Erased only if this very start created them. The power-cut case makes entry 15 for itself,
    // and its second start must still find it. The " for " after the number closes it, so a search
    // for entry 1 would not match entry 15.
    for (unsigned long id : {Zone0InfoTable::HAManagerId, Zone0InfoTable::LunInfoId, Zone0InfoTable::AllocationStoreId})
        if (testsupport::postedToEventLog("Z0IT: creating entry " + std::to_string(id) + " for "))
            Zone0InfoTable::GetInstance()->EraseEntry(id, t);
    // Committed before the case begins, so that its own transactions start from a table whose
    // clean-up is finished.
    t.commit();
    testsupport::PostedTexts& posted = testsupport::PostedTexts::get();
    std::lock_guard<std::mutex> hold(posted.lock);
    // Taken after the erases, so their posts count as start-up too. postCount uses this index to
    // tell them from posts of the case about the same entries.
    startUpPosts = posted.texts.size();
}

// Waits until the journal has nothing left to write out. Needed before the parent reads an image,
// because a committed record may so far exist in the journal alone, and before it edits one,
// because a pending record could be brought back over the edit at the next start.
void settle()
{
    for (int i = 0; i < 6000; ++i) {
        if (J2Manager::GetInstance()->journalsClean())
            return;
        // Six ticks per round and 6000 rounds give at most 36000 ticks of waiting; the delay also
        // lets the tasks that write the journal out run.
        taskDelay(6);
    }
    // Reached when the journal was still busy after the last round; going on would leave the
    // parent comparing images that are not up to date.
    childFail("the journal did not spill");
}

// Posts of this run; those of the start-up about the event logs' own
// entries left out.
size_t postCount(const std::string& text)
{
    // Counts the posts that contain the text, with the lock held through the scan because other
    // tasks may be posting meanwhile. A post about one of the start-up owners' entries is skipped
    // if it came before startUpPosts; the same text posted later, by the case, counts.
    testsupport::PostedTexts& posted = testsupport::PostedTexts::get();
    std::lock_guard<std::mutex> hold(posted.lock);
    size_t n = 0;
    for (size_t i = 0; i < posted.texts.size(); ++i) {
        const std::string& t = posted.texts[i];
        // Matching from "entry" on catches both the creating and the erasing posts. An owner that
        // gains an entry of its own at pack load must be added here and to the erases in
        // bootLoaded, or the counts in the cases go up.
        const bool logsOwn = t.find("entry 4 for EventLog") != std::string::npos ||
                             t.find("entry 12 for DiskLog ") != std::string::npos ||
                             t.find("entry 0 for CatMTabl") != std::string::npos ||
                             t.find("entry 3 for CATLooku") != std::string::npos ||
                             t.find("entry 13 for LUN--DEL") != std::string::npos ||
                             t.find("entry 11 for SM-Z0IT") != std::string::npos ||
                             t.find("entry 9 for CALENDAR") != std::string::npos ||
                             t.find("entry 14 for HAM-Z") != std::string::npos ||
                             t.find("entry 15 for LUN-Info") != std::string::npos ||
                             t.find("entry 7 for ") != std::string::npos;
        // Both conditions are needed for leaving a post out. After a start that created and erased
        // entry 9, a case creating entry 9 once still gets a count of 1 for "creating entry 9".
        if (t.find(text) != std::string::npos && !(logsOwn && i < startUpPosts))
            ++n;
    }
    return n;
}

// Asks for the instance at each use, so the cases hold no reference of their own across an unload
// and a new load.
Zone0InfoTable& table() { return *Zone0InfoTable::GetInstance(); }
// Goes through the SystemManager's pointer, so it can be used only once start-up has set that up,
// that is after boot.
ZoneMetaDataTracker& zmdt() { return *SystemManager::GetInstance()->pZoneMetaDataTracker; }

// A signature is eight bytes in the table, so the literals given here have exactly eight
// characters, padded where the name is shorter, as in "FILLER--" and "OWNER---". The cast changes
// the type alone and copies nothing.
const unsigned char* sig(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

// The map's records made again, so that a start without a disk clear finds
// them: the map refuses to make them on a pack that exists.
// They go well past what the cases place and write.
void restoreMap()
{
    // Puts a filler entry of 4 MiB in first, lets the map create its records beside it, then
    // erases the filler. That keeps the low offsets free for the cases. A child whose pack is
    // started again without a clear calls this before it ends, because bootLoaded erased the map's
    // entries.
    SystemManager* sm = SystemManager::GetInstance();
    // The old value is kept and put back at the end: a table load without a signature looks at the
    // same flag, so leaving it set would let a later load in this child make a new table where it
    // should assert.
    const bool clearing = sm->clearDiskRequested;
    sm->clearDiskRequested = true;
    {
        // The inner scope commits and ends this transaction before the CAT manager is loaded, so
        // its entries are placed with the filler already in the table.
        IOTracker t(IOTracker::RW);
        table().CreateEntry(Zone0InfoTable::AllocationStoreTempId, 1, 4u << 20, sig("FILLER--"), t);
        t.commit();
    }
    CATManager::GetInstance()->UnloadDiskPack();
    // The unload just before is what makes this a fresh load; bootLoaded has unloaded the manager
    // once already, but callers may have done more in between.
    check(CATManager::GetInstance()->LoadDiskPack() == StatusCode::Success, "the map's records made again");
    IOTracker t(IOTracker::RW);
    // The map's entries keep the places they were given; erasing the filler turns the 4 MiB it
    // took into an ordinary gap.
    table().EraseEntry(Zone0InfoTable::AllocationStoreTempId, t);
    t.commit();
    // Put back to what it was and not simply to false, as the child may itself have been started
    // with a disk clear.
    sm->clearDiskRequested = clearing;
}


std::string dump()
{
    std::ostringstream out;
    table().Dump(out, false);
    return out.str();
}

// Writes whole sectors of zone 0 through the metadata cache in a transaction of its own. The
// status returned is that of the cache write; commit runs after it in either case. The data may
// still be in the journal on return, so callers that look at the disk call settle first.
StatusCode writeRecord(uint32_t byteOffset, uint32_t sectors, uint8_t fill)
{
    std::vector<uint8_t> buf(sectors * kSector, fill);
    IOTracker t(IOTracker::RW);
    const StatusCode rc = zmdt().WriteThroughCache(buf.data(), sectors, 0, byteOffset, t);
    t.commit();
    return rc;
}

// Reads back through the cache, so it also sees records that have not reached the disks. A failed
// read gives false, like a mismatch.
bool recordHolds(uint32_t byteOffset, uint32_t sectors, uint8_t fill)
{
    // Filled with 0xEE, a value no caller asks for, so a read that reports success without filling
    // the buffer cannot pass.
    std::vector<uint8_t> buf(sectors * kSector, 0xEE);
    IOTracker t(IOTracker::READ_ONLY);
    if (zmdt().ReadThroughCache(buf.data(), sectors, 0, byteOffset, t) != StatusCode::Success)
        return false;
    for (uint8_t b : buf)
        if (b != fill)
            return false;
    return true;
}

// The sectors as the disk in the slot holds them, past every cache.
bool diskHolds(uint16_t slot, uint64_t lba, uint32_t sectors, uint8_t fill)
{
    // The buffer is aligned to 512 bytes for a sector read straight from the disk. Reading through
    // DiskManager shows what one copy holds, which is how a case tells a journalled record from a
    // written one, or one mirror copy from the other.
    auto* buf = static_cast<uint8_t*>(ovuMemalign(512, sectors * kSector));
    const bool read = DiskManager::GetInstance()->ReadData(slot, buf, lba, sectors) == StatusCode::Success;
    bool holds = read;
    // The comparison is skipped when the read failed and stops at the first byte that differs.
    for (uint32_t i = 0; holds && i < sectors * kSector; ++i)
        holds = buf[i] == fill;
    // Freed before the check that follows, so the failure path has no buffer to give back.
    ovuFree(buf);
    check(read, "read of slot " + std::to_string(slot));
    return holds;
}

// Returns what the command printed and drops its return code, for cases that judge the text alone.
std::string console(const std::string& line)
{
    std::string out;
    testsupport::runConsoleLine(line, &out);
    return out;
}

// ---------------------------------------------------------------------------
// In the parent.

class Zone0Test : public packtest::SharedRootTest
{
protected:
    Zone0Test() : SharedRootTest(kRootVariable, "z0it") {}

    // The base class must run first: it settles the root and whether this process is a child, and
    // createImages depends on both. A child makes no images and so keeps those the earlier
    // children wrote.
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u}, kDiskBytes);
    }

    // The byte of the slot's image zone 0's copy starts at, as the last
    // child that loaded the pack noted it.
    uint64_t zone0Byte(unsigned slot) const
    {
        // The file is read anew at each call, so a start that found zone 0 elsewhere is followed
        // at once. A noted sector of 2048 gives byte 2048 * 512 = 1048576 of the image.
        std::ifstream in(m_root + kZone0Note);
        unsigned s = 0;
        uint64_t lba = 0;
        while (in >> s >> lba)
            if (s == slot)
                return lba * kSector;
        // ADD_FAILURE marks the test as failed but does not leave it, so the callers go on with
        // offset 0.
        ADD_FAILURE() << "no copy of zone 0 noted for slot " << slot;
        return 0;
    }
    // The table's block as one copy of zone 0 holds it.
    std::vector<uint8_t> readBlock(unsigned slot) const
    {
        // Reads the whole 4096-byte block and not just the table at its front, so that a case can
        // compare the bytes behind the table as well.
        std::vector<uint8_t> block(Zone0InfoTable::kBlockBytes);
        std::ifstream in(image(slot), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(zone0Byte(slot)));
        in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
        return block;
    }
    void writeBlock(unsigned slot, const std::vector<uint8_t>& block) const
    {
        // A death-test child runs the test body again up to its own EXPECT_EXIT and passes through
        // the damage steps on the way. Without this return it would write to the images a second
        // time, after the parent has already done so.
        if (m_child)
            return;
        // Opened for input and output together: output alone would truncate the image to nothing
        // before the block is written.
        std::fstream io(image(slot), std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(static_cast<std::streamoff>(zone0Byte(slot)));
        io.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
    static Table tableOf(const std::vector<uint8_t>& block)
    {
        // Copied out rather than viewed through a cast, as the vector's bytes need not be aligned
        // for a Table. The copy is the caller's to change; writing it back takes a memcpy into the
        // block.
        Table t;
        std::memcpy(&t, block.data(), sizeof(t));
        return t;
    }
    // The stored checksum is computed with its own field at zero, so the field is cleared before
    // the sum is taken. The table comes by value, which keeps the caller's CRC for the comparison.
    static uint32_t crcOf(Table t)
    {
        t.CRC = 0;
        return GetCRC(&t, Zone0InfoTable::kTableSize);
    }
    // Changes the table on both copies.
    void damage(const std::function<void(Table&)>& change) const
    {
        // Both copies are changed because a load may read either one, and an intact copy would
        // hide the damage. Each block is read, changed and written on its own, so the callback
        // runs twice and should give the same result each time.
        for (unsigned slot : {0u, 1u}) {
            std::vector<uint8_t> block = readBlock(slot);
            Table t = tableOf(block);
            // The checksum is left to the callback. One that wants its change to get past the
            // checksum must set CRC to 0 or compute it again; one that leaves it alone makes a
            // bad-checksum table.
            change(t);
            std::memcpy(block.data(), &t, sizeof(t));
            writeBlock(slot, block);
        }
    }

    // A new pack whose records the journal has written out.
    void makePack()
    {
        // The order in the child matters: the map's records are put back so the next start finds
        // them, and settle runs last so that nothing is left in the journal to overwrite the
        // parent's damage. _Exit then leaves without running destructors or exit handlers.
        EXPECT_EXIT(
            {
                bootLoaded(true);
                restoreMap();
                settle();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
};

TEST_F(Zone0Test, ANewPackHasAnEmptyTableOnEveryCopyThatTheNextStartLoads)
{
    // The dump prints no rows for allocated space here: 20 free entries give 20 identical rows,
    // and the free total is the zone size less the 4096 bytes of the table's block. With no entry
    // there is no gap between entries either, hence NO FRAGMENTATION for both sizes.
    EXPECT_EXIT(
        {
            bootLoaded(true);
            const Table& t = table().image();
            check(std::memcmp(t.signature, "InfoTabl", 8) == 0, "signature");
            check(t.size == 504 && t.version == 3 && t.numEntries == 20, "size, version, entries");
            check(table().loaded(), "loaded");
            for (const Entry& e : t.entries)
                check(e.length == 0 && e.startOffset == 0 && e.version == 0xFFFFFFFF && e.zone == 0, "free entry");
            const std::string d = dump();
            check(d.find("\nZ0IT: size = 504 CRC = 0x") == 0, "dump header: " + d);
            check(d.find(" version = 3 numEntries = 20\n\n") != std::string::npos, "dump version");
            check(d.find("Entry startOffset    length  version   userSignature\n" + std::string(57, '-')) !=
                      std::string::npos,
                  "dump title");
            size_t rows = 0;
            for (size_t at = 0; (at = d.find(" 0x00000000 0x00000000 0xffffffff 0x0000000000000000 (", at)) !=
                                std::string::npos;
                 ++at)
                ++rows;
            check(rows == 20, "twenty free rows, not " + std::to_string(rows));
            check(d.find("   19 0x00000000") != std::string::npos, "ids right-aligned");
            // Zone 0 is a whole zone of the pack; all but the table's block is free.
            std::ostringstream free;
            const uint64_t freeBytes = SystemDrivePackInfo.GetZoneSize() - 4096;
            free << freeBytes << " (" << ByteCountPrint(freeBytes, false) << ")\n";
            check(d.find("Total Free (bytes)     = " + free.str()) != std::string::npos, "free: " + d);
            check(d.find("Smallest free frag     = NO FRAGMENTATION\nLargest free frag      = NO FRAGMENTATION\n") !=
                      std::string::npos,
                  "no fragments");
            check(d.find("Space after last alloc = " + free.str()) != std::string::npos, "after last");
            std::ostringstream diags;
            DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(diags, "Z0IT");
            check(diags.str().find("These are the diags for the Zone0InfoTable\n\nZ0IT: size = 504") !=
                      std::string::npos,
                  "diagnostics: " + diags.str());
            if (RegionManager::GetInstance()->recoverySpace()) {
                // The recovery blocks keep an owner for each region on the disks, apart from the
                // zone table. This looks at them where the pack has room for such records.
                ZoneTable::ZoneTableEntry e;
                check(ZoneManager::GetInstance()->GetZoneTable().RawLookupZone(0, e) == StatusCode::Success,
                      "zone 0's entry");
                // Walks all regions of zone 0 and not just the two that hold offset 0, since the
                // ownership is noted region by region.
                for (uint32_t i = 0; i < e.GetRegionCount(); ++i) {
                    RecoveryBlock::_ZISRecovery::_ZoneOwnership owner{};
                    IOTracker t(IOTracker::READ_ONLY);
                    check(RegionManager::GetInstance()->GetZoneOwnership(e.LogicalDisk[i].get(),
                                                                         e.RegionNumber[i].get(), owner, t) ==
                              StatusCode::Success,
                          "an owner recorded");
                    check(owner.ownerKind == 1 && owner.index == 0, "zone 0 belongs to the table");
                }
            }
            restoreMap();
            settle();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    // The images can be read here because the child settled before it exited. Both slots are
    // looked at, as each must hold a complete table of its own.
    for (unsigned slot : {0u, 1u}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const std::vector<uint8_t> block = readBlock(slot);
        const Table t = tableOf(block);
        EXPECT_EQ(std::string(t.signature, 8), "InfoTabl");
        EXPECT_EQ(t.size, 504u);
        EXPECT_EQ(t.version, 3u);
        EXPECT_EQ(t.numEntries, 20u);
        EXPECT_EQ(t.CRC, crcOf(t));
        // A stored CRC of 0 is read as "no checksum yet" and loads unchecked, as the NoCRCYet case
        // shows, so a written table must carry another value.
        EXPECT_NE(t.CRC, 0u);
        // By now restoreMap has put the map's entries into the table, so not every entry is free;
        // the last one, id 19, still is.
        EXPECT_EQ(t.entries[19].version, 0xFFFFFFFFu);
        // The table takes 504 of the block's 4096 bytes; the other 3592 are written as zeros, not
        // left with whatever was in the buffer.
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + 504, block.end()), std::vector<uint8_t>(4096 - 504, 0));
    }

    // The second start goes without the clear flag. A count of 0 for "Z0IT:" shows that the load
    // neither upgraded nor rebuilt the table, as the posts for the start-up owners' entries are
    // left out.
    EXPECT_EXIT(
        {
            bootLoaded(false);
            check(table().image().CRC != 0 && postCount("Z0IT:") == 0, "loaded as written, nothing posted");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Blank disks become a new pack without the clear-disk flag too; the entries
// and a record written under a committed transaction survive a power cut
// before the journal wrote them out.
TEST_F(Zone0Test, EntriesAndTheirRecordsSurviveAPowerCutAfterTheCommit)
{
    // The child kills itself without settle, so the commits alone must carry the entries and the
    // record over. Entry 9 takes 0x1000 to 0x2000 and entry 15 follows at 0x2000; its 2049 bytes
    // are rounded up to 5 sectors, 2560 bytes. SIGKILL cannot be caught, so no handler or
    // destructor gets to write anything out.
    EXPECT_EXIT(
        {
            bootLoaded(false);
            IOTracker t(IOTracker::RW);
            Entry* calendar = table().CreateEntry(9, 1, 4096, sig("CALENDAR"), t);
            check(calendar == table().GetEntry(9), "the entry's own pointer");
            check(calendar->startOffset == 0x1000 && calendar->length == 0x1000 && calendar->version == 1,
                  "after the table's block");
            check(postCount("Z0IT: creating entry 9 for CALENDAR in zone 0 offset 0x00001000 entry size = "
                            "0x00001000 version 1") == 1,
                  "posted");
            Entry* info = table().CreateEntry(15, 1, 2049, sig("LUN-Info"), t);
            check(info->startOffset == 0x2000 && info->length == 2560, "2049 bytes take 2560");
            Entry again = *calendar;
            check(table().CreateEntry(9, 5, 99999, sig("XXXXXXXX"), t) == calendar, "same entry");
            check(std::memcmp(&again, calendar, sizeof(again)) == 0, "an entry in use is left as it is");
            check(postCount("creating entry 9") == 1, "and nothing posted");
            check(t.commit() == StatusCode::Success, "the table's writes commit");
            {
                std::vector<uint8_t> record(5 * kSector, 0x5A);
                IOTracker w(IOTracker::RW);
                check(zmdt().WriteThroughCache(record.data(), 5, 0, info->startOffset, w) == StatusCode::Success,
                      "record written");
                for (const Place& p : zone0Places(info->startOffset))
                    check(!diskHolds(p.slot, p.lba, 5, 0x5A), "journalled, not on the disk before the commit");
                check(w.commit() == StatusCode::Success, "record committed");
            }
            restoreMap();
            kill(getpid(), SIGKILL);
            std::_Exit(99);
        },
        ::testing::KilledBySignal(SIGKILL), "");

    // Erasing entry 9 opens a gap of exactly 0x1000 bytes at 0x1000, and entry 10 of 4096 bytes
    // goes there as an exact fit. In the dump the signature is printed as one little-endian
    // number, so CALENDAR appears with the code of its first letter, 0x43, at the right.
    EXPECT_EXIT(
        {
            bootLoaded(false);
            const Entry* info = table().GetEntry(15);
            check(info->startOffset == 0x2000 && info->length == 2560 && std::memcmp(info->userSignature, "LUN-Info", 8) == 0,
                  "entry 15 kept");
            check(recordHolds(info->startOffset, 5, 0x5A), "the record came back from the journal");
            const std::string d = dump();
            check(d.find("    9 0x00001000 0x00001000 0x00000001 0x5241444e454c4143 (CALENDAR)") != std::string::npos,
                  "dump row: " + d);
            check(d.find("   15 0x00002000 0x00000a00 0x00000001 ") != std::string::npos, "dump lists entry 15");
            IOTracker t(IOTracker::RW);
            check(table().EraseEntry(9, t) == StatusCode::Success, "erased");
            check(postCount("Z0IT: erasing entry 9 for CALENDAR") == 1, "erase posted");
            check(table().GetEntry(9)->length == 0 && table().GetEntry(9)->version == 0xFFFFFFFF, "free again");
            check(table().CreateEntry(10, 2, 4096, sig("SCRUBBER"), t)->startOffset == 0x1000,
                  "the erased space is found again");
            check(table().UpdateVersionNumber(10, 3, t) == StatusCode::Success, "version updated");
            t.commit();
            restoreMap();
            settle();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    // The second child did settle, so the erase, the new entry and the version change must all
    // show in the image. Slot 1 stands for the mirror here, and its checksum must match the
    // changed entries.
    const Table t = tableOf(readBlock(1));
    EXPECT_EQ(t.CRC, crcOf(t));
    EXPECT_EQ(t.entries[9].length, 0u);
    EXPECT_EQ(t.entries[10].startOffset, 0x1000u);
    EXPECT_EQ(t.entries[10].version, 3u);
}

// An owner that finds its entry holding a version it does not know makes it
// anew; where the new length fits, in the entry's own place, else elsewhere,
// never over a neighbour.
TEST_F(Zone0Test, AnEntryIsRecreatedWithinItsOwnBounds)
{
    // The log's 199168 bytes end where the calendar begins. Recreating it with the same length can
    // reuse the place, but 4096 bytes more would run over the calendar, so the entry must move.
    // With the log at 4096, the calendar covers 203264 to 207360 and the gap it left is 4096 bytes
    // too small.
    EXPECT_EXIT(
        {
            bootLoaded(true);
            IOTracker t(IOTracker::RW);
            const Entry* log = table().CreateEntry(4, 7, 199168, sig("EventLog"), t);
            const Entry* calendar = table().CreateEntry(9, 1, 4096, sig("CALENDAR"), t);
            const uint32_t start = log->startOffset;
            check(calendar->startOffset == start + 199168, "the calendar follows the log");

            check(table().RecreateEntry(4, 2, 199168, sig("EventLog"), t) == log, "same entry");
            check(log->startOffset == start && log->length == 199168 && log->version == 2, "in its own place");
            check(postCount("Z0IT: erasing entry 4 for EventLog") == 1 && postCount("creating entry 4") == 2,
                  "posted as an erase and a creation");

            table().RecreateEntry(4, 2, 199168 + 4096, sig("EventLog"), t);
            check(log->length == 199168 + 4096 && log->version == 2, "longer");
            check(log->startOffset >= calendar->startOffset + calendar->length ||
                      log->startOffset + log->length <= calendar->startOffset,
                  "not over the calendar");
            check(calendar->startOffset == start + 199168 && calendar->length == 4096, "the calendar is untouched");
            t.commit();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// In the child: owners on eight tasks create their entries at once.
void createAtOnce()
{
    // Eight tasks wait on one semaphore and are let go together, so that their searches for space
    // and their table updates compete. If two searches saw the same free gap, the overlap check
    // below would find it.
    bootLoaded(true);
    static const unsigned long ids[] = {6, 9, 10, 11, 13, 14, 15, 16};
    constexpr int kTasks = sizeof(ids) / sizeof(ids[0]);
    // Both semaphores start at 0: the tasks block on go until all of them have been spawned, and
    // each gives done once its transaction is committed.
    SEM_ID go = semCCreate(SEM_Q_FIFO, 0);
    SEM_ID done = semCCreate(SEM_Q_FIFO, 0);
    // The task may run after the loop has moved on, so id is captured by value. The length depends
    // on it, so that neighbours differ in size: id 9 takes 4096 bytes, 10 takes 8192 and 11 takes
    // 12288.
    for (unsigned long id : ids) {
        taskSpawnFunction("tOwner", 100, 0, 65536, [go, done, id] {
            semTake(go, WAIT_FOREVER);
            IOTracker t(IOTracker::RW);
            table().CreateEntry(id, 1, 4096 * (id % 3 + 1), sig("OWNER---"), t);
            t.commit();
            semGive(done);
        });
    }
    // One give for each task; the semaphore counts, so a task that reaches its take late still
    // gets its turn.
    for (int i = 0; i < kTasks; ++i)
        semGive(go);
    // The limit is 60 seconds in clock ticks for each take, so a deadlock among the owners ends as
    // a failed check and not as a hung child.
    for (int i = 0; i < kTasks; ++i)
        check(semTake(done, 60 * sysClkRateGet()) == OK, "every owner finished");
    for (unsigned long a : ids) {
        const Entry* x = table().GetEntry(a);
        check(x->length == 4096 * (a % 3 + 1) && x->startOffset >= 0x1000, "created");
        // Two entries are apart when one ends at or before the start of the other; touching is
        // allowed. Every pair is compared in both orders, and an entry with itself is passed over.
        for (unsigned long b : ids) {
            const Entry* y = table().GetEntry(b);
            check(a == b || x->startOffset + x->length <= y->startOffset ||
                      y->startOffset + y->length <= x->startOffset,
                  "entries " + std::to_string(a) + " and " + std::to_string(b) + " overlap");
        }
    }
    // A second creation post for an id would mean that an entry was made twice; a missing one,
    // that a task got an entry without making it.
    check(postCount("Z0IT: creating entry") == kTasks, "one creation each");
    settle();
    // Settled first and then unloaded, so the check below looks at a table that was loaded again
    // and not at the entries the tasks filled in memory.
    table().UnloadDiskPack();
    check(table().LoadDiskPack() == StatusCode::Success, "loads again");
    for (unsigned long id : ids)
        check(table().GetEntry(id)->length != 0, "on the disks: entry " + std::to_string(id));
}

// Owners on their own tasks create entries at the same time: each gets space
// of its own, and the table on the disks lists them all.
TEST_F(Zone0Test, EntriesCreatedAtOnceOnSeveralTasksNeverShareSpace)
{
    EXPECT_EXIT(
        {
            createAtOnce();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

struct DamageCase
{
    // Becomes part of the generated test name, so it may hold letters and digits but no spaces.
    const char* name;
    // Gets the table of each copy in turn through damage(), and has to leave the CRC in the state
    // the case is about.
    std::function<void(Table&)> change;
    // Decides two things: whether packLoaded is expected, and whether the block must stay byte for
    // byte the same or come out with a valid checksum.
    bool loads;
    // Searched for in the child's standard error; bootOnRoot sends standard output there too, so
    // console text counts. An empty expression matches any output.
    const char* output;  // what the load prints, as a regular expression
};

// The fixture already derives from a plain Test class, so the parameter comes in through
// WithParamInterface beside it.
class Zone0DamageTest : public Zone0Test, public ::testing::WithParamInterface<DamageCase>
{
};

TEST_P(Zone0DamageTest, TheLoadJudgesTheTableAsRead)
{
    const DamageCase& c = GetParam();
    makePack();
    damage(c.change);
    // Kept before the start so that a refused table can be compared with what the load was given,
    // damage included.
    const std::vector<uint8_t> damaged = readBlock(0);
    const bool loads = c.loads;
    // Uses boot and not bootLoaded: the latter insists on a loaded pack and erases entries, which
    // would write the table whose bytes are compared afterwards.
    EXPECT_EXIT(
        {
            boot(false);
            check(SystemManager::GetInstance()->packLoaded.load() == loads, "pack loaded or not");
            settle();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), c.output);
    // For the table without a CRC this is where the repair shows: the parent wrote 0, and the load
    // must have stored the computed value on the disk.
    const Table after = tableOf(readBlock(0));
    if (!loads) {
        // Compares the whole 4096-byte block, so a refusal that rewrote so much as the checksum
        // would be seen.
        EXPECT_EQ(readBlock(0), damaged) << "a refused table is left as it is";
    } else {
        EXPECT_EQ(after.CRC, crcOf(after));
    }
}

// BadCRC changes a length and leaves the stored sum as it was, so the two disagree. NoCRCYet
// stores 0, which skips the comparison and has the load fill the sum in.
INSTANTIATE_TEST_SUITE_P(
    Cases, Zone0DamageTest,
    ::testing::Values(
        DamageCase{"BadCRC", [](Table& t) { t.entries[3].length = 512; }, false,
                   "Z0IT: Bad checksum, actual 0x[0-9a-f]{8} stored 0x[0-9a-f]{8}"},
        DamageCase{"NoCRCYet", [](Table& t) { t.CRC = 0; }, true, ""},
        // A size past the table is refused, not read beyond the table.
        DamageCase{"SizeBeyondTheTable",
                   [](Table& t) {
                       t.size = 4096;
                       t.CRC = 0;
                       // The sum is taken over 4096 bytes, the table followed by zeros, which is
                       // what the block on the disk holds. It would therefore agree with a load
                       // that trusted the size field, and the refusal can come from the size check
                       // alone.
                       std::vector<uint8_t> span(4096, 0);
                       std::memcpy(span.data(), &t, sizeof(t));
                       t.CRC = GetCRC(span.data(), 4096);
                   },
                   false, "Z0IT: Bad size 4096"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST_F(Zone0Test, AVersionTwoTableKeepsItsFirstNineEntries)
{
    makePack();
    // Entry 8 covers 0x1000 to 0x5000 and entry 12 the 0x1000 bytes after it, so they do not
    // overlap. Of a version 2 table entries 0 to 8 are taken over; entry 12 lies beyond them and
    // must come out free.
    damage([](Table& t) {
        t.version = 2;
        t.entries[8] = {0x1000, 0x4000, 2, {'E', 'P', 'M', '-', 'Z', '0', 'I', 'T'}, 0};
        t.entries[12] = {0x5000, 0x1000, 2, {'D', 'i', 's', 'k', 'L', 'o', 'g', ' '}, 0};
        // Zeroed first because the sum is defined with this field at 0; computed over the old
        // value it would be refused as a bad checksum before the upgrade is reached.
        t.CRC = 0;
        t.CRC = GetCRC(&t, 504);
    });
    EXPECT_EXIT(
        {
            bootLoaded(false);
            const Table& t = table().image();
            check(t.version == 3 && t.size == 504 && t.numEntries == 20, "now version 3");
            check(t.entries[8].length == 0x4000 && t.entries[8].startOffset == 0x1000, "entry 8 kept");
            check(t.entries[12].length == 0 && t.entries[12].version == 0xFFFFFFFF, "entry 12 freed");
            check(postCount("Z0IT: upgrade Z0IT from v2 to v3") == 1, "posted");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A read-only load writes nothing: a table without CRC stays so, a missing
// one is only reported.
TEST_F(Zone0Test, AReadOnlyLoadWritesNothing)
{
    makePack();
    damage([](Table& t) { t.CRC = 0; });
    // The ordinary start fills in a missing CRC, so the child has to remove it once more itself:
    // it unloads the table, clears the field through the cache (8 sectors, the 4096-byte block)
    // and loads read-only. The bytes must come back unchanged. The same is done with a block of
    // zeros, where the load reports ReadOnlyMode and must not make a table.
    EXPECT_EXIT(
        {
            bootLoaded(false);
            settle();
            table().UnloadDiskPack();
            std::vector<uint8_t> block(4096, 0);
            {
                IOTracker t(IOTracker::READ_ONLY);
                check(zmdt().ReadThroughCache(block.data(), 8, 0, 0, t) == StatusCode::Success, "read");
            }
            Table crcless;
            std::memcpy(&crcless, block.data(), sizeof(crcless));
            crcless.CRC = 0;
            std::memcpy(block.data(), &crcless, sizeof(crcless));
            {
                IOTracker t(IOTracker::RW);
                zmdt().WriteThroughCache(block.data(), 8, 0, 0, t);
                t.commit();
            }
            check(table().LoadDiskPack(true) == StatusCode::Success && table().loaded(), "read-only load");
            std::vector<uint8_t> back(4096, 0xEE);
            IOTracker r(IOTracker::READ_ONLY);
            zmdt().ReadThroughCache(back.data(), 8, 0, 0, r);
            check(back == block, "the CRC is not repaired");

            std::vector<uint8_t> zeros(4096, 0);
            {
                IOTracker t(IOTracker::RW);
                zmdt().WriteThroughCache(zeros.data(), 8, 0, 0, t);
                t.commit();
            }
            table().UnloadDiskPack();
            check(table().LoadDiskPack(true) == StatusCode::ReadOnlyMode && !table().loaded(), "no table");
            IOTracker r2(IOTracker::READ_ONLY);
            zmdt().ReadThroughCache(back.data(), 8, 0, 0, r2);
            check(back == zeros, "none made");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Without a signature a normal load makes a new table only when the disks are
// being cleared.
TEST_F(Zone0Test, AMissingTableOfAnExistingPackIsAnAssertion)
{
    makePack();
    // The checksum is not brought up to date, yet the expected text is the assertion and not "Bad
    // checksum": a block without the signature is no table at all, so its sum does not matter.
    damage([](Table& t) { std::memset(t.signature, 0, sizeof(t.signature)); });
    // The start must not come back. If it did, the child would exit with 0, the one ending the
    // predicate refuses; an abort signal and an exit with another code both pass, provided the
    // asserted expression was printed.
    EXPECT_EXIT(
        {
            boot(false);
            std::_Exit(0);
        },
        [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); },
        "SystemManager::GetInstance\\(\\)\\.clearDiskRequested\\(\\)");
}

// A length past 4 GiB finds no space: it must not wrap round to a small entry
// that the owner's record overruns.
TEST_F(Zone0Test, ALengthPastFourGiBIsNoSpaceNotAnEmptyEntry)
{
    // The length is 4294967297 bytes. Cut to 32 bits it would be 1, rounded up to a single sector,
    // and the owner would then write its record over what follows. The lines after CreateEntry run
    // only if it returned an entry.
    EXPECT_EXIT(
        {
            bootLoaded(true);
            IOTracker t(IOTracker::RW);
            const Entry* e = table().CreateEntry(Zone0InfoTable::CalendarId, 1, (1ul << 32) + 1, sig("CALENDAR"), t);
            childFail("an entry of " + std::to_string(e->length) + " bytes for a record past 4 GiB");
            std::_Exit(0);
        },
        [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); },
        "FAILED TO ALLOCATE ZONE0 SPACE");
}

TEST_F(Zone0Test, TheCacheStandsOnTheMirroredZone)
{
    // Offset 0x10000 is sector 128 of the zone, so 488 bytes on is still sector 128 and 1000 bytes
    // on is sector 129. The clear of 300 sectors at 0x20000 goes in chunks of 128, 128 and 44. The
    // journal is settled before the operation log is cleared, so that its writes do not mix with
    // those counted.
    EXPECT_EXIT(
        {
            bootLoaded(true);
            ZoneManager* zm = ZoneManager::GetInstance();
            // The low nine bits of an offset are not used.
            check(writeRecord(0x10000, 1, 0x11) == StatusCode::Success, "sector written");
            check(writeRecord(0x10200, 1, 0x22) == StatusCode::Success, "the next one");
            check(recordHolds(0x10000 + 488, 1, 0x11), "an offset inside a sector reads from its start");
            check(recordHolds(0x10000 + 1000, 1, 0x22), "offset 1000 reads from sector 1");

            {
                IOTracker t(IOTracker::READ_ONLY);
                DataWindow w(1, 1024, 0, 1024);
                check(zm->ReadData(1, 0, w, t) != StatusCode::Success, "zone 1 holds no regions to read");
                check(zm->WriteData(0, SystemDrivePackInfo.GetZoneSize() - 512, w, t) == StatusCode::ZoneOverflow,
                      "past the zone's end");
                check(zm->FlushZone(1, t) == StatusCode::Success, "zone 1 holds no regions to flush");
                check(zm->FlushZone(2, t) == StatusCode::InvalidZoneNumber, "no zone 2 to flush");
            }
            settle();
            // A copy that fails is read from the other one.
            uint16_t ld0Slot = 0;
            {
                IOTracker t(IOTracker::READ_ONLY);
                DiskPackManager::GetInstance()->getSlotNum(0, ld0Slot, t);
            }
            DiskManager::GetInstance()->SetOneShotReadError(ld0Slot);
            {
                IOTracker t(IOTracker::READ_ONLY);
                DataWindow w(1, 512, 0, 512);
                check(zm->ReadData(0, 0x10000, w, t) == StatusCode::Success, "the other copy answered");
                uint8_t* data = nullptr;
                uint32_t len = 0;
                w.begin(data, len);
                check(data[0] == 0x11 && data[511] == 0x11, "with the data");
            }
            // The failed copy's region is given up and zone 0 relaid out in the
            // background; its writes are not the clear's.
            // A whole zone's copy takes longer than one wait.
            bool idle = false;
            for (int i = 0; i < 10 && !idle; ++i)
                idle = LayoutManager::GetInstance()->waitRepairIdle();
            check(idle, "the relayout of zone 0 is over");

            // Zeros over 300 sectors: three writes of 128, 128 and 44 per copy, then a flush.
            check(writeRecord(0x20000, 300, 0x77) == StatusCode::Success, "section written");
            settle();
            // The slot of the data copy, wherever the relayout put it.
            const Place first = zone0Places(0x20000 + 128 * kSector).front();
            SataDriver::instance().setOperationLogging(true);
            SataDriver::instance().clearOperationLog(first.slot);
            {
                // As the event log clears its section: past the journal, under a read-only transaction.
                IOTracker t(IOTracker::READ_ONLY);
                check(zmdt().ClearZoneSection(0, 0x20000 / 512, 300, t) == StatusCode::Success, "cleared");
                t.commit();
            }
            std::vector<uint32_t> writes;
            bool flushed = false;
            for (const SataOpRecord& op : SataDriver::instance().operationLog(first.slot)) {
                // Collects the sizes in the order the disk got them, so the comparison fixes both
                // the split and its order.
                if (op.op == SATA_OP_WRITE)
                    writes.push_back(op.count);
                // A flush counts only once a write has been seen; one that came before the clear's
                // data would not have put that data on the disk.
                if (op.op == SATA_OP_FLUSH)
                    flushed = !writes.empty();
            }
            check(writes == std::vector<uint32_t>({128, 128, 44}) && flushed, "chunks then a flush");
            check(recordHolds(0x20000, 300, 0), "zeros, not what was cached");

            // A failed chunk ends the clear with its status.
            SataFault fault;
            fault.op = SATA_OP_WRITE;
            fault.hasRange = true;
            fault.count = 1;
            fault.result = SATA_MEDIA_ERROR;
            // Both copies: the relayout has made the zone whole again.
            for (const Place& p : zone0Places(0x20000 + 128 * kSector)) {
                // The place is 128 sectors into the section, the first sector of the second chunk.
                // The first chunk goes through, the second fails, and the clear has to report that
                // and not carry on to a success.
                fault.lba = p.lba;
                std::string error;
                // Each copy gets the fault on its own slot; with one copy intact the zone write
                // would succeed, as a mirror needs just one.
                check(SataDriver::instance().addFault(p.slot, fault, error), error);
            }
            {
                IOTracker t(IOTracker::RW);
                check(zmdt().ClearZoneSection(0, 0x20000 / 512, 300, t) != StatusCode::Success, "the failure");
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "Clearing zone - write failed");
}

// A member leaving the pack while zone 0 is written (an expunge) must not
// lose the write: the copies still present take it.
void zoneWriteAcrossAMissingMember()
{
    bootLoaded(true);
    // With the journal empty, no write-out of zone 0 in the background uses up the injected errors
    // meant for the writes below.
    settle();
    ZoneManager* zm = ZoneManager::GetInstance();
    // Copy by copy, as a journalled write of zone 0 goes.
    zm->setParallelIOsAllowed(false);
    // Clear of the table's block at the start of the zone, so the patterns written here do not
    // damage the table.
    const uint32_t offset = 0x30000;
    const std::vector<Place> copies = zone0Places(offset);
    // Both are required because the steps below use copies[0] and copies[1] by index, the first
    // for the data copy and the second for its mirror.
    check(copies.size() == 2, "both copies");
    // Writes one sector straight through the zone manager, past the metadata cache and its
    // journal, so diskHolds can look at the disks right after it returns. Each call below uses
    // another fill value, so data left by an earlier step cannot pass for the new write.
    const auto write = [&](uint8_t fill) {
        IOTracker t(IOTracker::RW);
        DataWindow w(1, kSector, 0, kSector);
        uint8_t* data = nullptr;
        uint32_t len = 0;
        w.begin(data, len);
        std::memset(data, fill, len);
        return zm->WriteData(0, offset, w, t);
    };
    // Switches an error point of the pack manager on or off by console line. A line that is not
    // accepted ends in a failed check; otherwise a mistyped point would leave the write
    // undisturbed and the case meaningless.
    const auto dpmPoint = [](const std::string& words) {
        check(testsupport::runConsoleLine("apiError dpm " + words) == 0, words);
    };

    // The second member's copy finds its disk gone.
    dpmPoint("enable writeData.DNP each 2");
    // With parallel writes off the copies go one after the other, so "each 2" lets the data copy
    // through and hits the mirror. The write still reports success, and the two disk checks show
    // which copy took it.
    check(write(0x3C) == StatusCode::Success, "one copy written is a written zone");
    dpmPoint("disable writeData.DNP");
    check(diskHolds(copies[0].slot, copies[0].lba, 1, 0x3C), "the present member holds it");
    check(!diskHolds(copies[1].slot, copies[1].lba, 1, 0x3C), "the missing one was not written");

    // Without "each 2" the point strikes both copies, so nothing is written and the call must
    // fail.
    dpmPoint("enable writeData.DNP");
    check(write(0x4D) == StatusCode::WriteError, "no copy at all is a failure");
    dpmPoint("disable writeData.DNP");

    // A copy that fails otherwise is handed over for a patch; the other holds the write.
    SataFault fault;
    // A media error on the mirror's one sector, in place of a missing disk: the slot is still
    // there but the write to it fails. The data copy must then hold 0x5E.
    fault.op = SATA_OP_WRITE;
    fault.hasRange = true;
    fault.lba = copies[1].lba;
    fault.count = 1;
    fault.result = SATA_MEDIA_ERROR;
    std::string error;
    check(SataDriver::instance().addFault(copies[1].slot, fault, error), error);
    check(write(0x5E) == StatusCode::Success, "one copy written is a written zone");
    check(diskHolds(copies[0].slot, copies[0].lba, 1, 0x5E), "the other copy holds it");
}

TEST_F(Zone0Test, AZoneWriteSkipsAMemberThatLeftAndFailsOnlyWithoutACopy)
{
    EXPECT_EXIT(
        {
            zoneWriteAcrossAMissingMember();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Zone0Test, ZmdumpReadsTheZoneWithinThePool)
{
    // The header prints an inclusive range, so 2 sectors from 8 read as 8 to 9. A request for 6001
    // sectors must be turned down before any header is printed, with the limit of 6000 named in
    // the answer.
    EXPECT_EXIT(
        {
            bootLoaded(true);
            const std::string one = console("zmdump 0 0");
            check(one.find("Reading Zone 0 Sector 0x0000000000000000-0x0000000000000000 (1 sectors) via cache \n") !=
                      std::string::npos,
                  "header: " + one);
            check(console("zmdump 0 0x8 2 fromdisk").find("Sector 0x0000000000000008-0x0000000000000009 (2 sectors) "
                                                         "via cache (and invalidate) ") != std::string::npos,
                  "from the disk");
            check(console("zmdump").find("zmdump <Zone> <Sector> [<numSectors>=1] [fromdisk]") != std::string::npos,
                  "usage");
            const std::string big = console("zmdump 0 0 6001");
            check(big.find("Reading Zone") == std::string::npos && big.find("6000") != std::string::npos,
                  "more than the pool holds: " + big);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The zone manager takes 32-bit byte offsets: a sector from 2^23 on must not
// wrap round to the table at the zone's start.
TEST_F(Zone0Test, SectorsPastFourGiBNeverReachTheZonesStart)
{
    // Sector 2^23 lies at byte 2^32, which is 0 once cut to 32 bits, the place of the table. The
    // table is read from the disks before the clear's status is judged, so a wrapped clear shows
    // up as lost data first. The dump is searched for the signature as text and for 49 6e 66 6f,
    // the codes of "Info".
    EXPECT_EXIT(
        {
            bootLoaded(true);
            settle();
            constexpr uint64_t kWrapSector = (uint64_t(1) << 32) / kSector;
            StatusCode cleared;
            {
                IOTracker t(IOTracker::READ_ONLY);
                cleared = zmdt().ClearZoneSection(0, kWrapSector, 8, t);
            }
            {
                IOTracker t(IOTracker::READ_ONLY);
                DataWindow w(1, Zone0InfoTable::kBlockBytes, 0, Zone0InfoTable::kBlockBytes);
                check(ZoneManager::GetInstance()->ReadData(0, 0, w, t) == StatusCode::Success, "table read");
                uint8_t* data = nullptr;
                uint32_t len = 0;
                w.begin(data, len);
                check(std::memcmp(data, "InfoTabl", 8) == 0, "the table on the disks is whole");
            }
            check(cleared == StatusCode::CACHE_InvalidRange, "the clear refused");
            const std::string far = console("zmdump 0 " + std::to_string(kWrapSector));
            check(far.find("InfoTabl") == std::string::npos && far.find("49 6e 66 6f") == std::string::npos,
                  "not the table's bytes: " + far);
            std::vector<uint8_t> buf(kSector);
            {
                IOTracker t(IOTracker::READ_ONLY);
                check(zmdt().ReadThroughCache(buf.data(), 1, 0, 0, t) == StatusCode::Success, "sector 0");
            }
            check(std::memcmp(buf.data(), "InfoTabl", 8) == 0, "sector 0 still holds the table");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// In this process, without a pack.

TEST(Zone0ConsoleTest, ZmdumpWithoutAPack)
{
    // The bare command and the oversized request give the same answer as the valid one, so the
    // pack is asked about before the arguments are judged.
    for (const char* line : {"zmdump", "zmdump 0 0 1", "zmdump 0 0 7000"}) {
        std::string out;
        EXPECT_EQ(testsupport::runConsoleLine(line, &out), -1) << line;
        EXPECT_EQ(out, "No disk pack loaded.\n") << line;
    }
}

// A byte range of zone 0 standing for one entry in use, without signature or version, since the
// search for space goes by place and length.
struct Extent
{
    uint32_t start;
    uint32_t length;
};

struct SpaceCase
{
    const char* name;
    // Stored under the ids 0, 1, 2 and so on, in the order listed, which need not be the order of
    // the offsets.
    std::vector<Extent> entries;
    unsigned long required;
    StatusCode status;
    // Compared only when status is Success; the refused case gives 0 as a filler.
    unsigned long offset;
};

// Runs the search on a table filled in by hand, in this process and without disks. The table and
// the pack information are shared by the whole process, so SetUp starts from an emptied table and
// TearDown undoes both.
class Zone0SpaceTest : public ::testing::TestWithParam<SpaceCase>
{
protected:
    static constexpr uint32_t kZoneBytes = 0x100000;
    void SetUp() override
    {
        // Normally a loaded pack supplies the zone size; the search needs it to know where the
        // space after the last entry ends. Here it is 1 MiB.
        SystemDrivePackInfo.SetZoneSize(kZoneBytes);
        Zone0InfoTable::GetInstance()->UnloadDiskPack();
        unsigned long id = 0;
        for (const Extent& x : GetParam().entries) {
            // GetEntry returns a pointer into the table itself, so the fields are set directly and
            // neither CreateEntry nor a transaction takes part.
            Entry* e = Zone0InfoTable::GetInstance()->GetEntry(id++);
            e->startOffset = x.start;
            e->length = x.length;
        }
    }
    void TearDown() override
    {
        // Later tests in this process would otherwise find these made-up entries and the small
        // zone.
        Zone0InfoTable::GetInstance()->UnloadDiskPack();
        SystemDrivePackInfo.UnsetZoneSize();
    }
};

// Gaps of 0x2000, 0x1000 and 0x3000 bytes, in that order, after the table's block.
const std::vector<Extent> kThreeGaps = {{0x1000, 0x1000}, {0x4000, 0x1000}, {0x6000, 0x1000}, {0xA000, 0x1000}};

// An exact fit wins wherever it lies; failing that, the last gap large enough is taken, and the
// space after the last entry is used when no gap will do.
TEST_P(Zone0SpaceTest, FindsTheFirstExactFitElseTheLastGapThatHoldsIt)
{
    const SpaceCase& c = GetParam();
    // A value no case expects, so a search that reports success without setting the offset is
    // noticed.
    unsigned long offset = 0xDEAD;
    EXPECT_EQ(Zone0InfoTable::GetInstance()->findZone0Space(c.required, offset), c.status);
    if (c.status == StatusCode::Success) {
        EXPECT_EQ(offset, c.offset);
    }
}

// In kThreeGaps 0x800 bytes fit no gap exactly, so the last, at 0x7000, is used; 0x4000 fit none
// and go to 0xB000. In an empty zone 0xFF000 bytes are left after the table's block: asking for
// all of them is refused, 512 fewer are placed. With overlapping entries the search must go on
// from the furthest end, 0x4000, not from the end of the entry that starts last, 0x3000.
INSTANTIATE_TEST_SUITE_P(
    Cases, Zone0SpaceTest,
    ::testing::Values(SpaceCase{"ExactFit", kThreeGaps, 0x1000, StatusCode::Success, 0x5000},
                      SpaceCase{"FirstExactFit", kThreeGaps, 0x2000, StatusCode::Success, 0x2000},
                      SpaceCase{"LastGapThatHoldsIt", kThreeGaps, 0x800, StatusCode::Success, 0x7000},
                      SpaceCase{"AfterTheLastExtent", kThreeGaps, 0x4000, StatusCode::Success, 0xB000},
                      SpaceCase{"EntriesInAnyOrder", {{0x6000, 0x1000}, {0x1000, 0x4000}}, 0x1000,
                                StatusCode::Success, 0x5000},
                      SpaceCase{"ExactlyTheSpaceLeftIsRefused", {}, 0x100000 - 0x1000, StatusCode::OutOfSpace, 0},
                      SpaceCase{"OneSectorLessIsPlaced", {}, 0x100000 - 0x1000 - 512, StatusCode::Success, 0x1000},
                      SpaceCase{"OverlappingEntriesLeaveNoGap", {{0x1000, 0x3000}, {0x2000, 0x1000}}, 0x1000,
                                StatusCode::Success, 0x4000}),
    [](const ::testing::TestParamInfo<SpaceCase>& info) { return std::string(info.param.name); });

// The fragments are worked out from the entries' places, although the table header still says it
// has no entries and so no rows are listed.
TEST(Zone0DumpTest, CountsTheFreeFragments)
{
    SystemDrivePackInfo.SetZoneSize(0x100000);
    Zone0InfoTable* t = Zone0InfoTable::GetInstance();
    t->UnloadDiskPack();
    unsigned long id = 0;
    for (const Extent& x : kThreeGaps) {
        Entry* e = t->GetEntry(id++);
        e->startOffset = x.start;
        e->length = x.length;
    }
    std::ostringstream out;
    t->Dump(out, false);
    // Emptied before the expectations, as the text is already in out and the next test must find
    // neither the entries nor the zone size.
    t->UnloadDiskPack();
    SystemDrivePackInfo.UnsetZoneSize();
    const std::string d = out.str();
    EXPECT_NE(d.find("No allocated Z0IT entries\n\n"), std::string::npos) << "numEntries 0: " << d;
    // The last extent ends at 0xB000, which leaves 0xF5000 bytes, 980 KiB. With the three gaps of
    // 0x6000 bytes, 24 KiB, the total free is 1004 KiB.
    const uint64_t after = 0x100000 - 0xB000;
    EXPECT_NE(d.find("Total Free (bytes)     = " + std::to_string(0x6000 + after) + " (" +
                     std::to_string((0x6000 + after) / 1024) + ".00KiB)"),
              std::string::npos)
        << d;
    // The gaps are 8, 4 and 12 KiB. The 980 KiB after the last extent are no fragment, or they
    // would be printed as the largest.
    EXPECT_NE(d.find("Smallest free frag     = 4096 (4.00KiB)\nLargest free frag      = 12288 (12.00KiB)\n"),
              std::string::npos)
        << d;
    EXPECT_NE(d.find("Space after last alloc = " + std::to_string(after) + " (" + std::to_string(after / 1024) +
                     ".00KiB)\n\n"),
              std::string::npos)
        << d;
}

}  // namespace
