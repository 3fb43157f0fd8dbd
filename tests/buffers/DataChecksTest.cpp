/*
 * These tests fill segmented data stores with known bytes, run the checkers and printers on
 * windows over them, and compare status codes and exact text. Sector stamps, leftover markers and
 * suspect values are covered first, then the stream printers, dump and validation. The checkers
 * report on standard output, so a test that examines a report starts a capture just before the
 * call and collects it right after. Segment sizes are chosen so that expected hits fall on either
 * side of a segment boundary or of a window's end.
 */
#include "buffers/DataChecks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "BufferTestSupport.h"

namespace {

using buftest::BlockData;

// Each search resumes one character past the last hit, so overlapping matches are counted too.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Uses the same address formatter for expected text, so the comparisons do not depend on pointer
// width or on the platform's own pointer style.
std::string Addr(const void* p)
{
    std::ostringstream s;
    s << ovu_detail::AddressPrint(p);
    return s.str();
}

class DataChecksTest : public ::testing::Test {
protected:
    // Runs before each test body, and so before any DataStore in these tests is constructed.
    void SetUp() override { buftest::EnsurePools(); }
};

// Stamps sector k with ':' at byte 0, the file name, and the number first + k twice.
void Stamp(std::vector<uint8_t>& bytes, const std::string& name, unsigned first)
{
    // The size of bytes must be a multiple of 512: a trailing partial sector would still get a
    // pass, which writes up to offset 510.
    for (size_t k = 0; k * 512 < bytes.size(); ++k) {
        uint8_t* s = bytes.data() + k * 512;
        s[0] = ':';
        std::string n = name;
        // Fixes the name field at 41 bytes, offsets 1 to 41: short names are padded with
        // underscores and longer ones cut.
        n.resize(41, '_');
        std::memcpy(s + 1, n.data(), 41);
        // Eight hex digits plus the terminator; the copies below take only the eight digits.
        char number[9];
        std::snprintf(number, sizeof(number), "%08x", static_cast<unsigned>(first + k));
        std::memcpy(s + 43, number, 8);
        // The second copy fills bytes 503 to 510, so byte 511 is not written.
        std::memcpy(s + 503, number, 8);
    }
}

TEST_F(DataChecksTest, SectorStamps)
{
    enum Fault { None, Unstamped, SwapSectors, SecondNumber, OtherName };
    struct Case {
        Fault fault;
        StatusCode result;
        // How many times each kind of message must appear in the output.
        size_t sequence, mismatched, filename;
    } cases[] = {
        {None, StatusCode::Success, 0, 0, 0},
        {Unstamped, StatusCode::Success, 0, 0, 0},
        {SwapSectors, StatusCode::InternalError, 2, 0, 0},
        {SecondNumber, StatusCode::InternalError, 0, 1, 0},
        {OtherName, StatusCode::InternalError, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        std::vector<uint8_t> bytes(64 * 512);
        Stamp(bytes, "testfile.dat", 0x100);
        switch (c.fault) {
        case None:
            break;
        case Unstamped:
            // Overwriting the leading ':' makes the sectors count as plain data, so the check must
            // succeed silently although names and numbers are still there.
            for (size_t i = 0; i < bytes.size(); i += 512)
                bytes[i] = bytes[i + 511] = 'x';
            break;
        case SwapSectors:
            // Sectors 20 and 21 trade places whole, so the two numbers inside each still agree.
            // Only the sequence is wrong, once at each position, hence two messages.
            std::swap_ranges(bytes.begin() + 20 * 512, bytes.begin() + 21 * 512,
                             bytes.begin() + 21 * 512);
            break;
        case SecondNumber:
            // Byte 510 is the last digit of the second number (503 + 7), so the two copies in
            // sector 9 differ while the first still fits the sequence.
            bytes[9 * 512 + 510] = 'z';
            break;
        case OtherName:
            // Byte 5 is the fifth character of the name, the 'f' of "testfile.dat".
            bytes[30 * 512 + 5] = '#';
            break;
        }
        DataStore store(8u, 4096u);  // eight segments of eight sectors
        DataWindow w(store, 0, store.GetLength());
        DataBuffer buf{static_cast<uint32_t>(bytes.size()), bytes.data()};
        w.Write(buf);

        testing::internal::CaptureStdout();
        EXPECT_EQ(CheckSectorStamps(w), c.result);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(Count(out, "*** BAD SECTOR NUMBER SEQUENCE FOUND ***\n"), c.sequence) << out;
        EXPECT_EQ(Count(out, "*** MISMATCHED SECTOR NUMBERS FOUND ***\n"), c.mismatched) << out;
        EXPECT_EQ(Count(out, "*** WRONG FILENAME FOUND ***\n"), c.filename) << out;
        if (c.result == StatusCode::Success) {
            EXPECT_EQ(out, "");
        }
        if (c.fault == SwapSectors) {
            // Stamps start at 0x100, so position 20 should hold 0x114 but now holds 0x115 from its
            // neighbour.
            EXPECT_NE(out.find("Expected sectornumber = 0x00000114\n"
                               "Actual sectornumber   = 0x00000115\n"
                               "Raw sectornumber      = '00000115'\n"),
                      std::string::npos)
                << out;
        }
    }
}

TEST_F(DataChecksTest, LeftoverMarkerIsFoundWhereItWasPlanted)
{
    DataStore store(2u, 4096u);
    DataWindow w(store, 0, 8192);
    w.ZeroInit();
    PlantMagicMarkers(w);
    // The last word of each segment's last sector is left alone.
    uint32_t word;
    // 4092 is the last word of the eighth sector; 508 is the last word of the first.
    std::memcpy(&word, BlockData(store, 0) + 4092, 4);
    EXPECT_EQ(word, 0u);
    std::memcpy(&word, BlockData(store, 0) + 508, 4);
    EXPECT_EQ(word, kMagicMarker);

    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckMagicMarkers(w), StatusCode::InternalError);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("!! DataWindow length=8192 marker offset in window=508\n"), std::string::npos)
        << out;

    // New data over the first segment: the first leftover is in the second.
    DataWindow first(w, 0, 4096);
    // The smaller window shares storage with w, so this clears the first segment's markers as w
    // sees them and leaves the second's.
    first.ZeroInit();
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckMagicMarkers(w), StatusCode::InternalError);
    out = testing::internal::GetCapturedStdout();
    char head[128];
    std::snprintf(head, sizeof(head),
                  "!! DataWindow still contains magic marker 0xBEEFCAFE @ 0x%8.8lx 4096\n",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(BlockData(store, 1))));
    // 4096 bytes of the first segment plus 508 gives 4604.
    EXPECT_EQ(out, std::string(head) + "!! DataWindow length=8192 marker offset in window=4604\n");

    w.ZeroInit();
    EXPECT_EQ(CheckMagicMarkers(w), StatusCode::Success);
}

TEST_F(DataChecksTest, MarkerPositionsFollowSegmentsAndWindowLength)
{
    DataStore small(4u, 512u);
    DataWindow w512(small, 0, 2048);
    w512.ZeroInit();
    PlantMagicMarkers(w512);  // sectors that are whole segments carry no marker
    EXPECT_EQ(CheckMagicMarkers(w512), StatusCode::Success);
    for (DataBlock& b : small.mStore)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ(b.pValue->pBlock[i], 0);

    DataStore big(1u, 4096u);
    DataWindow w(big, 0, 4096);
    w.ZeroInit();
    DataWindow part(big, 0, 1536);
    // The window ends inside the segment, and its own last sector is skipped as well: word 1532
    // stays zero.
    PlantMagicMarkers(part);  // words 508 and 1020 only
    std::vector<uint32_t> marked;
    // Scans the whole segment, not just the 1536 bytes, so a marker written beyond the window
    // would also show up.
    for (uint32_t off = 0; off < 4096; off += 4) {
        uint32_t v;
        std::memcpy(&v, BlockData(big, 0) + off, 4);
        if (v == kMagicMarker)
            marked.push_back(off);
    }
    EXPECT_EQ(marked, (std::vector<uint32_t>{508, 1020}));
}

TEST_F(DataChecksTest, SuspectValues)
{
    DataStore store(2u, 512u);
    DataWindow w(store, 0, 1024);
    w.ZeroInit();
    const uint32_t a = 0x10, b = 0x20, c = 0x30;
    std::memcpy(BlockData(store, 0) + 8, &a, 4);
    std::memcpy(BlockData(store, 1) + 4, &b, 4);
    std::memcpy(BlockData(store, 1) + 8, &c, 4);

    testing::internal::CaptureStdout();
    ReportSuspectValue(w, 0x10, 0x20, 4, 1, 0xab);
    // Both bounds are inclusive: 0x10 and 0x20 are reported, 0x30 is not. Offsets count from the
    // window's start, so byte 4 of the second segment is 512 + 4 = 0x204, and the numbering runs
    // on across segments.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " [1] Suspect value=0x10 offset=0x8 length=0x400 data1=0x1 data2=0xab\n"
              " [2] Suspect value=0x20 offset=0x204 length=0x400 data1=0x1 data2=0xab\n");

    testing::internal::CaptureStdout();
    // A step of 8 visits offsets 8 and 520, which hold 0x10 and 0x30, but passes over 516.
    ReportSuspectValue(w, 0x10, 0x30, 8, 0, 0);  // every other word: 0x20 is not looked at
    EXPECT_EQ(Count(testing::internal::GetCapturedStdout(), "Suspect value="), 2u);

    testing::internal::CaptureStdout();
    // With the lower bound above the upper one, no value can match.
    ReportSuspectValue(w, 0x30, 0x10, 4, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---------------------------------------------------------------------------
// Printers

TEST_F(DataChecksTest, EmptyWindowPrintsItsHeaderOnly)
{
    DataWindow w;
    std::ostringstream out;
    out << w;
    EXPECT_EQ(out.str(), "DW: " + Addr(&w) + " contains pane list " + Addr(&w.GetPanes()) + "\n");
    std::ostringstream dump;
    w.Dump(dump);
    EXPECT_EQ(dump.str(), "");
}

TEST_F(DataChecksTest, WindowPrinterShowsSegmentsPanesAndStores)
{
    DataStore store(2u, 32768u);
    DataWindow w(store, 0, 65536);
    std::ostringstream out;
    out << w;
    DataWindow::DataPane* pane = w.GetPanes().first();
    // The block lines come from the block printer itself; its exact format is pinned separately
    // below.
    std::ostringstream blocks;
    for (DataBlock& b : store.mStore)
        blocks << b;
    // One pane covers both segments, and the store's reference count is expected to be 2 while
    // this window is attached.
    const std::string expected =
        "DW: " + Addr(&w) + " contains pane list " + Addr(&w.GetPanes()) +
        " window offset: 0 window length: 65536\n"
        "List of valid DataBlocks in DataWindow:\n"
        "DB    0: pAddr = " + Addr(BlockData(store, 0)) + " length = 0x00008000\n"
        "DB    1: pAddr = " + Addr(BlockData(store, 1)) + " length = 0x00008000\n"
        "\nList of DataPanes in DataWindow:\n"
        "DP: " + Addr(pane) + " : Offset=0 Length=65536\n"
        "DataStore in DataPane: " + Addr(&store) + "\n"
        "DS: " + Addr(&store) + " refCount: 2 LRU count: 0 storeLength: 65536\n"
        "List of DataBlocks in DataStore:\n" + blocks.str() + "\n";
    EXPECT_EQ(out.str(), expected);

    char line[160];
    DataBlock& first = store.mStore.front();
    std::snprintf(line, sizeof(line), "DB: block 0x%08lx len = 32768 pData = 0x%08lx owned = 1 refCount = 1\n",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&first)),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(first.pValue->pBlock)));
    std::ostringstream one;
    one << first;
    EXPECT_EQ(one.str(), line);

    uint8_t bytes[10];
    // The flat buffer's line has no owned or refCount fields, unlike the block's.
    DataBuffer buf{10, bytes};
    std::snprintf(line, sizeof(line), "DB: buffer 0x%08lx len = 10 pData = 0x%08lx\n",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&buf)),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(bytes)));
    std::ostringstream flat;
    flat << buf;
    EXPECT_EQ(flat.str(), line);
}

TEST_F(DataChecksTest, DumpAndValidateWalkEverySegment)
{
    DataStore store(2u, 512u);
    // Starts halfway into the first segment and ends halfway into the second, so both the fill and
    // the dump must cross the boundary.
    DataWindow w(store, 256, 512);
    w.PatternFill(0x04030201);
    std::ostringstream dump;
    w.Dump(dump);
    // 512 bytes hold 128 words; at eight words a line that makes the 16 lines checked next.
    EXPECT_EQ(Count(dump.str(), "0x04030201 "), 128u);
    EXPECT_EQ(Count(dump.str(), "\n"), 16u);  // two segments of 256 bytes, 8 lines each
    testing::internal::CaptureStdout();
    w.Validate();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
