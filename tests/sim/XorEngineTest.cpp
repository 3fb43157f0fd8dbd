/*
 * Compares the XOR code with a plain byte-by-byte XOR at three levels: the kernels, xorRun, and
 * the single and chained requests made through ovuSyscall. Each test fills buffers with seeded
 * noise, works out the expected bytes from the sources, runs the code and compares. The expected
 * bytes are taken before the run wherever the destination is also a source, because the run
 * overwrites it. Requests carry 32-bit addresses, so buffers come from the low arena through
 * ovuMemalign and are turned into addresses with ovuAddr32. Refused requests are checked for their
 * result code and for leaving the destination unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/XorEngine.h"
#include "sim/XorKernels.h"
#include "sim/platform.h"

namespace {

// Buffers in the low arena, filled with seeded noise, freed with the fixture.
class XorEngineTest : public ::testing::Test {
protected:
    // The requests reach the engine through the syscall table, so it is installed once before the
    // first test of this suite.
    static void SetUpTestSuite() { xorEngineInstall(); }

    void TearDown() override
    {
        for (void* p : blocks_)
            ovuFree(p);
    }

    // Returns a page-aligned block whose bytes depend only on the seed, so a failing case repeats
    // exactly. The fixture owns the block, and callers must not free it.
    uint8_t* buffer(size_t length, uint32_t seed)
    {
        void* p = ovuMemalign(4096, length);
        EXPECT_NE(p, nullptr);
        blocks_.push_back(p);
        auto* b = static_cast<uint8_t*>(p);
        std::mt19937 rng(seed);
        for (size_t i = 0; i < length; ++i)
            b[i] = static_cast<uint8_t>(rng());
        return b;
    }

    // Byte-wise XOR of the sources, computed apart from the code under test.
    static std::vector<uint8_t> expected(const std::vector<const uint8_t*>& sources, size_t length)
    {
        // Zero leaves the other side of an XOR unchanged, so the sum starts there. The result is a
        // separate vector, which keeps it valid after a source is overwritten.
        std::vector<uint8_t> out(length, 0);
        for (const uint8_t* s : sources)
            for (size_t i = 0; i < length; ++i)
                out[i] ^= s[i];
        return out;
    }

    // Sends one request: the number of sources, a table of their 32-bit addresses, the destination
    // address and the length in bytes. The result is kXorDone or an error code.
    static long single(const std::vector<uint32_t>& sources, uint8_t* dest, uint32_t length)
    {
        return ovuSyscall(kXorSingleSyscall, static_cast<uint32_t>(sources.size()),
                          sources.data(), ovuAddr32(dest), length);
    }

    std::vector<void*> blocks_;
};

std::string label(const char* what, unsigned n, size_t length, size_t offset)
{
    return std::string(what) + " n=" + std::to_string(n) + " length=" + std::to_string(length) +
           " offset=" + std::to_string(offset);
}

TEST_F(XorEngineTest, EveryKernelMatchesByteWiseXor)
{
    // Lengths around each kernel's block widths, at offsets that break every alignment.
    const size_t lengths[] = {1, 7, 8, 31, 32, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1000, 4120};
    // The offsets move buffers off their page-aligned starts, with 1 making even byte alignment
    // matter and 8 and 40 keeping to whole words.
    const size_t offsets[] = {0, 1, 8, 40};
    unsigned count = 0;
    const XorKernelSet* const* sets = xorKernelSets(count);
    ASSERT_GE(count, 1u);
    // The first set in the list must be the one that ordinary callers get from xorBestKernels.
    EXPECT_EQ(&xorBestKernels(), sets[0]);

    // One slot of 8192 bytes for each source and a last one for the destination. The furthest
    // source byte is below 63 + 4120 = 4183, so neighbouring slots do not overlap.
    uint8_t* pool = buffer((kXorPassSources + 1) * 8192, 1);
    for (unsigned s = 0; s < count; ++s) {
        for (unsigned n = 1; n <= kXorPassSources; ++n) {
            for (size_t length : lengths) {
                for (size_t offset : offsets) {
                    std::vector<const uint8_t*> src;
                    // Each source gets a different alignment: with offset 40 the first three start
                    // at 40, 80 % 64 = 16 and 120 % 64 = 56 within their slots.
                    for (unsigned k = 0; k < n; ++k)
                        src.push_back(pool + k * 8192 + (offset * (k + 1)) % 64);
                    uint8_t* dst = pool + kXorPassSources * 8192 + offset;
                    const std::vector<uint8_t> want = expected(src, length);
                    // The byte just past the end is set to a known value, so a kernel that rounds
                    // the length up to a whole block is caught.
                    dst[length] = 0xA5;
                    sets[s]->pass[n](dst, src.data(), length);
                    ASSERT_EQ(std::memcmp(dst, want.data(), length), 0)
                        << sets[s]->name << label("", n, length, offset);
                    ASSERT_EQ(dst[length], 0xA5) << sets[s]->name << " wrote past the end";
                }
            }
        }
    }
}

TEST_F(XorEngineTest, KernelDestinationMayBeASource)
{
    unsigned count = 0;
    const XorKernelSet* const* sets = xorKernelSets(count);
    for (unsigned s = 0; s < count; ++s) {
        for (unsigned n = 2; n <= kXorPassSources; ++n) {
            // Each source position takes a turn as the destination. A kernel that stored a block
            // before loading that source's part of it would mix in new bytes for old ones.
            for (unsigned alias = 0; alias < n; ++alias) {
                // The length 1000 is 15 * 64 + 40, so the part left after whole 64-byte blocks is
                // covered as well.
                const size_t length = 1000;
                std::vector<const uint8_t*> src;
                for (unsigned k = 0; k < n; ++k)
                    src.push_back(buffer(length, 100 + k));
                // The expected bytes must be worked out first, since the kernel overwrites one of
                // the sources.
                const std::vector<uint8_t> want = expected(src, length);
                auto* dst = const_cast<uint8_t*>(src[alias]);
                sets[s]->pass[n](dst, src.data(), length);
                ASSERT_EQ(std::memcmp(dst, want.data(), length), 0)
                    << sets[s]->name << " n=" << n << " alias=" << alias;
            }
        }
    }
}

TEST_F(XorEngineTest, WideXorAccumulatesInPasses)
{
    // Past eight sources the XOR runs chunk by chunk in passes; lengths that are not whole
    // chunks must be finished, and a destination named among the later sources must still
    // contribute its old contents.
    struct Case {
        // From 9 sources up, one pass is not enough, since a pass takes at most eight.
        unsigned n;
        size_t length;
        int destAt;   // index of the source that is the destination, -1 for none
    };
    const Case cases[] = {
        {9, 8, -1},      {9, 4096, -1},  {10, 12288 + 40, -1}, {10, 32768, 9},
        {12, 5000, 11},  {15, 4104, 0},  {16, 65536 + 8, 15},  {16, 100, 8},
    };
    unsigned count = 0;
    const XorKernelSet* const* sets = xorKernelSets(count);
    for (unsigned s = 0; s < count; ++s) {
        for (const Case& c : cases) {
            std::vector<const uint8_t*> src;
            for (unsigned k = 0; k < c.n; ++k)
                src.push_back(buffer(c.length + 64, 200 + k));
            // With a destination index of 9, the buffer is not read in the first pass, so writing
            // that pass's result straight into it would lose the bytes it still has to contribute.
            uint8_t* dst = c.destAt >= 0 ? const_cast<uint8_t*>(src[c.destAt])
                                         : buffer(c.length + 64, 300);
            const std::vector<uint8_t> want = expected(src, c.length);
            // The 64 spare bytes of each buffer hold noise too, and the first of them, saved here,
            // must be unchanged afterwards.
            const uint8_t guard = dst[c.length];
            xorRun(*sets[s], dst, src.data(), c.n, c.length);
            ASSERT_EQ(std::memcmp(dst, want.data(), c.length), 0)
                << sets[s]->name << " n=" << c.n << " length=" << c.length << " destAt=" << c.destAt;
            ASSERT_EQ(dst[c.length], guard) << "wrote past the end";
        }
    }
}

TEST_F(XorEngineTest, DestinationNamedTwiceCancels)
{
    const size_t length = 4096;
    uint8_t* a = buffer(length, 1);
    uint8_t* b = buffer(length, 2);
    const std::vector<uint8_t> bOnly(b, b + length);
    // a ^ a ^ b = b, also when the copies of a fall into different passes.
    std::vector<const uint8_t*> src = {a, b};
    for (int k = 0; k < 8; ++k)
        src.push_back(b);          // eight more copies of b cancel out
    // This makes eleven sources with a at both ends: the first eight hold a and seven copies of b,
    // so the second a falls outside the first pass. Two copies of a cancel, and nine copies of b
    // leave one.
    src.push_back(a);
    xorRun(xorBestKernels(), a, src.data(), static_cast<unsigned>(src.size()), length);
    EXPECT_EQ(std::memcmp(a, bOnly.data(), length), 0);

    // Only the destination, twice: zero.
    const uint8_t* twice[] = {b, b};
    xorRun(xorBestKernels(), b, twice, 2, length);
    EXPECT_EQ(std::vector<uint8_t>(b, b + length), std::vector<uint8_t>(length, 0));
}

TEST_F(XorEngineTest, SingleRequestMatchesByteWiseXor)
{
    // Lengths and offsets here are multiples of 8, as requests accept only whole 64-bit words; the
    // kernels themselves also take odd lengths.
    struct Case {
        unsigned n;
        uint32_t length;
        uint32_t offset;   // from a page boundary, the same for every buffer
        bool destIsSource;
    };
    const Case cases[] = {
        {1, 8, 0, false},         {2, 4096, 0, false},      {2, 4096, 8, true},
        {3, 520, 16, false},      {4, 32768, 0, false},     {4, 32768 + 24, 64, true},
        {7, 40960, 8, false},     {8, 65536, 0, false},     {8, 12288 + 8, 0, true},
    };
    for (const Case& c : cases) {
        std::vector<const uint8_t*> src;
        std::vector<uint32_t> addresses;
        for (unsigned k = 0; k < c.n; ++k) {
            // Blocks start on a page boundary, so adding the offset gives each source the same
            // position in its page. The extra 4096 bytes leave room for the offset and for the
            // byte checked past the end.
            const uint8_t* b = buffer(c.length + 4096, 400 + k) + c.offset;
            src.push_back(b);
            addresses.push_back(ovuAddr32(b));
        }
        // The destination may be exactly one of the sources; a destination that only partly
        // overlaps a source is refused, as the tests of bad requests show.
        uint8_t* dst = c.destIsSource ? const_cast<uint8_t*>(src.back())
                                      : buffer(c.length + 4096, 500) + c.offset;
        const std::vector<uint8_t> want = expected(src, c.length);
        const uint8_t guard = dst[c.length];
        ASSERT_EQ(single(addresses, dst, c.length), kXorDone) << label("single", c.n, c.length, c.offset);
        EXPECT_EQ(std::memcmp(dst, want.data(), c.length), 0)
            << label("single", c.n, c.length, c.offset);
        EXPECT_EQ(dst[c.length], guard);
    }
}

TEST_F(XorEngineTest, LostColumnIsRebuiltFromTheOthers)
{
    for (unsigned n : {2u, 3u, 4u, 7u, 8u}) {
        const uint32_t length = 16384;
        std::vector<uint8_t*> columns;
        for (unsigned k = 0; k < n; ++k)
            columns.push_back(buffer(length, 600 + k));
        uint8_t* parity = buffer(length, 700);
        std::vector<uint32_t> all;
        for (uint8_t* c : columns)
            all.push_back(ovuAddr32(c));
        ASSERT_EQ(single(all, parity, length), kXorDone);

        for (unsigned lost = 0; lost < n; ++lost) {
            // XOR of the parity with the other columns leaves the lost one, since the others
            // appear twice and cancel. With three columns and the second lost, P ^ c0 ^ c2 = c1.
            std::vector<uint32_t> others = {ovuAddr32(parity)};
            for (unsigned k = 0; k < n; ++k)
                if (k != lost)
                    others.push_back(ovuAddr32(columns[k]));
            // The target is filled with its own noise, so a request that wrote nothing cannot
            // pass.
            uint8_t* rebuilt = buffer(length, 800);
            ASSERT_EQ(single(others, rebuilt, length), kXorDone);
            EXPECT_EQ(std::memcmp(rebuilt, columns[lost], length), 0)
                << "n=" << n << " lost=" << lost;
        }
    }
}

// The pieces of a chained request, kept together for the call.
struct Chain {
    // The four vectors run in parallel: entry i of each one describes element i of the chain, so
    // they must keep the same length.
    std::vector<uint32_t> counts;
    std::vector<XorChainRow> rows;
    std::vector<uint32_t> dests;
    std::vector<uint32_t> lengths;

    void add(const std::vector<const uint8_t*>& sources, uint8_t* dest, uint32_t length)
    {
        // Unused places in the row stay 0. Sources beyond the row's width are not stored, which
        // keeps the write inside the row, though the count still tells how many were given.
        XorChainRow row{};
        for (size_t k = 0; k < sources.size() && k < kXorChainRowSources; ++k)
            row.source[k] = ovuAddr32(sources[k]);
        counts.push_back(static_cast<uint32_t>(sources.size()));
        rows.push_back(row);
        dests.push_back(ovuAddr32(dest));
        lengths.push_back(length);
    }

    long submit() const
    {
        // The request holds pointers into the vectors, so they must not grow until the call
        // returns.
        return ovuSyscall(kXorChainedSyscall, static_cast<uint32_t>(counts.size()), counts.data(),
                          rows.data(), dests.data(), lengths.data());
    }
};

TEST_F(XorEngineTest, ChainedElementsRunInOrder)
{
    // An XOR wider than eight sources is passes that fold the destination in; each chain's
    // result is checked against the elements run one after the other on bytes.
    const uint32_t length = 8192 + 24;
    std::vector<const uint8_t*> src;
    for (unsigned k = 0; k < 16; ++k)
        src.push_back(buffer(length, 900 + k));
    uint8_t* d = buffer(length, 950);
    uint8_t* e = buffer(length, 951);
    // Gives count sources starting at index first, so from(8, 2) is src[8] and src[9].
    auto from = [&](unsigned first, unsigned count) {
        return std::vector<const uint8_t*>(src.begin() + first, src.begin() + first + count);
    };
    // Puts one buffer in front of a list; with(d, from(8, 2)) is how a second pass folds in what
    // the first one left in d.
    auto with = [](const uint8_t* head, std::vector<const uint8_t*> rest) {
        rest.insert(rest.begin(), head);
        return rest;
    };

    // One element of a chain, used twice: once by the byte-wise model and once to build the
    // request.
    struct Step {
        std::vector<const uint8_t*> sources;
        uint8_t* dest;
        uint32_t shorter = 0;  // bytes short of the full length
    };
    // The results depend on the order of the elements. Where a pass names d twice, the two copies
    // cancel and only src[8] is left, so the result is src[8] ^ src[9] ^ src[10] and the first
    // pass is lost. An engine that merged passes without counting repeats would get this wrong.
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"ten sources in two passes", {{from(0, 8), d}, {with(d, from(8, 2)), d}}},
        {"sixteen sources in three passes",
         {{from(0, 8), d}, {with(d, from(8, 7)), d}, {with(d, from(15, 1)), d}}},
        {"the first pass reads the old destination",
         {{with(d, from(0, 7)), d}, {with(d, from(7, 4)), d}}},
        {"a pass naming the destination twice",
         {{from(0, 8), d}, {{d, src[8], d}, d}, {with(d, from(9, 2)), d}}},
        {"a pass into another destination",
         {{from(0, 8), d}, {with(d, from(8, 3)), e}, {with(d, from(11, 1)), d}}},
        {"passes of different lengths", {{from(0, 8), d}, {with(d, from(8, 3)), d, 24}}},
    };
    for (const auto& c : cases) {
        // What the chain must leave, step by step on copies.
        std::vector<uint8_t> wantD(d, d + length), wantE(e, e + length);
        for (const Step& st : c.steps) {
            const uint32_t len = length - st.shorter;
            // A step's sources are copied before its output is written. For d and e the copy comes
            // from the model, because the real buffers do not change until the chain is submitted.
            std::vector<std::vector<uint8_t>> now;
            for (const uint8_t* p : st.sources)
                now.push_back(p == d   ? wantD
                              : p == e ? wantE
                                       : std::vector<uint8_t>(p, p + length));
            // Only the first len bytes are replaced. In the case that is 24 bytes short, the last
            // 24 bytes of d must keep the first pass's result.
            std::vector<uint8_t>& out = st.dest == d ? wantD : wantE;
            for (uint32_t i = 0; i < len; ++i) {
                uint8_t x = 0;
                for (const auto& v : now)
                    x ^= v[i];
                out[i] = x;
            }
        }
        Chain chain;
        for (const Step& st : c.steps)
            chain.add(st.sources, st.dest, length - st.shorter);
        ASSERT_EQ(chain.submit(), kXorDone) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(d, d + length), wantD) << c.what;
        // Both buffers are compared in full, so a pass that wrote to the wrong one of the two is
        // also found.
        EXPECT_EQ(std::vector<uint8_t>(e, e + length), wantE) << c.what;
    }
}

TEST_F(XorEngineTest, ChainedDiagonalParityOfAThreeColumnStripe)
{
    // Three data columns of two groups of three 4096-byte lines: the row parity P by a single
    // request, then the diagonal parity D by one chained request that reads P.
    constexpr uint32_t B = 4096;
    const uint32_t length = 6 * B;
    uint8_t* A = buffer(length, 1);
    uint8_t* Bc = buffer(length, 2);
    uint8_t* C = buffer(length, 3);
    uint8_t* P = buffer(length, 4);
    uint8_t* D = buffer(length, 5);
    // P must be finished before the chain is sent, because the second and third element of each
    // group read it.
    ASSERT_EQ(single({ovuAddr32(A), ovuAddr32(Bc), ovuAddr32(C)}, P, length), kXorDone);

    auto line = [](const uint8_t* col, unsigned l) { return col + l * B; };
    Chain chain;
    for (unsigned g = 0; g < 2; ++g) {
        // The offset is 0 for the first group and 3 for the second, so diagonals stay within their
        // group: the second one starts with A3 ^ B4 ^ C5.
        const unsigned o = 3 * g;
        chain.add({line(A, o), line(Bc, o + 1), line(C, o + 2)}, D + (o + 0) * B, B);
        chain.add({line(Bc, o), line(C, o + 1), line(P, o + 2)}, D + (o + 1) * B, B);
        chain.add({line(C, o), line(P, o + 1), line(A, o + 2)}, D + (o + 2) * B, B);
    }
    ASSERT_EQ(chain.submit(), kXorDone);

    // D0 = A0^B1^C2, D1 = B0^C1^P2, D2 = C0^P1^A2, and the same in the second group.
    for (unsigned g = 0; g < 2; ++g) {
        const unsigned o = 3 * g;
        EXPECT_EQ(std::memcmp(D + (o + 0) * B,
                              expected({line(A, o), line(Bc, o + 1), line(C, o + 2)}, B).data(), B), 0);
        EXPECT_EQ(std::memcmp(D + (o + 1) * B,
                              expected({line(Bc, o), line(C, o + 1), line(P, o + 2)}, B).data(), B), 0);
        EXPECT_EQ(std::memcmp(D + (o + 2) * B,
                              expected({line(C, o), line(P, o + 1), line(A, o + 2)}, B).data(), B), 0);
    }
    // The chain only reads P, so it must still match the row parity afterwards.
    EXPECT_EQ(std::memcmp(P, expected({A, Bc, C}, length).data(), length), 0);
}

TEST_F(XorEngineTest, BadRequestsAreRefused)
{
    const uint32_t length = 4096;
    uint8_t* a = buffer(2 * length, 1);
    uint8_t* b = buffer(2 * length, 2);
    uint8_t* d = buffer(2 * length, 3);
    const uint32_t A = ovuAddr32(a), Bv = ovuAddr32(b), Dv = ovuAddr32(d);
    const std::vector<uint8_t> before(d, d + 2 * length);
    // Sixteen sources is the most a request may name, so this table is one longer.
    const std::vector<uint32_t> seventeen(kXorEngineMaxSources + 1, A);
    const uint32_t zero[] = {A, 0};
    const uint32_t two[] = {A, Bv};
    const uint32_t oddSource[] = {A + 4, Bv};

    // The numbers are kept as intptr_t so that values above 32 bits reach the call uncut. Cut to
    // 32 bits, a count of (1 << 32) + 2 would be a valid 2 and a length of (1 << 32) + 8 a valid
    // 8.
    struct Case {
        const char* what;
        intptr_t count;
        const uint32_t* sources;
        intptr_t dest;
        intptr_t length;
        long result;
    };
    const Case cases[] = {
        {"no sources", 0, two, Dv, length, kXorBadCount},
        {"too many sources", kXorEngineMaxSources + 1, seventeen.data(), Dv, length, kXorBadCount},
        {"count past 32 bits", (intptr_t{1} << 32) + 2, two, Dv, length, kXorBadCount},
        {"null table", 2, nullptr, Dv, length, kXorNullAddress},
        {"null source", 2, zero, Dv, length, kXorNullAddress},
        {"null destination", 2, two, 0, length, kXorNullAddress},
        {"zero length", 2, two, Dv, 0, kXorBadLength},
        {"length not whole words", 2, two, Dv, length - 4, kXorBadLength},
        {"length past 32 bits", 2, two, Dv, (intptr_t{1} << 32) + 8, kXorBadLength},
        {"misaligned destination", 2, two, Dv + 4, length, kXorMisaligned},
        {"misaligned source", 2, oddSource, Dv, length, kXorMisaligned},
        {"destination above 4 GiB", 2, two, intptr_t{1} << 32, length, kXorBadAddress},
        {"destination runs past 4 GiB", 2, two, 0xFFFFF000, 8192, kXorBadAddress},
        {"destination overlaps a source", 2, two, A + 8, length, kXorOverlap},
    };
    // Each row has a single fault, so the expected code does not depend on which check comes
    // first. For the range case, 0xFFFFF000 + 8192 = 0x100001000, just past 4 GiB.
    for (const Case& c : cases) {
        EXPECT_EQ(ovuSyscall(kXorSingleSyscall, c.count, c.sources, c.dest, c.length), c.result)
            << c.what;
        EXPECT_LT(c.result, 0);
    }
    // One comparison after the loop covers every case above, since none of them may change the
    // destination.
    EXPECT_EQ(std::vector<uint8_t>(d, d + 2 * length), before) << "a refused request wrote";
}

TEST_F(XorEngineTest, BadChainsAreRefusedWhole)
{
    const uint32_t length = 4096;
    uint8_t* a = buffer(length, 1);
    uint8_t* b = buffer(length, 2);
    uint8_t* d = buffer(length, 3);
    const std::vector<uint8_t> before(d, d + length);

    // A good element followed by a bad one: nothing is written.
    struct Case {
        const char* what;
        uint32_t count;
        uint32_t length;
        uint32_t destOffset;
        long result;
    };
    const Case cases[] = {
        {"element without sources", 0, length, 0, kXorBadCount},
        {"element wider than a row", kXorChainRowSources + 1, length, 0, kXorBadCount},
        {"element of bad length", 2, 100, 0, kXorBadLength},
        {"misaligned element", 2, length, 4, kXorMisaligned},
    };
    for (const Case& c : cases) {
        Chain chain;
        chain.add({a, b}, d, length);
        chain.add({a, b}, d, c.length);
        // The count is changed after the element is added, so the row still holds two good
        // addresses and the count alone is wrong.
        chain.counts[1] = c.count;
        chain.dests[1] += c.destOffset;
        EXPECT_EQ(chain.submit(), c.result) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(d, d + length), before) << c.what << ": a refused chain wrote";
    }

    Chain full;
    // A chain of exactly the largest size is accepted; the one extra element added below turns the
    // same chain into a refused one.
    for (unsigned e = 0; e < kXorChainMaxElements; ++e)
        full.add({a, b}, d, length);
    EXPECT_EQ(full.submit(), kXorDone);
    full.add({a, b}, d, length);
    EXPECT_EQ(full.submit(), kXorBadCount) << "more elements than the engine takes";
    // An empty chain is refused with the same code as one that is too long.
    EXPECT_EQ(ovuSyscall(kXorChainedSyscall, 0, full.counts.data(), full.rows.data(),
                         full.dests.data(), full.lengths.data()),
              kXorBadCount);
    EXPECT_EQ(ovuSyscall(kXorChainedSyscall, 1, full.counts.data(),
                         static_cast<const XorChainRow*>(nullptr), full.dests.data(),
                         full.lengths.data()),
              kXorNullAddress);
}

TEST_F(XorEngineTest, TasksUseTheEngineAtOnce)
{
    // The engine keeps no state between requests, so requests from several tasks at once
    // on their own buffers do not disturb each other.
    constexpr unsigned kThreads = 4;
    constexpr uint32_t length = 65536;
    std::vector<std::vector<uint8_t*>> bufs(kThreads);
    // Buffers are made here, before the threads start, because buffer adds to blocks_ without a
    // lock. Steps of 16 in the seed keep the eleven buffers of one thread different from those of
    // the next.
    for (unsigned t = 0; t < kThreads; ++t)
        for (unsigned k = 0; k < 11; ++k)
            bufs[t].push_back(buffer(length, 1000 + 16 * t + k));
    // A thread that did not store its result would leave the starting value 1 behind. Each thread
    // writes only its own element, so no lock is needed.
    std::vector<long> results(kThreads, 1);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        // The index t is captured by value because the loop changes it while earlier threads are
        // still running.
        threads.emplace_back([&, t] {
            std::vector<uint32_t> src;
            for (unsigned k = 0; k < 8; ++k)
                src.push_back(ovuAddr32(bufs[t][k]));
            long r = 0;
            for (int i = 0; i < 20 && r == 0; ++i)
                r = ovuSyscall(kXorSingleSyscall, 8u, src.data(), ovuAddr32(bufs[t][10]), length);
            results[t] = r;
        });
    }
    // Joining comes before the results and buffers are read, so the threads' writes are complete
    // and visible here.
    for (std::thread& th : threads)
        th.join();
    for (unsigned t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t], kXorDone);
        std::vector<const uint8_t*> src(bufs[t].begin(), bufs[t].begin() + 8);
        EXPECT_EQ(std::memcmp(bufs[t][10], expected(src, length).data(), length), 0);
    }
}

}   // namespace
