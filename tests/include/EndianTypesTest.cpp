/*
 * Checks integer types that keep a fixed byte order in memory and behave as host integers in
 * expressions. Two helpers copy between such a field and raw bytes, so the stored order is
 * compared directly and does not depend on the host. A typed suite repeats the arithmetic for the
 * six field types, and a packed record shows that the fields work at odd offsets.
 */
#include "include/EndianTypes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

template <typename T>
std::vector<unsigned char> bytesOf(const T& v)
{
    std::vector<unsigned char> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

// Expects at least sizeof(T) bytes, as memcpy reads that many whatever the vector holds.
template <typename T>
T overlay(const std::vector<unsigned char>& bytes)
{
    T v;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
}

TEST(EndianTypesTest, ReadsFieldsLaidOverRawBytes)
{
    const std::vector<unsigned char> b1234 = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(overlay<BE32>(b1234), 0x12345678u);
    EXPECT_EQ(overlay<LE32>(b1234), 0x78563412u);
    EXPECT_EQ(overlay<BE16>({0x01, 0x02}), 258u);
    EXPECT_EQ(overlay<LE16>({0x01, 0x02}), 0x0201u);
    EXPECT_EQ(overlay<LE64>({1, 2, 3, 4, 5, 6, 7, 8}), 0x0807060504030201ull);
    EXPECT_EQ(overlay<BE64>({1, 2, 3, 4, 5, 6, 7, 8}), 0x0102030405060708ull);
}

TEST(EndianTypesTest, StoresInTheTypesByteOrder)
{
    EXPECT_EQ(bytesOf(BE64(1)), (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(bytesOf(LE64(1)), (std::vector<unsigned char>{1, 0, 0, 0, 0, 0, 0, 0}));
    BE16 be16;
    be16 = 0xABCD;
    EXPECT_EQ(bytesOf(be16), (std::vector<unsigned char>{0xAB, 0xCD}));
    LE32 le32;
    le32 = 0xA1B2C3D4u;
    EXPECT_EQ(bytesOf(le32), (std::vector<unsigned char>{0xD4, 0xC3, 0xB2, 0xA1}));
}

template <typename T>
class EndianRoundTrip : public ::testing::Test {};
using AllFields = ::testing::Types<BE16, LE16, BE32, LE32, BE64, LE64>;
TYPED_TEST_SUITE(EndianRoundTrip, AllFields);

TYPED_TEST(EndianRoundTrip, HostValuesSurviveAndArithmeticGoesThroughThem)
{
    using V = typename TypeParam::value_type;
    // The casts cut each pattern to the field's width: for 16 bits the last one becomes 0xCDEF.
    // ~V(0) needs one because small types are widened to int first.
    const V values[] = {0, 1, static_cast<V>(0x80), static_cast<V>(~V(0)), static_cast<V>(0x0123456789ABCDEFull)};
    for (V v : values) {
        TypeParam f(v);
        EXPECT_EQ(static_cast<V>(f), v);
        EXPECT_TRUE(f == v);
        TypeParam g;
        g = f;
        EXPECT_EQ(g.get(), v);
        g += 1;
        // For the all-ones value the sum wraps to 0, and the cast makes the expected side wrap in
        // the same way.
        EXPECT_EQ(g.get(), static_cast<V>(v + 1));
    }
    TypeParam c(5);
    // Yields 5 and leaves 6, so the prefix form on the next line yields 7.
    EXPECT_EQ(c++, 5u);
    EXPECT_EQ(++c, 7u);
    EXPECT_LT(TypeParam(3), TypeParam(4));
}

// Fields sit at odd offsets of packed records and keep their exact layout.
#pragma pack(push, 1)
struct OddRecord {
    uint8_t tag;
    BE32 be;
    LE64 le;
    BE16 be16;
};
#pragma pack(pop)
// 1 + 4 + 8 + 2 bytes: any padding, or any extra member in a field type, would break this.
static_assert(sizeof(OddRecord) == 15);
static_assert(offsetof(OddRecord, be) == 1 && offsetof(OddRecord, le) == 5 && offsetof(OddRecord, be16) == 13);

TEST(EndianTypesTest, FieldsAtUnalignedOffsetsOfAPackedRecord)
{
    unsigned char raw[1 + sizeof(OddRecord)] = {};
    auto* rec = reinterpret_cast<OddRecord*>(raw + 1); // deliberately misaligned
    rec->tag = 0xEE;
    rec->be = 0x11223344u;
    rec->le = 0x5566778899AABBCCull;
    rec->be16 = 0xDDEE;
    const unsigned char expect[] = {0xEE, 0x11, 0x22, 0x33, 0x44, 0xCC, 0xBB, 0xAA,
                                    0x99, 0x88, 0x77, 0x66, 0x55, 0xDD, 0xEE};
    EXPECT_EQ(std::memcmp(raw + 1, expect, sizeof expect), 0);
    EXPECT_EQ(rec->be, 0x11223344u);
    EXPECT_EQ(rec->le, 0x5566778899AABBCCull);
    EXPECT_EQ(rec->be16, 0xDDEEu);
}

TEST(EndianTypesTest, PrintsTheHostValueInTheStreamsFormat)
{
    std::ostringstream os;
    // std::hex stays in force for the rest of the stream, so LE32(255) prints as ff too.
    os << BE16(0xFFFF) << ' ' << LE16(7) << ' ' << BE32(4000000000u) << ' ' << LE64(1ull << 40) << ' '
       << std::hex << BE64(0xABCull) << ' ' << LE32(255);
    EXPECT_EQ(os.str(), "65535 7 4000000000 1099511627776 abc ff");
}

} // namespace
