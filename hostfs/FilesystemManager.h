#ifndef OVU_HOSTFS_FILESYSTEMMANAGER_H
#define OVU_HOSTFS_FILESYSTEMMANAGER_H

// The registry of the host volumes recognised on the LUNs: at most one per
// (LUN, partition), each kept as a copy of its identifying block inside a
// volume parser. Nothing is persisted; the monitor rebuilds it at pack load.
//
// "lFilesystemsManagerLock" is exclusive only and the last lock of the host
// allocation tracking: nothing here takes another of its locks while holding
// it. The shared allocation-block parsers have a lock per kind, taken before it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <unordered_map>

#include "hostfs/AllocBlockParser.h"
#include "hostfs/Ext2.h"
#include "hostfs/Ext2BitmapBlockParser.h"
#include "hostfs/Ext2BitmapLocator.h"
#include "hostfs/FatBlockParser.h"
#include "hostfs/HfsPlusVolumeHeader.h"
#include "hostfs/PartitionBootSector.h"
#include "include/LbaRange.h"
#include "include/StatusCode.h"
#include "util/LockObject.h"

class Abub;

class FilesystemManager
{
public:
    enum FsFormat : uint32_t {
        FsFormat_CodeUnused = 0,
        FsFormat_None = 1,
        FsFormat_Ntfs = 2,
        FsFormat_HfsPlus = 3,
        FsFormat_Fat32 = 4,
        FsFormat_Ext2 = 5,
        FsFormat_EOR = 6,
    };

    class VolParserBase
    {
    public:
        explicit VolParserBase(AllocBlockParser& shared) : parser(shared) {}
        virtual ~VolParserBase() = default;
        VolParserBase(const VolParserBase&) = delete;
        VolParserBase& operator=(const VolParserBase&) = delete;

        virtual uint64_t GetFirstCluster(uint64_t partitionStart) const = 0;
        virtual uint32_t GetNumBlocksInCluster() const = 0;
        virtual FsFormat GetFsFormat() const = 0;
        virtual AllocBlockParser* GetAllocBlockParser(uint64_t firstCluster, const Abub& abub,
                                                      uint32_t numBlocksInCluster) const = 0;
        virtual void Dump(std::ostream& os) const = 0;
        virtual bool IsIdentical(const VolParserBase& other) const = 0;

    protected:
        AllocBlockParser& parser;
    };

    class NtfsVolParser : public VolParserBase
    {
    public:
        NtfsVolParser(NtfsBitmapBlockParser& shared, const NtfsPartitionBootSector& s);
        ~NtfsVolParser() override;
        uint64_t GetFirstCluster(uint64_t partitionStart) const override { return partitionStart; }
        uint32_t GetNumBlocksInCluster() const override { return sector.GetNumBlocksPerCluster(); }
        FsFormat GetFsFormat() const override { return FsFormat_Ntfs; }
        AllocBlockParser* GetAllocBlockParser(uint64_t firstCluster, const Abub& abub,
                                              uint32_t numBlocksInCluster) const override;
        void Dump(std::ostream& os) const override { os << sector; }
        bool IsIdentical(const VolParserBase& other) const override;
        const NtfsPartitionBootSector& GetBootSector() const { return sector; }

        static std::atomic<uint32_t> numInstances;

    private:
        NtfsPartitionBootSector sector;
    };

    class HfsPlusVolParser : public VolParserBase
    {
    public:
        HfsPlusVolParser(HfsPlusBitmapBlockParser& shared, const HfsPlusVolumeHeader& h);
        ~HfsPlusVolParser() override;
        uint64_t GetFirstCluster(uint64_t partitionStart) const override { return partitionStart; }
        uint32_t GetNumBlocksInCluster() const override { return header.GetBlockSize() / 512; }
        FsFormat GetFsFormat() const override { return FsFormat_HfsPlus; }
        AllocBlockParser* GetAllocBlockParser(uint64_t firstCluster, const Abub& abub,
                                              uint32_t numBlocksInCluster) const override;
        void Dump(std::ostream& os) const override { os << header; }
        bool IsIdentical(const VolParserBase& other) const override;
        const HfsPlusVolumeHeader& GetHeader() const { return header; }

        static std::atomic<uint32_t> numInstances;

    private:
        HfsPlusVolumeHeader header;
    };

    class Fat32VolParser : public VolParserBase
    {
    public:
        Fat32VolParser(Fat32BlockParser& shared, const Fat32PartitionBootSector& s);
        ~Fat32VolParser() override;
        uint64_t GetFirstCluster(uint64_t partitionStart) const override
        {
            return partitionStart + sector.GetBlockOffsetOfFirstCluster();
        }
        uint32_t GetNumBlocksInCluster() const override { return sector.GetNumBlocksPerCluster(); }
        FsFormat GetFsFormat() const override { return FsFormat_Fat32; }
        AllocBlockParser* GetAllocBlockParser(uint64_t firstCluster, const Abub& abub,
                                              uint32_t numBlocksInCluster) const override;
        void Dump(std::ostream& os) const override { os << sector; }
        bool IsIdentical(const VolParserBase& other) const override;

        static std::atomic<uint32_t> numInstances;

    private:
        Fat32PartitionBootSector sector;
    };

    class Ext2VolParser : public VolParserBase
    {
    public:
        Ext2VolParser(Ext2BitmapBlockParser& shared, const Ext2SuperBlock& sb, const Ext2BitmapLocator& locator);
        ~Ext2VolParser() override;
        uint64_t GetFirstCluster(uint64_t partitionStart) const override
        {
            return partitionStart + superBlock.GetBlockOffsetOfFirstAllocBlock();
        }
        uint32_t GetNumBlocksInCluster() const override { return superBlock.GetNumBlocksInAllocBlock(); }
        FsFormat GetFsFormat() const override { return FsFormat_Ext2; }
        AllocBlockParser* GetAllocBlockParser(uint64_t firstCluster, const Abub& abub,
                                              uint32_t numBlocksInCluster) const override;
        void Dump(std::ostream& os) const override;
        bool IsIdentical(const VolParserBase& other) const override;

        // True when it took the new superblock: only important differences
        // count. The group descriptors are read again through read.
        bool Update(const Ext2SuperBlock& sb, const Ext2BitmapLocator::Reader& read);
        const Ext2SuperBlock& GetSuperBlock() const { return superBlock; }
        const Ext2BitmapLocator& GetLocator() const { return locator; }
        // The volume name up to its first NUL, at most length bytes; the count copied.
        unsigned long GetVolLabel(char* name, unsigned long length) const;

        static std::atomic<uint32_t> numInstances;

    private:
        Ext2SuperBlock superBlock;
        Ext2BitmapLocator locator;
    };

    // The shared parser of a volume's kind, set up for that volume, and the hold
    // of that kind's parser lock: the next user of the kind waits until this one
    // is let go. Empty (no parser, nothing held) for a key without a volume.
    class ParserHold
    {
    public:
        ParserHold() = default;
        ParserHold(ParserHold&& other) noexcept;
        ParserHold& operator=(ParserHold&& other) noexcept;
        ~ParserHold() { Release(); }
        ParserHold(const ParserHold&) = delete;
        ParserHold& operator=(const ParserHold&) = delete;

        AllocBlockParser* get() const { return parser; }
        AllocBlockParser* operator->() const { return parser; }
        explicit operator bool() const { return parser != nullptr; }
        void Release();

    private:
        friend class FilesystemManager;
        ParserHold(AllocBlockParser* p, LockObject* l) : parser(p), lock(l) {}
        AllocBlockParser* parser = nullptr;
        LockObject* lock = nullptr;
    };

    static FilesystemManager* GetInstance();

    FilesystemManager(const FilesystemManager&) = delete;
    FilesystemManager& operator=(const FilesystemManager&) = delete;

    static uint32_t MakeKey(uint32_t lun, uint32_t partitionNum) { return lun << 16 | (partitionNum & 0xFFFF); }

    // ---- registration: true when the registry changed ----
    bool AddNtfsPartitionBootSector(uint32_t lun, uint32_t partitionNum, const NtfsPartitionBootSector& s);
    bool AddFat32PartitionBootSector(uint32_t lun, uint32_t partitionNum, const Fat32PartitionBootSector& s);
    bool AddHfsPlusVolumeHeader(uint32_t lun, uint32_t partitionNum, const HfsPlusVolumeHeader& h);
    // The volume's locator reads its group descriptors through read.
    bool AddExt2SuperBlock(uint32_t lun, uint32_t partitionNum, const uint64_t& partitionStart,
                           const Ext2SuperBlock& sb,
                           const Ext2BitmapLocator::Reader& read = Ext2BitmapLocator::ReadLun);

    // ---- removal ----
    void Remove(uint32_t lun, uint32_t partitionNum);
    void Remove(uint32_t lun);
    // A volume already under the new key is destroyed: the moved one takes its place.
    void RemapPartition(uint32_t lun, uint32_t oldPartitionNum, uint32_t newPartitionNum);

    // ---- queries ----
    bool HasVolume(uint32_t lun);
    bool HasVolume(uint32_t lun, uint32_t partitionNum);
    FsFormat GetVolumeFormat(uint32_t lun, uint32_t partitionNum);
    uint32_t GetNumVolumes(uint32_t lun, FsFormat format);
    uint32_t GetNumNtfsVolumes(uint32_t lun) { return GetNumVolumes(lun, FsFormat_Ntfs); }
    uint32_t GetNumHfsPlusVolumes(uint32_t lun) { return GetNumVolumes(lun, FsFormat_HfsPlus); }
    uint32_t GetNumFat32Volumes(uint32_t lun) { return GetNumVolumes(lun, FsFormat_Fat32); }
    uint32_t GetNumExt2Volumes(uint32_t lun) { return GetNumVolumes(lun, FsFormat_Ext2); }
    // Class-wide counts, read without the lock.
    static uint32_t GetNumNtfsVolumes() { return NtfsVolParser::numInstances.load(std::memory_order_relaxed); }
    static uint32_t GetNumHfsPlusVolumes() { return HfsPlusVolParser::numInstances.load(std::memory_order_relaxed); }

    // 0 for a key without a volume.
    uint64_t GetFirstCluster(uint32_t lun, uint32_t partitionNum, uint64_t partitionStart);
    uint32_t GetNumBlocksInCluster(uint32_t lun, uint32_t partitionNum);

    // Held until the hold is released or destroyed; empty for a key without a volume.
    ParserHold GetParser(uint32_t lun, uint32_t partitionNum, uint64_t firstCluster, const Abub& abub,
                         uint32_t numBlocksInCluster);

    uint64_t GetBlockOffsetOfMft(uint32_t lun, uint32_t partitionNum);
    const Ext2SuperBlock& GetExt2SuperBlock(uint32_t lun, uint32_t partitionNum);
    // A copy taken under the registry's lock; false when the key holds no
    // Ext2/3 volume (say, one removed or made again meanwhile).
    bool CopyExt2SuperBlock(uint32_t lun, uint32_t partitionNum, Ext2SuperBlock& sb);
    const Ext2BitmapLocator& GetExt2BitmapLocator(uint32_t lun, uint32_t partitionNum);
    // False for a key without an Ext2/3 volume.
    bool IsExt2Bitmap(uint32_t lun, uint32_t partitionNum, const LbaRange& range, LbaRange& bitmapRange);
    StatusCode GetCatExtentsAndFsBlockSize(uint32_t lun, uint32_t partitionNum,
                                           HfsPlusExtentDescriptor (&extents)[HfsPlusVolumeHeader::NumExtents],
                                           unsigned long& blockSize);

    bool IsNtfsVolume(uint32_t lun, uint32_t partitionNum) { return GetVolumeFormat(lun, partitionNum) == FsFormat_Ntfs; }
    bool IsHfsPlusVolume(uint32_t lun, uint32_t partitionNum)
    {
        return GetVolumeFormat(lun, partitionNum) == FsFormat_HfsPlus;
    }
    bool IsFat32Volume(uint32_t lun, uint32_t partitionNum) { return GetVolumeFormat(lun, partitionNum) == FsFormat_Fat32; }
    bool IsExt2Volume(uint32_t lun, uint32_t partitionNum) { return GetVolumeFormat(lun, partitionNum) == FsFormat_Ext2; }

    // ---- volume names ----
    // The name as stored on the volume, no terminator: UTF-16LE for NTFS,
    // UTF-16BE for HFS+, the label's bytes for Ext2/3. On entry length is the
    // buffer's size, on Success the bytes copied; every failure is NotFound
    // and leaves both as they were.
    // The LUN's instance-th volume, counted from 1 in partition order; the
    // first length bytes of name are zeroed first.
    StatusCode GetFsName(uint32_t lun, uint32_t instance, char* name, unsigned long& length);
    StatusCode GetNTFSVolName(uint32_t lun, uint32_t partitionNum, char* name, unsigned long& length);
    StatusCode GetHfsPlusVolName(uint32_t lun, uint32_t partitionNum, char* name, unsigned long& length);
    StatusCode GetExt2VolName(uint32_t lun, uint32_t partitionNum, char* name, unsigned long& length);

    // ---- diagnostics ----
    void Dump(std::ostream& os) const;
    std::ostream& DisplayFilesystems(std::ostream& os) const;

private:
    FilesystemManager();
    ~FilesystemManager() = default;

    using Map = std::unordered_map<uint32_t, std::unique_ptr<VolParserBase>>;

    // Under the lock.
    bool AddVolParser(uint32_t lun, uint32_t partitionNum, std::unique_ptr<VolParserBase>& parser);
    VolParserBase* Find(uint32_t key) const;
    uint32_t CountVolumes(uint32_t lun, FsFormat format) const;
    LockObject* ParserLock(FsFormat format);
    // False, after the lab-mode report, for a volume not of the reader's kind.
    bool IsOfKind(uint32_t lun, uint32_t partitionNum, FsFormat format, const char* formatName);

    Fat32BlockParser fat32Parser;
    HfsPlusBitmapBlockParser hfsPlusParser;
    NtfsBitmapBlockParser ntfsParser;
    Ext2BitmapBlockParser ext2Parser;

    Map volParserMap;
    mutable LockObject lock;
    // One per kind of shared parser, held by its user from GetParser on.
    LockObject ntfsParserLock;
    LockObject hfsPlusParserLock;
    LockObject fat32ParserLock;
    LockObject ext2ParserLock;
};

std::ostream& operator<<(std::ostream& os, const FilesystemManager::FsFormat& f);

int ShowFilesystemsCommandHandler(int argc, char** argv, std::ostream& out);

#endif
