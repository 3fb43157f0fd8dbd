#include "hostfs/GuidPartitionTable.h"

#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>

#include "pack/Memcpy32.h"
#include "platform/CRC.h"
#include "util/Trace.h"

const Guid GptRecord::HfsPlusGuid("48465300-0000-11AA-AA11-00306543ECAC");
const Guid GptRecord::EfiSysGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
const Guid GptRecord::WindowsReservedGuid("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
const Guid GptRecord::CommonDataGuid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const Guid GptRecord::WindowsLdmMetaDataGuid("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
const Guid GptRecord::WindowsLdmDataGuid("AF9B60A0-1431-4F62-BC68-3311714A69AD");

namespace {

constexpr int LabelColumns = 30;
constexpr int ValueColumns = 44;

// One dump line: the label left-aligned, the value right-aligned.
template <class T>
void dumpLine(std::ostream& os, const char* label, const T& value)
{
    os << std::left << std::setw(LabelColumns) << label << std::right << std::setw(ValueColumns) << value << "\n";
}

template <class T>
std::string hexText(T value)
{
    std::ostringstream s;
    s << std::hex << std::showbase << value;
    return s.str();
}

std::string guidText(const Guid& g)
{
    std::ostringstream s;
    s << g;
    return s.str();
}

}  // namespace

GptRecord::GptRecord(const Guid& partitionType, const LE64& first, const LE64& last, const char16_t* partitionName)
{
    type = partitionType;
    unique.Generate();
    firstLba = first;
    lastLba = last;
    attributes = 0;
    std::memset(name, 0, sizeof name);
    for (unsigned i = 0; partitionName != nullptr && i < NameUnits && partitionName[i] != 0; ++i) {
        name[2 * i] = static_cast<unsigned char>(partitionName[i]);
        name[2 * i + 1] = static_cast<unsigned char>(partitionName[i] >> 8);
    }
}

bool GptRecord::IsNullPartition() const
{
    if (type.IsNull())
        return true;
    if (!type.IsF())
        return false;
    if (Trace::IsEnabled() && csTraceAllError.IsTracing()) {
        std::ostringstream s;
        s << "Invalid GPT partition record - \"type\" field is all Fs\n"
          << "Suspect BZ 4844 in action - dumping record for info and then ignoring\n";
        Dump(s);
        const std::string text = s.str();
        csTraceAllError.write(text.data(), text.size());
    }
    return true;
}

PartitionType GptRecord::GetPartitionType() const
{
    if (IsHfsPlusPartition())
        return PartitionType_HfsPlus;
    if (IsCommonDataPartition())
        return PartitionType_LinuxData;
    if (IsNullPartition())
        return PartitionType_None;
    return PartitionType_Other;
}

StatusCode GptRecord::BuildGuidSector(unsigned char* buffer, unsigned long length) const
{
    if (length < sizeof *this)
        return StatusCode::BufferTooSmall;
    if (buffer == nullptr || type.IsNull())
        return StatusCode::InternalError;
    std::memcpy(buffer, this, sizeof *this);
    return StatusCode::Success;
}

bool GptRecord::operator==(const GptRecord& other) const
{
    return memcmp32(this, &other, sizeof *this) == 0;
}

void GptRecord::DisplayPartitionType(std::ostream& os) const
{
    if (type == EfiSysGuid)
        os << "EFI SYS";
    else if (type == HfsPlusGuid)
        os << "HFS+";
    else if (type == WindowsReservedGuid)
        os << "Windows Reserved";
    else if (type == CommonDataGuid)
        os << "Windows Basic / Linux Data";
    else if (type == WindowsLdmMetaDataGuid)
        os << "Windows LDM Metadata";
    else if (type == WindowsLdmDataGuid)
        os << "Windows LDM Data";
    else
        os << "unknown (" << type << ")";
}

void GptRecord::Dump(std::ostream& os) const
{
    const std::ios_base::fmtflags flags = os.flags();
    const char fill = os.fill(' ');
    std::ostringstream typeName;
    typeName << "partition type is ";
    DisplayPartitionType(typeName);
    dumpLine(os, "type guid ", guidText(type));
    dumpLine(os, "", typeName.str());
    dumpLine(os, "unique guid ", guidText(unique));
    dumpLine(os, "start of partition ", hexText(GetFirstBlockOfPartition()));
    dumpLine(os, "end of partition (last block) ", hexText(GetLastBlockOfPartition()));
    dumpLine(os, "num blocks in partition ", hexText(GetNumBlocksInPartition()));
    os.fill(fill);
    os.flags(flags);
}

GptHeader::GptHeader()
{
    std::memset(static_cast<void*>(this), 0, sizeof *this);
}

GptHeader::GptHeader(const LE64& lastLba, const unsigned char* entries, unsigned long length) : GptHeader()
{
    std::memcpy(signature, ExpectedSignature, sizeof signature);
    revision = ExpectedRevision;
    headerSize = ExpectedHeaderSize;
    hdrLba = 1;
    altHdrLba = lastLba;
    firstUsableLba = FirstUsableLba;
    lastUsableLba = lastLba - (NumBlocksInTable + 1);
    diskGuid.Generate();
    lbaOfFirstRecord = ExpectedLbaOfFirstRecord;
    numRecords = ExpectedNumRecords;
    numBytesInRecord = ExpectedRecordSize;
    tableCrc = GetGPTCRC(entries, static_cast<uint32_t>(length));
    SetHeaderCrc();
}

void GptHeader::SetHeaderCrc()
{
    headerCrc = 0;
    headerCrc = GetGPTCRC(this, ExpectedHeaderSize);
}

bool GptHeader::HasSignature() const
{
    return std::memcmp(signature, ExpectedSignature, sizeof signature) == 0;
}

void GptHeader::ConstructSecondaryHeader(const GptHeader& primary)
{
    if (!primary.HasSignature())
        return;
    std::memcpy(static_cast<void*>(this), &primary, sizeof *this);
    hdrLba = primary.altHdrLba;
    altHdrLba = primary.hdrLba;
    // The backup array lies in the blocks just before the backup header.
    lbaOfFirstRecord = hdrLba - NumBlocksInTable;
    SetHeaderCrc();
}

StatusCode GptHeader::BuildHeaderSector(unsigned char* sector, unsigned long length) const
{
    if (length < sizeof *this)
        return StatusCode::BufferTooSmall;
    if (sector == nullptr || !HasSignature())
        return StatusCode::InternalError;
    std::memcpy(sector, this, sizeof *this);
    return StatusCode::Success;
}

bool GptHeader::IsFormatted() const
{
    if (!HasSignature())
        return false;
    // Everything downstream assumes 128-byte entries from LBA 2: another
    // geometry is a table this model cannot represent, so it is not taken.
    if (numBytesInRecord != ExpectedRecordSize || lbaOfFirstRecord != ExpectedLbaOfFirstRecord) {
        if (Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << "GPT geometry not supported: bytes in record " << uint32_t(numBytesInRecord)
                            << " lba of first record " << uint64_t(lbaOfFirstRecord) << " expected "
                            << ExpectedRecordSize << " and " << ExpectedLbaOfFirstRecord << std::endl;
        return false;
    }
    if (numRecords != ExpectedNumRecords && Trace::IsEnabled() && csTraceAllError.IsTracing())
        csTraceAllError << "num records in GPT is not the expected number: num is " << uint32_t(numRecords)
                        << " expected is " << ExpectedNumRecords << std::endl;
    return true;
}

void GptHeader::Dump(std::ostream& os) const
{
    const std::ios_base::fmtflags flags = os.flags();
    const char fill = os.fill(' ');
    const std::string sig(signature, strnlen(signature, sizeof signature));
    std::ostringstream rev;
    rev << (uint32_t(revision) >> 16) << "." << (uint32_t(revision) & 0xFFFF);
    dumpLine(os, "signature ", sig);
    dumpLine(os, "revision ", rev.str());
    dumpLine(os, "size of header ", hexText(uint32_t(headerSize)));
    dumpLine(os, "own crc ", hexText(uint32_t(headerCrc)));
    dumpLine(os, "hdr lba ", hexText(uint64_t(hdrLba)));
    dumpLine(os, "alt hdr lba ", hexText(uint64_t(altHdrLba)));
    dumpLine(os, "start lba ", hexText(uint64_t(firstUsableLba)));
    dumpLine(os, "end lba ", hexText(uint64_t(lastUsableLba)));
    dumpLine(os, "own guid ", guidText(diskGuid));
    dumpLine(os, "lba of first record ", hexText(uint64_t(lbaOfFirstRecord)));
    dumpLine(os, "num records ", hexText(uint32_t(numRecords)));
    dumpLine(os, "bytes in record ", hexText(uint32_t(numBytesInRecord)));
    dumpLine(os, "crc of table ", hexText(uint32_t(tableCrc)));
    os.fill(fill);
    os.flags(flags);
}
