/*
 * Checks the XOR and parity calls on DataWindow objects against a plain byte-by-byte XOR.
 * EngineSpy replaces the two engine syscalls with hooks that count, record and can refuse requests
 * before passing them on, so tests see how the work was split as well as the resulting bytes.
 * CutWindow makes windows with random contents and chosen pane boundaries, and the CutCases table
 * feeds the same shapes to the row, in-place and processor forms. Diagonal parity is checked
 * against a written-out three-column example and against the formula in Diagonals. Expected bytes
 * are computed before the call wherever the destination is also an input, because the call
 * overwrites them.
 */
#include "buffers/XOREngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BufferTestSupport.h"
#include "buffers/DataWindow.h"
#include "sim/SimControl.h"
#include "support/SimRoot.h"

namespace {

using buftest::Bytes;

// The stripe block passed to the row and diagonal calls. It is also the unit Blocks cuts by, so
// the two must agree.
constexpr uint32_t kBlock = 4096;

// Stands between the firmware and the engine: counts the requests and the bytes the
// engine XORs, and can refuse the k-th request of a kind.
struct EngineSpy {
    // The state is static because the hooks are lambdas without captures, and atomic because
    // TasksXorAtOnce reaches them from several threads.
    static inline std::atomic<int> singleCalls{0};
    static inline std::atomic<int> chainedCalls{0};
    static inline std::atomic<uint64_t> engineBytes{0};
    // Compared with a counter that has just been incremented, so the first request is 1 and the
    // value 0 matches none.
    static inline std::atomic<int> failSingleCall{0};   // 1-based; 0: none
    static inline std::atomic<int> failChainedCall{0};
    // Guards chainElements and elements. Chains and Elements return copies taken under it, so a
    // test can inspect them without holding the lock.
    static inline std::mutex m;
    static inline std::vector<uint32_t> chainElements;  // elements of each chained request
    struct Element {
        uint32_t dest;
        std::vector<uint32_t> sources;
    };
    static inline std::vector<Element> elements;  // every chained element, in order

    // Clears the records and registers both hooks again, so a test can call it once per case and
    // read totals for that case alone. It also clears the failure settings, so a test sets those
    // afterwards. The values are reset one by one, so no XOR may be running meanwhile.
    static void Install()
    {
        singleCalls = 0;
        chainedCalls = 0;
        engineBytes = 0;
        failSingleCall = 0;
        failChainedCall = 0;
        {
            std::lock_guard<std::mutex> g(m);
            chainElements.clear();
            elements.clear();
        }
        simRegisterSyscall(kXorSingleSyscall, [](intptr_t count, intptr_t sources, intptr_t dest,
                                                 intptr_t length, intptr_t, intptr_t) -> long {
            // A refused request is counted but never reaches the engine, so it writes nothing to
            // the destination.
            if (++singleCalls == failSingleCall)
                return kXorBadCount;
            const long r = xorEngineSingle(static_cast<uint32_t>(count),
                                           reinterpret_cast<const uint32_t*>(sources),
                                           static_cast<uintptr_t>(dest),
                                           static_cast<uint32_t>(length));
            // Only completed requests add bytes, and the length counts once however many sources
            // were read.
            if (r == kXorDone)
                engineBytes += static_cast<uint64_t>(length);
            return r;
        });
        simRegisterSyscall(kXorChainedSyscall, [](intptr_t elements, intptr_t counts,
                                                  intptr_t table, intptr_t dests,
                                                  intptr_t lengths, intptr_t) -> long {
            const uint32_t* len = reinterpret_cast<const uint32_t*>(lengths);
            {
                // Recording comes before the refusal below, so a refused request also appears in
                // the lists.
                std::lock_guard<std::mutex> g(m);
                chainElements.push_back(static_cast<uint32_t>(elements));
                const auto* n = reinterpret_cast<const uint32_t*>(counts);
                const auto* rows = reinterpret_cast<const XorChainRow*>(table);
                const auto* d = reinterpret_cast<const uint32_t*>(dests);
                // The bounds on e and on the source count keep the copy inside the tables even
                // when a request carries larger numbers; the engine still receives the original
                // values. The parameter elements hides the member of the same name, hence the
                // qualified push_back.
                for (intptr_t e = 0; e < elements && e < intptr_t{kXorChainMaxElements}; ++e)
                    EngineSpy::elements.push_back(
                        {d[e], {rows[e].source,
                                rows[e].source + std::min(n[e], kXorChainRowSources)}});
            }
            if (++chainedCalls == failChainedCall)
                return kXorBadCount;
            const long r = xorEngineChained(static_cast<uint32_t>(elements),
                                            reinterpret_cast<const uint32_t*>(counts),
                                            reinterpret_cast<const XorChainRow*>(table),
                                            reinterpret_cast<const uint32_t*>(dests), len);
            // Each element adds its own length, so a piece done in two passes counts its bytes
            // twice.
            if (r == kXorDone)
                for (intptr_t e = 0; e < elements; ++e)
                    engineBytes += len[e];
            return r;
        });
    }

    static std::vector<uint32_t> Chains()
    {
        std::lock_guard<std::mutex> g(m);
        return chainElements;
    }
    static std::vector<Element> Elements()
    {
        std::lock_guard<std::mutex> g(m);
        return elements;
    }
};

class XOREngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        buftest::EnsurePools();
        EngineSpy::Install();
    }
    // Puts the engine itself back, as a test of the engine alone would.
    void TearDown() override { xorEngineInstall(); }
};

// The division drops a remainder, so total should be a multiple of piece: Even(32768, 4096) gives
// eight cuts of 4096.
std::vector<uint32_t> Even(uint32_t total, uint32_t piece)
{
    return std::vector<uint32_t>(total / piece, piece);
}

// A window of panes over one store: pane i views cut[i] bytes, the first pane
// starting skew bytes into the store. The store's blocks are blockSize bytes, so
// segments also end at block boundaries. memory, when given, is the caller's buffer.
std::unique_ptr<DataWindow> CutWindow(const std::vector<uint32_t>& cut, uint32_t skew,
                                      uint32_t blockSize, std::mt19937& rng,
                                      uint8_t* memory = nullptr)
{
    // The store must cover the skew as well as the cuts, rounded up to whole blocks. Cuts of 32768
    // bytes with a skew of 3 need 32771 bytes, which is 9 blocks of 4096, or 36864 bytes.
    const uint32_t total = std::accumulate(cut.begin(), cut.end(), 0u) + skew;
    const uint32_t rounded = (total + blockSize - 1) / blockSize * blockSize;
    // A caller's buffer must hold at least the rounded size and outlive the window, since the
    // panes point straight into it.
    DataStore* store = memory != nullptr ? new DataStore(memory, rounded)
                                         : new DataStore(rounded / blockSize, blockSize);
    auto w = std::make_unique<DataWindow>();
    uint32_t at = skew;
    // Each pane starts where the previous one ended, so the window is one contiguous range of the
    // store however finely it is cut.
    for (uint32_t len : cut) {
        w->add(*store, at, len);
        at += len;
    }
    // Released only after the panes are added; before that this is the reference that keeps the
    // store alive.
    store->DecRef();  // the panes keep it
    // Destinations get random contents too, so bytes that an XOR skips show up as a mismatch.
    // Writing through the window leaves the skipped bytes at the start of the store alone.
    std::vector<uint8_t> bytes(w->GetLength());
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(rng());
    DataBuffer buf{static_cast<uint32_t>(bytes.size()), bytes.data()};
    w->Write(buf);
    return w;
}

// The first part sets the length, so there must be at least one part and none may be shorter than
// the first.
std::vector<uint8_t> XorOf(const std::vector<std::vector<uint8_t>>& parts)
{
    std::vector<uint8_t> out(parts[0].size(), 0);
    for (const auto& p : parts)
        for (size_t i = 0; i < out.size(); ++i)
            out[i] ^= p[i];
    return out;
}

// Memory the engine cannot reach: a buffer of the process's heap above 4 GiB.
struct HighBuffer {
    HighBuffer() : bytes(new uint8_t[kSize]) {}
    // Nothing forces the allocation above 4 GiB; this only tells where it landed, so a test has to
    // ask before relying on it.
    bool High() const { return reinterpret_cast<uintptr_t>(bytes.get()) >= (uint64_t{1} << 32); }
    static constexpr size_t kSize = 1 << 20;  // large enough to be mapped apart from the arena
    std::unique_ptr<uint8_t[]> bytes;
};

// One shape of destination and sources. The cuts of the destination and of each source add up to
// the same length, so the windows differ only in where their panes and blocks end.
struct CutCase {
    const char* name;
    uint32_t n;
    std::vector<uint32_t> dstCut;
    std::vector<std::vector<uint32_t>> srcCuts;  // source i takes cut i mod size
    uint32_t dstSkew, srcSkew, blockSize;
    bool highSource;       // source 0 in memory above 4 GiB
    bool engineTakesAll;   // every byte on the engine's grain and within its reach
};

// Lengths are 32768 bytes, or 32767 in the short-tail case. Cases marked engineTakesAll use only
// cuts and skews that are multiples of 8 and no high source; a new case must keep to that before
// setting the flag.
const std::vector<CutCase>& CutCases()
{
    static const std::vector<CutCase> cases = {
        {"one segment each", 3, {32768}, {{32768}}, 0, 0, 32768, false, true},
        {"source whole, destination in 4096-byte segments", 2, Even(32768, 4096), {{32768}}, 0, 0,
         32768, false, true},
        {"cut at different places", 4, {8192, 8, 24568},
         {Even(32768, 4096), {24576, 8192}, {512, 32256}, {32768}}, 0, 0, 4096, false, true},
        {"odd lengths and offsets", 3, {13, 4083, 28672}, {{1, 32767}, {32768}, {5000, 27768}}, 3,
         5, 4096, false, false},
        {"short tail after whole words", 2, {32760, 7}, {{32767}}, 0, 0, 32768, false, false},
        {"source above 4 GiB", 2, Even(32768, 8192), {{32768}}, 0, 0, 32768, true, false},
        {"ten columns", 10, {4096, 28672}, {{32768}, {1024, 31744}, Even(32768, 2048)}, 0, 8,
         4096, false, true},
        {"sixteen windows", 16, {32768}, {{16384, 16384}, {32768}}, 0, 0, 4096, false, true},
    };
    return cases;
}

// Builds the windows of one case. Members are destroyed in reverse order, so the windows go before
// the high buffer they may point into.
struct CaseWindows {
    HighBuffer high;  // outlives the windows over it
    std::unique_ptr<DataWindow> dst;
    std::vector<std::unique_ptr<DataWindow>> src;
    std::vector<DataWindow*> ptrs;
    bool usable = true;

    // The source count is passed separately because the in-place and processor tests use the same
    // shapes with 1, 2 or 3 sources. Cuts repeat cyclically: with three cuts, sources 0, 3, 6 and
    // 9 share the first.
    CaseWindows(const CutCase& c, uint32_t n, std::mt19937& rng)
    {
        dst = CutWindow(c.dstCut, c.dstSkew, c.blockSize, rng);
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t* memory = nullptr;
            if (i == 0 && c.highSource) {
                // The windows are built even if the buffer landed low; the test reads usable and
                // decides whether to run the case.
                usable = high.High();
                memory = high.bytes.get();
            }
            src.push_back(CutWindow(c.srcCuts[i % c.srcCuts.size()], c.srcSkew, c.blockSize, rng,
                                    memory));
            ptrs.push_back(src.back().get());
        }
    }
    std::vector<std::vector<uint8_t>> SourceBytes()
    {
        std::vector<std::vector<uint8_t>> out;
        for (auto& w : src)
            out.push_back(Bytes(*w));
        return out;
    }
};

TEST_F(XOREngineTest, RowParityEqualsByteWiseXorOverEveryCut)
{
    std::mt19937 rng(1);
    for (const CutCase& c : CutCases()) {
        SCOPED_TRACE(c.name);
        // Resets the byte counter, so the totals below belong to this case alone.
        EngineSpy::Install();
        CaseWindows w(c, c.n, rng);
        if (!w.usable) {
            ADD_FAILURE() << "no heap memory above 4 GiB to test with";
            continue;
        }
        const std::vector<uint8_t> expect = XorOf(w.SourceBytes());
        ASSERT_EQ(XORWindow(*w.dst, w.ptrs.data(), c.n), StatusCode::Success);
        EXPECT_EQ(Bytes(*w.dst), expect);
        // Past eight sources every pass of a piece is an element of its own.
        if (c.engineTakesAll) {
            // Ten sources take two passes, giving 65536 bytes, and sixteen take three, giving
            // 98304.
            EXPECT_EQ(EngineSpy::engineBytes.load(), 32768u * xorPassesOf(c.n));
        }
        // Source 0 takes part in every piece, so one unreachable source keeps the whole XOR off
        // the engine although the other windows are low.
        if (c.highSource) {
            EXPECT_EQ(EngineSpy::engineBytes.load(), 0u) << "the engine cannot reach it";
        }
    }
}

TEST_F(XOREngineTest, WidePiecesAccumulateInPassesOfEightSources)
{
    // The engine takes at most eight sources an element: a wider piece is eight into the
    // destination, then the destination and up to seven more. A destination that is one of
    // the sources goes into the first pass, which reads it before anything is written.
    std::mt19937 rng(14);
    // A later pass spends one of its eight places on the destination and so adds at most seven new
    // sources. Sixteen sources go 8 + 7 + 1, which makes elements of 8, 8 and 2; fifteen go 8 + 7,
    // which makes 8 and 8.
    const struct {
        uint32_t n;
        int destAt;  // the source that is the destination, -1 for none
        std::vector<size_t> passes;  // sources of each element of the one piece
    } cases[] = {
        {8, -1, {8}},      {9, -1, {8, 2}},     {10, -1, {8, 3}},     {10, 9, {8, 3}},
        {15, -1, {8, 8}},  {16, -1, {8, 8, 2}}, {16, 12, {8, 8, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " sources, destination " + std::to_string(c.destAt));
        EngineSpy::Install();
        std::vector<std::unique_ptr<DataWindow>> cols;
        std::vector<DataWindow*> src;
        for (uint32_t i = 0; i < c.n; ++i) {
            // One pane inside one 32768-byte block keeps each column in a single segment, so the
            // call has one piece and the recorded elements are exactly its passes.
            cols.push_back(CutWindow({8192}, 0, 32768, rng));
            src.push_back(cols.back().get());
        }
        std::unique_ptr<DataWindow> own;
        if (c.destAt < 0)
            own = CutWindow({8192}, 0, 32768, rng);
        DataWindow* dst = c.destAt >= 0 ? src[c.destAt] : own.get();
        // Read before the call, because the destination may be one of these sources and loses its
        // old bytes.
        std::vector<std::vector<uint8_t>> parts;
        for (DataWindow* w : src)
            parts.push_back(Bytes(*w));
        const std::vector<uint8_t> expect = XorOf(parts);

        ASSERT_EQ(XORWindow(*dst, src.data(), c.n), StatusCode::Success);
        EXPECT_EQ(Bytes(*dst), expect);
        const std::vector<EngineSpy::Element> elements = EngineSpy::Elements();
        ASSERT_EQ(elements.size(), c.passes.size());
        for (size_t p = 0; p < elements.size(); ++p) {
            EXPECT_EQ(elements[p].sources.size(), c.passes[p]) << "pass " << p;
            EXPECT_EQ(elements[p].dest, elements[0].dest) << "pass " << p;
            // A later pass must read the running result, so the destination is its first source.
            // In the first pass that holds only when the destination is itself a source: it is
            // moved to the front from place 9 or 12.
            if (p > 0 || c.destAt >= 0) {
                EXPECT_EQ(elements[p].sources[0], elements[0].dest) << "pass " << p;
            }
        }
    }
}

TEST_F(XOREngineTest, InPlaceXorEqualsByteWiseXorOverEveryCut)
{
    std::mt19937 rng(2);
    for (const CutCase& c : CutCases()) {
        SCOPED_TRACE(c.name);
        EngineSpy::Install();
        CaseWindows w(c, 1, rng);
        // Skipped without a failure here, because the row parity test already reports a missing
        // high buffer.
        if (!w.usable)
            continue;
        // The in-place form XORs the source into the destination, so the destination's old bytes
        // are one of the two parts.
        const std::vector<uint8_t> expect = XorOf({Bytes(*w.dst), Bytes(*w.src[0])});
        ASSERT_EQ(XORWindow(*w.dst, *w.src[0]), StatusCode::Success);
        EXPECT_EQ(Bytes(*w.dst), expect);
        // The in-place form goes through single requests, and with two sources one pass is enough,
        // so each byte is counted once below.
        EXPECT_EQ(EngineSpy::chainedCalls.load(), 0);
        if (c.engineTakesAll) {
            EXPECT_EQ(EngineSpy::engineBytes.load(), 32768u);
        }
    }
}

TEST_F(XOREngineTest, ProcessorFormsEqualByteWiseXorOverEveryCut)
{
    std::mt19937 rng(3);
    for (const CutCase& c : CutCases()) {
        for (uint32_t n : {2u, 3u}) {
            for (bool accumulate : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " sources" +
                             (accumulate ? ", accumulating" : ""));
                // New windows for each combination, since the previous call overwrote the
                // destination and the accumulating form depends on its old bytes.
                CaseWindows w(c, n, rng);
                if (!w.usable)
                    continue;
                // When accumulating, the destination's old contents count as one more source.
                std::vector<std::vector<uint8_t>> parts = w.SourceBytes();
                if (accumulate)
                    parts.push_back(Bytes(*w.dst));
                const std::vector<uint8_t> expect = XorOf(parts);
                const StatusCode status =
                    n == 2 ? XORWindow(*w.dst, *w.src[0], *w.src[1], accumulate)
                           : XORWindow(*w.dst, *w.src[0], *w.src[1], *w.src[2], accumulate);
                ASSERT_EQ(status, StatusCode::Success);
                EXPECT_EQ(Bytes(*w.dst), expect);
            }
        }
    }
    // The spy is not reinstalled inside the loops, so this covers all the calls above: the forms
    // with two or three separate sources make no engine request at all.
    EXPECT_EQ(EngineSpy::singleCalls.load() + EngineSpy::chainedCalls.load(), 0);
}

TEST_F(XOREngineTest, BlockRoutinesFinishLengthsOffTheChunk)
{
    std::mt19937 rng(4);
    // The lengths sit just below, on and above 128 and 4096, so whole chunks, leftover words and
    // leftover single bytes all occur.
    for (uint32_t length : {1u, 3u, 4u, 127u, 128u, 129u, 131u, 4095u, 4096u}) {
        SCOPED_TRACE(length);
        // Each buffer has one byte more than the length under test, so a write past the end lands
        // on a byte that can be checked.
        std::vector<std::vector<uint8_t>> s(4, std::vector<uint8_t>(length + 1));
        for (auto& v : s)
            for (uint8_t& b : v)
                b = static_cast<uint8_t>(rng());
        const uint8_t guard = s[3][length];
        std::vector<uint8_t> dst = s[3];
        // The parts are XORed over the spare byte too, so the expected value there is put back to
        // the guard, which the routine must leave alone.
        const auto check = [&](std::vector<std::vector<uint8_t>> parts) {
            std::vector<uint8_t> expect = XorOf(parts);
            expect[length] = guard;
            EXPECT_EQ(dst, expect);
        };
        XORBlock(s[0].data(), s[1].data(), dst.data(), length);
        check({s[0], s[1]});
        // Restored before each call because the accumulating forms read the destination; s[3] then
        // appears among their expected parts.
        dst = s[3];
        XORBlock(s[0].data(), s[1].data(), s[2].data(), dst.data(), length);
        check({s[0], s[1], s[2]});
        dst = s[3];
        XORBlockAccumulate(s[0].data(), s[1].data(), dst.data(), length);
        check({s[0], s[1], s[3]});
        dst = s[3];
        XORBlockAccumulate(s[0].data(), s[1].data(), s[2].data(), dst.data(), length);
        check({s[0], s[1], s[2], s[3]});
    }
}

TEST_F(XOREngineTest, LostColumnIsRebuiltFromTheOthers)
{
    std::mt19937 rng(5);
    constexpr uint32_t kColumns = 5;
    std::vector<std::unique_ptr<DataWindow>> cols;
    std::vector<DataWindow*> ptrs;
    for (uint32_t i = 0; i < kColumns; ++i) {
        // Odd columns are cut into 4096-byte panes and even ones are whole, so the rebuild also
        // mixes segment boundaries.
        cols.push_back(CutWindow(i % 2 ? Even(65536, 4096) : std::vector<uint32_t>{65536}, 0,
                                 32768, rng));
        ptrs.push_back(cols.back().get());
    }
    DataWindow parity(65536, 0, 65536);
    ASSERT_EQ(XORWindow(parity, ptrs.data(), kColumns), StatusCode::Success);

    for (uint32_t lost = 0; lost < kColumns; ++lost) {
        SCOPED_TRACE(lost);
        std::vector<DataWindow*> others;
        for (uint32_t i = 0; i < kColumns; ++i)
            if (i != lost)
                others.push_back(ptrs[i]);
        // The parity is the XOR of all five columns. XORing it with the four remaining ones
        // cancels each of them and leaves the lost column, so there are again five sources.
        others.push_back(&parity);
        DataWindow rebuilt(65536, 0, 65536);
        ASSERT_EQ(XORWindow(rebuilt, others.data(), kColumns), StatusCode::Success);
        EXPECT_EQ(Bytes(rebuilt), Bytes(*cols[lost]));
    }
}

// Stripe blocks of a window, 4096 bytes each.
std::vector<std::vector<uint8_t>> Blocks(DataWindow& w)
{
    // The window's length must be a multiple of kBlock; otherwise the last copy would run past the
    // end of the bytes.
    const std::vector<uint8_t> bytes = Bytes(w);
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at < bytes.size(); at += kBlock)
        out.emplace_back(bytes.begin() + at, bytes.begin() + at + kBlock);
    return out;
}

TEST_F(XOREngineTest, WorkedDiagonalExampleOfThreeColumns)
{
    std::mt19937 rng(6);
    // Three data columns and the row parity make four inputs, so a diagonal group is 3 lines. The
    // second round has 6 lines and shows the pattern starting afresh in the next group.
    for (uint32_t groups : {1u, 2u}) {
        SCOPED_TRACE(groups);
        const uint32_t length = groups * 3 * kBlock;
        // The columns are cut differently on purpose: one pane, 1024-byte panes, and a cut at byte
        // 800 inside the first stripe block.
        auto a = CutWindow({length}, 0, 32768, rng);
        auto b = CutWindow(Even(length, 1024), 0, 32768, rng);
        auto c = CutWindow({100 * 8, length - 100 * 8}, 0, 4096, rng);
        DataWindow p(length, 0, length), d(length, 0, length);
        DataWindow* src[] = {a.get(), b.get(), c.get()};
        ASSERT_EQ(XOR2DWindow(p, d, src, 3, kBlock), StatusCode::Success);

        const auto A = Blocks(*a), B = Blocks(*b), C = Blocks(*c), P = Blocks(p), D = Blocks(d);
        ASSERT_EQ(D.size(), 3u * groups);
        for (uint32_t i = 0; i < 3 * groups; ++i)
            EXPECT_EQ(P[i], XorOf({A[i], B[i], C[i]})) << "P" << i;
        // Each diagonal moves one column to the right per line and wraps around through the row
        // parity. In a group each one leaves out a single input: D[0] leaves out P, D[1] leaves
        // out A and D[2] leaves out B.
        EXPECT_EQ(D[0], XorOf({A[0], B[1], C[2]}));
        EXPECT_EQ(D[1], XorOf({B[0], C[1], P[2]}));
        EXPECT_EQ(D[2], XorOf({C[0], P[1], A[2]}));
        if (groups == 2) {
            // The same pattern three lines further down; no diagonal crosses from one group into
            // the next.
            EXPECT_EQ(D[3], XorOf({A[3], B[4], C[5]}));
            EXPECT_EQ(D[4], XorOf({B[3], C[4], P[5]}));
            EXPECT_EQ(D[5], XorOf({C[3], P[4], A[5]}));
        }

        // Given the finished row parity as the last input, the separate diagonal call must produce
        // the same bytes as the combined call.
        DataWindow d2(length, 0, length);
        DataWindow* in[] = {a.get(), b.get(), c.get(), &p};
        ASSERT_EQ(XORDiagonalWindow(d2, in, 4, kBlock), StatusCode::Success);
        EXPECT_EQ(Bytes(d2), Bytes(d));
    }
}

// D[g*q + k] = XOR over r < q of in[(r + k) mod m], line g*q + r, computed here on bytes.
std::vector<std::vector<uint8_t>> Diagonals(const std::vector<std::vector<std::vector<uint8_t>>>& in)
{
    const size_t m = in.size(), q = m - 1, lines = in[0].size();
    std::vector<std::vector<uint8_t>> d;
    for (size_t g = 0; g < lines / q; ++g)
        for (size_t k = 0; k < q; ++k) {
            std::vector<std::vector<uint8_t>> parts;
            for (size_t r = 0; r < q; ++r)
                parts.push_back(in[(r + k) % m][g * q + r]);
            d.push_back(XorOf(parts));
        }
    return d;
}

TEST_F(XOREngineTest, RowAndDiagonalParityOfEveryWidth)
{
    std::mt19937 rng(7);
    // Up to the widest dual-parity stripe (ten data columns) and the builder's 16 windows;
    // columns whose stripe blocks each lie in one segment, and columns cut inside blocks.
    for (bool cutBlocks : {false, true}) {
        for (uint32_t n : {1u, 2u, 4u, 7u, 8u, 10u, 15u}) {
            SCOPED_TRACE(std::to_string(n) +
                         (cutBlocks ? " columns cut inside blocks" : " columns"));
            // With the row parity added there are n + 1 inputs, so a group is n lines and this
            // length is exactly two groups.
            const uint32_t length = 2 * n * kBlock;
            std::vector<std::unique_ptr<DataWindow>> cols;
            std::vector<DataWindow*> src;
            for (uint32_t i = 0; i < n; ++i) {
                // Even columns are one pane. Odd ones have panes of 2048 bytes, which split each
                // stripe block, or of 8192 bytes, which end only between blocks. Every third
                // column also has 4096-byte store blocks.
                const std::vector<uint32_t> cut = i % 2 == 0 ? std::vector<uint32_t>{length}
                                                  : cutBlocks ? Even(length, 2048)
                                                              : Even(length, 2 * kBlock);
                cols.push_back(CutWindow(cut, 0, i % 3 == 2 ? kBlock : 32768, rng));
                src.push_back(cols.back().get());
            }
            DataWindow p(length, 0, length), d(length, 0, length);
            ASSERT_EQ(XOR2DWindow(p, d, src.data(), n, kBlock), StatusCode::Success);

            std::vector<std::vector<std::vector<uint8_t>>> in;
            std::vector<std::vector<uint8_t>> data;
            for (auto& c : cols) {
                in.push_back(Blocks(*c));
                data.push_back(Bytes(*c));
            }
            EXPECT_EQ(Bytes(p), XorOf(data));
            // The row parity joins as the last input, and the order matters because the diagonals
            // walk through the inputs by index.
            in.push_back(Blocks(p));
            EXPECT_EQ(Blocks(d), Diagonals(in));

            src.push_back(&p);
            DataWindow d2(length, 0, length);
            ASSERT_EQ(XORDiagonalWindow(d2, src.data(), n + 1, kBlock), StatusCode::Success);
            EXPECT_EQ(Bytes(d2), Bytes(d));
        }
    }
}

TEST_F(XOREngineTest, PiecesAreBatchedThirtyTwoElementsToAChainedRequest)
{
    // A piece wider than eight sources takes an element a pass, and its passes stay together.
    std::mt19937 rng(8);
    // Two or eight sources would need one element a piece, ten need two and sixteen need three. So
    // 17 pieces of ten sources make 34 elements, sent as 32 and 2. With sixteen sources, ten
    // pieces make 30; the eleventh would reach 33, so all three of its passes go into the next
    // request.
    const struct {
        uint32_t pieces;
        uint32_t n;
        std::vector<uint32_t> chains;
    } cases[] = {
        {1, 2, {1}},           {31, 2, {31}},        {32, 2, {32}},  {33, 2, {32, 1}},
        {64, 2, {32, 32}},     {65, 2, {32, 32, 1}}, {16, 10, {32}}, {17, 10, {32, 2}},
        {11, 16, {30, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pieces) + " pieces of " + std::to_string(c.n) + " sources");
        EngineSpy::Install();
        const uint32_t length = c.pieces * 512;
        // The destination's 512-byte panes set the number of pieces. The longest source is 65 *
        // 512 = 33280 bytes, which fits one 65536-byte block, so the sources add no cuts.
        auto dst = CutWindow(Even(length, 512), 0, 32768, rng);
        std::vector<std::unique_ptr<DataWindow>> cols;
        std::vector<DataWindow*> src;
        std::vector<std::vector<uint8_t>> parts;
        for (uint32_t i = 0; i < c.n; ++i) {
            cols.push_back(CutWindow({length}, 0, 65536, rng));
            src.push_back(cols.back().get());
            parts.push_back(Bytes(*cols.back()));
        }
        ASSERT_EQ(XORWindow(*dst, src.data(), c.n), StatusCode::Success);
        EXPECT_EQ(EngineSpy::Chains(), c.chains);
        EXPECT_EQ(Bytes(*dst), XorOf(parts));
    }
}

TEST_F(XOREngineTest, EmptyReferenceWindowMakesNoRequest)
{
    // The first source decides how many bytes are XORed. It is empty here, so the 4096-byte
    // destination is left alone and each call succeeds without work.
    DataWindow empty, dst(4096, 0, 4096);
    DataWindow* src[] = {&empty, &empty};
    EXPECT_EQ(XORWindow(dst, src, 2), StatusCode::Success);
    EXPECT_EQ(XORWindow(dst, empty), StatusCode::Success);
    EXPECT_EQ(XORWindow(dst, empty, empty, true), StatusCode::Success);
    EXPECT_EQ(XOR2DWindow(dst, dst, src, 2, kBlock), StatusCode::Success);
    EXPECT_EQ(EngineSpy::singleCalls.load() + EngineSpy::chainedCalls.load(), 0);
}

// Output on the standard output while the statement runs.
template <class F>
std::string Stdout(F&& f)
{
    // GoogleTest allows one capture of the standard output at a time, so the statement must not
    // start another.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

size_t Count(const std::string& text, const std::string& what)
{
    // The search resumes one character after each match, so overlapping matches count as well.
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(XOREngineTest, FailedChainedRequestStopsTheXor)
{
    std::mt19937 rng(9);
    // 40 pieces: a full batch of 32, then a last batch of 8.
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        EngineSpy::Install();
        // Set after Install, which would clear it again.
        EngineSpy::failChainedCall = failing;
        const uint32_t length = 40 * 512;
        auto dst = CutWindow(Even(length, 512), 0, 32768, rng);
        auto s0 = CutWindow({length}, 0, 32768, rng);
        auto s1 = CutWindow({length}, 0, 32768, rng);
        DataWindow* src[] = {s0.get(), s1.get()};
        const std::vector<uint8_t> before = Bytes(*dst);
        const std::vector<uint8_t> xored = XorOf({Bytes(*s0), Bytes(*s1)});

        StatusCode status;
        const std::string out = Stdout([&] { status = XORWindow(*dst, src, 2); });
        EXPECT_EQ(status, StatusCode::InternalError);
        EXPECT_EQ(EngineSpy::chainedCalls.load(), failing) << "nothing after the failure";
        // The number of elements in the refused request: the full batch of 32 when the first
        // fails, the remaining 8 when the second does.
        const uint32_t elements = failing == 1 ? 32 : 8;
        EXPECT_NE(out.find("XORWindow: Chained XOR failed. elements=" + std::to_string(elements) +
                           "\n"),
                  std::string::npos)
            << out;
        // The failure report lists each element of the refused request once, with both of its
        // sources, so the line counts equal the batch size.
        EXPECT_EQ(Count(out, "XORWindow: sourceCount=2, length=512, dest="), elements);
        EXPECT_EQ(Count(out, "XORWindow: src[0]="), elements);
        EXPECT_EQ(Count(out, "XORWindow: src[1]="), elements);
        EXPECT_NE(out.find("XORWindow: Chained XOR failed\n"), std::string::npos);

        // Earlier batches stay done; the rest of the destination is as it was.
        const std::vector<uint8_t> after = Bytes(*dst);
        // When the second request is refused, the first has already written 32 * 512 = 16384
        // bytes; when the first is refused, nothing has been written.
        const size_t done = failing == 1 ? 0 : 32 * 512;
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + done, xored.begin()));
        EXPECT_TRUE(std::equal(after.begin() + done, after.end(), before.begin() + done));
    }
}

TEST_F(XOREngineTest, FailedSingleRequestStopsTheInPlaceXor)
{
    std::mt19937 rng(10);
    // The destination has two 4096-byte panes and so needs two single requests; the second is
    // refused. The message gives a source count of 2 because the destination is also read.
    EngineSpy::failSingleCall = 2;
    auto dst = CutWindow(Even(8192, 4096), 0, 32768, rng);
    auto src = CutWindow({8192}, 0, 32768, rng);
    const std::vector<uint8_t> before = Bytes(*dst);
    StatusCode status;
    const std::string out = Stdout([&] { status = XORWindow(*dst, *src); });
    EXPECT_EQ(status, StatusCode::InternalError);
    EXPECT_EQ(EngineSpy::singleCalls.load(), 2);
    EXPECT_NE(out.find("XORWindow: ADMA XOR failed. sourceCount=2, length=4096, dest="),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("XORWindow: src[0]="), std::string::npos);
    EXPECT_NE(out.find("XORWindow: src[1]="), std::string::npos);
    EXPECT_NE(out.find("XORWindow: XOR failed\n"), std::string::npos);
    const std::vector<uint8_t> after = Bytes(*dst);
    // Only the second half is compared with its old bytes, since the first request had already
    // completed.
    EXPECT_TRUE(std::equal(after.begin() + 4096, after.end(), before.begin() + 4096));
}

TEST_F(XOREngineTest, RowAndDiagonalFailuresSayWhichParity)
{
    std::mt19937 rng(11);
    const uint32_t length = 3 * kBlock;
    auto a = CutWindow({length}, 0, 32768, rng);
    auto b = CutWindow({length}, 0, 32768, rng);
    auto c = CutWindow({length}, 0, 32768, rng);
    DataWindow* src[] = {a.get(), b.get(), c.get()};
    const struct {
        int failing;
        const char* line;
    } cases[] = {
        {1, "XORWindow: XOR2DWindow failed to generate horizontal parity - "
            "StatusCode=StatusCode::InternalError\n"},
        {2, "XORWindow: XOR2DWindow failed to generate diagonal parity - "
            "StatusCode=StatusCode::InternalError\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.failing);
        EngineSpy::Install();
        // Each parity fits one chained request at this size and the row parity is made first.
        // Refusing request 1 therefore hits the row, and refusing request 2 hits the diagonal.
        EngineSpy::failChainedCall = k.failing;
        DataWindow p(length, 0, length), d(length, 0, length);
        StatusCode status;
        const std::string out = Stdout([&] { status = XOR2DWindow(p, d, src, 3, kBlock); });
        EXPECT_EQ(status, StatusCode::InternalError);
        EXPECT_EQ(EngineSpy::chainedCalls.load(), k.failing) << "no diagonal after a failed row";
        EXPECT_NE(out.find(k.line), std::string::npos) << out;
    }
}

TEST_F(XOREngineTest, RequestsOutsideTheTablesAreRefusedBeforeAnyWrite)
{
    std::mt19937 rng(12);
    std::vector<std::unique_ptr<DataWindow>> cols;
    std::vector<DataWindow*> src;
    // One window more than the sixteen that a row XOR accepts. The combined call stops at fifteen
    // columns, because the row parity becomes a further input of the diagonal.
    for (int i = 0; i < 17; ++i) {
        cols.push_back(CutWindow({4 * kBlock}, 0, 32768, rng));
        src.push_back(cols.back().get());
    }
    // Eight bytes short: 16376 against 16384. In withShort the full window comes first, so it sets
    // the length that the short one fails to meet.
    auto shortWindow = CutWindow({4 * kBlock - 8}, 0, 32768, rng);
    auto dst = CutWindow({4 * kBlock}, 0, 32768, rng);
    const std::vector<uint8_t> before = Bytes(*dst);
    DataWindow* withShort[] = {src[0], shortWindow.get()};

    // The calls are stored as functions so that each one runs later, inside the output capture. A
    // diagonal group has one line fewer than its inputs: three columns plus parity, or four given
    // inputs, need multiples of 3 * 4096 = 12288 bytes, and 16384 is not one.
    const struct {
        const char* name;
        std::function<StatusCode()> call;
        StatusCode expect;
        const char* line;
    } cases[] = {
        {"no sources", [&] { return XORWindow(*dst, src.data(), 0); }, StatusCode::InternalError,
         "XOR of 0 windows not supported"},
        {"more sources than the table holds", [&] { return XORWindow(*dst, src.data(), 17); },
         StatusCode::InternalError, "XOR of 17 windows not supported"},
        {"a source shorter than the reference", [&] { return XORWindow(*dst, withShort, 2); },
         StatusCode::BadIOLength, "window of 16376 bytes is shorter than the 16384 bytes"},
        {"a destination shorter than the source", [&] { return XORWindow(*shortWindow, *dst); },
         StatusCode::BadIOLength, "window of 16376 bytes is shorter"},
        // Two columns make groups of 2 lines: 4 lines are whole groups.
        {"diagonal output shorter than the columns",
         [&] { return XOR2DWindow(*dst, *shortWindow, src.data(), 2, kBlock); },
         StatusCode::BadIOLength, "window of 16376 bytes is shorter than the 16384 bytes to XOR"},
        {"row output shorter than the columns",
         [&] { return XOR2DWindow(*shortWindow, *dst, src.data(), 2, kBlock); },
         StatusCode::BadIOLength, "window of 16376 bytes is shorter than the 16384 bytes to XOR"},
        {"diagonal output shorter than its inputs",
         [&] { return XORDiagonalWindow(*shortWindow, src.data(), 3, kBlock); },
         StatusCode::BadIOLength, "window of 16376 bytes is shorter than the 16384 bytes to XOR"},
        {"row and diagonal wider than the builder", [&] { return XOR2DWindow(*dst, *dst, src.data(), 16, kBlock); },
         StatusCode::InternalError, "XOR of 16 windows not supported"},
        {"diagonal of one window", [&] { return XORDiagonalWindow(*dst, src.data(), 1, kBlock); },
         StatusCode::InternalError, "XOR of 1 windows not supported"},
        // Three columns make groups of 3 lines: 4 lines are not a whole number of them.
        {"diagonal off the groups", [&] { return XOR2DWindow(*dst, *dst, src.data(), 3, kBlock); },
         StatusCode::BadIOLength,
         "diagonal parity of 16384 bytes is not a whole number of 12288-byte groups"},
        {"diagonal inputs off the groups", [&] { return XORDiagonalWindow(*dst, src.data(), 4, kBlock); },
         StatusCode::BadIOLength,
         "diagonal parity of 16384 bytes is not a whole number of 12288-byte groups"},
        {"other stripe block", [&] { return XOR2DWindow(*dst, *dst, src.data(), 2, 8192); },
         StatusCode::BadIOLength, "stripe block of 8192 bytes not supported"},
        {"diagonal inputs of different lengths", [&] { return XORDiagonalWindow(*dst, withShort, 2, kBlock); },
         StatusCode::BadIOLength, "diagonal parity input 1 is 16376 bytes, not 16384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusCode status;
        const std::string out = Stdout([&] { status = c.call(); });
        EXPECT_EQ(status, c.expect);
        EXPECT_NE(out.find(std::string("XORWindow: ") + c.line), std::string::npos) << out;
        // The destination must be untouched after each refusal, which is also why one copy of its
        // bytes serves all the cases.
        EXPECT_EQ(Bytes(*dst), before);
    }
    EXPECT_EQ(EngineSpy::singleCalls.load() + EngineSpy::chainedCalls.load(), 0);
}

TEST_F(XOREngineTest, SingleRequestOfBuffersTheEngineCannotTakeIsStillDone)
{
    HighBuffer high;
    if (!high.High())
        GTEST_SKIP() << "no heap memory above 4 GiB here";
    // Low memory that the engine can reach, as the second case shows by counting engine bytes for
    // it.
    uint8_t* low = static_cast<uint8_t*>(ovuMemalign(64, 4096));
    ASSERT_NE(low, nullptr);
    std::mt19937 rng(13);
    for (size_t i = 0; i < 4096; ++i) {
        low[i] = static_cast<uint8_t>(rng());
        high.bytes[i] = static_cast<uint8_t>(rng());
    }
    // Of 1003 bytes the engine takes 1000 and the last 3 are still XORed without it. An address 3
    // bytes off leaves the whole length to the processor, and so does a source above 4 GiB.
    const struct {
        const char* name;
        uint8_t* a;
        uint8_t* b;
        uint32_t length;
        uint64_t engineBytes;
    } cases[] = {
        {"above 4 GiB", high.bytes.get(), low, 4096, 0},
        {"length off the grain", low + 8, low + 1024, 1003, 1000},
        {"misaligned address", low + 3, low + 2048, 1000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineSpy::Install();
        // Computed before the call, because c.b is both the second source and the destination.
        std::vector<uint8_t> expect(c.length);
        for (uint32_t i = 0; i < c.length; ++i)
            expect[i] = c.a[i] ^ c.b[i];
        uint8_t* sources[] = {c.a, c.b};
        ASSERT_EQ(admaXor(2, sources, c.b, c.length), StatusCode::Success);
        EXPECT_EQ(std::vector<uint8_t>(c.b, c.b + c.length), expect);
        EXPECT_EQ(EngineSpy::engineBytes.load(), c.engineBytes);
    }
    ovuFree(low);
}

TEST_F(XOREngineTest, EngineIsInstalledAgainAtEveryStart)
{
    // Both hooks are removed first, so the requests below can succeed only if the restart
    // installed the engine again.
    simUnregisterSyscall(kXorSingleSyscall);
    simUnregisterSyscall(kXorChainedSyscall);
    {
        testsupport::ScopedSimRoot restarted;
        uint8_t* buf = static_cast<uint8_t*>(ovuMemalign(64, 128));
        ASSERT_NE(buf, nullptr);
        std::memset(buf, 0x5A, 128);
        // The two 64-byte halves hold the same value, so their XOR is zero. The chained request
        // below has one source, which simply copies it, so the second half becomes 0x5A again.
        uint8_t* sources[] = {buf, buf + 64};
        EXPECT_EQ(admaXor(2, sources, buf + 64, 64), StatusCode::Success);
        EXPECT_EQ(buf[64], 0);
        uint32_t counts[] = {1};
        XorChainRow row{};
        // The chain tables hold 32-bit addresses, so the pointers are converted first.
        row.source[0] = ovuAddr32(buf);
        uint32_t dests[] = {ovuAddr32(buf + 64)};
        uint32_t lengths[] = {64};
        EXPECT_EQ(chainedXor(1, counts, &row, dests, lengths), StatusCode::Success);
        EXPECT_EQ(buf[64], 0x5A);
        ovuFree(buf);
    }
}

TEST_F(XOREngineTest, TasksXorAtOnce)
{
    constexpr int kTasks = 4;
    constexpr int kRounds = 20;
    std::atomic<int> wrong{0};
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([t, &wrong] {
            // Each task has its own generator and windows; the engine hooks and their counters are
            // what the tasks share.
            std::mt19937 rng(100 + t);
            for (int r = 0; r < kRounds; ++r) {
                // The 256-byte panes make 64 pieces, so each XOR needs more than one chained
                // request and requests of different tasks can interleave.
                auto dst = CutWindow(Even(16384, 256), 0, 32768, rng);
                auto s0 = CutWindow({16384}, 0, 4096, rng);
                auto s1 = CutWindow({4096, 12288}, 8, 32768, rng);
                DataWindow* src[] = {s0.get(), s1.get()};
                const std::vector<uint8_t> expect = XorOf({Bytes(*s0), Bytes(*s1)});
                if (XORWindow(*dst, src, 2) != StatusCode::Success || Bytes(*dst) != expect)
                    ++wrong;
                // The destination now holds s0 ^ s1, so XORing s1 in again must bring back the
                // bytes of s0. This sends single requests from the tasks as well.
                const std::vector<uint8_t> back = XorOf({Bytes(*dst), Bytes(*s1)});
                if (XORWindow(*dst, *s1) != StatusCode::Success || Bytes(*dst) != back)
                    ++wrong;
            }
        });
    }
    for (std::thread& t : tasks)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
