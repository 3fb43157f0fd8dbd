// The host tool's decoding of the slot, status, disk-pack, LUN and option
// pages on built page bytes, and the select pages and slot requests it sends.

#include "mgmtpages/MgmtArrayPages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using mgmtpages::Field;

// Joining the fields into one text lets a single comparison check their names, values, order and
// number.
std::string lines(const std::vector<Field>& fields)
{
    std::string out;
    for (const Field& f : fields)
        out += f.first + ": " + f.second + "\n";
    return out;
}

// Builds a zeroed page whose length field, high byte first, leaves out the 4 header bytes: 365
// bytes give 361, or 0x01 and 0x69. The answer byte may differ from the page asked for, as with
// page 7.
Bytes frame(uint8_t answer, size_t size)
{
    Bytes b(size, 0);
    b[0] = 0x7A;
    b[1] = answer;
    b[2] = uint8_t((size - 4) >> 8);
    b[3] = uint8_t(size - 4);
    return b;
}

// Fills the field from its last byte backwards, so 0x3E8 in two bytes at 14 puts 0xE8 at 15 and
// 0x03 at 14. n must not exceed 8, the size of v.
void putBe(Bytes& b, size_t at, size_t n, uint64_t v)
{
    for (size_t i = 0; i < n; ++i)
        b[at + n - 1 - i] = uint8_t(v >> (8 * i));
}

// EXPECT is used because ASSERT cannot be used in a function that returns a value. After a failed
// decode the text comparison in the caller still runs.
std::string decoded(uint8_t code, const Bytes& b)
{
    std::vector<Field> fields;
    std::string why;
    EXPECT_TRUE(mgmtpages::decodePage(code, b, fields, why)) << why;
    return lines(fields);
}

TEST(MgmtArrayPagesToolTest, PagesDecodeToTheirFields)
{
    // 365 bytes are the header, the count and five entries of 72 bytes. Each entry's byte 1 holds
    // 70, the bytes that follow it.
    Bytes slots = frame(0x03, 365);
    slots[4] = 5;
    for (unsigned s = 0; s < 5; ++s) {
        slots[5 + 72 * s + 1] = 70;
        slots[5 + 72 * s + 2] = uint8_t(s);
        slots[5 + 72 * s + 19] = 0x80;
    }
    // Overrides the 0x80 the loop gave slot 0, which makes it the one slot shown with size, name,
    // errors and temperature.
    slots[5 + 19] = 3;
    putBe(slots, 5 + 3, 8, 8ull << 30);
    // The name fills its 20 bytes with spaces, which the decoded text must not show.
    std::memcpy(&slots[5 + 20], "OVU SIM DISK 8G     ", 20);
    slots[5 + 68] = 2;  // errors, low byte first
    slots[5 + 70] = 31;
    Bytes status = frame(0x09, 16);
    // 0x28020 is 0x20000, 0x8000 and 0x20, the three names expected in the text.
    putBe(status, 4, 4, 0x28020);
    putBe(status, 12, 4, 7);
    // Five entries of 57 bytes after the count. Byte 2 of an entry decides how a slot without pack
    // data reads: 0x91, 0x82 and 0x84 come out as empty, the first with a member missing, and 0x23
    // as no pack record.
    Bytes pack = frame(0x11, 290);
    pack[4] = 5;
    pack[5 + 1] = 57;
    putBe(pack, 5 + 3, 8, 0x1122334455667788);
    putBe(pack, 5 + 11, 4, 9);
    std::memcpy(&pack[5 + 15], "Shelf", 5);
    putBe(pack, 5 + 47, 8, 1000);
    pack[5 + 57 + 2] = 0x91;
    pack[5 + 114 + 2] = 0x82;
    pack[5 + 171 + 1] = 57, pack[5 + 171 + 2] = 0x23;
    pack[5 + 228 + 2] = 0x84;
    // Framed with 4 although it is decoded as page 7, since that is how page 7 is answered.
    Bytes luns = frame(0x04, 309);
    luns[4] = 1;
    for (unsigned l = 0; l < 16; ++l) {
        luns[5 + 19 * l + 1] = 17;
        luns[5 + 19 * l + 2] = uint8_t(l);
        // Every entry repeats the next id, yet the text shows it once, after the LUNs.
        putBe(luns, 5 + 19 * l + 16, 2, 0x3E9);
    }
    putBe(luns, 5 + 3, 8, 1 << 20);
    luns[5 + 11] = 3, luns[5 + 12] = 1, luns[5 + 13] = 0x02;
    // The LUN's own id is the two bytes before the next id.
    putBe(luns, 5 + 14, 2, 0x3E8);
    // The 5 and 50 at the end are hundredths: 85 with 5 must read 85.05, not 85.5.
    Bytes options = {0x7A, 0x30, 0x09, 0x00, 85, 95, 0x40, 0, 0, 0, 0, 5, 50};
    Bytes options2(512, 0);
    // The length is low byte first here too: 0xFC, 0x01 is 508, the 512 bytes less the header.
    options2[0] = 0x7A, options2[1] = 0x31, options2[2] = 0xFC, options2[3] = 0x01;
    options2[11] = 0x06;
    options2[13] = 2;
    struct Case {
        uint8_t code;
        Bytes bytes;
        std::string text;
    };
    // The all-zero rows have no 0x7A header, and for pages 0x30 and 0x31 they must still decode,
    // as a pack that is not loaded. The server test expects such pages when there is no pack.
    const Case cases[] = {
        {0x03, slots,
         "page: SLOT_INFO (0x03)\nslots: 5\nslot 0: green, 8589934592 bytes, \"OVU SIM DISK 8G\", errors 2, 31 C\n"
         "slot 1: off not in pack\nslot 2: off not in pack\nslot 3: off not in pack\nslot 4: off not in pack\n"},
        {0x09, status,
         "page: STATUS_INFO (0x09)\nstatus: 0x00028020 (disksMissing alwaysOn autoLunCreate)\nrelayout zones: 0\n"
         "reason: 7 (too many disks missing)\n"},
        {0x11, pack,
         "page: DISKPACK_INFO (0x11)\nslots: 5\nslot 0: pack 0x1122334455667788 generation 9 \"Shelf\" 1000 sectors\n"
         "slot 1: empty, a member missing\nslot 2: empty\nslot 3: no pack record\nslot 4: empty\n"},
        {0x07, luns,
         "page: LUN_INFO2 (0x07)\nluns: 1\nlun 0: 1048576 bytes, GPT, 1 partitions, NTFS, id 0x03e8\nnext id: 0x03e9\n"},
        {0x30, options, "page: OPTIONS (0x30)\nyellow: 85.05%\nred: 95.50%\nunprotected space: on\n"},
        {0x30, Bytes(13, 0), "page: OPTIONS (0x30)\npack: not loaded\n"},
        {0x31, options2, "page: OPTIONS2 (0x31)\noptions: 0x06 (idleSpindown manualVolumes)\nspindown minutes: 2\n"},
        {0x31, Bytes(512, 0), "page: OPTIONS2 (0x31)\npack: not loaded\n"},
        {0xE2, {0x7A, 0xE2, 0, 4, 0, 0, 0, 2}, "page: REMOVE_DISK (0xe2)\nresult: 2 (slot power failed)\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decoded(c.code, c.bytes), c.text) << unsigned(c.code);
    // Page 7 answers with 4 in byte 1; a 7 there is not its answer.
    Bytes seven = luns;
    seven[1] = 0x07;
    std::vector<Field> fields;
    std::string why;
    EXPECT_FALSE(mgmtpages::decodePage(0x07, seven, fields, why));
}

TEST(MgmtArrayPagesToolTest, SelectWordsBuildThePagesData)
{
    struct Case {
        const char* what;
        uint8_t code;
        std::vector<std::string> words;
        Bytes current;
        bool ok;
        // Only the bytes that matter to a row are listed; the whole size is checked separately.
        std::vector<std::pair<size_t, uint8_t>> bytes;  // (offset, value) checked
        size_t size;
    };
    // Starts with option bits 0x05 and 15 minutes. Setting the spindown adds 0x02 and gives 0x07;
    // turning dual off clears 0x01 and gives 0x04 with the 15 minutes kept.
    Bytes options2(512, 0);
    options2[0] = 0x7A, options2[1] = 0x31, options2[11] = 0x05, options2[13] = 15;
    Bytes system = frame(0x05, 42);
    std::memcpy(&system[10], "Kept", 4);
    // 96.5 is split into 96 and 50 hundredths. A capacity entry takes 11 bytes: the LUN, two for
    // the id and eight for the number, so 77 ends at byte 16 and the second entry starts at 17.
    const Case cases[] = {
        {"yellow 80 only", 0x30, {"yellow", "80"}, {}, true, {{4, 80}, {5, 0}, {6, 0}, {11, 0}}, 13},
        {"red 96.5 and unprotected", 0x30, {"red", "96.5", "unprotected", "on"}, {}, true, {{5, 96}, {12, 50}, {6, 0x40}}, 13},
        {"a bad threshold", 0x30, {"yellow", "8x"}, {}, false, {}, 0},
        {"spindown keeps the other bits", 0x31, {"spindown", "30"}, options2, true, {{11, 0x07}, {13, 30}}, 512},
        {"dual off", 0x31, {"dual", "off"}, options2, true, {{11, 0x04}, {13, 15}}, 512},
        {"no current page", 0x31, {"dual", "on"}, {}, false, {}, 0},
        {"name, offset and time", 0x05, {"time", "100", "offset", "-90", "name", "Shelf"}, {}, true,
         {{7, 100}, {8, 0xFF}, {9, 0xA6}, {10, 'S'}, {14, 'f'}, {15, 0}}, 42},
        {"the pack's name sent back", 0x05, {"offset", "60"}, system, true, {{9, 60}, {10, 'K'}, {13, 't'}}, 42},
        {"capacity entries", 0x0C, {"0:1000:77", "1:0x3e9:5"}, {}, true,
         {{4, 1}, {5, 2}, {6, 0}, {7, 0x03}, {8, 0xE8}, {16, 77}, {17, 1}, {27, 5}}, 28},
        {"a bad entry", 0x0C, {"0:1000"}, {}, false, {}, 0},
        {"volume name", 0x0D, {"2", "Photos"}, {}, true, {{4, 1}, {5, 2}, {6, 'P'}, {12, 0}}, 134},
        {"no words for page 6", 0x06, {}, {}, false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mgmtops::Command cmd;
        std::string why;
        ASSERT_EQ(mgmtpages::selectPage(c.code, c.words, c.current, 1234, cmd, why), c.ok) << why;
        // A refused row has no command worth checking, but it must give a reason.
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_EQ(cmd.params.size(), c.size);
        EXPECT_EQ(cmd.cdb[0], 0x55);
        EXPECT_EQ(cmd.cdb[3], c.code);
        // The block's length field has to match the data sent with it.
        EXPECT_EQ(size_t(cmd.cdb[7] << 8 | cmd.cdb[8]), c.size);
        for (const auto& [at, v] : c.bytes)
            EXPECT_EQ(cmd.params[at], v) << at;
    }
    // Tells which page must be read before the select is built, or 0 for none. Page 0x05 needs its
    // current content when no name is given, because the old name is sent back with the change.
    EXPECT_EQ(mgmtpages::selectStartsFrom(0x31, {}), 0x31);
    EXPECT_EQ(mgmtpages::selectStartsFrom(0x05, {"offset", "1"}), 0x05);
    EXPECT_EQ(mgmtpages::selectStartsFrom(0x05, {"name", "x"}), 0);
    mgmtops::Command disk;
    std::string why;
    // The slot goes into byte 4 of the block, where the server's insert and remove pages expect
    // it.
    ASSERT_TRUE(mgmtpages::diskRequest("remove", "3", disk, why));
    EXPECT_EQ(disk.cdb[3], 0xE2);
    EXPECT_EQ(disk.cdb[4], 3);
    EXPECT_FALSE(mgmtpages::diskRequest("pull", "3", disk, why));
    EXPECT_FALSE(mgmtpages::diskRequest("insert", "x", disk, why));
}

}  // namespace
