#ifndef OVU_RECLAIM_CLUSTERCHECK_H
#define OVU_RECLAIM_CLUSTERCHECK_H

// The cluster check: a developer's tool that compares, cluster by cluster,
// what a host volume's allocation map says with what the thin-provisioning
// map holds, and lists every cluster on which they disagree. It changes
// nothing: it reads the host's blocks and the map's entries only.
//
// Its listing and progress go to the process's standard output; the console's
// own stream gets the usage and format lines and the closing line.

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "include/StatusCode.h"

class AllocBlockParser;
class Ext2BitmapLocator;
class Ext2SuperBlock;

// Whether a volume is expected to have marked a cluster allocated without ever
// writing it (such clusters are never mapped, and no fault). Volumes that do
// no such thing use this base, which always answers false.
class SparseInitFinder
{
public:
    virtual ~SparseInitFinder() = default;
    virtual bool IsSparseInitExpected(const uint64_t& lba);
};

// An Ext2/3 volume leaves the reserved descriptor-table blocks of its backup
// groups unwritten. Each group it answers true for is named on standard output
// once, as long as the check goes through the groups in order.
class Ext2SparseInitFinder : public SparseInitFinder
{
public:
    static constexpr uint32_t NoGroup = ~uint32_t(0);

    // Neither is owned: both outlive the finder.
    Ext2SparseInitFinder(const Ext2SuperBlock* superBlock, const Ext2BitmapLocator* locator)
        : mSuperBlock(superBlock), mLocator(locator)
    {
    }
    bool IsSparseInitExpected(const uint64_t& lba) override;

    static uint32_t lastReportedGroup() { return sLastReported.load(std::memory_order_relaxed); }
    static void forgetReportedGroupForTest() { sLastReported.store(NoGroup, std::memory_order_relaxed); }

private:
    const Ext2SuperBlock* mSuperBlock;
    const Ext2BitmapLocator* mLocator;
    static std::atomic<uint32_t> sLastReported;
};

// One allocation-map block at host LBA blockLba, block `index` of `numBlocks`
// (for the progress line): every run of its units compared with the map, the
// disagreements listed on out. The read error's status, else Success.
StatusCode ProcessBlock(uint32_t lun, uint32_t blocksPerCluster, const uint32_t& index, const uint32_t& numBlocks,
                        const uint64_t& blockLba, AllocBlockParser& parser, SparseInitFinder& finder,
                        const uint64_t& partitionEnd, std::ostream& out);

// "clustercheck <lun> <partition>".
int ClusterCheckCommandHandler(int argc, char** argv, std::ostream& out);

// The OS priority the check runs at: one step below the scavenger's task.
constexpr int ClusterCheckTaskPriority = 124;

#endif
