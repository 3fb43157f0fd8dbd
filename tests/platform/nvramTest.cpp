/*
 * Checks what nvram leaves in its two simulated memory regions at start-up, what it prints, and
 * which buffers it then hands out. A test creates the regions, calls Initialize, and compares the
 * live header with a directory worked out by hand; the region files are read as well to see what a
 * restart keeps. Tests edit the mapped header directly to set up stored states, and swap the fill
 * function to imitate memory that does not hold its value. The nvram object is one per process, so
 * tests that need it untouched, or that end in a reboot, run in a child process.
 */
#include "platform/nvram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/Nvram.h"
#include "sim/SimControl.h"
#include "support/SimRoot.h"

namespace {

nvram* nv() { return nvram::GetInstance(); }

// Views the header in place at the start of the region, so it shows the current bytes and not a
// copy. The region must exist, since an unknown one has a null start. Tests that alter the stored
// directory cast the const away.
const NVRAMRegionHeader& headerOf(unsigned long region)
{
    return *reinterpret_cast<const NVRAMRegionHeader*>(GetNVRAMRegionStart(region));
}

// Native-integer form of a directory entry, for comparison with the header fields that are read
// through get().
struct Entry {
    uint32_t id, offset, size;
};

// The directories the buffer table gives, worked out by hand.
const std::vector<Entry> kDirectory0 = {
    {0x10012001, 0x40, 0x1700200}, {0x10013001, 0x1700240, 0x80200}, {0x10014002, 0x1780440, 0x3010},
    {0x10014003, 0x1783450, 0x90}};
// A buffer starts where the one before it ends, the first right after the 64 byte header: 0x40 +
// 0x2FAA00 = 0x2FAA40, + 0x100000 = 0x3FAA40, + 0x4A00 = 0x3FF440.
const std::vector<Entry> kDirectory1 = {
    {0x10011001, 0x40, 0x2FAA00}, {0x10012002, 0x2FAA40, 0x100000}, {0x10013002, 0x3FAA40, 0x4A00}, {0x10014001, 0x3FF440, 0x810}};

// Holds for a first start, a wipe and a clear alike, as the header does not depend on which of
// them led to it.
void expectFreshHeader(unsigned long region, const std::vector<Entry>& dir)
{
    SCOPED_TRACE("region " + std::to_string(region));
    const NVRAMRegionHeader& h = headerOf(region);
    EXPECT_EQ(h.signature.get(), 0x90BEBE90u);
    EXPECT_EQ(h.format.get(), 0x00010001u);
    EXPECT_EQ(h.regionSize.get(), GetNVRAMRegionSize(region));
    EXPECT_EQ(h.reserved.get(), 0u);
    for (unsigned k = 0; k < NVRAM_DIRECTORY_ENTRIES; ++k) {
        // Entries beyond the listed ones must be all zero, so a leftover entry fails as well.
        Entry want = k < dir.size() ? dir[k] : Entry{0, 0, 0};
        EXPECT_EQ(h.entries[k].id.get(), want.id) << "entry " << k;
        EXPECT_EQ(h.entries[k].offset.get(), want.offset) << "entry " << k;
        EXPECT_EQ(h.entries[k].size.get(), want.size) << "entry " << k;
    }
}

// An empty range counts as matching.
bool allBytes(const unsigned char* p, size_t n, unsigned char v)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != v)
            return false;
    return true;
}

// Reads the file byte for byte, without newline translation. A file that cannot be opened gives an
// empty string.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Memory that does not hold what is written: its first word stays set.
void stuckFirstWord(unsigned char* start, unsigned long length, unsigned char value)
{
    // The bad word sits at the very start of the filled range. A clear that meets it ends in a
    // reboot, unlike one that meets the bad byte of stuckMiddleByte, which is reported while
    // start-up goes on.
    std::memset(start, value, length);
    if (length >= 4)
        std::memcpy(start, "\xEF\xBE\xAD\xDE", 4);
}

// A byte in the middle that does not take the value.
void stuckMiddleByte(unsigned char* start, unsigned long length, unsigned char value)
{
    std::memset(start, value, length);
    // Ranges of 1000 bytes or fewer have no index 1000 and are filled correctly. For a clear to 0
    // the bad byte reads 1, and it differs from value even at 0xFF, where the sum wraps to 0.
    if (length > 1000)
        start[1000] = static_cast<unsigned char>(value + 1);
}

// Runs each test on the simulator root of the base fixture. The fill function is process-wide, so
// it is reset before and after a test; a test that stops at a failed ASSERT thus cannot pass its
// faulty memory on to the next one.
class NvramTest : public testsupport::SimRootTest
{
protected:
    void SetUp() override
    {
        SimRootTest::SetUp();
        SetNVRAMFillFunction(nullptr);
    }
    void TearDown() override
    {
        SetNVRAMFillFunction(nullptr);
        SimRootTest::TearDown();
    }

    // Initialize with its start-up messages caught.
    static StatusCode initialize(bool clear, std::string* messages = nullptr)
    {
        // Google Test allows one stdout capture at a time, so this helper must not be called while
        // a test is capturing by itself.
        testing::internal::CaptureStdout();
        StatusCode rc = nv()->Initialize(clear);
        std::string out = testing::internal::GetCapturedStdout();
        if (messages)
            *messages = out;
        return rc;
    }
};

TEST_F(NvramTest, FirstStartWritesTheDirectoriesAndARestartChangesNothing)
{
    ASSERT_TRUE(simNvramCreate());
    std::string out;
    ASSERT_EQ(initialize(false, &out), StatusCode::Success);
    EXPECT_EQ(GetNVRAMRegionSize(0), kSimNvramDRAMSimSize);
    EXPECT_EQ(GetNVRAMRegionSize(1), kSimNvramPSRAMSize);
    // There are two regions, 0 and 1; a higher number gives a null start and size 0.
    EXPECT_EQ(GetNVRAMRegionStart(2), nullptr);
    EXPECT_EQ(GetNVRAMRegionSize(3), 0u);
    expectFreshHeader(0, kDirectory0);
    expectFreshHeader(1, kDirectory1);
    EXPECT_THAT(out, testing::ContainsRegex("nvram:[0-9]+ NVRAM region sig CORRUPT for region 0"));
    EXPECT_NE(out.find("NVRAM region sig CORRUPT for region 0, got sig = 0x0, expected = 0x90BEBE90\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("NVRAM region sig CORRUPT for region 1, got sig = 0x0, expected = 0x90BEBE90\n"),
              std::string::npos)
        << out;

    // A journal writes into its buffer; a power cut later it is all still there.
    unsigned char* j2 = nv()->GetBuffer(NVRAM_ID_J2_JOURNAL);
    ASSERT_NE(j2, nullptr);
    // 17 characters and the terminating zero, which lets the text be compared as a string after
    // the restart.
    std::memcpy(j2, "J2 journal record", 18);
    // Taken after the journal write, so the comparison at the end covers the buffer contents as
    // well as the headers.
    const std::string before0 = slurp(simRegionPath("/nvramDRAMSim"));
    const std::string before1 = slurp(simRegionPath("/nvramPSRAM"));

    restartSim();
    ASSERT_TRUE(simNvramCreate());
    ASSERT_EQ(initialize(false, &out), StatusCode::Success);
    // With both signatures good, Initialize has nothing to say about the regions.
    EXPECT_EQ(out.find("NVRAM"), std::string::npos) << out;
    EXPECT_EQ(nv()->GetBuffer(NVRAM_ID_J2_JOURNAL), j2);  // the same fixed address
    EXPECT_STREQ(reinterpret_cast<char*>(j2), "J2 journal record");
    EXPECT_TRUE(slurp(simRegionPath("/nvramDRAMSim")) == before0);
    EXPECT_TRUE(slurp(simRegionPath("/nvramPSRAM")) == before1);
}

TEST_F(NvramTest, BuffersAreFoundByIdThroughTheDirectory)
{
    ASSERT_TRUE(simNvramCreate());
    ASSERT_EQ(initialize(false), StatusCode::Success);
    struct Case {
        unsigned long id;
        unsigned long region;
        unsigned long offset;
        unsigned long size;
    } cases[] = {
        {0x10012001, 0, 0x40, 0x1700200},  {0x10013001, 0, 0x1700240, 0x80200}, {0x10014002, 0, 0x1780440, 0x3010},
        {0x10014003, 0, 0x1783450, 0x90},  {0x10011001, 1, 0x40, 0x2FAA00},
        {0x10012002, 1, 0x2FAA40, 0x100000}, {0x10013002, 1, 0x3FAA40, 0x4A00}, {0x10014001, 1, 0x3FF440, 0x810},
    };
    for (const Case& c : cases) {
        // For example, 0x10012002 must come out at the start of region 1 plus 0x2FAA40.
        EXPECT_EQ(nv()->GetBuffer(c.id), GetNVRAMRegionStart(c.region) + c.offset) << std::hex << c.id;
        EXPECT_EQ(nv()->GetBufferSize(c.id), c.size) << std::hex << c.id;
    }
    // Ids that must not match: 0 is what free entries hold, 0x90BEBE90 is the signature in the
    // header, and 0x110011001 becomes the existing id 0x10011001 if it is cut to 32 bits.
    for (unsigned long id : {0ul, 0x10011002ul, 0x90BEBE90ul, 0x110011001ul}) {
        EXPECT_EQ(nv()->GetBuffer(id), nullptr) << std::hex << id;
        EXPECT_EQ(nv()->GetBufferSize(id), 0u) << std::hex << id;
    }
}

TEST(NvramFresh, LookupsFailBeforeInitialize)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose singleton never initialised
    // std::_Exit runs no exit handlers, so the child removes its own root directory first.
    EXPECT_EXIT(
        {
            testsupport::removeTree(testsupport::processRoot());
            const bool none = nv()->GetBuffer(NVRAM_ID_J2_JOURNAL) == nullptr &&
                              nv()->GetBufferSize(NVRAM_ID_J2_JOURNAL) == 0;
            std::_Exit(none ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(NvramTest, WipedRegionsGetAFreshHeaderAndKeepTheirBuffers)
{
    ASSERT_TRUE(simNvramCreate());
    ASSERT_TRUE(simNvramWipe());
    std::string out;
    ASSERT_EQ(initialize(false, &out), StatusCode::Success);
    EXPECT_NE(out.find("NVRAM was wiped, initializing region 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("NVRAM was wiped, initializing region 1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("wipe failure"), std::string::npos) << out;
    expectFreshHeader(0, kDirectory0);
    expectFreshHeader(1, kDirectory1);
    // The bytes after the header must still hold the wipe value 0x55. Zeros here would mean that
    // Initialize had cleared the region instead of just writing its 64 byte header.
    EXPECT_TRUE(allBytes(GetNVRAMRegionStart(0) + 64, GetNVRAMRegionSize(0) - 64, 0x55));
    EXPECT_TRUE(allBytes(GetNVRAMRegionStart(1) + 64, GetNVRAMRegionSize(1) - 64, 0x55));
}

TEST_F(NvramTest, ClearingLeavesOnlyFreshHeaders)
{
    ASSERT_TRUE(simNvramCreate());
    ASSERT_EQ(initialize(false), StatusCode::Success);
    // Dirties buffers in both regions, so that the zeros expected after the clear cannot be left
    // over from creation.
    for (unsigned long id : {0x10012001ul, 0x10013001ul, 0x10011001ul, 0x10012002ul, 0x10013002ul})
        std::memset(nv()->GetBuffer(id), 0xA5, nv()->GetBufferSize(id));
    // A stored directory of its own, which a clear replaces too.
    const_cast<NVRAMRegionHeader&>(headerOf(1)).entries[3].id = 0x12345678;

    std::string out;
    // The headers carry a good signature apart from the edited entry, so it is the clear flag
    // alone that causes the rebuild.
    ASSERT_EQ(initialize(true, &out), StatusCode::Success);
    EXPECT_NE(out.find("Cleardisk invoked - NVRAM being cleared for region 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Cleardisk invoked - NVRAM being cleared for region 1\n"), std::string::npos) << out;
    expectFreshHeader(0, kDirectory0);
    expectFreshHeader(1, kDirectory1);
    EXPECT_TRUE(allBytes(GetNVRAMRegionStart(0) + 64, GetNVRAMRegionSize(0) - 64, 0));
    EXPECT_TRUE(allBytes(GetNVRAMRegionStart(1) + 64, GetNVRAMRegionSize(1) - 64, 0));
}

// A header laid out before the stripe-line record's row existed: the row
// joins its free directory entry, zero-filled, after the buffers it lists,
// whose bytes stay as they were; a header with no free entry stays as it is.
TEST_F(NvramTest, AGoodHeaderWithoutALaterRowGetsItInAFreeEntry)
{
    ASSERT_TRUE(simNvramCreate());
    ASSERT_EQ(initialize(false), StatusCode::Success);
    auto* h = &const_cast<NVRAMRegionHeader&>(headerOf(1));
    // Frees the entry of 0x10014001, which makes the header look like one written before that row
    // existed.
    h->entries[3] = NVRAMDirectoryEntry{};
    // This buffer ends at 0x3FAA40 + 0x4A00 = 0x3FF440, exactly where the added one begins, so a
    // fill that starts too early would show in it.
    std::memset(nv()->GetBuffer(NVRAM_ID_J1_HEADER_SAFE), 0xA5, 0x4A00);
    // Addressed by offset because the id can no longer be looked up. The 0x5A bytes prove later
    // that the new buffer was really zeroed.
    std::memset(GetNVRAMRegionStart(1) + 0x3FF440, 0x5A, 0x810);

    restartSim();
    ASSERT_TRUE(simNvramCreate());
    std::string out;
    ASSERT_EQ(initialize(false, &out), StatusCode::Success);
    EXPECT_NE(out.find("NVRAM buffer 0x10014001 added at offset 0x3FF440"), std::string::npos) << out;
    expectFreshHeader(1, kDirectory1);
    EXPECT_TRUE(allBytes(nv()->GetBuffer(NVRAM_ID_STRIPE_LINES), 0x810, 0));
    EXPECT_TRUE(allBytes(nv()->GetBuffer(NVRAM_ID_J1_HEADER_SAFE), 0x4A00, 0xA5));

    // Again: nothing more to add.
    restartSim();
    ASSERT_TRUE(simNvramCreate());
    ASSERT_EQ(initialize(false, &out), StatusCode::Success);
    EXPECT_EQ(out.find("added at offset"), std::string::npos) << out;
}

TEST_F(NvramTest, MemoryClearedWithTheBatteryOffIsRebuilt)
{
    ASSERT_TRUE(simNvramCreate());
    ASSERT_EQ(initialize(false), StatusCode::Success);
    // Something to lose: these four bytes have to read 0 after the rebuild.
    std::memcpy(nv()->GetBuffer(NVRAM_ID_J1_HEADER_SAFE), "tags", 4);
    restartSim();
    // Takes the place of simNvramCreate after this restart. The regions come up with signature 0,
    // so Initialize treats them as corrupt and writes new directories.
    ASSERT_TRUE(simNvramClear());
    std::string out;
    ASSERT_EQ(initialize(false, &out), StatusCode::Success);
    EXPECT_NE(out.find("NVRAM region sig CORRUPT for region 1, got sig = 0x0"), std::string::npos) << out;
    expectFreshHeader(1, kDirectory1);
    EXPECT_TRUE(allBytes(nv()->GetBuffer(NVRAM_ID_J1_HEADER_SAFE), 4, 0));
}

// A good signature keeps the header as it stands, directory and all; what
// sits in the directory is still checked against the region before use.
TEST_F(NvramTest, StoredDirectoryIsKeptButOnlyEntriesInsideTheRegionAreUsed)
{
    ASSERT_TRUE(simNvramCreate());
    ASSERT_EQ(initialize(false), StatusCode::Success);
    const uint32_t size1 = static_cast<uint32_t>(GetNVRAMRegionSize(1));
    // The second entry starts at 0x10, inside the 64 byte header. The third ends 0xF0 bytes past
    // the region. For the last one, 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, so a check that adds
    // offset and size in that width would let it through.
    const std::vector<Entry> stored = {
        {0x10011001, 0x1000, 0x100},           // moved: used where it now is
        {0x10012002, 0x10, 0x100},             // over the header
        {0x10013002, size1 - 0x10, 0x100},     // past the end
        {0x20000001, 0xFFFFFFF0u, 0x20},       // wraps 32 bits
    };
    auto* h = &const_cast<NVRAMRegionHeader&>(headerOf(1));
    for (unsigned k = 0; k < 4; ++k) {
        h->entries[k].id = stored[k].id;
        h->entries[k].offset = stored[k].offset;
        h->entries[k].size = stored[k].size;
    }
    // The first 64 bytes are the header with its directory, which Initialize must leave as it is
    // even though three entries are unusable.
    const std::string before = slurp(simRegionPath("/nvramPSRAM")).substr(0, 64);

    restartSim();
    ASSERT_TRUE(simNvramCreate());
    ASSERT_EQ(initialize(false), StatusCode::Success);
    EXPECT_EQ(slurp(simRegionPath("/nvramPSRAM")).substr(0, 64), before);
    EXPECT_EQ(nv()->GetBuffer(0x10011001), GetNVRAMRegionStart(1) + 0x1000);
    EXPECT_EQ(nv()->GetBufferSize(0x10011001), 0x100u);
    // Refused lookups print a message, so the output is caught here.
    testing::internal::CaptureStdout();
    for (unsigned long id : {0x10012002ul, 0x10013002ul, 0x20000001ul}) {
        EXPECT_EQ(nv()->GetBuffer(id), nullptr) << std::hex << id;
        EXPECT_EQ(nv()->GetBufferSize(id), 0u) << std::hex << id;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("NVRAM: buffer 0x10013002 of region 1 lies outside it"), std::string::npos) << out;

    // An entry that ends exactly at the end of the region is inside it.
    h = &const_cast<NVRAMRegionHeader&>(headerOf(1));
    // Offset plus size now equals the region size. The same id was refused a moment ago and is
    // found without another Initialize, so a lookup goes by the directory as it stands in the
    // region.
    h->entries[2].offset = size1 - 0x100;
    EXPECT_EQ(nv()->GetBuffer(0x10013002), GetNVRAMRegionStart(1) + size1 - 0x100);
}

// A region smaller than the buffers of its table gets the table's directory,
// but the buffers that do not fit are not handed out.
TEST_F(NvramTest, BuffersBeyondASmallRegionAreNotHandedOut)
{
    // The first buffer ends at 0x2FAA40 and fits into 0x300000 bytes. The second would end at
    // 0x3FAA40, and the third would start there, already beyond the end.
    ASSERT_TRUE(simCreateRegion("/nvramPSRAM", 0x300000));
    ASSERT_TRUE(simCreateRegion("/nvramDRAMSim", kSimNvramDRAMSimSize));
    ASSERT_EQ(initialize(false), StatusCode::Success);
    EXPECT_EQ(GetNVRAMRegionSize(1), 0x300000u);
    expectFreshHeader(1, kDirectory1);
    EXPECT_EQ(nv()->GetBuffer(NVRAM_ID_J2_JOURNAL), GetNVRAMRegionStart(1) + 0x40);
    // The messages about the refused buffers are caught and dropped.
    testing::internal::CaptureStdout();
    EXPECT_EQ(nv()->GetBuffer(NVRAM_ID_WJ_SECONDARY), nullptr);
    EXPECT_EQ(nv()->GetBuffer(NVRAM_ID_J1_HEADER_SAFE), nullptr);
    testing::internal::GetCapturedStdout();
}

TEST_F(NvramTest, MissingOrTinyRegionsFailInitialize)
{
    EXPECT_EQ(initialize(false), StatusCode::InitFailed);  // the kernel made none
    // Half of the 64 byte header. Region 1 is large enough for its own, so the failure has to name
    // region 0.
    ASSERT_TRUE(simCreateRegion("/nvramDRAMSim", 32));
    ASSERT_TRUE(simCreateRegion("/nvramPSRAM", 4096));
    std::string out;
    EXPECT_EQ(initialize(false, &out), StatusCode::InitFailed);
    EXPECT_NE(out.find("NVRAM region 0 holds 32 bytes, too few for its header"), std::string::npos) << out;
}

TEST(NvramHeader, SizesAreRoundedToWordsAndMoveTheBuffersAfterThem)
{
    // Filled with 0xEE so that a write past the header, or a header field left unset, can be seen.
    std::vector<unsigned char> region(0x10000, 0xEE);
    // 18945 is not a multiple of 4 and becomes 18948, which puts the second buffer at 64 + 18948 =
    // 19012. The last row follows an empty one and must not reach the directory.
    const NVRAMPartitionInfo rows[4] = {{0xA1, 18945}, {0xA2, 100}, {0, 0}, {0xA4, 8}};
    nvram::BuildHeader(region.data(), region.size(), rows);
    const auto& h = *reinterpret_cast<const NVRAMRegionHeader*>(region.data());
    EXPECT_EQ(h.signature.get(), 0x90BEBE90u);
    EXPECT_EQ(h.regionSize.get(), 0x10000u);
    EXPECT_EQ(h.entries[0].offset.get(), 64u);
    EXPECT_EQ(h.entries[0].size.get(), 18948u);
    EXPECT_EQ(h.entries[1].id.get(), 0xA2u);
    EXPECT_EQ(h.entries[1].offset.get(), 64u + 18948u);
    EXPECT_EQ(h.entries[1].size.get(), 100u);
    EXPECT_EQ(h.entries[2].id.get(), 0u);  // the list ends at the first empty row
    EXPECT_EQ(h.entries[3].id.get(), 0u);
    EXPECT_EQ(region[64], 0xEE);  // only the header is written

    // Built over the previous header: entry 0 held 0xA1 and must now be cleared, because the very
    // first row is empty.
    const NVRAMPartitionInfo none[4] = {{0, 0}, {0xB2, 8}, {0, 0}, {0, 0}};
    nvram::BuildHeader(region.data(), region.size(), none);
    EXPECT_EQ(h.entries[0].id.get(), 0u);
    EXPECT_EQ(h.entries[1].id.get(), 0u);
}

TEST_F(NvramTest, CheckRangeForValueReportsTheFirstDifferenceAndRefills)
{
    std::vector<unsigned char> bytes(4096, 0x55);
    // An empty range matches whatever value is asked for.
    EXPECT_TRUE(nv()->checkRangeForValue(bytes.data(), 0, 0x11));
    EXPECT_TRUE(nv()->checkRangeForValue(bytes.data(), bytes.size(), 0x55));
    bytes[100] = 'x';
    testing::internal::CaptureStdout();
    // A mismatch gives false even though the function then refills the range itself, so a caller
    // learns of the fault although the bytes are right again afterwards.
    EXPECT_FALSE(nv()->checkRangeForValue(bytes.data(), bytes.size(), 0x55));
    const std::string out = testing::internal::GetCapturedStdout();
    // The message names the address of the first wrong byte and prints both values as characters;
    // 0x55 is the letter U.
    std::ostringstream where;
    where << "NVRAM: detected NVRAM wipe failure at 0x" << std::hex << reinterpret_cast<uintptr_t>(&bytes[100])
          << " read [x] expected U\n";
    EXPECT_NE(out.find(where.str()), std::string::npos) << out;
    EXPECT_TRUE(allBytes(bytes.data(), bytes.size(), 0x55));

    // Memory that keeps a wrong byte through the refill is reported, and start-up goes on.
    ASSERT_TRUE(simNvramCreate());
    // Here the refill goes through the faulty fill function too, so the byte stays wrong.
    SetNVRAMFillFunction(stuckMiddleByte);
    std::string messages;
    EXPECT_EQ(initialize(true, &messages), StatusCode::Success);
    EXPECT_NE(messages.find("NVRAM: detected NVRAM wipe failure at 0x"), std::string::npos) << messages;
    expectFreshHeader(0, kDirectory0);
}

// Memory that does not read back zero after clearing reboots the system. Each
// case runs in a fresh copy of the test binary on a root shared through the
// environment, which the reboot leaves its reason in.
class NvramRebootTest : public ::testing::TestWithParam<bool>
{
protected:
    // Passes the root directory from the test process to the child, which inherits the
    // environment.
    static constexpr const char* kRootVariable = "OVU_NVRAM_REBOOT_ROOT";
};

TEST_P(NvramRebootTest, ClearThatDoesNotHoldReboots)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool wipe = GetParam();  // WipeNvram, else a clearing start-up
    std::string root;
    // The child runs this test again from the top. It finds the variable set and uses the same
    // root; with a directory of its own, the reboot reason would be written where the parent does
    // not look.
    if (const char* inherited = std::getenv(kRootVariable)) {
        root = inherited;
    } else {
        root = testsupport::makeTempDir("nvreboot");
        setenv(kRootVariable, root.c_str(), 1);
    }
    const char* reason = wipe ? "Wiping NVRAM FAILED" : "Clearing NVRAM FAILED";
    // EXPECT_EXIT matches its pattern against the child's stderr, which is why stdout is
    // redirected there. Code 75 is the expected reboot; 2 and 3 mean that the set-up failed, and 4
    // that the call returned without rebooting. The first message is the same for both parameters,
    // and the reason after it tells them apart.
    EXPECT_EXIT(
        {
            testsupport::removeTree(testsupport::processRoot());
            std::cout.rdbuf(std::cerr.rdbuf());  // the console, where the reboot tells why
            if (!simStart(root.c_str()) || !simNvramCreate())
                std::_Exit(2);
            SetNVRAMFillFunction(stuckFirstWord);
            if (wipe) {
                // The faulty fill function is already in place, yet this plain start-up has to
                // succeed, so that the reboot comes from WipeNvram.
                if (NVRAMInitialize() != 0)
                    std::_Exit(3);
                WipeNvram();
            } else {
                nv()->Initialize(true);
            }
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(75),
        std::string("NVRAM Initialize: ERROR: Clearing NVRAM FAILED - rebooting\n(.|\n)*"
                    "System reboot initiated by RTP, rebootReason='") +
            reason + "'");
    // Otherwise the second parameter would take this root for an inherited one, after it has been
    // removed.
    unsetenv(kRootVariable);

    // Restarts the simulator on the child's root to read the reason kept there, then stops it
    // before the directory is removed. The last start returns to the process root for the tests
    // that follow.
    simStop();
    ASSERT_TRUE(simStart(root.c_str()));
    const std::string kept = simLastRebootReason();
    simStop();
    testsupport::removeTree(root);
    simStart(testsupport::processRoot().c_str());
    EXPECT_NE(kept.find(reason), std::string::npos) << kept;
}

// Bool() supplies false and then true, so the clearing start-up runs first. The names replace the
// bare parameter index in the test names.
INSTANTIATE_TEST_SUITE_P(ClearAndWipe, NvramRebootTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Wipe" : "Clear"; });

} // namespace
