#ifndef OVU_RECLAIM_ALLOCBLOCKUPDATESBITMAP_H
#define OVU_RECLAIM_ALLOCBLOCKUPDATESBITMAP_H

// The update bitmaps of the host volumes' allocation maps, and the bit stores
// under them. A bit stands for a block (or a group of blocks) of a map that
// the host has rewritten; the scavenger walks the set bits and clears them.
//
// Bit store: segments of 8192 bits (1024 bytes, two store blocks), bit i of a
// segment is bit i % 32 of its little-endian word i / 32. Every change goes
// through to the store at once, so either kind can be rebuilt from it. A
// bitmap of N bits takes ceil(N / 4096) blocks: a last segment of at most 4096
// bits has one block only.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "hostfs/Ext2BitmapLocator.h"
#include "include/LbaRange.h"
#include "include/StatusCode.h"
#include "reclaim/AbubStore.h"
#include "util/ExtendingLockObject.h"
#include "util/Uncopyable.h"

class ClusterScavenger;
class IOTracker;

// Set bits per segment, kept by the owner of a bitmap.
class BitmapActivityTracker
{
public:
    void SetNumBitsInBitmap(uint32_t numBits);
    // Every counter to the bit count of its segment.
    void SetToMax();
    void Clear() { segmentPopulationCounters.assign(segmentPopulationCounters.size(), 0); }

    uint32_t numBitsInBitmap = 0;
    std::vector<uint32_t> segmentPopulationCounters;
};

class BitmapBase
{
public:
    enum OpType : uint32_t { OpType_Paged = 1, OpType_Loaded = 2 };

    static constexpr uint32_t BitsPerSegment = 8192;
    static constexpr uint32_t WordsPerSegment = BitsPerSegment / 32;
    static constexpr uint32_t BitsPerBlock = 4096;
    static constexpr uint32_t WordsPerBlock = BitsPerBlock / 32;

    virtual ~BitmapBase() = default;
    BitmapBase(const BitmapBase&) = delete;
    BitmapBase& operator=(const BitmapBase&) = delete;

    virtual StatusCode Extend(uint32_t newBlockOffset, uint32_t newNumBits, IOTracker& iot) = 0;
    virtual void Shrink(uint32_t newNumBits) = 0;
    virtual uint32_t GetNumBytesLoaded() const = 0;
    virtual OpType GetOpType() const = 0;
    virtual uint32_t GetNumSetBitsInSegment(uint32_t segment) const = 0;
    virtual uint32_t SetBits(uint32_t bitOffset, uint32_t numBitsToSet, IOTracker& iot) = 0;
    virtual bool ClearBit(uint32_t bitOffset, IOTracker& iot) = 0;
    virtual void SetAllBits(IOTracker& iot) { SetAllBits(true, iot); }
    virtual void ClearAllBits(IOTracker& iot) { SetAllBits(false, iot); }
    virtual bool GetNextSetBitInSegment(uint32_t segmentNum, uint32_t startPosInSegment, uint32_t& foundPos) const;
    virtual void Dump(std::ostream& os) const;
    virtual void SetAllBits(bool value, IOTracker& iot) = 0;
    // The words of a segment held in memory and its bit count; nullptr when it
    // cannot be had (a paged segment that could not be read).
    virtual const uint32_t* GetBounds(uint32_t segment, uint32_t& numBits) const = 0;

    // Reads numBlocks blocks from segment segmentNum on, under a read-only transaction of its own.
    StatusCode LoadSegments(uint32_t segmentNum, uint32_t numBlocks, uint32_t* words) const;
    StatusCode StoreSegments(uint32_t segmentNum, uint32_t numBlocks, const uint32_t* words,
                             uint32_t blockOffset, IOTracker& iot);

    // Whole-bitmap writes above this many blocks go in pieces, each in a
    // transaction of its own: the journal takes no transaction of a whole
    // large bitmap. Bits written so need not commit with the caller's change.
    static constexpr uint32_t MaxBlocksInCallersTransaction = 512;
    static constexpr uint32_t BlocksPerOwnTransaction = 256;
    // Commits the caller's transaction when it wrote anything: done before
    // writes in pieces of their own transactions.
    static StatusCode CommitBeforePieces(IOTracker& iot);

    // Replaces bitmap by one of the other kind over the same stored image.
    static void SwitchType(BitmapBase*& bitmap);

    uint32_t GetNumBitsInMap() const { return numBitsInMap; }
    uint32_t GetLastSegment() const { return lastSegment; }
    uint32_t GetBlockOffsetInStore() const { return blockOffsetInStore; }
    uint32_t GetNumWritesAcrossSegmentBoundary() const { return numWritesAcrossSegmentBoundary; }
    AbubStore& GetStore() const { return store; }
    BitmapActivityTracker& GetTracker() const { return tracker; }
    // Bit read from memory (a paged bitmap loads its segment); false when unreadable.
    virtual bool TestBit(uint32_t bitOffset) const = 0;

    // Rounded up in 64 bits: a bit count near 2^32 must not wrap to a tiny map.
    static uint32_t BlocksOfMap(uint32_t numBits) { return uint32_t((uint64_t(numBits) + BitsPerBlock - 1) / BitsPerBlock); }
    static uint32_t SegmentsOfMap(uint32_t numBits)
    {
        return uint32_t((uint64_t(numBits) + BitsPerSegment - 1) / BitsPerSegment);
    }

protected:
    BitmapBase(uint32_t numBits, AbubStore& store, uint32_t blockOffset, BitmapActivityTracker& tracker);

    // Bits of segment s and the blocks it takes in the store (1 or 2).
    uint32_t BitsInSegment(uint32_t s) const;
    uint32_t BlocksOfSegment(uint32_t s) const { return BitsInSegment(s) <= BitsPerBlock ? 1 : 2; }
    void SetGeometry(uint32_t numBits);
    bool RefuseSetBits(uint32_t bitOffset, uint32_t numBitsToSet) const;
    bool RefuseClearBit(uint32_t bitOffset) const;
    // A whole-bitmap operation's writes leave the caller's transaction.
    bool WritesOwnTransactions() const { return BlocksOfMap(numBitsInMap) > MaxBlocksInCallersTransaction; }
    // StoreSegments, in pieces of their own transactions when own is set.
    StatusCode StoreRun(uint32_t segmentNum, uint32_t numBlocks, const uint32_t* words, uint32_t blockOffset,
                        IOTracker& iot, bool own);
    void CountSetBit(uint32_t bitOffset);

    uint32_t numBitsInMap;
    uint32_t lastSegment;
    AbubStore& store;
    uint32_t blockOffsetInStore;
    BitmapActivityTracker& tracker;
    uint32_t numWritesAcrossSegmentBoundary = 0;
};

class LoadedBitmap : public BitmapBase
{
public:
    LoadedBitmap(uint32_t numBits, AbubStore& store, uint32_t blockOffset, BitmapActivityTracker& tracker);
    explicit LoadedBitmap(const BitmapBase& other);

    StatusCode Extend(uint32_t newBlockOffset, uint32_t newNumBits, IOTracker& iot) override;
    void Shrink(uint32_t newNumBits) override;
    uint32_t GetNumBytesLoaded() const override { return uint32_t(words.capacity() * sizeof(uint32_t)); }
    OpType GetOpType() const override { return OpType_Loaded; }
    uint32_t GetNumSetBitsInSegment(uint32_t segment) const override;
    uint32_t SetBits(uint32_t bitOffset, uint32_t numBitsToSet, IOTracker& iot) override;
    bool ClearBit(uint32_t bitOffset, IOTracker& iot) override;
    using BitmapBase::SetAllBits;
    void SetAllBits(bool value, IOTracker& iot) override;
    void Dump(std::ostream& os) const override;
    const uint32_t* GetBounds(uint32_t segment, uint32_t& numBits) const override;
    bool TestBit(uint32_t bitOffset) const override;

private:
    void ReadAll();

    std::vector<uint32_t> words;  // ceil(N / 4096) blocks of 128 words
};

class PagedBitmap : public BitmapBase
{
public:
    static constexpr uint32_t NoSegment = 0xFFFFFFFFu;

    PagedBitmap(uint32_t numBits, AbubStore& store, uint32_t blockOffset, BitmapActivityTracker& tracker);
    explicit PagedBitmap(const BitmapBase& other);

    StatusCode Extend(uint32_t newBlockOffset, uint32_t newNumBits, IOTracker& iot) override;
    void Shrink(uint32_t newNumBits) override;
    uint32_t GetNumBytesLoaded() const override { return BitsPerSegment / 8; }
    OpType GetOpType() const override { return OpType_Paged; }
    uint32_t GetNumSetBitsInSegment(uint32_t segment) const override;
    uint32_t SetBits(uint32_t bitOffset, uint32_t numBitsToSet, IOTracker& iot) override;
    bool ClearBit(uint32_t bitOffset, IOTracker& iot) override;
    using BitmapBase::SetAllBits;
    void SetAllBits(bool value, IOTracker& iot) override;
    void Dump(std::ostream& os) const override;
    const uint32_t* GetBounds(uint32_t segment, uint32_t& numBits) const override;
    bool TestBit(uint32_t bitOffset) const override;

    // Makes the segment the loaded one. A failed read leaves no segment loaded,
    // so nothing unread is ever written back.
    StatusCode LoadSegment(uint32_t segment) const;
    uint32_t GetLoadedSegment() const { return loadedSegment; }

private:
    StatusCode WriteLoaded(uint32_t blockOffset, IOTracker& iot, bool own);
    StatusCode LoadOrFillSegment(uint32_t segment);

    mutable uint32_t loadedSegment = NoSegment;
    mutable uint32_t cacheBits = 0;  // bits of the loaded segment
    mutable std::vector<uint32_t> words;  // one segment
};

// ---- the update bitmaps ----

class Abub : private Uncopyable
{
public:
    static constexpr uint32_t NumBitsPerSegment = BitmapBase::BitsPerSegment;

    Abub(uint32_t lun, uint32_t partition);
    virtual ~Abub();

    // 0: found in the store; 1: created now (also when the store refused it:
    // then there is no bitmap); 2: created while the pack loads, all flagged.
    uint32_t Initialise(BitmapBase::OpType opType, bool flagAll, IOTracker& iot);
    void Destroy(IOTracker& iot);
    void Remap(uint32_t newPartition, IOTracker& iot);

    virtual void FlagUpdatesAtLbaRange(const LbaRange& range, IOTracker& iot);
    virtual bool HasBlockChanged(uint64_t& lba);
    virtual bool GetNextSetFlag(uint32_t segment, uint32_t startPos, uint32_t& foundPos, uint64_t& lba,
                                uint32_t& numBlocks);
    virtual bool GetNextFlag(uint32_t segment, uint32_t pos, uint64_t& lba) const;
    virtual void BlocksAreDone(const LbaRange& range, bool changed, IOTracker& iot);
    virtual std::string GetSubTypeStr() const = 0;
    virtual void Dump(std::ostream& out) const;
    virtual void DumpMini(std::ostream& out) const;
    virtual void Validate(std::ostream& out, bool verbose) const;
    virtual void ValidateSegment(uint32_t segment, std::ostream& out, IOTracker& iot) const;
    virtual uint32_t Bit2Block(uint32_t bit) const = 0;
    virtual uint32_t Block2Bit(const uint32_t& block) const = 0;
    virtual uint32_t NumBits2NumBlocks(uint32_t n) const = 0;
    virtual uint32_t NumBlocks2NumBits(const uint32_t& n) const = 0;
    virtual uint64_t GetLbaFromOffsetInRange(const uint32_t& offset) const = 0;
    virtual uint32_t GetOffsetInRangeFromLba(const uint64_t& lba) const = 0;
    virtual uint32_t GetNumBlocksInRange() const = 0;

    // One bit cleared, its segment's count with it; the caller holds the lock.
    bool ClearFlag(uint32_t bit, IOTracker& iot);
    void SetAllFlags(IOTracker& iot);
    void ClearAllFlags(IOTracker& iot);
    int32_t MakeBitmapPaged();
    int32_t MakeBitmapLoaded();
    void LockExtending(IOTracker& iot);
    void LockReleaseExtending();
    void GetNumUpdatesInSegments(std::vector<uint32_t>& out) const;

    uint32_t GetLun() const { return lun; }
    uint32_t GetPartition() const { return partition; }
    uint64_t GetCreationStamp() const { return creationStamp; }
    uint64_t GetBlockBeingChecked() const { return blockBeingChecked; }
    bool HasBitmap() const { return bitmap != nullptr; }
    const BitmapBase* GetBitmap() const { return bitmap; }
    const BitmapActivityTracker& GetActivityTracker() const { return activityTracker; }
    ExtendingLockObject& GetLock() { return lock; }

protected:
    // Under the lock: grows the bitmap to the map's present size. The store's
    // run is extended first; when it cannot be, bits and run stay as they were
    // and the next mapping update tries again.
    // False when the store refused the run.
    bool ExtendToMap(const char* what, IOTracker& iot);
    void ShrinkToMap();
    uint32_t BitsOfMap() const { return NumBlocks2NumBits(GetNumBlocksInRange()); }

    BitmapBase* bitmap = nullptr;
    BitmapActivityTracker activityTracker;
    ExtendingLockObject lock;
    ClusterScavenger& scavenger;
    uint32_t lun;
    uint32_t partition;
    AbubStore& store;
    uint64_t blockBeingChecked = 0;
    uint64_t creationStamp;
};

// Bits over the blocks of a list of host LBA ranges, in map order.
class Cabub : public Abub
{
public:
    enum UpdateType : uint32_t {
        UpdateType_CodeUnused = 0,
        UpdateType_SameSize = 1,
        UpdateType_Extended = 2,
        UpdateType_Shrunk = 3,
        UpdateType_EOR = 4,
    };

    Cabub(uint32_t lun, uint32_t partition, const LbaRangesList& ranges);

    void Dump(std::ostream& out) const override;
    uint64_t GetLbaFromOffsetInRange(const uint32_t& offset) const override;
    uint32_t GetOffsetInRangeFromLba(const uint64_t& lba) const override;
    uint32_t GetNumBlocksInRange() const override;

    LbaRangesList GetBlock2BitMapping() const { return block2BitMap; }
    UpdateType UpdateBlock2BitMapping(const LbaRangesList& ranges);
    void LockAndUpdateBlock2BitMapping(const LbaRangesList& ranges, IOTracker& iot);

protected:
    LbaRangesList block2BitMap;
};

// NTFS and HFS+ allocation bitmaps: one bit per block.
class Bbub : public Cabub
{
public:
    using Cabub::Cabub;

    void BlocksAreDone(const LbaRange& range, bool changed, IOTracker& iot) override;
    std::string GetSubTypeStr() const override { return "Bbub"; }
    uint32_t Bit2Block(uint32_t bit) const override { return bit; }
    uint32_t Block2Bit(const uint32_t& block) const override { return block; }
    uint32_t NumBits2NumBlocks(uint32_t n) const override { return n; }
    uint32_t NumBlocks2NumBits(const uint32_t& n) const override { return n; }
};

// A FAT32 FAT: one bit per cluster-sized group of FAT blocks, walked in units.
class Fcub : public Cabub
{
public:
    Fcub(uint32_t lun, uint32_t partition, uint32_t blocksPerBit, const LbaRangesList& ranges);

    void FlagUpdatesAtLbaRange(const LbaRange& range, IOTracker& iot) override;
    bool HasBlockChanged(uint64_t& lba) override;
    bool GetNextSetFlag(uint32_t segment, uint32_t startPos, uint32_t& foundPos, uint64_t& lba,
                        uint32_t& numBlocks) override;
    bool GetNextFlag(uint32_t segment, uint32_t pos, uint64_t& lba) const override;
    void BlocksAreDone(const LbaRange& range, bool changed, IOTracker& iot) override;
    std::string GetSubTypeStr() const override { return "Fcub"; }
    uint32_t Bit2Block(uint32_t bit) const override { return bit * blocksPerBit; }
    uint32_t Block2Bit(const uint32_t& block) const override { return block / blocksPerBit; }
    uint32_t NumBits2NumBlocks(uint32_t n) const override { return n * blocksPerBit; }
    uint32_t NumBlocks2NumBits(const uint32_t& n) const override { return (n + blocksPerBit - 1) / blocksPerBit; }

    uint32_t GetNumBlocksInCluster(const uint64_t& lba) const;
    // FAT blocks walked per step: those describing 16 MiB of host data; 0
    // below 8 blocks per bit, which the scavenger skips.
    static uint32_t UnitOfWork(uint32_t blocksPerBit);
    uint32_t GetUnitOfWork() const { return unitOfWork; }
    const LbaRange& GetActiveCluster() const { return activeCluster; }

private:
    uint32_t blocksPerBit;
    LbaRange activeCluster;
    uint32_t unitOfWork = 0;
    bool changedInCluster = false;
};

// Ext2/3 block bitmaps, located through the volume's locator.
class Ebub : public Abub
{
public:
    Ebub(uint32_t lun, uint32_t partition, const uint32_t& numBlocks);

    void BlocksAreDone(const LbaRange& range, bool changed, IOTracker& iot) override;
    std::string GetSubTypeStr() const override { return "Ebub"; }
    uint32_t Bit2Block(uint32_t bit) const override { return bit; }
    uint32_t Block2Bit(const uint32_t& block) const override { return block; }
    uint32_t NumBits2NumBlocks(uint32_t n) const override { return n; }
    uint32_t NumBlocks2NumBits(const uint32_t& n) const override { return n; }
    uint64_t GetLbaFromOffsetInRange(const uint32_t& offset) const override;
    uint32_t GetOffsetInRangeFromLba(const uint64_t& lba) const override;
    uint32_t GetNumBlocksInRange() const override { return numBlocks; }

    void LockAndUpdate(uint32_t newNumBlocks, IOTracker& iot);
    const Ext2BitmapLocator& GetLocator() const { return locator; }

private:
    Ext2BitmapLocator locator;
    uint32_t numBlocks;
};

#endif
