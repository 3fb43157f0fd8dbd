/*
 * Pins the exact text that HexPrint, hexDump and byteDump write to a stream. The helpers print
 * into a fresh ostringstream and return its string, so a table row pairs one input with its full
 * expected output. The last test instead goes on using the stream after a dump, to pin the number
 * base each dumper leaves behind.
 */
#include "util/HexDump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string printed(const HexPrint& h)
{
    std::ostringstream os;
    os << h;
    return os.str();
}

TEST(HexDumpTest, HexPrintWidthsBySizeCode)
{
    const struct {
        uint64_t value;
        // A code rather than a byte count: 1 prints 4 digits, 2 prints 8, and 3 or 0 print all 16.
        // Higher bits are cut off, so 74565 (0x12345) under code 1 gives 0x2345.
        uint32_t size;
        const char* text;
    } cases[] = {
        {6699, 2, "0x00001a2b"},
        {74565, 1, "0x2345"}, // only the low 16 bits
        {0, 2, "0x00000000"},
        {0, 1, "0x0000"},
        {0x1122334455667788ull, 2, "0x55667788"},
        {~0ull, 3, "0xffffffffffffffff"},
        {0xABCDEFull, 0, "0x0000000000abcdef"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printed(HexPrint(c.value, c.size)), c.text) << c.value << " code " << c.size;
}

TEST(HexDumpTest, HexPrintIgnoresShowbaseAndLeavesDecimal)
{
    std::ostringstream os;
    // showbase would add a second 0x and left would put the fill after the digits; neither may
    // reach the output. The plain 255 then shows that the stream is still decimal.
    os << std::showbase << std::left << HexPrint(255, 1) << ' ' << 255;
    EXPECT_EQ(os.str(), "0x00ff 255");
}

// Values wrap modulo 256. sequence(36, 'A') runs from 65 to 100, that is from 'A' to 'd'.
std::vector<unsigned char> sequence(size_t n, unsigned char first)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(first + i);
    return v;
}

std::string hexDumped(const std::vector<unsigned char>& bytes)
{
    std::ostringstream os;
    hexDump(bytes.data(), bytes.size(), os);
    return os.str();
}

// Stands in for one absent word: "0x", eight digits and a space make 11 columns, which keeps the
// character column aligned.
const std::string kBlankColumn(11, ' ');

TEST(HexDumpTest, HexDumpLayouts)
{
    // 'A'.. so that the character column is readable.
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        // The first byte of a word is its lowest, so 41 42 43 44 prints as 0x44434241. A line
        // covers 32 bytes. A tail shorter than a word shows only as characters, and only on a line
        // that has a word: 6 bytes show ABCDEF, while the last 3 of 35 vanish.
        std::string text;
    } cases[] = {
        {"under one word", sequence(3, 'A'), ""},
        {"one word", sequence(4, 'A'),
         "0x00000000: 0x44434241 " + kBlankColumn + kBlankColumn + kBlankColumn + kBlankColumn + kBlankColumn +
             kBlankColumn + kBlankColumn + " |ABCD" + std::string(28, ' ') + "|\n"},
        {"word and a tail", sequence(6, 'A'),
         "0x00000000: 0x44434241 " + kBlankColumn + kBlankColumn + kBlankColumn + kBlankColumn + kBlankColumn +
             kBlankColumn + kBlankColumn + " |ABCDEF" + std::string(26, ' ') + "|\n"},
        {"35 bytes", sequence(35, 'A'),
         "0x00000000: 0x44434241 0x48474645 0x4c4b4a49 0x504f4e4d 0x54535251 0x58575655 0x5c5b5a59 "
         "0x605f5e5d  |ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`|\n"},
        {"second line", sequence(36, 'A'),
         "0x00000000: 0x44434241 0x48474645 0x4c4b4a49 0x504f4e4d 0x54535251 0x58575655 0x5c5b5a59 "
         "0x605f5e5d  |ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`|\n"
         "0x00000020: 0x64636261 " +
             kBlankColumn + kBlankColumn + kBlankColumn + kBlankColumn + kBlankColumn + kBlankColumn + kBlankColumn +
             " |abcd" + std::string(28, ' ') + "|\n"},
        {"unprintable bytes", {0x00, 0x1F, 0x7F, 0xFF, 0x20, 0x7E, 0x41, 0x0A},
         "0x00000000: 0xff7f1f00 0x0a417e20 " + kBlankColumn + kBlankColumn + kBlankColumn + kBlankColumn +
             kBlankColumn + kBlankColumn + " |.... ~A." + std::string(24, ' ') + "|\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hexDumped(c.bytes), c.text) << c.name;
}

std::string byteDumped(const std::vector<unsigned char>& bytes)
{
    std::ostringstream os;
    byteDump(bytes.data(), bytes.size(), os);
    return os.str();
}

TEST(HexDumpTest, ByteDumpLayouts)
{
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        // The heading appears even for no bytes. Lines hold 16 bytes and a short last line is not
        // padded, so the 17th byte gives "71 q". A space counts as printable; tab, 0x7f and 0x80
        // become dots.
        std::string text;
    } cases[] = {
        {"empty", {}, "all values in hex\n"},
        {"17 bytes", sequence(17, 'a'),
         "all values in hex\n"
         "00000000: 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 abcdefghijklmnop\n"
         "00000010: 71 q\n"},
        {"unprintable", {0x00, 0x09, 0x7F, 0x80, 0x20},
         "all values in hex\n"
         "00000000: 00 09 7f 80 20 .... \n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(byteDumped(c.bytes), c.text) << c.name;
}

TEST(HexDumpTest, StreamStateLeftByEachPrinter)
{
    const std::vector<unsigned char> bytes = sequence(8, 0);
    std::ostringstream afterByteDump;
    byteDump(bytes.data(), bytes.size(), afterByteDump);
    // Empties the text but keeps the format flags, so the next number shows the base byteDump
    // left.
    afterByteDump.str("");
    afterByteDump << 255;
    EXPECT_EQ(afterByteDump.str(), "ff");

    std::ostringstream afterHexDump;
    // Starting in hex proves that hexDump itself switches to decimal; on a fresh stream 255 would
    // prove nothing.
    afterHexDump << std::hex;
    hexDump(bytes.data(), bytes.size(), afterHexDump);
    afterHexDump.str("");
    afterHexDump << 255;
    EXPECT_EQ(afterHexDump.str(), "255");
}

} // namespace
