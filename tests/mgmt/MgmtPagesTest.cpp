// The host tool's page decoders on captured page bytes.

#include "mgmtpages/MgmtPages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using mgmtpages::Field;

// One text per page makes a missing, extra or reordered field fail the comparison.
std::string lines(const std::vector<Field>& fields)
{
    std::string out;
    for (const Field& f : fields)
        out += f.first + ": " + f.second + "\n";
    return out;
}

// The length field holds the size without the 4-byte header, high byte first: 28 bytes give 24.
Bytes page(uint8_t code, size_t size)
{
    Bytes b(size, 0);
    b[0] = 0x7A;
    b[1] = code;
    b[2] = uint8_t((size - 4) >> 8);
    b[3] = uint8_t(size - 4);
    return b;
}

TEST(MgmtPagesTest, CapturedPagesDecodeToTheirFields)
{
    Bytes config = page(0x01, 28);
    config[4] = 5;
    config[5] = 3;
    config[6] = 16;
    // The sector count is eight bytes ending at byte 14, so a 1 four places before its end is
    // 2^32. It catches a decoder that keeps only 32 bits.
    config[10] = 1;  // 2^32 sectors
    config[23] = 1;
    Bytes system = page(0x05, 42);
    system[7] = 100;
    std::memcpy(&system[10], "Zenta", 5);
    Bytes iface = page(0x82, 331);
    iface[4] = 2;
    iface[6] = 1;
    iface[12] = 60;
    // The last byte of the parameter's eight-byte value, which follows its type in byte 12.
    iface[20] = 0x2A;
    struct Case {
        uint8_t code;
        Bytes bytes;
        std::string text;
    };
    // The version is shown as high byte, dot, low byte in decimal, so 0x00 and 0x0B read 0.11.
    const Case cases[] = {
        {0x06, {0x7A, 0x06, 0x00, 0x02, 0x00, 0x0B}, "page: PROTOCOL_VERSION (0x06)\nversion: 0.11\n"},
        {0x01, config,
         "page: CONFIG_INFO (0x01)\nslots: 5\nplatform: 3\nmax luns: 16\ndefault lun sectors: 4294967296\n"
         "demo mode: 0\nscale factor: 1\nread only: 0\n"},
        {0x05, system, "page: SYSTEM_INFO (0x05)\nclock seconds: 100\nname: Zenta\n"},
        {0x82, iface,
         "page: INTERFACE_INFO (0x82)\ninterface: 2\nparameters: 1\npresent: 0x0000\nactive: 0x0000\n"
         "parameter 0: type 60 value 0x000000000000002a\n"},
    };
    for (const Case& c : cases) {
        std::vector<Field> fields;
        std::string why;
        ASSERT_TRUE(mgmtpages::decodePage(c.code, c.bytes, fields, why)) << why;
        EXPECT_EQ(lines(fields), c.text);
    }
}

// Each row breaks one condition of a valid page, and the decoder must refuse it with a reason.
TEST(MgmtPagesTest, BytesThatAreNotTheWholePageAreRefused)
{
    struct Case {
        const char* what;
        uint8_t code;
        Bytes bytes;
    };
    // The header still promises 24 bytes after it, but only 16 are left.
    Bytes cut = page(0x01, 28);
    cut.resize(20);
    // In the wrong length row the field agrees with the 7 bytes given, yet page 6 has 6, so
    // agreement with itself is not enough. The page 0x20 row is framed correctly and fails only
    // because nothing decodes that page.
    const Case cases[] = {
        {"cut short", 0x01, cut},
        {"another page", 0x06, {0x7A, 0x05, 0x00, 0x02, 0x00, 0x0B}},
        {"a wrong length field", 0x06, {0x7A, 0x06, 0x00, 0x03, 0x00, 0x0B, 0x00}},
        {"no header", 0x06, {0x00, 0x06, 0x00, 0x02, 0x00, 0x0B}},
        {"a page without a decoder", 0x20, page(0x20, 10)},
        {"nothing", 0x06, {}},
    };
    for (const Case& c : cases) {
        std::vector<Field> fields;
        std::string why;
        EXPECT_FALSE(mgmtpages::decodePage(c.code, c.bytes, fields, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

TEST(MgmtPagesTest, NamesCodesStatusesAndHex)
{
    EXPECT_EQ(mgmtpages::pageCode("6"), uint8_t(6));
    EXPECT_EQ(mgmtpages::pageCode("0x82"), uint8_t(0x82));
    EXPECT_EQ(mgmtpages::pageCode("protocol"), uint8_t(6));
    EXPECT_EQ(mgmtpages::pageCode("CONFIG_INFO"), uint8_t(1));
    EXPECT_EQ(mgmtpages::pageCode("010"), uint8_t(10)) << "a leading zero is no octal";
    EXPECT_EQ(mgmtpages::pageCode("08"), uint8_t(8));
    // The prefix and the digits are taken in either case.
    EXPECT_EQ(mgmtpages::pageCode("0X1f"), uint8_t(0x1F));
    // A prefix without digits is no number, and 256 is one more than a page byte holds.
    EXPECT_FALSE(mgmtpages::pageCode("0x"));
    EXPECT_FALSE(mgmtpages::pageCode("256"));
    EXPECT_FALSE(mgmtpages::pageCode("nosuch"));
    EXPECT_FALSE(mgmtpages::pageCode(""));
    EXPECT_EQ(mgmtpages::statusText(18), "status 18 (UnknownScsiRequest)");
    EXPECT_EQ(mgmtpages::statusText(17), "status 17 (UnknownMgmtSubpage)");
    Bytes b;
    // Spaces may stand between bytes but not inside one: "E A" is refused below, as is an odd
    // number of digits.
    EXPECT_TRUE(mgmtpages::parseHex("EA12 00ff", b));
    EXPECT_EQ(b, (Bytes{0xEA, 0x12, 0x00, 0xFF}));
    for (const char* bad : {"", "E", "EA1", "zz", "E A"})
        EXPECT_FALSE(mgmtpages::parseHex(bad, b)) << bad;
}

}  // namespace
