#include "hostfs/HfsPlusVolumeHeader.h"

#include <cstring>
#include <iomanip>

#include "util/HexDump.h"
#include "util/Trace.h"

const char* const HfsPlusVolumeHeader::HfsPlusSignature = "H+";
const char* const HfsPlusVolumeHeader::HfsxSignature = "HX";

bool HfsPlusVolumeHeader::IsFormatted() const
{
    return std::memcmp(bytes, HfsPlusSignature, 2) == 0 || std::memcmp(bytes, HfsxSignature, 2) == 0;
}

bool HfsPlusVolumeHeader::IsGeometryValid() const
{
    const uint32_t size = GetBlockSize();
    if (size >= 512 && (size & (size - 1)) == 0)
        return true;
    csTraceAllError << "HFS+ volume header refused: block size " << size << "\n";
    return false;
}

void HfsPlusVolumeHeader::GetCatExtents(HfsPlusExtentDescriptor (&extents)[NumExtents]) const
{
    std::memcpy(extents, bytes + 288, sizeof extents);
}

LbaRangesList HfsPlusVolumeHeader::GetBlocksOfBitmap(const unsigned long&, const uint64_t& partitionStart) const
{
    return GetBlocksOfAllocationBitmap(partitionStart);
}

LbaRangesList HfsPlusVolumeHeader::GetBlocksOfAllocationBitmap(const uint64_t& partitionStart) const
{
    LbaRangesList list;
    if (partitionStart == 0) {
        // Block 0 holds the partition table; no volume starts there.
        csTraceAllError << "HfsPlusVolumeHeader::GetBlocksOfAllocationBitmap partition start 0 refused\n";
        return list;
    }
    const uint32_t blocksPerAllocBlock = GetBlockSize() / 512;
    const uint32_t total = GetTotalBlocks();
    uint64_t accepted = 0;
    for (unsigned i = 0; i < NumExtents; ++i) {
        const uint32_t s = be32(128 + 8 * i);
        const uint32_t c = be32(132 + 8 * i);
        const uint64_t n = uint64_t(c) * blocksPerAllocBlock;
        if (accepted * 4096 >= total) {
            if (n != 0)
                csTraceAllError << "HfsPlusVolumeHeader::" << "GetBlocksOfAllocationBitmap"
                                << " ignoring HFS+ bitmap extent " << std::dec << i << std::hex << " alloc block " << s
                                << " num blocks " << n << " blocks already in bitmap " << accepted
                                << " blocks in vol " << total << std::dec << std::endl;
            continue;
        }
        if (n == 0)
            continue;
        const LbaRange range(partitionStart + uint64_t(s) * blocksPerAllocBlock, n);
        accepted += n;
        unsigned j = 0;
        for (const LbaRange& r : list) {
            if (r.Overlaps(range)) {
                csTraceAllError << "HfsPlusVolumeHeader::" << "GetBlocksOfAllocationBitmap"
                                << " found overlapping bitmap extents: extent " << std::dec << i << " is LBAs "
                                << std::hex << std::showbase << range.start << "-" << range.GetLastBlock()
                                << std::noshowbase << std::dec << ": extent " << j << " is LBAs " << r.start << "-"
                                << r.GetLastBlock() << std::endl;
                if (Trace::IsEnabled() && csTraceAllError.IsTracing())
                    byteDump(bytes, 512, csTraceAllError);
                return LbaRangesList();
            }
            ++j;
        }
        list.push_back(range);
    }
    return list;
}

void HfsPlusVolumeHeader::Dump(std::ostream& os) const
{
    const auto flags = os.flags();
    const auto width = os.width();
    const auto precision = os.precision();
    const char fill = os.fill(' ');
    os << "HFS+\n";
    os << std::left << std::setw(25) << "signature " << std::right << std::setw(12)
       << std::string(reinterpret_cast<const char*>(bytes), 2) << "\n";
    os << std::left << std::setw(25) << "block size (bytes) " << std::right << std::setw(12) << GetBlockSize() << "\n";
    os << std::left << std::setw(25) << "total blocks " << std::right << std::setw(12) << GetTotalBlocks() << "\n";
    os.flags(flags);
    os.width(width);
    os.precision(precision);
    os.fill(fill);
}

void HfsPlusVolumeHeader::DumpAllocationFile(std::ostream& os) const
{
    const auto flags = os.flags();
    const auto width = os.width();
    const auto precision = os.precision();
    const char fill = os.fill();
    const uint64_t logical = uint64_t(be32(112)) << 32 | be32(116);
    os << std::dec << "allocation file:" << " logical size " << logical << " bytes" << " alloc block size "
       << GetBlockSize() << " bytes" << " total blocks " << be32(124) << "\n";
    for (unsigned i = 0; i < NumExtents; ++i)
        os << be32(128 + 8 * i) << " " << be32(132 + 8 * i) << "\n";
    os.flags(flags);
    os.width(width);
    os.precision(precision);
    os.fill(fill);
}

bool operator==(const HfsPlusVolumeHeader& a, const HfsPlusVolumeHeader& b)
{
    return std::memcmp(a.bytes, b.bytes, 512) == 0;
}

std::ostream& operator<<(std::ostream& os, const HfsPlusVolumeHeader& h)
{
    h.Dump(os);
    return os;
}
