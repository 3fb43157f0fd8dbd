#include "hostfs/Ext2BitmapLocator.h"

#include <algorithm>

#include "host/LuAccessor.h"
#include "util/Trace.h"

namespace {

bool isPowerOf(uint32_t g, uint32_t base)
{
    uint64_t p = base;
    while (p < g)
        p *= base;
    return p == g;
}

// Groups 0, 1 and the powers of 3, 5 and 7 hold a copy under the sparse rule.
bool sparseHasCopy(uint32_t g) { return g <= 1 || isPowerOf(g, 3) || isPowerOf(g, 5) || isPowerOf(g, 7); }

}  // namespace

StatusCode Ext2BitmapLocator::ReadLun(uint32_t lun, uint64_t lba, uint8_t* data, uint32_t bytes)
{
    return LuAccessor(lun).Read(DataBuffer{bytes, data}, lba);
}

Ext2BitmapLocator::Ext2BitmapLocator(const unsigned long& lun, const uint64_t& volumeFirstLba, const Ext2SuperBlock& sb,
                                     const Reader& read)
    : m_lun(uint32_t(lun)), m_volumeFirstLba(volumeFirstLba)
{
    Reconfigure(sb, read);
}

void Ext2BitmapLocator::Reconfigure(const Ext2SuperBlock& sb, const Reader& read)
{
    m_backupGroups.clear();
    if (!sb.IsValid()) {
        m_bpfs = m_firstDataBlock = m_blocksPerGroup = m_backupOverhead = 0;
        return;
    }
    m_bpfs = sb.GetNumBlocksInAllocBlock();
    m_firstDataBlock = sb.GetFirstDataBlock();
    m_blocksPerGroup = sb.GetNumAllocBlocksInGroup();
    m_backupOverhead = sb.GetNumAllocBlocksInBackupSpace();

    const uint64_t gdtLba = m_volumeFirstLba + sb.GetBlockOffsetOfGdt();
    const uint32_t gdtBlocks = sb.GetNumBlocksInGdt();
    const uint32_t groups = sb.GetNumGroups();
    uint8_t piece[GdtPieceBlocks * 512];
    uint32_t group = 0;
    for (uint32_t offset = 0; offset < gdtBlocks && group < groups; offset += GdtPieceBlocks) {
        const uint64_t lba = gdtLba + offset;
        const StatusCode rc = read(m_lun, lba, piece, sizeof piece);
        if (rc != StatusCode::Success) {
            csTraceAllError << "error loading GDT at LBA " << lba << ": code " << rc << "\n"
                            << "this means we cant tell where the bitmap is for the volume starting at LBA "
                            << m_volumeFirstLba << "\n";
            return;
        }
        // The last piece holds sectors past the table: they are no descriptors.
        for (unsigned d = 0; d < sizeof piece / sizeof(Ext2Gdr) && group < groups; ++d, ++group) {
            Ext2Gdr gdr;
            std::copy_n(piece + d * sizeof gdr, sizeof gdr, gdr.bytes);
            const uint32_t bitmap = gdr.GetBlockBitmap();
            if (bitmap == 0)
                break;
            const uint64_t start = m_firstDataBlock + uint64_t(group) * m_blocksPerGroup;
            const bool sparse = sparseHasCopy(group);
            if (bitmap == start) {
                if (sparse)
                    csTraceVrbmFlow << "calculation says there should be a superblock copy at group " << group
                                    << "but there isnt: LBA is " << lba << "\n";
            } else if (bitmap == start + m_backupOverhead) {
                csTraceVrbmFlow << "Reconfigure" << " group " << group << " appears to have a superblock\n"
                                << "alloc block num of superblock is " << start << "\n";
                m_backupGroups.push_back(group);
                if (!sparse)
                    csTraceVrbmFlow << "calculation says it shouldnt!\n";
            } else {
                csTraceAllError << "Reconfigure" << " bitmap not at an expected location for group " << group
                                << ":\nthe gdr shows the bitmap at alloc block " << bitmap
                                << "\nthe beginning of the group is " << start << "\nand the overhead for backups is "
                                << m_backupOverhead << "\nLBA is " << lba << "\n";
                if (sparse)
                    csTraceVrbmFlow << "calculation says there should be a superblock copy at this group\n";
            }
        }
    }
    csTraceVrbmFlow << "Reconfigure" << " found " << m_backupGroups.size() << " copies\n";
}

bool Ext2BitmapLocator::BlockGroupHasBackup(unsigned group) const
{
    return std::binary_search(m_backupGroups.begin(), m_backupGroups.end(), uint32_t(group));
}

uint64_t Ext2BitmapLocator::GetLba(const unsigned long& index) const
{
    if (!IsValid())
        return NoLba;
    const uint64_t group = index / m_bpfs;
    uint64_t fsBlock = m_firstDataBlock + uint64_t(m_blocksPerGroup) * group;
    if (BlockGroupHasBackup(unsigned(group)))
        fsBlock += m_backupOverhead;
    return m_volumeFirstLba + uint64_t(m_bpfs) * fsBlock + index % m_bpfs;
}

uint64_t Ext2BitmapLocator::GetBlockOffset(const uint64_t& lba) const
{
    if (!IsValid())
        return NoLba;
    const uint64_t d = lba - m_volumeFirstLba;
    const uint64_t fsBlock = d / m_bpfs;
    const uint64_t group = (fsBlock - m_firstDataBlock) / m_blocksPerGroup;
    return d % m_bpfs + uint64_t(m_bpfs) * group;
}

bool Ext2BitmapLocator::IsBitmap(const LbaRange& range, LbaRange& bitmapRange) const
{
    if (range.numBlocks == 0 || !IsValid() || range.start < m_volumeFirstLba)
        return false;
    const uint64_t first = (range.start - m_volumeFirstLba) / m_bpfs;
    const uint64_t count = (range.numBlocks + m_bpfs - 1) / m_bpfs;
    for (uint64_t b = first; b < first + count; ++b) {
        if (b < m_firstDataBlock)
            continue;
        const uint64_t p = (b - m_firstDataBlock) % m_blocksPerGroup;
        const uint64_t g = (b - m_firstDataBlock) / m_blocksPerGroup;
        const bool backup = g <= UINT32_MAX && BlockGroupHasBackup(unsigned(g));
        if ((backup && p == m_backupOverhead) || (!backup && p == 0)) {
            const uint64_t bitmapFirst = m_volumeFirstLba + uint64_t(m_bpfs) * b;
            const uint64_t start = std::max(range.start, bitmapFirst);
            const uint64_t last = std::min(range.GetLastBlock(), bitmapFirst + m_bpfs - 1);
            bitmapRange = LbaRange(start, last - start + 1);
            return true;
        }
    }
    return false;
}

void Ext2BitmapLocator::Dump(std::ostream& os) const
{
    os << "there are " << m_backupGroups.size() << " copies of the superblock and GDT\n" << "block groups: ";
    for (uint32_t g : m_backupGroups)
        os << g << " ";
    os << "\n";
}
