// The names the host gave its volumes, read from the volumes themselves.

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/LuAccessor.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/Mft.h"
#include "hostfs/PartitionManager.h"
#include "util/Assert.h"
#include "util/Trace.h"

namespace {

using Exclusive = LockObject::ExclusiveLockInstance;

constexpr uint32_t kRecordBytes = 1024;  // an MFT record, and what is read of a catalog node
constexpr uint32_t kNtfsVolumeName = 0x60;
constexpr uint32_t kNtfsEnd = 0xFFFFFFFF;
constexpr uint32_t kAttributeHeader = 24;  // the value is taken to start here
constexpr uint32_t kHfsNameOffset = 22;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]); }

bool tracing() { return Trace::IsEnabled() && csTraceAllError.IsTracing(); }

// "FilesystemManager:<reader> lun L partition P " and the message.
void trace(const char* reader, uint32_t lun, uint32_t partitionNum, const char* message)
{
    if (tracing())
        csTraceAllError << "FilesystemManager" << ":" << reader << " lun " << lun << " partition " << partitionNum
                        << " " << message << std::endl;
}

void traceStatus(const char* reader, uint32_t lun, uint32_t partitionNum, const char* message, StatusCode rc)
{
    if (tracing())
        csTraceAllError << "FilesystemManager" << ":" << reader << " lun " << lun << " partition " << partitionNum
                        << " " << message << rc << std::endl;
}

StatusCode readLun(uint32_t lun, uint64_t lba, std::vector<uint8_t>& into)
{
    into.assign(kRecordBytes, 0);
    return LuAccessor(lun).Read(DataBuffer{kRecordBytes, into.data()}, lba);
}

}  // namespace

unsigned long FilesystemManager::Ext2VolParser::GetVolLabel(char* name, unsigned long length) const
{
    const std::string label = superBlock.GetVolumeName();
    const unsigned long n = std::min<unsigned long>(length, label.size());
    std::memcpy(name, label.data(), n);
    return n;
}

bool FilesystemManager::IsOfKind(uint32_t lun, uint32_t partitionNum, FsFormat format, const char* formatName)
{
    const FsFormat found = GetVolumeFormat(lun, partitionNum);
    if (found == format)
        return true;
    if (InLabMode())
        reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "GetVolumeFormat (lun, partitionNum)",
                              found, OVU_ASSERT_RELATION, "==", formatName, format);
    return false;
}

StatusCode FilesystemManager::GetFsName(uint32_t lun, uint32_t instance, char* name, unsigned long& length)
{
    std::memset(name, 0, length);
    const bool any = HasVolume(lun);
    if (instance == 0 || !any) {
        if (tracing())
            csTraceAllError << "FilesystemManager" << ":" << "GetFsName" << " lun " << lun << " "
                            << ": vol name not found, instance = " << instance << (any ? "" : "NO VOLUMES")
                            << std::endl;
        return StatusCode::NotFound;
    }
    PartitionManager* pm = PartitionManager::GetInstance();
    uint32_t seen = 0;
    for (uint32_t p = 0; p < pm->GetNumPartitions(lun); ++p) {
        if (!HasVolume(lun, p) || ++seen != instance)
            continue;
        switch (GetVolumeFormat(lun, p)) {
        case FsFormat_HfsPlus: return GetHfsPlusVolName(lun, p, name, length);
        case FsFormat_Ext2: return GetExt2VolName(lun, p, name, length);
        case FsFormat_Ntfs: return GetNTFSVolName(lun, p, name, length);
        default:
            if (length != 0) {
                const char unknown[] = "Unknown filesystem";
                const size_t n = std::min<size_t>(length - 1, sizeof unknown - 1);
                std::memcpy(name, unknown, n);
                name[n] = '\0';
            }
            return StatusCode::NotFound;
        }
    }
    return StatusCode::NotFound;
}

StatusCode FilesystemManager::GetNTFSVolName(uint32_t lun, uint32_t partitionNum, char* name, unsigned long& length)
{
    static const char* const reader = "GetNTFSVolName";
    if (!IsOfKind(lun, partitionNum, FsFormat_Ntfs, "FsFormat_Ntfs"))
        return StatusCode::NotFound;
    const uint64_t start = PartitionManager::GetInstance()->GetFirstBlockOfPartition(lun, partitionNum);
    const uint64_t mft = start + GetBlockOffsetOfMft(lun, partitionNum);
    Exclusive hold(&lock);
    std::vector<uint8_t> record;
    const StatusCode rc = readLun(lun, Mft::GetStartingBlockOfVolumeRecord(mft), record);
    if (rc != StatusCode::Success) {
        traceStatus(reader, lun, partitionNum, ": $Volume failed ", rc);
        return StatusCode::NotFound;
    }
    uint32_t at = le16(record.data() + 20);
    if (at >= kRecordBytes) {
        trace(reader, lun, partitionNum, ": can't find any attributes in $Volume!");
        return StatusCode::NotFound;
    }
    // Each header is read only where it lies whole inside the record.
    while (at + kAttributeHeader <= kRecordBytes) {
        const uint8_t* attribute = record.data() + at;
        const uint32_t type = le32(attribute);
        if (type == kNtfsEnd)
            break;
        if (type == kNtfsVolumeName) {
            const uint32_t value = at + kAttributeHeader;
            const unsigned long n =
                std::min<unsigned long>({le32(attribute + 16), length, kRecordBytes - value});
            std::memcpy(name, record.data() + value, n);
            length = n;
            return StatusCode::Success;
        }
        const uint32_t step = le32(attribute + 4);
        if (step == 0 || step >= kRecordBytes - at)
            break;
        at += step;
    }
    trace(reader, lun, partitionNum, ": can't find $VOLUME_NAME");
    return StatusCode::NotFound;
}

StatusCode FilesystemManager::GetHfsPlusVolName(uint32_t lun, uint32_t partitionNum, char* name,
                                                unsigned long& length)
{
    static const char* const reader = "GetHfsPlusVolName";
    if (!IsOfKind(lun, partitionNum, FsFormat_HfsPlus, "FsFormat_HfsPlus"))
        return StatusCode::NotFound;
    HfsPlusExtentDescriptor extents[HfsPlusVolumeHeader::NumExtents];
    unsigned long blockSize = 0;
    if (GetCatExtentsAndFsBlockSize(lun, partitionNum, extents, blockSize) != StatusCode::Success) {
        if (tracing())
            csTraceAllError << "FilesystemManager" << ":" << reader << " lun " << lun << " "
                            << ": unable to get catalog file extents" << std::endl;
        return StatusCode::NotFound;
    }
    // Sizes that cannot place a node in 512-byte blocks name nothing.
    if (blockSize == 0 || blockSize % 512 != 0)
        return StatusCode::NotFound;
    const uint64_t start = PartitionManager::GetInstance()->GetFirstBlockOfPartition(lun, partitionNum);
    const uint64_t perBlock = blockSize / 512;
    Exclusive hold(&lock);
    std::vector<uint8_t> node;
    StatusCode rc = readLun(lun, start + perBlock * uint64_t(uint32_t(extents[0].startBlock)), node);
    if (rc != StatusCode::Success) {
        traceStatus(reader, lun, partitionNum, ": catalog 1 read failed ", rc);
        return StatusCode::NotFound;
    }
    const uint32_t firstLeaf = be32(node.data() + 24);
    const uint16_t nodeSize = be16(node.data() + 32);
    if (nodeSize == 0)
        return StatusCode::NotFound;
    uint32_t t = uint32_t(firstLeaf * uint32_t(nodeSize)) / uint32_t(blockSize);
    uint64_t block = 0;
    bool found = false;
    for (const HfsPlusExtentDescriptor& e : extents) {
        const uint32_t count = e.blockCount;
        if (count == 0)
            return StatusCode::NotFound;
        if (t < count) {
            block = uint64_t(uint32_t(e.startBlock)) + t;
            found = true;
            break;
        }
        t -= count;
    }
    if (!found)
        return StatusCode::NotFound;  // the extents-overflow file is not read
    rc = readLun(lun, start + perBlock * block, node);
    if (rc != StatusCode::Success) {
        traceStatus(reader, lun, partitionNum, ": first leaf read failed ", rc);
        return StatusCode::NotFound;
    }
    if (be32(node.data() + 16) != 1) {
        trace(reader, lun, partitionNum, ": didn't find POR");
        return StatusCode::NotFound;
    }
    // The name ends with the node's bytes, whatever its length says.
    const uint32_t inNode = std::min<uint32_t>(nodeSize, kRecordBytes);
    const unsigned long room = inNode > kHfsNameOffset ? inNode - kHfsNameOffset : 0;
    const unsigned long n = std::min<unsigned long>({2ul * be16(node.data() + 20), length, room});
    std::memcpy(name, node.data() + kHfsNameOffset, n);
    length = n;
    return StatusCode::Success;
}

StatusCode FilesystemManager::GetExt2VolName(uint32_t lun, uint32_t partitionNum, char* name, unsigned long& length)
{
    if (!IsOfKind(lun, partitionNum, FsFormat_Ext2, "FsFormat_Ext2"))
        return StatusCode::NotFound;
    Exclusive hold(&lock);
    const VolParserBase* p = Find(MakeKey(lun, partitionNum));
    if (p == nullptr || p->GetFsFormat() != FsFormat_Ext2)
        return StatusCode::NotFound;
    length = static_cast<const Ext2VolParser*>(p)->GetVolLabel(name, length);
    return StatusCode::Success;
}
