/*
 * Keeps two copies of a header and a region bitmap on each logical disk, and one loaded set per
 * disk in ldMap. Loading runs through LoadDiskInternal to ReadRMMD, which reads both copies with
 * ReadRMMDn, settles on one and repairs the disk through WriteRMMD; InsertLogicalDisk then takes
 * ownership of the result. CreateDisk lays out and writes fresh copies but leaves ldMap alone, so
 * a load has to follow. Loads and removals change ldMap with RMldMapLock held exclusively, and
 * mReadWriteMode decides whether WriteRMMD may write.
 */
#include "zone/RegionManager.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <random>
#include <sstream>
#include <vector>

#include "disk/DiskIdentifier.h"
#include "disk/DiskManager.h"
#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "pack/DIS.h"
#include "pack/DiskPackManager.h"
#include "pack/J2Manager.h"
#include "platform/CRC.h"
#include "platform/FlashConfigData.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "util/Assert.h"
#include "util/HexDump.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

Trace rmTraceVrblFlow("rm", "vrbl", "flow", false);
Trace rmTraceVrbmFlow("rm", "vrbm", "flow", false);
Trace rmTraceVrbhFlow("rm", "vrbh", "flow", false);
Trace rmTraceAllWarn("rm", "warn", "flow", true);
Trace rmTraceAllError("rm", "error", "flow", true);
Trace rmTraceAllInfo("rm", "info", "flow", true);

namespace {

// Tested before a message is put together, so that a silent trace costs no formatting.
bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

// A run of sectors [start, end).
struct Extent
{
    uint64_t start;
    uint64_t end;
    // The end is exclusive, so runs that merely touch do not overlap: for [10, 20) against [20,
    // 30) the test s < end is 20 < 20 and fails.
    bool overlaps(uint64_t s, uint64_t e) const { return s < end && start < e; }
};

// The regions of a disk of `capacity` sectors, `span` sectors each.
uint32_t regionsFor(uint64_t capacity, uint64_t span)
{
    // Rounds up, so a last region that is cut short still counts: 10 sectors in spans of 4 give
    // (10 + 3) / 4 = 3 regions, the last with 2 sectors. CreateDisk marks such a region as
    // allocated. ReadRMMDn has to arrive at the same count from the capacity, region size and
    // padding, or it refuses the bitmap.
    const uint64_t r = (capacity + span - 1) / span;
    // Region numbers are 32 bits wide, so a larger count is capped instead of wrapping round to a
    // small one.
    return r > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(r);
}

// Where CreateDisk puts the two metadata copies (copySectors each) of a disk
// whose disk pack manager areas are `reserved`: each at the start of the region
// holding the first sector of its area, or past whatever it would overlap
// there: on a small disk both areas, and zone 0, share one region. False with
// the copy that does not fit in `failed`.
bool placeMetaDataCopies(uint64_t capacity, uint32_t rs, uint32_t pad, const std::vector<Extent>& reserved,
                         uint64_t copySectors, uint64_t placed[2], unsigned& failed)
{
    const uint64_t span = uint64_t(rs) + pad;
    for (unsigned k = 0; k < 2; ++k) {
        failed = k;
        uint32_t region = 0;
        uint32_t off = 0;
        // Copy k starts out from area k. If that area begins at or past the end of the disk it
        // maps to no region, and the placement fails for this copy.
        if (RegionManager::MapLBAToRegion(rs * rm::SectorBytes, pad, capacity, reserved[k].start, region, off) !=
            StatusCode::Success)
            return false;
        // From here on `at` can only grow: the steps below move it to the next region or past the
        // end of a run it overlaps. The capacity test inside the loop therefore ends the search at
        // some point.
        uint64_t at = uint64_t(region) * span;
        bool moved = true;
        while (moved) {
            moved = false;
            // A copy has to lie within the data sectors of a single region, clear of the padding,
            // because CreateDisk reserves one region per copy. With rs 2048, pad 8 and 10 sectors
            // to place, at = 2040 would need 2050 sectors, so it moves to (2040 / 2056 + 1) * 2056
            // = 2056.
            if (at - at % span + rs < at + copySectors)  // runs out of the region's data
                at = (at / span + 1) * span;
            for (const Extent& e : reserved)
                if (e.overlaps(at, at + copySectors)) {
                    // Leaves a gap of 1024 sectors behind the run. The new place may overlap a run
                    // tested earlier in this pass, so the loop goes round again until nothing
                    // moves.
                    at = e.end + 1024;
                    moved = true;
                }
            // When both areas lie in the same region, the two searches start at the same sector,
            // so the second copy must also step past the first.
            if (k == 1 && Extent{placed[0], placed[0] + copySectors}.overlaps(at, at + copySectors)) {
                at = placed[0] + copySectors + 1024;
                moved = true;
            }
            // The moves above may have pushed the copy over the end of the region's data. Another
            // round then carries it to the next region.
            if (at - at % span + rs < at + copySectors)
                moved = true;
            // The LBAs are handed on as 32-bit values, so a copy must end within that range as
            // well as on the disk. The test belongs inside the loop: a copy longer than a region's
            // data would otherwise move on without end.
            if (at + copySectors > capacity || at + copySectors > 0xFFFFFFFFu)
                return false;
        }
        placed[k] = at;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

void rMMDHeader::getMetaData(uint32_t num, uint16_t& ld, uint32_t& region) const
{
    OVU_ASSERT_OP(num, <, rm::MetaDataTableEntries);
    ld = metaData[num].logicalDisk;
    region = metaData[num].region;
}

// Sums a copy whose crc field is zero, so the result does not depend on the stored value and the
// object itself is left alone. The sum covers the whole struct, so WriteRMMD must make its other
// changes to the header before calling this, or ReadRMMDn will find a mismatch.
uint32_t rMMDHeader::computeCRC() const
{
    rMMDHeader copy;
    std::memcpy(&copy, this, sizeof copy);
    copy.crc = 0;
    return GetCRC(&copy, sizeof copy);
}

// `bytes` is the size of the whole bitmap with its bits, not the size of the struct, and the
// buffer behind `this` must be at least that long. allocateBitmap never hands out less than a
// sector, which leaves room for the field blanked below.
uint32_t rABitmap::computeCRC(uint32_t bytes) const
{
    std::vector<uint8_t> copy(bytes);
    std::memcpy(copy.data(), this, bytes);
    // Blanks the four bytes at offset 8, which must remain the place of the crc field. If the
    // field moved, the stored CRC would feed into its own check and a bitmap read back would not
    // match.
    std::memset(copy.data() + 8, 0, 4);
    return GetCRC(copy.data(), bytes);
}

// The object is built by placement new in aligned storage from ovuMemalign, so it has to go back
// through release() and not through delete. Null means that no memory was left.
RegionMetaData* RegionMetaData::allocate()
{
    void* p = ovuMemalign(32, sizeof(RegionMetaData));
    if (!p)
        return nullptr;
    std::memset(p, 0, sizeof(RegionMetaData));
    return new (p) RegionMetaData;
}

// Bitmaps are read and written in whole sectors, so a size below one sector is refused with null,
// the same answer as for lack of memory. The buffer comes zeroed, that is with no region marked as
// allocated, and CreateDisk builds on that.
rABitmap* RegionMetaData::allocateBitmap(uint32_t bytes)
{
    if (bytes < rm::SectorBytes)
        return nullptr;
    void* p = ovuMemalign(32, bytes);
    if (p)
        std::memset(p, 0, bytes);
    return static_cast<rABitmap*>(p);
}

void RegionMetaData::freeBitmap(rABitmap* bitmap) { ovuFree(bitmap); }

// Undoes allocate(): the bitmap goes first, while md can still be read, then the destructor runs
// and the storage is given back. Null is accepted, so a map whose metadata has been moved
// elsewhere can still be released.
void RegionMetaData::release(RegionMetaData* md)
{
    if (!md)
        return;
    freeBitmap(md->bitmap);
    md->~RegionMetaData();
    ovuFree(md);
}

// May be called again: the null left in metaData makes a second call do nothing. ReadRMMD depends
// on this when it releases both scratch maps after moving the metadata out of one.
// mLogicalDiskCount is not touched, so whoever releases a table entry has to adjust it.
void LogicalDiskMap::release()
{
    RegionMetaData::release(metaData);
    metaData = nullptr;
    valid = false;
}

// ---------------------------------------------------------------------------
// The manager

RegionManager* RegionManager::GetInstance()
{
    // Built on the first call; C++ runs this initialisation once even if several threads arrive
    // together.
    static RegionManager instance;
    return &instance;
}

RegionManager::RegionManager() : mDiskPackManager(DiskPackManager::GetInstance()), RMldMapLock("RMldMapLock", 32)
{
    // The position of a row becomes the number of its injection point, and apiPointFires is given
    // such numbers through constants like ApiReadRMMetaData1. "rm.ReadRMMetaData_1" is the seventh
    // row and gets number 6. A row inserted in the middle would shift the later ones away from
    // their constants.
    static const char* const api[][2] = {
        {"rm.ReadMetaData_1", "RM API Error Injection for MetaData Reads"},
        {"rm.ReadUserData_1", "RM API Error Injection for UserData Reads"},
        {"rm.WriteMetaData_1", "RM API Error Injection for MetaData Writes"},
        {"rm.WriteUserData_1", "RM API Error Injection for UserData Writes"},
        {"rm.AllocateRegions_1", "RM API Error Injection for Allocate Regions"},
        {"rm.FreeRegions_1", "RM API Error Injection for Free Regions"},
        {"rm.ReadRMMetaData_1", "RM API Error Injection when Reading First Metadata"},
        {"rm.ReadRMMetaData_2", "RM API Error Injection when Reading Second Metadata"},
        {"rm.WriteData.LD0", "RM WriteData Error Injection for Logical Disk 0"},
        {"rm.WriteData.LD1", "RM WriteData Error Injection for Logical Disk 1"},
        {"rm.WriteData.LD2", "RM WriteData Error Injection for Logical Disk 2"},
        {"rm.WriteData.LD3", "RM WriteData Error Injection for Logical Disk 3"},
        {"rm.WriteData.LD0.Reg", "RM WriteData Error Injection for Logical Disk 0, Region x"},
        {"rm.WriteData.LD1.Reg", "RM WriteData Error Injection for Logical Disk 1, Region x"},
        {"rm.WriteData.LD2.Reg", "RM WriteData Error Injection for Logical Disk 2, Region x"},
        {"rm.WriteData.LD3.Reg", "RM WriteData Error Injection for Logical Disk 3, Region x"},
        {"rm.GenNumPrimary", "RM WriteRMMD skips updating generation # on first metadata"},
        {"rm.GenNumSecondary", "RM WriteRMMD skips updating generation # on second metadata"},
        {"rm.GenPrimCRC", "RM WriteRMMD skips generating the Primary Hdr CRC"},
        {"rm.GenSecCRC", "RM WriteRMMD skips generating the Secondary Hdr CRC"},
        {"rm.BitmapCRCPrimFail", "RM WriteRMMD fails to update the Primary HDR CRC"},
        {"rm.BitmapCRCSecFail", "RM WriteRMMD fails to update the Secondary HDR CRC"},
        {"rm.RelocateMDFail", "RM RelocateMetadata fails"},
    };
    static const char* const io[][2] = {
        {"rm.WriteMetaData_PH", "RM IO Error Injection for Primary Header MetaData Writes"},
        {"rm.WriteMetaData_PB", "RM IO Error Injection for Primary Bitmap MetaData Writes"},
        {"rm.WriteMetaData_SH", "RM IO Error Injection for Secondary Header MetaData Writes"},
        {"rm.WriteMetaData_SB", "RM IO Error Injection for Secondary Bitmap MetaData Writes"},
        {"rm.WriteUserData_1", "RM IO Error Injection for User Data Writes"},
        {"rm.ReadUserData_1", "RM IO Error Injection for User Data Reads"},
        {"rm.WriteMetaData_RELOC", "RM IO Error Injection for MetaData Relocation"},
    };
    unsigned long n = 0;
    for (const auto& p : api)
        mErrorInjection.declareAPIInjectionPoint(p[0], n++, p[1]);
    // IO points are numbered separately, again from 0, so an IO point and an API point may carry
    // the same number.
    n = 0;
    for (const auto& p : io)
        mErrorInjection.declareIOInjectionPoint(p[0], n++, p[1]);
}

RegionManager::~RegionManager()
{
    if (mLogicalDiskCount != 0)
        releaseAll();
}

// Empties the table in memory without writing to a disk. The load and unload paths call it with
// RMldMapLock held exclusively, because entries found through FindLogicalDisk lose their metadata
// here.
void RegionManager::releaseAll()
{
    for (LogicalDiskMap& m : ldMap)
        if (m.valid)
            m.release();
    mLogicalDiskCount = 0;
}

// `sc` is written only if the point fires, so the same variable can serve as default and as
// result, as ReadRMMD does with its read status. WriteRMMD ignores the code and uses the return
// value to skip a step.
bool RegionManager::apiPointFires(uint32_t num, StatusCode defaultCode, StatusCode& sc, const char* how)
{
    bool fired = false;
    const StatusCode code = mErrorInjection.apiErrorInject(num, defaultCode, fired);
    if (!fired)
        return false;
    std::string name;
    std::string description;
    mErrorInjection.apiErrorName(num, name, description);
    mErrorInjection.getTrace() << "Injecting API Error" << how << ": " << name << " " << description
                               << " with StatusCode " << code << std::endl;
    sc = code;
    return true;
}

void RegionManager::post(const std::string& text) const { DIS::post(text); }

// The flash lookup can lead to a warning but not to a failure, and mRegionPadding is set to the
// default for new disks in either case. A later pack load in read-only mode may replace that
// padding with the one found on the disks.
StatusCode RegionManager::Initialize()
{
    if (tracing(rmTraceVrbmFlow))
        rmTraceVrbmFlow << ">>>> RM::initialize: " << std::endl;
    uint32_t factor = 0;
    const StatusCode sc = FlashConfigData::GetInstance()->GetValueUint32("regionscalefactor", factor);
    if (sc == StatusCode::Success || sc == StatusCode::DiskNotPresent) {
        if (factor != 0 && (factor & 1) != 0 && tracing(rmTraceAllWarn))
            rmTraceAllWarn << "RM::Initialize: Invalid regionScaleFactor: " << factor << " Ignored!" << std::endl;
    } else if (tracing(rmTraceAllWarn)) {
        rmTraceAllWarn << "RM::initialize: Unable to retrieve RegionScaleFactor from FlashConfigData. Assumed not set."
                       << std::endl;
    }
    mRegionPadding = rm::NewDiskPadding;
    return StatusCode::Success;
}

StatusCode RegionManager::internalConsistencyCheck(std::ostream&)
{
    ExtendingLockObject::SharedLockInstance hold(&RMldMapLock);
    return StatusCode::Success;
}

// Takes the same path as LoadDiskPack. Whether anything is written follows from mReadWriteMode,
// not from which of the two methods is called.
StatusCode RegionManager::LoadDiskPackReadOnly() { return InternalLoadDiskPack(); }

StatusCode RegionManager::LoadDiskPack() { return InternalLoadDiskPack(); }

// Loads the disks that the disk pack manager reports, all or none. A disk that is already in the
// table makes the load fail with RM_DiskExists, so an earlier pack has to be unloaded first. In
// read-only mode the pass also gathers settings for the whole pack: padding, recovery space and
// recovery generation. In read-write mode it upgrades old headers instead.
StatusCode RegionManager::InternalLoadDiskPack()
{
    if (tracing(rmTraceVrbmFlow))
        rmTraceVrbmFlow << "RM::LoadDiskPack " << std::endl;
    ExtendingLockObject::ExclusiveLockInstance hold(&RMldMapLock);
    IOTracker iot(IOTracker::READ_ONLY);
    // Sampled once, so that the decisions in this method agree from the first disk to the last.
    // ReadRMMD and WriteRMMD look at the mode again for themselves.
    const bool readOnly = !mReadWriteMode.load();

    std::vector<uint16_t> lds;
    mDiskPackManager->getAvailableDiskList(lds, iot);
    if (lds.empty()) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::LoadDiskPack failed, zero disks available to load " << std::endl;
        return StatusCode::RM_NoDisks;
    }

    uint32_t regionBytes = 0;
    uint32_t minPadding = 0;
    uint16_t layoutHigh = 0;
    uint16_t layoutLow = 0;
    // Three disk and region pairs gathered from the header tables of the disks. Region 0 stands
    // for a pair not yet known.
    struct Zis
    {
        uint16_t ld = 0;
        uint32_t region = 0;
    } zis[3];
    static const char* const zisName[3] = {"primary", "secondary", "tertiary"};
    bool first = true;
    for (uint16_t ld : lds) {
        // Drops the disks loaded before the failing one as well, so a failed load leaves the table
        // empty and not half filled.
        auto fail = [&](StatusCode sc) {
            releaseAll();
            return sc;
        };
        const StatusCode sc = LoadDiskInternal(ld);
        if (sc != StatusCode::Success) {
            if (tracing(rmTraceAllError)) {
                rmTraceAllError << "RM::LoadDiskPack failed for logical disk: " << ld << std::endl;
                rmTraceAllError << "RM::LoadDiskPack disks in set are: ";
                for (uint16_t l : lds)
                    rmTraceAllError << " " << l;
                rmTraceAllError << std::endl;
            }
            return fail(sc);
        }
        LogicalDiskMap* map = FindLogicalDisk(ld);
        if (!map) {
            if (tracing(rmTraceAllError))
                rmTraceAllError << "RM::LoadDiskPack could not find logical disk entry for logical disk " << ld
                                << ". Bailing out" << std::endl;
            return fail(StatusCode::RM_MetaDataBad);
        }
        const rMMDHeader& h = map->metaData->header;
        const uint32_t bytes = uint32_t(h.regionSize) * rm::SectorBytes;
        // The first disk sets the region size and the others have to agree, since a single value
        // is recorded for the pack after the loop.
        if (first)
            regionBytes = bytes;
        else if (bytes != regionBytes) {
            if (tracing(rmTraceAllError))
                rmTraceAllError << "RM::LoadDiskPack region size on LD #" << ld << "=" << bytes
                                << " others=" << regionBytes << ", can't continue." << std::endl;
            return fail(StatusCode::RM_MetaDataBad);
        }
        // Keeps the smallest padding of the set. The test of `first` is needed because minPadding
        // starts at 0, and no later value could be below that.
        if (readOnly && (first || uint32_t(h.regionPadding) < minPadding))
            minPadding = h.regionPadding;
        mDiskPackManager->getPackLayoutVersion(iot, layoutHigh, layoutLow);
        const bool legacy = uint32_t(h.version) < 7;
        if (readOnly && (legacy || layoutLow == 23)) {
            // A table entry with region 0 makes no claim. If one disk says 2/17, a later 0/0 is
            // passed over and another 2/17 agrees, but 2/18 ends the load because the disks
            // contradict each other.
            for (uint32_t i = 0; i < 3; ++i) {
                uint16_t zl = 0;
                uint32_t zr = 0;
                h.getMetaData(i, zl, zr);
                if (zis[i].region == 0)
                    zis[i] = {zl, zr};
                else if (zr == 0 || (zl == zis[i].ld && zr == zis[i].region))
                    continue;
                else {
                    if (tracing(rmTraceAllError))
                        rmTraceAllError << "RM::LDP: " << zisName[i] << " ZIS MD mismatch on LD #" << ld
                                        << " this LD/RN=" << zl << "/" << zr << ", previous = " << zis[i].ld << "/"
                                        << zis[i].region << std::endl;
                    return fail(StatusCode::RM_MetaDataBad);
                }
            }
        }
        // A bitmap count of 0 makes WriteRMMD write the two headers alone, and it raises the
        // version as it does so. It also clears the header's metaData table, so the pairs gathered
        // in the read-only branch are no longer on the disk afterwards. A failed upgrade is logged
        // and does not fail the load.
        if (!readOnly && legacy) {
            IOTracker rw(IOTracker::RW);
            StatusCode wsc = WriteRMMD(map, 0, 0, rw);
            // The commit is made even after a failed write. If both fail, the write's status is
            // the one that counts.
            const StatusCode csc = rw.commitIfDirty();
            if (wsc == StatusCode::Success)
                wsc = csc;
            if (wsc == StatusCode::Success) {
                std::ostringstream m;
                m << "RM::LDP: LD #" << ld << " upgraded to MD version " << rm::CurrentVersion;
                post(m.str());
            } else if (tracing(rmTraceAllError)) {
                rmTraceAllError << "RM::LDP: error upgrading MD on LD #" << ld << std::endl;
            }
        }
        first = false;
    }
    // By now the disks share one size. CreateDisk takes the region size for further disks from
    // here instead of from its caller.
    SystemDrivePackInfo.SetRegionSize(regionBytes);

    if (readOnly) {
        // A minimum of 1 is replaced by the default for new disks, other values are kept. Paddings
        // of 8 and 1 give a minimum of 1 and so NewDiskPadding; 8 and 0 give 0, which also turns
        // recovery space off below.
        mRegionPadding = minPadding == 1 ? rm::NewDiskPadding : minPadding;
        LogicalDiskMap* firstMap = FindFirstLogicalDisk();
        if (firstMap && (uint32_t(firstMap->metaData->header.version) < 7 || layoutLow == 23)) {
            IOTracker ro(IOTracker::READ_ONLY);
            // Hands on all three pairs, including those that no disk filled in and that still read
            // 0/0.
            for (uint16_t i = 0; i < 3; ++i)
                mDiskPackManager->setZMInfo(i, zis[i].ld, zis[i].region, ro);
        }
        mRecoverySpace = minPadding != 0;
        coutTrace << "RM::LoadDiskInternal: DiskPack has inter-Region recovery space "
                  << (mRecoverySpace ? "ENABLED" : "DISABLED") << std::endl;
        // The loaded disk with the lowest number speaks for the pack here.
        if (firstMap)
            mRecoveryGeneration = firstMap->metaData->header.recoveryGeneration;
    }

    if (tracing(rmTraceAllError)) {
        for (uint16_t ld = 0; ld < rm::MaxLogicalDisks; ++ld) {
            const LogicalDiskMap& m = ldMap[ld];
            if (!m.valid)
                continue;
            const rMMDHeader& h = m.metaData->header;
            rmTraceAllError << "RM::LoadDiskPack: Logical Disk: " << ld << " Total Regions: " << m.getRegionCount()
                            << " Free Regions: " << m.metaData->freeCount << " Padding: " << uint32_t(h.regionPadding)
                            << (isDiskEar(ld) && uint32_t(h.regionPadding) != 8 ? " (SUBOPTIMAL)" : "")
                            << " Version: " << uint32_t(h.version) << std::endl;
        }
    }
    if (tracing(rmTraceVrbmFlow))
        rmTraceVrbmFlow << "<<<< RM::LoadDiskPack " << std::endl;
    return StatusCode::Success;
}

// Forgets the pack's region size along with the disks, so that the next pack may bring a different
// one. Nothing is written, so a change made in memory survives only if WriteRMMD has already put
// it on disk.
StatusCode RegionManager::UnloadDiskPack()
{
    ExtendingLockObject::ExclusiveLockInstance hold(&RMldMapLock);
    releaseAll();
    if (SystemDrivePackInfo.mRegionSet)
        SystemDrivePackInfo.UnsetRegionSize();
    return StatusCode::Success;
}

StatusCode RegionManager::LoadDisk(uint16_t ld)
{
    // m_loadResult can force a failure. It is read before the lock is taken and before any IO, so
    // a forced result leaves the table as it was.
    const StatusCode forced = m_loadResult.load();
    if (forced != StatusCode::Success)
        return forced;
    ExtendingLockObject::ExclusiveLockInstance hold(&RMldMapLock);
    return LoadDiskInternal(ld);
}

// The caller must hold RMldMapLock exclusively. The metadata is built in a scratch map and enters
// ldMap as the last step, so a failure has nothing to undo in the table; the scratch map just has
// to be released.
StatusCode RegionManager::LoadDiskInternal(uint16_t ld)
{
    if (tracing(rmTraceVrbmFlow))
        rmTraceVrbmFlow << "RM::LoadDiskInternal: " << ld << std::endl;
    if (ld >= rm::MaxLogicalDisks)
        return StatusCode::DiskNotPresent;
    LogicalDiskMap scratch;
    StatusCode sc = ReadRMMD(ld, scratch);
    if (sc != StatusCode::Success) {
        scratch.release();
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::LoadDiskInternal: ReadRMMD failed for logical disk: " << ld
                            << ". Status: " << sc << std::endl;
        return sc;
    }
    if (mLogicalDiskCount != 0) {
        LogicalDiskMap* firstMap = FindFirstLogicalDisk();
        if (!firstMap) {
            scratch.release();
            if (tracing(rmTraceAllError))
                rmTraceAllError << "RM::LoadDiskInternal: Could not find first logical disk to compare with logical disk: "
                                << ld << ". Aborting!" << std::endl;
            return StatusCode::RM_MetaDataBad;
        }
        // ReadRMMDn has already turned down a foreign region size as bad metadata, except where ld
        // is itself the first loaded disk. This comparison covers the case that gets through.
        const uint32_t mine = scratch.metaData->header.regionSize;
        const uint32_t theirs = firstMap->metaData->header.regionSize;
        if (mine != theirs) {
            if (tracing(rmTraceAllError))
                rmTraceAllError << "RM::LoadDiskInternal: " << ld
                                << " Incompatible region size! System Region Size: " << uint64_t(theirs) * 512
                                << " New logical disk's region size: " << uint64_t(mine) * 512 << std::endl;
            scratch.release();
            return StatusCode::RM_IncompatibleRegionSize;
        }
    }
    sc = InsertLogicalDisk(ld, scratch);
    if (sc != StatusCode::Success) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "Failed to insert logical disk " << ld << "into our data structures: " << sc
                            << std::endl;
        scratch.release();
    }
    return sc;
}

// Moves the metadata pointer from `map` into the table. On success the caller's map is left with
// null, so releasing it frees nothing; on failure the metadata still belongs to the caller.
// mLogicalDiskCount has to rise with the entry, because FindLogicalDisk takes a count of 0 to mean
// an empty table.
StatusCode RegionManager::InsertLogicalDisk(uint16_t ld, LogicalDiskMap& map)
{
    if (ld >= rm::MaxLogicalDisks)
        return StatusCode::DiskNotPresent;
    LogicalDiskMap& e = ldMap[ld];
    if (e.valid) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "<<<< RM::InsertLogicalDisk: " << ld << " already exists" << std::endl;
        if (InLabMode())
            OVU_ASSERT(!"ldMap [logicalDisk].valid");
        return StatusCode::RM_DiskExists;
    }
    e.metaData = map.metaData;
    map.metaData = nullptr;
    e.mdLBA0 = map.mdLBA0;
    e.mdLBA1 = map.mdLBA1;
    e.logicalDisk = ld;
    e.valid = true;
    ++mLogicalDiskCount;
    if (tracing(rmTraceVrbmFlow))
        rmTraceVrbmFlow << "<<<< RM::InsertLogicalDisk: " << ld << " inserted" << std::endl;
    return StatusCode::Success;
}

// Returns a pointer into ldMap, not a copy, and takes no lock. The caller has to keep RMldMapLock
// for as long as it uses the entry, since RemoveDisk frees the metadata behind it. Null covers
// both a number out of range and a disk that is not loaded.
LogicalDiskMap* RegionManager::FindLogicalDisk(uint16_t ld)
{
    if (mLogicalDiskCount == 0 || ld >= rm::MaxLogicalDisks || !ldMap[ld].valid) {
        if (tracing(rmTraceVrblFlow))
            rmTraceVrblFlow << "RM::FindLogicalDisk: " << ld << " not found!" << std::endl;
        return nullptr;
    }
    OVU_ASSERT_OP(ldMap[ld].logicalDisk, ==, ld);
    return &ldMap[ld];
}

// Scans upwards, so the answer is the loaded disk with the lowest number and not the one loaded
// first. It stands in for the pack where a shared property such as the region size is needed. A
// count above 0 without a valid entry means that count and table have drifted apart.
LogicalDiskMap* RegionManager::FindFirstLogicalDisk()
{
    if (mLogicalDiskCount == 0)
        return nullptr;
    for (LogicalDiskMap& m : ldMap)
        if (m.valid)
            return &m;
    if (InLabMode())
        OVU_ASSERT(!"mLogicalDiskCount");
    return nullptr;
}

// Forgets the disk in memory only; its copies on disk stay, and LoadDisk can bring it back. The
// range test needs no lock because it reads no shared state. The entry itself is tested under the
// lock, as another thread may be removing the same disk.
StatusCode RegionManager::RemoveDisk(uint16_t ld)
{
    if (ld >= rm::MaxLogicalDisks) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::RemoveDisk: " << ld << " does not exist" << std::endl;
        return StatusCode::DiskNotPresent;
    }
    ExtendingLockObject::ExclusiveLockInstance hold(&RMldMapLock);
    LogicalDiskMap& e = ldMap[ld];
    if (!e.valid) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::RemoveDisk: " << ld << " does not exist!" << std::endl;
        return StatusCode::DiskNotPresent;
    }
    e.release();
    --mLogicalDiskCount;
    if (tracing(rmTraceVrbmFlow))
        rmTraceVrbmFlow << "RM::RemoveDisk: " << ld << " succeeded" << std::endl;
    return StatusCode::Success;
}

// Goes from the logical disk to its slot and from there to the model string, and looks for "EAR"
// anywhere in it. An unknown slot or a missing identifier counts as no. The answer goes into the
// SUBOPTIMAL mark of messages and does not influence the layout.
bool RegionManager::isDiskEar(uint16_t ld) const
{
    IOTracker iot(IOTracker::READ_ONLY);
    uint16_t slot = 0;
    if (mDiskPackManager->getSlotNum(ld, slot, iot) != StatusCode::Success)
        return false;
    const DiskIdentifier* id = DiskManager::GetInstance()->GetDiskWWN(slot);
    return id && id->GetModelString().find("EAR") != std::string::npos;
}

// ---------------------------------------------------------------------------
// Addresses

uint64_t RegionManager::calcOnDiskLBA(const LogicalDiskMap* map, uint32_t region, uint32_t byteOffset)
{
    const rMMDHeader& h = map->metaData->header;
    // Regions follow one another with their padding, so the stride is regionSize + regionPadding.
    // With 2048 + 8 sectors of 512 bytes, region 3 and byte offset 1024 give 3 * 2056 + 2 = 6170.
    // The factors are widened to 64 bits first, because the product can pass 32 bits. An offset
    // inside a sector is rounded down.
    return uint64_t(region) * (uint64_t(uint32_t(h.regionSize)) + uint32_t(h.regionPadding)) +
           byteOffset / rm::SectorBytes;
}

// The reverse of calcOnDiskLBA, except that `offset` counts sectors and not bytes. The offset may
// fall into the padding: with 2048 + 8 sectors, LBA 4110 is region 1, offset 2054, which is beyond
// the 2048 data sectors. The two outputs are written on success alone. No table state is read, so
// no lock is needed.
StatusCode RegionManager::MapLBAToRegion(uint32_t regionSizeBytes, uint32_t padding, uint64_t capacity, uint64_t lba,
                                         uint32_t& region, uint32_t& offset)
{
    if (tracing(rmTraceVrbhFlow))
        rmTraceVrbhFlow << "RM::MapLBAToRegion: " << lba << std::endl;
    // Capacity 0 has to be tested first: capacity - 1 would wrap round to the largest value and
    // let any LBA pass.
    if (capacity == 0 || lba > capacity - 1) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::MapLBAToRegion: " << lba << " Status: RM_BadOffset" << std::endl;
        return StatusCode::RM_BadOffset;
    }
    const uint64_t span = uint64_t(regionSizeBytes / rm::SectorBytes) + padding;
    // Must come before the divisions below. With padding 0, a region size of less than one sector
    // makes the span 0.
    if (regionSizeBytes == 0 || span == 0) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::MapLBAToRegion region size of 0 is bad: " << lba << " Status: RM_BadOffset"
                            << std::endl;
        return StatusCode::RM_BadOffset;
    }
    // Refused instead of cut down to 32 bits, which would name a different region.
    if (lba / span > 0xFFFFFFFFu)
        return StatusCode::RM_BadOffset;
    region = static_cast<uint32_t>(lba / span);
    offset = static_cast<uint32_t>(lba % span);
    if (tracing(rmTraceVrbhFlow))
        rmTraceVrbhFlow << "RM::MapLBAToRegion: " << lba << " Region: " << region << " Offset: " << offset
                        << std::endl;
    return StatusCode::Success;
}

// A null `iot` tells that the caller already holds RMldMapLock; otherwise the shared lock is taken
// for the length of the call. The metadata is used inside the lock as well, not just looked up
// there. A disk that is not loaded gives DiskNotPresent, an LBA past its capacity RM_BadOffset.
StatusCode RegionManager::getRegionNumber(uint16_t ld, uint64_t lba, uint32_t& region, uint32_t& offset,
                                          IOTracker* iot)
{
    if (iot)
        RMldMapLock.LockShared(*iot);
    StatusCode sc = StatusCode::DiskNotPresent;
    if (LogicalDiskMap* map = FindLogicalDisk(ld)) {
        const RegionMetaData& md = *map->metaData;
        sc = MapLBAToRegion(md.regionSectors() * rm::SectorBytes, md.padding(), md.capacity, lba, region, offset);
    } else if (tracing(rmTraceAllError)) {
        rmTraceAllError << "RM::IsAllocated: LD=" << ld << " is not present" << std::endl;
    }
    if (iot)
        RMldMapLock.LockRelease(*iot);
    return sc;
}

// ---------------------------------------------------------------------------
// Metadata

namespace {

// The sectors that are not the region manager's to give on a disk: the disk
// pack manager's areas.
StatusCode reservedExtents(DiskPackManager* dpm, uint16_t ld, std::vector<Extent>& out, StatusCode areaFailure,
                           const char* who)
{
    IOTracker iot(IOTracker::READ_ONLY);
    const uint32_t n = dpm->getDPMMetaDataCount(ld);
    // Fewer than two or more than ten areas are taken as a sign of a bad disk. CreateDisk relies
    // on the lower bound when it reads reserved[0] and reserved[1]. The caller chooses the status
    // for this case, while a failed lookup further down gives RM_NoDPMMetaData.
    if (n == 0 || n < 2 || n > 10) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << who << ld
                            << (n == 0 ? " DPM seems to have no metadata for it!"
                                       : " DPM seems to have wrong metadata count!")
                            << std::endl;
        return areaFailure;
    }
    for (uint16_t i = 0; i < n; ++i) {
        uint32_t lba = 0;
        uint32_t count = 0;
        if (dpm->getDPMMetaDataLBA(ld, i, lba, count, iot) != StatusCode::Success) {
            if (tracing(rmTraceAllError))
                rmTraceAllError << who << ld << " DPM returned error code while getting location of metadata #" << i
                                << std::endl;
            return StatusCode::RM_NoDPMMetaData;
        }
        // A count of 0 is taken as one sector. An empty run would put its last sector, end - 1,
        // before its start.
        out.push_back({lba, uint64_t(lba) + (count ? count : 1)});
    }
    return StatusCode::Success;
}

}  // namespace

// Does more than search. It first marks the regions that hold the disk pack manager's areas as
// allocated where the bitmap lacks them, and then counts the clear bits, a set bit meaning
// allocated. The marks are made in memory; it is ReadRMMD that writes them out.
StatusCode RegionManager::FindFirstFreeRegion(uint32_t regionSizeBytes, uint32_t padding, uint16_t ld,
                                              rABitmap* bitmap, uint32_t& firstFree, uint32_t& freeRegions)
{
    IOTracker iot(IOTracker::READ_ONLY);
    const uint32_t n = mDiskPackManager->getDPMMetaDataCount(ld);
    if (n == 0 || n < 2 || n > 10) {
        if (tracing(rmTraceAllError)) {
            if (n == 0)
                rmTraceAllError << "RM::FindFirstFreeRegion: " << ld
                                << ". Bad disk. DPM seems to have no metadata for it!" << std::endl;
            else
                rmTraceAllError << "RM::FindFirstFreeRegion: " << ld
                                << ". Bad disk. DPM has too few or two many metadata regions: " << n << "!"
                                << std::endl;
        }
        return StatusCode::RM_NoDPMMetaData;
    }
    uint64_t capacity = 0;
    mDiskPackManager->getCapacity(ld, &capacity, iot);
    const uint32_t regions = bitmap->regionCount;
    std::vector<Extent> areas;
    for (uint16_t i = 0; i < n; ++i) {
        uint32_t lba = 0;
        uint32_t count = 0;
        if (mDiskPackManager->getDPMMetaDataLBA(ld, i, lba, count, iot) != StatusCode::Success)
            return StatusCode::RM_NoDPMMetaData;
        areas.push_back({lba, uint64_t(lba) + (count ? count : 1)});
    }
    for (size_t i = 0; i < areas.size(); ++i) {
        const Extent& a = areas[i];
        uint32_t r0 = 0;
        uint32_t r1 = 0;
        uint32_t off = 0;
        // The last sector of a run is end - 1. With a stride of 2056, the area [4096, 4112) maps
        // both 4096 and 4111 to region 1, whereas mapping 4112 would claim region 2 as well.
        if (MapLBAToRegion(regionSizeBytes, padding, capacity, a.start, r0, off) != StatusCode::Success ||
            MapLBAToRegion(regionSizeBytes, padding, capacity, a.end - 1, r1, off) != StatusCode::Success ||
            r1 >= regions) {
            if (tracing(rmTraceAllError))
                rmTraceAllError << "RM::FindFirstFreeRegion: " << ld << "can't map LBA for DPM MD " << a.start
                                << " to " << a.end - 1 << " regionSize: " << regionSizeBytes
                                << " diskCapacity: " << capacity << std::endl;
            return StatusCode::RM_NoDPMMetaData;
        }
        // An area may stretch over several regions, so those between its first and last are marked
        // too.
        for (uint32_t r = r0; r <= r1; ++r) {
            if (bitmap->isSet(r))
                continue;
            bitmap->set(r);
            // Makes ReadRMMD go on to a write even if the two copies on disk agree. From here on
            // the stored CRC no longer fits the bitmap in memory; WriteRMMD computes it anew.
            mMetaDataRewritePending = true;
            std::ostringstream m;
            m << "RM::FindFirstFreeRegion: LD #" << ld << " DPM Metadata location " << i
              << (r == r0 ? " (START)" : " (END)") << " at 0x" << std::hex << (r == r0 ? a.start : a.end - 1)
              << std::dec << " in unallocated region " << r << ". Fixing.";
            post(m.str());
        }
    }
    freeRegions = 0;
    // The region count stands for "none found", as it is one past the last region number.
    firstFree = regions;
    for (uint32_t r = 0; r < regions; ++r) {
        if (!bitmap->isSet(r)) {
            if (firstFree == regions)
                firstFree = r;
            ++freeRegions;
        }
    }
    if (tracing(rmTraceVrbmFlow))
        rmTraceVrbmFlow << "RM::FindFirstFreeRegion: firstFree = " << firstFree << " freeRegions = " << freeRegions
                        << std::endl;
    return StatusCode::Success;
}

// Reads one copy, the header from the sector at `lba` and the bitmap from the sectors after it.
// Each check prepares the next: the header is verified before its region size is used, and the
// bitmap is allocated from a computed size that the header's size must match. The metadata passes
// to `map` at the very end; on failure it is freed and map.metaData is null.
StatusCode RegionManager::ReadRMMDn(uint16_t ld, uint32_t lba, LogicalDiskMap& map)
{
    RegionMetaData* md = RegionMetaData::allocate();
    if (!md) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::ReadRMMDn " << ld << ". Unable to allocate MD Header! " << std::endl;
        return StatusCode::InternalError;
    }
    rMMDHeader& h = md->header;
    bool bitmapRead = false;
    // The common way out on failure. It dumps what was read, so it has to do that before md is
    // released. bitmapRead keeps the dump away from a bitmap that is not allocated or not filled
    // yet.
    auto fail = [&](StatusCode sc) {
        hexDump(reinterpret_cast<const unsigned char*>(&h), 136, std::cout);
        if (bitmapRead)
            hexDump(reinterpret_cast<const unsigned char*>(md->bitmap), uint32_t(h.bitmapSize), std::cout);
        RegionMetaData::release(md);
        map.metaData = nullptr;
        return sc;
    };
    auto bad = [&](const std::string& text) {
        post(text);
        if (tracing(rmTraceAllError))
            rmTraceAllError << text << std::endl;
        return fail(StatusCode::RM_MetaDataBad);
    };
    IOTracker iot(IOTracker::READ_ONLY);
    uint64_t at = lba;
    StatusCode sc = mDiskPackManager->readThroughCache(&h, 1, ld, at, iot);
    if (sc != StatusCode::Success) {
        std::ostringstream m;
        m << "RM::ReadRMMDn: LD #" << ld << "can't read MD Header 0 from LBA " << lba << " " << sc;
        post(m.str());
        return fail(sc);
    }
    std::ostringstream m;
    m << "RM::ReadRMMDn: LD #" << ld;
    if (uint32_t(h.signature) != rm::HeaderSignature)
        return bad(m.str() + " header sig bad: '" + std::to_string(uint32_t(h.signature)) + "'");
    const uint32_t stored = h.crc;
    const uint32_t computed = h.computeCRC();
    // A stored CRC of 0 means that none was recorded, and the comparison is skipped. The bitmap's
    // CRC follows the same rule.
    if (stored != 0 && stored != computed) {
        std::ostringstream t;
        t << m.str() << " header CRC mismatch. OnDisk = " << std::hex << stored << " Actual: " << computed;
        return bad(t.str());
    }
    const uint32_t version = h.version;
    if (version < rm::OldestVersion || version > rm::CurrentVersion)
        return bad(m.str() + " header version bad: " + std::to_string(version));
    const uint32_t rs = h.regionSize;
    // Zones of this region size must keep their offsets in 32 bits.
    if (rs == 0 || !rm::regionSizeUsable(uint64_t(rs) * rm::SectorBytes))
        return bad(m.str() + " region Size " + std::to_string(uint64_t(rs) * 512) + " unusable (not a multiple of " +
                   std::to_string(rm::RegionSectorMultiple) + " sectors, or too large)");
    if (mLogicalDiskCount != 0) {
        LogicalDiskMap* firstMap = FindFirstLogicalDisk();
        if (!firstMap) {
            if (tracing(rmTraceAllError))
                rmTraceAllError << "RM::ReadRMMDn from logical disk: " << ld
                                << ". Could not find first logical disk even though we have: " << mLogicalDiskCount
                                << "logical disks!" << std::endl;
            return fail(StatusCode::RM_MetaDataBad);
        }
        const uint32_t system = firstMap->metaData->header.regionSize;
        // A disk that is itself the first one loaded is not measured against its own table entry.
        if (system != rs && firstMap->logicalDisk != ld)
            return bad("RM::ReadRMMDn: LD # " + std::to_string(ld) + " region Size " +
                       std::to_string(uint64_t(rs) * 512) + " does not match system region size " +
                       std::to_string(uint64_t(system) * 512));
    }
    const uint32_t pad = h.regionPadding;
    // WriteRMMD raises the version of an old disk but keeps its padding, so 0 and 1 have to remain
    // acceptable for later versions. Padding 8 is refused with version 7 and accepted with version
    // 8.
    const bool padOk = version == 3 ? pad == 0 : version < 8 ? pad <= 1 : (pad <= 1 || pad == 8);
    if (!padOk)
        return bad(m.str() + " region Padding " + std::to_string(pad) + " not consistent with version: " +
                   std::to_string(version) + " must be 0 for v3 & 0 or 1 for v4-7 or 8 for v8+");
    uint64_t capacity = 0;
    sc = mDiskPackManager->getCapacity(ld, &capacity, iot);
    if (sc != StatusCode::Success) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << m.str() << " can't get cap from DPM" << std::endl;
        return fail(sc);
    }
    // Worked out from the capacity reported now, not from the header. If the two bitmap sizes
    // differ, the copy belongs to another disk size or layout, and its bits cannot be matched to
    // regions.
    const uint32_t regions = regionsFor(capacity, uint64_t(rs) + pad);
    const uint32_t expected = rm::bitmapBytes(regions);
    if (expected != uint32_t(h.bitmapSize))
        return bad(m.str() + " bitmap size bad, expected=" + std::to_string(expected) +
                   " actual=" + std::to_string(uint32_t(h.bitmapSize)));
    md->bitmap = RegionMetaData::allocateBitmap(expected);
    if (!md->bitmap) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << m.str() << ". Unable to allocate bitmap! " << std::endl;
        return fail(StatusCode::InternalError);
    }
    // The bitmap begins in the sector right after the header, which is also where WriteRMMD puts
    // it.
    at = uint64_t(lba) + 1;
    sc = mDiskPackManager->readThroughCache(md->bitmap, int32_t(expected / rm::SectorBytes), ld, at, iot);
    if (sc != StatusCode::Success) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << m.str() << ". Unable to read bitmap from disk!" << std::endl;
        return fail(sc);
    }
    bitmapRead = true;
    rABitmap& b = *md->bitmap;
    if (uint32_t(b.signature) != rm::BitmapSignature) {
        std::ostringstream t;
        t << m.str() << ", bitmap sig bad, sig = " << uint32_t(b.signature) << ", expected = " << std::hex
          << rm::BitmapSignature;
        return bad(t.str());
    }
    const uint32_t bStored = b.crc;
    const uint32_t bComputed = b.computeCRC(expected);
    if (bStored != 0 && bStored != bComputed) {
        std::ostringstream t;
        t << m.str() << " bitmap CRC mismatch. OnDisk = " << std::hex << bStored << " Actual = " << bComputed;
        return bad(t.str());
    }
    // The bits must be those of this disk's regions.
    if (uint32_t(b.regionCount) != regions)
        return bad(m.str() + " bitmap region count bad, expected=" + std::to_string(regions) +
                   " actual=" + std::to_string(uint32_t(b.regionCount)));
    uint32_t firstFree = 0;
    uint32_t freeRegions = 0;
    // Has to come after the CRC check, because it may set bits in the bitmap. Both copies pass
    // through here, so ConsistencyCheckMD later compares bitmaps that have had the same
    // corrections.
    sc = FindFirstFreeRegion(rs * rm::SectorBytes, pad, ld, md->bitmap, firstFree, freeRegions);
    if (sc != StatusCode::Success) {
        std::ostringstream t;
        t << m.str() << " failed to find first free region, " << sc;
        post(t.str());
        return fail(sc);
    }
    // These values are worked out at each load for use in memory. The starting point for metadata
    // regions is the exception, as it comes from the header.
    md->capacity = capacity;
    md->freeCount = freeRegions;
    md->firstFreeRegion = firstFree;
    md->firstFreeMDRegion = h.metadataAllocBase;
    map.metaData = md;
    map.logicalDisk = ld;
    return StatusCode::Success;
}

// ReadRMMD calls this when both copies were accepted and carry the same generation, so a
// difference found here leaves no ground for preferring one of them. The comparisons run on after
// a mismatch, so the trace shows the others as well.
StatusCode RegionManager::ConsistencyCheckMD(uint16_t ld, LogicalDiskMap& copy0, LogicalDiskMap& copy1)
{
    const rMMDHeader& a = copy0.metaData->header;
    const rMMDHeader& b = copy1.metaData->header;
    StatusCode result = StatusCode::Success;
    auto check = [&](bool ok, const std::string& text) {
        if (ok)
            return;
        result = StatusCode::RM_MetaDataBad;
        if (tracing(rmTraceAllError))
            rmTraceAllError << ">>>> RM::ConsistencyCheckMD for logical disk: " << ld << text << std::endl;
    };
    check(a.signature == b.signature, ". Header signatures do not match. ");
    check(a.version == b.version, ". Header version numbers do not match. ");
    check(a.headerSize == b.headerSize, ". Header sizes do not match. ");
    check(a.regionSize == b.regionSize, ". Region sizes do not match. ");
    check(a.generation == b.generation, ". Generation numbers do not match. ");
    check(a.bitmapSize == b.bitmapSize, ". Bitmap sizes do not match. ");
    // Compares only whether a CRC is present. The values were already checked against their own
    // headers in ReadRMMDn.
    check((uint32_t(a.crc) == 0) == (uint32_t(b.crc) == 0), ". Header CRCs should both be nonZero or both Zero. ");
    // From version 7 on the table is not compared. WriteRMMD clears it when it brings a header to
    // the current version.
    if (uint32_t(a.version) <= 6) {
        for (uint32_t i = 0; i < 3; ++i) {
            uint16_t l0 = 0, l1 = 0;
            uint32_t r0 = 0, r1 = 0;
            a.getMetaData(i, l0, r0);
            b.getMetaData(i, l1, r1);
            if (l0 == l1 && r0 == r1)
                continue;
            check(false, " metadata instance " + std::to_string(i) + " is not consistent between copies!");
            if (tracing(rmTraceAllError))
                rmTraceAllError << ">>>> Copy 0: ld: " << l0 << " rn: " << r0 << " Copy 1: ld: " << l1
                                << " rn: " << r1 << std::endl;
        }
    }
    check(a.regionPadding == b.regionPadding, ". RegionPadding sizes sizes do not match. ");
    const rABitmap& x = *copy0.metaData->bitmap;
    const rABitmap& y = *copy1.metaData->bitmap;
    check(x.signature == y.signature, ". Bitmap signatures do not match. ");
    check(x.regionCount == y.regionCount, ". Bitmap region counts do not match. ");
    check(a.bitmapSize == b.bitmapSize, ". Bitmap sizes do not match. rmmd[0] size is " +
                                            std::to_string(uint32_t(a.bitmapSize)) + "rmmd[1] size is " +
                                            std::to_string(uint32_t(b.bitmapSize)));
    // The sizes must agree first, because memcmp reads that many bytes from both buffers. The
    // comparison takes in the bitmap's leading fields as well as its bits.
    if (a.bitmapSize == b.bitmapSize && std::memcmp(&x, &y, uint32_t(a.bitmapSize)) != 0) {
        check(false, ". Bitmaps do not match");
        if (tracing(rmTraceAllError)) {
            rmTraceAllError << "rABitmap 0 start" << std::endl;
            hexDump(reinterpret_cast<const unsigned char*>(&x), 512, rmTraceAllError);
            rmTraceAllError << "rABitmap 1 start" << std::endl;
            hexDump(reinterpret_cast<const unsigned char*>(&y), 512, rmTraceAllError);
        }
    }
    return result;
}

// Delivers one metadata set for the disk. If a single copy is good, that one is used; if both are
// good but their generations differ, the newer one; if the generations are equal, the copies must
// agree or the read fails. `map` has to arrive without metadata, since its pointer is overwritten.
StatusCode RegionManager::ReadRMMD(uint16_t ld, LogicalDiskMap& map)
{
    IOTracker ro(IOTracker::READ_ONLY);
    uint32_t lba0 = 0;
    uint32_t lba1 = 0;
    StatusCode sc = mDiskPackManager->getRMLBA(ld, lba0, lba1, ro);
    if (sc != StatusCode::Success) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::ReadRMMD from logical disk: " << ld
                            << ". Error getting RM MetaData locations! Status: " << sc << std::endl;
        return sc;
    }
    LogicalDiskMap a;
    LogicalDiskMap b;
    StatusCode s0 = ReadRMMDn(ld, lba0, a);
    apiPointFires(ApiReadRMMetaData1, s0, s0, " (INLINE)");
    StatusCode s1 = ReadRMMDn(ld, lba1, b);
    apiPointFires(ApiReadRMMetaData2, s1, s1, " (INLINE)");
    // Both conditions are needed. An injected status can say Success although no metadata was
    // read, or report a failure while the scratch map still holds some; in the second case the
    // release calls below free it.
    bool good0 = s0 == StatusCode::Success && a.metaData;
    bool good1 = s1 == StatusCode::Success && b.metaData;
    if (!good0 && tracing(rmTraceAllError))
        rmTraceAllError << "RM::ReadRMMD LD #" << ld << ". Primary metadata bad! Status: " << s0 << std::endl;
    if (!good1 && tracing(rmTraceAllError))
        rmTraceAllError << "RM::ReadRMMD LD #" << ld << ". Secondary metadata bad! Status: " << s1 << std::endl;
    map.logicalDisk = ld;
    map.mdLBA0 = lba0;
    map.mdLBA1 = lba1;
    if (!good0 && !good1) {
        a.release();
        b.release();
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::ReadRMMD LD #" << ld << ". Both sets of metadata bad! Bailing " << std::endl;
        return StatusCode::RM_MetaDataBad;
    }
    if (good0 && good1) {
        const uint32_t g0 = a.metaData->header.generation;
        const uint32_t g1 = b.metaData->header.generation;
        if (g0 != g1) {
            std::ostringstream m;
            m << "RM::ReadRMMD: gen mismatch on LD #" << ld << ", primary = " << g0 << ", secondary = " << g1;
            post(m.str());
            // The signed difference keeps the order right when the counter wraps. Primary 1
            // against secondary 0xFFFFFFFF gives 2, so the primary is newer; 5 against 7 gives -2,
            // and the secondary wins.
            if (int32_t(g0 - g1) > 0) {
                coutTrace << "RM::ReadRMMD: Generation number for first metadata is newest - making second metadata "
                             "match"
                          << std::endl;
                b.release();
                good1 = false;
            } else {
                coutTrace << "RM::ReadRMMD: Generation number for second metadata is newest - making first metadata "
                             "match"
                          << std::endl;
                a.release();
                good0 = false;
            }
        } else {
            sc = ConsistencyCheckMD(ld, a, b);
            if (sc != StatusCode::Success) {
                if (tracing(rmTraceAllError))
                    rmTraceAllError << "RM::ReadRMMD LD #" << ld << " both sets of MD apparently "
                                    << " good but not consistent. Bailing" << std::endl;
                a.release();
                b.release();
                return sc;
            }
            b.release();
            map.metaData = a.metaData;
            a.metaData = nullptr;
            // With matching copies a write is needed only if the flag is up, either because
            // FindFirstFreeRegion corrected a bitmap or because an earlier repair failed. The flag
            // belongs to the manager and not to a single disk.
            if (!mMetaDataRewritePending)
                return StatusCode::Success;
        }
    }
    // Still null here if one copy was dropped or unreadable. The survivor's pointer is moved out,
    // so the two releases below cannot free it.
    if (!map.metaData) {
        LogicalDiskMap& good = good0 ? a : b;
        map.metaData = good.metaData;
        good.metaData = nullptr;
    }
    a.release();
    b.release();
    // Without write mode the bad or older copy stays on the disk as it is, and a later load in
    // read-write mode can repair it.
    if (!mReadWriteMode.load()) {
        if (tracing(rmTraceVrbmFlow))
            rmTraceVrbmFlow << "Not in RM write mode.  Not allowed to repair.  Return success since we are doing "
                            << "a speculative load." << std::endl;
        return StatusCode::Success;
    }
    IOTracker rw(IOTracker::RW);
    // Writes both copies, the good one included. The count of 65535 is cut down to the length of
    // the bitmap by WriteRMMD. Both headers get the same new generation, so the next read finds
    // them level.
    sc = WriteRMMD(&map, 0, 65535, rw);
    const StatusCode csc = rw.commitIfDirty();
    if (sc == StatusCode::Success)
        sc = csc;
    if (sc == StatusCode::Success) {
        mMetaDataRewritePending = false;
        if (tracing(rmTraceVrbmFlow))
            rmTraceVrbmFlow << "Repaired metadata in memory and on disk for logical disk " << ld << std::endl;
        post(std::string("RM::ReadRMMD:  repaired ") + (good0 ? "secondary" : "primary") +
             " metadata for logical disk " + std::to_string(ld));
    } else {
        std::ostringstream m;
        m << "RM::ReadRMMD: LD # " << ld << ", error during MD repair: " << sc << ". Ignoring.";
        post(m.str());
        // Leaves the request open for the next ReadRMMD. The load succeeds all the same, because
        // the metadata in memory is good.
        mMetaDataRewritePending = true;
    }
    return StatusCode::Success;
}

// Writes both headers and, for a count above 0, a run of bitmap sectors to both copies. The first
// error ends the call. If it stops between the two headers, the primary has the higher generation,
// and ReadRMMD can tell which copy is newer. The header in memory keeps its new generation and
// version even if a write fails. Committing `iot` is left to the caller.
StatusCode RegionManager::WriteRMMD(LogicalDiskMap* map, uint16_t bitmapLBAStart, uint16_t bitmapLBACount,
                                    IOTracker& iot)
{
    if (!mReadWriteMode.load())
        return StatusCode::ReadOnlyMode;
    const uint16_t ld = map->logicalDisk;
    RegionMetaData& md = *map->metaData;
    rMMDHeader& h = md.header;
    if (tracing(rmTraceVrbmFlow))
        rmTraceVrbmFlow << "RM::WriteRMMD to logical disk: " << ld << " bitmapLBAStart=" << bitmapLBAStart
                        << " bitmapLBACount=" << bitmapLBACount << std::endl;
    h.reserved16 = 0;
    h.reserved24 = 0;
    // The table and the reserved fields are cleared before the CRC is computed, because it covers
    // them. Entries that an old header held in the table are lost with this write.
    std::memset(h.metaData, 0, sizeof h.metaData);
    StatusCode ignored = StatusCode::Success;
    if (!apiPointFires(ApiGenNumPrimary, StatusCode::Success, ignored, " (SKIP CODE)")) {
        // Generation and version move together, so an old header becomes a current one with its
        // first write. If the injection point fires, both stay as they are.
        ++h.generation;
        h.version = rm::CurrentVersion;
    }
    h.crc = 0;
    const uint32_t crc = h.computeCRC();
    if (!apiPointFires(ApiGenPrimCRC, StatusCode::Success, ignored, " (SKIP CODE)"))
        h.crc = crc;
    auto write = [&](void* buf, uint32_t sectors, uint64_t lba, uint32_t ioPoint, const char* what) {
        // The value ~0u marks a write that has no IO injection point of its own.
        if (ioPoint != ~0u)
            mErrorInjection.ioErrorInject(ioPoint, iot);
        uint64_t at = lba;
        const StatusCode sc = mDiskPackManager->writeThroughCache(buf, int32_t(sectors), ld, at, iot);
        if (sc != StatusCode::Success && tracing(rmTraceAllError))
            rmTraceAllError << "RM::WriteRMMD: Failed to write " << what << ": " << ld << " status: " << sc
                            << std::endl;
        return sc;
    };
    StatusCode sc = write(&h, 1, map->mdLBA0, IoWriteMetaDataPH, "first header");
    if (sc != StatusCode::Success)
        return sc;
    // The second header has the same contents, generation included, so the CRC computed above
    // still fits. The field goes back to 0 first, so that a firing injection point leaves the
    // header without a CRC.
    h.crc = 0;
    if (!apiPointFires(ApiGenSecCRC, StatusCode::Success, ignored, " (SKIP CODE)"))
        h.crc = crc;
    sc = write(&h, 1, map->mdLBA1, IoWriteMetaDataSH, "second header");
    if (sc != StatusCode::Success)
        return sc;
    if (bitmapLBACount != 0) {
        rABitmap& b = *md.bitmap;
        const uint32_t bytes = h.bitmapSize;
        b.crc = 0;
        const uint32_t bcrc = b.computeCRC(bytes);
        // The CRC covers the whole bitmap even if just a few sectors are written. The inverted
        // value goes in first and stays if the injection point fires, which yields a bitmap whose
        // CRC does not match its contents.
        b.crc = ~bcrc;
        if (!apiPointFires(ApiBitmapCRCPrimFail, StatusCode::Success, ignored, " (SKIP CODE)"))
            b.crc = bcrc;
        uint8_t* base = reinterpret_cast<uint8_t*>(&b);
        const uint32_t sectors = bytes / rm::SectorBytes;
        const uint32_t start = bitmapLBAStart < sectors ? bitmapLBAStart : sectors;
        // The CRC sits in the first sector of the bitmap. A run that starts further on changes it
        // too, so that sector has to be written as well; a run from 0 already includes it.
        if (start != 0) {
            sc = write(base, 1, uint64_t(map->mdLBA0) + 1, ~0u, "primary bitmap first sector");
            if (sc != StatusCode::Success)
                return sc;
        }
        if (start != 0) {
            b.crc = ~bcrc;
            if (!apiPointFires(ApiBitmapCRCSecFail, StatusCode::Success, ignored, " (SKIP CODE)"))
                b.crc = bcrc;
            sc = write(base, 1, uint64_t(map->mdLBA1) + 1, ~0u, "secondary bitmap first sector");
            if (sc != StatusCode::Success)
                return sc;
        }
        // Cut down to what is left of the bitmap. For 8 sectors, start 3 and count 2 write bitmap
        // sectors 3 and 4 to mdLBA + 4 and mdLBA + 5, while start 0 and count 65535 write 8. A
        // start at or past the end leaves n = 0, and then the first sector alone has been written.
        const uint32_t n = sectors - start < bitmapLBACount ? sectors - start : bitmapLBACount;
        if (n != 0) {
            uint8_t* from = base + size_t(start) * rm::SectorBytes;
            sc = write(from, n, uint64_t(map->mdLBA0) + 1 + start, IoWriteMetaDataPB, "first bitmap");
            if (sc != StatusCode::Success)
                return sc;
            sc = write(from, n, uint64_t(map->mdLBA1) + 1 + start, IoWriteMetaDataSB, "secondary bitmap");
            if (sc != StatusCode::Success)
                return sc;
        }
    }
    if (tracing(rmTraceVrbmFlow))
        rmTraceVrbmFlow << "RM::WriteRMMD: Wrote RMMD to logical disk: " << ld << " status: " << sc << std::endl;
    return StatusCode::Success;
}

// Reads the metadata into a scratch map to learn the padding, without touching ldMap. This is more
// than a read when mReadWriteMode is set, since ReadRMMD then repairs a bad copy on the disk.
// `padding` keeps its value on failure.
StatusCode RegionManager::CheckRMMetaData(uint16_t ld, uint32_t& padding)
{
    // m_checkFails is a mask of disks whose check is made to fail: the value 5 hits disks 0 and 2.
    // The bound on ld keeps the shift count below 32.
    if (ld < 32 && (m_checkFails.load() >> ld & 1) != 0)
        return StatusCode::DiskError;
    LogicalDiskMap scratch;
    const StatusCode sc = ReadRMMD(ld, scratch);
    if (sc == StatusCode::Success && scratch.metaData)
        padding = scratch.metaData->header.regionPadding;
    scratch.release();
    if (tracing(rmTraceVrbmFlow))
        rmTraceVrbmFlow << "RM::CheckRMMetaData for logicaldisk: " << ld << " Status: " << sc << std::endl;
    return sc;
}

StatusCode RegionManager::ReadRMMDnPhys(uint32_t lba, uint16_t slot, LogicalDiskMap& map)
{
    RegionMetaData* md = RegionMetaData::allocate();
    if (!md)
        return StatusCode::InternalError;
    DiskManager* dm = DiskManager::GetInstance();
    StatusCode sc = dm->ReadData(slot, &md->header, lba, 1);
    if (sc != StatusCode::Success) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "<<<< RM::ReadRMMDnPhys " << " from Slot: " << slot
                            << ". Unable to read MD Header from LBA " << lba << " status " << sc << std::endl;
        RegionMetaData::release(md);
        return sc;
    }
    md->capacity = dm->GetDriveCapacity(slot);
    const uint32_t bytes = md->header.bitmapSize;
    // The sector may hold anything: size nothing from it unless it is a
    // header whose bitmap could belong to a disk of this size.
    const uint64_t mostRegions = md->capacity < 0xFFFFFFFFu ? md->capacity : 0xFFFFFFFFu;
    // A region takes at least one sector, so the capacity limits the number of regions and with it
    // the largest bitmap that is accepted here.
    if (uint32_t(md->header.signature) != rm::HeaderSignature || bytes == 0 || bytes % rm::SectorBytes != 0 ||
        bytes > rm::bitmapBytes(uint32_t(mostRegions))) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "<<<< RM::ReadRMMDnPhys " << " from Slot: " << slot << ". No MD Header at LBA " << lba
                            << std::endl;
        RegionMetaData::release(md);
        return StatusCode::RM_MetaDataBad;
    }
    md->bitmap = RegionMetaData::allocateBitmap(bytes);
    if (!md->bitmap) {
        RegionMetaData::release(md);
        return StatusCode::InternalError;
    }
    sc = dm->ReadData(slot, md->bitmap, uint64_t(lba) + 1, bytes / rm::SectorBytes);
    if (sc != StatusCode::Success) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "<<<< RM::ReadRMMDnPhys " << " from Slot: " << slot
                            << ". Unable to read bitmap from disk!" << std::endl;
        RegionMetaData::release(md);
        return sc;
    }
    md->header.unavailRegions = 0;
    md->freeCount = 0;
    md->firstFreeRegion = 0;
    map.metaData = md;
    map.logicalDisk = slot;
    return StatusCode::Success;
}

// Judges from two sectors, the header and the first sector of the bitmap, whether a copy starts at
// `lba`. The bitmap's CRC is not checked, because it covers the whole bitmap. `recordedSectors` is
// written on success alone.
StatusCode RegionManager::ProbeRMMetaData(uint16_t slot, uint64_t lba, uint64_t& recordedSectors)
{
    DiskManager* dm = DiskManager::GetInstance();
    const uint64_t capacity = dm->GetDriveCapacity(slot);
    // Both lba and lba + 1 have to exist on the drive. A capacity below 2 is tested first, because
    // the subtraction would wrap.
    if (capacity < 2 || lba > capacity - 2)
        return StatusCode::RM_BadOffset;
    // `head` is never attached to md, so the two buffers are freed separately at the end. The
    // reads depend on both being there, and a missing one gives InternalError.
    RegionMetaData* md = RegionMetaData::allocate();
    rABitmap* head = RegionMetaData::allocateBitmap(rm::SectorBytes);
    StatusCode sc = md && head ? StatusCode::Success : StatusCode::InternalError;
    if (sc == StatusCode::Success)
        sc = dm->ReadData(slot, &md->header, lba, 1);
    if (sc == StatusCode::Success)
        sc = dm->ReadData(slot, head, lba + 1, 1);
    if (sc == StatusCode::Success) {
        const rMMDHeader& h = md->header;
        const uint32_t version = h.version;
        const uint32_t rs = h.regionSize;
        const uint32_t pad = h.regionPadding;
        const uint32_t stored = h.crc;
        // The result below is the smallest capacity that gives this many regions, since the last
        // one may be cut short. For 3 regions of 2048 + 8 sectors it is 2 * 2056 + 1 = 4113:
        // regionsFor makes 3 regions of that, but 2 of 4112.
        const uint32_t regions = head->regionCount;
        const bool padOk = version == 3 ? pad == 0 : version < 8 ? pad <= 1 : (pad <= 1 || pad == 8);
        // Applies the same header rules as ReadRMMDn, with the region count taken from the bitmap
        // because no capacity recorded by the pack is at hand. A count of 0 must be refused, as
        // regions - 1 would wrap.
        if (uint32_t(h.signature) != rm::HeaderSignature || (stored != 0 && stored != h.computeCRC()) ||
            version < rm::OldestVersion || version > rm::CurrentVersion || rs == 0 ||
            !rm::regionSizeUsable(uint64_t(rs) * rm::SectorBytes) || !padOk ||
            uint32_t(head->signature) != rm::BitmapSignature || regions == 0 ||
            rm::bitmapBytes(regions) != uint32_t(h.bitmapSize))
            sc = StatusCode::RM_MetaDataBad;
        else
            recordedSectors = uint64_t(regions - 1) * (uint64_t(rs) + pad) + 1;
    }
    if (head)
        RegionMetaData::freeBitmap(head);
    if (md)
        RegionMetaData::release(md);
    return sc;
}

// Works out where CreateDisk would put the two copies, without a disk being created or loaded. The
// answer agrees with CreateDisk if the disk gets the default region size, the same capacity and
// padding, and the same areas in the same order. When the second copy does not fit, lba[0] has
// already been set although the result is false.
bool RegionManager::DefaultMetaDataLBAs(uint64_t capacity, const std::vector<std::pair<uint64_t, uint64_t>>& areas,
                                        uint32_t padding, uint64_t lba[2])
{
    // placeMetaDataCopies reads the first two areas, one for each copy.
    if (areas.size() < 2)
        return false;
    std::vector<Extent> reserved;
    for (const auto& [start, end] : areas)
        reserved.push_back({start, end});
    const uint32_t rs = rm::DefaultRegionBytes / rm::SectorBytes;
    // One header sector plus the bitmap. CreateDisk uses the same sum, and a different length
    // could lead to other places.
    const uint64_t copySectors = 1 + rm::bitmapBytes(regionsFor(capacity, uint64_t(rs) + padding)) / rm::SectorBytes;
    unsigned failed = 0;
    return placeMetaDataCopies(capacity, rs, padding, reserved, copySectors, lba, failed);
}

// Formats a disk: sizes the regions, builds the bitmap, finds room for the two copies and writes
// them. The disk does not enter ldMap. mdLBA0 and mdLBA1 return the places of the copies; they are
// set before the write, so they mean something only on success. `fastResync` is also an output and
// is cleared if the existing padding cannot be read.
StatusCode RegionManager::CreateDisk(uint16_t ld, uint32_t& mdLBA0, uint32_t& mdLBA1, uint32_t regionSizeBytes,
                                     bool& fastResync)
{
    const StatusCode forced = m_createResult.load();
    if (forced != StatusCode::Success)
        return forced;
    if (!J2Manager::GetInstance()->isPackLoaded()) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::CreateDisk: J2 Not Writable!" << std::endl;
        return StatusCode::RM_J2NOtWritable;
    }
    // Refuses a number that would not fit ldMap, and any further disk once 24 are loaded.
    if (ld >= rm::MaxLogicalDisks || mLogicalDiskCount > 23) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::CreateDisk: LD #" << ld << " too many LDs already. mLogicalDiskCount="
                            << mLogicalDiskCount << std::endl;
        return StatusCode::RM_DiskExists;
    }
    // Shared is enough, because ldMap is only read here; the new metadata lives in a local map.
    ExtendingLockObject::SharedLockInstance hold(&RMldMapLock);
    if (ldMap[ld].valid) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::CreateDisk: LD #" << ld << " already exists!" << std::endl;
        return StatusCode::RM_DiskExists;
    }
    IOTracker ro(IOTracker::READ_ONLY);
    uint64_t capacity = 0;
    StatusCode sc = mDiskPackManager->getCapacity(ld, &capacity, ro);
    if (sc != StatusCode::Success) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::CreateDisk: LD #" << ld << " failed, can't get cap from DPM" << std::endl;
        return sc;
    }
    if (tracing(rmTraceVrbmFlow))
        rmTraceVrbmFlow << "---- RM::CreateDisk: Logical disk " << ld << " contains " << capacity << " LBAs"
                        << std::endl;

    uint32_t pad = mRegionPadding;
    if (fastResync) {
        uint32_t existing = 0;
        // The padding is part of the stride between regions, so existing data keeps its place only
        // if the padding does. With 2048-sector regions, region 100 starts at 204800 without
        // padding and at 205600 with 8. If the old value cannot be read, the default is used and
        // the caller learns through `fastResync` that the old layout is not kept.
        if (CheckRMMetaData(ld, existing) == StatusCode::Success) {
            pad = existing;
            std::ostringstream m;
            m << "RM::CreateDisk: Preserving padding of " << pad << (isDiskEar(ld) && pad != 8 ? " (SUBOPTIMAL)" : "")
              << " on LD #" << ld;
            post(m.str());
        } else {
            std::ostringstream m;
            m << "RM::CreateDisk: Preventing fast resync on LD #" << ld
              << " because can't determine existing padding value";
            post(m.str());
            fastResync = false;
        }
    }

    uint32_t bytes = 0;
    // The caller's size counts only while no disk is loaded, with 0 asking for the default. After
    // that a new disk has to follow the pack, because LoadDiskInternal refuses a different region
    // size. If no source gives a size, `bytes` stays 0 and is turned down below.
    if (mLogicalDiskCount == 0)
        bytes = regionSizeBytes != 0 ? regionSizeBytes : rm::DefaultRegionBytes;
    else if (SystemDrivePackInfo.mRegionSet)
        bytes = SystemDrivePackInfo.GetRegionSize();
    else if (LogicalDiskMap* firstMap = FindFirstLogicalDisk())
        bytes = firstMap->metaData->regionSectors() * rm::SectorBytes;  // disks loaded one by one, no pack load yet
    const uint32_t rs = bytes / rm::SectorBytes;
    if (rs == 0 || !rm::regionSizeUsable(uint64_t(rs) * rm::SectorBytes)) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::CreateDisk: LD #" << ld << " region size " << bytes
                            << " unusable (not a multiple of " << rm::RegionSectorMultiple << " sectors, or too large)"
                            << std::endl;
        return StatusCode::RM_IncompatibleRegionSize;
    }
    const uint64_t span = uint64_t(rs) + pad;
    const uint32_t regions = regionsFor(capacity, span);
    if (tracing(rmTraceVrbmFlow))
        rmTraceVrbmFlow << "---- RM::CreateDisk: Logical disk " << ld << " contains " << regions << " regions with "
                        << rs << " LBAs!" << std::endl;

    const uint32_t bitmapSize = rm::bitmapBytes(regions);
    rABitmap* bitmap = RegionMetaData::allocateBitmap(bitmapSize);
    if (!bitmap) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::CreateDisk: LD #" << ld << " Could not allocate space for bitmap" << std::endl;
        return StatusCode::InternalError;
    }
    // Failing paths have to free the bitmap themselves until md takes it over below. From then on
    // map.release() frees both.
    auto failBitmap = [&](StatusCode s) {
        RegionMetaData::freeBitmap(bitmap);
        return s;
    };
    bitmap->signature = rm::BitmapSignature;
    bitmap->regionCount = regions;
    bitmap->crc = 0;
    uint32_t unavail = 0;
    uint32_t free = regions;
    // May be called repeatedly for one region, which happens when areas or copies share it. The
    // isSet test keeps the counts right, so that unavail + free stays equal to `regions`.
    auto reserve = [&](uint32_t r) {
        if (r >= regions || bitmap->isSet(r))
            return;
        bitmap->set(r);
        ++unavail;
        --free;
        if (tracing(rmTraceVrbmFlow))
            rmTraceVrbmFlow << " Marked region " << r << " as allocated." << std::endl;
    };
    // The padding counts too: a last region without its full padding is taken as partial even if
    // its data would fit. With 2048 + 8 sectors, a capacity of 6160 gives 3 regions, and 6160 <
    // 6168 reserves region 2 although its data would end exactly at 6160.
    if (capacity < uint64_t(regions) * span) {
        reserve(regions - 1);
        coutTrace << "Setting last partial region to allocated for LD#" << ld << std::endl;
    }

    std::vector<Extent> reserved;
    sc = reservedExtents(mDiskPackManager, ld, reserved, StatusCode::InternalError, "RM::CreateDisk: LD #");
    if (sc != StatusCode::Success)
        return failBitmap(sc);
    for (const Extent& e : reserved) {
        // Areas beyond the disk are passed over and those reaching past its end are clipped, so
        // the region numbers below stay in range. As in FindFirstFreeRegion, the last sector is
        // end - 1, which avoids claiming the next region.
        if (e.start >= capacity)
            continue;
        const uint64_t end = e.end < capacity ? e.end : capacity;
        for (uint64_t r = e.start / span; r <= (end - 1) / span; ++r)
            reserve(uint32_t(r));
    }

    const uint64_t copySectors = 1 + bitmapSize / rm::SectorBytes;
    const uint32_t areaLBA[2] = {uint32_t(reserved[0].start), uint32_t(reserved[1].start)};
    uint64_t placed[2] = {0, 0};
    unsigned failed = 0;
    if (!placeMetaDataCopies(capacity, rs, pad, reserved, copySectors, placed, failed)) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "---- RM::CreateDisk: " << ld << ". Incorrect LBA given for MD: " << areaLBA[failed]
                            << std::endl;
        return failBitmap(StatusCode::InternalError);
    }
    // One region per copy is enough, because placeMetaDataCopies keeps a copy within a single
    // region. That region may already be reserved for an area.
    reserve(uint32_t(placed[0] / span));
    reserve(uint32_t(placed[1] / span));
    mdLBA0 = uint32_t(placed[0]);
    mdLBA1 = uint32_t(placed[1]);
    coutTrace << "RM::CreateDisk: RM Metadata locations: RN:Off = " << placed[0] / span << ":" << placed[0] % span
              << ", " << placed[1] / span << ":" << placed[1] % span << std::endl;
    coutTrace << "RM::CreateDisk: DPM Metadata locations: RN:Off = " << areaLBA[0] / span << ":" << areaLBA[0] % span
              << ", " << areaLBA[1] / span << ":" << areaLBA[1] % span << std::endl;

    RegionMetaData* md = RegionMetaData::allocate();
    if (!md) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::CreateDisk: " << ld << ". Could not get memory for the rMMDHeader[0]!"
                            << std::endl;
        return failBitmap(StatusCode::InternalError);
    }
    md->bitmap = bitmap;
    rMMDHeader& h = md->header;
    h.signature = rm::HeaderSignature;
    h.version = rm::CurrentVersion;
    h.headerSize = rm::CreatedHeaderSize;
    h.regionSize = rs;
    // WriteRMMD raises the generation to 1 before the first write and fills in the CRC, so these
    // zeros are just starting values.
    h.generation = 0;
    h.bitmapSize = bitmapSize;
    h.crc = 0;
    h.unavailRegions = unavail;
    h.regionPadding = pad;
    h.recoveryGeneration = 0;
    // Metadata regions come from the middle third of the free ones; a disk
    // with fewer than three free regions starts them at the first third.
    const uint32_t third = free / 3;
    std::minstd_rand random(static_cast<uint32_t>(getTimebase()));
    // With 900 free regions a third is 300, and the base falls between 300 and 599. With 2 free
    // regions the third is 0, so the base is 0 and the remainder by zero is avoided.
    h.metadataAllocBase = third + (third != 0 ? uint32_t(random() % third) : 0);
    coutTrace << "RM::CreateDisk: Metadata Region allocation base = " << uint32_t(h.metadataAllocBase) << std::endl;
    md->capacity = capacity;
    md->freeCount = free;

    LogicalDiskMap map;
    map.logicalDisk = ld;
    map.metaData = md;
    map.mdLBA0 = mdLBA0;
    map.mdLBA1 = mdLBA1;
    IOTracker rw(IOTracker::RW);
    // Writes the bitmap from its first sector; WriteRMMD cuts the count of 65535 down to the
    // bitmap's length.
    sc = WriteRMMD(&map, 0, 65535, rw);
    const StatusCode csc = rw.commitIfDirty();
    if (sc == StatusCode::Success)
        sc = csc;
    // Frees md and the bitmap whether or not the write worked. A later load reads the metadata
    // back from the disk and checks it on the way.
    map.release();
    if (sc != StatusCode::Success) {
        if (tracing(rmTraceAllError))
            rmTraceAllError << "RM::CreateDisk: " << ld << " could not write metadata to disk" << std::endl;
        return StatusCode::InternalError;
    }
    if (tracing(rmTraceVrbmFlow))
        rmTraceVrbmFlow << "RM::CreateDisk: " << ld << " created!" << std::endl;
    std::ostringstream m;
    m << "RM::CreateDisk: LD #" << ld << " created with " << regions << " regions of " << rs << " sectors and " << pad
      << " padding, MD=" << placed[0] / span << ":" << placed[0] % span << "/" << placed[1] / span << ":"
      << placed[1] % span;
    post(m.str());
    return StatusCode::Success;
}
