#pragma once

// A DataWindow is the buffer every read and write passes around: an ordered
// list of panes, each a view of a byte range of one DataStore. Windows are
// built, joined, cut and dealt into stripes without copying data; each pane
// holds a reference on its store, so a store lives while some pane views it.
// The segments of a window are the contiguous memory pieces of its panes (a
// pane's bytes within one block of its store), walked with begin/GetNext.
//
// A window has no lock: its owner serialises its use.

#include <cstdint>
#include <ostream>
#include <vector>

#include "buffers/DataBlock.h"
#include "buffers/DataBuffer.h"
#include "buffers/DataStore.h"
#include "include/ObjectPool.h"
#include "include/StatusCode.h"
#include "include/dList.h"

class DataWindow;

// The XOR engine's window operations.
StatusCode XORWindow(DataWindow& dst, DataWindow** src, uint32_t n);
StatusCode XORWindow(DataWindow& dst, DataWindow& src);
StatusCode XORWindow(DataWindow& dst, DataWindow& s1, DataWindow& s2, bool accumulate);
StatusCode XORWindow(DataWindow& dst, DataWindow& s1, DataWindow& s2, DataWindow& s3,
                     bool accumulate);
StatusCode XOR2DWindow(DataWindow& rowOut, DataWindow& diagOut, DataWindow** src, uint32_t n,
                       uint32_t stripeBlockSize);
StatusCode XORDiagonalWindow(DataWindow& diagOut, DataWindow** src, uint32_t n,
                             uint32_t stripeBlockSize);

class DataWindow
{
public:
    // A view of [mPaneOffset, mPaneOffset + mPaneLength) of one store, holding
    // one reference on it.
    class DataPane : public dNode, public ObjectPool<DataWindow::DataPane>
    {
    public:
        DataPane(DataStore& store, uint32_t offset, uint32_t length);
        DataPane(const DataPane& other);
        DataPane& operator=(const DataPane& other);
        ~DataPane() override;

        DataStore* pStore;
        uint32_t mPaneOffset;
        uint32_t mPaneLength;
    };

    using PaneList = dList<DataWindow::DataPane>;

    // A position in a segment walk.
    class iterator
    {
    public:
        iterator() = default;

        // Moves to the next segment and sets (data, len) to it; past the last
        // one the iterator equals end() and (data, len) stay as they were.
        iterator& GetNext(uint8_t*& data, uint32_t& len);

        // Walks that have ended compare equal whatever block they ended on.
        bool operator==(const iterator& o) const
        {
            return mPane == o.mPane && (mPane.node() == nullptr || mBlock == o.mBlock);
        }
        bool operator!=(const iterator& o) const { return !(*this == o); }

        DataPane* GetPane() const { return *mPane; }
        uint32_t GetStoreOffset() const { return mStoreOffset; }
        uint32_t GetSegmentLength() const { return mSegLength; }

    private:
        friend class DataWindow;

        // Places the walk on the first segment of the current pane.
        void FirstSegmentOfPane(uint8_t*& data, uint32_t& len);
        void MoveToEnd();

        PaneList::iterator mPane;
        DataStore::BlockList::iterator mBlock;
        DataWindow* mWindow = nullptr;
        uint32_t mStoreOffset = 0;  // store offset of the segment's first byte
        uint32_t mSegLength = 0;
        uint32_t mBlockStart = 0;   // store offset of mBlock's first byte
    };

    DataWindow();
    // One pane over the store; the caller keeps its own reference.
    DataWindow(DataStore& store, uint32_t offset, uint32_t length);
    // One pane over a new store of `size` bytes in 32 KiB slot blocks; the
    // store goes with the window.
    DataWindow(uint32_t size, uint32_t offset, uint32_t length);
    // The same over a new store of numBlocks blocks of blockSize bytes.
    DataWindow(uint32_t numBlocks, uint32_t blockSize, uint32_t offset, uint32_t length);
    // New panes viewing bytes [offset, offset + length) of window.
    DataWindow(DataWindow& window, uint32_t offset, uint32_t length);
    DataWindow(DataWindow const& other);
    DataWindow& operator=(DataWindow const& other);
    virtual ~DataWindow();

    // Appends one pane per pane of other (meant for an empty window).
    void InitWindow(DataWindow const& other);
    // Becomes one pane over store and takes over the caller's reference.
    void InitializeAndTransferStore(DataStore* store, uint32_t offset, uint32_t length);
    // The same, the caller keeping its reference.
    void InitializeAndTransferStore(DataStore& store, uint32_t offset, uint32_t length);

    DataWindow& add(DataStore& store, uint32_t offset, uint32_t length);
    DataWindow& add(DataStore& store);
    DataWindow& add(DataWindow& other);

    // Appends panes viewing the first n bytes of src.
    StatusCode copyFrontToEnd(DataWindow& src, uint32_t n);
    // Puts panes viewing the last n bytes of src in front of this window's panes.
    StatusCode copyEndToFront(DataWindow& src, uint32_t n);
    // Moves the first n bytes of this window to the end of dest; returns the
    // bytes moved.
    uint32_t cropFront(DataWindow& dest, uint32_t n);

    uint32_t GetLength() const { return mWindowLength; }
    uint32_t GetNumPanes() const { return mNumPanes; }
    PaneList& GetPanes() { return mPanes; }

    iterator begin(uint8_t*& data, uint32_t& len);
    iterator end();

    // Copies min(length, window length) bytes from the window's start; offset must be 0.
    StatusCode Read(DataBuffer& buf, uint32_t offset, uint32_t length);
    StatusCode Read(DataBuffer& buf);
    StatusCode Read(DataBlock& block);
    StatusCode Write(DataBuffer& buf, uint32_t offset, uint32_t length);
    StatusCode Write(DataBuffer& buf);
    StatusCode Write(DataBlock& block);
    // Copies src's content into this window of the same length.
    StatusCode Write(DataWindow& src);

    void ZeroInit();
    StatusCode PatternFill(uint32_t pattern);
    // InternalError at the first differing 32-bit word, with a dump of both sides.
    StatusCode CompareContents(DataWindow& reference);

    StatusCode XOR(DataWindow** src, uint32_t n) { return XORWindow(*this, src, n); }
    StatusCode XOR(DataWindow& other) { return XORWindow(*this, other); }
    StatusCode XOR(DataWindow& a, DataWindow& b, DataWindow& c, bool accumulate)
    {
        return XORWindow(*this, a, b, c, accumulate);
    }
    StatusCode XOR(DataWindow& a, DataWindow& b, bool accumulate)
    {
        return XORWindow(*this, a, b, accumulate);
    }
    StatusCode XOR2D(DataWindow& diagonal, DataWindow** src, uint32_t n, uint32_t stripeBlockSize)
    {
        return XOR2DWindow(*this, diagonal, src, n, stripeBlockSize);
    }
    StatusCode XORDiagonal(DataWindow** src, uint32_t n, uint32_t stripeBlockSize)
    {
        return XORDiagonalWindow(*this, src, n, stripeBlockSize);
    }

    // Deals numUnits units of unitBytes bytes, after skipping `skip` bytes,
    // to out[firstOut], out[firstOut + 1], ... cyclically over numOut windows.
    void buildStripeWindows(uint32_t skip, uint32_t unitBytes, uint32_t numUnits,
                            std::vector<DataWindow>& out, uint32_t numOut, uint32_t firstOut);
    // Regroups the stripe blocks of numSrcWindows (2..16) columns along
    // diagonals into numSrcWindows - 1 windows, whose XOR is the diagonal parity.
    static void buildXOR2DWindows(uint32_t stripeBlockSize, DataWindow** src, DataWindow** dest,
                                  uint32_t numSrcWindows);

    // Hex dump of every segment.
    void Dump(std::ostream& os);
    // Checks the bookkeeping; prints only on a mismatch.
    void Validate();

private:
    void AppendPane(DataStore& store, uint32_t offset, uint32_t length);
    void DeleteAllPanes();

    PaneList mPanes;
    uint32_t mNumPanes;
    uint32_t mWindowLength;
};

std::ostream& operator<<(std::ostream& os, DataWindow::DataPane& pane);
std::ostream& operator<<(std::ostream& os, DataWindow& window);
