#include "buffers/XOREngine.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "buffers/DataWindow.h"
#include "sim/XorKernels.h"
#include "sim/platform.h"

// Never destroyed: a task may still XOR while the process exits.
ReentrantLockObject& rXORLock = *new ReentrantLockObject("rXORLock", 48);

namespace {

const char* const kModule = "XORWindow";

constexpr uint64_t kEngineAddressSpace = uint64_t{1} << 32;

// Every message of the XOR engine starts with the module name, and is flushed
// at once: a failure may come just before a fatal report.
void xorMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void xorMessage(const char* format, ...)
{
    std::printf("%s: ", kModule);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

unsigned long addressWord(const void* p)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// Whether the engine can take this buffer as it is: wholly below 4 GiB, on its grain.
bool engineTakes(const void* p, uint32_t length)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a % kXorEngineAlign == 0 && uint64_t{a} + length <= kEngineAddressSpace;
}

uint32_t load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

static_assert(kXorMaxWindows <= kXorMaxSources, "the processor takes every piece");

// What the engine would do, by the processor's vector kernels: dst = XOR of the n
// sources at offset `at`. dst may be exactly one of the sources.
void processorXor(uint8_t* dst, uint8_t* const* src, uint32_t n, uint32_t at, uint32_t length)
{
    const uint8_t* from[kXorMaxWindows];
    for (uint32_t s = 0; s < n; ++s)
        from[s] = src[s] + at;
    xorRun(xorBestKernels(), dst + at, from, n, length);
}

// The part of a piece the engine takes: all of it on the 8-byte grain, or none
// when one of the buffers is out of its reach. The processor does the rest.
uint32_t engineBytes(uint8_t* const* src, uint32_t n, const uint8_t* dst, uint32_t length)
{
    const uint32_t head = length - length % kXorEngineAlign;
    if (head == 0 || !engineTakes(dst, head))
        return 0;
    for (uint32_t s = 0; s < n; ++s)
        if (!engineTakes(src[s], head))
            return 0;
    return head;
}

// ---------------------------------------------------------------------------
// The segment walk: one cursor per window, pieces never cross a segment
// boundary of any window.

class SegmentWalk
{
public:
    void Start(DataWindow& w)
    {
        m_end = w.end();
        m_it = w.begin(m_data, m_len);
        m_offset = 0;
        m_done = m_it == m_end;
        SkipEmpty();
    }

    uint32_t Left() const { return m_done ? 0 : m_len - m_offset; }
    uint8_t* At() const { return m_data + m_offset; }

    void Advance(uint32_t bytes)
    {
        m_offset += bytes;
        SkipEmpty();
    }

private:
    // Moves past the exhausted segment, and past empty ones.
    void SkipEmpty()
    {
        while (!m_done && m_offset >= m_len) {
            m_it.GetNext(m_data, m_len);
            m_offset = 0;
            m_done = m_it == m_end;
        }
    }

    DataWindow::iterator m_it;
    DataWindow::iterator m_end;
    uint8_t* m_data = nullptr;
    uint32_t m_len = 0;
    uint32_t m_offset = 0;
    bool m_done = true;
};

// Refuses (BadIOLength) a window shorter than the total: a walk would run past it.
StatusCode checkCovers(DataWindow& w, uint32_t total)
{
    if (w.GetLength() >= total)
        return StatusCode::Success;
    xorMessage("window of %lu bytes is shorter than the %lu bytes to XOR\n",
               static_cast<unsigned long>(w.GetLength()), static_cast<unsigned long>(total));
    return StatusCode::BadIOLength;
}

// The windows of one operation, walked in step: the destination, then the sources.
class PieceWalk
{
public:
    PieceWalk() = default;
    PieceWalk(const PieceWalk&) = delete;
    PieceWalk& operator=(const PieceWalk&) = delete;
    ~PieceWalk()
    {
        for (uint32_t i = 0; i < m_count; ++i)
            Walk(i).~SegmentWalk();
    }

    // Refuses a window shorter than the total (checkCovers).
    StatusCode Start(DataWindow& dst, DataWindow* const* src, uint32_t n, uint32_t total)
    {
        m_total = total;
        StatusCode status = Add(dst);
        for (uint32_t i = 0; i < n && status == StatusCode::Success; ++i)
            status = Add(*src[i]);
        return status;
    }

    bool More() const { return m_processed < m_total; }

    // The next piece; 0 when a window's segments end before its length says.
    uint32_t Piece() const
    {
        uint32_t piece = m_total - m_processed;
        for (uint32_t i = 0; i < m_count; ++i)
            piece = std::min(piece, Walk(i).Left());
        return piece;
    }

    uint8_t* Dst() const { return Walk(0).At(); }
    // The sources' addresses at the current piece.
    void Sources(uint8_t** out) const
    {
        for (uint32_t i = 1; i < m_count; ++i)
            out[i - 1] = Walk(i).At();
    }

    void Advance(uint32_t piece)
    {
        for (uint32_t i = 0; i < m_count; ++i)
            Walk(i).Advance(piece);
        m_processed += piece;
    }

private:
    StatusCode Add(DataWindow& w)
    {
        const StatusCode status = checkCovers(w, m_total);
        if (status == StatusCode::Success)
            (new (&m_storage[m_count++ * sizeof(SegmentWalk)]) SegmentWalk)->Start(w);
        return status;
    }

    SegmentWalk& Walk(uint32_t i) const
    {
        return std::launder(reinterpret_cast<SegmentWalk*>(m_storage))[i];
    }

    // Only the walks of the windows taking part are made: most operations have a few.
    alignas(SegmentWalk) mutable unsigned char m_storage[sizeof(SegmentWalk) *
                                                         (kXorMaxWindows + 1)];
    uint32_t m_count = 0;
    uint32_t m_total = 0;
    uint32_t m_processed = 0;
};

StatusCode walkEndedEarly()
{
    xorMessage("a window's segments end before its length\n");
    return StatusCode::BadIOLength;
}

bool windowCountFits(uint32_t n, uint32_t lowest, uint32_t highest)
{
    if (n >= lowest && n <= highest)
        return true;
    xorMessage("XOR of %lu windows not supported\n", static_cast<unsigned long>(n));
    return false;
}

// The chained requests of one window operation: each piece becomes one element, or one
// element a pass when it has more sources than a table row holds; a batch goes to the engine
// when the next piece would not fit it, the rest when the operation ends. The engine runs the
// elements in order, so a pass may fold in the destination of the one before.
class PieceBatch
{
public:
    // dst = XOR of the n sources over length bytes: by the engine what it can take, by the
    // processor the rest. Fails only when a full batch is refused.
    StatusCode Add(uint8_t* const* sources, uint32_t n, uint8_t* dst, uint32_t length)
    {
        uint32_t head = engineBytes(sources, n, dst, length);
        uint32_t order[kXorMaxWindows];
        const uint32_t count = head > 0 ? Order(sources, n, ovuAddr32(dst), order) : 0;
        if (count == 0)
            head = 0;
        if (head > 0) {
            if (m_elements + xorPassesOf(count) > kXorBatchElements) {
                ReentrantLockObject::LockInstance hold(&rXORLock);
                const StatusCode status = Submit();
                if (status != StatusCode::Success)
                    return status;
            }
            AddElements(order, count, ovuAddr32(dst), head);
        }
        // The engine's batch and the processor's bytes never share a destination byte.
        if (head < length)
            processorXor(dst, sources, n, head, length - head);
        return StatusCode::Success;
    }

    // Submits what is left.
    StatusCode Finish() { return m_elements > 0 ? Submit() : StatusCode::Success; }

private:
    // The sources' engine addresses as given, or for a piece of several passes the destination
    // first: a later pass reads the destination as folded so far, so its old contents must go
    // into the first. Its copies cancel in pairs.
    static uint32_t Order(uint8_t* const* sources, uint32_t n, uint32_t dest, uint32_t* order)
    {
        uint32_t count = 0;
        if (n <= kXorChainRowSources) {
            for (uint32_t i = 0; i < n; ++i)
                order[count++] = ovuAddr32(sources[i]);
            return count;
        }
        bool destNamed = false;
        for (uint32_t i = 0; i < n; ++i)
            if (ovuAddr32(sources[i]) == dest)
                destNamed = !destNamed;
        if (destNamed)
            order[count++] = dest;
        for (uint32_t i = 0; i < n; ++i)
            if (ovuAddr32(sources[i]) != dest)
                order[count++] = ovuAddr32(sources[i]);
        return count;
    }

    void AddElements(const uint32_t* order, uint32_t count, uint32_t dest, uint32_t length)
    {
        uint32_t next = 0;
        while (next < count) {
            const uint32_t e = m_elements++;
            uint32_t k = 0;
            if (next > 0)
                m_table[e].source[k++] = dest;
            while (k < kXorChainRowSources && next < count)
                m_table[e].source[k++] = order[next++];
            m_sourceCounts[e] = k;
            m_dests[e] = dest;
            m_lengths[e] = length;
        }
    }

    StatusCode Submit()
    {
        const StatusCode status =
            chainedXor(m_elements, m_sourceCounts, m_table, m_dests, m_lengths);
        m_elements = 0;
        if (status != StatusCode::Success)
            xorMessage("Chained XOR failed\n");
        return status;
    }

    uint32_t m_elements = 0;
    uint32_t m_sourceCounts[kXorBatchElements];
    uint32_t m_dests[kXorBatchElements];
    uint32_t m_lengths[kXorBatchElements];
    XorChainRow m_table[kXorBatchElements];
};

// Processor window XORs of two or three sources.
StatusCode processorWindows(DataWindow& dst, DataWindow* const* src, uint32_t n, bool accumulate)
{
    const uint32_t total = src[0]->GetLength();
    if (total == 0)
        return StatusCode::Success;
    PieceWalk walk;
    const StatusCode start = walk.Start(dst, src, n, total);
    if (start != StatusCode::Success)
        return start;
    uint8_t* s[3];
    while (walk.More()) {
        const uint32_t piece = walk.Piece();
        if (piece == 0)
            return walkEndedEarly();
        walk.Sources(s);
        StatusCode status;
        if (n == 2)
            status = accumulate ? XORBlockAccumulate(s[0], s[1], walk.Dst(), piece)
                                : XORBlock(s[0], s[1], walk.Dst(), piece);
        else
            status = accumulate ? XORBlockAccumulate(s[0], s[1], s[2], walk.Dst(), piece)
                                : XORBlock(s[0], s[1], s[2], walk.Dst(), piece);
        if (status != StatusCode::Success) {
            xorMessage("XOR failed\n");
            return status;
        }
        walk.Advance(piece);
    }
    return StatusCode::Success;
}

// Whether each stripe block of w's first total bytes lies within one segment.
bool blocksWhole(DataWindow& w, uint32_t total)
{
    uint8_t* data = nullptr;
    uint32_t len = 0;
    DataWindow::iterator it = w.begin(data, len);
    const DataWindow::iterator end = w.end();
    uint64_t at = 0;
    for (; it != end && at < total; it.GetNext(data, len)) {
        at += len;
        if (at < total && at % kXorStripeBlockSize != 0)
            return false;
    }
    return at >= total;
}

// The diagonal parity straight from the inputs' own segments, when every stripe block of
// every window lies in one segment: the same pieces as over diagonal windows, without
// building them. Block g*q + k of diagOut is the XOR over r < q of in[(r + k) mod m], line
// g*q + r.
StatusCode diagonalByBlocks(DataWindow& diagOut, DataWindow** in, uint32_t m, uint32_t total)
{
    const uint32_t q = m - 1;
    SegmentWalk inputs[kXorMaxWindows];
    for (uint32_t i = 0; i < m; ++i)
        inputs[i].Start(*in[i]);
    SegmentWalk out;
    out.Start(diagOut);

    PieceBatch batch;
    uint8_t* line[kXorMaxWindows][kXorMaxWindows - 1];   // [input][line of the group]
    for (uint32_t done = 0; done < total; done += q * kXorStripeBlockSize) {
        for (uint32_t i = 0; i < m; ++i) {
            for (uint32_t r = 0; r < q; ++r) {
                line[i][r] = inputs[i].At();
                inputs[i].Advance(kXorStripeBlockSize);
            }
        }
        for (uint32_t k = 0; k < q; ++k) {
            uint8_t* sources[kXorMaxWindows];
            for (uint32_t r = 0, i = k; r < q; ++r, i = i + 1 == m ? 0 : i + 1)
                sources[r] = line[i][r];   // input (r + k) mod m
            const StatusCode status = batch.Add(sources, q, out.At(), kXorStripeBlockSize);
            if (status != StatusCode::Success)
                return status;
            out.Advance(kXorStripeBlockSize);
        }
    }
    return batch.Finish();
}

// The diagonal parity of the m checked inputs into diagOut, which is long enough.
StatusCode diagonalParity(DataWindow& diagOut, DataWindow** in, uint32_t m)
{
    const uint32_t total = in[0]->GetLength();
    bool whole = blocksWhole(diagOut, total);
    for (uint32_t i = 0; i < m && whole; ++i)
        whole = blocksWhole(*in[i], total);

    StatusCode status;
    if (whole) {
        status = diagonalByBlocks(diagOut, in, m, total);
    } else {
        // Blocks cut across segments: diagonal windows of panes over the inputs.
        DataWindow temporary[kXorMaxWindows];
        DataWindow* out[kXorMaxWindows];
        for (uint32_t i = 0; i < kXorMaxWindows; ++i)
            out[i] = &temporary[i];
        DataWindow::buildXOR2DWindows(kXorStripeBlockSize, in, out, m);
        status = XORWindow(diagOut, out, m - 1);
    }
    if (status != StatusCode::Success)
        xorMessage("XOR2DWindow failed to generate diagonal parity - StatusCode=%s\n",
                   status.Dump().c_str());
    return status;
}

// The diagonals take one stripe block from each of q lines: the count inputs
// must hold whole groups of q lines, all of the same length.
StatusCode checkDiagonalInputs(DataWindow** in, uint32_t count, uint32_t q,
                               uint32_t stripeBlockSize)
{
    if (stripeBlockSize != kXorStripeBlockSize) {
        xorMessage("stripe block of %lu bytes not supported\n",
                   static_cast<unsigned long>(stripeBlockSize));
        return StatusCode::BadIOLength;
    }
    const uint32_t total = in[0]->GetLength();
    const uint64_t group = uint64_t{q} * kXorStripeBlockSize;
    if (total % group != 0) {
        xorMessage("diagonal parity of %lu bytes is not a whole number of %lu-byte groups\n",
                   static_cast<unsigned long>(total), static_cast<unsigned long>(group));
        return StatusCode::BadIOLength;
    }
    for (uint32_t i = 1; i < count; ++i) {
        if (in[i]->GetLength() != total) {
            xorMessage("diagonal parity input %lu is %lu bytes, not %lu\n",
                       static_cast<unsigned long>(i),
                       static_cast<unsigned long>(in[i]->GetLength()),
                       static_cast<unsigned long>(total));
            return StatusCode::BadIOLength;
        }
    }
    return StatusCode::Success;
}

}   // namespace

// ---------------------------------------------------------------------------
// Engine requests

StatusCode admaXor(uint32_t sourceCount, uint8_t** sources, uint8_t* dest, uint32_t length)
{
    StatusCode status = StatusCode::Success;
    bool refused = sourceCount == 0 || sourceCount > kXorEngineMaxSources || sources == nullptr ||
                   dest == nullptr;
    for (uint32_t i = 0; !refused && i < sourceCount; ++i)
        refused = sources[i] == nullptr;

    const uint32_t head = refused ? 0 : engineBytes(sources, sourceCount, dest, length);
    if (head > 0) {
        uint32_t addresses[kXorEngineMaxSources];
        for (uint32_t i = 0; i < sourceCount; ++i)
            addresses[i] = ovuAddr32(sources[i]);
        long result;
        {
            ReentrantLockObject::LockInstance hold(&rXORLock);
            result = ovuSyscall(kXorSingleSyscall, sourceCount, addresses, ovuAddr32(dest), head);
        }
        refused = result < 0;
    }
    if (refused) {
        status = StatusCode::InternalError;
        xorMessage("ADMA XOR failed. sourceCount=%lu, length=%lu, dest=%08lx\n",
                   static_cast<unsigned long>(sourceCount), static_cast<unsigned long>(length),
                   addressWord(dest));
        for (uint32_t i = 0; sources != nullptr && i < sourceCount && i < kXorEngineMaxSources;
             ++i)
            xorMessage("src[%u]=%08lx\n", i, addressWord(sources[i]));
        return status;
    }
    if (head < length)
        processorXor(dest, sources, sourceCount, head, length - head);
    return status;
}

StatusCode chainedXor(uint32_t elements, uint32_t* sourceCounts, void* sourceTable,
                      uint32_t* dests, uint32_t* lengths)
{
    StatusCode status = StatusCode::Success;
    long result;
    {
        ReentrantLockObject::LockInstance hold(&rXORLock);
        result = ovuSyscall(kXorChainedSyscall, elements, sourceCounts, sourceTable, dests,
                            lengths);
    }
    if (result >= 0)
        return status;

    status = StatusCode::InternalError;
    xorMessage("Chained XOR failed. elements=%lu\n", static_cast<unsigned long>(elements));
    const XorChainRow* rows = static_cast<const XorChainRow*>(sourceTable);
    if (sourceCounts == nullptr || rows == nullptr || dests == nullptr || lengths == nullptr)
        return status;
    for (uint32_t e = 0; e < elements && e < kXorChainMaxElements; ++e) {
        xorMessage("sourceCount=%lu, length=%lu, dest=%08lx\n",
                   static_cast<unsigned long>(sourceCounts[e]),
                   static_cast<unsigned long>(lengths[e]), static_cast<unsigned long>(dests[e]));
        for (uint32_t j = 0; j < sourceCounts[e] && j < kXorChainRowSources; ++j)
            xorMessage("src[%u]=%08lx\n", j, static_cast<unsigned long>(rows[e].source[j]));
    }
    return status;
}

// ---------------------------------------------------------------------------
// Processor routines

StatusCode XORBlock(uint8_t* s1, uint8_t* s2, uint8_t* dst, uint32_t length)
{
    constexpr uint32_t kChunk = 128;
    constexpr uint32_t kLine = 32;
    uint32_t i = 0;
    for (; i + kChunk <= length; i += kChunk) {
        // Bring the chunk's lines into the data cache before computing them.
        for (uint32_t line = 0; line < kChunk; line += kLine) {
            __builtin_prefetch(s1 + i + line);
            __builtin_prefetch(s2 + i + line);
            __builtin_prefetch(dst + i + line, 1);
        }
        for (uint32_t w = 0; w < kChunk; w += 4)
            store32(dst + i + w, load32(s1 + i + w) ^ load32(s2 + i + w));
    }
    // A length off the chunk is finished word by word, then byte by byte.
    for (; i + 4 <= length; i += 4)
        store32(dst + i, load32(s1 + i) ^ load32(s2 + i));
    for (; i < length; ++i)
        dst[i] = s1[i] ^ s2[i];
    return StatusCode::Success;
}

StatusCode XORBlock(uint8_t* s1, uint8_t* s2, uint8_t* s3, uint8_t* dst, uint32_t length)
{
    constexpr uint32_t kChunk = 128;
    constexpr uint32_t kLine = 32;
    uint32_t i = 0;
    for (; i + kChunk <= length; i += kChunk) {
        for (uint32_t line = 0; line < kChunk; line += kLine) {
            __builtin_prefetch(s1 + i + line);
            __builtin_prefetch(s2 + i + line);
            __builtin_prefetch(s3 + i + line);
            __builtin_prefetch(dst + i + line, 1);
        }
        for (uint32_t w = 0; w < kChunk; w += 4)
            store32(dst + i + w, load32(s1 + i + w) ^ load32(s2 + i + w) ^ load32(s3 + i + w));
    }
    for (; i + 4 <= length; i += 4)
        store32(dst + i, load32(s1 + i) ^ load32(s2 + i) ^ load32(s3 + i));
    for (; i < length; ++i)
        dst[i] = s1[i] ^ s2[i] ^ s3[i];
    return StatusCode::Success;
}

StatusCode XORBlockAccumulate(uint8_t* s1, uint8_t* s2, uint8_t* dst, uint32_t length)
{
    uint32_t i = 0;
    for (; i + 4 <= length; i += 4)
        store32(dst + i, load32(dst + i) ^ load32(s1 + i) ^ load32(s2 + i));
    for (; i < length; ++i)
        dst[i] ^= s1[i] ^ s2[i];
    return StatusCode::Success;
}

StatusCode XORBlockAccumulate(uint8_t* s1, uint8_t* s2, uint8_t* s3, uint8_t* dst,
                              uint32_t length)
{
    uint32_t i = 0;
    for (; i + 4 <= length; i += 4)
        store32(dst + i, load32(dst + i) ^ load32(s1 + i) ^ load32(s2 + i) ^ load32(s3 + i));
    for (; i < length; ++i)
        dst[i] ^= s1[i] ^ s2[i] ^ s3[i];
    return StatusCode::Success;
}

// ---------------------------------------------------------------------------
// Window operations

StatusCode XORWindow(DataWindow& dst, DataWindow** src, uint32_t n)
{
    if (!windowCountFits(n, 1, kXorMaxWindows))
        return StatusCode::InternalError;
    const uint32_t total = src[0]->GetLength();
    if (total == 0)
        return StatusCode::Success;
    PieceWalk walk;
    StatusCode status = walk.Start(dst, src, n, total);
    if (status != StatusCode::Success)
        return status;

    PieceBatch batch;
    uint8_t* sources[kXorMaxWindows];
    while (walk.More()) {
        const uint32_t piece = walk.Piece();
        if (piece == 0)
            return walkEndedEarly();
        walk.Sources(sources);
        status = batch.Add(sources, n, walk.Dst(), piece);
        if (status != StatusCode::Success)
            return status;
        walk.Advance(piece);
    }
    return batch.Finish();
}

StatusCode XORWindow(DataWindow& dst, DataWindow& src)
{
    const uint32_t total = src.GetLength();
    if (total == 0)
        return StatusCode::Success;
    DataWindow* const one[1] = {&src};
    PieceWalk walk;
    StatusCode status = walk.Start(dst, one, 1, total);
    if (status != StatusCode::Success)
        return status;
    uint8_t* sources[2];
    while (walk.More()) {
        const uint32_t piece = walk.Piece();
        if (piece == 0)
            return walkEndedEarly();
        walk.Sources(sources);
        sources[1] = walk.Dst();
        status = admaXor(2, sources, walk.Dst(), piece);
        if (status != StatusCode::Success) {
            xorMessage("XOR failed\n");
            return status;
        }
        walk.Advance(piece);
    }
    return StatusCode::Success;
}

StatusCode XORWindow(DataWindow& dst, DataWindow& s1, DataWindow& s2, bool accumulate)
{
    DataWindow* const src[2] = {&s1, &s2};
    return processorWindows(dst, src, 2, accumulate);
}

StatusCode XORWindow(DataWindow& dst, DataWindow& s1, DataWindow& s2, DataWindow& s3,
                     bool accumulate)
{
    DataWindow* const src[3] = {&s1, &s2, &s3};
    return processorWindows(dst, src, 3, accumulate);
}

StatusCode XOR2DWindow(DataWindow& rowOut, DataWindow& diagOut, DataWindow** src, uint32_t n,
                       uint32_t stripeBlockSize)
{
    // The row parity is the last input of the diagonals.
    if (!windowCountFits(n, 1, kXorMaxWindows - 1))
        return StatusCode::InternalError;
    // Both outputs are checked before anything is written.
    StatusCode status = checkDiagonalInputs(src, n, n, stripeBlockSize);
    const uint32_t total = src[0]->GetLength();
    if (status == StatusCode::Success)
        status = checkCovers(rowOut, total);
    if (status == StatusCode::Success)
        status = checkCovers(diagOut, total);
    if (status != StatusCode::Success)
        return status;

    status = XORWindow(rowOut, src, n);
    if (status != StatusCode::Success) {
        xorMessage("XOR2DWindow failed to generate horizontal parity - StatusCode=%s\n",
                   status.Dump().c_str());
        return status;
    }
    DataWindow* in[kXorMaxWindows];
    for (uint32_t i = 0; i < n; ++i)
        in[i] = src[i];
    in[n] = &rowOut;
    return diagonalParity(diagOut, in, n + 1);
}

StatusCode XORDiagonalWindow(DataWindow& diagOut, DataWindow** src, uint32_t n,
                             uint32_t stripeBlockSize)
{
    if (!windowCountFits(n, 2, kXorMaxWindows))
        return StatusCode::InternalError;
    StatusCode status = checkDiagonalInputs(src, n, n - 1, stripeBlockSize);
    if (status == StatusCode::Success)
        status = checkCovers(diagOut, src[0]->GetLength());
    if (status != StatusCode::Success)
        return status;
    return diagonalParity(diagOut, src, n);
}
