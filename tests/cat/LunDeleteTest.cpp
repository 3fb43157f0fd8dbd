// LUN deletion: its refusals and quiesce, the one transaction that takes the
// LUN out of the lookup table and into a delete slot, the repair after a
// failed write, and the "LUN--DEL" record at load, in the dump and on disk.
// Every case runs with the background threads held, so that slots stay
// pending for the checks.

#include "cat/catlookuptable/LunDelete.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "MapWriteSupport.h"
#include "cat/Defragmenter.h"
#include "host/HRManager.h"
#include "host/J1Tag.h"
#include "platform/FlashConfigData.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "reclaim/OnDiskStore.h"
#include "sim/SataDriver.h"
#include "system/scheduler/Sched.h"

namespace {

using cattest::clt;
using cattest::readRecord;
using cattest::writeRecord;
using testsupport::childCheck;

constexpr uint32_t kLunDel = Zone0InfoTable::LunDeleteId;
// The LUN the cases delete. It is also the last one boot() creates, so this number is the bound of
// the loop there.
constexpr uint32_t kDeleted = 3;
constexpr uint16_t kDeletedId = 7;
// The highest block address, not a count: addresses 0 to 0x7FFFFFFF make 2^31 sectors of 512
// bytes, which is 1 TiB.
constexpr uint64_t kMaxLba = 0x7FFFFFFF;  // 1 TiB

LunDelete& ld() { return *LunDelete::GetInstance(); }

// The map loaded, LUN 0 written by the map cases' start and LUNs 1 to 3
// created, LUN 3 with identifier 7; no background thread runs.
void boot(bool clearDisk)
{
    packtest::withMap = true;
    // The root comes from the environment, so the child processes of one case work on the same
    // disks: the first starts with clearDisk true, a later one passes false and meets what the
    // earlier one left.
    packtest::bootOnRoot(
        std::getenv(cattest::kRootVariable), clearDisk,
        [] { FlashConfigData::GetInstance()->SetValueUint32("nobgthreads", 1); });
    childCheck(SystemManager::GetInstance()->packLoaded.load() && cattest::catm().isLoaded(), "the map loaded");
    // Set ahead of the early return, so it holds after a restart too. It makes 16 the first LUN
    // number past the maximum, which the refusal cases rely on.
    HRManager::GetInstance()->mMaxLun = 15;
    // After a restart the LUNs have to come from the disks; creating them here would hide a loss.
    if (!clearDisk)
        return;
    // createLun picks the number itself and hands it back through lun, so each pass checks that 0,
    // 1, 2 and 3 come in turn. The identifiers become 100, 101, 102 and, for the last, 7.
    for (uint32_t l = 0; l <= kDeleted; ++l) {
        unsigned long lun = 0;
        IOTracker iot(IOTracker::RW);
        childCheck(clt().createLun(lun, kMaxLba, l == kDeleted ? kDeletedId : uint16_t(100 + l), iot) ==
                           StatusCode::Success &&
                       lun == l,
                   "LUN " + std::to_string(l) + " created");
        iot.commit();
    }
}

// The data depend on the cluster number and on round, so a rewrite with another round can be told
// from the data that stood there before.
void writeClusters(uint32_t lun, uint64_t first, uint32_t n, uint32_t round = 1)
{
    std::unique_ptr<ClusterPlan> plan(mapwrite::planOf(false, {{first, n}}, lun));
    std::vector<uint8_t> data = mapwrite::pattern(first, round, n);
    childCheck(mapwrite::writeThrough(*plan, data) == StatusCode::Success, "clusters written through the map");
}

bool readsBack(uint32_t lun, uint64_t first, uint32_t n, uint32_t round = 1)
{
    // Compared one cluster at a time. This works for runs written in one go because the pattern of
    // a run is that of its clusters one after the other.
    for (uint64_t c = first; c < first + n; ++c)
        if (mapwrite::readCluster(c, lun) != mapwrite::pattern(c, round))
            return false;
    return true;
}

// The LUN's block of the lookup table in memory: zone list and chunk map.
std::vector<uint8_t> lunBlock(uint32_t lun)
{
    const CATLookupTable& t = clt();
    // Relies on the chunk map lying directly behind the zone list in memory: 4 bytes for each CAT
    // zone, then chunkMapSize bytes. The result is a copy, so a block taken before a deletion can
    // be compared with the one after it.
    const uint8_t* from = reinterpret_cast<const uint8_t*>(t.zoneList[lun]);
    return std::vector<uint8_t>(from, from + 4 * t.catZonesPerLun + t.chunkMapSize);
}

// Takes the header from the record and not from ld().ctrl, so a case can tell what was written
// from what is in memory. The header has to fit into the 512 bytes read.
LunDeleteHeader headerOnRecord()
{
    const std::vector<uint8_t> b = readRecord(kLunDel, 512);
    LunDeleteHeader h;
    std::memcpy(&h, b.data(), sizeof h);
    return h;
}

std::string dump()
{
    std::ostringstream out;
    ld().Dump(out, false);
    return out.str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class LunDeleteTest : public mapwrite::MapWriteTest
{
protected:
    LunDeleteTest() : MapWriteTest("lundel") {}
};

// ---- the deletion ----

// Figures of the first start kept for the one after the restart. The LUN's
// space tables are emptied with it, another LUN's kept.
void deleteChild()
{
    boot(true);
    writeClusters(kDeleted, 0, 20);
    CATLookupTable& t = clt();
    // Far into the first CAT zone: its chunk bit lies past the zone list's sectors.
    const uint64_t chunkLbas = 8ull * CATLookupTable::numberOfSectorsPerChunk.load() * 73;
    const uint64_t zoneListBytes = 4ull * t.catZonesPerLun;
    // The first chunk bits share the last sector of the zone list; this picks one beyond them.
    // With 100 zones the list takes 400 bytes and is rounded up to 512, so 112 bytes or 896 bits
    // of the map lie in that sector. Chunk 896 + 8 = 904 then has its bit in map byte 113, at
    // offset 513 of the block, in the second sector.
    const uint64_t farChunk = ((zoneListBytes + 511) / 512 * 512 - zoneListBytes) * 8 + 8;
    childCheck(farChunk < CATLookupTable::chunksPerZone.load(), "a chunk of the first zone");
    // chunkLbas counts LBAs while writeClusters takes a cluster number, hence the division by 8.
    writeClusters(kDeleted, farChunk * chunkLbas / 8, 4);
    writeClusters(2, 0, 6);
    // The block and the zone count are taken now because the deletion clears both. They are the
    // yardstick for the slot check below and for the image check after the restart.
    const std::vector<uint8_t> block = lunBlock(kDeleted);
    const uint32_t zones = t.GetLunZoneCount(kDeleted);
    childCheck(zones != 0 && t.zoneList[kDeleted][0] != 0, "LUN 3 has its CAT zone");
    // The stop counter is compared with this starting value, so stops made before the deletion do
    // not matter.
    const uint32_t stops = ClusterScavenger::GetInstance()->stopCalls();
    BitmapBlockUpdatesMonitor::GetInstance()->clearLunDeleteCalls();
    // The pause is requested beforehand so that the later check means something: without it the
    // flag could be clear simply because nobody had set it.
    Defragmenter::GetInstance()->PauseDefragmenter();
    // Space tables of the deleted LUN and of another.
    DeallocatedSpaceTableContainer& dsts = *DeallocatedSpaceTableContainer::GetInstance();
    AllocatedSpaceTable& ast = *AllocatedSpaceTable::GetInstance();
    // Both LUNs get the same entries, so a difference after the deletion can come from nothing but
    // the LUN number.
    for (uint32_t l : {2u, kDeleted}) {
        IOTracker iot(IOTracker::RW);
        // Locks are taken from the outside in, first the container, then the LUN's own table, then
        // the allocated space table, and released in reverse order before the transaction is
        // committed.
        dsts.LockExtending(iot);
        DeallocatedSpaceTable* dst = dsts.GetDeallocatedSpaceTable(l);
        childCheck(dst != nullptr, "LUN " + std::to_string(l) + " has its DST");
        dst->LockExtending(iot);
        dst->AddLbaRange({1000, 64}, iot);
        ast.LockExtending(iot);
        ast.AddRange(l, 4096, 8, iot);
        ast.LockReleaseExtending();
        dst->LockReleaseExtending();
        dsts.LockReleaseExtending();
        iot.commit();
    }

    childCheck(t.deleteLun(kDeleted, kDeletedId) == StatusCode::Success, "LUN 3 deleted");
    childCheck(dsts.GetDeallocatedSpaceTable(kDeleted)->TableIsEmpty() && ast.GetRanges(kDeleted).empty(),
               "LUN 3's space tables emptied");
    childCheck(!dsts.GetDeallocatedSpaceTable(2)->TableIsEmpty() && ast.GetRanges(2).size() == 1,
               "LUN 2's kept");
    {
        OnDiskStore::RangeList stored;
        IOTracker ro(IOTracker::READ_ONLY);
        // Asks the store and not the tables in memory, since the emptying has to be part of what a
        // restart would read. The DST must be empty and yet remain in use.
        childCheck(OnDiskStore::GetInstance()->ReadDstFromStore(kDeleted, stored, ro) == StatusCode::Success &&
                       stored.empty() && OnDiskStore::GetInstance()->DstIsInUse(kDeleted),
                   "LUN 3's DST stored empty, still in use");
        childCheck(OnDiskStore::GetInstance()->ReadAsbFromStore(kDeleted, stored, ro) == StatusCode::Success &&
                       stored.empty(),
                   "LUN 3's ASB stored empty");
    }

    childCheck(testsupport::postedToEventLog("LUN-DEL: LUN 3 with ID 7 DELETED"), "the deletion's event");
    childCheck(t.GetLunZoneCount(kDeleted) == 0 && t.GetMaxLBA(kDeleted) == 0, "LUN 3 out of the table");
    // The identifier outlives the deletion, which is why the console report below can still show
    // ID 7 for a LUN without zones.
    childCheck(t.getLunIdentifier(kDeleted) == kDeletedId, "its identifier kept");
    childCheck(lunBlock(kDeleted) == std::vector<uint8_t>(block.size(), 0), "its block cleared in memory");
    childCheck(t.GetLunZoneCount(2) != 0 && readsBack(2, 0, 6), "LUN 2 untouched");
    std::string report;
    testsupport::runConsoleLine("reportLuns", &report);
    childCheck(has(report, "LUN #3\t: ID 7\t: [ DELETED ]"), "reported deleted: " + report);

    // Quiesced and let go again.
    ClusterScavenger& s = *ClusterScavenger::GetInstance();
    // Exactly one stop is due to the deletion. Equal totals of stops and resumes mean that no stop
    // was left without its resume.
    childCheck(s.stopCalls() == stops + 1 && s.resumeCalls() == s.stopCalls(), "the scavenger stopped and resumed");
    childCheck(!Defragmenter::GetInstance()->isPauseRequested(), "the defragmenter's pause flag cleared");
    const auto calls = BitmapBlockUpdatesMonitor::GetInstance()->lunDeleteCalls();
    // Two calls are expected, the first with complete false and the second with complete true,
    // both carrying the same transaction.
    childCheck(calls.size() == 2 && !calls[0].complete && calls[0].lun == kDeleted && calls[1].complete &&
                   calls[1].transaction == calls[0].transaction,
               "the allocation tracking dropped and completed in the deletion's transaction");

    // The slot, in memory.
    const LunDeleteHeader& h = *ld().ctrl;
    childCheck(h.numPending == 1 && h.pending[0] == 1, "slot 0 pending");
    // The slot has to keep the LUN number, the zone count and the highest address itself, because
    // the lookup table no longer holds the last two once the LUN is deleted.
    childCheck(h.slots[0].lunNumber == kDeleted && h.slots[0].zoneCount == zones && h.maxLba(0) == kMaxLba,
               "slot 0 describes LUN 3");
    childCheck(has(dump(), "delete slot 0 is in use recovering from LUN #3 [ 1.00TiB (0x7fffffff / 2147483647 sectors) ]"),
               "dumped: " + dump());
    childCheck(has(dump(), "delete slot 1 not in use"), "the other slots free");
    // The zone count and the old block go to files, as the memory of this process is lost at the
    // power cut and the next process needs them.
    mapwrite::keepNumber("zones", zones);
    std::ofstream(std::string(std::getenv(cattest::kRootVariable)) + "/block", std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
    // Ends the process by SIGKILL, which the test expects as its exit. What the next start finds
    // is therefore what had reached the disks.
    testsupport::powerCut();
}

// After the restart: what is on disk, written out for the image check.
void afterDeleteChild()
{
    boot(false);
    CATLookupTable& t = clt();
    childCheck(t.GetLunZoneCount(kDeleted) == 0 && t.GetMaxLBA(kDeleted) == 0, "LUN 3 stays deleted");
    childCheck(t.GetLunZoneCount(2) != 0 && readsBack(2, 0, 6), "LUN 2 keeps its data");
    // No background thread runs in this start either, so the slot read from the disk has not been
    // worked off.
    childCheck(ld().ctrl->numPending == 1 && ld().ctrl->pending[0] == 1, "slot 0 still pending");
    const std::string root = std::getenv(cattest::kRootVariable);
    // Each stream is a temporary that is closed at the end of its statement, so the files are
    // complete before the process ends through _Exit, which runs no destructors.
    auto save = [&](const char* name, const std::vector<uint8_t>& bytes) {
        std::ofstream(root + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    save("lundel.bin", readRecord(kLunDel));
    save("clt.bin", readRecord(Zone0InfoTable::CATLookupId));
    // Zone count per LUN, chunk map size, LUN block size and the deleted LUN's zone count, in this
    // order, so that the image check need not work out the geometry itself.
    std::ofstream(root + "/geometry") << t.catZonesPerLun << " " << t.chunkMapSize << " " << t.lunBlockSize << " "
                                      << mapwrite::keptNumber("zones") << "\n";
    std::_Exit(0);
}

TEST_F(LunDeleteTest, ADeletionTakesTheLunOutOfTheTableAndIntoASlotInOneTransaction)
{
    // Each EXPECT_EXIT runs its function in a process of its own. The two share no memory, so the
    // second sees the deletion through the disks and the files under the root. Their order
    // matters.
    EXPECT_EXIT(deleteChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(afterDeleteChild(), ::testing::ExitedWithCode(0), "");
    // With m_child set the body stops here and the image check is not started.
    if (m_child)
        return;
    // An image check of its own reads the two records as the disks hold them.
    const std::string cmd = std::string("python3 ") + OVU_SOURCE_ROOT + "/tests/cat/lundel_image_check.py " + m_root +
                            " " + std::to_string(kDeleted) + " " + std::to_string(kDeletedId) + " " +
                            std::to_string(kMaxLba);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Refusals: nothing deleted, and the LUN stays usable.
void refusalsChild()
{
    boot(true);
    writeClusters(1, 0, 4);
    CATLookupTable& t = clt();
    J1Tag& j1 = *J1Tag::GetInstance();
    ClusterScavenger& s = *ClusterScavenger::GetInstance();
    // The column quiesced tells how far a refusal gets. A number above 15 is turned away before
    // anything is stopped; an unused LUN or a wrong identifier is found after the flush and the
    // scavenger stop. The wrong identifier 100 is in use, but by LUN 0, while LUN 1 has 101.
    const struct
    {
        const char* name;
        uint32_t lun;
        uint16_t id;
        StatusCode rc;
        bool quiesced;
    } cases[] = {
        {"LUN 16 is past the maximum", 16, 0, StatusCode::InvalidLun, false},
        {"a LUN far past it", 0xFFFFFFFF, 0, StatusCode::InvalidLun, false},
        {"a LUN not in use", 5, 0, StatusCode::InvalidLun, true},
        {"a wrong identifier", 1, 100, StatusCode::LunIdMismatch, true},
    };
    for (const auto& c : cases) {
        const uint32_t flushes = j1.mFlushReasons[J1Tag::LunDelete];
        const uint32_t stops = s.stopCalls();
        childCheck(t.deleteLun(c.lun, c.id) == c.rc, std::string(c.name) + ": refused");
        // Both counters must have moved where quiesced is true and both must stand still where it
        // is false. In either case stops and resumes have to balance, or a refused deletion would
        // leave the scavenger halted.
        childCheck((j1.mFlushReasons[J1Tag::LunDelete] != flushes) == c.quiesced &&
                       (s.stopCalls() != stops) == c.quiesced && s.resumeCalls() == s.stopCalls(),
                   std::string(c.name) + ": quiesced only past the LUN-number check, and let go");
    }
    // A failed flush keeps the safe copies of the LUN's writes for the next
    // one: the LUN they were taken for stays, and takes writes again.
    {
        // The fault hits flush operations on disk 0 and is limited to one, so the writes to LUN 1
        // further down meet a working disk again.
        SataFault f;
        f.kind = SataFault::Result;
        f.op = SATA_OP_FLUSH;
        f.result = SATA_MEDIA_ERROR;
        f.remaining = 1;
        std::string error;
        childCheck(SataDriver::instance().addFault(0, f, error), error);
        // Written before the deletion so that the LUN has fresh host data at the time of the
        // flush.
        writeClusters(1, 20, 1);
        const StatusCode rc = t.deleteLun(1, 101);
        // The exact status is left open. InvalidLun is ruled out because it would mean that the
        // deletion was refused for another reason than the flush.
        childCheck(rc != StatusCode::Success && rc != StatusCode::InvalidLun, "a failed flush: refused, " + rc.Dump());
        // A deletion that gives up must let host writes in again, or the LUN would be present but
        // unusable.
        childCheck(!ld().takesNoHostWrites(1), "a failed flush: the LUN takes host writes");
    }
    childCheck(ld().ctrl->numPending == 0, "no slot taken");
    childCheck(t.GetLunZoneCount(1) != 0 && t.getLunIdentifier(1) == 101 && readsBack(1, 0, 4), "LUN 1 intact");
    // Round 2 gives these clusters data of their own, so the read that follows proves this write.
    writeClusters(1, 10, 2, 2);
    childCheck(readsBack(1, 10, 2, 2), "and usable");
    childCheck(!testsupport::postedToEventLog("LUN-DEL:"), "no deletion posted");
    std::_Exit(0);
}

TEST_F(LunDeleteTest, ABadLunNumberAnUnusedLunAWrongIdentifierOrAFailedFlushDeletesNothing)
{
    EXPECT_EXIT(refusalsChild(), ::testing::ExitedWithCode(0), "");
}

// Sixteen pending deletions fill the record; the lowest free slot is taken each time.
void fullChild()
{
    boot(true);
    CATLookupTable& t = clt();
    for (uint32_t i = 0; i < LunDelete::MAX_DEL_LUNS; ++i) {
        // The identifier changes with each pass: 7 at first, then 200 for the second pass and 214
        // for the sixteenth. deleteLun refuses a wrong one, so it is looked up each time.
        const uint16_t id = t.getLunIdentifier(kDeleted);
        childCheck(t.deleteLun(kDeleted, id) == StatusCode::Success, "deletion " + std::to_string(i));
        // No slot is freed meanwhile, as the background threads are held, so pass i has to land in
        // slot i.
        childCheck(ld().ctrl->pending[i] == 1 && ld().ctrl->numPending == i + 1, "slot " + std::to_string(i));
        unsigned long lun = 0;
        IOTracker iot(IOTracker::RW);
        // The loop depends on the new LUN getting number 3 again; otherwise the next pass would
        // have nothing to delete.
        childCheck(t.createLun(lun, kMaxLba, uint16_t(200 + i), iot) == StatusCode::Success && lun == kDeleted,
                   "LUN 3 made again");
        iot.commit();
    }
    // The last pass, i = 15, made the LUN with identifier 215. LUN number and identifier are thus
    // right, and the refusal can come from nothing but the lack of a free slot.
    childCheck(t.deleteLun(kDeleted, 215) == StatusCode::NoMoreLuns, "the 17th refused");
    const uint32_t stops = ClusterScavenger::GetInstance()->stopCalls();
    childCheck(ClusterScavenger::GetInstance()->resumeCalls() == stops, "the scavenger resumed");
    childCheck(t.GetLunZoneCount(kDeleted) != 0, "LUN 3 kept");
    childCheck(has(dump(), "version = 2, numPending = 16, cltDataLength = "), "sixteen pending: " + dump());
    std::_Exit(0);
}

TEST_F(LunDeleteTest, WithSixteenDeletionsPendingTheNextIsRefused)
{
    EXPECT_EXIT(fullChild(), ::testing::ExitedWithCode(0), "");
}

// A write of the deletion's transaction fails: memory is as before, nothing
// is committed, and the LUN is there after a restart.
void failedWriteChild()
{
    boot(true);
    writeClusters(kDeleted, 0, 8);
    CATLookupTable& t = clt();
    const std::vector<uint8_t> block = lunBlock(kDeleted);
    const uint32_t zones = t.GetLunZoneCount(kDeleted);
    // The three passes use the same LUN, one for each write that can be made to fail. A pass can
    // start only if the one before it left the LUN, its block and the slot as they were.
    for (uint32_t step = 1; step <= 3; ++step) {
        const std::string name = "write " + std::to_string(step);
        // Set anew for each pass, with the number of the write that is to fail.
        ld().failWriteOnce = step;
        childCheck(t.deleteLun(kDeleted, kDeletedId) == StatusCode::WriteError, name + " fails the deletion");
        childCheck(t.GetLunZoneCount(kDeleted) == zones && t.GetMaxLBA(kDeleted) == kMaxLba &&
                       lunBlock(kDeleted) == block,
                   name + ": LUN 3 restored in memory");
        childCheck(ld().ctrl->numPending == 0 && ld().ctrl->pending[0] == 0, name + ": the slot free");
        childCheck(readsBack(kDeleted, 0, 8), name + ": LUN 3 readable");
    }
    childCheck(!testsupport::postedToEventLog("LUN-DEL:"), "no deletion posted");
    // Clusters 8 and 9 follow the eight written at the start, so the restart expects ten. They
    // also show that the LUN takes writes after three failed deletions.
    writeClusters(kDeleted, 8, 2);
    cattest::settle();
    testsupport::powerCut();
}

void afterFailedWriteChild()
{
    boot(false);
    CATLookupTable& t = clt();
    childCheck(t.GetLunZoneCount(kDeleted) != 0 && t.GetMaxLBA(kDeleted) == kMaxLba, "LUN 3 on disk");
    childCheck(readsBack(kDeleted, 0, 10), "with its data");
    childCheck(ld().ctrl->numPending == 0, "no slot pending");
    std::_Exit(0);
}

TEST_F(LunDeleteTest, AFailedWriteOfTheDeletionLeavesTheLunPresentAndTheSlotFree)
{
    EXPECT_EXIT(failedWriteChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(afterFailedWriteChild(), ::testing::ExitedWithCode(0), "");
}

// ---- the record at load ----

void freshRecordChild()
{
    boot(true);
    const Zone0InfoTable::Zone0Entry& e = *cattest::z0it().GetEntry(kLunDel);
    CATLookupTable& t = clt();
    // One payload holds a LUN block rounded up to whole sectors. With 100 zones and a chunk map of
    // 1000 bytes, 1400 bytes become 1536.
    const uint32_t payload = (4 * t.catZonesPerLun + t.chunkMapSize + 511) / 512 * 512;
    childCheck(std::memcmp(e.userSignature, "LUN--DEL", 8) == 0 && e.version == 2, "entry 13 made");
    // One sector for the header and then a payload for each of the 16 slots; with payloads of 1536
    // bytes that is 25088.
    childCheck(e.length == 512 + 16 * payload, "of 16 payloads");
    const LunDeleteHeader h = headerOnRecord();
    childCheck(h.version == 2 && h.numPending == 0 && h.cltDataLength == payload, "an empty header");
    childCheck(h.CRC == LunDelete::HeaderCRC(h), "with its CRC");
    childCheck(dump() == "version = 2, numPending = 0, cltDataLength = " + std::to_string(payload) + "\n",
               "one line: " + dump());
    // Leaves one pending deletion in the record, so that the next start has something to lose when
    // the header is damaged.
    childCheck(t.deleteLun(kDeleted, kDeletedId) == StatusCode::Success, "LUN 3 deleted");
    testsupport::powerCut();
}

// A damaged header is made afresh: the pending deletion is lost.
void damagedRecordChild(int damage)
{
    boot(false);
    // Makes sure that the record loads with its slot before it is damaged; otherwise an empty
    // record later on would prove nothing.
    childCheck(ld().ctrl->numPending == 1, "the deletion pending");
    std::vector<uint8_t> b = readRecord(kLunDel, 512);
    // Case 0 leaves the stored CRC alone, so the changed pending count no longer matches it. The
    // other two change a field that the load judges by its value.
    if (damage == 0)
        b[12] ^= 1;  // numPending, under the CRC
    else if (damage == 1)
        cattest::put32(b, 0, 3);  // version
    else
        cattest::put32(b, 8, cattest::get32(b, 8) + 512);  // cltDataLength
    // For the version and the length the CRC is made to match again, so that the load gets past
    // the CRC and has to object to the field itself.
    if (damage != 0)
        cattest::put32(b, 4, cattest::crcWithout(b, 352, 4));
    writeRecord(kLunDel, b);
    cattest::settle();
    testsupport::powerCut();
}

void recreatedChild()
{
    boot(false);
    childCheck(ld().ctrl->numPending == 0 && ld().ctrl->pending[0] == 0, "nothing pending");
    const LunDeleteHeader h = headerOnRecord();
    childCheck(h.version == 2 && h.numPending == 0 && h.CRC == LunDelete::HeaderCRC(h), "an empty header on disk");
    childCheck(cattest::z0it().GetEntry(kLunDel)->version == 2, "entry 13 of version 2");
    // The loss is confined to the delete record. The lookup table is a record of its own and
    // already lacks the LUN, so a fresh header does not bring it back.
    childCheck(clt().GetLunZoneCount(kDeleted) == 0, "LUN 3 stays deleted");
    std::_Exit(0);
}

TEST_F(LunDeleteTest, AFirstLoadMakesAnEmptyRecordAndADamagedOneIsMadeAfresh)
{
    // Damage 2 is absent here because a wrong payload length stops the load instead of leading to
    // a new record; it has its own case below. Each round begins with cleared disks.
    for (int damage : {0, 1}) {
        SCOPED_TRACE(damage == 0 ? "bad CRC" : "bad version");
        EXPECT_EXIT(freshRecordChild(), ::testing::KilledBySignal(SIGKILL), "");
        EXPECT_EXIT(damagedRecordChild(damage), ::testing::KilledBySignal(SIGKILL), "");
        EXPECT_EXIT(recreatedChild(), ::testing::ExitedWithCode(0), "");
    }
}

// The map goes and comes back as a pack unload and load do it: the scavenger,
// whose pass reads the map, goes before it and comes back after it.
StatusCode unloadMap()
{
    (void)ClusterScavenger::GetInstance()->UnloadDiskPack();
    return cattest::catm().UnloadDiskPack();
}
StatusCode loadMap()
{
    // The map's status is kept and returned after the scavenger has been loaded; the scavenger's
    // own result is ignored.
    const StatusCode rc = cattest::catm().LoadDiskPack();
    (void)ClusterScavenger::GetInstance()->LoadDiskPack();
    return rc;
}

// The thread lives from the map's load to its unload; a load reads the slots again.
void unloadChild()
{
    boot(true);
    childCheck(clt().deleteLun(kDeleted, kDeletedId) == StatusCode::Success, "LUN 3 deleted");
    // Spawned at 251; its job sets the task's priority from its first pause on.
    const TASK_ID task = taskNameToId("LUNDelete");
    // The task id is kept so that the check after the unload asks about this very task and not
    // just about its name.
    childCheck(task != ERROR, "LUNDelete runs");
    childCheck(unloadMap() == StatusCode::Success, "the map unloaded");
    childCheck(taskIdVerify(task) != OK && ld().taskId == 0, "the thread gone");
    childCheck(dump() == "NOT INITIALISED, NO STATE\n", "nothing loaded: " + dump());
    // 102 is the right identifier of LUN 2, so the refusal comes from the unloaded record and not
    // from a mismatch.
    childCheck(clt().deleteLun(2, 102) == StatusCode::DiskPackNotLoaded, "no deletion without the record");
    childCheck(loadMap() == StatusCode::Success, "the map loaded again");
    // The unload dropped the state in memory, so the slot can have come from nowhere but the
    // record.
    childCheck(ld().ctrl->numPending == 1 && ld().ctrl->slots[0].lunNumber == kDeleted, "slot 0 read again");
    childCheck(taskNameToId("LUNDelete") != ERROR, "a thread again");
    std::_Exit(0);
}

TEST_F(LunDeleteTest, AnUnloadStopsTheThreadAndTheNextLoadReadsThePendingSlotsAgain)
{
    EXPECT_EXIT(unloadChild(), ::testing::ExitedWithCode(0), "");
}

uint32_t lunDeleteJobs()
{
    Sched& sched = *Sched::GetInstance();
    // The job chain is shared with the scheduler, so its lock is held for the whole walk and let
    // go when the function returns.
    LockObject::ExclusiveLockInstance hold(&sched.chainLock);
    uint32_t n = 0;
    for (const JobControlBlock* job : sched.anchor)
        n += job->name == "LUNDelete" ? 1 : 0;
    return n;
}

// The held thread is deleted where it stands; an exit asked for is not undone
// by a deletion made meanwhile.
void heldThreadChild()
{
    boot(true);
    for (int round = 0; round < 2; ++round) {
        const std::string name = "round " + std::to_string(round);
        // The exit is asked for before the deletion, so the check after it shows whether the
        // deletion has overwritten the command.
        ld().threadCommand.store(LunDelete::CmdExit);
        // The reload does not bring LUN 3 back, so the second round needs another LUN.
        const uint32_t lun = round == 0 ? kDeleted : 2;
        childCheck(clt().deleteLun(lun, clt().getLunIdentifier(lun)) == StatusCode::Success, name + ": deleted");
        childCheck(ld().threadCommand.load() == LunDelete::CmdExit, name + ": the exit stands");
        childCheck(unloadMap() == StatusCode::Success, name + ": unloaded");
        // A job left behind by the first round would show up here, and in the second round's count
        // as well.
        childCheck(lunDeleteJobs() == 0, name + ": no job left registered");
        childCheck(loadMap() == StatusCode::Success, name + ": loaded again");
    }
    std::_Exit(0);
}

TEST_F(LunDeleteTest, AHeldThreadLeavesNoJobBehindAndAnExitStandsThroughADeletion)
{
    EXPECT_EXIT(heldThreadChild(), ::testing::ExitedWithCode(0), "");
}

// A payload size other than the lookup table's LUN block cannot be worked with.
TEST_F(LunDeleteTest, AGoodHeaderWhosePayloadSizeDiffersFromTheGeometryIsFatalAtLoad)
{
    // Version and CRC are good in this record, so the differing length is the one thing the load
    // can trip over. The death has to come with the assertion's own text.
    EXPECT_EXIT(freshRecordChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(damagedRecordChild(2), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_DEATH(boot(false), "Assertion failed: tmpCltDataSize");
}

// ---- dump and perf ----

TEST(LunDeleteRecord, ANotLoadedRecordDumpsOneLineAndResetPerfLeavesTheMinimumHigh)
{
    // boot() is called in the child processes of the death tests, so in this process the record
    // has not been loaded.
    EXPECT_EQ(dump(), "NOT INITIALISED, NO STATE\n");
    PerfAccumulator& a = ld().perfAccumulator;
    // One sample makes count, total, minimum and maximum differ from their reset values, so the
    // checks below show that the reset took place.
    a.AddSample(5);
    ld().PerfInfo(std::cout, false, true);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.total, 0u);
    // The minimum is reset to the highest value so that the next sample replaces it; at 0 it would
    // stay 0 whatever was measured.
    EXPECT_EQ(a.minimum, 0xFFFFFFFFu);
    EXPECT_EQ(a.maximum, 0u);
    std::ostringstream out;
    ld().PerfInfo(out, true, false);
    // rfind with position 0 can match at the very start and nowhere else, so this tests that the
    // output begins with the heading.
    EXPECT_EQ(out.str().rfind("LunDelete scavenge loop timings: \n", 0), 0u) << out.str();
}

}  // namespace
