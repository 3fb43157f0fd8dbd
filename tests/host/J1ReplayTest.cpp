// The replay of the safe tags at pack load, on a loaded pack with the map and
// one LUN: safe areas are planted in PSRAM past the code under test (links,
// lengths, buffers and masks damaged as a table says), then the load's three
// steps run as the pack load runs them and what reached the disks is read
// back. A power cut with small writes held by the disks, and the same
// battery-backed memory in front of another pack, are whole restarts. Every
// start is a child process.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "JournalTestSupport.h"
#include "cat/MapWriteSupport.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "host/J1Tag.h"
#include "host/TargetDriverFormats.h"
#include "host/TopEnd.h"
#include "host/WriteJournal.h"
#include "pack/DIS.h"
#include "pack/DiskPackManager.h"
#include "platform/nvram.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "sim/HostLink.h"
#include "sim/Nvram.h"
#include "sim/SimDisks.h"
#include "support/ConsoleText.h"
#include "support/TestHost.h"

namespace {

using mapwrite::bootWithLun;
using mapwrite::catm;
using mapwrite::hlbat;
using mapwrite::kLun;
using testsupport::childCheck;
using testsupport::postedCount;

using journaltest::bytesFor;
using journaltest::j1;
using journaltest::readBack;
using journaltest::wj;

// The slots follow the header directly, so slot s lies kHeader + kTag * s bytes into the area, in
// PSRAM as well as in the local image that the tests build.
constexpr uint32_t kHeader = sizeof(_wjtagheader);
constexpr uint32_t kTag = sizeof(WJTAG);

// Past the journal, as any other writer of the LUN.
void writeDirect(uint64_t lba, const std::vector<uint8_t>& data)
{
    const uint32_t bytes = uint32_t(data.size());
    DataStore* store = new DataStore(1, bytes);
    {
        // The window is closed before the request is sent: its scope ends with the copy into the
        // store.
        DataWindow window(*store, 0, bytes);
        DataBuffer in{bytes, const_cast<uint8_t*>(data.data())};
        window.Write(in);
    }
    ClientRequest r;
    r.lba = lba;
    r.lun = kLun;
    r.length = bytes / 512;
    r.writeData = store;
    childCheck(catm().LockAndWriteData(r) == StatusCode::Success, "direct write");
    // The request can come back with its store detached. The reference is dropped here only while
    // the store is still attached.
    if (r.writeData != nullptr)
        r.writeData->DecRef();
}

// The result must match the header's diskPackId byte for byte, because the tests compare it
// directly with what idOf reads out of a header. Going through LE32 fixes the byte order of each
// word.
void packIdBytes(const DiskPackId& id, uint8_t out[8])
{
    const LE32 w0 = id.word[0];
    const LE32 w1 = id.word[1];
    std::memcpy(out, &w0, 4);
    std::memcpy(out + 4, &w1, 4);
}

std::vector<uint8_t> thisPackId()
{
    IOTracker iot(IOTracker::READ_ONLY);
    std::vector<uint8_t> id(8);
    packIdBytes(DiskPackManager::GetInstance()->getDiskPackId(iot), id.data());
    return id;
}

std::vector<uint8_t> otherPackId()
{
    // XOR with a nonzero value always changes the byte, so this id differs from the real one in
    // its first byte and agrees in the other seven. A comparison that skipped the first byte would
    // take the two packs for one.
    std::vector<uint8_t> id = thisPackId();
    id[0] ^= 0x5A;
    return id;
}

std::vector<uint8_t> idOf(const _wjtagheader* h) { return {h->diskPackId, h->diskPackId + 8}; }

// ---- planting a safe area ----

struct Planted
{
    // Sectors are counted in 512-byte units. A set bit s in sectorMask means that sector s has
    // newer data on disk and must not be replayed; a marker other than WJTAG::MARKER makes the tag
    // one to skip.
    uint64_t lba;
    uint32_t sectors;
    uint16_t sectorMask = 0;
    uint16_t marker = WJTAG::MARKER;
};

// The PSRAM address of safe slot s; the planted tags sit in scattered slots.
uint32_t slotAddress(uint32_t s) { return ovuAddr32(j1().pPsramTagHeader) + kHeader + kTag * s; }
// Tags 0, 1 and 2 land in slots 5, 8 and 11. The gaps make the replay depend on the links and not
// on slots being neighbours or starting at 0.
uint32_t slotOf(uint32_t i) { return 5 + 3 * i; }
uint8_t* safeBuffer(uint32_t i)
{
    // Tags 0, 1 and 2 get safe buffers 1, 3 and 5, so a tag's buffer number differs from both its
    // index and its slot. The replay has to follow the tag's buffer field to find the data.
    return nvram::GetInstance()->GetBuffer(NVRAM_ID_WJ_SECONDARY) + size_t(2 * i + 1) * WriteJournal::SAFE_BUFFER_BYTES;
}

// What a planted area looks like before it is stored, for the damage to change.
struct Area
{
    // The image starts as zeroes, so slots without a planted tag hold no marker and no links.
    // header() and tag() compute their pointers at each call, which keeps them right after an Area
    // is copied or moved.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(J1Tag::SAFE_AREA_BYTES, 0);
    _wjtagheader* header() { return reinterpret_cast<_wjtagheader*>(bytes.data()); }
    WJTAG* tag(uint32_t i) { return reinterpret_cast<WJTAG*>(bytes.data() + kHeader + kTag * slotOf(i)); }
};

// Builds a consistent area with the tags linked oldest to newest in index order. The header and
// tags stay in the local image until store(), but the sector data goes straight into the PSRAM
// safe buffers here, so a second call overwrites the data of the first.
Area areaOf(const std::vector<Planted>& tags, const std::vector<uint8_t>& packId, uint8_t round)
{
    Area a;
    _wjtagheader* h = a.header();
    h->signature = _wjtagheader::SIGNATURE;
    h->version = _wjtagheader::VERSION;
    // The load compares this with the address where the area is mapped now. Any other value makes
    // it an area of another mapping, which the last damage cases rely on.
    h->mappedAt = ovuAddr32(j1().pPsramTagHeader);
    h->maxTags = J1Tag::MAX_SAFE_TAGS;
    h->numAllocated = uint32_t(tags.size());
    std::memcpy(h->diskPackId, packId.data(), 8);
    for (uint32_t i = 0; i < tags.size(); ++i) {
        const Planted& p = tags[i];
        WJTAG* t = a.tag(i);
        t->marker = p.marker;
        t->lba = p.lba;
        t->lun = kLun;
        t->length = p.sectors;
        t->sectorMask = p.sectorMask;
        t->transCount = i + 1;
        t->buffer = ovuAddr32(safeBuffer(i));
        // Links are PSRAM addresses, not pointers into the image, and 0 ends the list at both
        // ends. With three tags, slot 8 has prev at slot 5 and next at slot 11.
        t->prev = i == 0 ? 0 : slotAddress(slotOf(i - 1));
        t->next = i + 1 == tags.size() ? 0 : slotAddress(slotOf(i + 1));
        // One bit for each slot, 32 to a word: slots 5, 8 and 11 set bits 5, 8 and 11 of word 0,
        // which gives 0x920.
        h->allocBitmap[slotOf(i) / 32] = h->allocBitmap[slotOf(i) / 32] | (1u << (slotOf(i) % 32));
        // The data stops at eight sectors, the longest write that the cases accept, so a longer
        // planted tag cannot run over into the buffer behind it.
        const std::vector<uint8_t> data = bytesFor(p.lba, std::min(p.sectors, 8u), round);
        std::memcpy(safeBuffer(i), data.data(), data.size());
    }
    // With no tags both ends stay 0, and the index of the last tag, size() - 1, would wrap around.
    if (!tags.empty()) {
        h->oldestTag = slotAddress(slotOf(0));
        h->newestTag = slotAddress(slotOf(uint32_t(tags.size()) - 1));
    }
    return a;
}

// Overwrites the whole area, so nothing from an earlier case is left in slots that this one does
// not use. It needs the PSRAM header mapped, as it is after a load that succeeded.
void store(Area& a) { std::memcpy(j1().pPsramTagHeader, a.bytes.data(), a.bytes.size()); }

// The codes start at LastStatusCode, so a step that did not run cannot pass for a success. After a
// failed j1 step, first and second still hold that value.
struct Loaded
{
    StatusCode j1 = StatusCode::LastStatusCode;
    StatusCode first = StatusCode::LastStatusCode;
    StatusCode second = StatusCode::LastStatusCode;
    std::string output;
};

// The pack load's three steps, in its order.
Loaded reload(const std::function<void()>& betweenSteps = nullptr)
{
    Loaded l;
    testsupport::ConsoleCapture capture;
    // This step takes the stored area in and checks it; the journal's first step then replays the
    // tags and its second one empties the area. A failure here keeps the journal from running on
    // an area that was not taken in.
    l.j1 = j1().LoadDiskPack();
    if (betweenSteps)
        betweenSteps();
    // betweenSteps has already run by now, even when the first step failed. The copy test uses
    // that to set a new count of spoiled loads in either case.
    if (l.j1 == StatusCode::Success) {
        l.first = wj().LoadDiskPack();
        l.second = wj().LoadDiskPack2();
    }
    l.output = capture.text();
    return l;
}

// Looks at the count and both list ends together, because the damage cases can make them disagree:
// a count of 0 with a list still linked is not empty. The allocation bitmap is not part of the
// test.
bool areaEmpty(const _wjtagheader* h) { return h->numAllocated == 0 && h->oldestTag == 0 && h->newestTag == 0; }

void bootReplay()
{
    // The pack is made anew, so sectors that no test has written read back as zeroes. The checks
    // for skipped and foreign tags depend on that.
    bootWithLun(true);
    childCheck(j1().mLoaded && wj().GetMemoryPool() != nullptr, "the journal loaded with the pack");
    childCheck(areaEmpty(j1().pSafeTagHeader) && idOf(j1().pSafeTagHeader) == thisPackId(),
               "a fresh pack's safe area is empty and carries its id");
}

class J1ReplayTest : public mapwrite::MapWriteTest
{
protected:
    J1ReplayTest() : MapWriteTest("j1replay") {}
};

// ---------------------------------------------------------------------------

// A damaged area: the planted tags, what is changed in the area before it is
// stored, and which tags reach the disks.
struct ReplayCase
{
    const char* name;
    // LBAs are relative: the loop adds a base of its own for each case.
    std::vector<Planted> tags;
    // A plain function pointer, so the lambdas in the table cannot capture. They reach the planted
    // tags through the area and the helpers at namespace level.
    void (*damage)(Area& a);
    std::vector<uint32_t> replayed;  // indices into tags, in list order
    uint32_t walked;                 // tags counted for the replay
    bool overrun;                    // "more tags than expected"
    // Fit to replay, refused by the map: printed, and still shown to the monitor.
    std::vector<uint32_t> refused = {};
};

void noDamage(Area&) {}

void replayEdgeCasesChild()
{
    bootReplay();
    const std::vector<Planted> three = {{0x100, 8}, {0x200, 1}, {0x300, 4}};
    // The walk ends at a zero link, at a link that is no slot, at a tag seen before, or after
    // numAllocated tags. Any end but the zero link is an overrun. With numAllocated 2 it counts
    // tags 0 and 1 and finds tag 1 still linked on: walked 2, overrun. With 100000 the zero link
    // ends it at 3 without one. The loop on itself stops at 2 although the count allows 3. A tag
    // with a bad marker, length or buffer is still counted, and the walk goes on behind it.
    const std::vector<ReplayCase> cases = {
        {"three tags", three, noDamage, {0, 1, 2}, 3, false},
        // The later write of one range is the newer: replayed after the older.
        {"overlapping tags in list order", {{0x100, 8}, {0x102, 2}, {0x100, 1}}, noDamage, {0, 1, 2}, 3, false},
        {"marker 0 in the middle", {{0x100, 8}, {0x200, 8, 0, 0}, {0x300, 8}}, noDamage, {0, 2}, 3, false},
        {"numAllocated 2 of three linked", three, [](Area& a) { a.header()->numAllocated = 2; }, {0, 1}, 2, true},
        {"numAllocated 0 with a list", three, [](Area& a) { a.header()->numAllocated = 0; }, {}, 0, true},
        {"numAllocated past the slots", three, [](Area& a) { a.header()->numAllocated = 100000; }, {0, 1, 2}, 3,
         false},
        {"a link into the middle of a slot", three, [](Area& a) { a.tag(0)->next = slotAddress(slotOf(1)) + 4; },
         {0}, 1, true},
        {"a link into the header", three, [](Area& a) { a.tag(0)->next = slotAddress(0) - kTag; }, {0}, 1, true},
        {"a link past the last slot", three, [](Area& a) { a.tag(1)->next = slotAddress(J1Tag::MAX_SAFE_TAGS); },
         {0, 1}, 2, true},
        {"a link far outside the area", three, [](Area& a) { a.tag(1)->next = 0xFFFFFFF0u; }, {0, 1}, 2, true},
        {"an oldest link outside the area", three, [](Area& a) { a.header()->oldestTag = 0x40u; }, {}, 0, true},
        {"a loop back to the oldest tag", three, [](Area& a) { a.tag(2)->next = slotAddress(slotOf(0)); },
         {0, 1, 2}, 3, true},
        {"a loop on itself", three, [](Area& a) { a.tag(1)->next = slotAddress(slotOf(1)); }, {0, 1}, 2, true},
        {"length 0", three, [](Area& a) { a.tag(1)->length = 0; }, {0, 2}, 3, false},
        {"length 9", three, [](Area& a) { a.tag(1)->length = 9; }, {0, 2}, 3, false},
        {"length far beyond a buffer", three, [](Area& a) { a.tag(0)->length = 0x7FFFFFFF; }, {1, 2}, 3, false},
        {"a buffer inside another", three, [](Area& a) { a.tag(1)->buffer = a.tag(1)->buffer + 512; }, {0, 2}, 3,
         false},
        {"a buffer outside the safe buffers", three,
         [](Area& a) { a.tag(2)->buffer = ovuAddr32(j1().pPsramTagHeader); }, {0, 1}, 3, false},
        {"a buffer past the last safe buffer", three,
         [](Area& a) { a.tag(0)->buffer = ovuAddr32(safeBuffer(0)) + 256 * 4096; }, {1, 2}, 3, false},
        {"a LUN that does not exist", three, [](Area& a) { a.tag(1)->lun = 200; }, {0, 2}, 3, false, {1}},
        {"an LBA past the LUN's end", three, [](Area& a) { a.tag(0)->lba = 1ull << 40; }, {1, 2}, 3, false, {0}},
    };
    // Each case gets 0x10000 sectors of its own. The first plants at 0x10100, the next at 0x20100,
    // so a sector that must stay zero cannot hold data from an earlier case.
    uint64_t base = 0;
    for (const ReplayCase& c : cases) {
        base += 0x10000;
        std::vector<Planted> tags = c.tags;
        for (Planted& p : tags)
            p.lba += base;
        Area a = areaOf(tags, thisPackId(), 1);
        // The damage comes after the links and buffers are filled in, since several cases derive
        // the bad value from the good one, and before the area goes to PSRAM. The list in tags
        // keeps the undamaged values.
        c.damage(a);
        store(a);
        BitmapBlockUpdatesMonitor::GetInstance()->setRecordingWritesForTest(true);
        // The monitor's record adds up over loads, so it is emptied just before the load whose
        // writes are to be counted.
        BitmapBlockUpdatesMonitor::GetInstance()->clearChecked();
        const uint32_t flushes = HRManager::GetInstance()->j1FlushPerfAccumulator.count;
        const std::string posted = "J1: Replay J1 from PSRAM : " + std::to_string(c.walked) + " tags";
        // Several cases expect the same text, such as \"3 tags\", so the check looks for one more
        // post than before and not for a fixed number.
        const size_t postsBefore = postedCount(posted);
        const Loaded l = reload();
        const std::string name = c.name;
        childCheck(l.j1 == StatusCode::Success && l.first == StatusCode::Success && l.second == StatusCode::Success,
                   name + ": loaded");
        // Compares two conditions: the message is posted once more exactly when the walk counted a
        // tag. With walked 0 no \"0 tags\" message may appear.
        childCheck((postedCount(posted) == postsBefore + 1) == (c.walked != 0), name + ": \"" + posted + "\" posted");
        childCheck((l.output.find("J1Replay: more tags than expected - exit loop") != std::string::npos) == c.overrun,
                   name + ": the walk's end traced as expected");
        // Holds for each case, also for those where no tag was walked: the load times one flush
        // whether or not it has something to write.
        childCheck(HRManager::GetInstance()->j1FlushPerfAccumulator.count == flushes + 1, name + ": one flush timed");
        // What the disks must hold: the replayed tags applied in list order.
        std::map<uint64_t, std::vector<uint8_t>> model;
        // Later tags overwrite earlier entries, as on disk. For the overlapping case, 0x100 comes
        // from tag 2, 0x101 from tag 0, 0x102 and 0x103 from tag 1, and 0x104 to 0x107 from tag 0
        // again.
        for (uint32_t i : c.replayed) {
            const std::vector<uint8_t> data = bytesFor(tags[i].lba, tags[i].sectors, 1);
            for (uint32_t s = 0; s < tags[i].sectors; ++s)
                model[tags[i].lba + s] = std::vector<uint8_t>(data.begin() + s * 512, data.begin() + (s + 1) * 512);
        }
        // Goes over the sectors of all planted tags, not just the replayed ones. A skipped tag's
        // sectors are missing from the model and must read as zeroes unless a replayed tag covers
        // them.
        for (const Planted& p : tags)
            for (uint32_t s = 0; s < std::min(p.sectors, 8u); ++s) {
                const auto it = model.find(p.lba + s);
                const std::vector<uint8_t> want = it != model.end() ? it->second : std::vector<uint8_t>(512, 0);
                childCheck(readBack(p.lba + s, 1) == want, name + ": sector " + std::to_string(p.lba + s - base));
            }
        childCheck((l.output.find("J1 replay: IGNORING replay failed status ") != std::string::npos) ==
                       !c.refused.empty(),
                   name + ": refused writes printed");
        // Sorting the indices gives list order, because the tags were linked in index order. For
        // the LUN that does not exist, replayed {0, 2} and refused {1} become 0, 1, 2.
        std::vector<uint32_t> monitored = c.replayed;
        monitored.insert(monitored.end(), c.refused.begin(), c.refused.end());
        std::sort(monitored.begin(), monitored.end());
        const std::vector<BitmapBlockUpdatesMonitor::Checked> seen = BitmapBlockUpdatesMonitor::GetInstance()->checked();
        childCheck(seen.size() == monitored.size(), name + ": the allocation monitor saw the replayed writes");
        // Compared with the damaged image and not with the planted list: for the LBA past the
        // LUN's end the monitor must have been shown 1 << 40.
        for (size_t k = 0; k < seen.size(); ++k)
            childCheck(seen[k].lba == a.tag(monitored[k])->lba && seen[k].length == a.tag(monitored[k])->length,
                       name + ": the monitor saw them in list order");
        childCheck(areaEmpty(j1().pSafeTagHeader) && areaEmpty(j1().pPsramTagHeader), name + ": both copies empty");
        childCheck(idOf(j1().pSafeTagHeader) == thisPackId() && idOf(j1().pPsramTagHeader) == thisPackId() &&
                       idOf(j1().pTagHeader) == thisPackId(),
                   name + ": the headers carry the pack's id");
        // Buffers named by skipped or unreachable tags must be free again as well. One lost in a
        // case would also make the count fall short in the cases after it.
        childCheck(wj().freeSafeBuffers() == WriteJournal::NUM_SAFE_BUFFERS, name + ": every safe buffer free");
    }
    // Leaves at once, without static destructors or exit handlers, so the tasks started by the
    // boot are not torn down under way. Reaching this line with code 0 is what the parent takes as
    // a pass.
    std::_Exit(0);
}

TEST_F(J1ReplayTest, SafeTagsReplayInListOrderAndDamagedOnesAreSkipped)
{
    EXPECT_EXIT(replayEdgeCasesChild(), ::testing::ExitedWithCode(0), "");
}

// A newer write without safe twin put some sectors of an older safe write on
// disk: those sectors keep the newer data, the rest is replayed.
void maskedSectorsKeepTheNewerDataChild()
{
    bootReplay();
    struct Case
    {
        uint32_t sectors;
        uint16_t mask;
    };
    // Mask 0x3C has bits 2 to 5 set: sectors 2 to 5 keep the newer data and 0, 1, 6 and 7 are
    // replayed. 0xFF, and 0x01 on one sector, leave nothing to replay. 0xFFF0 on four sectors has
    // bits only beyond the length, so all four are replayed. 0x55 breaks the replay into four
    // single sectors.
    const Case cases[] = {{8, 0x3C}, {8, 0x81}, {8, 0xFF}, {1, 0x01}, {4, 0xFFF0}, {8, 0x55}};
    uint64_t lba = 0x400000;
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.sectors) + " sectors mask " + std::to_string(c.mask);
        const std::vector<uint8_t> newer = bytesFor(lba, c.sectors, 9);
        // Written before the load, as the newer data has to be on disk when the replay decides
        // what to leave alone. Round 9 here and round 2 in the safe buffer tell the two apart on
        // read back.
        writeDirect(lba, newer);
        Area a = areaOf({{lba, c.sectors, c.mask}}, thisPackId(), 2);
        store(a);
        const Loaded l = reload();
        // l.j1 needs no check of its own: if that step fails, the other two keep LastStatusCode.
        childCheck(l.first == StatusCode::Success && l.second == StatusCode::Success, name + ": loaded");
        const std::vector<uint8_t> replayed = bytesFor(lba, c.sectors, 2);
        for (uint32_t s = 0; s < c.sectors; ++s) {
            const std::vector<uint8_t>& from = (c.mask & (1u << s)) ? newer : replayed;
            childCheck(readBack(lba + s, 1) == std::vector<uint8_t>(from.begin() + s * 512, from.begin() + (s + 1) * 512),
                       name + ": sector " + std::to_string(s));
        }
        lba += 0x1000;
    }
    std::_Exit(0);
}

TEST_F(J1ReplayTest, MaskedSectorsKeepTheNewerData)
{
    EXPECT_EXIT(maskedSectorsKeepTheNewerDataChild(), ::testing::ExitedWithCode(0), "");
}

// Read-only disks keep the safe area for a later load, which replays it;
// another pack's area is emptied, or kept with its own id while read-only
// and never replayed onto this pack.
void safeAreasOfOtherLoadsChild()
{
    bootReplay();
    SystemManager* sm = SystemManager::GetInstance();
    const std::vector<Planted> tags = {{0x800000, 8}, {0x800100, 2}};
    auto onDisk = [&](uint8_t round) {
        return readBack(tags[0].lba, 8) == bytesFor(tags[0].lba, 8, round) &&
               readBack(tags[1].lba, 2) == bytesFor(tags[1].lba, 2, round);
    };

    // This pack's area under read-only disks: kept as it was.
    Area mine = areaOf(tags, thisPackId(), 3);
    store(mine);
    // Stays set until the area has been checked after the flush, so the load, the tag request and
    // the flush all run against read-only disks.
    sm->diskReadOnly = true;
    BitmapBlockUpdatesMonitor::GetInstance()->setRecordingWritesForTest(true);
    BitmapBlockUpdatesMonitor::GetInstance()->clearChecked();
    // The text stops before the tag count, so a replay of any number of tags would show up as a
    // new post.
    const size_t posts = postedCount("J1: Replay J1 from PSRAM");
    Loaded l = reload();
    // Read-only disks are no error to the load: both steps succeed and simply leave the area where
    // it is.
    childCheck(l.first == StatusCode::Success && l.second == StatusCode::Success, "read-only: loaded");
    childCheck(postedCount("J1: Replay J1 from PSRAM") == posts, "read-only: nothing replayed");
    childCheck(BitmapBlockUpdatesMonitor::GetInstance()->checked().empty(), "read-only: the monitor saw nothing");
    childCheck(std::memcmp(j1().pPsramTagHeader, mine.bytes.data(), mine.bytes.size()) == 0,
               "read-only: the safe area is kept byte for byte");
    // While it is kept a small write takes no safe tag, and a flush frees nothing of it.
    const uint32_t noTags = j1().mNoTags;
    // Lies outside the planted ranges, so it cannot disturb their read back. The same request is
    // used again for the later tag checks.
    ClientRequest r;
    r.lun = kLun;
    r.lba = 0x900000;
    r.length = 8;
    childCheck(j1().SetupPsramTag(r, 1) == nullptr && j1().mNoTags == noTags + 1, "read-only: no safe tag taken");
    j1().FreeFlushedTags(j1().StartFlush());
    childCheck(std::memcmp(j1().pPsramTagHeader, mine.bytes.data(), mine.bytes.size()) == 0,
               "read-only: still kept after a flush");
    sm->diskReadOnly = false;
    // Nothing is stored in between: this load works on the area that the read-only load kept.
    l = reload();
    // An absolute count works here, because neither the boot nor the read-only load posted a
    // replay.
    childCheck(postedCount("J1: Replay J1 from PSRAM : 2 tags") == 1, "writable again: replayed");
    childCheck(onDisk(3), "writable again: the kept writes on disk");
    childCheck(areaEmpty(j1().pPsramTagHeader) && idOf(j1().pPsramTagHeader) == thisPackId(),
               "writable again: emptied with the pack's id");
    childCheck(j1().SetupPsramTag(r, 2) != nullptr, "writable again: safe tags are taken");
    {
        // Gives back the tag that the check above took. The list was empty before it, so newestTag
        // is that tag. It is unhooked before it is freed, and both happen under the list's mutex,
        // since the links are shared with the journal's own tasks.
        LockObject::ExclusiveLockInstance list(&j1().lTagListMutex);
        WJTAG* t = j1().imageFromPsram(j1().pSafeTagHeader->newestTag);
        j1().UnhookTagPSRAM(t);
        j1().FreePsramTag(t);
    }

    // Another pack's area: emptied, never replayed.
    const std::vector<Planted> others = {{0xA00000, 8}, {0xA00100, 2}};
    auto othersUntouched = [&] {
        return readBack(others[0].lba, 8) == std::vector<uint8_t>(4096, 0) &&
               readBack(others[1].lba, 2) == std::vector<uint8_t>(1024, 0);
    };
    // The area is sound apart from the id, so the id is the sole reason for it not to be replayed.
    Area foreign = areaOf(others, otherPackId(), 4);
    store(foreign);
    l = reload();
    childCheck(l.output.find("NVRAM J1Replay: DiskPackId MISMATCH, ") != std::string::npos, "foreign: MISMATCH traced");
    childCheck(othersUntouched(), "foreign: nothing written");
    childCheck(areaEmpty(j1().pSafeTagHeader) && areaEmpty(j1().pPsramTagHeader), "foreign: both copies emptied");
    childCheck(idOf(j1().pSafeTagHeader) == thisPackId() && idOf(j1().pPsramTagHeader) == thisPackId() &&
                   idOf(j1().pTagHeader) == thisPackId(),
               "foreign: both headers carry this pack's id");

    // Another pack's area under read-only disks: kept with its own id, then
    // emptied unreplayed at the next writable load.
    foreign = areaOf(others, otherPackId(), 5);
    store(foreign);
    sm->diskReadOnly = true;
    l = reload();
    // The foreign id has to stay with the foreign tags. With this pack's id on the area, the next
    // writable load would find a match and write another pack's data here.
    childCheck(std::memcmp(j1().pPsramTagHeader, foreign.bytes.data(), foreign.bytes.size()) == 0 &&
                   idOf(j1().pSafeTagHeader) == otherPackId(),
               "foreign, read-only: kept with its own id");
    // A tag of this pack in the kept area would sit under the foreign id and be thrown away with
    // the rest at the next writable load, so the write must go without one.
    childCheck(j1().SetupPsramTag(r, 3) == nullptr, "foreign, read-only: no safe tag taken");
    sm->diskReadOnly = false;
    l = reload();
    childCheck(l.output.find("NVRAM J1Replay: DiskPackId MISMATCH, ") != std::string::npos,
               "foreign, later: MISMATCH traced");
    childCheck(othersUntouched(), "foreign, later: not replayed onto this pack");
    childCheck(areaEmpty(j1().pPsramTagHeader) && idOf(j1().pPsramTagHeader) == thisPackId(),
               "foreign, later: emptied with this pack's id");
    std::_Exit(0);
}

TEST_F(J1ReplayTest, SafeAreasOfReadOnlyLoadsAndOtherPacks)
{
    EXPECT_EXIT(safeAreasOfOtherLoadsChild(), ::testing::ExitedWithCode(0), "");
}

// A power cut after the first phase, before the second empties the safe area:
// the next load finds the area as it was and replays the same writes again.
void cutAfterTheFirstPhaseChild()
{
    bootReplay();
    // The second write covers sectors 4 and 5 of the first, so the order of the replay can be seen
    // on disk after both loads.
    const std::vector<Planted> tags = {{0xD00000, 8}, {0xD00004, 2}};
    Area a = areaOf(tags, thisPackId(), 8);
    store(a);
    const std::string posted = "J1: Replay J1 from PSRAM : 2 tags";
    const size_t posts = postedCount(posted);
    {
        testsupport::ConsoleCapture capture;
        // LoadDiskPack2 is left out on purpose here: it is the step that empties the area, and the
        // cut falls before it.
        childCheck(j1().LoadDiskPack() == StatusCode::Success && wj().LoadDiskPack() == StatusCode::Success,
                   "first phase");
    }
    childCheck(std::memcmp(j1().pPsramTagHeader, a.bytes.data(), a.bytes.size()) == 0,
               "the safe area unchanged by the first phase");
    // The cut: what the disks hold now is written again over itself.
    BitmapBlockUpdatesMonitor::GetInstance()->setRecordingWritesForTest(true);
    // Clears the record just before the second load, so the count of 2 below belongs to that load
    // alone.
    BitmapBlockUpdatesMonitor::GetInstance()->clearChecked();
    const Loaded l = reload();
    childCheck(l.j1 == StatusCode::Success && l.first == StatusCode::Success && l.second == StatusCode::Success,
               "loaded after the cut");
    // One post from the first phase above and one from the full reload.
    childCheck(postedCount(posted) == posts + 2, "replayed at both loads");
    std::vector<uint8_t> want = bytesFor(tags[0].lba, 8, 8);
    const std::vector<uint8_t> second = bytesFor(tags[1].lba, 2, 8);
    // Sectors 4 and 5, bytes 2048 to 3071, take the second write's data; the other six keep the
    // first's.
    std::copy(second.begin(), second.end(), want.begin() + 4 * 512);
    childCheck(readBack(tags[0].lba, 8) == want, "the newer of the two writes on top");
    childCheck(BitmapBlockUpdatesMonitor::GetInstance()->checked().size() == 2, "the monitor saw both writes once");
    childCheck(areaEmpty(j1().pSafeTagHeader) && areaEmpty(j1().pPsramTagHeader), "both copies empty");
    std::_Exit(0);
}

TEST_F(J1ReplayTest, CutAfterTheFirstPhaseReplaysAgain)
{
    EXPECT_EXIT(cutAfterTheFirstPhaseChild(), ::testing::ExitedWithCode(0), "");
}

// PSRAM whose reads do not agree: a copy is made again until it compares
// alike, at most 16 times.
void verifiedCopiesChild()
{
    bootReplay();
    struct Case
    {
        const char* name;
        uint32_t spoiledAtLoad;  // loads spoiled by the tag areas' mapping
        uint32_t spoiledAtTag;   // loads spoiled from the first tag's copy on
        bool loaded;             // J1Tag::LoadDiskPack succeeds
        bool firstReplayed;
        const char* posted;
    };
    // The limit lies between 15 and 16: after 15 bad copies the sixteenth can still compare alike,
    // after 16 no try is left. Running out while mapping the area fails the load as a whole;
    // running out on a tag costs that one tag, and the tags behind it are still replayed.
    const Case cases[] = {
        {"clean", 0, 0, true, true, nullptr},
        {"three failures mapping the area", 3, 0, true, true, "There were 3 verify failures during PSRAM copy"},
        {"fifteen failures copying a tag", 0, 15, true, true, "There were 15 verify failures during PSRAM copy"},
        {"sixteen failures copying a tag", 0, 16, true, false, "There were 16 verify failures during PSRAM copy"},
        {"sixteen failures mapping the area", 16, 0, false, false, "There were 16 verify failures during PSRAM copy"},
    };
    uint64_t lba = 0xC00000;
    for (const Case& c : cases) {
        const std::string name = c.name;
        const std::vector<Planted> tags = {{lba, 8}, {lba + 0x100, 4}};
        Area a = areaOf(tags, thisPackId(), 6);
        store(a);
        const size_t posts = c.posted ? postedCount(c.posted) : 0;
        // Takes effect in the J1 step. The callback then sets the count anew for the journal's
        // step, so failures planted for one step do not spill into the other.
        simNvramSpoilLoads(c.spoiledAtLoad);
        const Loaded l = reload([&] { simNvramSpoilLoads(c.spoiledAtTag); });
        // The read back and the second load further down must see PSRAM that reads alike.
        simNvramSpoilLoads(0);
        childCheck((l.j1 == StatusCode::Success) == c.loaded, name + ": the areas' load");
        if (!c.loaded) {
            childCheck(l.j1 == StatusCode::InitFailed, name + ": InitFailed");
            childCheck(!j1().mLoaded, name + ": no tag can be taken");
            // After the failed load the header pointer may be null, so the same area is then
            // reached through the NVRAM buffer table.
            childCheck(std::memcmp(j1().pPsramTagHeader == nullptr ? nvram::GetInstance()->GetBuffer(NVRAM_ID_J1_HEADER_SAFE)
                                                                   : reinterpret_cast<uint8_t*>(j1().pPsramTagHeader),
                                   a.bytes.data(), a.bytes.size()) == 0,
                       name + ": the safe area left as it was");
            // The next load reads alike and replays both.
            const Loaded again = reload();
            childCheck(again.j1 == StatusCode::Success, name + ": loaded again");
        }
        const bool first = readBack(lba, 8) == bytesFor(lba, 8, 6);
        // When the mapping failed, the second load has replayed both tags by now, so the first is
        // expected on disk as well. Only the case with sixteen failures on the tag's copy leaves
        // it out.
        childCheck(first == (c.firstReplayed || !c.loaded), name + ": the first tag");
        childCheck(readBack(lba + 0x100, 4) == bytesFor(lba + 0x100, 4, 6), name + ": the second tag replayed");
        if (c.posted)
            childCheck(postedCount(c.posted) == posts + 1, name + ": \"" + c.posted + "\" posted");
        // Counts over the whole process, so the clean case has to stay first in the table: any
        // case with failures before it would leave a post behind.
        if (c.spoiledAtLoad == 0 && c.spoiledAtTag == 0)
            childCheck(postedCount("verify failures") == 0, name + ": no failure posted");
        lba += 0x1000;
    }
    std::_Exit(0);
}

TEST_F(J1ReplayTest, CopiesOutOfPsramAreVerified)
{
    EXPECT_EXIT(verifiedCopiesChild(), ::testing::ExitedWithCode(0), "");
}

// An area with a bad signature, or written in another mapping with no tags,
// is emptied; one written in another mapping with tags is fatal.
void areasOfAnotherMappingChild(bool withTags)
{
    bootReplay();
    const uint64_t lba = 0xE00000;
    // Both cases can share one LBA, since neither may write to it.
    if (!withTags) {
        struct Case
        {
            const char* name;
            void (*damage)(Area& a);
        };
        const Case cases[] = {
            {"bad signature", [](Area& a) { a.header()->signature = 0x12345678; }},
            {"another mapping, no tags",
             [](Area& a) {
                 a.header()->mappedAt = a.header()->mappedAt + 0x1000;
                 // The list ends still point at the planted tag. The count alone decides that the
                 // area has no tags and may be emptied.
                 a.header()->numAllocated = 0;
             }},
        };
        for (const Case& c : cases) {
            Area a = areaOf({{lba, 8}}, thisPackId(), 7);
            c.damage(a);
            store(a);
            const Loaded l = reload();
            childCheck(l.j1 == StatusCode::Success && l.first == StatusCode::Success, std::string(c.name) + ": loaded");
            childCheck(readBack(lba, 8) == std::vector<uint8_t>(4096, 0), std::string(c.name) + ": nothing replayed");
            // Emptying also repairs the header: signature and mappedAt are valid again, so the
            // next load accepts the area.
            childCheck(areaEmpty(j1().pPsramTagHeader) && j1().pPsramTagHeader->signature == _wjtagheader::SIGNATURE &&
                           j1().pPsramTagHeader->mappedAt == ovuAddr32(j1().pPsramTagHeader),
                       std::string(c.name) + ": emptied");
        }
        std::_Exit(0);
    }
    Area a = areaOf({{lba, 8}}, thisPackId(), 7);
    a.header()->mappedAt = a.header()->mappedAt + 0x1000;
    store(a);
    // A death test matches its pattern against standard error, so standard output is pointed there
    // for the fatal message. Buffered output is flushed first, or it would end up in the wrong
    // stream.
    std::fflush(stdout);
    dup2(2, 1);
    j1().LoadDiskPack();
    // Reached only if the load returns. Exit code 0 does not count as a death, so the parent's
    // check then fails.
    std::_Exit(0);
}

TEST_F(J1ReplayTest, AreasOfAnotherMapping)
{
    EXPECT_EXIT(areasOfAnotherMappingChild(false), ::testing::ExitedWithCode(0), "");
    EXPECT_DEATH(areasOfAnotherMappingChild(true), "LoadDiskPack");
}

// ---------------------------------------------------------------------------
// A power cut with three small writes journalled while the disks hold every
// write, then a restart; the same battery-backed memory in front of another
// pack's disks.

constexpr int kWait = 200000;
// Carries the second root to the child processes through the environment, which they inherit.
constexpr const char* kOtherRootVariable = "OVU_J1REPLAY_OTHER_ROOT";
constexpr const char* kAreasFile = "j1-areas";
// Three separate ranges of eight sectors: 0x2000 to 0x2007, 0x2010 to 0x2017 and 0x2400 to 0x2407.
// None overlaps, so each write can be read back on its own.
constexpr uint64_t kWriteLbas[] = {0x2000, 0x2010, 0x2400};

std::vector<uint8_t> killedWrite(uint32_t n) { return bytesFor(kWriteLbas[n], 8, uint8_t(40 + n)); }

std::string root() { return std::getenv(cattest::kRootVariable); }

void heldWritesThenPowerCutChild()
{
    bootWithLun(true);
    // The writes below must be answered while the disks still hold them, which depends on this
    // mode.
    childCheck(TopEnd::GetInstance()->isAsynchronous(), "a fresh pack runs asynchronous");
    // Set after the boot, so the start-up's own writes are not held. Both disks get the fault, and
    // the delay of ten minutes outlasts the child, which leaves the safe copies as the place from
    // which the writes come back.
    for (unsigned slot : {0u, 1u}) {
        SataFault f;
        f.kind = SataFault::Delay;
        f.op = SATA_OP_WRITE;
        f.delayMs = 600000;
        std::string error;
        childCheck(simDiskFail(root(), slot, f, error), error);
    }
    testsupport::TestHost host;
    for (uint32_t n = 0; n < 3; ++n) {
        const std::vector<uint8_t> data = killedWrite(n);
        SimTdCommand c{};
        c.flags = TD_FLAG_WRITE;
        c.lba = kWriteLbas[n];
        c.numBlks = 8;
        c.dataLen = uint32_t(data.size());
        // A zero buffer means that staging failed; it is checked before the command is sent.
        c.buffer = simHostStageWriteData(data.data(), c.dataLen, kWait);
        c.transId = n + 1;
        childCheck(c.buffer != 0 && host.putFastPath(c, kWait), "write sent");
        testsupport::HostAnswer answer;
        childCheck(host.awaitAnswer(c.transId, answer, kWait) && answer.response.status == 0, "write answered");
    }
    // A tag freed early would mean that its write had already reached the disks, and the restart
    // would then replay fewer than three.
    childCheck(j1().pSafeTagHeader->numAllocated == 3, "three safe tags wait for the disks");
    // Where the safe area and its buffers lie in PSRAM, for the other pack's copy.
    nvram* nv = nvram::GetInstance();
    // The buffers are stored as offsets from the region's start, because pointers of this process
    // mean nothing to the one that copies the areas. The file holds the region file's path
    // relative to the root, then one line with offset and length for each area.
    const uint8_t* region = GetNVRAMRegionStart(1);
    std::ofstream areas(root() + "/" + kAreasFile);
    const std::string file = simRegionPath(kSimNvramPSRAMName);
    areas << file.substr(root().size()) << "\n"
          << nv->GetBuffer(NVRAM_ID_J1_HEADER_SAFE) - region << " " << J1Tag::SAFE_AREA_BYTES << "\n"
          << nv->GetBuffer(NVRAM_ID_WJ_SECONDARY) - region << " " << WriteJournal::SAFE_AREA_BYTES << "\n";
    // The power cut kills the process, and anything still buffered in the stream would be lost
    // with it.
    areas.close();
    testsupport::powerCut();
}

void restartReplaysChild()
{
    bootWithLun(false);
    // The count starts from zero in a new process, so 1 means that the start-up itself replayed,
    // and did so once.
    childCheck(postedCount("J1: Replay J1 from PSRAM : 3 tags") == 1, "the restart replays three tags");
    for (uint32_t n = 0; n < 3; ++n)
        childCheck(readBack(kWriteLbas[n], 8) == killedWrite(n), "write " + std::to_string(n) + " read back");
    childCheck(areaEmpty(j1().pPsramTagHeader), "the safe area emptied");
    std::_Exit(0);
}

// Another pack's disks: a root of its own, named to the children.
void otherPackChild(bool fresh)
{
    // Must come before the boot, which finds its disks and PSRAM through this variable. The change
    // stays within the child, so the parent and the other children keep the first root.
    setenv(cattest::kRootVariable, std::getenv(kOtherRootVariable), 1);
    // The first call just makes the pack on the empty disks, so that it has an id of its own and a
    // PSRAM file to copy into.
    if (fresh) {
        bootWithLun(true);
        std::_Exit(0);
    }
    // The start-up points standard output at the error stream: both are caught there.
    testing::internal::CaptureStderr();
    bootWithLun(false);
    const std::string output = testing::internal::GetCapturedStderr();
    // The start-up left standard output on the captured stream. Now that standard error is
    // restored, standard output is pointed at it again.
    dup2(2, 1);
    childCheck(output.find("NVRAM J1Replay: DiskPackId MISMATCH, ") != std::string::npos, "MISMATCH traced");
    childCheck(postedCount("J1: Replay J1 from PSRAM") == 0, "nothing replayed");
    for (uint32_t n = 0; n < 3; ++n)
        childCheck(readBack(kWriteLbas[n], 8) == std::vector<uint8_t>(4096, 0),
                   "write " + std::to_string(n) + " not on the other pack");
    // The area must be usable by this pack from here on: no tags left, and its own id in place of
    // the copied one.
    childCheck(areaEmpty(j1().pPsramTagHeader) && idOf(j1().pPsramTagHeader) == thisPackId(),
               "the foreign journal emptied, the area carries this pack's id");
    std::_Exit(0);
}

// The safe area and safe buffers of one root's PSRAM into another's.
void copyAreas(const std::string& from, const std::string& to)
{
    // A failed ASSERT leaves only this function; the test goes on and fails in the checks of the
    // children that follow.
    std::ifstream areas(from + "/" + kAreasFile);
    std::string file;
    ASSERT_TRUE(std::getline(areas, file));
    std::fstream src(from + file, std::ios::in | std::ios::binary);
    // Opened for reading and writing so that the file is not cut to zero length: everything
    // outside the copied areas stays as the other pack left it. The file must exist already.
    std::fstream dst(to + file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(src && dst) << file;
    size_t offset = 0, bytes = 0;
    // Each pass takes one pair of offset and length, and the loop ends at the end of the file. The
    // offsets hold in both files, as the two roots lay out their PSRAM alike.
    while (areas >> offset >> bytes) {
        std::vector<char> b(bytes);
        src.seekg(std::streamoff(offset));
        ASSERT_TRUE(src.read(b.data(), std::streamsize(bytes)));
        dst.seekp(std::streamoff(offset));
        ASSERT_TRUE(dst.write(b.data(), std::streamsize(bytes)));
    }
}

TEST_F(J1ReplayTest, HeldSmallWritesReplayAfterAPowerCutOnlyOntoTheirPack)
{
    std::string other;
    // A death test child that runs this body again from the top finds the variable set and uses
    // the same directory, not a new one.
    if (const char* inherited = std::getenv(kOtherRootVariable)) {
        other = inherited;
    } else {
        other = testsupport::makeTempDir("j1replay-other");
        setenv(kOtherRootVariable, other.c_str(), 1);
        for (unsigned slot : {0u, 1u}) {
            std::string error;
            ASSERT_TRUE(sataCreateImage(other, slot, mapwrite::kDiskBytes, error)) << error;
        }
    }
    // The order matters. The other pack is made first, so its PSRAM file exists; then the writes
    // are cut off, and the areas are copied before the restart on the first root replays and
    // empties them. The other pack starts last, with the copied areas in front of it.
    EXPECT_EXIT(otherPackChild(true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(heldWritesThenPowerCutChild(), ::testing::KilledBySignal(SIGKILL), "");
    // The disks' faults went with the process.
    copyAreas(m_root, other);
    EXPECT_EXIT(restartReplaysChild(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(otherPackChild(false), ::testing::ExitedWithCode(0), "");
    // Cleared so that a repeat of the test in this process makes a directory of its own and does
    // not pick up the removed one.
    unsetenv(kOtherRootVariable);
    testsupport::removeTree(other);
}

}  // namespace
