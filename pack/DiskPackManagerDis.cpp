// The disk pack manager's side of the DIS records: discovery of the copies on
// the disks present, their repair, and the operations that rewrite them.

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "disk/DiskIdentifier.h"
#include "disk/DiskLBAMetaDataTracker.h"
#include "disk/DiskManager.h"
#include "pack/DiskPackManager.h"
#include "platform/CRC.h"
#include "include/SystemState.h"
#include "system/SystemPolicy.h"
#include "util/Assert.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"

using namespace dis;

namespace {

// The I/O point of the "dpm" table that fails a DIS read.
constexpr unsigned long kFindDisInRangePoint = 0;
// These two index the API points that apiErrorFires looks up. The I/O points are counted apart
// from them, so 0 here and 0 above name different points.
constexpr unsigned long kUpdateRMLBAPoint = 0;
constexpr unsigned long kGetRawDisInfoPoint = 15;

bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

// An exact match for the pointer type, so it wins over the stream's own const void* overload and
// the messages show the identifier instead of an address. A null pointer adds nothing to the text.
std::ostream& operator<<(std::ostream& out, const DiskIdentifier* id)
{
    if (id)
        out << *id;
    return out;
}

}  // namespace

// Returns true only when the injection fired, and callers then return result at once. On false,
// result must not be used: it may be untouched or hold the value of an injection that did not
// fire.
bool DiskPackManager::apiErrorFires(unsigned long point, StatusCode code, StatusCode& result)
{
    if (point >= mErrorInjection.apiPointCount())
        return false;
    bool fired = false;
    result = mErrorInjection.apiErrorInject(point, code, fired);
    if (!fired)
        return false;
    std::string name, description;
    mErrorInjection.apiErrorName(point, name, description);
    mErrorInjection.getTrace() << "Injecting API Error: " << name << " " << description << " with StatusCode "
                               << result << std::endl;
    return true;
}

// ---------------------------------------------------------------------------
// Discovery

DIS* DiskPackManager::findDisInRange(DIS::LogicalDiskContainer& c, unsigned i)
{
    // Scans range i for the newest valid record not older than what c already holds. c is shared
    // by the scans of all ranges, so a null return can also mean that the range is readable but
    // holds older copies only. Without a tracker nothing is read and the range counts as bad.
    DiskLBAMetaDataTracker* cache = SystemState::GetInstance()->pDiskLBAMetaDataTracker;
    DIS* result = nullptr;
    bool anyRead = false;
    // The start is taken from disLba[i] once. The loop body moves disLba[i] without disturbing the
    // scan, which stops before disRangeEnd[i].
    for (uint32_t lba = c.disLba[i]; cache && lba < c.disRangeEnd[i]; ++lba) {
        // Each sector gets its own record. It is either deleted on the path that rejects it or
        // handed to result, which frees the one held before.
        DIS* fresh = new DIS;
        IOTracker iot(IOTracker::READ_ONLY);
        if (kFindDisInRangePoint < mErrorInjection.ioPointCount())
            mErrorInjection.ioErrorInject(kFindDisInRangePoint, iot);
        const StatusCode sc = cache->ReadThroughCache(fresh->scratch, 1, c.slot, lba, iot);
        if (sc != StatusCode::Success) {
            std::ostringstream m;
            m << "DPM::findDisInRange: " << "Failed to read LBA 0x" << std::hex << lba << std::dec
              << " from disk in slot " << c.slot << ", " << sc;
            DIS::post(m.str());
            delete fresh;
            // A disk that is gone or no longer answers ends the scan, and even a good copy found
            // earlier in this range is given up. Other read errors cost only the one sector.
            if (sc == StatusCode::DiskNotPresent || sc == StatusCode::DM_DeviceTimeout) {
                c.setFlags(rangeBad(i));
                delete result;
                return nullptr;
            }
            continue;
        }
        // Tells a readable range without a usable record, which is not bad, from a range where
        // every read failed.
        anyRead = true;

        const unsigned char* sector = fresh->scratch;
        const auto* s = reinterpret_cast<const Sector*>(sector);
        // The legacy header is looked at before anything has been decoded, because
        // readGlobalFromScratch needs this answer to read the global part.
        const bool current = s->legacy.version == LegacyVersion && s->legacy.layout == 0;
        fresh->readGlobalFromScratch(current);
        const DIS::GlobalDis& g = fresh->globalDis;
        if (g.sig0 != Sig0) {
            delete fresh;
            continue;
        }

        uint32_t localAt = 0;
        uint32_t extAt = 0;
        if (g.version > 18) {
            // The checksum may cover no byte outside the sector.
            if (!DIS::validGlobalLength(g.length) ||
                GetGPTCRC(sector + GlobalSpanOffset, g.length - 4) != g.checksum) {
                delete fresh;
                continue;
            }
            // The record is intact but of another version, so its local part is not decoded. Both
            // the container and the record are marked, since later steps test one or the other.
            if (g.version != CurrentVersion) {
                c.setFlags(DIS_UNKNOWN);
                fresh->flags |= DIS_UNKNOWN;
                // With the iteration at 0, a known record met later in the range passes the age
                // test below and replaces this one.
                c.localDis.iteration = 0;
                c.disLba[i] = lba;
                delete result;
                result = fresh;
                continue;
            }
            localAt = LocalOffset;
            extAt = offsetof(Sector, ext);
        } else if (g.version == LegacyVersion) {
            // A legacy record leaves here with every zisLocation zeroed, whatever the decoding put
            // there. The loop goes through fresh because g is a const view of the same data.
            for (DIS::GlobalDis::Zis& z : fresh->globalDis.zisLocation)
                z = DIS::GlobalDis::Zis{0, 0};
            localAt = offsetof(LegacyHeader, local);
            extAt = LegacyExtOffset;
        } else {
            if (tracing(dpmTraceWarn))
                dpmTraceWarn << "DPM::findDisInRange: LBA 0x" << std::hex << lba << std::dec << " slot " << c.slot
                             << ": DIS fails sanity" << std::endl;
            delete fresh;
            continue;
        }

        // The local part is checked in a separate container, so a sector that fails a test leaves
        // c as it was.
        DIS::LogicalDiskContainer candidate;
        std::memcpy(&candidate.localDis, sector + localAt, sizeof(LocalRecord));
        // The two formats sum different bytes: the current one starts at LocalOffset, the legacy
        // one at the start of the sector.
        const uint32_t localCrc = g.version == CurrentVersion ? GetCRC(sector + LocalOffset, LocalChecksumSpan)
                                                              : GetCRC(sector, LegacyChecksumSpan);
        // A logical-disk number past the table is no record of ours, whatever its checksum.
        if (candidate.localDis.sig1 != Sig1 || candidate.localDis.checksum != localCrc ||
            candidate.ldNum() >= MaxLogicalDisks) {
            delete fresh;
            continue;
        }
        if (g.layout > LastLayoutWithoutExtension) {
            std::memcpy(&candidate.ext, sector + extAt, sizeof(Extension));
            if (candidate.ext.sig3 != Sig3 || candidate.ext.extChecksum != GetCRC(sector + extAt, ExtChecksumSpan)) {
                delete fresh;
                continue;
            }
        } else {
            // These layouts carry no extension on the disk, so one is filled in by hand and
            // nothing is read at extAt. The flag set on the record reaches the pack's entry when
            // discoverAllDisRecords merges the flags.
            candidate.setExpungeReason(candidate.hasFlags(DIS_EXPUNGED) ? "UNKNOWN REASON - OLD FIRMWARE"
                                                                        : "NOT EXPUNGED");
            candidate.ext.extVersion = ExtVersion;
            candidate.ext.extChecksum = 0;
            fresh->flags |= DIS_UPDATE_GLOBAL;
        }

        // Equal iterations pass, so on a tie the higher LBA wins. With c at iteration 7 from range
        // 0, a sector at 5 in range 1 only moves disLba[1], while one at 7 is taken. If range 1
        // holds nothing but the 5, the result is null and discoverDis marks copy 1 for rewriting.
        if (candidate.iteration() < c.iteration()) {
            // An older copy: the next write of copy i goes over it.
            c.disLba[i] = lba;
            delete fresh;
            continue;
        }
        // What this scan found out about the ranges stays, whatever the copy
        // says. An unknown record met earlier does not: this copy replaces it,
        // and a container still marked unknown would stop the discovery and
        // trip the merge of its pack's members.
        const uint32_t found = c.flags() & DIS_RANGE_BAD_MASK;
        delete result;
        // This overwrites the flags along with the rest of the local record, which is why the
        // range bits are saved before it and put back after it.
        c.localDis = candidate.localDis;
        c.ext = candidate.ext;
        c.setFlags(found);
        c.disLba[i] = lba;
        result = fresh;
    }
    if (!anyRead) {
        c.setFlags(rangeBad(i));
        delete result;
        return nullptr;
    }
    return result;
}

// Always hands back a container. When a record is returned, the container hangs in its logicalDisk
// table and callers delete only the record. When null is returned, the container belongs to the
// caller.
DIS* DiskPackManager::discoverDis(uint16_t slot, DIS::LogicalDiskContainer*& container)
{
    auto* c = new DIS::LogicalDiskContainer;
    c->slot = slot;
    c->setRanges(DiskManager::GetInstance()->GetDriveCapacity(slot));
    c->localDis.iteration = 0;
    container = c;

    // Kept outside the container because findDisInRange replaces its flags with each copy it
    // accepts and preserves only the range bits. Copy marks set there directly would be lost in
    // the next scan.
    uint32_t marked = 0;
    DIS* best = findDisInRange(*c, 0);
    if (!best)
        marked |= DIS0_BAD;

    // A later copy replaces the best so far only when it is newer; the
    // copy it replaces is marked for rewriting.
    for (unsigned i = 1; i < Copies && !c->hasFlags(DIS_UNKNOWN); ++i) {
        // Must be read before the scan, which raises the iteration in c when it finds a newer
        // copy.
        const uint32_t bestIteration = c->iteration();
        DIS* r = findDisInRange(*c, i);
        if (!r) {
            marked |= copyBad(i);
        } else if (!best) {
            // The first usable copy is taken whatever its iteration. The ranges before it were
            // marked when they gave nothing.
            best = r;
        } else if (c->iteration() <= bestIteration && !c->hasFlags(DIS_UNKNOWN)) {
            // Two copies at iteration 7 end here: the first stays as best and the second needs no
            // rewriting.
            delete r;
        } else {
            delete best;
            // With copy 0 at iteration 7 and copy 1 at 8, copy 0 is the one marked here. The other
            // way round, the scan returns null and copy 1 is marked above.
            marked |= copyBad(i - 1);
            best = r;
        }
    }

    // A disk without a record has no copies to call bad, so the marks gathered above are dropped
    // as well.
    if (!best) {
        c->clearFlags(DIS_BAD_MASK);
        return nullptr;
    }
    // The index is within the table for a known record, because findDisInRange rejects numbers
    // from MaxLogicalDisks up.
    best->logicalDisk[c->ldNum()] = c;
    // An unknown record returns before the repair flags are set, so discovery does not ask for
    // copies in a format it did not decode to be rewritten.
    if (c->hasFlags(DIS_UNKNOWN))
        return best;
    if (marked != 0 || c->hasFlags(DIS_BAD_MASK)) {
        c->setFlags(DIS_NEEDS_REPAIR | marked);
        best->flags |= DIS_NEEDS_REPAIR;
    }
    if (c->hasFlags(DIS_NEEDS_REPAIR)) {
        // A copy cannot be rewritten in a range that does not work. If range 1 timed out, both its
        // range bit and its copy bit are set. The copy bit goes, while the range bit and
        // DIS_NEEDS_REPAIR stay.
        for (unsigned i = 0; i < Copies; ++i) {
            if (c->hasFlags(rangeBad(i)) && c->hasFlags(copyBad(i))) {
                c->clearFlags(copyBad(i));
                if (tracing(dpmTraceVrbl))
                    dpmTraceVrbl << "clearing DIS" << i << "_BAD because range is bad" << std::endl;
            }
        }
    }
    return best;
}

// An empty string means that the disk is large enough; anything else is the reason for refusing
// it. Capacities are compared in sectors and turned into bytes only for the text.
std::string DiskPackManager::sizeRefusal(uint16_t slot)
{
    const uint64_t capacity = DiskManager::GetInstance()->GetDriveCapacity(slot);
    if (capacity >= MinDiskSectors)
        return {};
    std::ostringstream m;
    m << "disk in slot " << slot << " (" << DIS::sizeText(capacity * SectorBytes) << ") is smaller than a pack can use ("
      << DIS::sizeText(MinDiskSectors * SectorBytes) << ")";
    return m.str();
}

// An empty string means that no RM copy was found to reach past the disk; otherwise the text names
// the first copy that does. Nothing is changed on the disk or in c.
std::string DiskPackManager::shorterThanRecords(const DIS::LogicalDiskContainer& c)
{
    const uint64_t capacity = DiskManager::GetInstance()->GetDriveCapacity(c.slot);
    std::ostringstream m;
    m << "slot " << c.slot << " (" << DIS::sizeText(capacity * SectorBytes) << "): shorter than its records (RM copy ";
    for (unsigned k = 0; k < 2; ++k) {
        const uint64_t lba = c.localDis.rmLba[k];
        // Zero stands for a copy with no recorded place, so there is nothing to check.
        if (lba == 0)
            continue;
        // Two sectors must fit from lba on. On a disk of 1000 sectors, LBA 998 passes and 999 is
        // refused, as 1001 exceeds 1000. This comes first so that the probe below is not sent past
        // the end.
        if (lba + 2 > capacity) {
            m << k << " at LBA 0x" << std::hex << lba << " past its end)";
            return m.str();
        }
        uint64_t recorded = 0;
        // A probe that fails is no ground for refusal here, and the loop goes on to the other
        // copy.
        if (RegionManager::GetInstance()->ProbeRMMetaData(c.slot, lba, recorded) == StatusCode::Success &&
            recorded > capacity) {
            m << k << " at LBA 0x" << std::hex << lba << " needs " << DIS::sizeText(recorded * SectorBytes) << ")";
            return m.str();
        }
    }
    // The text begun above is dropped, since callers take a non-empty string as a refusal.
    return {};
}

// Looks where pack records would lie on a disk of this capacity and returns the first LBA where
// the probe succeeds, or 0 for none. It works without a DIS, from the capacity and the ranges
// alone.
uint64_t DiskPackManager::packRecordsWithoutDis(const DIS::LogicalDiskContainer& c)
{
    const uint64_t capacity = DiskManager::GetInstance()->GetDriveCapacity(c.slot);
    // The areas are built back from disRangeEnd and not from disLba, which the scan may have
    // moved. Each pair is a start and an exclusive end.
    std::vector<std::pair<uint64_t, uint64_t>> areas;
    for (unsigned i = 0; i < Copies; ++i)
        areas.emplace_back(c.disRangeEnd[i] - RangeSectors, c.disRangeEnd[i]);
    // Every pack this system makes has the default region size; the padding
    // of older ones may differ, which moves the second copy only.
    std::vector<uint64_t> tried;
    for (uint32_t padding : {rm::NewDiskPadding, 1u, 0u}) {
        uint64_t lba[2] = {0, 0};
        // A padding that yields no layout for this capacity is skipped, and the others still get
        // their turn.
        if (!RegionManager::DefaultMetaDataLBAs(capacity, areas, padding, lba))
            continue;
        for (uint64_t at : lba) {
            // Different paddings can give the same LBA, and probing it again would only repeat the
            // disk read.
            if (std::find(tried.begin(), tried.end(), at) != tried.end())
                continue;
            tried.push_back(at);
            uint64_t recorded = 0;
            if (RegionManager::GetInstance()->ProbeRMMetaData(c.slot, at, recorded) == StatusCode::Success)
                return at;
        }
    }
    return 0;
}

void DiskPackManager::discoverAllDisRecords(std::map<uint16_t, const DiskIdentifier*> wwnMap, bool allowExpunged,
                                            bool coldStart)
{
    // What the cold start may re-use or take in, unless the disks are being cleared.
    const bool keepRecords = coldStart && !allowExpunged;
    // Each disk ends in one of four ways: failed through the policy, offered for re-use, added to
    // disList as a new entry, or merged into an entry of the same pack. The map is ordered, so
    // slots are handled from the lowest up.
    for (const auto& [slot, id] : wwnMap) {
        // Nothing on a disk this small is read: its ranges would overlap.
        const std::string small = sizeRefusal(slot);
        // This must come before discoverDis, which sets the ranges from the capacity and starts
        // reading.
        if (!small.empty()) {
            std::ostringstream m;
            m << "DPM: " << small << ", refusing!" << " WWN=>" << id;
            DIS::post(m.str());
            SystemPolicy::GetInstance()->DiskFail(slot);
            continue;
        }
        DIS::LogicalDiskContainer* c = nullptr;
        DIS* d = discoverDis(slot, c);
        // Tested before the missing record below, because a disk with no readable range also
        // returns null and would otherwise be offered for re-use as if it were blank.
        if ((c->flags() & DIS_RANGE_BAD_MASK) == DIS_RANGE_BAD_MASK) {
            std::ostringstream m;
            m << "DPM::discoverAllDisRecords: " << "all DIS ranges on disk in slot " << slot << " are bad, refusing!"
              << " WWN=>" << id;
            DIS::post(m.str());
            SystemPolicy::GetInstance()->DiskFail(slot);
            if (d)
                delete d;
            else
                delete c;
            continue;
        }
        if (!d) {
            // Lost DIS copies do not make a member blank: its data stay
            // until the operator clears the disks.
            if (const uint64_t at = keepRecords ? packRecordsWithoutDis(*c) : 0) {
                std::ostringstream m;
                m << "DPM: No DIS on disk in slot " << slot << ", but pack records at LBA 0x" << std::hex << at
                  << std::dec << ": left untouched until a cleardisk start";
                DIS::post(m.str());
                SystemPolicy::GetInstance()->DiskFail(slot);
                delete c;
                continue;
            }
            // The list entry takes over c, so this path does not delete it.
            availableDiskList = new AvailableDiskList(availableDiskList, c);
            std::ostringstream m;
            m << "DPM: No DIS on disk in slot " << slot << " making available for re-use" << " WWN=>" << id;
            DIS::post(m.str());
            continue;
        }
        // A start that allows expunged disks lets them through to the pack lists like other
        // members.
        if (c->hasFlags(DIS_EXPUNGED) && !allowExpunged) {
            std::ostringstream m;
            m << "DPM: Refusing EXPUNGED slot " << slot << " [" << c->expungeReason() << "] " << "WWN=>" << id;
            DIS::post(m.str());
            SystemPolicy::GetInstance()->DiskFail(slot);
            delete d;
            continue;
        }
        // A member shorter than its records would be read past its end.
        if (keepRecords && !c->hasFlags(DIS_UNKNOWN)) {
            const std::string shorter = shorterThanRecords(*c);
            if (!shorter.empty()) {
                DIS::post("DPM: Refusing " + shorter);
                SystemPolicy::GetInstance()->DiskFail(slot);
                delete d;
                continue;
            }
        }

        DISList* same = nullptr;
        // Members belong together only when both pack id and generation agree, so the same pack at
        // generations 4 and 5 makes two entries. Unknown records match nothing, and each gets its
        // own entry.
        if ((d->flags & DIS_UNKNOWN) == 0) {
            for (DISList* e = disList; e && !same; e = e->next)
                if ((e->diskInfo->flags & DIS_UNKNOWN) == 0 && e->diskInfo->globalDis.packId == d->globalDis.packId &&
                    e->diskInfo->globalDis.generation == d->globalDis.generation)
                    same = e;
        }
        if (!same) {
            // Walks to the end so that the entries stay in the order of discovery. The pointer to
            // a pointer makes an empty list no special case.
            DISList** tail = &disList;
            while (*tail)
                tail = &(*tail)->next;
            *tail = new DISList(nullptr, d);
            continue;
        }
        DIS* into = same->diskInfo;
        const uint16_t ld = c->ldNum();
        // A matching entry exists only for a known record, and findDisInRange replaces container
        // and record together, so the container cannot still be marked unknown here.
        OVU_ASSERT(!c->hasFlags(DIS_UNKNOWN));
        if (into->logicalDisk[ld]) {
            // Two disks carrying the same record: the later one takes the entry.
            if (InLabMode())
                OVU_ASSERT(into->logicalDisk[ld] == nullptr);
            delete into->logicalDisk[ld];
        }
        into->logicalDisk[ld] = c;
        // The container now belongs to the surviving entry, so it must be unhooked before d is
        // deleted.
        d->logicalDisk[ld] = nullptr;
        into->globalDis.logicalDisks |= d->globalDis.logicalDisks;
        into->globalDis.criticalDisks |= d->globalDis.criticalDisks;
        into->flags |= d->flags;
        delete d;
    }
}

void DiskPackManager::clearDiscoveryLists()
{
    // The head moves on before its entry is deleted, so next is not read from freed memory and
    // both lists end up null.
    while (DISList* e = disList) {
        disList = e->next;
        delete e;
    }
    while (AvailableDiskList* e = availableDiskList) {
        availableDiskList = e->next;
        delete e;
    }
}

// Reads one disk's record without touching the loaded pack or the discovery lists. A disk without
// a record still returns Success, with NoDis in the state and the other outputs left as the caller
// set them.
StatusCode DiskPackManager::getRawDisInfo(uint16_t slot, OVUDiskPackInfoStruct& info, uint32_t& rmLba0,
                                          uint32_t& rmLba1)
{
    StatusCode injected;
    if (apiErrorFires(kGetRawDisInfoPoint, StatusCode::DiskNotPresent, injected))
        return injected;
    const auto map = DiskManager::GetInstance()->GetDiskWWNMap();
    if (map.find(slot) == map.end()) {
        info.state = static_cast<uint8_t>(OVUDiskPackInfoStruct::NoDisk | (slot & 0x7F));
        return StatusCode::DiskNotPresent;
    }
    // Only the low seven bits of the slot fit beside the state flags, so slot 130 would show as 2.
    info.state = static_cast<uint8_t>(slot & 0x7F);
    // The hot-plug lock is taken before the global DIS lock, here and in the name and layout
    // updates below. Keep that order in new code, or two threads could block each other.
    LockObject::ExclusiveLockInstance hotPlug(&lDPMhotPlug);
    ExtendingLockObject::SharedLockInstance shared(&diskInfo.globalDISLock);
    DIS::LogicalDiskContainer* c = nullptr;
    DIS* d = discoverDis(slot, c);
    if (!d) {
        info.state |= OVUDiskPackInfoStruct::NoDis;
        delete c;
        return StatusCode::Success;
    }
    info.packId[0] = d->globalDis.packId.word[0];
    info.packId[1] = d->globalDis.packId.word[1];
    info.generation = d->globalDis.generation;
    std::memcpy(info.name, d->globalDis.name, NameBytes);
    info.capacity = DiskManager::GetInstance()->GetDriveCapacity(slot);
    if (c->hasFlags(DIS_EXPUNGED))
        info.state |= OVUDiskPackInfoStruct::Expunged;
    rmLba0 = c->localDis.rmLba[0];
    rmLba1 = c->localDis.rmLba[1];
    delete d;
    return StatusCode::Success;
}

// ---------------------------------------------------------------------------
// Repair

void DiskPackManager::checkDisRepair()
{
    // Takes the global DIS lock itself, so callers must not hold it. DIS_UNDER_REPAIR is tested
    // and set under the same hold, which keeps two callers from both queuing an event.
    ExtendingLockObject::ExclusiveLockInstance hold(&diskInfo.globalDISLock);
    if ((diskInfo.flags & DIS_UNDER_REPAIR) != 0 || (diskInfo.flags & (DIS_NEEDS_REPAIR | DIS_REWRITE_ALL)) == 0)
        return;
    diskInfo.flags |= DIS_UNDER_REPAIR;
    // A dropped event would leave the flag set and no repair would ever be
    // queued again.
    if (EventManager::GetInstance()->NewEvent(eDISRepair, false, 0ul) == 0) {
        diskInfo.flags &= ~DIS_UNDER_REPAIR;
        if (tracing(dpmTraceWarn))
            dpmTraceWarn << "DPM::checkDisRepair: repair event dropped, will be posted again" << std::endl;
    }
}

void DiskPackManager::disRepairEvent(EVENT_TYPE type, void*, unsigned long, void*)
{
    if (type == eDISRepair)
        GetInstance()->diskInfo.repairDis();
}

// ---------------------------------------------------------------------------
// Updates

StatusCode DiskPackManager::updateDis(DIS::LogicalDiskContainer* container, bool bumpGeneration)
{
    // This overload brings its own tracker and commits it whatever the status, whereas updateRMLBA
    // and setZMInfo work with the caller's tracker and leave the commit to the caller.
    IOTracker iot(IOTracker::RW);
    const StatusCode sc = diskInfo.updateDis(container, iot, bumpGeneration);
    iot.commit();
    return sc;
}

StatusCode DiskPackManager::updateRMLBA(IOTracker& iot, uint16_t ld, uint32_t lba0, uint32_t lba1)
{
    OVU_ASSERT_OP(ld, <, MaxLogicalDisks);
    StatusCode injected;
    if (apiErrorFires(kUpdateRMLBAPoint, StatusCode::DiskNotPresent, injected))
        return injected;
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&diskInfo.globalDISLock, iot);
    DIS::LogicalDiskContainer* c = diskInfo.logicalDisk[ld];
    // The entry is looked up under the lock, and an empty one returns before any address is
    // stored.
    if (!c)
        return StatusCode::DiskNotPresent;
    c->localDis.rmLba[0] = lba0;
    c->localDis.rmLba[1] = lba1;
    return diskInfo.updateSingleDis(c, iot, false);
}

StatusCode DiskPackManager::setZMInfo(uint32_t copy, uint16_t ld, uint32_t region, IOTracker& iot)
{
    // A version-16 pack gets its new record at the end of the load, with these in it.
    if (diskPackLoading.load() && !loadPastCommitPoint.load() && diskInfo.globalDis.version == LegacyVersion)
        return diskInfo.setZMInfo(copy, ld, region);
    // Past the legacy case, a change is accepted only when the pack is loaded or its load is past
    // the commit point. Anything earlier is refused, and nothing is stored.
    if (!diskPackLoaded.load() && !(diskPackLoading.load() && loadPastCommitPoint.load()))
        return StatusCode::InternalError;
    StatusCode sc;
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&diskInfo.globalDISLock, iot);
        sc = diskInfo.setZMInfo(copy, ld, region);
        diskInfo.flags |= DIS_UPDATE_GLOBAL;
    }
    if (sc != StatusCode::Success)
        return sc;
    return diskInfo.updateDis(nullptr, iot, true);
}

StatusCode DiskPackManager::setDiskPackName(const char* name)
{
    if (!name)
        return StatusCode::InternalError;
    LockObject::ExclusiveLockInstance hotPlug(&lDPMhotPlug);
    std::string oldName;
    std::string newName;
    {
        ExtendingLockObject::ExclusiveLockInstance hold(&diskInfo.globalDISLock);
        if (!diskPackLoaded.load())
            return StatusCode::DiskPackNotLoaded;
        char* field = diskInfo.globalDis.name;
        // The length is bounded because a name read from disk may fill the field without a
        // terminator.
        oldName.assign(field, strnlen(field, NameBytes));
        // Clearing the whole field first keeps the tail of a longer old name from staying in the
        // record.
        std::memset(field, 0, NameBytes);
        std::memcpy(field, name, strnlen(name, NameBytes));
        // A name of NameBytes characters or more fills the field and loses its last byte here, so
        // at most NameBytes - 1 characters are kept. newName is read back from the field and shows
        // what was really stored.
        field[NameBytes - 1] = '\0';
        newName = field;
        diskInfo.flags |= DIS_UPDATE_GLOBAL;
    }
    updateDis(nullptr, true);
    DIS::post("DPM: Changing diskpack name from [" + oldName + "] to [" + newName + "]");
    return StatusCode::Success;
}

StatusCode DiskPackManager::updateDiskPackLayoutNumber()
{
    LockObject::ExclusiveLockInstance hotPlug(&lDPMhotPlug);
    if (!diskPackLoaded.load())
        return StatusCode::DiskPackNotLoaded;
    uint32_t oldLayout;
    {
        ExtendingLockObject::ExclusiveLockInstance hold(&diskInfo.globalDISLock);
        // The old number is saved for the message before it is overwritten.
        oldLayout = diskInfo.globalDis.layout;
        diskInfo.globalDis.layout = CurrentLayout;
        diskInfo.flags |= DIS_UPDATE_GLOBAL;
    }
    updateDis(nullptr, true);
    DIS::post("DPM: Updating diskpack layout number from [" + std::to_string(oldLayout) + "] to [" +
              std::to_string(CurrentLayout) + "]");
    return StatusCode::Success;
}

// Handles an I/O error reported for a disk sector: it matters here only if the sector holds a DIS
// copy, or if a flush timed out. Soft errors return before the lock is taken.
void DiskPackManager::outOfBandError(uint16_t ld, uint64_t lba, ErrorPolicy::errorType type, StatusCode status)
{
    OVU_ASSERT_OP(ld, <, MaxLogicalDisks);
    if (type == ErrorPolicy::SOFT_READ || type == ErrorPolicy::SOFT_WRITE) {
        if (tracing(dpmTraceVrbl))
            dpmTraceVrbl << "DPM::outOfBandError: ignoring soft error" << std::endl;
        return;
    }
    // Locked by hand and not with a scoped instance, because the lock has to be let go at
    // different points. Every path out of here must release it exactly once.
    diskInfo.globalDISLock.LockExclusive();
    DIS::LogicalDiskContainer* c = diskInfo.logicalDisk[ld];
    if (!c) {
        diskInfo.globalDISLock.LockRelease();
        if (tracing(dpmTraceVrbl))
            dpmTraceVrbl << "DPM::outOfBandError: Logical disk not present" << std::endl;
        return;
    }
    if (status == StatusCode::DM_DeviceTimeoutFlush) {
        // The write may not have reached the medium: write the copies again.
        diskInfo.globalDISLock.LockRelease();
        updateDis(c, false);
        return;
    }
    // Ends at Copies when no copy lies at this address. If disLba[1] is 0x40 and the error is at
    // 0x40, i stops at 1 and copy 1 is marked for repair.
    unsigned i = 0;
    while (i < Copies && lba != c->disLba[i])
        ++i;
    if (i < Copies) {
        std::ostringstream m;
        m << "DPM::outOfBandError: bad block LBA 0x" << std::hex << lba << std::dec << " matches DIS in range " << i;
        DIS::post(m.str());
        c->setFlags(DIS_NEEDS_REPAIR | copyBad(i));
        diskInfo.flags |= DIS_NEEDS_REPAIR;
    } else if (tracing(dpmTraceVrbl)) {
        dpmTraceVrbl << "DPM::outOfBandError: ignoring error on LBA 0x" << std::hex << lba << std::dec
                     << " because it's not a DIS" << std::endl;
    }
    // Must come before checkDisRepair, which takes this same lock exclusively.
    diskInfo.globalDISLock.LockRelease();
    // Called even when the address matched no copy. It does nothing if no repair is due, and
    // otherwise gives a repair whose event was dropped earlier another chance to be queued.
    checkDisRepair();
}
