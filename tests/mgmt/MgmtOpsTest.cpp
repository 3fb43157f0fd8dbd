// The host tool's system operation commands: the bytes each sends, the
// refusals of bad arguments and the decoding of the replies.

#include "mgmtpages/MgmtOps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<std::string>;

// The operation id is in byte 3. Bytes 7 and 9 are used by the data store commands only and are 0
// for the other operations here.
Bytes sysop(uint8_t id, uint8_t b7 = 0, uint8_t b9 = 0) { return {0xEA, 0x10, 0, id, 0, 0, 0, b7, 0, b9}; }

// Parameters travel in the data, never in the command block, so the block differs between rows by
// its id alone.
TEST(MgmtOpsTest, OperationsSendTheirIdAndBigEndianParameters)
{
    struct Case {
        const char* op;
        Words args;
        uint8_t id;
        Bytes params;
        uint32_t reply;
    };
    // An operation may be given by name, hex or decimal: 33 is 0x21, getdim. Left-out last
    // arguments become 0, as in deletelun with 7 and 0, which sends 0, 7, 0, 0. Sizes take eight
    // bytes, so 1073741824 is sent as 0x40000000 after four zeros. The flashconfig words are
    // joined by a space and closed with a zero.
    const Case cases[] = {
        {"getdim", {}, 0x21, {}, 1024},
        {"0x21", {}, 0x21, {}, 1024},
        {"33", {}, 0x21, {}, 1024},
        {"formatstatus", {}, 0x0E, {}, 1024},
        {"shutdown", {}, 0x01, {}, 0},
        {"shutdown3", {}, 0x03, {}, 0},
        {"3", {}, 0x03, {}, 0},
        {"nothing", {}, 0x80, {}, 0},
        {"0x80", {}, 0x80, {}, 0},
        {"setdim", {"61"}, 0x18, {0, 61}, 0},
        {"leds", {"0x83FF"}, 0x08, {0x83, 0xFF}, 0},
        {"resizeluns", {"4"}, 0x0F, {0, 0, 0, 4}, 0},
        {"usedcapacity", {"0x0102030405060708", "3"}, 0x0B, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 3}, 0},
        {"format", {"0", "2"}, 0x0C, {0, 0, 0, 0, 0, 0, 0, 2}, 0},
        {"createlun", {"1073741824"}, 0x12, {0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0}, 0},
        {"createlun", {"1024", "1"}, 0x12, {0, 0, 0, 0, 0, 0, 4, 0, 0, 1}, 0},
        {"deletelun", {"0x1234", "1", "1"}, 0x13, {0x12, 0x34, 1, 1}, 0},
        {"deletelun", {"7", "0"}, 0x13, {0, 7, 0, 0}, 0},
        {"flashconfig", {"demomode", "1"}, 0x09, {'d', 'e', 'm', 'o', 'm', 'o', 'd', 'e', ' ', '1', 0}, 0},
    };
    for (const Case& c : cases) {
        mgmtops::Command cmd;
        std::string why;
        ASSERT_TRUE(mgmtops::operation(c.op, c.args, cmd, why)) << c.op << ": " << why;
        EXPECT_EQ(cmd.id, c.id) << c.op;
        EXPECT_EQ(cmd.cdb, sysop(c.id)) << c.op;
        EXPECT_EQ(cmd.params, c.params) << c.op;
        EXPECT_EQ(cmd.replyBytes, c.reply) << c.op;
    }
    mgmtops::Command cmd;
    std::string why;
    ASSERT_TRUE(mgmtops::operation("partitionformat", {"1", "3", "2", "Vol"}, cmd, why)) << why;
    // Three numbers of four bytes each, then a name field of fixed length, whatever the length of
    // the name.
    ASSERT_EQ(cmd.params.size(), 12u + 128u);
    EXPECT_EQ(Bytes(cmd.params.begin(), cmd.params.begin() + 16), (Bytes{0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 2, 'V', 'o', 'l', 0}));
}

TEST(MgmtOpsTest, BadOperationsAndArgumentsAreRefused)
{
    struct Case {
        const char* op;
        Words args;
        const char* why;
    };
    // Most rows sit just past a limit. 0x10000 needs more than the two bytes of leds, and
    // 18446744073709551616 is 2^64, one more than eight bytes hold. 256 is refused for setdim
    // although its field has two bytes. A 128-character name would leave no room for the ending
    // zero in its 128 bytes. Negative numbers are refused, not wrapped.
    const Case cases[] = {
        {"teleport", {}, "unknown operation"},
        {"0x19", {}, "unknown operation"},
        {"-1", {}, "unknown operation"},
        {"", {}, "unknown operation"},
        {"getdim", {"1"}, "takes 0"},
        {"setdim", {}, "takes 1"},
        {"setdim", {"256"}, "bad number"},
        {"leds", {"0x10000"}, "bad number"},
        {"createlun", {"-5"}, "bad number"},
        {"createlun", {"1024", "2"}, "bad number"},
        {"createlun", {"18446744073709551616"}, "bad number"},
        {"deletelun", {"1"}, "takes 2 to 3"},
        {"usedcapacity", {"1", "x"}, "bad number"},
        {"partitionformat", {"1", "3"}, "takes 3"},
        {"partitionformat", {"1", "3", "2", std::string(128, 'L')}, "at most 127"},
        {"flashconfig", {}, "settings text"},
    };
    for (const Case& c : cases) {
        mgmtops::Command cmd;
        std::string why;
        EXPECT_FALSE(mgmtops::operation(c.op, c.args, cmd, why)) << c.op;
        // Only a part of the message is compared, so its wording around that part may change.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.op << ": " << why;
    }
}

TEST(MgmtOpsTest, DataStoreCommandsAndRepliesDecode)
{
    mgmtops::Command cmd;
    std::string why;
    // Three blocks of 512 bytes are 1536, or 0x0600, which puts 6 in byte 7; the start block goes
    // into byte 9. The reply buffer has 512 bytes more than the data.
    ASSERT_TRUE(mgmtops::guiRead(10, 3, cmd, why)) << why;
    EXPECT_EQ(cmd.cdb, sysop(0x15, 6, 10));
    EXPECT_EQ(cmd.replyBytes, 2048u);
    // The largest start and size: 127 blocks are 0xFE00 bytes, so byte 7 is 254. One more block
    // would be 0x10000, too much for a two-byte length.
    ASSERT_TRUE(mgmtops::guiWrite(255, Bytes(127 * 512, 1), cmd, why)) << why;
    EXPECT_EQ(cmd.cdb, sysop(0x16, 254, 255));
    EXPECT_EQ(cmd.params.size(), 127u * 512);
    EXPECT_EQ(cmd.replyBytes, 0u);
    // The limits from both sides: 1 to 127 blocks, a start that fits in one byte, and for writes a
    // whole number of blocks.
    EXPECT_FALSE(mgmtops::guiRead(0, 0, cmd, why));
    EXPECT_FALSE(mgmtops::guiRead(0, 128, cmd, why));
    EXPECT_FALSE(mgmtops::guiRead(256, 1, cmd, why));
    EXPECT_FALSE(mgmtops::guiWrite(0, Bytes(513, 1), cmd, why));
    EXPECT_FALSE(mgmtops::guiWrite(0, Bytes(128 * 512, 1), cmd, why));
    EXPECT_FALSE(mgmtops::guiWrite(0, Bytes(), cmd, why));

    struct Case {
        uint8_t id;
        Bytes reply;
        const char* field;
        const char* value;
    };
    // The same kind of bytes is read by operation: 0xFFFE is the unsigned id 65534, while the
    // format status is signed and reads -2. Bytes past the field, like the 9 after the dim level,
    // are ignored, and two bytes are too few for the status.
    const Case cases[] = {
        {0x21, {0, 60, 9}, "dim level", "60"},
        {0x20, {0xFF, 0xFE}, "unique LUN id", "65534"},
        {0x0E, {0xFF, 0xFF, 0xFF, 0xFE}, "format status", "-2"},
        {0x0E, {0, 0}, "reply", "short (2 bytes)"},
        {0x12, {}, "status", "done"},
    };
    for (const Case& c : cases) {
        const std::vector<mgmtpages::Field> f = mgmtops::decodeReply(c.id, c.reply);
        // Stops the test before f[0] is read from an empty list.
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].first, c.field) << unsigned(c.id);
        EXPECT_EQ(f[0].second, c.value) << unsigned(c.id);
    }
}

}  // namespace
