#include "hostfs/Ext2.h"

#include <cstring>
#include <iomanip>

#include "util/Trace.h"

Guid Ext2SuperBlock::GetUuid() const
{
    Guid g;
    std::memcpy(g.bytes, bytes + 104, Guid::Bytes);
    return g;
}

bool Ext2SuperBlock::IsValid() const
{
    const uint32_t size = GetBlockSize();
    const uint32_t perGroup = GetNumAllocBlocksInGroup();
    if (size != 0 && size <= MaxBlockSize && perGroup != 0 && perGroup <= uint64_t(8) * size &&
        GetBlocksCount() > GetFirstDataBlock())
        return true;
    csTraceAllError << "Ext2/3 superblock refused: block size " << size << ", blocks per group "
                    << GetNumAllocBlocksInGroup() << ", blocks " << GetBlocksCount() << ", first data block "
                    << GetFirstDataBlock() << "\n";
    return false;
}

bool Ext2SuperBlock::FitsPartition(uint64_t numBlocks) const
{
    if (GetNumBlocksInVolume() <= numBlocks && GetNumBlocksInBitmap() <= UINT32_MAX)
        return true;
    csTraceAllError << "Ext2/3 superblock refused: " << GetNumBlocksInVolume() << " blocks in a partition of "
                    << numBlocks << " blocks\n";
    return false;
}

uint32_t Ext2SuperBlock::GetNumGroups() const
{
    const uint32_t perGroup = GetNumAllocBlocksInGroup();
    const uint64_t blocks = GetBlocksCount() - uint64_t(GetFirstDataBlock());
    return uint32_t((blocks + perGroup - 1) / perGroup);
}

uint32_t Ext2SuperBlock::GetNumAllocBlocksInBackupSpace() const
{
    const uint32_t bpfs = GetNumBlocksInAllocBlock();
    return 1 + (GetNumBlocksInGdt() + bpfs - 1) / bpfs + GetReservedGdtBlocks();
}

bool Ext2SuperBlock::HasImportantDifferences(const Ext2SuperBlock& other) const
{
    return GetBlocksCount() != other.GetBlocksCount() || GetNumAllocBlocksInGroup() != other.GetNumAllocBlocksInGroup() ||
           le32(24) != other.le32(24) || GetReservedGdtBlocks() != other.GetReservedGdtBlocks();
}

std::string Ext2SuperBlock::GetVolumeName() const
{
    const char* name = reinterpret_cast<const char*>(bytes + 120);
    return std::string(name, strnlen(name, 16));
}

void Ext2SuperBlock::Dump(std::ostream& os) const
{
    const auto flags = os.flags();
    const auto width = os.width();
    const char fill = os.fill(' ');
    auto line = [&os](const char* label, const auto& value) {
        os << std::left << std::setw(25) << label << std::right << std::setw(12) << std::dec << value << "\n";
    };
    os << "Ext2/3\n";
    line("Creator OS ", GetCreatorOs() == 0 ? "Linux" : "Unsupported");
    line("Alloc block size (bytes)", GetBlockSize());
    line("Alloc blocks per group ", GetNumAllocBlocksInGroup());
    line("Total Alloc blocks ", GetBlocksCount());
    if (IsValid()) {
        line("Total groups ", GetNumGroups());
        line("Num Alloc Blocks in Superblock/GDT ", GetNumAllocBlocksInBackupSpace());
    }
    os.flags(flags);
    os.width(width);
    os.fill(fill);
}

bool operator==(const Ext2SuperBlock& a, const Ext2SuperBlock& b) { return std::memcmp(a.bytes, b.bytes, 512) == 0; }

std::ostream& operator<<(std::ostream& os, const Ext2SuperBlock& s)
{
    s.Dump(os);
    return os;
}
