/*
 * Keeps a pack's membership record in memory and writes it to the member disks, one sector per
 * disk in three copies. A change goes through updateDis, which picks one member or the whole pack,
 * to updateSingleDis, which lays out the sector in the shared scratch buffer and writes the
 * copies. A copy that fails leaves flags on its container and on the record; repairDis later moves
 * it within its range and writes again. Scratch, the global fields and the container table are
 * shared under globalDISLock: updateDis and repairDis take it themselves, while updateSingleDis,
 * addLogicalDisk and removeDiskInSlot expect it held.
 */
#include "pack/DIS.h"

#include <cstring>
#include <iomanip>
#include <sstream>

#include "disk/DiskIdentifier.h"
#include "disk/DiskLBAMetaDataTracker.h"
#include "disk/DiskManager.h"
#include "include/AssertReport.h"
#include "include/HexPrint.h"
#include "pack/DiskPackManager.h"
#include "pack/EventLogManager.h"
#include "pack/MissedWrites.h"
#include "platform/CRC.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"
#include "zone/RegionMetaDataTracker.h"

using namespace dis;

Trace dpmTraceVrbl("dpm", "vrbl", "flow", true);
Trace dpmTraceVrbm("dpm", "vrbm", "flow", false);
Trace dpmTraceVrbh("dpm", "vrbh", "flow", false);
Trace dpmTraceWarn("dpm", "warn", "flow", true);
Trace dpmTraceError("dpm", "error", "flow", true);
Trace dpmTraceInfo("dpm", "info", "flow", true);

namespace {

constexpr const char* kNotExpunged = "NOT EXPUNGED";

const char* trueFalse(bool b) { return b ? "TRUE" : "FALSE"; }

// Keeps the caller's number format.
class FormatSaver
{
public:
    // The width is saved too because inserting a value resets it to 0, so a width the caller had
    // set is in force again once the saver goes.
    explicit FormatSaver(std::ostream& out) : m_out(out), m_flags(out.flags()), m_fill(out.fill()), m_width(out.width()) {}
    ~FormatSaver()
    {
        m_out.flags(m_flags);
        m_out.fill(m_fill);
        m_out.width(m_width);
    }
    FormatSaver(const FormatSaver&) = delete;
    FormatSaver& operator=(const FormatSaver&) = delete;

private:
    std::ostream& m_out;
    std::ios::fmtflags m_flags;
    char m_fill;
    std::streamsize m_width;
};

// The record's text fields may be full without a closing NUL, so the length is searched no further
// than the field: 32 filled bytes give 32 characters, "abc" followed by a NUL gives 3.
std::string boundedText(const char* field, size_t bytes) { return std::string(field, strnlen(field, bytes)); }

// The fields the global record and the legacy header share, both ways.
template <class Record>
void fromRecord(const Record& r, DIS::GlobalDis& g)
{
    g.sig0 = r.sig0;
    g.version = r.version;
    g.layout = r.layout;
    g.packId = DiskPackId(r.packId[0], r.packId[1]);
    g.generation = r.generation;
    g.logicalDisks = r.logicalDisks;
    g.criticalDisks = r.criticalDisks;
    // The whole field is copied, so the name may arrive without a NUL; print reads it through
    // boundedText for that reason.
    std::memcpy(g.name, r.name, NameBytes);
}

template <class Record>
void toRecord(const DIS::GlobalDis& g, Record& r)
{
    r.sig0 = g.sig0;
    r.version = g.version;
    r.layout = g.layout;
    // The in-memory record has no counterpart for this word, so it is written as zero and not read
    // back.
    r.reserved = 0;
    r.packId[0] = g.packId.word[0];
    r.packId[1] = g.packId.word[1];
    r.generation = g.generation;
    r.logicalDisks = g.logicalDisks;
    r.criticalDisks = g.criticalDisks;
    std::memcpy(r.name, g.name, NameBytes);
}

}  // namespace

// Without an event log the text is dropped, so callers need no check of their own.
void DIS::post(const std::string& text)
{
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

std::string DIS::sizeText(uint64_t bytes)
{
    std::ostringstream out;
    out << ByteCountPrint(bytes, false);
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const DiskPackId& id)
{
    // The saver puts back the decimal base for whatever the caller prints next. The words are
    // joined unpadded, so 0x1 and 0x23 print as 0x123, the same as 0x12 and 0x3.
    FormatSaver keep(out);
    return out << "0x" << std::hex << std::setw(0) << id.word[0] << id.word[1];
}

// ---------------------------------------------------------------------------
// Containers

DIS::LogicalDiskContainer::LogicalDiskContainer()
{
    std::memset(&localDis, 0, sizeof localDis);
    std::memset(&ext, 0, sizeof ext);
    // buildSectorImage raises the iteration before it fills the sector, so the first image written
    // for a new container carries 2.
    localDis.iteration = 1;
    localDis.sig1 = Sig1;
    ext.sig3 = Sig3;
    ext.extVersion = ExtVersion;
    setExpungeReason(kNotExpunged);
}

// The number and its bitmap must change together: disk 5 gets 0x20. From 32 up the bitmap is 0, as
// shifting a 32-bit value that far is undefined.
void DIS::LogicalDiskContainer::setLdNum(uint16_t ld)
{
    localDis.ldNum = ld;
    localDis.ldBitmap = ld < 32 ? uint32_t(1) << ld : 0;
}

std::string DIS::LogicalDiskContainer::expungeReason() const
{
    return boundedText(ext.expungeReason, ExpungeReasonBytes);
}

void DIS::LogicalDiskContainer::setExpungeReason(const char* reason)
{
    // Cleared first so that a shorter reason leaves no tail of a longer one behind. A null reason
    // leaves the field empty. The DIS_EXPUNGED flag is not touched here.
    std::memset(ext.expungeReason, 0, ExpungeReasonBytes);
    if (reason)
        std::memcpy(ext.expungeReason, reason, strnlen(reason, ExpungeReasonBytes));
}

void DIS::LogicalDiskContainer::setRanges(uint64_t capacity)
{
    // LBAs are 32 bits wide here. A disk of 2^32 sectors or more is treated as one of 0xFFFFFFFF,
    // so the last range ends there and still fits its field.
    if (capacity >= (uint64_t(1) << 32)) {
        if (Trace::IsEnabled() && dpmTraceVrbl.IsTracing())
            dpmTraceVrbl << "DPM::discoverDis: >2TB drive: Setting dis location to 2TB" << std::endl;
        capacity = 0xFFFFFFFF;
    }
    const uint32_t c = static_cast<uint32_t>(capacity);
    // Half the capacity, rounded down to a multiple of the granule: the division drops the
    // remainder and the multiplication restores the scale.
    const uint32_t middle = ((c >> 1) / MiddleRangeGranule) * MiddleRangeGranule;
    // The last range starts RangeSectors before the end of the disk. The test keeps the unsigned
    // subtraction from wrapping on a disk smaller than a range, where the start becomes 0.
    const uint32_t starts[Copies] = {0, middle, c >= RangeSectors ? c - RangeSectors : 0};
    for (unsigned i = 0; i < Copies; ++i) {
        disLba[i] = starts[i];
        disRangeEnd[i] = starts[i] + RangeSectors;
    }
    // A disk smaller than a range: the last range ends with the disk.
    if (c < RangeSectors)
        disRangeEnd[2] = c;
}

// ---------------------------------------------------------------------------
// The record

DIS::DIS() : globalDISLock("eGlobalDIS", 34)
{
    // One buffer serves every read and write of a sector for this record, so its content is valid
    // only until the next image is built. It is freed with ovuFree to match the aligned
    // allocation.
    scratch = static_cast<unsigned char*>(ovuMemalign(32, SectorBytes));
    OVU_ASSERT(scratch);
    std::memset(scratch, 0, SectorBytes);
    setNewValues();
}

DIS::~DIS()
{
    // The record owns the containers in its table; pointers to them held elsewhere end here.
    for (LogicalDiskContainer*& c : logicalDisk) {
        delete c;
        c = nullptr;
    }
    ovuFree(scratch);
}

// Shared by the constructor and reset. It touches neither the containers nor scratch, so reset
// deletes the containers itself first.
void DIS::setNewValues()
{
    globalDis = GlobalDis{};
    globalDis.checksum = 0;
    globalDis.length = GlobalLength;
    globalDis.sig0 = Sig0;
    globalDis.version = CurrentVersion;
    globalDis.layout = CurrentLayout;
    globalDis.packId = DiskPackId();
    // The structure was zeroed above and at most NameBytes - 1 characters are copied, so the
    // default name ends with a NUL.
    std::strncpy(globalDis.name, DefaultName, NameBytes - 1);
    flags = 0;
    regionSize = 0;
}

// Takes no lock, so the caller must keep other users of the containers away.
void DIS::reset()
{
    for (LogicalDiskContainer*& c : logicalDisk) {
        delete c;
        c = nullptr;
    }
    setNewValues();
}

// Scans the table, which is ordered by logical disk and not by slot. The first match wins, and the
// record keeps ownership of the container returned.
DIS::LogicalDiskContainer* DIS::containerInSlot(uint16_t slot) const
{
    for (LogicalDiskContainer* c : logicalDisk)
        if (c && c->slot == slot)
            return c;
    return nullptr;
}

// The caller must have the sector in scratch and must say which form it has; the content is not
// checked here.
void DIS::readGlobalFromScratch(bool current)
{
    const auto* s = reinterpret_cast<const Sector*>(scratch);
    if (current) {
        const GlobalRecord& r = s->global;
        globalDis.checksum = r.checksum;
        globalDis.length = r.length;
        fromRecord(r, globalDis);
        for (unsigned i = 0; i < Copies; ++i)
            globalDis.zisLocation[i] = GlobalDis::Zis{r.zisLocation[i].ld, r.zisLocation[i].region};
    } else {
        // A legacy header has none of these values. Zero agrees with computeGlobalDisChecksum,
        // which returns 0 for versions up to 18, and the length is the one buildSectorImage will
        // copy into the next sector.
        globalDis.checksum = 0;
        globalDis.length = GlobalLength;
        fromRecord(s->legacy, globalDis);
        for (GlobalDis::Zis& z : globalDis.zisLocation)
            z = GlobalDis::Zis{0, 0};
    }
}

uint32_t DIS::computeGlobalDisChecksum() const
{
    if (globalDis.version <= 18)
        return 0;
    const auto* sector = reinterpret_cast<const Sector*>(scratch);
    // The version comes from the in-memory record but the length from the sector, so
    // buildSectorImage must have stored the length before it calls this.
    const uint32_t length = sector->global.length;
    // The length is checked before it is used: it may come from a disk, and an unchecked value
    // could take the CRC beyond the 512-byte buffer or, below 4, wrap the subtraction.
    if (!validGlobalLength(length))
        return 0;
    // The record starts with its own checksum word. The span begins behind that word and is 4
    // bytes shorter than the length, so a length of 100 would cover 96 bytes.
    return GetGPTCRC(scratch + GlobalSpanOffset, length - 4);
}

void DIS::buildSectorImage(LogicalDiskContainer& c)
{
    // Raised once per image, so the copies written from one image share an iteration and a later
    // image of this container has a higher one.
    c.localDis.iteration += 1;
    std::memset(scratch, 0, SectorBytes);
    auto* s = reinterpret_cast<Sector*>(scratch);

    // A legacy header is written in every sector whatever the record's version, with its own
    // version, signatures and checksum.
    s->legacy.sig0 = Sig0;
    s->legacy.version = LegacyVersion;
    s->legacy.layout = 0;
    s->legacy.local.ldNum = c.ldNum();
    s->legacy.local.ldBitmap = c.ldNum() < 32 ? uint32_t(1) << c.ldNum() : 0;
    s->legacy.local.sig1 = Sig1;
    s->legacy.local.checksum = GetCRC(scratch, LegacyChecksumSpan);

    GlobalRecord& g = s->global;
    // This is still the checksum of the previous image. The new one can be computed only once the
    // other global fields are in place, and it replaces this value below.
    g.checksum = globalDis.checksum;
    g.length = globalDis.length;
    toRecord(globalDis, g);
    for (unsigned i = 0; i < Copies; ++i) {
        g.zisLocation[i].ld = globalDis.zisLocation[i].ld;
        g.zisLocation[i].reserved = 0;
        g.zisLocation[i].region = globalDis.zisLocation[i].region;
    }

    s->local = c.localDis;
    // The record's version decides what the local checksum covers: the span from the start of the
    // sector for a legacy record, else the local record's own span. The result goes to both the
    // container and the image so that they agree.
    const uint32_t local = globalDis.version == LegacyVersion ? GetCRC(scratch, LegacyChecksumSpan)
                                                               : GetCRC(scratch + LocalOffset, LocalChecksumSpan);
    c.localDis.checksum = local;
    s->local.checksum = local;

    globalDis.checksum = computeGlobalDisChecksum();
    g.checksum = globalDis.checksum;

    s->ext = c.ext;
    // Computed over the copy in the sector, then stored in the container as well as in the image.
    c.ext.extChecksum = GetCRC(&s->ext, ExtChecksumSpan);
    s->ext.extChecksum = c.ext.extChecksum.get();
}

// Builds one image and writes it to each usable copy. A copy that fails does not stop the others;
// its flags leave the work to repairDis. The status returned is that of the last write tried.
StatusCode DIS::updateSingleDis(LogicalDiskContainer* c, IOTracker& iot, bool expunge)
{
    OVU_ASSERT(globalDISLock.OwnsLock());
    OVU_ASSERT(globalDISLock.isExclusive());
    OVU_ASSERT_PTR(c, !=, nullptr);

    buildSectorImage(*c);

    DiskLBAMetaDataTracker* cache = SystemState::GetInstance()->pDiskLBAMetaDataTracker;
    const unsigned ld = c->ldNum();
    StatusCode result = StatusCode::Success;
    for (unsigned i = 0; i < Copies; ++i) {
        // repairDis gave up this range because no sector was left in it to move to, so it is
        // skipped with an event and the other copies carry the record.
        if (c->hasFlags(rangeBad(i))) {
            std::ostringstream m;
            m << "DPM::updateSingleDis: " << "DIS range " << i << " on LD #" << ld << " in slot " << c->slot << " BAD ";
            post(m.str());
            continue;
        }
        if (ld < 16)
            DiskPackManager::GetInstance()->getDISErrorInjection().ioErrorInject(ld, iot);
        // Without the metadata tracker there is no way to write, and each copy is handled as a
        // failed write.
        result = cache ? cache->WriteThroughCache(scratch, 1, c->slot, c->disLba[i], true, iot)
                       : StatusCode(StatusCode::InternalError);
        if (result == StatusCode::Success)
            continue;
        std::ostringstream m;
        if (result == StatusCode::DiskNotPresent) {
            m << "DPM::updateSingleDis: " << "LD #" << std::hex << ld << "(" << globalDis.packId << "/"
              << globalDis.generation << ")" << " DISAPPEARED from slot " << c->slot << " with expunge "
              << trueFalse(expunge);
            post(m.str());
            // The disk itself has gone, so the remaining copies would fail too. No repair flag is
            // set, as moving a copy cannot help here.
            break;
        }
        m << "DPM::updateSingleDis: " << "Failed to write DIS " << i << " to LD #" << ld << " in slot " << c->slot
          << " because " << result << " expunge is " << trueFalse(expunge);
        post(m.str());
        // The copy's bit tells repairDis which copy to move, and the flag on the record tells that
        // some member needs it. The image is already built, so these bits reach the disk only with
        // a later one.
        c->setFlags(DIS_NEEDS_REPAIR | copyBad(i));
        flags |= DIS_NEEDS_REPAIR;
    }
    return result;
}

// Holds the lock for the whole update, so no other user sees a half-written pack or reuses scratch
// between two members.
StatusCode DIS::updateDis(LogicalDiskContainer* container, IOTracker& iot, bool bumpGeneration)
{
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&globalDISLock, iot);
    if (globalDis.logicalDisks == 0) {
        post("DIS::updateDis: NO LOGICAL DISKS");
        return StatusCode::DiskNotPresent;
    }

    // A pending DIS_UPDATE_GLOBAL overrides the container: the shared fields have changed, so
    // every member must be written.
    if (container && (flags & DIS_UPDATE_GLOBAL) == 0) {
        // The pointer may be stale, since a caller such as repairDis gives up the lock before
        // calling. It is only compared with the table and not followed until a match shows that
        // the container still exists. The generation is not raised on this path.
        for (unsigned ld = 0; ld < MaxLogicalDisks; ++ld) {
            if (logicalDisk[ld] != container)
                continue;
            std::ostringstream m;
            m << "DPM::updateDis: writing " << globalDis.packId << "/" << std::hex << globalDis.generation << std::dec
              << " to single LD #" << ld;
            post(m.str());
            return updateSingleDis(container, iot, false);
        }
        std::ostringstream m;
        m << "DIS::updateDis: LD container 0x" << std::hex << reinterpret_cast<uintptr_t>(container)
          << " no longer valid";
        post(m.str());
        return StatusCode::DiskNotPresent;
    }

    if (bumpGeneration)
        ++globalDis.generation;
    flags &= ~DIS_UPDATE_GLOBAL;
    std::ostringstream m;
    m << "DPM::updateDis: writing " << globalDis.packId << "/" << std::hex << globalDis.generation << std::dec
      << " to LDs #";
    StatusCode last = StatusCode::Success;
    // Needed beside the last status: without a new generation the loop goes on after a failure,
    // and a later success would hide it.
    bool everyMember = true;
    for (unsigned ld = 0; ld < MaxLogicalDisks; ++ld) {
        LogicalDiskContainer* c = logicalDisk[ld];
        if (!c)
            continue;
        m << ld << " ";
        last = updateSingleDis(c, iot, false);
        everyMember = everyMember && last == StatusCode::Success;
        // A failed member ends the update only when the generation was raised. Otherwise the
        // remaining members are still written.
        if (last == StatusCode::Success || !bumpGeneration)
            continue;
        // The members written so far carry a generation the others never
        // reach: put the old one back on them.
        --globalDis.generation;
        // Example: generation 7 becomes 8, disks 0 and 1 are written, disk 2 fails. The generation
        // returns to 7 and disks 0 and 1 are written again with it. Disks after 2 were not reached
        // and need nothing.
        for (unsigned r = 0; r < ld; ++r) {
            if (!logicalDisk[r])
                continue;
            m << " *** DIS ROLLBACK ***";
            post(m.str());
            post("DIS::updateDis: PERFORMING DIS ROLLBACK ON LD #" + std::to_string(r));
            if (updateSingleDis(logicalDisk[r], iot, false) != StatusCode::Success) {
                post("DIS::updateDis: DIS ROLLBACK FAILURE, REBOOTING");
                // Members would be left with different generations, and no further attempt is made
                // to bring them together here.
                SystemState::GetInstance()->Reboot("DIS ROLLBACK FAILURE");
            }
        }
        // Asks repairDis to write the whole pack once more at the old generation, which includes
        // the member that failed.
        flags |= DIS_REWRITE_ALL;
        break;
    }
    post(m.str());
    // A disk this record leaves out can no longer come back as current, once
    // its own older record no longer matches the members'.
    if (everyMember && bumpGeneration)
        MissedWrites::GetInstance()->Written(presentDisks());
    return last;
}

uint32_t DIS::presentDisks() const
{
    uint32_t present = 0;
    // Goes by containers, not by the logicalDisks mask: a removed disk keeps its bit there but has
    // no container.
    for (unsigned ld = 0; ld < MaxLogicalDisks; ++ld)
        if (logicalDisk[ld] && !logicalDisk[ld]->hasFlags(DIS_EXPUNGED))
            present |= uint32_t(1) << ld;
    return present;
}

// Nothing is written here, but buildSectorImage copies the locations into every image, so even an
// update of a single member carries the new value to that disk.
StatusCode DIS::setZMInfo(uint32_t copy, uint16_t ld, uint32_t region)
{
    if (copy >= Copies)
        return StatusCode::InternalError;
    globalDis.zisLocation[copy].ld = ld;
    globalDis.zisLocation[copy].region = region;
    std::ostringstream m;
    m << "DPM::setZMInfo: instance " << copy << " set to " << "LD/RN = " << ld << "/" << region;
    post(m.str());
    return StatusCode::Success;
}

StatusCode DIS::addLogicalDisk(LogicalDiskContainer* c)
{
    OVU_ASSERT(globalDISLock.OwnsLock());
    OVU_ASSERT_PTR(c, !=, nullptr);
    unsigned ld = 0;
    // The search uses the mask and not the table, so the number of a removed member stays
    // reserved. With logicalDisks 0xB, bits 0, 1 and 3 are taken and the new disk becomes 2.
    while (ld < MaxLogicalDisks && (globalDis.logicalDisks >> ld & 1) != 0)
        ++ld;
    if (ld == MaxLogicalDisks) {
        post(std::string("DPM::addLogicalDisk: ") + "No free logical disk number for added disk!");
        return StatusCode::NoMoreLogicalDisks;
    }

    DiskManager* dm = DiskManager::GetInstance();
    {
        std::ostringstream m;
        // The capacity is in sectors; 512 turns it into bytes for the text.
        m << "DPM::addLogicalDisk: Assigning LD #" << ld << " to (size: " << sizeText(dm->GetDriveCapacity(c->slot) * 512)
          << ") slot " << c->slot << " WWN=>";
        if (const DiskIdentifier* id = dm->GetDiskWWN(c->slot))
            m << *id;
        post(m.str());
    }
    c->setLdNum(static_cast<uint16_t>(ld));
    // Bit and container are entered before the lock is released below, so another caller meanwhile
    // finds the number taken.
    globalDis.logicalDisks |= uint32_t(1) << ld;
    logicalDisk[ld] = c;
    MissedWrites::GetInstance()->Assigned(static_cast<uint16_t>(ld), c->slot);

    // The region manager may take other locks and wait for the disk: let
    // the other users of the record in meanwhile.
    globalDISLock.LockRelease();
    // Sectors cached under the number's previous owner are not this disk's.
    if (RegionMetaDataTracker* rmdt = SystemState::GetInstance()->pRegionMetaDataTracker)
        rmdt->ClearSet(ld);
    // Local copies stand in for the record's fields while the lock is not held; they go back into
    // the container under the lock.
    uint32_t lba0 = c->localDis.rmLba[0];
    uint32_t lba1 = c->localDis.rmLba[1];
    RegionManager* rm = RegionManager::GetInstance();
    const StatusCode created = rm->CreateDisk(static_cast<uint16_t>(ld), lba0, lba1, regionSize, c->fastResync);
    StatusCode loaded = StatusCode::Success;
    // Before the pack is loaded there is nothing more to do for the disk, and the load status
    // stays at Success.
    if (created == StatusCode::Success && DiskPackManager::GetInstance()->diskPackLoaded.load()) {
        // The load reads the metadata back from where the record says it is.
        globalDISLock.LockExclusive();
        c->localDis.rmLba[0] = lba0;
        c->localDis.rmLba[1] = lba1;
        globalDISLock.LockRelease();
        loaded = rm->LoadDisk(static_cast<uint16_t>(ld));
    }
    globalDISLock.LockExclusive();
    c->localDis.rmLba[0] = lba0;
    c->localDis.rmLba[1] = lba1;

    if (created == StatusCode::Success && loaded == StatusCode::Success)
        return StatusCode::Success;
    std::ostringstream m;
    m << "DPM::addLogicalDisk: " << "RM failed install or load on new disk in slot " << c->slot
      << ", createStatus = " << created << ", loadStatus = " << loaded;
    post(m.str());
    // Taken back only if the entry is still this container, as the table may have changed while
    // the lock was free. The container is not deleted, and with the cleared bit the number can be
    // given out again.
    if (logicalDisk[ld] == c)
        logicalDisk[ld] = nullptr;
    globalDis.logicalDisks &= ~(uint32_t(1) << ld);
    return StatusCode::DiskError;
}

// Deletes the container, so pointers to it held elsewhere become stale; updateDis copes by looking
// them up in the table.
StatusCode DIS::removeDiskInSlot(uint16_t slot)
{
    OVU_ASSERT(globalDISLock.OwnsLock());
    for (LogicalDiskContainer*& c : logicalDisk) {
        if (c && c->slot == slot) {
            delete c;
            c = nullptr;
            return StatusCode::Success;
        }
    }
    return StatusCode::DiskNotPresent;
}

void DIS::repairDis()
{
    globalDISLock.LockExclusive();
    // Cleared before the work, so a write that fails during this pass sets it again and the
    // request is not lost.
    flags &= ~DIS_NEEDS_REPAIR;
    for (unsigned ld = 0; ld < MaxLogicalDisks; ++ld) {
        LogicalDiskContainer* c = logicalDisk[ld];
        if (!c || !c->hasFlags(DIS_BAD_MASK))
            continue;
        for (unsigned i = 0; i < Copies; ++i) {
            if (!c->hasFlags(copyBad(i)))
                continue;
            // A copy moves only inside its own range: past its last sector
            // lie the disk's other data, or its end.
            if (c->disLba[i] + 1 >= c->disRangeEnd[i]) {
                c->setFlags(rangeBad(i));
                std::ostringstream m;
                m << "DIS::repairDis: MARKING DIS RANGE " << i << " on LD #" << ld << "BAD!";
                post(m.str());
            } else {
                ++c->disLba[i];
                if (Trace::IsEnabled() && dpmTraceVrbl.IsTracing())
                    dpmTraceVrbl << "relocated DIS " << i << " on LD #" << ld << " to LBA 0x" << std::hex
                                 << c->disLba[i] << std::dec << std::endl;
            }
        }
        // Cleared before the write, so the image on disk no longer carries the repair bits. If the
        // moved copy fails too, updateSingleDis sets them again. The range-bad bits stay.
        c->clearFlags(DIS_NEEDS_REPAIR | DIS_BAD_MASK);
        // hasFlags is true for any one bit of a mask, so the full comparison is needed. It is read
        // now because the container must not be followed once the lock is released.
        const bool allRangesBad = (c->flags() & DIS_RANGE_BAD_MASK) == DIS_RANGE_BAD_MASK;
        // Without the lock the container may go (a hot removal): the update
        // looks it up again.
        globalDISLock.LockRelease();
        if (allRangesBad) {
            DiskPackManager::GetInstance()->expungeLogicalDisk(static_cast<uint16_t>(ld), "ALL DIS RANGES BAD");
        } else {
            IOTracker iot(IOTracker::RW);
            updateDis(c, iot, false);
            iot.commit();
        }
        // Taken again before the next table entry is read; the loop looks at the table afresh and
        // so accepts changes made in between.
        globalDISLock.LockExclusive();
    }
    // Remembered before the flag is cleared, since updateDis takes the lock itself and can run
    // only after the release.
    const bool rewriteAll = (flags & DIS_REWRITE_ALL) != 0;
    flags &= ~(DIS_UNDER_REPAIR | DIS_REWRITE_ALL);
    globalDISLock.LockRelease();
    if (rewriteAll) {
        IOTracker iot(IOTracker::RW);
        updateDis(nullptr, iot, false);
        iot.commit();
    }
    // Called with the lock free and DIS_UNDER_REPAIR already clear.
    DiskPackManager::GetInstance()->checkDisRepair();
}

// ---------------------------------------------------------------------------
// Printing

void DIS::print(std::ostream& out) const
{
    {
        FormatSaver keep(out);
        // Drops a width left by the caller, which would otherwise pad the first label.
        out << std::setw(0);
        out << "checksum       : 0x" << std::hex << globalDis.checksum << "\n";
        out << "length         : 0x" << globalDis.length << "\n";
        out << "sig0           : 0x" << globalDis.sig0 << std::dec << "\n";
        out << "version        : " << globalDis.version << "\n";
        // The layout packs two 16-bit halves: 0x00020001 prints as 2/1.
        out << "layout         : " << (globalDis.layout >> 16) << "/" << (globalDis.layout & 0xFFFF) << "\n";
        out << "PackID         : " << globalDis.packId << "\n";
        // Decimal although the pack id before it is in hex, because its output operator restores
        // the stream's format.
        out << "generation     : " << globalDis.generation << "\n";
        out << "logicalDisks   : 0x" << std::hex << globalDis.logicalDisks << "\n";
        out << "critcalDisks   : 0x" << globalDis.criticalDisks << std::dec << "\n";
        out << "name           : " << boundedText(globalDis.name, NameBytes) << "\n";
        out << "ZIS LD/RN      : ";
        for (const GlobalDis::Zis& z : globalDis.zisLocation)
            out << z.ld << "/" << z.region << " ";
        out << "\n";
        out << "flags          : 0x" << std::hex << flags << std::dec << "\n";
        if (flags & DIS_NEEDS_REPAIR)
            out << "\t=> DIS_NEEDS_REPAIR\n";
        if (flags & DIS_UNDER_REPAIR)
            out << "\t=> DIS_UNDER_REPAIR\n";
        if (flags & DIS_UPDATE_GLOBAL)
            out << "\t=> DIS_UPDATE_GLOBAL\n";
        out << "\n\n";
    }
    for (const LogicalDiskContainer* c : logicalDisk)
        if (c)
            printContainer(out, *c);
    out << "\n";
}

// Number base is sticky: hex stays in force after the heading except where a line switches to
// decimal and back, so a line added here inherits the base of the one before it.
void DIS::printContainer(std::ostream& out, const LogicalDiskContainer& c)
{
    FormatSaver keep(out);
    out << std::setw(0) << std::dec;
    const uint32_t f = c.flags();
    out << "Logical Disk #" << c.ldNum() << ", slot #" << c.slot << "\n";
    out << std::string(26, '-') << "\n\n";
    out << std::hex;
    out << "checksum       : 0x" << c.localDis.checksum.get() << "\n";
    out << "sig1           : 0x" << c.localDis.sig1.get() << "\n";
    out << "LD BM          : 0x" << c.localDis.ldBitmap.get() << "\n";
    out << "DIS iteration  : " << std::dec << c.iteration() << std::hex << "\n";
    out << "RM LBA [0]     : 0x" << c.localDis.rmLba[0].get() << "\n";
    out << "RM LBA [1]     : 0x" << c.localDis.rmLba[1].get() << "\n";
    out << "flags          : 0x" << f << "\n";
    if (f & DIS_NEEDS_REPAIR) {
        out << "    => DIS_NEEDS_REPAIR";
        if (f & DIS0_BAD)
            out << ": DIS0_BAD";
        if (f & DIS1_BAD)
            out << ": DIS1_BAD";
        if (f & DIS2_BAD)
            out << ": DIS2_BAD";
        out << "\n";
    } else if (f & DIS_BAD_MASK) {
        // updateSingleDis sets the copy bits together with the repair flag and repairDis clears
        // them together, so bits without the flag point to an inconsistent record.
        out << "    ** DIS BAD bits [0x" << (f & DIS_BAD_MASK) << "] out of sync with repair flag\n";
    }
    if (f & DIS_RANGE_BAD_MASK) {
        out << "    => DIS_RANGE_BAD_MASK:";
        if (f & DIS_RANGE0_BAD)
            out << ": DIS_RANGE0_BAD";
        if (f & DIS_RANGE1_BAD)
            out << ": DIS_RANGE1_BAD";
        if (f & DIS_RANGE2_BAD)
            out << ": DIS_RANGE2_BAD";
        out << "\n";
    }
    if (f & DIS_EXPUNGED)
        out << "    => DIS_EXPUNGED\n";
    if (c.delayedExpunge)
        out << "     DELAYED EXPUNGE FLAG\n";
    out << "\n";
    out << "DIS LBAs       : 0x" << c.disLba[0] << "/0x" << c.disLba[1] << "/0x" << c.disLba[2] << "\n";
    out << "DIS LBA start  : 0x" << c.rangeStart(0) << "/0x" << c.rangeStart(1) << "/0x" << c.rangeStart(2) << "\n";
    out << "DIS LBA end    : 0x" << c.disRangeEnd[0] << "/0x" << c.disRangeEnd[1] << "/0x" << c.disRangeEnd[2] << "\n";
    out << "\n";
    out << "Ext sig3       : 0x" << c.ext.sig3.get() << "\n";
    out << "Ext version    : " << std::dec << c.ext.extVersion.get();
    // The reason is shown only for the version whose layout is known; for another one those bytes
    // may mean something else.
    if (c.ext.extVersion.get() == ExtVersion)
        out << "\nExpunge reason : " << c.expungeReason();
    else
        out << " => UNKNOWN VERSION";
    out << "\n";
    out << "Ext checksum   : 0x" << std::hex << c.ext.extChecksum.get() << "\n\n\n";
}
