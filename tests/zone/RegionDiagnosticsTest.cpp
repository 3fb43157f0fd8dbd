// The region manager's read-only views on a loaded pack: the console commands
// "listRegionStatus" and "dumpld" with their refusals, the state dump with and
// without loaded disks, and the check of the two on-disk metadata copies.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "disk/DiskManager.h"
#include "platform/CRC.h"
#include "support/ConsoleText.h"
#include "system/DiskUtilizationDaemon.h"
#include "util/DiagnosticHandler.h"
#include "util/HexDump.h"

using namespace regiontest;
using testsupport::ConsoleCapture;
using testsupport::runConsoleLine;

namespace {

using RegionDiagnosticsTest = RegionPackTest;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using testsupport::occurrences;

// The data written at LBA 3 of the dumped region: no two sectors alike.
std::vector<uint8_t> pattern(uint32_t bytes)
{
    // Within a sector the values repeat after 256 bytes, and i / 512 shifts them by the sector
    // number. Byte 0 of sector 5 is 2560 * 7 + 5, which is 5 as a byte, so a dump that starts at
    // the wrong sector cannot match.
    std::vector<uint8_t> p(bytes);
    for (uint32_t i = 0; i < bytes; ++i)
        p[i] = uint8_t(i * 7 + i / 512);
    return p;
}

// Every line of the hex dump of bytes [from, from + length) of p is in text,
// and the dump goes no further.
bool dumped(const std::string& text, const std::vector<uint8_t>& p, uint32_t from, uint32_t length)
{
    // The expected text comes from hexDump itself and is looked for line by line, so whatever the
    // trace puts around the lines does not matter. Offsets count from the start of the dump, not
    // from the start of the pattern.
    std::ostringstream expected;
    hexDump(p.data() + from, length, expected);
    for (const std::string& line : testsupport::lines(expected.str()))
        if (!has(text, line))
            return false;
    // A longer dump would go on with a line labelled with the offset just past the end, 512 for a
    // single sector. The absence of that label shows that the dump stopped in time.
    std::ostringstream next;
    next << HexPrint(length, 2) << ": ";
    return !has(text, next.str());
}

// One console line with the result it must return and the fragments its output must and must not
// have. Empty lists check the result alone.
struct ConsoleCase
{
    std::string line;
    int result;
    std::vector<std::string> present;  // in the command's output, in this order
    std::vector<std::string> absent;
};

void expectConsole(const ConsoleCase& c)
{
    std::string out;
    const int rc = runConsoleLine(c.line, &out);
    check(rc == c.result, c.line + ": result " + std::to_string(rc) + "\n" + out);
    size_t at = 0;
    for (const std::string& p : c.present) {
        at = out.find(p, at);
        check(at != std::string::npos, c.line + " lacks (in order) '" + p + "':\n" + out);
        // Moves past the match, so the next fragment has to come after this one and the same text
        // cannot serve twice. The absent fragments are looked for in the whole output instead.
        at += p.size();
    }
    for (const std::string& p : c.absent)
        check(!has(out, p), c.line + " has '" + p + "':\n" + out);
}

void childConsoleCommands()
{
    bootLoaded(true);
    const uint16_t ld = loadedDisks()[0];
    // The command lines below spell the disk as 0, so they would ask about another disk if the
    // first loaded one had a different number.
    check(ld == 0, "logical disk 0");
    // Regions 1 to 5 allocated; region 6 stays free.
    allocateCommitted(ld, 5);
    // Sixteen sectors from LBA 3 on fill LBAs 3 to 18 of region 2, and the dumps further down stay
    // within them.
    const std::vector<uint8_t> data = pattern(16 * kSector);
    {
        IOTracker t(IOTracker::RW);
        DataWindow w(16 * kSector, 0, 16 * kSector);
        DataBuffer b{16 * kSector, const_cast<uint8_t*>(data.data())};
        check(w.Write(b) == StatusCode::Success, "window filled");
        check(manager()->WriteData(ld, 2, 3 * kSector, w, t) == StatusCode::Success, "written at LBA 3");
        check(manager()->Flush(ld, t) == StatusCode::Success, "flushed");
    }

    const std::string usage = "listRegionStatusCommand called with invalid parameters ...\n"
                              "valid syntax: ovu listRegionStatus <logicalDisk> <region> [<to-region>]\n";
    // Result -1 goes with a line that cannot be parsed, 0 with one that was carried out, even if
    // it met an error. 70000 does not fit 16 bits and would become disk 4464 if cut down. An end
    // below the start lists the start alone, and a range past the last region stops at the first
    // error.
    const ConsoleCase listCases[] = {
        {"listRegionStatus", -1, {usage}, {"Region "}},
        {"listRegionStatus 0", -1, {usage}, {}},
        {"listRegionStatus zero 1", -1, {usage}, {}},
        {"listRegionStatus 0 1x", -1, {usage}, {}},
        {"listRegionStatus 70000 1", -1, {usage}, {}},
        {"listRegionStatus 0 5 3", 0, {"Region 0:5 is allocated.\n"}, {"Region 0:3", "Region 0:4"}},
        {"listRegionStatus 0 4 7", 0,
         {"Region 0:4 is allocated.\n", "Region 0:5 is allocated.\n", "Region 0:6 is not allocated.\n",
          "Region 0:7 is not allocated.\n"},
         {"Region 0:8", "Error"}},
        // The last region is the partial one the disk keeps; the zones of the
        // load end well before the one in front of it.
        {"listRegionStatus 0 95 110", 0,
         {"Region 0:95 is not allocated.\n", "Region 0:96 is allocated.\n",
          "Error returned from RM::IsAllocated ... StatusCode::RM_RegionNumberInvalid\n"},
         {"Region 0:97"}},
        {"listRegionStatus 9 1", 0, {"Error returned from RM::IsAllocated ... StatusCode::DiskNotPresent\n"},
         {"Region 9:1"}},
    };
    for (const ConsoleCase& c : listCases)
        expectConsole(c);

    const std::string dumpUsage = "You must specify the LogicalDisk, the RegionNumber, the start LBA & number of "
                                  "LBAs.\ndumpld <LogicalDisk> <regionNumber> <LBA> [<numLBAs>=1]\n";
    const std::string outside = "dumpld: the LBA and number of LBAs must lie within the region's 87360 sectors";
    // Here -1 stands for refused arguments and 1 for a region that cannot be dumped. The region
    // has sectors 0 to 87359, so 87359 with a count of 2 ends one sector too far, while a count of
    // 1 still fits. A count of zero is refused as well, and the huge count must not pass as a
    // small or negative one.
    const ConsoleCase dumpRefusals[] = {
        {"dumpld 0 2", -1, {dumpUsage}, {}},
        {"dumpld 0 2 3 1 1", -1, {dumpUsage}, {}},
        {"dumpld 0 2 three", -1, {dumpUsage}, {}},
        {"dumpld 0 2 -1", -1, {dumpUsage}, {}},
        {"dumpld 0 2 3 0", -1, {outside}, {}},
        {"dumpld 0 2 87359 2", -1, {outside}, {}},
        {"dumpld 0 2 87360", -1, {outside}, {}},
        {"dumpld 0 2 0 0xFFFFFFFF", -1, {outside}, {}},
        {"dumpld 0 6 3", 1, {"Region 6 on logical disk 0 not allocated!\n"}, {}},
        {"dumpld 0 97 3", 1,
         {"Unable to get allocation status of region 97 on ld 0: StatusCode::RM_RegionNumberInvalid\n"}, {}},
        {"dumpld 9 2 3", 1, {"Unable to get allocation status of region 2 on ld 9: StatusCode::DiskNotPresent\n"},
         {}},
    };
    for (const ConsoleCase& c : dumpRefusals)
        expectConsole(c);

    // The dump goes to the error trace; the console gets nothing.
    struct DumpCase
    {
        const char* line;
        uint32_t from;  // byte of the pattern
        uint32_t length;
    };
    // The byte offset is (LBA - 3) * 512, as the pattern starts at LBA 3: LBA 4 gives 512 and LBA
    // 8 gives 2560. The lines also cover a default count of 1 and numbers in hexadecimal and
    // octal; 0x10 sectors are 8192 bytes, the whole pattern.
    const DumpCase dumps[] = {
        {"dumpld 0 2 3", 0, 512},
        {"dumpld 0 2 3 0x10", 0, 8192},
        {"dumpld 0 2 010", 5 * 512, 512},  // octal: LBA 8
        {"dumpld 0 2 0x4 2", 512, 1024},
    };
    for (const DumpCase& d : dumps) {
        std::string out;
        // A fresh capture for each line keeps the dump of an earlier line from satisfying this
        // one.
        ConsoleCapture capture;
        const int rc = runConsoleLine(d.line, &out);
        const std::string traced = capture.text();
        check(rc == 0 && out.empty(), std::string(d.line) + ": " + std::to_string(rc) + " '" + out + "'");
        check(dumped(traced, data, d.from, d.length), std::string(d.line) + " dumped:\n" + traced);
    }
    // The last sector of the region is inside.
    expectConsole({"dumpld 0 2 87359 1", 0, {}, {"dumpld:"}});
    std::_Exit(0);
}

TEST_F(RegionDiagnosticsTest, ConsoleCommandsListRegionsAndDumpSectorsWithinTheRegion)
{
    EXPECT_EXIT(childConsoleCommands(), ::testing::ExitedWithCode(0), "");
}

// Runs in the test process itself, which must have no pack loaded. The tests that load one do so
// in child processes, so the singletons here stay untouched by them.
TEST(RegionDiagnosticsNoPackTest, DumpldWantsALoadedPack)
{
    std::string out;
    EXPECT_EQ(runConsoleLine("dumpld 0 2 3", &out), -1);
    EXPECT_EQ(out, "No disk pack loaded.\n");
    EXPECT_EQ(runConsoleLine("dumpld", &out), -1) << "no pack is refused before the syntax";
    EXPECT_EQ(out, "No disk pack loaded.\n");
}

// Expects accumulators without samples, which holds as long as no region work is done in the test
// process itself; the children's work stays in the children. The two flags select printing and
// clearing, and clearing alone must print nothing.
TEST(RegionDiagnosticsNoPackTest, PerfInfoPrintsTheSevenAccumulatorsOrClearsThem)
{
    std::ostringstream os;
    RegionManager::GetInstance()->PerfInfo(os, true, false);
    const std::string text = os.str();
    size_t at = 0;
    for (const char* heading :
         {"Region allocation timings:\n", "Region deallocation timings:\n", "Region ReadData (userdata) timings:\n",
          "Region WriteData (userdata) timings:\n", "Region ReadData (metadata) timings:\n",
          "Region WriteData (metadata) timings:\n", "RegionManager CreateDisk timings:\n"}) {
        at = text.find(heading, at);
        ASSERT_NE(at, std::string::npos) << heading << "\n" << text;
    }
    EXPECT_EQ(occurrences(text, "(no samples)"), 7u) << text;
    std::ostringstream reset;
    RegionManager::GetInstance()->PerfInfo(reset, false, true);
    EXPECT_EQ(reset.str(), "");
}

// The header lines as the dump prints them, in order.
const char* const kHeaderLabels[] = {
    "        Signature : 0x524d4d44\n", "         Version #: 8\n",     "       Header Size: 12\n",
    " Region Size (LBA): 87360\n",      " Generation Number: ",        "   Bitmap Size (B): 512\n",
    "DiskCapacity (LBA): 8388608 (Derived value)\n",                    "  Physical Regions: 97\n",
    "      Free Regions: ",             "   Unavail Regions: ",        "  FirstFree Region: ",
    "      Stored CRC32: 0x",           "    Region Padding: 8\n",    "RecoveryGeneration: 0\n",
    " MetadataAllocBase: ",             "FirstFreeMD Region: ",
};

// Finds the header labels in order from at on and leaves at on the last of them, so that a second
// call goes on to the next header in the text. On failure at is npos, and a search from there
// finds nothing either.
bool headerPrinted(const std::string& text, size_t& at)
{
    for (const char* label : kHeaderLabels) {
        at = text.find(label, at);
        if (at == std::string::npos)
            return false;
    }
    return true;
}

// Goes from loaded to unloaded and does not come back: first the dumps from memory, then the one
// read from the disks, then the same with a spoilt header. The spoilt header stays on the disk, so
// checks that need a good pack belong before it.
void childStateDump()
{
    bootLoaded(true);
    const std::vector<uint16_t> lds = loadedDisks();
    std::vector<uint32_t> lba0(2), lba1(2);
    // The LBAs are fetched while the disks are loaded, and are needed again after the unload.
    for (size_t i = 0; i < 2; ++i)
        metaDataLBAs(lds[i], lba0[i], lba1[i]);
    {
        std::ostringstream os;
        manager()->Dump(os, false);
        const std::string text = os.str();
        // rfind with position 0 can match only at the very start, so this tests how the text
        // begins.
        check(text.rfind("\nRegionManager : \n=============\n\nRegionAllocates: ", 0) == 0, "head:\n" + text);
        check(has(text, "\n    RegionFrees: ") && has(text, " Logical disks present : 2"), "counters:\n" + text);
        size_t at = 0;
        for (size_t i = 0; i < 2; ++i) {
            const std::string ld = std::to_string(lds[i]);
            std::ostringstream lbas;
            lbas << "    Logical Disk #: " << ld << "\n       RM MD 0 LBA: " << HexPrint(lba0[i], 2)
                 << "\n       RM MD 1 LBA: " << HexPrint(lba1[i], 2) << "\n     ZIS locations: managed by DPM\n";
            // The search goes on from the previous disk's part, so the disks must appear in the
            // order of lds and each header must follow its own heading.
            at = text.find("logicalDiskMap[" + ld + "] is VALID\n-----------------\n    Logical Disk #: " + ld + "\n",
                           at);
            check(at != std::string::npos && headerPrinted(text, at), "disk " + ld + ":\n" + text);
            at = text.find(lbas.str(), at);
            check(at != std::string::npos, "disk " + ld + " LBAs:\n" + text);
        }
        check(!has(text, "0x00000000: "), "no bitmap without verbose");
    }
    {
        std::ostringstream os;
        ConsoleCapture capture;
        os << *manager();
        const std::string traced = capture.text();
        // The stream operator gives the verbose form, with a bitmap for each of the two disks. Its
        // second word shows as 0x61000000 here and as regionCount 0x00000061 on the trace: the
        // same 97 regions with the bytes in opposite order.
        check(occurrences(os.str(), "0x00000000: 0x4d424152 0x61000000 ") == 2, "verbose: each bitmap:\n" + os.str());
        check(occurrences(traced, "RM::ReadRMMDn: RABIT from mem addr = 0x") == 2 &&
                  has(traced, ", regionCount = 0x00000061, CRC = 0x"),
              "the bitmap's address on the error trace:\n" + traced);
    }
    {
        // Without the disks, from outside a report: the copies on the disks,
        // once the journal has put them there.
        settle();
        // The daemon's passes read the zones, whose sizes go with the region
        // manager: it goes first, as at a pack unload, and an update of our
        // own waits behind a pass in progress.
        DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
        check(dud->UnloadDiskPack() == StatusCode::Success, "the daemon unloaded");
        dud->DUDUpdate(false);
        check(manager()->UnloadDiskPack() == StatusCode::Success, "unloaded");
        std::ostringstream os;
        manager()->Dump(os, false);
        const std::string text = os.str();
        // Indexed by slot, not by logical disk: the dump from the disks goes slot by slot, and the
        // two numberings need not agree.
        std::vector<std::string> heads(2);
        uint32_t slot0Copy0 = 0;
        for (size_t i = 0; i < 2; ++i) {
            IOTracker t(IOTracker::READ_ONLY);
            uint16_t slot = 0;
            check(DiskPackManager::GetInstance()->getSlotNum(lds[i], slot, t) == StatusCode::Success && slot < 2,
                  "slot");
            std::ostringstream head;
            // These LBAs are printed in decimal, while the dump of loaded disks above prints them
            // in hexadecimal.
            head << "Region Manager MetaData for disk in slot: " << slot << "\n  RM MD 0 LBA: " << lba0[i]
                 << "\n  RM MD 1 LBA: " << lba1[i] << "\n";
            heads[slot] = head.str();
            if (slot == 0)
                slot0Copy0 = lba0[i];
        }
        size_t at = 0;
        for (const std::string& head : heads) {
            at = text.find(head, at);
            check(at != std::string::npos, "slot head " + head + ":\n" + text);
            // Two calls for the two metadata copies: the first leaves at on the last label of copy
            // 0, so the second can only be satisfied by a further header behind it.
            check(headerPrinted(text, at) && headerPrinted(text, at), "both copies of the slot:\n" + text);
        }
        check(!has(text, "slot: 2") && !has(text, "Logical disks present"), "empty slots say nothing:\n" + text);

        // A sector that claims a bitmap no disk of this size could have ends
        // the dump before anything is sized from it.
        // Transfers need memory the disks can reach.
        rMMDHeader& bad = *static_cast<rMMDHeader*>(ovuMemalign(32, sizeof(rMMDHeader)));
        // The sector is read straight over the struct, and written back from it below, so that
        // everything but the two changed fields stays as it was on the disk.
        check(DiskManager::GetInstance()->ReadData(0, &bad, slot0Copy0, 1) == StatusCode::Success, "read");
        // A multiple of 512, so the value still looks like whole sectors: 8388607 of them, where
        // the real bitmap takes one.
        bad.bitmapSize = 0xFFFFFE00u;
        // Computed after the change, so that the checksum is right and the size is what the header
        // is refused for.
        bad.crc = bad.computeCRC();
        check(DiskManager::GetInstance()->WriteData(0, &bad, slot0Copy0, 1) == StatusCode::Success, "planted");
        ovuFree(&bad);
        std::ostringstream badDump;
        ConsoleCapture capture;
        manager()->Dump(badDump, false);
        const std::string traced = capture.text();
        check(has(traced, "Error getting first lot of metadata for slot 0: StatusCode::RM_MetaDataBad"),
              "the bad copy refused:\n" + traced);
        // The spoilt header belongs to slot 0, and no header at all may appear, not even that of
        // the good disk in slot 1: the dump ends there.
        check(!has(badDump.str(), "        Signature : "), "nothing printed of it:\n" + badDump.str());

        std::ostringstream diag;
        // The disks are still unloaded, as for the dump above, but a report prints a line saying
        // so where the direct dump went to the disks.
        DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(diag, "RegionManager");
        const std::string d = diag.str();
        check(has(d, "These are the diags for the RegionManager\n\n\nRegionManager : \n") &&
                  has(d, "No LD's loaded, but can't read raw RM data from disk in diag handler\n") &&
                  !has(d, "Region Manager MetaData"),
              "a report reads no disk:\n" + d);
    }
    std::_Exit(0);
}

TEST_F(RegionDiagnosticsTest, TheDumpShowsLoadedDisksOrTheCopiesOnTheDisks)
{
    EXPECT_EXIT(childStateDump(), ::testing::ExitedWithCode(0), "");
}

// Copy 1 of ld's header with the generation one higher and its CRC fixed,
// through the disk sector cache as the region manager would write it.
void plantGenerationMismatch(uint16_t ld)
{
    uint32_t lba0 = 0, lba1 = 0;
    metaDataLBAs(ld, lba0, lba1);
    rMMDHeader h;
    IOTracker t(IOTracker::RW);
    uint64_t at = lba1;
    check(DiskPackManager::GetInstance()->readThroughCache(&h, 1, ld, at, t) == StatusCode::Success, "read copy 1");
    // Only the generation differs from copy 0. The CRC is computed after the change, so the header
    // is valid in itself and the difference shows only when the two copies are compared.
    h.generation = uint32_t(h.generation) + 1;
    h.crc = h.computeCRC();
    // Set again so that the write goes to the LBA of copy 1 whatever the read did with the
    // variable.
    at = lba1;
    check(DiskPackManager::GetInstance()->writeThroughCache(&h, 1, ld, at, t) == StatusCode::Success, "planted");
    check(t.commit() == StatusCode::Success, "committed");
}

void childExternalCheck()
{
    bootLoaded(true);
    const std::vector<uint16_t> lds = loadedDisks();
    {
        std::ostringstream os;
        check(manager()->externalConsistencyCheck(os) == StatusCode::Success && os.str().empty(),
              "the fresh pack passes:\n" + os.str());
    }
    // The second disk gets the difference, so the check has to get past a good disk first, and the
    // trace must name the right one.
    plantGenerationMismatch(lds[1]);
    std::ostringstream os;
    ConsoleCapture capture;
    const StatusCode sc = manager()->externalConsistencyCheck(os);
    const std::string traced = capture.text();
    const std::string text = os.str();
    check(sc == StatusCode::RM_MetaDataBad, "found: " + sc.Dump());
    check(occurrences(traced, ">>>> RM::ConsistencyCheckMD for logical disk: ") == 1 &&
              has(traced, ">>>> RM::ConsistencyCheckMD for logical disk: " + std::to_string(lds[1]) +
                              ". Generation numbers do not match. "),
          "one difference, on the planted disk:\n" + traced);
    const size_t first = text.find("\nFirst RM Metadata block\n=======================\n    Logical Disk #: ");
    const size_t second = text.find("\nSecond RM Metadata block\n========================\n    Logical Disk #: ");
    check(first != std::string::npos && second != std::string::npos && first < second,
          "both copies listed:\n" + text);
    // Cuts the listing at the second heading, so that a generation or bitmap found in one part
    // cannot have come from the other copy.
    const std::string copy0 = text.substr(first, second - first);
    const std::string copy1 = text.substr(second);
    const size_t g = copy0.find(" Generation Number: ");
    check(g != std::string::npos, "a generation");
    // The label " Generation Number: " is 20 characters long, so the number starts at g + 20, and
    // strtoul stops at the line end behind it.
    const uint32_t gen = uint32_t(std::strtoul(copy0.c_str() + g + 20, nullptr, 10));
    // The newline belongs to the match: without it, an expected 5 would also be found in 50.
    check(has(copy1, " Generation Number: " + std::to_string(gen + 1) + "\n"),
          "copy 1 one generation on:\n" + copy1);
    check(has(copy0, "0x00000000: 0x4d424152 ") && has(copy1, "0x00000000: 0x4d424152 "), "bitmaps listed");

    std::ostringstream one;
    // The stream must still be empty here; the failing calls below share it, and its text is not
    // looked at again.
    check(manager()->externalConsistencyCheckOne(lds[0], one, true) == StatusCode::Success && one.str().empty(),
          "the other disk passes alone");
    check(manager()->externalConsistencyCheckOne(lds[1], one, true) == StatusCode::RM_MetaDataBad,
          "the planted one fails alone");
    check(manager()->externalConsistencyCheckOne(9, one, true) == StatusCode::DiskNotPresent, "no disk 9");
    std::_Exit(0);
}

TEST_F(RegionDiagnosticsTest, TheExternalCheckFindsCopiesThatDiffer)
{
    EXPECT_EXIT(childExternalCheck(), ::testing::ExitedWithCode(0), "");
}

// The first child leaves, for each slot, its logical disk and metadata LBAs.
void childNoteLayout()
{
    bootLoaded(true);
    std::string layout;
    for (uint16_t ld : loadedDisks()) {
        IOTracker t(IOTracker::READ_ONLY);
        uint16_t slot = 0;
        check(DiskPackManager::GetInstance()->getSlotNum(ld, slot, t) == StatusCode::Success, "slot");
        uint32_t lba0 = 0, lba1 = 0;
        metaDataLBAs(ld, lba0, lba1);
        // One line per disk, in the order slot, logical disk, LBA of copy 0, LBA of copy 1. The
        // parent reads the four numbers back in this order.
        layout += std::to_string(slot) + " " + std::to_string(ld) + " " + std::to_string(lba0) + " " +
                  std::to_string(lba1) + "\n";
    }
    writeNote(note("layout"), layout);
    // The parent edits the headers in the disk images next, so they must have reached the disks
    // before this child exits.
    settle();
    std::_Exit(0);
}

void childPaddingDisagrees()
{
    bootLoaded(false);
    const std::vector<uint16_t> lds = loadedDisks();
    check(lds.size() == 2 && lds[0] == 0 && lds[1] == 1, "both disks loaded");
    // Both copies on disk 1 were changed alike, so each disk passes by itself. The failure of the
    // full check below can then only come from comparing one disk with another.
    for (uint16_t ld : lds) {
        std::ostringstream one;
        check(manager()->externalConsistencyCheckOne(ld, one, true) == StatusCode::Success,
              "each disk's copies agree:\n" + one.str());
    }
    std::ostringstream os;
    ConsoleCapture capture;
    const StatusCode sc = manager()->externalConsistencyCheck(os);
    const std::string traced = capture.text();
    check(sc == StatusCode::RM_MetaDataBad, "found: " + sc.Dump());
    check(occurrences(traced, "RM::externalConsistency Check: region padding on first logical disk: 0 does not "
                              "agree with padding (0) on logical disk: 1!") == 1,
          "the unpadded disk named:\n" + traced);
    std::_Exit(0);
}

// One disk's copies both say it has no padding, the other's say 8.
TEST_F(RegionDiagnosticsTest, TheExternalCheckFindsPaddingUsedOnOnlySomeDisks)
{
    EXPECT_EXIT(childNoteLayout(), ::testing::ExitedWithCode(0), "");
    // A child started for a death test may run the test body again from the top and would come
    // through here. The guard leaves the editing of the images to the parent, between the two
    // children.
    if (!m_child) {
        std::istringstream layout(readNote(note("layout")));
        unsigned slot = 0, ld = 0;
        uint32_t lba[2] = {};
        bool found = false;
        // The break leaves slot and lba at the values of logical disk 1. Without such a line they
        // would hold those of the last line read, which is why found is asserted before they are
        // used.
        while (layout >> slot >> ld >> lba[0] >> lba[1])
            if (ld == 1) {
                found = true;
                break;
            }
        ASSERT_TRUE(found) << readNote(note("layout"));
        // Both copies get the same change; with one alone, the disk would already fail the
        // comparison of its own copies.
        for (uint32_t at : lba) {
            std::vector<uint8_t> h = readImage(slot, at, kSector);
            // Makes sure that the LBA leads to a header before its bytes are overwritten: the
            // signature 0x524d4d44 starts with 0x52, the letter R.
            ASSERT_EQ(h[0], 'R');
            std::memset(&h[120], 0, 4);  // the padding, little-endian
            // The CRC is taken over the whole sector with its own four bytes at zero, so they are
            // cleared before it is computed.
            std::memset(&h[112], 0, 4);
            const uint32_t crc = GetCRC(h.data(), kSector);
            // Stores the CRC with its highest byte first: 0x11223344 puts 0x11 at offset 112 and
            // 0x44 at offset 115.
            for (int i = 0; i < 4; ++i)
                h[112 + i] = uint8_t(crc >> (24 - 8 * i));
            writeImage(slot, at, h);
        }
    }
    // Boots from the edited images, so it has to come after the parent has written both headers.
    EXPECT_EXIT(childPaddingDisagrees(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
