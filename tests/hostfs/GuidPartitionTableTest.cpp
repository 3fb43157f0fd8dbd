// GUIDs, GPT headers and entries: text form, generation, the builders, the
// validity test and the unused-entry rules.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "hostfs/GuidPartitionTable.h"
#include "platform/CRC.h"
#include "support/ConsoleText.h"
#include "util/Trace.h"

namespace {

std::string text(const Guid& g)
{
    std::ostringstream s;
    s << g;
    return s.str();
}

std::string upper(std::string s)
{
    // The conversion to unsigned char is needed because toupper is undefined for negative values
    // other than EOF.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Built byte by byte, so the result depends on neither the host's byte order nor the alignment of
// p.
uint32_t le32(const void* p)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// What the error trace prints while f runs.
template <class F>
std::string errorTrace(F f)
{
    // The previous setting is put back at the end, so a test can use this without altering what
    // later tests trace.
    const bool was = Trace::IsEnabled();
    Trace::SetEnabled(true);
    testsupport::ConsoleCapture capture;
    f();
    // The text is taken while the capture still exists. Whatever f reports has to come out through
    // variables it captures, since only the trace is returned.
    std::string out = testsupport::untimed(capture.text());
    Trace::SetEnabled(was);
    return out;
}

// The first three groups of the text are stored little-endian and the last eight bytes in text
// order: EBD0A0A2 becomes A2 A0 D0 EB, while 87C0 stays 87 C0.
TEST(GuidTest, TextFormAndByteOrder)
{
    const Guid g("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    const unsigned char expected[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                        0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    EXPECT_EQ(std::memcmp(g.bytes, expected, 16), 0);
    EXPECT_EQ(text(g), "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7");
    EXPECT_EQ(Guid("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"), g);
    // Printed and parsed again, for every constant and a generated one.
    Guid generated;
    generated.Generate();
    // The cast gives the last pointer the same type as the others, because a braced list in a
    // range-for needs one element type.
    for (const Guid* c : {&GptRecord::HfsPlusGuid, &GptRecord::EfiSysGuid, &GptRecord::WindowsReservedGuid,
                          &GptRecord::CommonDataGuid, &GptRecord::WindowsLdmMetaDataGuid,
                          &GptRecord::WindowsLdmDataGuid, static_cast<const Guid*>(&generated)}) {
        EXPECT_FALSE(c->IsNull());
        EXPECT_EQ(Guid(text(*c).c_str()), *c) << text(*c);
        EXPECT_EQ(Guid(upper(text(*c)).c_str()), *c) << text(*c);
    }
    // The stream's own format is kept and applies to the text as a whole.
    std::ostringstream os;
    // The GUID has 36 characters, so a width of 40 puts four fill characters in front of the whole
    // text and none inside its groups. The 255 after it prints as ff because hex is still in
    // force.
    os << std::hex << std::setw(40) << std::setfill('*') << GptRecord::HfsPlusGuid << 255;
    EXPECT_EQ(os.str(), "****48465300-0000-11aa-aa11-00306543ecacff");
}

TEST(GuidTest, NonCanonicalTextGivesTheNullGuid)
{
    // The last four entries have the right length of 36, so a length check alone would let them
    // through: the dashes must be in their places and every other character must be a hex digit.
    const char* bad[] = {
        "",
        "EBD0A0A2-B9E5-4433-87C0-68B6B72699C",    // short
        "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7A",  // long
        "EBD0A0A2B9E5-4433-87C0-68B6B72699C7-",   // dash misplaced
        "EBD0A0A2-B9E5-4433-87C0-68B6B72699CG",   // not a digit
        "{BD0A0A2-B9E5-4433-87C0-68B6B72699C7",
        "EBD0A0A2 B9E5 4433 87C0 68B6B72699C7",
    };
    for (const char* t : bad) {
        // A full buffer around it: the parse writes its 16 bytes and no more.
        struct
        {
            Guid g;
            unsigned char guard[16];
        } area;
        // With 0x5A underneath, a null result proves that the constructor wrote the GUID's bytes
        // itself, even when it rejects the text.
        std::memset(&area, 0x5A, sizeof area);
        // Placement new builds the GUID over the prepared bytes, so the guard directly behind it
        // shows any write past the end.
        new (&area.g) Guid(t);
        EXPECT_TRUE(area.g.IsNull()) << t;
        for (unsigned char b : area.guard)
            ASSERT_EQ(b, 0x5A) << t;
    }
    EXPECT_TRUE(Guid(nullptr).IsNull());
    Guid f;
    // All ones is a pattern of its own, distinct from null. GptRecordTest below shows that
    // partition entries treat it as unused too.
    std::memset(f.bytes, 0xFF, 16);
    EXPECT_TRUE(f.IsF());
    EXPECT_FALSE(f.IsNull());
}

TEST(GuidTest, GeneratedBitsAndTime)
{
    for (int i = 0; i < 64; ++i) {
        Guid g;
        // Starting from all ones means that a bit found clear was cleared by Generate and was not
        // simply left over.
        std::memset(g.bytes, 0xFF, 16);
        g.Generate();
        // Byte 7 is the high byte of the third group, so that group always prints with a leading
        // 0. In byte 9 the top bit may be set, so the third digit of the fourth group is 0 or 8.
        ASSERT_EQ(g.bytes[7] & 0xF0, 0) << text(g);
        ASSERT_EQ(g.bytes[9] & 0x70, 0) << text(g);
        ASSERT_LT(le32(g.bytes + 4), 1000000000u) << "nanoseconds";
    }
    Guid a;
    Guid b;
    // Two calls in direct succession are the hardest case for a value built from the time, and
    // they must still differ.
    a.Generate();
    b.Generate();
    EXPECT_NE(a, b);
}

// An entry array of 128 entries, entry 0 basic data.
std::vector<unsigned char> entryArray(GptRecord* first = nullptr)
{
    // 128 entries of 128 bytes make 16384 bytes, or 32 blocks of 512. The entries after the first
    // stay zero and so count as unused.
    std::vector<unsigned char> a(128 * 128, 0);
    // The partition ends at 0x3FFFDE, the last usable LBA of the 2 GiB disk that the header tests
    // describe.
    const GptRecord r(GptRecord::CommonDataGuid, 40, 0x3FFFDE, u"data");
    EXPECT_EQ(r.BuildGuidSector(a.data(), 128), StatusCode::Success);
    if (first)
        *first = r;
    return a;
}

// A disk of 2 GiB has 0x400000 blocks, so its last LBA is 0x3FFFFF. The primary header sits at LBA
// 1 with the array at 2 to 33, which makes 34 the first usable block. At the far end 32 array
// blocks and the secondary header take the last 33 blocks, leaving 0x3FFFDE as the last usable
// one.
TEST(GptHeaderTest, PrimaryAndSecondaryFor2GiB)
{
    const auto entries = entryArray();
    const GptHeader h(0x3FFFFF, entries.data(), entries.size());
    EXPECT_TRUE(h.IsFormatted());
    EXPECT_EQ(std::memcmp(h.signature, "EFI PART", 8), 0);
    EXPECT_EQ(uint32_t(h.revision), 0x00010000u);
    EXPECT_EQ(uint32_t(h.headerSize), 92u);
    EXPECT_EQ(uint64_t(h.hdrLba), 1u);
    EXPECT_EQ(uint64_t(h.altHdrLba), 0x3FFFFFu);
    EXPECT_EQ(h.GetFirstUsableLba(), 34u);
    EXPECT_EQ(h.GetLastUsableLba(), 0x3FFFDEu);
    EXPECT_EQ(uint64_t(h.lbaOfFirstRecord), 2u);
    EXPECT_EQ(uint32_t(h.numRecords), 128u);
    EXPECT_EQ(uint32_t(h.numBytesInRecord), 128u);
    EXPECT_EQ(uint32_t(h.tableCrc), GetGPTCRC(entries.data(), uint32_t(entries.size())));
    GptHeader zeroed = h;
    // The header CRC covers its own field as zero, and only the 92 bytes of headerSize. It has to
    // be recomputed after any other header field changes.
    zeroed.headerCrc = 0;
    EXPECT_EQ(uint32_t(h.headerCrc), GetGPTCRC(&zeroed, 92));
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&h);
    for (unsigned i = 92; i < 512; ++i)
        ASSERT_EQ(raw[i], 0) << i;

    GptHeader s;
    // The secondary is derived from the primary: the two header LBAs trade places and the array
    // moves to 0x3FFFDF, directly after the last usable block, so that its 32 blocks end just
    // before the header. The array's contents are the same, so its CRC is carried over.
    s.ConstructSecondaryHeader(h);
    EXPECT_EQ(uint64_t(s.hdrLba), 0x3FFFFFu);
    EXPECT_EQ(uint64_t(s.altHdrLba), 1u);
    EXPECT_EQ(uint64_t(s.lbaOfFirstRecord), 0x3FFFDFu);
    EXPECT_EQ(uint32_t(s.tableCrc), uint32_t(h.tableCrc));
    EXPECT_EQ(s.diskGuid, h.diskGuid);
    GptHeader sz = s;
    sz.headerCrc = 0;
    EXPECT_EQ(uint32_t(s.headerCrc), GetGPTCRC(&sz, 92));
    EXPECT_NE(uint32_t(s.headerCrc), uint32_t(h.headerCrc));
    // A secondary's array is not at LBA 2: not a table this model reads.
    bool formatted = true;
    // Run inside errorTrace only to keep the refusal's message out of the test output.
    errorTrace([&] { formatted = s.IsFormatted(); });
    EXPECT_FALSE(formatted);

    GptHeader untouched(0x1000, entries.data(), entries.size());
    const GptHeader before = untouched;
    // A source that is not a formatted header is refused as a whole: the target keeps all 512
    // bytes it had.
    untouched.ConstructSecondaryHeader(GptHeader());
    EXPECT_EQ(std::memcmp(&untouched, &before, 512), 0);
}

// IsFormatted looks at the signature and the table geometry and not at either CRC, so a header
// with a wrong checksum still counts as formatted. An unexpected number of entries is only traced,
// while another entry size or array position is refused.
TEST(GptHeaderTest, ValidityAndItsTraces)
{
    const auto entries = entryArray();
    const GptHeader good(0x3FFFFF, entries.data(), entries.size());
    struct Case
    {
        const char* what;
        void (*change)(GptHeader&);
        bool formatted;
        const char* trace;  // a line the error trace shows, or null for none
    };
    const Case cases[] = {
        {"as built", [](GptHeader&) {}, true, nullptr},
        {"wrong header CRC", [](GptHeader& h) { h.headerCrc = h.headerCrc + 1; }, true, nullptr},
        {"wrong array CRC", [](GptHeader& h) { h.tableCrc = 0; }, true, nullptr},
        {"eighth byte zero", [](GptHeader& h) { h.signature[7] = 0; }, false, nullptr},
        {"lower case signature", [](GptHeader& h) { h.signature[0] = 'e'; }, false, nullptr},
        {"64 entries", [](GptHeader& h) { h.numRecords = 64; }, true,
         "num records in GPT is not the expected number: num is 64 expected is 128\n"},
        {"entry size 64", [](GptHeader& h) { h.numBytesInRecord = 64; }, false,
         "GPT geometry not supported: bytes in record 64 lba of first record 2 expected 128 and 2\n"},
        {"array at LBA 3", [](GptHeader& h) { h.lbaOfFirstRecord = 3; }, false,
         "GPT geometry not supported: bytes in record 128 lba of first record 3 expected 128 and 2\n"},
    };
    for (const Case& c : cases) {
        // Each case changes a fresh copy, so the alterations do not add up.
        GptHeader h = good;
        c.change(h);
        bool formatted = false;
        const std::string trace = errorTrace([&] { formatted = h.IsFormatted(); });
        EXPECT_EQ(formatted, c.formatted) << c.what;
        // The comparison is with the whole trace, so a case without a message must stay silent and
        // the others may print nothing besides their line.
        if (c.trace == nullptr)
            EXPECT_EQ(trace, "") << c.what;
        else
            EXPECT_EQ(trace, c.trace) << c.what;
    }
    EXPECT_FALSE(GptHeader().IsFormatted());
}

TEST(GptHeaderTest, BuildersAndNumbers)
{
    unsigned char sector[512];
    const auto entries = entryArray();
    const GptHeader h(0x3FFFFF, entries.data(), entries.size());
    // Size, pointer and contents are each tested with the other two in order, so every refusal has
    // a single cause. A header that is not formatted is not written out.
    EXPECT_EQ(h.BuildHeaderSector(sector, 511), StatusCode::BufferTooSmall);
    EXPECT_EQ(h.BuildHeaderSector(nullptr, 512), StatusCode::InternalError);
    EXPECT_EQ(GptHeader().BuildHeaderSector(sector, 512), StatusCode::InternalError);
    ASSERT_EQ(h.BuildHeaderSector(sector, 512), StatusCode::Success);
    EXPECT_EQ(std::memcmp(sector, &h, 512), 0);

    GptRecord r(GptRecord::CommonDataGuid, 40, 79, u"x");
    unsigned char buffer[128];
    // Null and too short at once gives BufferTooSmall, so the size is checked before the pointer.
    EXPECT_EQ(r.BuildGuidSector(nullptr, 127), StatusCode::BufferTooSmall);
    EXPECT_EQ(r.BuildGuidSector(nullptr, 128), StatusCode::InternalError);
    GptRecord blank = r;
    // An entry with a null type would read back as unused, so the builder refuses to write it.
    std::memset(&blank.type, 0, 16);
    EXPECT_EQ(blank.BuildGuidSector(buffer, 128), StatusCode::InternalError);
    ASSERT_EQ(r.BuildGuidSector(buffer, 128), StatusCode::Success);
    EXPECT_EQ(std::memcmp(buffer, &r, 128), 0);

    EXPECT_EQ(GptHeader::GetPartitionNum(2, 0), 0u);
    // Four entries fit in a block and the array starts at LBA 2, so entry 3 of LBA 33 is (33 - 2)
    // * 4 + 3 = 127, the last one.
    EXPECT_EQ(GptHeader::GetPartitionNum(33, 3), 127u);
    EXPECT_EQ(h.GetNumBlocksInTable(), 32u);
    EXPECT_EQ(h.GetNumRecordsInTable(), 128u);
}

TEST(GptRecordTest, EntryFieldsAndName)
{
    const GptRecord r(GptRecord::HfsPlusGuid, 2048, 4095, u"Macintosh HD \u00e9");
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&r);
    EXPECT_EQ(r.GetFirstBlockOfPartition(), 2048u);
    // The last block is inclusive: 4095 - 2048 + 1 = 2048.
    EXPECT_EQ(r.GetNumBlocksInPartition(), 2048u);
    // The first LBA is at offset 32, little-endian: 2048 is 0x0800, so 00 comes before 08.
    EXPECT_EQ(raw[32], 0x00);
    EXPECT_EQ(raw[33], 0x08);
    // Bytes 48 to 55 are the attribute flags, which the constructor leaves clear.
    for (unsigned i = 48; i < 56; ++i)
        EXPECT_EQ(raw[i], 0) << i;
    // UTF-16LE, 16-bit units, zero-filled after the name.
    EXPECT_EQ(raw[56], 'M');
    EXPECT_EQ(raw[57], 0);
    // "Macintosh HD " is 13 units long, so the accented letter is unit 13, at byte 56 + 2 * 13 =
    // 82. Its code fits in the low byte, which comes first.
    EXPECT_EQ(r.GetNameUnit(13), u'\u00e9');
    EXPECT_EQ(raw[56 + 26], 0xE9);
    EXPECT_EQ(r.GetNameUnit(14), 0);
    EXPECT_FALSE(r.unique.IsNull());

    // 36 units or more: no terminator, nothing past the field.
    std::u16string longName(40, u'\u4e2d');
    // Of the 40 units given, the 36 that fit in the 72-byte field are kept, and the last one is a
    // character and not a terminator. Code reading names must therefore stop at 36 units as well
    // as at a zero.
    const GptRecord full(GptRecord::CommonDataGuid, 1, 1, longName.c_str());
    for (unsigned i = 0; i < 36; ++i)
        ASSERT_EQ(full.GetNameUnit(i), u'\u4e2d');

    GptRecord other = r;
    EXPECT_EQ(other, r);
    // Byte 71 is the last of the name field, so equality covers the entry to its very end.
    other.name[71] ^= 1;
    EXPECT_NE(other, r);
}

TEST(GptRecordTest, TypesAndUnusedEntries)
{
    // For each type GUID, the code, the system flag and the printed name that go with it. Several
    // GUIDs share PartitionType_Other, so the code alone does not identify a type, and only EFI
    // SYS and Windows Reserved count as system partitions.
    struct Case
    {
        const Guid* type;
        PartitionType code;
        bool system;
        const char* name;
    };
    Guid other("01234567-89AB-CDEF-0123-456789ABCDEF");
    const Case cases[] = {
        {&GptRecord::HfsPlusGuid, PartitionType_HfsPlus, false, "HFS+"},
        {&GptRecord::CommonDataGuid, PartitionType_LinuxData, false, "Windows Basic / Linux Data"},
        {&GptRecord::EfiSysGuid, PartitionType_Other, true, "EFI SYS"},
        {&GptRecord::WindowsReservedGuid, PartitionType_Other, true, "Windows Reserved"},
        {&GptRecord::WindowsLdmMetaDataGuid, PartitionType_Other, false, "Windows LDM Metadata"},
        {&GptRecord::WindowsLdmDataGuid, PartitionType_Other, false, "Windows LDM Data"},
        {&other, PartitionType_Other, false, "unknown (01234567-89ab-cdef-0123-456789abcdef)"},
    };
    for (const Case& c : cases) {
        // A null name pointer is allowed and gives an entry without a name.
        const GptRecord r(*c.type, 100, 199, nullptr);
        std::ostringstream name;
        r.DisplayPartitionType(name);
        EXPECT_EQ(r.GetPartitionType(), c.code) << c.name;
        EXPECT_EQ(r.IsSystemPartition(), c.system) << c.name;
        EXPECT_FALSE(r.IsNullPartition()) << c.name;
        EXPECT_EQ(name.str(), c.name);
    }

    GptRecord zero(GptRecord::CommonDataGuid, 1, 2, nullptr);
    std::memset(&zero.type, 0, 16);
    // A null type is the normal mark of an unused entry, so nothing is traced for it. A type of
    // all ones, below, gives the same answer but is reported.
    EXPECT_EQ(errorTrace([&] { EXPECT_TRUE(zero.IsNullPartition()); }), "");
    EXPECT_EQ(zero.GetPartitionType(), PartitionType_None);

    GptRecord ff(GptRecord::CommonDataGuid, 1, 2, nullptr);
    std::memset(&ff.type, 0xFF, 16);
    // Starts at a value other than the expected one, so the check shows that the call inside the
    // lambda really assigned it.
    PartitionType code = PartitionType_CodeUnused;
    const std::string trace = errorTrace([&] { code = ff.GetPartitionType(); });
    EXPECT_EQ(code, PartitionType_None);
    const auto lines = testsupport::lines(trace);
    // Two message lines and the six lines of the entry's dump. The third line is thus the dump's
    // first, which shows the type GUID.
    ASSERT_GE(lines.size(), 8u) << trace;
    EXPECT_EQ(lines[0], "Invalid GPT partition record - \"type\" field is all Fs");
    EXPECT_EQ(lines[1], "Suspect BZ 4844 in action - dumping record for info and then ignoring");
    EXPECT_NE(lines[2].find("ffffffff-ffff-ffff-ffff-ffffffffffff"), std::string::npos);
}

// A dump line: the label in 30 columns, the value right-aligned in 44.
std::string column(const std::string& label, const std::string& value)
{
    // The label may have at most 30 characters and the value 44. Anything longer would make the
    // unsigned subtraction wrap and the string constructor throw.
    return label + std::string(30 - label.size(), ' ') + std::string(44 - value.size(), ' ') + value;
}

TEST(GptRecordTest, Dumps)
{
    GptRecord r(GptRecord::EfiSysGuid, 0x800, 0x17FF, nullptr);
    // The constructor generates the unique GUID, so it is overwritten with fixed bytes to make its
    // line predictable.
    std::memset(&r.unique, 0x11, 16);
    std::ostringstream os;
    os << std::dec;
    r.Dump(os);
    const auto lines = testsupport::lines(os.str());
    ASSERT_EQ(lines.size(), 6u);
    for (const std::string& l : lines)
        EXPECT_EQ(l.size(), 74u) << l;
    EXPECT_EQ(lines[0], column("type guid ", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"));
    EXPECT_EQ(lines[1], column("", "partition type is EFI SYS"));
    EXPECT_EQ(lines[2], column("unique guid ", "11111111-1111-1111-1111-111111111111"));
    EXPECT_EQ(lines[3], column("start of partition ", "0x800"));
    // This label fills its 30 columns exactly, so the value's padding starts right after it.
    EXPECT_EQ(lines[4], column("end of partition (last block) ", "0x17ff"));
    EXPECT_EQ(lines[5].substr(0, 24), "num blocks in partition ");
    // The value 0x1000 is six characters, right-aligned to column 74, so it starts at 68. It is
    // 0x17FF - 0x800 + 1.
    EXPECT_EQ(lines[5].substr(68), "0x1000");
    // The stream's base is left as it was.
    os.str("");
    // The dump prints in hex, so a base left behind would show here as "a".
    os << 10;
    EXPECT_EQ(os.str(), "10");

    const auto entries = entryArray();
    GptHeader h(0x3FFFFF, entries.data(), entries.size());
    std::ostringstream hd;
    h.Dump(hd);
    const auto hl = testsupport::lines(hd.str());
    ASSERT_EQ(hl.size(), 13u);
    EXPECT_EQ(hl[0], column("signature ", "EFI PART"));
    EXPECT_EQ(hl[1], column("revision ", "1.0"));
    EXPECT_EQ(hl[2], column("size of header ", "0x5c"));
    EXPECT_EQ(hl[5], column("alt hdr lba ", "0x3fffff"));
    EXPECT_EQ(hl[7], column("end lba ", "0x3fffde"));
    // The disk GUID differs from run to run, so the expected text is taken from the header itself.
    EXPECT_EQ(hl[8], column("own guid ", text(h.diskGuid)));
    // Only the label part is compared here, as the checksum depends on the array's contents.
    EXPECT_EQ(hl[12].substr(0, 30), column("crc of table ", "").substr(0, 30));
}

}  // namespace
