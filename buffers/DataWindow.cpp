/*
 * Presents a list of panes, each a byte range of a reference-counted store, as one continuous run
 * of bytes. Building, cutting and striping make or relink panes and share the stores, while Read,
 * Write, the fills and the compare touch the bytes themselves. The byte operations go through an
 * iterator that yields contiguous segments, cut wherever a block or a pane ends, and a cursor on
 * top of it that hands out pieces. A pane holds one reference on its store from construction to
 * destruction, so a store lives at least as long as the panes on it. The pane count and the window
 * length are kept beside the list and have to change together with it.
 */
#include "buffers/DataWindow.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "buffers/DataBufferAssert.h"
#include "util/HexDump.h"
#include "util/Trace.h"

#define DB_FILE OVU_DATABUFFER_FILE

// ---------------------------------------------------------------------------
// DataPane

DataWindow::DataPane::DataPane(DataStore& store, uint32_t offset, uint32_t length)
    : pStore(&store), mPaneOffset(offset), mPaneLength(length)
{
    // The sum is formed in 64 bits: offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32
    // bits and pass.
    OVU_BUF_ASSERT_OP(DB_FILE, "store.GetLength()", store.GetLength(), >=, "offset + length",
                      static_cast<uint64_t>(offset) + length);
    store.IncRef();
}

// The copy begins with a fresh list node rather than the other pane's links, so a pane that sits
// in one list can be copied and put into another.
DataWindow::DataPane::DataPane(const DataPane& other)
    : dNode(), ObjectPool<DataWindow::DataPane>(), pStore(other.pStore),
      mPaneOffset(other.mPaneOffset), mPaneLength(other.mPaneLength)
{
    if (pStore != nullptr)
        pStore->IncRef();
}

// Changes what the pane refers to but leaves its place in a list alone.
DataWindow::DataPane& DataWindow::DataPane::operator=(const DataPane& other)
{
    if (this == &other)
        return *this;
    // The new reference first: the old store may be the same one, held by us alone.
    if (other.pStore != nullptr)
        other.pStore->IncRef();
    if (pStore != nullptr)
        pStore->DecRef();
    pStore = other.pStore;
    mPaneOffset = other.mPaneOffset;
    mPaneLength = other.mPaneLength;
    return *this;
}

DataWindow::DataPane::~DataPane()
{
    if (pStore != nullptr)
        pStore->DecRef();
}

// ---------------------------------------------------------------------------
// Segment walk

void DataWindow::iterator::FirstSegmentOfPane(uint8_t*& data, uint32_t& len)
{
    // Searches the store from its first block. With blocks of 100 bytes and a pane at offset 150
    // with length 80, the search stops at the second block: mBlockStart is 100, inBlock is 50 and
    // the segment is min(50, 80) = 50 bytes. GetNext delivers the other 30.
    DataPane* pane = *mPane;
    OVU_BUF_ASSERT(DB_FILE, "pStore", pane->pStore != nullptr);
    DataStore::BlockList& blocks = pane->pStore->mStore;

    // A byte on a block boundary belongs to the following block.
    uint64_t start = 0;
    for (mBlock = blocks.begin(); mBlock != blocks.end(); ++mBlock) {
        if (start + mBlock->pValue->blockSize > pane->mPaneOffset)
            break;
        start += mBlock->pValue->blockSize;
    }
    mBlockStart = static_cast<uint32_t>(start);
    mStoreOffset = pane->mPaneOffset;
    // The pane starts beyond the store's blocks, so there is no byte to point at. The null pointer
    // and zero length let a caller pass over it.
    if (mBlock == blocks.end()) {
        mSegLength = 0;
        data = nullptr;
        len = 0;
        return;
    }
    const uint32_t inBlock = pane->mPaneOffset - mBlockStart;
    mSegLength = std::min(mBlock->pValue->blockSize - inBlock, pane->mPaneLength);
    data = mBlock->pValue->pBlock + inBlock;
    len = mSegLength;
}

// Puts the iterator where end() puts its own: no pane, and the block after the one just visited.
// The two must agree, because loops stop by comparing them.
void DataWindow::iterator::MoveToEnd()
{
    if (mPane.node() != nullptr) {
        DataStore::BlockList& blocks = (*mPane)->pStore->mStore;
        if (mBlock != blocks.end())
            ++mBlock;
    }
    mPane = mWindow->mPanes.end();
    mSegLength = 0;
}

// When the walk ends, data and len keep the values of the last segment, so a caller has to compare
// with end() before using them. Calling it again on a finished iterator changes nothing.
DataWindow::iterator& DataWindow::iterator::GetNext(uint8_t*& data, uint32_t& len)
{
    if (mPane.node() == nullptr)
        return *this;
    DataPane* pane = *mPane;
    OVU_BUF_ASSERT(DB_FILE, "pStore", pane->pStore != nullptr);
    DataStore::BlockList& blocks = pane->pStore->mStore;

    // For a pane at offset 150 with length 80 over 100-byte blocks, the first segment of 50 gives
    // next = 200 and paneEnd = 230, so the following block contributes min(100, 30) = 30 bytes
    // from its start.
    const uint64_t next = static_cast<uint64_t>(mStoreOffset) + mSegLength;
    const uint64_t paneEnd = static_cast<uint64_t>(pane->mPaneOffset) + pane->mPaneLength;
    if (next < paneEnd && mBlock != blocks.end()) {
        DataStore::BlockList::iterator following = std::next(mBlock);
        // If the store has no further block, the walk goes on with the next pane even though this
        // one claims more bytes. Validate detects the resulting shortfall.
        if (following != blocks.end()) {
            mBlockStart += mBlock->pValue->blockSize;
            mBlock = following;
            mStoreOffset = static_cast<uint32_t>(next);
            mSegLength = static_cast<uint32_t>(
                std::min<uint64_t>(mBlock->pValue->blockSize, paneEnd - next));
            data = mBlock->pValue->pBlock;
            len = mSegLength;
            return *this;
        }
    }

    PaneList::iterator following = mPane;
    ++following;
    if (following.node() == nullptr) {
        MoveToEnd();
        return *this;
    }
    mPane = following;
    FirstSegmentOfPane(data, len);
    return *this;
}

DataWindow::iterator DataWindow::begin(uint8_t*& data, uint32_t& len)
{
    iterator it;
    it.mWindow = this;
    it.mPane = mPanes.begin();
    if (it.mPane.node() == nullptr) {
        // An empty window has no store to take a block position from. begin() and end() both use
        // nullStore's, so they match and loops do not start.
        it.mBlock = nullStore.mStore.end();
        data = nullptr;
        len = 0;
        return it;
    }
    it.FirstSegmentOfPane(data, len);
    return it;
}

DataWindow::iterator DataWindow::end()
{
    iterator it;
    it.mWindow = this;
    it.mPane = mPanes.end();
    DataPane* last = mPanes.last();
    if (last == nullptr) {
        it.mBlock = nullStore.mStore.end();
        return it;
    }
    OVU_BUF_ASSERT(DB_FILE, "pStore", last->pStore != nullptr);
    // The block after the one that holds the last pane's last byte.
    DataStore::BlockList& blocks = last->pStore->mStore;
    // Uses the last byte, not the position after it: a pane at offset 100 with length 100 ends at
    // 199, inside the second 100-byte block, while 200 would lead one block too far. A pane of
    // length 0 uses its offset as it is, since subtracting 1 would land before the pane or below
    // zero.
    const uint64_t lastByte =
        last->mPaneLength == 0 ? last->mPaneOffset
                               : static_cast<uint64_t>(last->mPaneOffset) + last->mPaneLength - 1;
    uint64_t start = 0;
    it.mBlock = blocks.begin();
    while (it.mBlock != blocks.end() && start + it.mBlock->pValue->blockSize <= lastByte) {
        start += it.mBlock->pValue->blockSize;
        ++it.mBlock;
    }
    if (it.mBlock != blocks.end())
        ++it.mBlock;
    return it;
}

namespace {
// One side of a walk over a window's bytes, in pieces that never cross a segment.
struct SegmentCursor {
    // begin() writes data and len while `it` is being initialised. Members are initialised in the
    // order they are declared, so data, len and pos must stay declared before `it`, or their
    // default values would overwrite what begin() stored.
    SegmentCursor(DataWindow& w) : window(w), it(w.begin(data, len)), e(w.end()) {}

    // Makes the cursor stand on a segment with bytes left; false when the
    // segments ran out.
    bool Ready()
    {
        // A loop rather than a single step, because a pane of length 0 yields an empty segment
        // that has to be passed over. Since pos is reset after the end test, it stays at or above
        // len once the segments run out, and later calls return false too.
        while (pos >= len) {
            if (it == e)
                return false;
            it.GetNext(data, len);
            if (it == e)
                return false;
            pos = 0;
        }
        return it != e;
    }

    DataWindow& window;
    uint8_t* data = nullptr;
    uint32_t len = 0;
    uint32_t pos = 0;
    DataWindow::iterator it;
    DataWindow::iterator e;
};

// Hex dump of a segment around offset o, as one trace insertion.
void DumpAround(std::ostream& os, const uint8_t* segment, uint32_t segLength, uint32_t o)
{
    // Takes up to 32 bytes on either side, clipped to the segment: o = 40 in a 60-byte segment
    // dumps bytes 8 to 59.
    const uint32_t from = o > 32 ? o - 32 : 0;
    const uint32_t to = std::min<uint64_t>(static_cast<uint64_t>(o) + 32, segLength);
    hexDump(segment + from, to - from, os);
}
}

// ---------------------------------------------------------------------------
// Construction

DataWindow::DataWindow() : mNumPanes(0), mWindowLength(0) {}

// The pane takes a reference of its own, and the caller keeps the one it had. A length of 0 still
// appends a pane.
DataWindow::DataWindow(DataStore& store, uint32_t offset, uint32_t length)
    : mNumPanes(0), mWindowLength(0)
{
    OVU_BUF_ASSERT_OP(DB_FILE, "store.GetLength()", store.GetLength(), >=, "offset + length",
                      static_cast<uint64_t>(offset) + length);
    AppendPane(store, offset, length);
}

DataWindow::DataWindow(uint32_t size, uint32_t offset, uint32_t length)
    : mNumPanes(0), mWindowLength(0)
{
    OVU_BUF_ASSERT_OP(DB_FILE, "size", size, >=, "offset + length",
                      static_cast<uint64_t>(offset) + length);
    bool uncached = false;
    // The store is born with one reference and the pane adds a second. Dropping the first leaves
    // the pane as owner, so the store goes away with the last pane that refers to it.
    DataStore* store = new DataStore(size, uncached);
    AppendPane(*store, offset, length);
    store->DecRef();  // the pane's reference is the only one now
}

DataWindow::DataWindow(uint32_t numBlocks, uint32_t blockSize, uint32_t offset, uint32_t length)
    : mNumPanes(0), mWindowLength(0)
{
    OVU_BUF_ASSERT_OP(DB_FILE, "numBlocks * blockSize", static_cast<uint64_t>(numBlocks) * blockSize,
                      >=, "offset + length", static_cast<uint64_t>(offset) + length);
    DataStore* store = new DataStore(numBlocks, blockSize);
    AppendPane(*store, offset, length);
    store->DecRef();
}

// Builds a window on part of another by making panes on the same stores, so a write through one is
// seen through the other. With panes of 100 and 50 bytes, offset 120 and length 20 pass the first
// pane, leave remaining = 20 and give one pane that starts 20 bytes into the second.
DataWindow::DataWindow(DataWindow& window, uint32_t offset, uint32_t length)
    : mNumPanes(0), mWindowLength(0)
{
    OVU_BUF_ASSERT_OP(DB_FILE, "window.GetLength()", window.GetLength(), >=, "offset + length",
                      static_cast<uint64_t>(offset) + length);
    // Unlike the constructors that take a store or a size, a length of 0 gives a window with no
    // panes here.
    if (length == 0)
        return;
    PaneList::iterator it = window.mPanes.begin();
    uint32_t remaining = offset;
    // An offset on a pane boundary starts in the next pane.
    while (it.node() != nullptr && remaining >= it->mPaneLength) {
        remaining -= it->mPaneLength;
        ++it;
    }
    uint32_t needed = length;
    while (needed > 0 && it.node() != nullptr) {
        DataPane* pane = *it;
        const uint32_t take = std::min(pane->mPaneLength - remaining, needed);
        AppendPane(*pane->pStore, pane->mPaneOffset + remaining, take);
        needed -= take;
        // The start offset applies to the first pane taken; the panes after it are used from their
        // beginning.
        remaining = 0;
        ++it;
    }
}

DataWindow::DataWindow(DataWindow const& other) : mNumPanes(0), mWindowLength(0)
{
    InitWindow(other);
}

DataWindow& DataWindow::operator=(DataWindow const& other)
{
    if (this == &other)
        return *this;
    // The old panes may go first, because other's panes hold their own references and keep shared
    // stores alive.
    DeleteAllPanes();
    InitWindow(other);
    return *this;
}

DataWindow::~DataWindow()
{
    mPanes.clearAndDelete();
}

void DataWindow::InitWindow(DataWindow const& other)
{
    // Bounded by the count, so a window initialised from itself cannot chase its own new panes.
    uint32_t count = other.mNumPanes;
    for (PaneList::iterator it = other.mPanes.begin(); count > 0 && it.node() != nullptr;
         ++it, --count)
        mPanes.append(new DataPane(**it));
    // The totals are set, not added to, so the window must have no panes on entry. Both callers
    // see to that.
    mNumPanes = other.mNumPanes;
    mWindowLength = other.mWindowLength;
}

// Takes over the caller's reference: after the call the new pane holds the store and the caller
// must not drop that reference again. The caller's reference also keeps the store alive if the
// panes deleted here were its other holders.
void DataWindow::InitializeAndTransferStore(DataStore* store, uint32_t offset, uint32_t length)
{
    DataStore* pNewStore = store;
    OVU_BUF_ASSERT_OP(DB_FILE, "pNewStore->GetLength()", pNewStore->GetLength(), >=,
                      "offset + length", static_cast<uint64_t>(offset) + length);
    DeleteAllPanes();
    AppendPane(*pNewStore, offset, length);
    pNewStore->DecRef();  // after the pane's IncRef, so the store never reaches zero between
}

// Leaves the caller's reference with the caller, unlike the pointer overload. That reference is
// needed during the call, as DeleteAllPanes may drop the others before the new pane takes its own.
void DataWindow::InitializeAndTransferStore(DataStore& store, uint32_t offset, uint32_t length)
{
    DataStore* pNewStore = &store;
    OVU_BUF_ASSERT_OP(DB_FILE, "pNewStore->GetLength()", pNewStore->GetLength(), >=,
                      "offset + length", static_cast<uint64_t>(offset) + length);
    DeleteAllPanes();
    AppendPane(*pNewStore, offset, length);
}

// Keeps the list, the pane count and the window length in step. Code that links a pane directly
// has to update both totals itself.
void DataWindow::AppendPane(DataStore& store, uint32_t offset, uint32_t length)
{
    mPanes.append(new DataPane(store, offset, length));
    ++mNumPanes;
    mWindowLength += length;
}

void DataWindow::DeleteAllPanes()
{
    mPanes.clearAndDelete();
    mNumPanes = 0;
    mWindowLength = 0;
}

// ---------------------------------------------------------------------------
// Building and cutting

DataWindow& DataWindow::add(DataStore& store, uint32_t offset, uint32_t length)
{
    OVU_BUF_ASSERT_OP(DB_FILE, "store.GetLength()", store.GetLength(), >=, "offset + length",
                      static_cast<uint64_t>(offset) + length);
    AppendPane(store, offset, length);
    return *this;
}

DataWindow& DataWindow::add(DataStore& store)
{
    return add(store, 0, store.GetLength());
}

DataWindow& DataWindow::add(DataWindow& other)
{
    // Counted first: adding a window to itself would otherwise walk its own new panes for ever.
    uint32_t count = other.mNumPanes;
    PaneList::iterator it = other.mPanes.begin();
    for (; count > 0 && it.node() != nullptr; --count, ++it) {
        mPanes.append(new DataPane(**it));
        ++mNumPanes;
        mWindowLength += it->mPaneLength;
    }
    return *this;
}

StatusCode DataWindow::copyFrontToEnd(DataWindow& src, uint32_t n)
{
    if (&src == this) {
        // The recursive call gets a source with a different address, so it goes one level deep.
        // The snapshot's own list does not change while panes are added here.
        DataWindow snapshot(src);
        return copyFrontToEnd(snapshot, n);
    }
    static const char* const kRanOut =
        "DataWindow::copyFrontToEnd complete pane copy failed - ran out of panes";
    if (src.mPanes.empty()) {
        if (n == 0)
            return StatusCode::Success;
        std::cout << kRanOut << std::endl;
        return StatusCode::InternalError;
    }
    uint32_t wanted = n;
    PaneList::iterator it = src.mPanes.begin();
    for (;;) {
        if (it.node() == nullptr) {
            if (wanted == 0)
                return StatusCode::Success;
            std::cout << kRanOut << std::endl;
            return StatusCode::InternalError;  // the panes appended so far stay
        }
        DataPane* pane = *it;
        // A pane exactly as long as the rest is copied whole. With panes of 100 and 100 and n =
        // 150, the first is copied, wanted falls to 50, and the second is left for the partial
        // copy below the loop.
        if (pane->mPaneLength > wanted)
            break;
        mPanes.append(new DataPane(*pane));
        ++mNumPanes;
        mWindowLength += pane->mPaneLength;
        wanted -= pane->mPaneLength;
        ++it;
    }
    if (wanted == 0)
        return StatusCode::Success;
    DataPane* pane = *it;
    AppendPane(*pane->pStore, pane->mPaneOffset, wanted);
    return StatusCode::Success;
}

StatusCode DataWindow::copyEndToFront(DataWindow& src, uint32_t n)
{
    if (&src == this) {
        // The snapshot keeps the backward walk off the panes that are being put in front of this
        // window.
        DataWindow snapshot(src);
        return copyEndToFront(snapshot, n);
    }
    static const char* const kRanOut =
        "DataWindow::copyEndToFront complete pane copy failed - ran out of panes";
    if (src.mPanes.empty()) {
        if (n == 0)
            return StatusCode::Success;
        std::cout << kRanOut << std::endl;
        return StatusCode::InternalError;
    }
    uint32_t wanted = n;
    DataPane* pane = src.mPanes.last();
    for (;;) {
        if (pane == nullptr) {
            if (wanted == 0)
                return StatusCode::Success;
            // As in copyFrontToEnd, the panes already added stay in the window after a failure.
            std::cout << kRanOut << std::endl;
            return StatusCode::InternalError;
        }
        if (pane->mPaneLength > wanted)
            break;
        // Walking backwards and putting each in front keeps src's order.
        mPanes.pushFront(new DataPane(*pane));
        ++mNumPanes;
        mWindowLength += pane->mPaneLength;
        wanted -= pane->mPaneLength;
        pane = static_cast<DataPane*>(pane->dPrev);
    }
    if (wanted == 0)
        return StatusCode::Success;
    // The partial piece is the tail of the pane: for a pane at offset 0 with length 100 and wanted
    // = 50, the new pane starts at offset 50.
    mPanes.pushFront(
        new DataPane(*pane->pStore, pane->mPaneOffset + pane->mPaneLength - wanted, wanted));
    ++mNumPanes;
    mWindowLength += wanted;
    return StatusCode::Success;
}

// Moves up to n bytes from the front of this window to the end of dest and returns how many went.
// With panes of 100 and 100 and n = 150, the first pane is relinked, dest gets a new pane on the
// first 50 bytes of the second, and this window keeps the other 50. A shorter window gives up all
// its panes and returns its former length. With dest being this window, the effect is a rotation.
uint32_t DataWindow::cropFront(DataWindow& dest, uint32_t n)
{
    if (mPanes.empty())
        return 0;

    // Count first, then move exactly that many panes: with dest being this
    // window the moved panes come round again.
    uint32_t k = 0;
    uint64_t s = 0;
    bool allFit = true;
    for (PaneList::iterator it = mPanes.begin(); it.node() != nullptr; ++it) {
        if (s + it->mPaneLength > n) {
            allFit = false;
            break;
        }
        s += it->mPaneLength;
        ++k;
    }
    for (uint32_t i = 0; i < k; ++i) {
        DataPane* pane = mPanes.first();
        // A whole pane changes lists as the same object, so its store's reference count does not
        // change.
        mPanes.unlink(pane);
        --mNumPanes;
        mWindowLength -= pane->mPaneLength;
        dest.mPanes.append(pane);
        ++dest.mNumPanes;
        dest.mWindowLength += pane->mPaneLength;
    }
    if (s == n || allFit)
        return static_cast<uint32_t>(s);

    DataPane* pane = mPanes.first();
    const uint32_t c = n - static_cast<uint32_t>(s);
    dest.AppendPane(*pane->pStore, pane->mPaneOffset, c);
    // The pane that stays is shortened from the front. Its offset and length move by the same
    // amount, so its end in the store stays put.
    pane->mPaneOffset += c;
    pane->mPaneLength -= c;
    mWindowLength -= c;
    return n;
}

// ---------------------------------------------------------------------------
// Data

StatusCode DataWindow::Read(DataBuffer& buf, uint32_t offset, uint32_t length)
{
    // Offset 0 is the one value accepted; the copy below starts at the window's first byte.
    OVU_BUF_ASSERT_OP(DB_FILE, "offset", offset, ==, "0", 0);
    // A request longer than the window is cut and still returns Success, so a caller that needs
    // the full amount has to compare lengths itself. buf must have room for n bytes.
    const uint32_t n = std::min(length, mWindowLength);
    SegmentCursor cur(*this);
    uint32_t done = 0;
    while (done < n && cur.Ready()) {
        const uint32_t piece = std::min(cur.len - cur.pos, n - done);
        std::memcpy(buf.pData + done, cur.data + cur.pos, piece);
        cur.pos += piece;
        done += piece;
    }
    return StatusCode::Success;
}

StatusCode DataWindow::Read(DataBuffer& buf)
{
    return Read(buf, 0, buf.length);
}

StatusCode DataWindow::Read(DataBlock& block)
{
    DataBuffer buf{block.pValue->blockSize, block.pValue->pBlock};
    return Read(buf);
}

// Writes into the shared stores, so other windows with panes on the same bytes see the change.
StatusCode DataWindow::Write(DataBuffer& buf, uint32_t offset, uint32_t length)
{
    OVU_BUF_ASSERT_OP(DB_FILE, "offset", offset, ==, "0", 0);
    const uint32_t n = std::min(length, mWindowLength);
    SegmentCursor cur(*this);
    uint32_t done = 0;
    while (done < n && cur.Ready()) {
        const uint32_t piece = std::min(cur.len - cur.pos, n - done);
        std::memcpy(cur.data + cur.pos, buf.pData + done, piece);
        cur.pos += piece;
        done += piece;
    }
    return StatusCode::Success;
}

StatusCode DataWindow::Write(DataBuffer& buf)
{
    return Write(buf, 0, buf.length);
}

StatusCode DataWindow::Write(DataBlock& block)
{
    DataBuffer buf{block.pValue->blockSize, block.pValue->pBlock};
    return Write(buf);
}

StatusCode DataWindow::Write(DataWindow& src)
{
    const uint32_t length = src.GetLength();
    OVU_BUF_ASSERT_OP(DB_FILE, "this->GetLength()", this->GetLength(), ==, "length", length);
    SegmentCursor from(src);
    SegmentCursor to(*this);
    uint32_t done = 0;
    while (done < length) {
        // Ready is called for its effect as well as its answer: it moves the cursor on when a
        // segment is used up. The loop therefore depends on the macro evaluating its argument,
        // here and in the similar loops below.
        OVU_BUF_ASSERT(DB_FILE, "itSrc != itSrcEnd", from.Ready());
        OVU_BUF_ASSERT(DB_FILE, "itDest != itDestEnd", to.Ready());
        // The two windows may be cut at different points, so a piece ends where either side's
        // segment ends. Source segments of 100 and 50 against destination segments of 60 and 90
        // give pieces of 60, 40 and 50.
        const uint32_t piece =
            std::min({from.len - from.pos, to.len - to.pos, length - done});
        // Both windows can refer to the same store, so the two pieces may overlap, which memcpy
        // does not allow.
        std::memmove(to.data + to.pos, from.data + from.pos, piece);
        from.pos += piece;
        to.pos += piece;
        done += piece;
    }
    return StatusCode::Success;
}

void DataWindow::ZeroInit()
{
    if (mWindowLength == 0)
        return;
    SegmentCursor cur(*this);
    uint32_t done = 0;
    while (done < mWindowLength) {
        OVU_BUF_ASSERT(DB_FILE, "itSrc != itSrcEnd", cur.Ready());
        const uint32_t piece = std::min(cur.len - cur.pos, mWindowLength - done);
        std::memset(cur.data + cur.pos, 0, piece);
        cur.pos += piece;
        done += piece;
    }
}

StatusCode DataWindow::PatternFill(uint32_t pattern)
{
    SegmentCursor cur(*this);
    uint32_t done = 0;
    while (done < mWindowLength) {
        OVU_BUF_ASSERT(DB_FILE, "itDest != itDestEnd", cur.Ready());
        const uint32_t piece = std::min(cur.len - cur.pos, mWindowLength - done);
        // Whole words only; segments are multiples of 4 bytes.
        for (uint32_t i = 0; i + 4 <= piece; i += 4)
            std::memcpy(cur.data + cur.pos + i, &pattern, 4);
        cur.pos += piece;
        done += piece;
    }
    return StatusCode::Success;
}

StatusCode DataWindow::CompareContents(DataWindow& reference)
{
    const uint32_t length = reference.GetLength();
    OVU_BUF_ASSERT_OP(DB_FILE, "this->GetLength()", this->GetLength(), ==, "length", length);
    SegmentCursor src(*this);
    SegmentCursor dst(reference);
    uint32_t done = 0;
    while (done < length) {
        OVU_BUF_ASSERT(DB_FILE, "itSrc != itSrcEnd", src.Ready());
        OVU_BUF_ASSERT(DB_FILE, "itDest != itDestEnd", dst.Ready());
        const uint32_t piece = std::min({src.len - src.pos, dst.len - dst.pos, length - done});
        const uint8_t* a = src.data + src.pos;
        const uint8_t* b = dst.data + dst.pos;
        if (std::memcmp(a, b, piece) != 0) {
            uint32_t i = 0;
            // Needs no bound, because memcmp has just shown a difference inside the piece.
            while (a[i] == b[i])
                ++i;
            // Rounds down to a multiple of 4 within the piece: a first difference at i = 10 gives
            // word = 8, and with 100 bytes already compared the report names window offset 108.
            const uint32_t word = i & ~3u;  // the word that holds the first differing byte
            std::ostringstream text;
            text << "Compare error, window offset = " << done + word << std::endl;
            text << "This Window contents:" << std::endl;
            DumpAround(text, src.data, src.len, src.pos + word);
            text << "Reference Window contents:" << std::endl;
            DumpAround(text, dst.data, dst.len, dst.pos + word);
            // The report is collected in a string first, so that it reaches the trace as one
            // insertion.
            coutTrace << text.str();
            return StatusCode::InternalError;
        }
        src.pos += piece;
        dst.pos += piece;
        done += piece;
    }
    return StatusCode::Success;
}

// ---------------------------------------------------------------------------
// Stripe and parity builders

namespace {
// A read position in a window: a pane and an offset inside it.
struct PaneCursor {
    DataWindow::PaneList::iterator pane;
    uint32_t offset = 0;

    bool AtEnd() const { return pane.node() == nullptr; }

    // Moves forward by `bytes`; a stop exactly on a pane boundary lands on the
    // start of the next pane.
    void Skip(uint32_t bytes)
    {
        // Compares against what is left of the pane instead of adding bytes to offset, so a large
        // skip cannot wrap. From the start of two 100-byte panes, Skip(150) uses up the first and
        // stops at offset 50 of the second. A skip past the last pane leaves the cursor at the
        // end.
        while (!AtEnd() && bytes >= pane->mPaneLength - offset) {
            bytes -= pane->mPaneLength - offset;
            ++pane;
            offset = 0;
        }
        if (!AtEnd())
            offset += bytes;
    }

    // Appends the next `bytes` to out, one pane per piece of a source pane.
    // A source too short ends the copy at its last pane instead of running past it.
    void Take(uint32_t bytes, DataWindow& out)
    {
        while (bytes > 0) {
            // An earlier Take may have stopped exactly on a pane's end, so the cursor moves on
            // first. Empty panes are passed over in the same way.
            while (!AtEnd() && offset == pane->mPaneLength) {
                ++pane;
                offset = 0;
            }
            if (AtEnd())
                return;
            const uint32_t piece = std::min(bytes, pane->mPaneLength - offset);
            // The new pane shares the source's store and takes its own reference. The offset is
            // relative to the store, hence the pane's own offset is added.
            out.add(*pane->pStore, pane->mPaneOffset + offset, piece);
            offset += piece;
            bytes -= piece;
        }
    }
};
}

// Deals consecutive units round-robin to the output windows, appending to whatever they already
// hold. With numOut = 3, firstOut = 2 and four units, they go to out[2], out[0], out[1] and
// out[2]. out must have at least numOut elements.
void DataWindow::buildStripeWindows(uint32_t skip, uint32_t unitBytes, uint32_t numUnits,
                                    std::vector<DataWindow>& out, uint32_t numOut,
                                    uint32_t firstOut)
{
    PaneCursor cursor{mPanes.begin(), 0};
    cursor.Skip(skip);
    // Has to come before the remainder below, which would divide by zero for numOut = 0.
    if (numUnits == 0 || numOut == 0)
        return;
    uint32_t k = firstOut % numOut;
    for (uint32_t u = 0; u < numUnits; ++u) {
        cursor.Take(unitBytes, out[k]);
        if (++k == numOut)
            k = 0;
    }
}

// Deals rows of B bytes from N source windows to N - 1 destinations, leaving out one source per
// row. Row L goes to dest[L % (N - 1)], so dest needs N - 1 entries. The units are appended as
// panes on the sources' stores, and no bytes are copied or combined here.
void DataWindow::buildXOR2DWindows(uint32_t stripeBlockSize, DataWindow** src, DataWindow** dest,
                                   uint32_t numSrcWindows)
{
    constexpr uint32_t kMaxSources = 16;
    const uint32_t N = numSrcWindows;
    const uint32_t B = stripeBlockSize;
    // N below 2 would make m zero or wrap it, N above 16 would overrun the cursor array, and B = 0
    // would divide by zero. In these cases the destinations are left as they are.
    if (N < 2 || N > kMaxSources || B == 0)
        return;

    std::array<PaneCursor, kMaxSources> cursors;
    for (uint32_t s = 0; s < N; ++s)
        cursors[s] = PaneCursor{src[s]->mPanes.begin(), 0};

    const uint32_t m = N - 1;
    // The first source sets the number of rows. A shorter one among the others contributes nothing
    // once its cursor is at the end.
    const uint32_t R = src[0]->GetLength() / B;  // a trailing part shorter than B is ignored
    for (uint32_t L = 0; L < R; ++L) {
        const uint32_t t = L % m;
        // For N = 4 the rows run t = 0, 1, 2 with z = 3, 0, 1, and the fourth row starts again at
        // t = 0. Row 1 takes sources 1, 2 and 3 in that order and leaves out source 0.
        const uint32_t z = t == 0 ? N - 1 : t - 1;
        // Sources t, t + 1, ..., N - 1, 0, ..., t - 1: the skipped one comes last.
        for (uint32_t i = 0; i < N; ++i) {
            const uint32_t s = (t + i) % N;
            if (s == z)
                cursors[s].Skip(B);
            else
                cursors[s].Take(B, *dest[t]);
        }
    }
}

// ---------------------------------------------------------------------------
// Printing and checks

std::ostream& operator<<(std::ostream& os, DataWindow::DataPane& pane)
{
    os << "DP: " << ovu_detail::AddressPrint(&pane) << " : Offset=" << pane.mPaneOffset
       << " Length=" << pane.mPaneLength << std::endl;
    os << "DataStore in DataPane: " << ovu_detail::AddressPrint(pane.pStore) << std::endl;
    if (pane.pStore != nullptr)
        os << *pane.pStore;
    return os;
}

std::ostream& operator<<(std::ostream& os, DataWindow& window)
{
    DataWindow::PaneList& panes = window.GetPanes();
    os << "DW: " << ovu_detail::AddressPrint(&window) << " contains pane list "
       << ovu_detail::AddressPrint(&panes);
    // The offset printed is the first pane's position in its store, so it is shown when there is a
    // pane to read it from.
    if (!panes.empty())
        os << " window offset: " << panes.first()->mPaneOffset
           << " window length: " << window.GetLength();
    os << std::endl;

    uint8_t* data = nullptr;
    uint32_t len = 0;
    DataWindow::iterator it = window.begin(data, len);
    DataWindow::iterator e = window.end();
    if (it != e) {
        os << "List of valid DataBlocks in DataWindow:" << std::endl;
        // Lists segments, not stored blocks: a block cut by a pane appears with the cut address
        // and length.
        for (unsigned i = 0; it != e; ++i, it.GetNext(data, len)) {
            os << "DB " << std::setfill(' ') << std::right << std::setw(4) << i
               << ": pAddr = " << ovu_detail::AddressPrint(data)
               << " length = " << HexPrint(len, 2) << std::endl;
        }
    }
    if (!panes.empty()) {
        os << std::endl << "List of DataPanes in DataWindow:" << std::endl;
        for (DataWindow::PaneList::iterator p = panes.begin(); p.node() != nullptr; ++p)
            os << **p << std::endl;
    }
    return os;
}

void DataWindow::Dump(std::ostream& os)
{
    SegmentCursor cur(*this);
    uint32_t done = 0;
    // Stops early if the segments hold fewer bytes than the window length says, so a window with
    // inconsistent totals can still be dumped.
    while (done < mWindowLength && cur.Ready()) {
        const uint32_t piece = std::min(cur.len - cur.pos, mWindowLength - done);
        hexDump(cur.data + cur.pos, piece, os);
        cur.pos += piece;
        done += piece;
    }
}

// Checks the window in two ways: the pane lengths against the stores and the stored total, then
// the bytes that a segment walk really delivers. The second catches panes that reach beyond their
// store's blocks.
void DataWindow::Validate()
{
    uint64_t sum = 0;
    for (PaneList::iterator itStart = mPanes.begin(); itStart.node() != nullptr; ++itStart) {
        itStart->pStore->Validate();
        OVU_BUF_ASSERT_OP(DB_FILE, "(itStart->pStore)->GetLength()", itStart->pStore->GetLength(),
                          >=, "itStart->mPaneOffset + itStart->mPaneLength",
                          static_cast<uint64_t>(itStart->mPaneOffset) + itStart->mPaneLength);
        sum += itStart->mPaneLength;
    }
    OVU_BUF_ASSERT_OP(DB_FILE, "mWindowLength", mWindowLength, ==, "sum", sum);

    uint8_t* data = nullptr;
    uint32_t len = 0;
    uint64_t totalLen = 0;
    for (iterator it = begin(data, len), e = end(); it != e; it.GetNext(data, len))
        totalLen += len;
    if (totalLen == mWindowLength)
        return;

    std::printf("DataWindow length mismatch: mWindowLength=%lu, totalLen=%lu\n",
                static_cast<unsigned long>(mWindowLength), static_cast<unsigned long>(totalLen));
    uint64_t running = 0;
    // Repeats the walk to print a running total per segment, which shows where the count departs
    // from the expected length.
    for (iterator it = begin(data, len), e = end(); it != e; it.GetNext(data, len)) {
        running += len;
        std::printf("Current DataPane=0x%08lx, blockLength=%lu, totalLen=%lu\n",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(it.GetPane())),
                    static_cast<unsigned long>(len), static_cast<unsigned long>(running));
    }
    std::printf("DataWindow length mismatch: mWindowLength=%lu, totalLen=%lu\n",
                static_cast<unsigned long>(mWindowLength), static_cast<unsigned long>(totalLen));
    // Pushes the printf lines out before the trace stream writes its part.
    std::fflush(stdout);
    std::ostringstream dump;
    dump << *this;
    coutTrace << "Dump of DataWindow:" << std::endl;
    coutTrace << dump.str();
    // Equal lengths returned earlier, so this check fails whenever it is reached. It comes last so
    // that the details are out before it reports.
    OVU_BUF_ASSERT_OP(DB_FILE, "totalLen", totalLen, ==, "this->GetLength()", this->GetLength());
}
