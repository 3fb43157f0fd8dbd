#include "hostfs/MasterBootRecord.h"

#include <cstring>
#include <iomanip>

#include "util/HexDump.h"

MptRecord::MptRecord()
{
    std::memset(static_cast<void*>(this), 0, sizeof *this);
}

MptRecord::MptRecord(uint8_t sys, uint32_t first, uint32_t count) : MptRecord()
{
    sysId = sys;
    firstBlock = first;
    numBlocks = count;
}

PartitionType MptRecord::GetPartitionType() const
{
    switch (sysId) {
    case 0x00: return PartitionType_None;
    case 0x06: return PartitionType_WinUnformatted;
    case 0x07: return PartitionType_Ntfs;
    case 0xAF: return PartitionType_HfsPlus;
    case 0x0B:
    case 0x0C: return PartitionType_Fat32;
    case 0x83: return PartitionType_LinuxData;
    default: return PartitionType_Other;
    }
}

bool MptRecord::operator==(const MptRecord& other) const
{
    return sysId == other.sysId && GetFirstBlockOfPartition() == other.GetFirstBlockOfPartition() &&
           GetNumBlocksInPartition() == other.GetNumBlocksInPartition();
}

void MptRecord::DisplaySysIdXlation(std::ostream& os) const
{
    switch (sysId) {
    case 0x00: break;
    case 0x05:
    case 0x0F: os << "Extended"; break;
    case 0x06: os << "Windows unformatted"; break;
    case 0x07: os << "NTFS"; break;
    case 0x0B:
    case 0x0C: os << "FAT32"; break;
    case 0x42: os << "Dynamic Partitioning scheme"; break;
    case 0x83: os << "Linux"; break;
    case 0xAF: os << "HFS+"; break;
    case 0xEE: os << "GPT scheme"; break;
    default: os << "unknown (" << unsigned(sysId) << ")"; break;
    }
}

namespace {

void dumpField(std::ostream& os, const char* label, uint32_t value)
{
    os << std::left << std::setw(15) << label << std::right << std::hex << std::showbase << std::setw(12)
       << value << std::dec << std::noshowbase << std::setw(12) << value;
}

}  // namespace

void MptRecord::Dump(std::ostream& os) const
{
    const std::ios_base::fmtflags flags = os.flags();
    os.fill(' ');
    dumpField(os, "bootflag ", bootFlag);
    os << "\n";
    dumpField(os, "sys id ", sysId);
    if (sysId != 0) {
        os << "    ";
        DisplaySysIdXlation(os);
    }
    os << "\n";
    dumpField(os, "start block ", GetFirstBlockOfPartition());
    os << "\n";
    dumpField(os, "num blocks ", GetNumBlocksInPartition());
    os << "\n";
    os.flags(flags);
}

uint32_t Mpt::GetNumPartitions() const
{
    uint32_t n = 0;
    for (const MptRecord& r : records)
        n += r.IsPresent() ? 1 : 0;
    return n;
}

bool Mpt::HasGptPartition() const
{
    for (const MptRecord& r : records)
        if (r.sysId == MptRecord::SysIdGptProtective)
            return true;
    return false;
}

bool Mpt::operator==(const Mpt& other) const
{
    for (unsigned n = 0; n < NumRecords; ++n)
        if (records[n] != other.records[n])
            return false;
    return true;
}

void Mpt::Dump(std::ostream& os) const
{
    for (unsigned n = 0; n < NumRecords; ++n) {
        os << "partition " << std::dec << n << ":\n";
        records[n].Dump(os);
    }
}

bool MasterBootRecord::IsFormatted() const
{
    if (signature[0] != Signature0 || signature[1] != Signature1)
        return false;
    for (unsigned n = 0; n < Mpt::NumRecords; ++n) {
        const MptRecord& r = mpt.records[n];
        if (!r.IsPresent())
            continue;
        const uint64_t first = r.GetFirstBlockOfPartition();
        const uint64_t end = first + r.GetNumBlocksInPartition();
        // The last block must be addressable in 32 bits; an empty entry at 0 wraps below zero.
        if (end - 1 > 0xFFFFFFFFull)
            return false;
        // Side by side, present entries stand in ascending order.
        if (n + 1 < Mpt::NumRecords && mpt.records[n + 1].IsPresent() &&
            end > mpt.records[n + 1].GetFirstBlockOfPartition())
            return false;
        // Block 0 holds the table itself, and two entries at one block would
        // reach the alignment and locator tables as overlapping ranges.
        if (first == 0)
            return false;
        for (unsigned m = n + 1; m < Mpt::NumRecords; ++m)
            if (mpt.records[m].IsPresent() && mpt.records[m].GetFirstBlockOfPartition() == first)
                return false;
    }
    // An NTFS boot sector ends in the same signature; its boot code's message
    // tells it apart. Searched last, as the dearest of the tests.
    return MemStr(this, NtfsBootMessage, SectorBytes) == nullptr;
}

void MasterBootRecord::Dump(std::ostream& os, bool full) const
{
    if (full) {
        os << "full record:\n";
        byteDump(this, SectorBytes, os);
        os << "partition table decoded:\n";
    }
    mpt.Dump(os);
}

const char* MemStr(const void* mem, const char* text, unsigned len)
{
    const size_t textLen = std::strlen(text);
    if (len == 0 || textLen == 0)
        return nullptr;
    const char* p = static_cast<const char*>(mem);
    const char* const end = p + len;
    // Each place of the first character, compared whole only where the text fits.
    while ((p = static_cast<const char*>(std::memchr(p, text[0], size_t(end - p)))) != nullptr) {
        if (size_t(end - p) < textLen)
            return nullptr;
        if (std::memcmp(p, text, textLen) == 0)
            return p;
        ++p;
    }
    return nullptr;
}
