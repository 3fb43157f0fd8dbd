/*
 * Keeps a volume parser per LUN and partition in a hash map and lends out the allocation-block
 * parsers, which volumes of one kind share. The Add calls take a volume's identifying block, and
 * AddVolParser decides whether a candidate built from it enters the map. Queries look the volume
 * up again each time under the manager's lock; Find, AddVolParser and CountVolumes rely on their
 * caller holding it. GetParser goes further: it has the volume load its parameters into the shared
 * parser and returns a ParserHold that carries the kind's lock out to the caller.
 */
#include "hostfs/FilesystemManager.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/Trace.h"

namespace {

using Exclusive = LockObject::ExclusiveLockInstance;

// Undoes MakeKey, which puts the LUN in the upper 16 bits and the partition in the lower 16. LUN
// 3, partition 2 gives 0x00030002; the shift brings back 3 and the mask in PartitionOfKey 2. The
// round trip holds for LUNs up to 0xFFFF.
uint32_t LunOfKey(uint32_t key) { return key >> 16; }
uint32_t PartitionOfKey(uint32_t key) { return key & 0xFFFF; }

// The block-to-bit mapping of a volume's ABUB; empty for an ABUB without one.
LbaRangesList MappingOf(const Abub& abub)
{
    // The pointer form of the cast yields null rather than throwing, which is what leads to the
    // empty list.
    const Cabub* c = dynamic_cast<const Cabub*>(&abub);
    return c == nullptr ? LbaRangesList() : c->GetBlock2BitMapping();
}

}  // namespace

// These count living parser objects, not map entries. A candidate built by an Add call counts
// until it is destroyed, even when the map turns it down, so a reader without the lock can briefly
// see one more than is registered.
std::atomic<uint32_t> FilesystemManager::NtfsVolParser::numInstances{0};
std::atomic<uint32_t> FilesystemManager::HfsPlusVolParser::numInstances{0};
std::atomic<uint32_t> FilesystemManager::Fat32VolParser::numInstances{0};
std::atomic<uint32_t> FilesystemManager::Ext2VolParser::numInstances{0};

std::ostream& operator<<(std::ostream& os, const FilesystemManager::FsFormat& f)
{
    switch (f) {
    case FilesystemManager::FsFormat_CodeUnused: return os << "fs format code unused";
    case FilesystemManager::FsFormat_None: return os << "fs format none";
    case FilesystemManager::FsFormat_Ntfs: return os << "NTFS";
    case FilesystemManager::FsFormat_HfsPlus: return os << "HFS+";
    case FilesystemManager::FsFormat_Fat32: return os << "FAT32";
    case FilesystemManager::FsFormat_Ext2: return os << "Ext2/3";
    case FilesystemManager::FsFormat_EOR: return os << "fs format eor";
    }
    // Reached for a value outside the enumerators, such as one cast from an integer: nothing is
    // printed.
    return os;
}

// ---- the volume parsers ----

FilesystemManager::NtfsVolParser::NtfsVolParser(NtfsBitmapBlockParser& shared, const NtfsPartitionBootSector& s)
    : VolParserBase(shared), sector(s)
{
    // The atomic add keeps the tally exact but orders no other memory, so a reader can't conclude
    // from a new count that the map has changed too.
    numInstances.fetch_add(1, std::memory_order_relaxed);
}
FilesystemManager::NtfsVolParser::~NtfsVolParser() { numInstances.fetch_sub(1, std::memory_order_relaxed); }

// Const for the volume, yet it writes to the parser that the NTFS volumes share. The parameters
// stand until the next call for this kind, so the caller must hold the kind's parser lock from
// before this call until it has finished with the pointer, as GetParser arranges. The parser stays
// the manager's and is not the caller's to delete.
AllocBlockParser* FilesystemManager::NtfsVolParser::GetAllocBlockParser(uint64_t firstCluster, const Abub& abub,
                                                                        uint32_t numBlocksInCluster) const
{
    // The downcast holds because the constructor accepts only this parser type for the base's
    // reference.
    auto& p = static_cast<NtfsBitmapBlockParser&>(parser);
    p.SetParamsForLbaCalculation(firstCluster, MappingOf(abub), numBlocksInCluster);
    return &p;
}

bool FilesystemManager::NtfsVolParser::IsIdentical(const VolParserBase& other) const
{
    // The format test has to come first: && stops there for another kind, where the static_cast
    // would be undefined behaviour.
    return other.GetFsFormat() == GetFsFormat() && static_cast<const NtfsVolParser&>(other).sector == sector;
}

FilesystemManager::HfsPlusVolParser::HfsPlusVolParser(HfsPlusBitmapBlockParser& shared, const HfsPlusVolumeHeader& h)
    : VolParserBase(shared), header(h)
{
    numInstances.fetch_add(1, std::memory_order_relaxed);
}
FilesystemManager::HfsPlusVolParser::~HfsPlusVolParser() { numInstances.fetch_sub(1, std::memory_order_relaxed); }

AllocBlockParser* FilesystemManager::HfsPlusVolParser::GetAllocBlockParser(uint64_t firstCluster, const Abub& abub,
                                                                           uint32_t numBlocksInCluster) const
{
    auto& p = static_cast<HfsPlusBitmapBlockParser&>(parser);
    p.SetParamsForLbaCalculation(firstCluster, MappingOf(abub), numBlocksInCluster);
    return &p;
}

bool FilesystemManager::HfsPlusVolParser::IsIdentical(const VolParserBase& other) const
{
    // What this == treats as equal decides whether registering a header again leaves the volume
    // alone or replaces it and reports a change.
    return other.GetFsFormat() == GetFsFormat() && static_cast<const HfsPlusVolParser&>(other).header == header;
}

FilesystemManager::Fat32VolParser::Fat32VolParser(Fat32BlockParser& shared, const Fat32PartitionBootSector& s)
    : VolParserBase(shared), sector(s)
{
    numInstances.fetch_add(1, std::memory_order_relaxed);
}
FilesystemManager::Fat32VolParser::~Fat32VolParser() { numInstances.fetch_sub(1, std::memory_order_relaxed); }

// The first cluster comes from the caller and is not worked out here. For FAT32 it is not the
// partition start: with a start of 2048 and a sector offset of 8000, GetFirstCluster gives 10048.
AllocBlockParser* FilesystemManager::Fat32VolParser::GetAllocBlockParser(uint64_t firstCluster, const Abub& abub,
                                                                         uint32_t numBlocksInCluster) const
{
    auto& p = static_cast<Fat32BlockParser&>(parser);
    p.SetParamsForLbaCalculation(firstCluster, MappingOf(abub), numBlocksInCluster);
    return &p;
}

bool FilesystemManager::Fat32VolParser::IsIdentical(const VolParserBase& other) const
{
    return other.GetFsFormat() == GetFsFormat() && static_cast<const Fat32VolParser&>(other).sector == sector;
}

FilesystemManager::Ext2VolParser::Ext2VolParser(Ext2BitmapBlockParser& shared, const Ext2SuperBlock& sb,
                                                const Ext2BitmapLocator& l)
    : VolParserBase(shared), superBlock(sb), locator(l)
{
    numInstances.fetch_add(1, std::memory_order_relaxed);
}
FilesystemManager::Ext2VolParser::~Ext2VolParser() { numInstances.fetch_sub(1, std::memory_order_relaxed); }

// The ABUB goes unused: Ext2 hands the parser its locator where the other kinds hand over a
// block-to-bit mapping.
AllocBlockParser* FilesystemManager::Ext2VolParser::GetAllocBlockParser(uint64_t firstCluster, const Abub&,
                                                                        uint32_t numBlocksInCluster) const
{
    auto& p = static_cast<Ext2BitmapBlockParser&>(parser);
    p.SetParamsForLbaCalculation(firstCluster, numBlocksInCluster, locator);
    return &p;
}

void FilesystemManager::Ext2VolParser::Dump(std::ostream& os) const
{
    os << superBlock;
    locator.Dump(os);
}

bool FilesystemManager::Ext2VolParser::IsIdentical(const VolParserBase& other) const
{
    // The locator is left out of the comparison. For a key that already holds Ext2,
    // AddExt2SuperBlock calls Update instead, which asks HasImportantDifferences rather than ==.
    return other.GetFsFormat() == GetFsFormat() && static_cast<const Ext2VolParser&>(other).superBlock == superBlock;
}

bool FilesystemManager::Ext2VolParser::Update(const Ext2SuperBlock& sb, const Ext2BitmapLocator::Reader& read)
{
    // On a minor difference the stored superblock stays as it was, so the next comparison is
    // against the last one accepted, not the last one seen.
    if (!superBlock.HasImportantDifferences(sb))
        return false;
    superBlock = sb;
    // Superblock and locator describe one layout and must change together; without this the
    // locator would still be set up for the old superblock.
    locator.Reconfigure(sb, read);
    return true;
}

// ---- the hold of a shared parser ----

FilesystemManager::ParserHold::ParserHold(ParserHold&& other) noexcept : parser(other.parser), lock(other.lock)
{
    // The source has to give up the lock, or its destructor would release it a second time.
    other.parser = nullptr;
    other.lock = nullptr;
}

FilesystemManager::ParserHold& FilesystemManager::ParserHold::operator=(ParserHold&& other) noexcept
{
    if (this != &other) {
        // Let go first, or the lock held so far would be overwritten and stay locked. In an
        // assignment from GetParser the right side runs before this, so the new lock is taken
        // while the old one is still held: call Release before asking for another volume of the
        // same kind.
        Release();
        parser = other.parser;
        lock = other.lock;
        other.parser = nullptr;
        other.lock = nullptr;
    }
    return *this;
}

// Can be called repeatedly: the fields are cleared, so an early Release followed by the destructor
// unlocks once. It tests the lock and not the parser, because GetParser has a hold with a lock but
// no parser yet.
void FilesystemManager::ParserHold::Release()
{
    if (lock != nullptr)
        lock->LockRelease();
    lock = nullptr;
    parser = nullptr;
}

// ---- the manager ----

// Registered at start-up like the other commands: the registry is asked
// before anything has used the manager.
static ConsoleCommand showFilesystemsCommand("filesystems", "display info about the host filesystems",
                                             ShowFilesystemsCommandHandler);

FilesystemManager* FilesystemManager::GetInstance()
{
    // Built on the first call, and by one thread only even if several arrive together, so use
    // during static initialisation does not depend on the order of source files.
    static FilesystemManager instance;
    return &instance;
}

// The shared parsers are declared before the map and so are destroyed after it, which keeps each
// volume's parser reference valid for as long as the volume exists.
FilesystemManager::FilesystemManager()
    : lock("lFilesystemsManagerLock"),
      ntfsParserLock("lFsNtfsParserLock"),
      hfsPlusParserLock("lFsHfsPlusParserLock"),
      fat32ParserLock("lFsFat32ParserLock"),
      ext2ParserLock("lFsExt2ParserLock")
{
}

// The map keeps ownership. The pointer is good until the entry is replaced or erased, so it must
// not be used once the lock is dropped.
FilesystemManager::VolParserBase* FilesystemManager::Find(uint32_t key) const
{
    const auto it = volParserMap.find(key);
    return it == volParserMap.end() ? nullptr : it->second.get();
}

// The candidate is moved from only when the result is true; otherwise it stays with the caller,
// whose unique_ptr destroys it. Registering the same NTFS boot sector twice returns true, then
// false; a changed sector returns true again.
bool FilesystemManager::AddVolParser(uint32_t lun, uint32_t partitionNum, std::unique_ptr<VolParserBase>& parser)
{
    const uint32_t key = MakeKey(lun, partitionNum);
    const auto it = volParserMap.find(key);
    if (it == volParserMap.end()) {
        volParserMap.emplace(key, std::move(parser));
        return true;
    }
    if (it->second->GetFsFormat() == parser->GetFsFormat()) {
        if (it->second->IsIdentical(*parser))
            return false;
        // Destroys the volume that was there, so pointers to it end here.
        it->second = std::move(parser);
        return true;
    }
    // The monitor removes a volume before it registers one of another kind.
    if (Trace::IsEnabled() && csTraceAllError.IsTracing())
        csTraceAllError << "AddVolParser" << " map is not empty and fs format is different\n";
    OVU_ASSERT(false);
    return false;
}

bool FilesystemManager::AddNtfsPartitionBootSector(uint32_t lun, uint32_t partitionNum,
                                                   const NtfsPartitionBootSector& s)
{
    Exclusive hold(&lock);
    // Declared after the lock's hold and so destroyed before it: a rejected candidate is gone, and
    // its count taken back, before another thread gets in.
    std::unique_ptr<VolParserBase> p = std::make_unique<NtfsVolParser>(ntfsParser, s);
    return AddVolParser(lun, partitionNum, p);
}

bool FilesystemManager::AddFat32PartitionBootSector(uint32_t lun, uint32_t partitionNum,
                                                    const Fat32PartitionBootSector& s)
{
    Exclusive hold(&lock);
    std::unique_ptr<VolParserBase> p = std::make_unique<Fat32VolParser>(fat32Parser, s);
    return AddVolParser(lun, partitionNum, p);
}

bool FilesystemManager::AddHfsPlusVolumeHeader(uint32_t lun, uint32_t partitionNum, const HfsPlusVolumeHeader& h)
{
    Exclusive hold(&lock);
    std::unique_ptr<VolParserBase> p = std::make_unique<HfsPlusVolParser>(hfsPlusParser, h);
    return AddVolParser(lun, partitionNum, p);
}

bool FilesystemManager::AddExt2SuperBlock(uint32_t lun, uint32_t partitionNum, const uint64_t& partitionStart,
                                          const Ext2SuperBlock& sb, const Ext2BitmapLocator::Reader& read)
{
    Exclusive hold(&lock);
    VolParserBase* found = Find(MakeKey(lun, partitionNum));
    // An Ext2 volume already present is updated in place, so its locator is only reconfigured when
    // the superblock differs in something important. A volume of another kind falls through to
    // AddVolParser, which refuses it.
    if (found != nullptr && found->GetFsFormat() == FsFormat_Ext2)
        return static_cast<Ext2VolParser*>(found)->Update(sb, read);
    std::unique_ptr<VolParserBase> p =
        std::make_unique<Ext2VolParser>(ext2Parser, sb, Ext2BitmapLocator(lun, partitionStart, sb, read));
    return AddVolParser(lun, partitionNum, p);
}

void FilesystemManager::Remove(uint32_t lun, uint32_t partitionNum)
{
    Exclusive hold(&lock);
    // Erasing an absent key does nothing, so removing a volume twice is harmless.
    volParserMap.erase(MakeKey(lun, partitionNum));
}

void FilesystemManager::Remove(uint32_t lun)
{
    Exclusive hold(&lock);
    // Hash order doesn't group a LUN's keys, so the whole map is walked. erase invalidates the
    // iterator it is given and returns the next one, hence no increment in that branch.
    for (auto it = volParserMap.begin(); it != volParserMap.end();) {
        if (LunOfKey(it->first) == lun)
            it = volParserMap.erase(it);
        else
            ++it;
    }
}

// Two volumes can't be swapped with two calls, since moving 1 to 2 destroys the one at 2. Go
// through a spare number: 1 to 9, 2 to 1, 9 to 2.
void FilesystemManager::RemapPartition(uint32_t lun, uint32_t oldPartitionNum, uint32_t newPartitionNum)
{
    Exclusive hold(&lock);
    const auto it = volParserMap.find(MakeKey(lun, oldPartitionNum));
    // With no volume under the old number, one under the new number stays untouched.
    if (it == volParserMap.end() || oldPartitionNum == newPartitionNum)
        return;
    // Taken out before the erase, which would otherwise destroy the volume with its entry. Only
    // the key changes, as a volume parser is not given its partition number.
    std::unique_ptr<VolParserBase> moved = std::move(it->second);
    volParserMap.erase(it);
    // A volume left under the new key goes: none may be lost undestroyed.
    volParserMap[MakeKey(lun, newPartitionNum)] = std::move(moved);
}

bool FilesystemManager::HasVolume(uint32_t lun)
{
    Exclusive hold(&lock);
    return std::any_of(volParserMap.begin(), volParserMap.end(),
                       [lun](const Map::value_type& e) { return LunOfKey(e.first) == lun; });
}

bool FilesystemManager::HasVolume(uint32_t lun, uint32_t partitionNum)
{
    Exclusive hold(&lock);
    return Find(MakeKey(lun, partitionNum)) != nullptr;
}

FilesystemManager::FsFormat FilesystemManager::GetVolumeFormat(uint32_t lun, uint32_t partitionNum)
{
    Exclusive hold(&lock);
    const VolParserBase* p = Find(MakeKey(lun, partitionNum));
    // FsFormat_None matches none of the four volume classes, so IsNtfsVolume and its siblings
    // answer false for an empty key.
    return p == nullptr ? FsFormat_None : p->GetFsFormat();
}

// Takes no lock, so that Dump can call it while holding the lock that GetNumVolumes would take
// again.
uint32_t FilesystemManager::CountVolumes(uint32_t lun, FsFormat format) const
{
    return uint32_t(std::count_if(volParserMap.begin(), volParserMap.end(), [lun, format](const Map::value_type& e) {
        return LunOfKey(e.first) == lun && e.second->GetFsFormat() == format;
    }));
}

uint32_t FilesystemManager::GetNumVolumes(uint32_t lun, FsFormat format)
{
    Exclusive hold(&lock);
    return CountVolumes(lun, format);
}

uint64_t FilesystemManager::GetFirstCluster(uint32_t lun, uint32_t partitionNum, uint64_t partitionStart)
{
    Exclusive hold(&lock);
    const VolParserBase* p = Find(MakeKey(lun, partitionNum));
    return p == nullptr ? 0 : p->GetFirstCluster(partitionStart);
}

uint32_t FilesystemManager::GetNumBlocksInCluster(uint32_t lun, uint32_t partitionNum)
{
    Exclusive hold(&lock);
    const VolParserBase* p = Find(MakeKey(lun, partitionNum));
    // For HFS+ this is the block size over 512, so 4096 gives 8. Check for 0 before dividing by
    // the result.
    return p == nullptr ? 0 : p->GetNumBlocksInCluster();
}

// Null for codes that no volume class reports. GetParser uses the result unchecked because it
// passes the format of a registered volume, which is one of these four.
LockObject* FilesystemManager::ParserLock(FsFormat format)
{
    switch (format) {
    case FsFormat_Ntfs: return &ntfsParserLock;
    case FsFormat_HfsPlus: return &hfsPlusParserLock;
    case FsFormat_Fat32: return &fat32ParserLock;
    case FsFormat_Ext2: return &ext2ParserLock;
    default: return nullptr;
    }
}

FilesystemManager::ParserHold FilesystemManager::GetParser(uint32_t lun, uint32_t partitionNum,
                                                           uint64_t firstCluster, const Abub& abub,
                                                           uint32_t numBlocksInCluster)
{
    const uint32_t key = MakeKey(lun, partitionNum);
    // The kind's parser lock comes before the manager's, which stays the last
    // lock taken: so the kind is looked up, then again once the parser is held.
    for (;;) {
        FsFormat format;
        {
            // The inner block ends this hold before the parser lock is waited for. Waiting with it
            // held would reverse the lock order and could deadlock with a thread that has the
            // parser lock and wants this one.
            Exclusive hold(&lock);
            const VolParserBase* p = Find(key);
            if (p == nullptr) {
                if (Trace::IsEnabled() && csTraceAllError.IsTracing())
                    csTraceAllError << "GetParser" << " no volume at lun " << lun << " partition " << partitionNum
                                    << std::endl;
                return ParserHold();
            }
            format = p->GetFsFormat();
        }
        LockObject* parserLock = ParserLock(format);
        parserLock->LockExclusive();
        // Wrapped at once so that every way out unlocks it, the continue included. It is declared
        // before the second hold of the manager's lock, so that one is released first.
        ParserHold held(nullptr, parserLock);
        Exclusive hold(&lock);
        const VolParserBase* p = Find(key);
        if (p == nullptr)
            return ParserHold();
        // Say the key held NTFS at the first look and FAT32 now: the NTFS lock guards the wrong
        // parser, so it is dropped and the loop starts over with the FAT32 one. A replacement of
        // the same kind is fine, because p was looked up afresh.
        if (p->GetFsFormat() != format)
            continue;  // replaced by another kind meanwhile
        held.parser = p->GetAllocBlockParser(firstCluster, abub, numBlocksInCluster);
        return held;
    }
}

uint64_t FilesystemManager::GetBlockOffsetOfMft(uint32_t lun, uint32_t partitionNum)
{
    Exclusive hold(&lock);
    const auto it = volParserMap.find(MakeKey(lun, partitionNum));
    // The key must hold an NTFS volume: a missing or different one is asserted here, not reported
    // to the caller, and the cast below relies on it.
    OVU_ASSERT(it != volParserMap.end());
    OVU_ASSERT(it->second->GetFsFormat() == FsFormat_Ntfs);
    return static_cast<const NtfsVolParser&>(*it->second).GetBootSector().GetStartingBlockForMFT();
}

const Ext2SuperBlock& FilesystemManager::GetExt2SuperBlock(uint32_t lun, uint32_t partitionNum)
{
    Exclusive hold(&lock);
    const auto it = volParserMap.find(MakeKey(lun, partitionNum));
    OVU_ASSERT(it != volParserMap.end());
    OVU_ASSERT(it->second->GetFsFormat() == FsFormat_Ext2);
    return static_cast<const Ext2VolParser&>(*it->second).GetSuperBlock();
}

bool FilesystemManager::CopyExt2SuperBlock(uint32_t lun, uint32_t partitionNum, Ext2SuperBlock& sb)
{
    Exclusive hold(&lock);
    const auto it = volParserMap.find(MakeKey(lun, partitionNum));
    if (it == volParserMap.end() || it->second->GetFsFormat() != FsFormat_Ext2)
        return false;
    // sb is written only here, so a false result leaves the caller's copy unchanged.
    sb = static_cast<const Ext2VolParser&>(*it->second).GetSuperBlock();
    return true;
}

const Ext2BitmapLocator& FilesystemManager::GetExt2BitmapLocator(uint32_t lun, uint32_t partitionNum)
{
    Exclusive hold(&lock);
    const auto it = volParserMap.find(MakeKey(lun, partitionNum));
    OVU_ASSERT(it != volParserMap.end());
    OVU_ASSERT(it->second->GetFsFormat() == FsFormat_Ext2);
    return static_cast<const Ext2VolParser&>(*it->second).GetLocator();
}

// The allocation check looks without the monitor's lock: a renumbering may
// have moved the locator records before the volume, so a missing or other
// volume is an answer, not a fault.
bool FilesystemManager::IsExt2Bitmap(uint32_t lun, uint32_t partitionNum, const LbaRange& range,
                                     LbaRange& bitmapRange)
{
    Exclusive hold(&lock);
    const VolParserBase* p = Find(MakeKey(lun, partitionNum));
    if (p == nullptr || p->GetFsFormat() != FsFormat_Ext2)
        return false;
    return static_cast<const Ext2VolParser*>(p)->GetLocator().IsBitmap(range, bitmapRange);
}

StatusCode FilesystemManager::GetCatExtentsAndFsBlockSize(
    uint32_t lun, uint32_t partitionNum, HfsPlusExtentDescriptor (&extents)[HfsPlusVolumeHeader::NumExtents],
    unsigned long& blockSize)
{
    Exclusive hold(&lock);
    const VolParserBase* p = Find(MakeKey(lun, partitionNum));
    if (p == nullptr || p->GetFsFormat() != FsFormat_HfsPlus)
        return StatusCode::NotFound;
    // Extents and block size come from one header under one hold of the lock, so they belong
    // together. On NotFound neither output has been touched.
    const HfsPlusVolumeHeader& h = static_cast<const HfsPlusVolParser*>(p)->GetHeader();
    h.GetCatExtents(extents);
    blockSize = h.GetBlockSize();
    return StatusCode::Success;
}

void FilesystemManager::Dump(std::ostream& os) const
{
    // The stream is the caller's, so its formatting is saved here and put back at the end.
    const std::ios_base::fmtflags flags = os.flags();
    const std::streamsize width = os.width();
    const std::streamsize precision = os.precision();
    const char fill = os.fill();
    os << std::dec;
    // The totals are read before the lock is taken, so they can differ from the per-LUN lines if a
    // volume comes or goes in between.
    os << "NTFS file systems: " << NtfsVolParser::numInstances.load() << "\n";
    os << "HFS+ file systems: " << HfsPlusVolParser::numInstances.load() << "\n";
    os << "FAT32 file systems: " << Fat32VolParser::numInstances.load() << "\n";
    os << "EXT2 file systems: " << Ext2VolParser::numInstances.load() << "\n";
    {
        Exclusive hold(&lock);
        std::set<uint32_t> luns;
        // Ordered by key, with the LUN in the upper half, the listing runs by LUN and then
        // partition: 0x00010005 comes before 0x00020001. The pointers are borrowed from the map,
        // so the printing has to stay inside the locked block.
        std::map<uint32_t, const VolParserBase*> sorted;
        for (const auto& e : volParserMap) {
            luns.insert(LunOfKey(e.first));
            sorted.emplace(e.first, e.second.get());
        }
        for (uint32_t lun : luns)
            os << "lun " << lun << " has " << CountVolumes(lun, FsFormat_Ntfs) << " NTFS, "
               << CountVolumes(lun, FsFormat_HfsPlus) << " HFS+, " << CountVolumes(lun, FsFormat_Fat32) << " FAT32, "
               << CountVolumes(lun, FsFormat_Ext2) << " EXT2\n";
        for (const auto& [key, parser] : sorted) {
            os << "lun " << LunOfKey(key) << " partitionNum " << PartitionOfKey(key) << ":\n";
            parser->Dump(os);
            // Whatever number base a volume's own Dump left set, the next heading prints in
            // decimal.
            os << std::dec;
        }
    }
    os.flags(flags);
    os.width(width);
    os.precision(precision);
    os.fill(fill);
}

std::ostream& FilesystemManager::DisplayFilesystems(std::ostream& os) const
{
    os << "showing all filesystems\n";
    Dump(os);
    os << "done\n";
    return os;
}

// Arguments are ignored, and the result is 0 even when no volume is registered.
int ShowFilesystemsCommandHandler(int, char**, std::ostream& out)
{
    FilesystemManager::GetInstance()->DisplayFilesystems(out);
    return 0;
}
