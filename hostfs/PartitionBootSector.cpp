#include "hostfs/PartitionBootSector.h"

#include <cstring>
#include <iomanip>
#include <string>

#include "hostfs/MasterBootRecord.h"
#include "util/Trace.h"

namespace {

// Label left in 30 columns, value right in 20, with the stream state restored.
class DumpLines
{
public:
    explicit DumpLines(std::ostream& os) : m_os(os), m_fill(os.fill(' ')), m_flags(os.flags()),
        m_width(os.width()), m_precision(os.precision()) {}
    ~DumpLines()
    {
        m_os.fill(m_fill);
        m_os.flags(m_flags);
        m_os.width(m_width);
        m_os.precision(m_precision);
    }
    template <class T>
    void line(const char* label, const T& value, const char* tail = "\n")
    {
        m_os << std::left << std::setw(30) << label << std::right << std::setw(20) << value << tail;
    }

private:
    std::ostream& m_os;
    char m_fill;
    std::ios_base::fmtflags m_flags;
    std::streamsize m_width;
    std::streamsize m_precision;
};

std::string oemId(const CommonBootSector& s) { return std::string(reinterpret_cast<const char*>(s.bytes + 3), 8); }

}  // namespace

uint64_t Fat32PartitionBootSector::GetFirstLbaOfFat(uint64_t partitionStart, unsigned n) const
{
    return partitionStart + GetNumReservedBlocks() + (n == 0 ? 0 : uint64_t(GetNumBlocksPerFat()));
}

uint64_t Fat32PartitionBootSector::GetBlockOffsetOfFirstCluster() const
{
    return GetNumReservedBlocks() + uint64_t(GetNumFats()) * GetNumBlocksPerFat();
}

bool Fat32PartitionBootSector::IsFatTypeValid() const { return std::memcmp(bytes + 82, "FAT32   ", 8) == 0; }

bool Fat32PartitionBootSector::IsGeometryValid() const
{
    const unsigned spc = GetNumBlocksPerCluster();
    if (spc != 0 && (spc & (spc - 1)) == 0 && GetNumBlocksPerFat() != 0 && GetNumReservedBlocks() != 0)
        return true;
    csTraceAllError << "FAT32 boot sector refused: sectors per cluster " << spc << ", reserved sectors "
                    << GetNumReservedBlocks() << ", sectors per FAT " << GetNumBlocksPerFat() << "\n";
    return false;
}

bool Fat32PartitionBootSector::FitsPartition(uint64_t numBlocks) const
{
    if (GetBlockOffsetOfFirstCluster() <= numBlocks)
        return true;
    csTraceAllError << "FAT32 boot sector refused: " << GetBlockOffsetOfFirstCluster()
                    << " reserved and FAT sectors in a partition of " << numBlocks << " blocks\n";
    return false;
}

void Fat32PartitionBootSector::Dump(std::ostream& os) const
{
    DumpLines out(os);
    os << "FAT32\n";
    out.line("magic ", oemId(*this));
    os << std::dec;
    out.line("cluster size ", unsigned(GetNumBlocksPerCluster()) * 512, " bytes\n");
}

bool NtfsPartitionBootSector::IsOemLabelValid() const { return std::memcmp(bytes + 3, "NTFS    ", 8) == 0; }

bool NtfsPartitionBootSector::IsFormatted() const
{
    if (!IsOemLabelValid() || bytes[510] != 0x55 || bytes[511] != 0xAA || GetStartingBlockForMFT() == 0)
        return false;
    // The cluster size is a power of 2 sectors, as for FAT32.
    const unsigned spc = GetNumBlocksPerCluster();
    if ((spc & (spc - 1)) == 0)
        return true;
    csTraceAllError << "NTFS boot sector refused: sectors per cluster " << spc << "\n";
    return false;
}

bool NtfsPartitionBootSector::AreWarningMsgsPresent() const
{
    return MemStr(bytes, MasterBootRecord::NtfsBootMessage, SectorBytes) != nullptr;
}

void NtfsPartitionBootSector::Dump(std::ostream& os) const
{
    DumpLines out(os);
    out.line("magic ", oemId(*this));
    os << std::dec;
    out.line("cluster size (bytes)", unsigned(GetNumBlocksPerCluster()) * 512);
    out.line("num blocks in volume ", GetNumBlocksInVolume());
    os << std::hex;
    out.line("volume serial number ", GetSerialNumber());
}

bool operator==(const Fat32PartitionBootSector& a, const Fat32PartitionBootSector& b)
{
    return std::memcmp(a.bytes, b.bytes, 512) == 0;
}
bool operator==(const NtfsPartitionBootSector& a, const NtfsPartitionBootSector& b)
{
    return std::memcmp(a.bytes, b.bytes, 512) == 0;
}
std::ostream& operator<<(std::ostream& os, const Fat32PartitionBootSector& s)
{
    s.Dump(os);
    return os;
}
std::ostream& operator<<(std::ostream& os, const NtfsPartitionBootSector& s)
{
    s.Dump(os);
    return os;
}
