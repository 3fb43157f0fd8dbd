// Mutated boot sectors, headers, superblocks, $Bitmap records and map blocks
// through every reader: none may assert, divide by zero or read past its
// bytes (run under the address sanitizer). The seed is fixed unless
// OVU_FUZZ_SEED gives one (a run's, to replay it, or "random");
// OVU_FUZZ_COUNT changes its length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "VolumeFixtures.h"
#include "hostfs/Ext2BitmapBlockParser.h"
#include "hostfs/FatBlockParser.h"
#include "hostfs/HfsPlusVolumeHeader.h"
#include "hostfs/Mft.h"
#include "hostfs/PartitionBootSector.h"

using fixtures::putBe;
using fixtures::putLe;

namespace {

// Feeds damaged volume blocks to the readers, mainly to show that the calls return. Most kinds
// start from a plausible block, change a few bytes and copy the result into a heap object of
// exactly its own size, where the address sanitizer can see a read past the end; the map kinds
// fill whole blocks with random patterns instead. The test takes the kinds in turn until the count
// is reached or an expectation fails. They share one generator, so adding, removing or reordering
// a draw shifts what later blocks get from the same seed.
uint64_t envOr(const char* name, uint64_t fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? std::strtoull(v, nullptr, 0) : fallback;
}

class Fuzzer
{
public:
    explicit Fuzzer(uint64_t seed) : m_rng(seed) {}

    // Gives 0 to n - 1. For n = 0 it returns 0 without dividing and without taking a draw. The
    // plain remainder, unlike a standard distribution, does not depend on the library.
    uint32_t below(uint32_t n) { return n == 0 ? 0 : uint32_t(m_rng() % n); }
    uint32_t any() { return uint32_t(m_rng()); }

    // A few bytes changed, sometimes whole little fields.
    void mutate(uint8_t* bytes, unsigned n)
    {
        const unsigned changes = 1 + below(12);
        for (unsigned i = 0; i < changes; ++i) {
            const unsigned at = below(n);
            switch (below(4)) {
            case 0: bytes[at] = uint8_t(any()); break;
            case 1: bytes[at] ^= uint8_t(1u << below(8)); break;
            case 2: bytes[at] = below(2) ? 0 : 0xFF; break;
            // The shift varies the size of the value, so small numbers turn up as well as huge
            // ones; the last start that fits in 512 bytes is 508.
            default: if (at + 4 <= n) putLe(bytes + at, any() >> below(32), 4); break;
            }
        }
    }

    std::mt19937_64 m_rng;
};

// T must be trivially copyable and bytes must hold at least sizeof(T), as nothing here checks the
// length.
template <class T>
std::unique_ptr<T> exact(const uint8_t* bytes)
{
    auto p = std::make_unique<T>();
    std::memcpy(p.get(), bytes, sizeof(T));
    return p;
}

void fat(Fuzzer& f)
{
    uint8_t b[512] = {};
    b[13] = 8;
    putLe(b + 14, 32, 2);
    b[16] = 2;
    putLe(b + 36, 0x3BF1, 4);
    std::memcpy(b + 82, "FAT32   ", 8);
    f.mutate(b, 512);
    const auto s = exact<Fat32PartitionBootSector>(b);
    std::ostringstream os;
    // The block arithmetic is asked for only once IsVolume() has accepted the sector; the dump
    // below has to cope with whatever the mutation left.
    if (s->IsVolume()) {
        (void)s->GetFirstLbaOfFat(2048, f.below(2));
        (void)s->GetBlockOffsetOfFirstCluster();
    }
    os << *s;
}

void ntfs(Fuzzer& f)
{
    uint8_t b[512] = {};
    std::memcpy(b + 3, "NTFS    ", 8);
    b[13] = 8;
    putLe(b + 48, 0xC0000, 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    std::memcpy(b + 400, "NTLDR is compressed", 19);
    f.mutate(b, 512);
    const auto s = exact<NtfsPartitionBootSector>(b);
    std::ostringstream os;
    (void)s->IsFormatted();
    (void)s->AreWarningMsgsPresent();
    os << *s;
}

void record(Fuzzer& f)
{
    uint8_t b[512] = {};
    std::memcpy(b, "FILE", 4);
    putLe(b + 4, 48, 2);
    putLe(b + 6, 3, 2);
    putLe(b + 20, 56, 2);
    putLe(b + 24, 512, 4);
    putLe(b + 56, 0x30, 4);
    putLe(b + 60, 112, 4);
    putLe(b + 72, 80, 4);
    putLe(b + 76, 24, 2);
    for (unsigned i = 0; i < 7; ++i)
        putLe(b + 56 + 24 + 66 + 2 * i, uint8_t("$Bitmap"[i]), 2);
    putLe(b + 168, 0x80, 4);
    putLe(b + 172, 200, 4);
    // The list starts 0 to 329 bytes into the attribute, so it can overlap the attribute's own
    // header; at 0 the fill below overwrites the type and length too.
    const unsigned list = 168 + f.below(330);
    putLe(b + 168 + 32, list - 168, 2);
    // 0x21 opens a run with a 1-byte length and a 2-byte offset: 21 05 34 12 is five clusters at
    // 0x1234. Putting it in about a third of the bytes makes decodable runs common.
    for (unsigned at = list; at < 512; ++at)
        b[at] = uint8_t(f.below(3) == 0 ? 0x21 : f.any());
    f.mutate(b, 512);
    const auto r = exact<BitmapRecord>(b);
    (void)r->IsBitmapRecord();
    const LbaRangesList ranges = r->GetBlocksOfBitmap(f.below(130), f.any());
    EXPECT_LE(ranges.size(), BitmapRecord::MaxRuns);
}

void hfs(Fuzzer& f)
{
    uint8_t b[512] = {};
    std::memcpy(b, "H+", 2);
    putBe(b + 40, 4096, 4);
    putBe(b + 44, f.any(), 4);
    for (unsigned i = 0; i < 8; ++i) {
        putBe(b + 128 + 8 * i, f.any() >> f.below(32), 4);
        putBe(b + 132 + 8 * i, f.any() >> f.below(32), 4);
    }
    f.mutate(b, 512);
    const auto h = exact<HfsPlusVolumeHeader>(b);
    std::ostringstream os;
    // About half of the refused headers go through as well, so extents are also read from headers
    // IsVolume() turns down.
    if (h->IsVolume() || f.below(2) == 0)
        (void)h->GetBlocksOfBitmap(8, f.below(4) == 0 ? 0 : 409640);
    HfsPlusExtentDescriptor cat[8];
    h->GetCatExtents(cat);
    os << *h;
    h->DumpAllocationFile(os);
}

// Map blocks: mostly busy with free holes.
std::vector<uint8_t> mapBlocks(Fuzzer& f, unsigned blocks)
{
    std::vector<uint8_t> data(512 * blocks);
    // Comes to about a quarter random, a quarter 0x00 (a third of the remaining three quarters)
    // and half 0xFF.
    for (uint8_t& x : data)
        x = f.below(4) == 0 ? uint8_t(f.any()) : (f.below(3) == 0 ? 0 : 0xFF);
    return data;
}

void searches(Fuzzer& f, const AllocBlockParser& p, uint32_t units)
{
    for (int i = 0; i < 4; ++i) {
        const uint32_t upc = 1 + f.below(8);
        // units is what the supplied blocks hold; end stays within 1 to units, so a search is not
        // told to go beyond the data.
        const uint32_t end = 1 + f.below(units);
        uint32_t start = 0, length = 0;
        p.GetNextFreeUnitRun(f.below(end), f.below(upc), upc, f.below(2), 1 + f.below(2100), end, start, length);
        EXPECT_TRUE(length == 0 || start + length <= end);
        uint32_t unit = f.below(p.GetNumAllocUnitsInBlock() + 2), busy = 0;
        p.GetNextAuRun(unit, length, busy);
    }
}

void bitmaps(Fuzzer& f)
{
    const unsigned blocks = 1 + f.below(3);
    const std::vector<uint8_t> data = mapBlocks(f, blocks);
    NtfsBitmapBlockParser ntfsParser;
    HfsPlusBitmapBlockParser hfsParser;
    ContBitmapBlockParser* parsers[] = {&ntfsParser, &hfsParser};
    ContBitmapBlockParser& p = *parsers[f.below(2)];
    LbaRangesList map;
    map.push_back(LbaRange(5000, blocks));
    // The parameters go in before the block address. The map's single range starts at 5000, the
    // address given next, so the data stands for the start of the bitmap.
    p.SetParamsForLbaCalculation(2048, map, 1 + f.below(128));
    p.SetAllocBlockAddr(5000, data.data());
    searches(f, p, 4096 * blocks);
    (void)p.GetLBAFromBlockAndAun(5000 + f.below(blocks), f.below(4096));
    (void)p.GetNextBusyBit(f.below(4100));
}

void fatMap(Fuzzer& f)
{
    const unsigned blocks = 1 + f.below(3);
    std::vector<uint8_t> data = mapBlocks(f, blocks);
    Fat32BlockParser p;
    LbaRangesList map;
    map.push_back(LbaRange(32, 100));
    // 0x7802 is 32 + 2 * 0x3BF1, the first block after the two tables of the sector that fat()
    // starts from.
    p.SetParamsForLbaCalculation(0x7802, map, 1 + f.below(64));
    const uint64_t lba = 32 + f.below(2);
    p.SetAllocBlockAddr(lba, data.data());
    searches(f, p, 128 * blocks);
    (void)p.GetFirstLBAFromBlock(lba);
}

void ext2(Fuzzer& f)
{
    // Usual shapes, tables far larger than a disk, and geometry that is refused.
    static const uint32_t shapes[][3] = {{0, 8192, 1}, {2, 32768, 0}, {2, 8192, 0}, {1, 16384, 0},
                                         {0, 1, 1},    {6, 8, 0},     {0, 8193, 1}, {2, 0, 0}};
    const auto& shape = shapes[f.below(8)];
    uint8_t b[512] = {};
    putLe(b + 4, f.below(2) ? 1 + f.below(1u << 20) : f.any(), 4);
    putLe(b + 20, shape[2], 4);
    putLe(b + 24, shape[0], 4);
    putLe(b + 32, shape[1], 4);
    putLe(b + 206, f.below(300), 2);
    f.mutate(b, 512);
    const auto sb = exact<Ext2SuperBlock>(b);
    std::ostringstream os;
    os << *sb;
    (void)sb->HasImportantDifferences(*sb);
    (void)sb->GetVolumeName();
    const bool valid = sb->IsValid();
    if (valid) {
        (void)sb->GetNumBlocksInVolume();
        (void)sb->GetNumBlocksInBitmap();
    }
    // Tables of any size: the disk ends after a few pieces, as a LUN does.
    Fuzzer& rf = f;
    const uint32_t overhead = valid ? sb->GetNumAllocBlocksInBackupSpace() : 0;
    unsigned reads = 0;
    const Ext2BitmapLocator locator(0, 4096, *sb, [&](uint32_t, uint64_t, uint8_t* d, uint32_t n) {
        // Fills 32-byte group descriptors, whose first four bytes give the group's bitmap block.
        // With first data block 1 and 8192 per group, the third descriptor gets 16385, or that
        // plus the overhead; about one in eight is random.
        for (uint32_t i = 0; i + 32 <= n; i += 32) {
            const uint32_t g = i / 32;
            const uint64_t start = sb->GetFirstDataBlock() + uint64_t(g) * sb->GetNumAllocBlocksInGroup();
            putLe(d + i, rf.below(8) == 0 ? rf.any() : uint32_t(start + (rf.below(2) ? overhead : 0)), 4);
        }
        // Ends the table: the 65th read and later ones fail, and an earlier one fails with a
        // chance of 1 in 16.
        return ++reads > 64 || rf.below(16) == 0 ? StatusCode::ReadError : StatusCode::Success;
    });
    // Failed reads must not matter here: the locator's validity has to follow the superblock's
    // alone.
    EXPECT_EQ(locator.IsValid(), valid);
    const uint64_t bitmapBlocks = valid ? sb->GetNumBlocksInBitmap() : 1 + f.below(100);
    // Capped because below() takes 32 bits; a larger count would otherwise be truncated, perhaps
    // to 0.
    const uint64_t index = f.below(uint32_t(std::min<uint64_t>(bitmapBlocks, UINT32_MAX)));
    const uint64_t lba = locator.GetLba(index);
    (void)locator.GetBlockOffset(lba);
    // The range tried starts 0 to 19 blocks before lba and is 0 to 39 long, so it may hold lba,
    // stop short of it or be empty.
    LbaRange part;
    (void)locator.IsBitmap(LbaRange(lba - f.below(20), f.below(40)), part);
    locator.Dump(os);
    const unsigned blocks = 1 + f.below(2);
    const std::vector<uint8_t> data = mapBlocks(f, blocks);
    Ext2BitmapBlockParser p;
    // A refused superblock's locator, with the parameters a caller would have kept.
    p.SetParamsForLbaCalculation(4096 + (valid ? sb->GetBlockOffsetOfFirstAllocBlock() : 0),
                                 valid ? sb->GetNumBlocksInAllocBlock() : 8, locator);
    p.SetAllocBlockAddr(lba, data.data());
    searches(f, p, 4096 * blocks);
    (void)p.GetLBAFromBlockAndAun(lba, f.below(4096));
}

TEST(VolumeFuzz, MutatedBlocksThroughEveryReader)
{
    // A fixed seed unless one is given; "random" draws one.
    const char* given = std::getenv("OVU_FUZZ_SEED");
    const uint64_t seed = given != nullptr && std::string(given) == "random" ? std::random_device()()
                                                                                : envOr("OVU_FUZZ_SEED", 0x0F5EED);
    const uint64_t count = envOr("OVU_FUZZ_COUNT", 10000);
    std::cout << "volume fuzz seed " << seed << " (OVU_FUZZ_SEED=" << seed << " replays it), " << count << " blocks\n";
    RecordProperty("seed", std::to_string(seed));
    Fuzzer f(seed);
    // Block i goes to kind i % 7, so block 9 is an MFT record; the order here is part of what a
    // seed replays.
    void (*const kinds[])(Fuzzer&) = {fat, ntfs, record, hfs, bitmaps, fatMap, ext2};
    // With every trace on, so that their formatting runs too; the text (and
    // with it any failure report) is shown only when something failed.
    const std::string out = fixtures::traced([&] {
        for (uint64_t i = 0; i < count && !HasFailure(); ++i) {
            kinds[i % (sizeof kinds / sizeof kinds[0])](f);
            if (HasFailure())
                ADD_FAILURE() << "seed " << seed << " block " << i;
        }
    });
    if (HasFailure())
        std::cout << out;
}

}  // namespace
