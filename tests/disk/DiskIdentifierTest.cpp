/*
 * Checks a disk's identity record: how its three texts are stored, cut, compared, read back and
 * printed. Records come from made, which runs Reset before Initialise, and are then judged by raw
 * bytes, by the getters or by the stream output that printed collects. The offsets 0, 40 and 48
 * and the widths 40, 8 and 20 are the layout the record has to keep.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "disk/DiskIdentifier.h"

namespace {

DiskIdentifier made(const std::string& m, const std::string& r, const std::string& s)
{
    DiskIdentifier id;
    id.Reset();
    id.Initialise(m, r, s);
    return id;
}

std::string printed(const DiskIdentifier& id)
{
    std::ostringstream out;
    out << id;
    return out.str();
}

TEST(DiskIdentifier, FieldsSitAtTheirOffsetsPaddedWithNul)
{
    DiskIdentifier id = made("MODEL X", "R1", "SN42");
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&id);
    EXPECT_EQ(std::memcmp(raw, "MODEL X", 7), 0);
    EXPECT_EQ(std::memcmp(raw + 40, "R1", 2), 0);
    EXPECT_EQ(std::memcmp(raw + 48, "SN42", 4), 0);
    // First and last padding byte of each field: 7 and 39 for the model, 42 and 47 for the
    // revision, 52 and 67 for the serial number.
    for (size_t i : {size_t(7), size_t(39), size_t(42), size_t(47), size_t(52), size_t(67)})
        EXPECT_EQ(raw[i], 0) << "byte " << i;
}

TEST(DiskIdentifier, LongTextsAreCutToTheirFieldsWithoutNul)
{
    const std::string model45(45, 'M');
    // Texts of 45, 9 and 25 characters meet fields of 40, 8 and 20. A full field holds no
    // terminator, so the getters have to stop at its width.
    DiskIdentifier id = made(model45, "REVISION9", std::string(25, 'S'));
    EXPECT_EQ(id.GetModelString(), std::string(40, 'M'));
    EXPECT_EQ(id.GetRevisionString(), "REVISION");
    EXPECT_EQ(id.GetSerialNumString(), std::string(20, 'S'));
    EXPECT_EQ(id.revision[0], 'R') << "the model did not run into the revision";
    EXPECT_EQ(id.serial[0], 'S');
}

TEST(DiskIdentifier, ComparesEveryByte)
{
    DiskIdentifier a = made("M", "R", "S"), b = a;
    EXPECT_EQ(a, b);
    b.model[39] = ' ';   // a blank against a NUL in the padding
    EXPECT_NE(a, b);
    EXPECT_FALSE(a == b);
    DiskIdentifier r1, r2;
    r1.Reset();
    r2.Reset();
    EXPECT_EQ(r1, r2);
    EXPECT_NE(r1, a);
    DiskIdentifier c;
    c = a;
    EXPECT_EQ(std::memcmp(&c, &a, sizeof a), 0);
}

TEST(DiskIdentifier, PrintsSerialModelRevisionWithoutWhiteSpace)
{
    struct Case { const char* model; const char* rev; const char* serial; const char* expect; };
    // Blanks inside a text go as well as the padding, while the two separators stay: three empty
    // texts print as two blanks.
    const Case cases[] = {
        {"OVU SIM DISK 1G                         ", "SIM1.0  ", "     OVS0123456789AB", "OVS0123456789AB OVUSIMDISK1G SIM1.0"},
        {"", "", "", "  "},
        {"A\tB\nC\rD\vE\fF", "1", "2", "2 ABCDEF 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        EXPECT_EQ(printed(made(c.model, c.rev, c.serial)), c.expect);
    }
    DiskIdentifier full = made(std::string(40, 'm'), std::string(8, 'r'), std::string(20, 's'));
    EXPECT_EQ(printed(full), std::string(20, 's') + " " + std::string(40, 'm') + " " + std::string(8, 'r'));
}

TEST(DiskIdentifier, GettersReturnTextsThatOutliveLaterCalls)
{
    DiskIdentifier a = made("FIRST", "R", "S1"), b = made("SECOND", "R", "S2");
    std::string first = a.GetModelString();
    std::string second = b.GetModelString();
    EXPECT_EQ(first, "FIRST");
    EXPECT_EQ(second, "SECOND");
}

} // namespace
