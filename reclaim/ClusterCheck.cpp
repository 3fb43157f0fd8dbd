/*
 * Compares a volume's own allocation map with the lookup table's entries and prints each stretch
 * where the two differ. The command handler checks its arguments, takes the locks and passes the
 * volume to checkVolume, which copies the map's layout and feeds the map's blocks one by one to
 * ProcessBlock. There a block is read from the LUN, the parser cuts it into runs of equal state,
 * and the entries of each run are fetched and compared. Two atomics outlive a single command: the
 * last percentage printed and the last block group named, both kept to avoid repeating a line.
 */
#include "reclaim/ClusterCheck.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "cat/catlookuptable/LunDelete.h"
#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "include/AssertReport.h"
#include "mgmt/ConsoleNumber.h"
#include "platform/OSWrappers.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

// Starts at a value no group can have, since IsSparseInitExpected rejects group numbers from
// NoGroup up, so group 0 is named too.
std::atomic<uint32_t> Ext2SparseInitFinder::sLastReported{Ext2SparseInitFinder::NoGroup};

namespace {

// Has to stay a power of two: readEntries rounds addresses down with the mask kCluster - 1.
constexpr uint64_t kCluster = 8;  // blocks of a map cluster
// Clusters read from the map at once: a batch holds a few more.
constexpr uint64_t kPieceClusters = 4096;

std::atomic<uint32_t> gLastPercent{0};

// The stream's format as it was, put back when the scope ends; meanwhile hex
// numbers show their base.
class FormatScope
{
public:
    // The flags are saved in the initialiser list, before the body sets showbase, so the
    // destructor puts back the caller's state and not the changed one.
    explicit FormatScope(std::ostream& os) : mOs(os), mFlags(os.flags()), mFill(os.fill())
    {
        mOs << std::showbase;
    }
    ~FormatScope()
    {
        mOs.flags(mFlags);
        mOs.fill(mFill);
    }
    // A copy would restore the stream a second time, at the end of a different scope.
    FormatScope(const FormatScope&) = delete;
    FormatScope& operator=(const FormatScope&) = delete;

private:
    std::ostream& mOs;
    std::ios_base::fmtflags mFlags;
    char mFill;
};

// The code comes from an entry's hash key field. A value outside the listed ones gives empty text,
// so the listing line then simply ends after the bar.
const char* codeText(uint8_t code)
{
    switch (code) {
    case CATEntry::NeverWritten:
        return "never used";
    case CATEntry::HostWritten:
        return "allocated";
    case CATEntry::ClearedByOverwrite:
        return "reused";
    case CATEntry::ClearedByReclaim:
        return "freed";
    case CATEntry::Relocated:
        return "moved by dcm";
    default:
        return "";
    }
}

void usage(std::ostream& out) { out << "clustercheck <lun> <partition>\n"; }

// Whether the map holds anything for [start, end) of the LUN.
bool mapHoldsRun(uint32_t lun, uint64_t start, uint64_t end)
{
    // The cursor goes in as the place to start from and is read back afterwards as the place of
    // the run that was found.
    ActiveCATEntries cursor;
    cursor.lun = lun;
    cursor.startLba = start;
    cursor.length = 0;
    IOTracker ro(IOTracker::READ_ONLY);
    const bool found = CATManager::GetInstance()->getCATLookupTable().FindCATEntryRuns(cursor, end, ro);
    (void)ro.commit();
    // A run found beyond the range or on another LUN does not count, nor does one with less than a
    // whole cluster before end. With end 1000, a run at 992 counts and one at 996 does not.
    return found && cursor.lun == lun && cursor.startLba + kCluster <= end;
}

// The entries of the clusters [start, start + blocks) touches, read in pieces
// a batch holds; false (the status in rc) when a read failed.
bool readEntries(uint32_t lun, uint64_t start, uint64_t blocks, std::vector<CATEntry>& entries, StatusCode& rc)
{
    CATManager* catm = CATManager::GetInstance();
    // One buffer serves all the pieces; the entries are copied out of it before the next piece is
    // read.
    std::unique_ptr<WriteCATEntries> buffer(new WriteCATEntries);
    const uint64_t end = start + blocks;
    for (uint64_t at = start; at < end;) {
        // Rounding down first keeps a piece within 4096 clusters. From 1003 the piece ends at 1000
        // + 32768 = 33768; counted from 1003 itself it would end at 33771 and touch 4097 clusters.
        // Later pieces start on a cluster boundary, so no cluster is read twice.
        const uint64_t pieceEnd = std::min(end, (at & ~(kCluster - 1)) + kPieceClusters * kCluster);
        CATEntries batch;
        batch.entryBuffer = buffer.get();
        unsigned long long lba = at;
        unsigned long count = 0;
        IOTracker ro(IOTracker::READ_ONLY);
        rc = catm->ClusterRangeGet(lun, lba, uint32_t(pieceEnd - at), batch, count, ro);
        // Entries of earlier pieces stay in the vector after a failure, so the caller must look at
        // the status before using them.
        if (rc != StatusCode::Success) {
            (void)ro.commit();
            return false;
        }
        // Appended in address order: ProcessBlock derives a cluster's address from its index in
        // the vector.
        for (unsigned long i = 0; i < count; ++i)
            entries.push_back(batch.entry(uint32_t(i)));
        // Nothing was changed: nothing is written back.
        (void)catm->CATEntryComplete(batch, ro, false);
        (void)ro.commit();
        at = pieceEnd;
    }
    return true;
}

void printProgress(const uint32_t& index, const uint32_t& numBlocks)
{
    // Widened before the multiplication, which would overflow 32 bits from index 42949673 on.
    // Index 100 of 1000 gives 10 and prints; 101 to 109 give 10 again and stay silent because of
    // gLastPercent. A small map may skip the tens: three blocks give 0, 33 and 66, and nothing is
    // printed.
    const uint32_t p = numBlocks == 0 ? 0 : uint32_t(uint64_t(index) * 100 / numBlocks);
    if (p % 10 == 0 && p != gLastPercent.load(std::memory_order_relaxed)) {
        std::cout << "clustercheck " << std::dec << p << "% done\n";
        gLastPercent.store(p, std::memory_order_relaxed);
    }
}

}  // namespace

bool SparseInitFinder::IsSparseInitExpected(const uint64_t&) { return false; }

bool Ext2SparseInitFinder::IsSparseInitExpected(const uint64_t& lba)
{
    const Ext2BitmapLocator& l = *mLocator;
    const uint32_t bpfs = l.GetNumBlocksInAllocBlock();
    if (!l.IsValid() || lba < l.GetVolumeFirstLba())
        return false;
    // Cannot wrap, as addresses below the volume's first were turned away above.
    const uint64_t offset = lba - l.GetVolumeFirstLba();
    // The clusters of a run start on its first file-system block and then
    // every 8 blocks: inside a block of more than 8, not on its start.
    if (offset % std::min<uint32_t>(bpfs, kCluster) != 0)
        reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__,
                              "GetHlbaAsUintX(blockOffsetIntoVol) % ext2BitmapLocator.numBlocksInAllocBlock",
                              offset % std::min<uint32_t>(bpfs, kCluster), OVU_ASSERT_RELATION, "==", "0", 0);
    const uint64_t fsBlock = offset / bpfs;
    if (fsBlock < l.GetFirstDataBlock())
        return false;
    // Groups are counted from the first data block. For example, with 2 blocks per file-system
    // block, first data block 1 and 8192 blocks in a group, offset 16400 is file-system block
    // 8200, so 8199 in the data: group 1, block 7 of it.
    const uint64_t inData = fsBlock - l.GetFirstDataBlock();
    const uint64_t group = inData / l.GetNumAllocBlocksInGroup();
    // The range test comes first, so the narrowing cast cannot turn a huge group number into a
    // small valid one.
    if (group >= NoGroup || !l.BlockGroupHasBackup(unsigned(group)))
        return false;
    const uint64_t r = inData % l.GetNumAllocBlocksInGroup();
    const uint32_t sbBpfs = mSuperBlock->GetNumBlocksInAllocBlock();
    // The first file-system block after the descriptor table, counted from the group's start. With
    // 8 blocks per file-system block, a table at offset 8 that is 16 blocks long gives 1 + 2 = 3,
    // so blocks 0 to 2 of the group are not excused.
    const uint64_t firstReserved = mSuperBlock->GetBlockOffsetOfGdt() / sbBpfs + mSuperBlock->GetNumBlocksInGdt() / sbBpfs;
    if (r > l.GetBackupOverhead() || r < firstReserved)
        return false;
    if (uint32_t(group) != sLastReported.load(std::memory_order_relaxed)) {
        std::cout << " block group " << std::dec << group << " has some expected sparse initialisation\n";
        sLastReported.store(uint32_t(group), std::memory_order_relaxed);
    }
    return true;
}

// Only a failure to read the allocation block itself is returned. Disagreements and failed entry
// reads are listed and the walk goes on with the next run, so Success does not mean that the two
// views match.
StatusCode ProcessBlock(uint32_t lun, uint32_t blocksPerCluster, const uint32_t& index, const uint32_t& numBlocks,
                        const uint64_t& blockLba, AllocBlockParser& parser, SparseInitFinder& finder,
                        const uint64_t& partitionEnd, std::ostream& out)
{
    printProgress(index, numBlocks);
    const AlignmentManager* am = AlignmentManager::GetInstance();
    uint8_t data[LogicalBlock::StandardSize];
    const StatusCode read = LuAccessor(lun).Read(DataBuffer{sizeof data, data}, blockLba);
    if (read != StatusCode::Success) {
        const uint64_t internal = am->GetAdjustedLba(lun, blockLba);
        out << "error reading from (ovu) lba " << std::hex << internal << " (" << std::dec << internal << ")"
            << " status " << read << "\n";
        return read;
    }

    parser.SetAllocBlockAddr(blockLba, data);
    // The line naming the block is printed once, before its first disagreement; a block that
    // agrees throughout prints none.
    bool named = false;
    for (uint32_t u = 0; u < parser.GetNumAllocUnitsInBlock();) {
        uint32_t units = 0;
        uint32_t busy = 0;
        parser.GetNextAuRun(u, units, busy);
        // An empty run would leave u where it is and the loop would never end.
        if (units == 0)
            break;
        const uint64_t hostStart = parser.GetLBAFromBlockAndAun(blockLba, u);
        uint64_t blocks = uint64_t(units) * blocksPerCluster;
        if (hostStart >= partitionEnd)
            break;
        // The map may describe units past the partition's end. With the end at 10000, a run of 4
        // units of 8 blocks at 9984 would reach 10016 and is cut to 16 blocks; nothing after it is
        // looked at.
        const bool last = hostStart + blocks > partitionEnd;
        if (last)
            blocks = partitionEnd - hostStart;
        const bool allocated = busy != 0;
        // The lookup table is asked with the adjusted address, while the partition's end and the
        // finder work with the host's.
        const uint64_t start = am->GetAdjustedLba(lun, hostStart);

        // One lookup settles a run the table knows nothing of: a free run agrees silently, an
        // allocated one gets a single line instead of one for each cluster.
        if (!mapHoldsRun(lun, start, start + blocks)) {
            if (allocated)
                out << std::dec << units << " clusters @ lba " << std::hex << start
                    << " not initialised in clt but allocated in fs" << std::endl;
        } else {
            std::vector<CATEntry> entries;
            StatusCode rc = StatusCode::Success;
            if (!readEntries(lun, start, blocks, entries, rc)) {
                out << "error getting CAT entry @ lba " << std::hex << hostStart << " (" << std::dec << hostStart
                    << ") status " << rc << std::endl;
            }
            // The status is tested here too, so the partial entries of a failed read are not
            // compared.
            for (uint64_t i = 0; i < entries.size() && rc == StatusCode::Success; ++i) {
                const CATEntry& e = entries[i];
                const bool held = !e.MapsNothing();
                // Past the first test the two views differ, so an allocated cluster here is one
                // without a mapping, the only kind the finder can excuse.
                if (held == allocated || (allocated && finder.IsSparseInitExpected(hostStart + kCluster * i)))
                    continue;
                if (!named) {
                    out << "from block " << std::hex << std::showbase << blockLba << std::endl;
                    named = true;
                }
                out << "au " << std::dec << u << " num units " << units << std::endl;
                // Here i counts map clusters of 8 blocks from the run's start, not file-system
                // units: with start 80000 (0x13880), cluster 5 is at 80040 (0x138a8).
                out << "cluster " << std::dec << i << " @ lba " << std::hex << start + kCluster * i << " "
                    << (allocated ? "" : "not ") << "alloc in fs " << (held ? "" : "not ") << "alloc in clt "
                    << ": timestamp " << std::dec << unsigned(e.GetTimestamp()) << " hashkey "
                    << unsigned(e.GetHashTick()) << " | " << codeText(e.GetHashKey()) << std::endl;
            }
        }
        u += units;
        if (last)
            break;
    }
    return StatusCode::Success;
}

namespace {

// The check of a volume whose ABUB the caller holds under the container's lock.
StatusCode checkVolume(uint32_t lun, uint32_t partition, Abub& abub, uint64_t partitionEnd,
                       uint64_t firstCluster, uint32_t blocksPerCluster, std::ostream& out)
{
    FilesystemManager* fsm = FilesystemManager::GetInstance();
    FilesystemManager::ParserHold parser = fsm->GetParser(lun, partition, firstCluster, abub, blocksPerCluster);
    const Cabub* cabub = dynamic_cast<const Cabub*>(&abub);
    const Ebub* ebub = dynamic_cast<const Ebub*>(&abub);
    const bool ext2 = fsm->GetVolumeFormat(lun, partition) == FilesystemManager::FsFormat_Ext2;
    // Each format needs its own kind of update bitmap. Testing the casts here lets the code below
    // use cabub or ebub without another null test.
    if (!parser || (ext2 ? ebub == nullptr : cabub == nullptr)) {
        out << "this volume has no allocation map to check\n";
        return StatusCode::NotFound;
    }
    // Copies taken under the bitmap's own lock: a host write may replace its
    // mapping meanwhile.
    uint32_t total = 0;
    StatusCode rc = StatusCode::Success;
    if (!ext2) {
        LbaRangesList ranges;
        {
            // Held only for the copying, not during the slow reading of blocks that follows.
            ExtendingLockObject::SharedLockInstance hold(&abub.GetLock());
            ranges = cabub->GetBlock2BitMapping();
            total = abub.GetNumBlocksInRange();
        }
        SparseInitFinder none;
        const AlignmentManager* am = AlignmentManager::GetInstance();
        uint32_t index = 0;
        for (const LbaRange& r : ranges) {
            const uint64_t internal = am->GetAdjustedLba(lun, r.start);
            std::cout << "bitmap or FAT extent at (ovu) lba " << std::hex << internal << " (" << std::dec << internal
                      << ")" << " blocks " << std::hex << r.numBlocks << " (" << std::dec << r.numBlocks << ")"
                      << std::endl;
            // The index runs on across the extents, so progress covers the whole map: with extents
            // of 100 and 50 blocks, the second starts at index 100 of 150, or 66%.
            for (uint64_t b = 0; b < r.numBlocks && rc == StatusCode::Success; ++b, ++index)
                rc = ProcessBlock(lun, blocksPerCluster, index, total, r.start + b, *parser.get(), none,
                                  partitionEnd, std::cout);
            if (rc != StatusCode::Success)
                break;
        }
        return rc;
    }
    // The lambda lets locator be const while it and total are taken under one hold of the lock, so
    // they belong together.
    const Ext2BitmapLocator locator = [&] {
        ExtendingLockObject::SharedLockInstance hold(&abub.GetLock());
        total = abub.GetNumBlocksInRange();
        return ebub->GetLocator();
    }();
    Ext2SuperBlock superBlock;
    if (!fsm->CopyExt2SuperBlock(lun, partition, superBlock)) {
        out << "this volume has no allocation map to check\n";
        return StatusCode::NotFound;
    }
    // The finder keeps pointers to both locals, which are declared before it and so outlive it.
    Ext2SparseInitFinder finder(&superBlock, &locator);
    for (uint32_t i = 0; i < total && rc == StatusCode::Success; ++i) {
        const uint64_t lba = locator.GetLba(i);
        rc = ProcessBlock(lun, blocksPerCluster, i, total, lba, *parser.get(), finder, partitionEnd, std::cout);
    }
    return rc;
}

}  // namespace

// Returns 0 on every path; the outcome is told only by the text printed.
int ClusterCheckCommandHandler(int argc, char** argv, std::ostream& out)
{
    CATLookupTable& clt = CATManager::GetInstance()->getCATLookupTable();
    PartitionManager* pm = PartitionManager::GetInstance();
    FilesystemManager* fsm = FilesystemManager::GetInstance();
    uint32_t lun = 0;
    uint32_t partition = 0;
    // The order matters: the argument count guards argv, and the LUN's range is tested before the
    // LUN is used in a lookup.
    if (argc != 3 || !ParseConsoleNumber32(argv[1], lun) || !ParseConsoleNumber32(argv[2], partition) ||
        lun >= CATLookupTable::MAX_LUNS || !clt.HasLunBeenUsed(lun) || partition >= pm->GetNumPartitions(lun) ||
        !fsm->HasVolume(lun, partition)) {
        usage(out);
        return 0;
    }
    FormatScope format(out);
    switch (fsm->GetVolumeFormat(lun, partition)) {
    case FilesystemManager::FsFormat_Ntfs:
    case FilesystemManager::FsFormat_HfsPlus:
    case FilesystemManager::FsFormat_Fat32:
    case FilesystemManager::FsFormat_Ext2:
        break;
    default:
        out << "the format of this volume is not supported by this tool\n";
        return 0;
    }
    if (Trace::IsEnabled() && coutTrace.IsTracing())
        coutTrace << "clustercheck executing for lun " << std::dec << lun << " partition " << partition << std::endl;

    // checkVolume lists on std::cout, so that stream needs its own scope. Should out be the same
    // stream, the scopes end in reverse order and the first saved format is the one that remains.
    FormatScope listing(std::cout);
    StatusCode rc = StatusCode::Success;
    {
        TaskPriorityScope priority(ClusterCheckTaskPriority);
        const uint64_t start = pm->GetFirstBlockOfPartition(lun, partition);
        // One past the partition's last block: a start of 63 and 1000 blocks give 1063.
        const uint64_t end = start + pm->GetNumBlocksInPartition(lun, partition);
        const uint64_t firstCluster = fsm->GetFirstCluster(lun, partition, start);
        const uint32_t blocksPerCluster = fsm->GetNumBlocksInCluster(lun, partition);
        AbubContainer* abubs = AbubContainer::GetInstance();
        // A LUN deletion holds the lookup table's lock while it takes the
        // container's, and the check takes them the other way round: holding
        // the deletion's own lock first makes the two wait for each other whole.
        ExtendingLockObject::SharedLockInstance noDeletion(&LunDelete::GetInstance()->eLunDelCtrlLock);
        // Shared for the whole check: no update bitmap comes or goes meanwhile.
        abubs->LockShared();
        if (abubs->HasAbubNoLock(lun, partition)) {
            rc = checkVolume(lun, partition, abubs->GetAbub(lun, partition), end, firstCluster, blocksPerCluster,
                             out);
        } else {
            out << "this volume has no allocation map to check\n";
            rc = StatusCode::NotFound;
        }
        // Released by hand: a return added between LockShared and here would leave the container
        // locked.
        abubs->LockRelease();
    }
    // Otherwise the reason has already been printed, by checkVolume, ProcessBlock or the branch
    // above.
    if (rc == StatusCode::Success)
        out << "clustercheck complete\n";
    return 0;
}
