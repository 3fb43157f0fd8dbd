// The console's 64-bit number parser.
#include <gtest/gtest.h>

#include <cstring>

#include "mgmt/ConsoleNumber.h"

namespace {

struct NumberCase
{
    const char* text;
    uint64_t value;
    size_t consumed;   // characters before the end pointer
};

TEST(ConsoleNumber, ReadsHexAfterTheMarkAndDecimalOtherwise)
{
    const NumberCase cases[] = {
        {"0", 0, 1},
        {"1234", 1234, 4},
        {"0x1F", 0x1F, 4},
        {"0x1f", 0x1F, 4},
        {"0x1G", 1, 3},
        {"0x123456789abcdef01", 0x123456789ABCDEF0ull, 18},    // 17 digits: the first 16 kept
        {"0XdeadBEEF", 0xDEADBEEF, 10},
        {"0x", 0, 2},
        {"0x1234567890abcdef99", 0x1234567890ABCDEFull, 18},   // at most 16 digits
        {"017", 17, 3},                                         // no octal
        {"12abc", 12, 2},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-5", 0, 0},
        {"+7", 0, 0},
        {" 7", 0, 0},
        {"18446744073709551615", UINT64_MAX, 20},
        {"18446744073709551616", 1844674407370955161ull, 19},   // the digit that would overflow ends it
    };
    for (const NumberCase& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(consoleStrtoull(c.text, &end, 10), c.value) << '"' << c.text << '"';
        EXPECT_EQ(size_t(end - c.text), c.consumed) << '"' << c.text << '"';
    }
}

// The commands that take LBAs refuse a decimal number longer than 64 bits
// rather than reach the sector its first digits name.
TEST(ConsoleNumber, AnLbaWordWhoseDigitsRunPast64BitsIsRefused)
{
    struct LbaCase
    {
        const char* text;
        bool accepted;
        uint64_t value;
    };
    const LbaCase cases[] = {
        {"0", true, 0},
        {"12abc", true, 12},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"18446744073709551617", false, 0},
        {"99999999999999999999999", false, 0},
        {"0xFFFFFFFFFFFFFFFF", true, UINT64_MAX},
        {"0x123456789abcdef01", false, 0},
        {"0x00000000000000010", false, 0},
        {"0x123abcg", true, 0x123ABC},
        {"-1", true, 0},
    };
    for (const LbaCase& c : cases) {
        uint64_t lba = 0;
        EXPECT_EQ(consoleLbaArgument(c.text, lba), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(lba, c.value) << c.text;
        }
    }
}

TEST(ConsoleNumber, TheBaseIsNotUsedAndTheEndIsOptional)
{
    EXPECT_EQ(consoleStrtoull("10", nullptr, 16), 10u);
    EXPECT_EQ(consoleStrtoull("0x10", nullptr, 10), 16u);
}

} // namespace
