#ifndef OVU_HOSTFS_EXT2BITMAPLOCATOR_H
#define OVU_HOSTFS_EXT2BITMAPLOCATOR_H

// Where an Ext2/3 volume's block bitmaps lie on its LUN. The bitmaps are
// numbered as one space of host blocks in group order: group g's bitmap holds
// indexes bpfs * g to bpfs * g + bpfs - 1.

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "hostfs/Ext2.h"
#include "include/LbaRange.h"
#include "include/StatusCode.h"

class Ext2BitmapLocator
{
public:
    // Reads bytes (whole blocks) of the LUN at a host LBA.
    using Reader = std::function<StatusCode(uint32_t lun, uint64_t lba, uint8_t* data, uint32_t bytes)>;
    // The LUN accessor's read.
    static StatusCode ReadLun(uint32_t lun, uint64_t lba, uint8_t* data, uint32_t bytes);

    static constexpr uint32_t GdtPieceBlocks = 8;
    // What GetLba and GetBlockOffset give without a geometry.
    static constexpr uint64_t NoLba = ~uint64_t(0);

    Ext2BitmapLocator() = default;
    // A superblock that Ext2SuperBlock::IsValid refuses leaves no geometry.
    Ext2BitmapLocator(const unsigned long& lun, const uint64_t& volumeFirstLba, const Ext2SuperBlock& sb,
                      const Reader& read = ReadLun);

    void Reconfigure(const Ext2SuperBlock& sb, const Reader& read = ReadLun);
    // Built from a superblock IsValid accepted.
    bool IsValid() const { return m_bpfs != 0 && m_blocksPerGroup != 0; }
    bool BlockGroupHasBackup(unsigned group) const;
    uint64_t GetLba(const unsigned long& index) const;
    uint64_t GetBlockOffset(const uint64_t& lba) const;
    bool IsBitmap(const LbaRange& range, LbaRange& bitmapRange) const;
    void Dump(std::ostream& os) const;

    uint64_t GetVolumeFirstLba() const { return m_volumeFirstLba; }
    uint32_t GetNumBlocksInAllocBlock() const { return m_bpfs; }
    uint32_t GetFirstDataBlock() const { return m_firstDataBlock; }
    uint32_t GetNumAllocBlocksInGroup() const { return m_blocksPerGroup; }
    // File-system blocks at the start of a group with a superblock and descriptor copy.
    uint32_t GetBackupOverhead() const { return m_backupOverhead; }
    const std::vector<uint32_t>& GetBackupGroups() const { return m_backupGroups; }

private:
    uint32_t m_lun = 0;
    uint64_t m_volumeFirstLba = 0;
    uint32_t m_bpfs = 0;
    uint32_t m_firstDataBlock = 0;
    uint32_t m_blocksPerGroup = 0;
    uint32_t m_backupOverhead = 0;
    std::vector<uint32_t> m_backupGroups;
};

#endif
