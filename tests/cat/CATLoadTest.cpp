// The lookup table's record "CATLooku": made with a new pack and read back by
// a restart, the header checks, LUN creation and the LUN report, and the
// conversion of a version-2 record, started afresh or resumed.

#include "cat/catlookuptable/CATLookupTable.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "CATTestSupport.h"
#include "host/HRManager.h"
#include "zone/ZoneManager.h"

namespace {

using namespace cattest;

// 0x017E is 382: the header ends with the two-byte next identifier at 380. The CRC covers these
// bytes and not the rest of the first sector.
constexpr uint32_t kHeaderLength = 0x017E;
// Bits of the flags word at offset 272 of the header, which can be set together: the resumed
// conversion below starts from 3.
constexpr uint32_t kInProgress = 2;
constexpr uint32_t kRecoveryWritten = 1;

// The record's geometry from the pack's, worked out here apart from the table.
struct Geometry
{
    uint32_t entriesPerZone;
    uint32_t slots;  // Z
    uint32_t chunks;
    uint32_t lunBlock;
    uint32_t recordSize;
};

Geometry geometry()
{
    Geometry g{};
    // A 512-byte sector holds 73 entries of 7 bytes, with one byte left over.
    g.entriesPerZone = 73 * (SystemDrivePackInfo.GetZoneSize() / 512);
    // Sized for the largest LUN, 16 TiB, in units of 1024 clusters of 4 KiB: 2^22 units. With
    // regions of 0xD20000 bytes a zone has 47093760 entries or 45990 units, so 4194304 / 45990
    // gives 91, and the 1 added for the remainder makes 92.
    g.slots = uint32_t(((1ull << 18) * 16) / (g.entriesPerZone / 1024) + 1);
    // The comparison is strict, so regions of exactly 0xD20000 bytes still get 1536 chunks.
    g.chunks = SystemDrivePackInfo.GetRegionSize() > 0xD20000 ? 3840 : 1536;
    // Each LUN's block is a list of four-byte zone numbers followed by one bit per chunk, rounded
    // up to whole sectors. For 92 slots of 1536 chunks that is 368 + 17664 = 18032 bytes, rounded
    // to 18432; sixteen of them and the header sector make 295424.
    g.lunBlock = (4 * g.slots + g.chunks * g.slots / 8 + 511) / 512 * 512;
    g.recordSize = 512 + 16 * g.lunBlock;
    return g;
}

uint64_t maxLbaOf(const std::vector<uint8_t>& r, uint32_t lun)
{
    // The maximum LBA is stored in two places: the low half in the LUN's 16-byte descriptor, the
    // high half in a separate array at 284. For LUN 1 these are offsets 44 and 288.
    return le32(r, 16 + 16 * lun + 12) | (uint64_t(le32(r, 284 + 4 * lun)) << 32);
}

class CATLoadTest : public CATTest
{
};

void geometryOfSmallRegions()
{
    // The geometry is computed from the pack's global sizes, so these must be set before
    // `ComputeGeometry`. No pack is booted, and the changed globals vanish with the child process.
    SystemDrivePackInfo.SetClusterSizeBits(12);
    SystemDrivePackInfo.SetRegionSize(0xD20000);
    SystemDrivePackInfo.SetZoneSize(24 * 0xD20000);
    CATLookupTable table;
    table.ComputeGeometry();
    const Geometry g = geometry();
    childCheck(g.recordSize == 295424 && table.recordSize == 295424, "record of 0xD20000 regions");
    childCheck(table.catZonesPerLun == g.slots && g.slots == 92 && table.chunksPerZone == 1536, "92 slots of 1536 chunks");
    std::_Exit(0);
}

TEST(CATLoadGeometry, RegionsOf0xD20000GiveARecordOf295424Bytes)
{
    EXPECT_EXIT(geometryOfSmallRegions(), ::testing::ExitedWithCode(0), "");
}

void child1()
{
    boot(true);
    childCheck(clt().diskPackLoaded, "the table loaded");
    const Geometry g = geometry();
    std::ostringstream line;
    line << "CLT: maxLuns 16 MAX_DEFAULT_LBA 0x00000000ffffff77 num of zones for each CLT " << g.slots;
    childCheck(testsupport::postedToEventLog(line.str()), "the creation line: " + line.str());
    childCheck(!testsupport::postedToEventLog("CLT: Wrote recovery sectors"), "no owner record");
    // The next child boots from the disks this one leaves behind, and `_Exit` runs no destructors,
    // so the pack is settled before the process ends.
    settle();
    std::_Exit(0);
}

void child2()
{
    boot(false);
    const Geometry g = geometry();
    // The literal size holds for this region size alone. On other packs the record is measured
    // against `geometry()`.
    if (SystemDrivePackInfo.GetRegionSize() == 0xD20000)
        childCheck(g.recordSize == 295424, "record size of 0xD20000 regions");
    const Entry* e = z0it().GetEntry(3);
    childCheck(e->length == g.recordSize && e->version == 4 && std::memcmp(e->userSignature, "CATLooku", 8) == 0,
               "entry 3");
    const std::vector<uint8_t> r = readRecord(3);
    childCheck(std::memcmp(r.data(), "CATLooku", 8) == 0, "signature");
    childCheck(le16(r, 8) == kHeaderLength && le16(r, 10) == 4 && le32(r, 12) == 16, "length, version, LUNs");
    // The sixteen descriptors of 16 bytes start at 16 and end at 272, where the flags word begins.
    // A zone count of 0 in the first word marks a free LUN, yet its number and default size are
    // already filled in.
    for (uint32_t l = 0; l < 16; ++l) {
        const std::string lun = "LUN " + std::to_string(l);
        childCheck(le32(r, 16 + 16 * l) == 0 && le32(r, 16 + 16 * l + 4) == 0, lun + " free");
        childCheck(le32(r, 16 + 16 * l + 8) == l, lun + " number");
        childCheck(maxLbaOf(r, l) == 0xFFFFFF77ull, lun + " default maximum LBA");
        childCheck(le16(r, 348 + 2 * l) == 0, lun + " no identifier");
    }
    childCheck(le16(r, 380) == 1000, "next identifier");
    childCheck(le32(r, 272) == kRecoveryWritten, "owner records done");
    childCheck(le32(r, 276) == g.chunks, "chunks per zone");
    // The CRC field lies inside the range it protects, so the expected value has to be worked out
    // with that field left out.
    childCheck(le32(r, 280) == crcWithout(r, kHeaderLength, 280), "CRC of bytes 0-381 at 280");
    // What follows the header is the rest of its sector and then the zone lists and bitmaps. Zero
    // there means that no LUN has a CAT zone or a used chunk yet.
    for (uint32_t i = 382; i < r.size(); ++i)
        childCheck(r[i] == 0, "zero at " + std::to_string(i));
    childCheck(clt().catZonesPerLun == g.slots && clt().lunBlockSize == g.lunBlock, "the table's geometry");
    for (uint32_t l = 0; l < 16; ++l)
        childCheck(clt().lbaLimit[l] == 0xFFFFFF77ull + 128, "LBA limit with the slack");
    std::_Exit(0);
}

// The second child is a new process, so what it checks must have come from the disks and not from
// tables the first one still held in memory.
TEST_F(CATLoadTest, ANewPackHoldsAnEmptyVersionFourRecordThatARestartReadsFromDisk)
{
    EXPECT_EXIT(child1(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(child2(), ::testing::ExitedWithCode(0), "");
}

void child3()
{
    boot(true);
    const std::vector<uint8_t> good = readRecord(3, 512);
    // Tries one damaged header. The table is unloaded first so that the load really reads the
    // record again, and the good header is put back afterwards, so the cases do not build on one
    // another.
    auto loadWith = [&](const std::function<void(std::vector<uint8_t>&)>& change) {
        catm().UnloadDiskPack();
        std::vector<uint8_t> r = good;
        change(r);
        writeRecord(3, r);
        const StatusCode rc = catm().LoadDiskPack();
        std::vector<uint8_t> back = good;
        writeRecord(3, back);
        return rc;
    };
    // These four bytes lie inside the CRC's range too, yet the result is the layout status: the
    // LUN count is judged before the CRC.
    for (uint32_t at = 12; at < 16; ++at)
        childCheck(loadWith([at](std::vector<uint8_t>& r) { r[at] ^= uint8_t(1u << (at % 8)); }) ==
                       StatusCode::LayoutMismatch,
                   "a flipped bit in the LUN count at " + std::to_string(at));
    // The flipped bit moves with the offset, bit 0 at 16 up to bit 7 at 23 and then round again.
    // The range includes the stored CRC at 280, whose own damage must be noticed as well.
    for (uint32_t at = 16; at < kHeaderLength; ++at)
        childCheck(loadWith([at](std::vector<uint8_t>& r) { r[at] ^= uint8_t(1u << (at % 8)); }) ==
                       StatusCode::BadMetadataCRC,
                   "a flipped bit at " + std::to_string(at));
    childCheck(!catm().isLoaded() && !clt().diskPackLoaded && clt().record == nullptr,
               "a refused load leaves nothing loaded");
    // 382 is the first byte the CRC does not cover and 511 the last of the sector, so damage there
    // goes unnoticed and the load succeeds.
    for (uint32_t at : {kHeaderLength, 400u, 511u})
        childCheck(loadWith([at](std::vector<uint8_t>& r) { r[at] ^= 0x04; }) == StatusCode::Success,
                   "a flipped bit past the header at " + std::to_string(at));
    const struct
    {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        StatusCode expected;
    } cases[] = {
        // Kept as it always was: a version it does not know loads when its CRC holds.
        {"unknown version, good CRC",
         [](std::vector<uint8_t>& r) {
             // The CRC is made anew after the change. Otherwise the load would be refused for the
             // CRC and would say nothing about the version.
             put16(r, 10, 7);
             put32(r, 280, crcWithout(r, kHeaderLength, 280));
         },
         StatusCode::Success},
        {"fifteen LUNs, good CRC",
         [](std::vector<uint8_t>& r) {
             put32(r, 12, 15);
             put32(r, 280, crcWithout(r, kHeaderLength, 280));
         },
         StatusCode::LayoutMismatch},
        {"header length past the sector", [](std::vector<uint8_t>& r) { put16(r, 8, 0x817E); },
         StatusCode::BadMetadata},
        {"foreign signature", [](std::vector<uint8_t>& r) { r[0] = 'X'; }, StatusCode::CorruptedZone0Entry},
    };
    for (const auto& c : cases)
        childCheck(loadWith(c.change) == c.expected, c.name);
    // The last case was refused, so nothing is loaded at this point. Success here also shows that
    // the helper restored the header.
    childCheck(catm().LoadDiskPack() == StatusCode::Success, "the good record loads again");
    std::_Exit(0);
}

TEST_F(CATLoadTest, TheHeaderChecksRefuseWhatTheyCanSeeAndLoadTheRest)
{
    EXPECT_EXIT(child3(), ::testing::ExitedWithCode(0), "");
}

void child4()
{
    boot(true);
    const struct
    {
        uint64_t maxLba;
        unsigned long lun;
        uint16_t id;
    } made[] = {{0xFFFFFF77ull, 0, 1000}, {2930276351ull, 1, 1001}};
    for (const auto& m : made) {
        // 99 is no valid LUN number, so the comparison below can hold only if `createLun` stored
        // its choice.
        unsigned long lun = 99;
        IOTracker t(IOTracker::RW);
        // An identifier argument of 0 asks for the next free one, hence 1000 and then 1001.
        childCheck(clt().createLun(lun, m.maxLba, 0, t) == StatusCode::Success, "created");
        t.commit();
        childCheck(lun == m.lun && clt().getLunIdentifier(uint32_t(lun)) == m.id, "LUN and identifier");
        childCheck(clt().lbaLimit[lun] == m.maxLba + 128, "LBA limit");
        childCheck(clt().HasLunBeenUsed(uint32_t(lun)), "in use");
    }
    childCheck(clt().GetNextUniqueId() == 1002, "next identifier");
    // The zone-list length holds 16 TiB of clusters and no more.
    unsigned long lun = 0;
    IOTracker t(IOTracker::RW);
    // 16 TiB are 2^35 sectors of 512 bytes, so this is one past the limit. The size is judged
    // before an identifier is drawn, which is why 1002 is still the next one below.
    childCheck(clt().createLun(lun, (1ull << 35) + 1, 0, t) == StatusCode::CATM_LBAOutOfRange, "too large");
    childCheck(!clt().HasLunBeenUsed(2) && clt().GetNextUniqueId() == 1002, "nothing taken");
    // The formula is that of the 16 TiB slot count with 2 in place of 16: with 45990 units per
    // zone, 524288 / 45990 gives 11, and 1 more makes 12.
    childCheck(clt().GetLunZoneCount(0) == uint32_t((1ull << 18) * 2 / (clt().catEntriesPerZone / 1024) + 1),
               "zones of a 2 TiB LUN");
    // A LUN number past the last is answered with "not in use".
    childCheck(!clt().HasLunBeenUsed(16), "no LUN 16");
    settle();
    std::_Exit(0);
}

void child5()
{
    boot(false);
    // The report runs up to and including this number, so three LUNs are listed. LUN 2 has not
    // been created and shows identifier 0 and the default size.
    HRManager::GetInstance()->mMaxLun = 2;
    std::ostringstream out;
    clt().reportLuns(out);
    // The sizes are cut after two decimals, not rounded: 4294967159 sectors fall just short of 2
    // TiB and show as 1.99.
    const std::string expected = "CONFIGURED LUNS\n===============\n"
                                 "LUN #0\t: ID 1000\t: 1.99TiB\t(0xffffff77 / 4294967159 sectors)\n"
                                 "LUN #1\t: ID 1001\t: 1.36TiB\t(0xaea877ff / 2930276351 sectors)\n"
                                 "LUN #2\t: ID 0\t: 1.99TiB\t(0xffffff77 / 4294967159 sectors)\n";
    childCheck(out.str() == expected, "report: " + out.str());
    childCheck(clt().lbaLimit[1] == 2930276351ull + 128, "LBA limit after the restart");
    childCheck(clt().HasLunBeenUsed(0) && clt().HasLunBeenUsed(1) && !clt().HasLunBeenUsed(2), "in use");
    // A caller's identifier is stored unchecked and leaves the next one alone.
    unsigned long lun = 0;
    IOTracker t(IOTracker::RW);
    // Identifier 1000 already belongs to LUN 0, so this call shows that a duplicate passes. Since
    // the caller brought its own, the counter stays at 1002.
    childCheck(clt().createLun(lun, 0x7FFFFFFF, 1000, t) == StatusCode::Success && lun == 2, "LUN 2");
    childCheck(clt().getLunIdentifier(2) == 1000 && clt().GetNextUniqueId() == 1002, "caller's identifier");
    childCheck(clt().EnsureLUNsInit(16) == StatusCode::InternalError, "LUN 16 refused");
    for (uint32_t l = 3; l < 16; ++l)
        childCheck(clt().createLun(lun, 0x7FFFFFFF, 0, t) == StatusCode::Success && lun == l, "fills up");
    // When no LUN is free the output argument is still written: 16, one past the last valid
    // number. Callers must look at the status before using it.
    childCheck(clt().createLun(lun, 0x7FFFFFFF, 0, t) == StatusCode::NoMoreLuns && lun == 16, "none free");
    t.commit();
    std::_Exit(0);
}

TEST_F(CATLoadTest, CreatedLunsTakeTheNextIdentifiersAndARestartReportsThem)
{
    EXPECT_EXIT(child4(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(child5(), ::testing::ExitedWithCode(0), "");
}

void child6()
{
    boot(true);
    unsigned long lun = 0;
    // The record's entry pointed at a zone that does not exist: its writes fail.
    Entry* e = z0it().GetEntry(3);
    // The real zone is remembered and put back right after the failed call, since the second
    // create has to be able to write the record.
    const uint32_t zone = e->zone;
    e->zone = 40000;
    IOTracker t(IOTracker::RW);
    childCheck(clt().createLun(lun, 0xFFFFFF77ull, 0, t) == StatusCode::InvalidZoneNumber, "the write fails");
    e->zone = zone;
    childCheck(!clt().HasLunBeenUsed(0) && clt().GetMaxLBA(0) == SystemDrivePackInfo.GetMaxDefaultLBA(),
               "LUN 0 free in memory");
    // The failed write undoes the LUN but not the counter, so 1000 is skipped. A size refusal, by
    // contrast, draws no identifier.
    childCheck(clt().GetNextUniqueId() == 1001, "identifier used up");
    IOTracker t2(IOTracker::RW);
    childCheck(clt().createLun(lun, 0xFFFFFF77ull, 0, t2) == StatusCode::Success && lun == 0, "again");
    childCheck(clt().getLunIdentifier(0) == 1001, "the next identifier");
    t2.commit();
    std::_Exit(0);
}

TEST_F(CATLoadTest, AFailedCreateLeavesTheLunFreeAndUsesItsIdentifierUp)
{
    EXPECT_EXIT(child6(), ::testing::ExitedWithCode(0), "");
}

void ensureChild1()
{
    boot(true);
    // LUN 0 and LUN 2 in use, LUN 1 free again after a failed create.
    unsigned long lun = 0;
    for (unsigned long want : {0ul, 1ul, 2ul}) {
        IOTracker t(IOTracker::RW);
        childCheck(clt().createLun(lun, 0x7FFFFFFF, 0, t) == StatusCode::Success && lun == want, "created");
        t.commit();
    }
    // A zone count of 0 is what makes a LUN free, so clearing it stands for the failed create and
    // leaves a gap between two LUNs in use.
    clt().SetLunZoneCount(1, 0);
    const uint32_t slots = clt().GetLunZoneCount(0);
    childCheck(slots == clt().GetLunZoneCount(2) && slots >= 1, "slots of a 1 TiB LUN");
    // The argument is the last LUN to look at, inclusive. LUN 0 gets its zones, LUN 1 is passed
    // over as free, and LUN 2 is in use but beyond the bound.
    childCheck(clt().EnsureLUNsInit(1) == StatusCode::Success, "LUNs up to 1");
    for (uint32_t s = 0; s < clt().catZonesPerLun; ++s) {
        // The slots are filled from 0 up to the LUN's own zone count. The list has room for the
        // largest LUN, and the slots past the count must stay 0.
        childCheck((clt().zoneList[0][s] != 0) == (s < slots), "LUN 0 slot " + std::to_string(s));
        childCheck(clt().zoneList[1][s] == 0 && clt().zoneList[2][s] == 0, "LUNs 1 and 2 untouched");
    }
    childCheck(testsupport::postedToEventLog("CLT: created CAT zone 0(ZN:"), "creation posted");
    settle();
    std::_Exit(0);
}

void ensureChild2()
{
    boot(false);
    childCheck(clt().zoneList[0][0] != 0, "the zone list survives");
    unsigned long z = clt().zoneList[0][0];
    IOTracker t(IOTracker::READ_ONLY);
    childCheck(ZoneManager::GetInstance()->IsMetadata(z, t) && ZoneManager::GetInstance()->IsMirrorOnly(z, t),
               "a mirror-only metadata zone");
    // The zones were made in the current form, so the load must find nothing to convert in them.
    childCheck(!testsupport::postedToEventLog("CLT: upgrade zones to"), "nothing to change at the load");
    std::_Exit(0);
}

TEST_F(CATLoadTest, EnsureLunsInitMakesTheMissingZonesOfTheLunsInUse)
{
    // Room for the LUN's CAT zones.
    createImages({2, 3, 4}, kDiskBytes);
    EXPECT_EXIT(ensureChild1(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(ensureChild2(), ::testing::ExitedWithCode(0), "");
}

// ---- the conversion of a version-2 record ----

// Old-format geometry for LUN 0 of the default size (T = 2).
struct OldLayout
{
    uint32_t slots;  // Z0
    uint32_t mapBytes;
    uint32_t block;
    uint32_t area;  // D0
};

OldLayout oldLayout(const Geometry& g)
{
    OldLayout o{};
    // The old list had room for a 2 TiB LUN, 12 slots with small regions, where the new one has
    // 92.
    o.slots = uint32_t(((1ull << 18) * 2) / (g.entriesPerZone / 1024) + 1);
    // On packs with larger regions the old bitmap was already sized by the new slot count, while
    // its zone list was still the short one.
    const uint32_t mapSlots = SystemDrivePackInfo.GetRegionSize() > 0xD20000 ? g.slots : o.slots;
    o.mapBytes = mapSlots * g.chunks / 8;
    o.block = 4 * o.slots + o.mapBytes;
    // The old blocks follow one another unrounded and just their sum is rounded up to a sector.
    // With small regions a block is 48 + 2304 = 2352 bytes, sixteen are 37632, and the area is
    // 37888.
    o.area = (16 * o.block + 511) / 512 * 512;
    return o;
}

// A version-2 header over the current one: LUNs 0, 1 and 3 with zone counts,
// LUN 3's zone list all zero; the old LUN area with zone lists and bitmaps.
void makeVersionTwo(const Geometry& g, const OldLayout& o, std::vector<uint8_t>& header, std::vector<uint8_t>& area)
{
    // The current header serves as the base, so entry 3 must still hold the record of the new pack
    // when this runs. Callers replace that entry afterwards.
    header = readRecord(3, 512);
    put16(header, 10, 2);
    put32(header, 272, kRecoveryWritten);
    put32(header, 276, g.chunks);
    put16(header, 380, 0);
    for (uint32_t l : {0u, 1u, 3u})
        put32(header, 16 + 16 * l, 2);
    // Done last, because the changes above all fall within the bytes the CRC covers.
    put32(header, 280, crcWithout(header, kHeaderLength, 280));
    area.assign(o.area, 0);
    for (uint32_t l : {0u, 1u}) {
        uint8_t* block = area.data() + l * o.block;
        const uint32_t zones[2] = {7 + l, 0};
        std::memcpy(block, zones, sizeof zones);
        // The first and the last byte of the bitmap are marked, the first differently per LUN. A
        // conversion that mixes up LUNs, copies too little or uses the wrong stride then loses a
        // mark.
        block[4 * o.slots] = uint8_t(0x81 + l);
        block[4 * o.slots + o.mapBytes - 1] = 0x40;
    }
}

// The converted record: identifiers 1000 + L, next 1016, zone lists and
// bitmaps in their new places, LUN 3 free, entry 13 erased.
void checkConverted(const Geometry& g, const OldLayout& o)
{
    const Entry* e = z0it().GetEntry(3);
    childCheck(e->version == 4 && e->length == g.recordSize, "entry 3 of version 4");
    // The copy is gone; the load made the deletion record in its place.
    const Entry* d = z0it().GetEntry(13);
    childCheck(d->version == 2 && std::memcmp(d->userSignature, "LUN--DEL", 8) == 0 &&
                   d->length == g.recordSize,
               "entry 13 erased and made again as the deletion record");
    const std::vector<uint8_t> r = readRecord(3);
    childCheck(le16(r, 10) == 4 && (le32(r, 272) & kInProgress) == 0, "version 4, done");
    childCheck(le32(r, 276) == g.chunks && le32(r, 280) == crcWithout(r, kHeaderLength, 280),
               "chunks " + std::to_string(le32(r, 276)) + " and CRC");
    // Sixteen identifiers are given out, free LUNs included: 1000 to 1015, so 1016 comes next.
    childCheck(le16(r, 380) == 1016, "next identifier 1016");
    for (uint32_t l = 0; l < 16; ++l) {
        childCheck(le16(r, 348 + 2 * l) == 1000 + l, "identifier of LUN " + std::to_string(l));
        childCheck(le32(r, 16 + 16 * l + 4) == 0, "reserved word");
    }
    // LUN 3 came in with a count of 2 but an empty zone list. The conversion takes that as not in
    // use and sets the count to 0, while LUNs 0 and 1 keep theirs.
    childCheck(le32(r, 16) == 2 && le32(r, 32) == 2 && le32(r, 16 + 16 * 3) == 0, "zone counts");
    for (uint32_t l : {0u, 1u}) {
        const size_t block = 512 + size_t(l) * g.lunBlock;
        childCheck(le32(r, block) == 7 + l && le32(r, block + 4) == 0, "zone list of LUN " + std::to_string(l));
        // The bitmap starts behind the longer new zone list, with small regions at 368 instead of
        // 48. Its bytes keep their order, so the last old byte is still found at `mapBytes - 1`.
        childCheck(r[block + 4 * g.slots] == 0x81 + l && r[block + 4 * g.slots + o.mapBytes - 1] == 0x40,
                   "bitmap of LUN " + std::to_string(l));
    }
    childCheck(clt().diskPackLoaded && clt().zoneList[1][0] == 8, "loaded with the new layout");
    childCheck(testsupport::postedToEventLog("CLT: Successfully upgraded zone0 user area to version 4"),
               "upgrade posted");
}

// A new pack whose lookup-table record is unloaded and a version-2 image made.
struct VersionTwo
{
    Geometry g;
    OldLayout o;
    std::vector<uint8_t> header;
    std::vector<uint8_t> area;
};

VersionTwo startVersionTwo()
{
    boot(true);
    VersionTwo v;
    v.g = geometry();
    v.o = oldLayout(v.g);
    // The table has to let go of its record before the tests replace it on disk, and the load
    // under test must start from an unloaded table.
    catm().UnloadDiskPack();
    // A pack of that age has no deletion record yet.
    {
        IOTracker t(IOTracker::RW);
        z0it().EraseEntry(13, t);
        t.commit();
    }
    makeVersionTwo(v.g, v.o, v.header, v.area);
    return v;
}

void child7()
{
    VersionTwo v = startVersionTwo();
    const Geometry& g = v.g;
    const OldLayout& o = v.o;
    std::vector<uint8_t>& header = v.header;
    std::vector<uint8_t>& area = v.area;
    IOTracker t(IOTracker::RW);
    z0it().EraseEntry(3, t);
    // The old record has another length than the current one, so the entry is erased and created
    // again at the old size and version before its header and LUN area are written.
    z0it().CreateEntry(3, 2, 512 + o.area, sig("CATLooku"), t);
    t.commit();
    writeRecord(3, header);
    writeRecord(3, area, 512);
    childCheck(catm().LoadDiskPack() == StatusCode::Success, "converted and loaded");
    checkConverted(g, o);
    std::_Exit(0);
}

TEST_F(CATLoadTest, AVersionTwoRecordConvertsToVersionFour)
{
    EXPECT_EXIT(child7(), ::testing::ExitedWithCode(0), "");
}

void child8()
{
    VersionTwo v = startVersionTwo();
    const Geometry& g = v.g;
    const OldLayout& o = v.o;
    std::vector<uint8_t>& header = v.header;
    std::vector<uint8_t>& area = v.area;
    // What the conversion leaves once the flagged header is written:
    // the old area copied to entry 13, entry 3 made afresh at its new
    // length holding only the header.
    IOTracker t(IOTracker::RW);
    // Version 0 sets the conversion's copy apart from a real deletion record, which has the same
    // signature but version 2.
    z0it().CreateEntry(13, 0, o.area, sig("LUN--DEL"), t);
    z0it().EraseEntry(3, t);
    z0it().CreateEntry(3, 4, g.recordSize, sig("CATLooku"), t);
    t.commit();
    writeRecord(13, area);
    // The new LUN area is filled with junk, so correct zone lists and bitmaps after the restart
    // can only have come from the copy in entry 13.
    std::vector<uint8_t> junk(g.recordSize - 512, 0xA5);
    writeRecord(3, junk, 512);
    put16(header, 10, 4);
    // The header already says version 4, so the in-progress bit is what tells the next load that
    // the LUN area behind it is not yet valid.
    put32(header, 272, kRecoveryWritten | kInProgress);
    put32(header, 276, g.chunks);
    put32(header, 280, crcWithout(header, kHeaderLength, 280));
    writeRecord(3, header);
    settle();
    std::_Exit(0);
}

void child9()
{
    // The restart has to finish the conversion by itself. The layouts are worked out again because
    // this process shares no memory with the one that set the pack up.
    boot(false);
    const Geometry g = geometry();
    checkConverted(g, oldLayout(g));
    std::_Exit(0);
}

TEST_F(CATLoadTest, AConversionStoppedAfterTheInProgressHeaderResumesFromTheCopy)
{
    EXPECT_EXIT(child8(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(child9(), ::testing::ExitedWithCode(0), "");
}

void child10()
{
    VersionTwo v = startVersionTwo();
    const Geometry& g = v.g;
    const OldLayout& o = v.o;
    std::vector<uint8_t>& header = v.header;
    std::vector<uint8_t>& area = v.area;
    IOTracker t(IOTracker::RW);
    // Entry 13 is taken by a version-2 record of 4096 bytes, which the conversion may not
    // overwrite. It has no place for its copy and must give up before touching entry 3.
    z0it().CreateEntry(13, 2, 4096, sig("LUN--DEL"), t);
    z0it().EraseEntry(3, t);
    z0it().CreateEntry(3, 2, 512 + o.area, sig("CATLooku"), t);
    t.commit();
    writeRecord(3, header);
    writeRecord(3, area, 512);
    childCheck(catm().LoadDiskPack() == StatusCode::CorruptedZone0Entry, "refused");
    childCheck(z0it().GetEntry(3)->version == 2 && z0it().GetEntry(13)->version == 2, "both entries as they were");
    childCheck(readRecord(3, 512) == header, "the old header as it was");
    // Blocks laid out for another chunk count than the load reads them with.
    {
        // Entry 13 is freed so that the next refusal can be caused by the chunk count alone.
        IOTracker e(IOTracker::RW);
        z0it().EraseEntry(13, e);
        e.commit();
    }
    std::vector<uint8_t> other = header;
    // The other of the two known chunk counts is used, with a matching CRC, so the header is sound
    // in itself and merely disagrees with the pack's region size.
    put32(other, 276, g.chunks == 3840 ? 1536 : 3840);
    put32(other, 280, crcWithout(other, kHeaderLength, 280));
    writeRecord(3, other);
    childCheck(catm().LoadDiskPack() == StatusCode::BadMetadata, "other chunk count refused");
    // Length 0 means entry 13 is unused: the count is refused before the copy is started, so
    // neither entry changes.
    childCheck(z0it().GetEntry(13)->length == 0 && readRecord(3, 512) == other, "nothing written");
    std::_Exit(0);
}

TEST_F(CATLoadTest, AConversionThatCannotFitWritesNothing)
{
    EXPECT_EXIT(child10(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
