// The LUNs the host sees: creating one now or later, deleting one, the max
// LUN and the pending creates in the zone-0 record "HRM-Z0IT", and the pack
// load that shows every LUN to the host.
//
// The record's first sector (the rest of the entry is unused), little-endian:
//     0  max LUN                    1-3  zero
//     4  signature "HRM-Z0IT"      12    pending create count n     13-15 zero
//    16  u64 maximum LBA of pending create i at 16 + 8 i, then zeros

#include "host/HRManager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>

#include "cat/CATManager.h"
#include "host/HostLbaTracker.h"
#include "host/HostTransport.h"
#include "host/USBHostRequest.h"
#include "hostfs/PartitionTable.h"
#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "mgmt/HAManager.h"
#include "pack/EventLogManager.h"
#include "pack/J2Manager.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "reclaim/ScavengerTicker.h"
#include "include/SystemState.h"
#include "util/Assert.h"
#include "util/IOTracker.h"
#include "util/Statistics.h"
#include "util/Trace.h"

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kOffMaxLun = 0;
constexpr uint32_t kOffSignature = 4;
constexpr uint32_t kOffPendingCount = 12;
constexpr uint32_t kOffPending = 16;
// Nine bytes because of the closing NUL; the code stores and compares the first eight.
const unsigned char kSignature[9] = "HRM-Z0IT";

// A LUN whose last block is this one may carry a GPT header in block 0
// where its MBR belongs.
constexpr uint64_t kGptRepairMaxLba = (1ull << 35) - 1;

SystemState* sm() { return SystemState::GetInstance(); }
Zone0InfoTable* z0() { return Zone0InfoTable::GetInstance(); }
CATLookupTable& clt() { return CATManager::GetInstance()->getCATLookupTable(); }
HAManager::HamCache& hamCache() { return HAManager::GetInstance()->hamCache; }
USBTransport* transport() { return USBTransport::GetInstance(); }

bool entryHasSignature(const Zone0InfoTable::Zone0Entry* e)
{
    // Null, empty and foreign entries all give false, so after a true the caller may dereference
    // the entry.
    return e != nullptr && e->length != 0 && std::memcmp(e->userSignature, kSignature, 8) == 0;
}

Zone0InfoTable::Zone0Entry* recordEntry() { return z0()->GetEntry(HRManager::LunRecordId); }

// The signature is kept in two places, the zone-0 entry and the sector itself. This tests the
// sector, which need not carry it yet when the entry has just been made.
bool sectorHasSignature(const uint8_t* sector) { return std::memcmp(sector + kOffSignature, kSignature, 8) == 0; }

StatusCode readRecord(uint8_t* sector, const Zone0InfoTable::Zone0Entry& e)
{
    // Cleared first, so the buffer does not hold stray stack bytes if the read fails.
    std::memset(sector, 0, kSectorSize);
    IOTracker ro(IOTracker::READ_ONLY);
    return sm()->pZoneMetaDataTracker->ReadThroughCache(sector, 1, e.zone, e.startOffset, ro);
}

StatusCode writeRecord(uint8_t* sector, const Zone0InfoTable::Zone0Entry& e, IOTracker& iot)
{
    // Runs under the caller's tracker, so the caller has to commit it.
    return sm()->pZoneMetaDataTracker->WriteThroughCache(sector, 1, e.zone, e.startOffset, iot);
}

Zone0InfoTable::Zone0Entry* createRecordEntry(IOTracker& iot)
{
    return z0()->CreateEntry(HRManager::LunRecordId, HRManager::LunRecordVersion, HRManager::LunRecordLength,
                             kSignature, iot);
}

void wr64(uint8_t* p, uint64_t v)
{
    // Goes byte by byte, so the layout is little-endian on any processor: 0x0102 is stored as 02
    // 01 followed by six zeros.
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint64_t rd64(const uint8_t* p)
{
    uint64_t v = 0;
    // Starts at the highest byte and shifts it up, the reverse of wr64: 02 01 and six zeros give
    // 0x0102.
    for (int k = 7; k >= 0; --k)
        v = v << 8 | p[k];
    return v;
}


std::string statusName(StatusCode rc)
{
    // A code without a name falls back to Dump(), as a string must not be built from a null
    // pointer.
    const char* name = StatusCode::Name(rc.value());
    return name ? name : rc.Dump();
}

void postEvent(const std::string& text)
{
    if (sm()->pEventLog)
        sm()->pEventLog->PostEvent(text.c_str());
}

// "(m + 1) x 512" bytes with two decimals, as the LUN posts print a size.
std::string lunSizeText(uint64_t maxLba)
{
    // A maximum LBA is the address of the last block, so the block count is one more: 20971519
    // means 20971520 blocks of 512 bytes, which is 10 GiB.
    std::ostringstream text;
    SizeDumper((maxLba + 1) * 512).dump(text, 2);
    return text.str();
}

// The maximum LBA a LUN number has in the map; 0 for a number without a LUN.
uint64_t mapMaxLba(uint32_t lun)
{
    CATLookupTable& t = clt();
    // A free number may keep a size in its record; only its zone count says it holds a LUN.
    if (!t.diskPackLoaded || !t.record || lun >= t.maxLuns || t.GetLunZoneCount(lun) == 0)
        return 0;
    return t.GetMaxLBA(lun);
}

// Only a pack whose map is loaded holds LUNs; the layers' own tests load
// packs without one and only see the LUNs announced.
bool lunRecordsAvailable()
{
    // The zone-0 table and the metadata tracker are part of the test because the LUN record is
    // found through the one and read and written through the other.
    return clt().diskPackLoaded && clt().record != nullptr && z0()->loaded() && sm()->pZoneMetaDataTracker;
}

}  // namespace

uint64_t HRManager::lunSizeMoveDown(uint64_t maxLba)
{
    constexpr uint64_t k2g = 1ull << 31;
    constexpr uint64_t k4g = 1ull << 32;
    // For 2^31 the range is 2147483513 to 2147483647, and 2147483647 becomes 2147483511. A moved
    // value lands at 2^31 - 137 or lower, outside the range, so applying the function twice
    // changes nothing more; the same holds at 2^32.
    if ((maxLba >= k2g - 135 && maxLba < k2g) || (maxLba >= k4g - 135 && maxLba < k4g))
        return maxLba - 136;
    return maxLba;
}

StatusCode HRManager::createLun(uint64_t maxLba, bool markChange, uint16_t uniqueId)
{
    // No map, no record to put a LUN in, and no default size.
    if (!lunRecordsAvailable()) {
        debugPrintf("HRM::createLun: diskpack NOT loaded!\n");
        return StatusCode::DiskPackNotLoaded;
    }
    // Kept so that the message below shows what the caller asked for and not the default or the
    // moved size.
    const uint64_t requested = maxLba;
    if (maxLba == 0)
        maxLba = SystemDrivePackInfo.GetMaxDefaultLBA();
    maxLba = lunSizeMoveDown(maxLba);
    if (maxLba > LargestMaxLba) {
        debugPrintf("HRM::createLun: Requested LUN too big = 0x%.16llx\n", static_cast<unsigned long long>(requested));
        return StatusCode::InternalError;
    }

    // One tracker covers both the map change and the record, so the two are committed together.
    IOTracker iot(IOTracker::RW);
    unsigned long newLun = 0;
    bool raised = false;
    const StatusCode rc = makeLun(newLun, maxLba, uniqueId, iot, raised, "HRM::createLun: ");
    if (rc == StatusCode::Success) {
        const uint32_t lun = uint32_t(newLun);
        hamCache().createLun(lun, maxLba);
        StatusCode shown;
        // A LUN above the old maximum needs the record rewritten and the transport told of a new
        // highest number. One that fills a gap needs only its size announced: with LUNs 0 and 2
        // present, a new LUN 1 takes the second branch and a new LUN 3 the first.
        if (raised) {
            saveMaxLun(iot);
            shown = transport()->setMaxLun(uint8_t(lun), maxLba);
        } else {
            shown = transport()->setMaxLba(uint8_t(lun), maxLba);
        }
        if (shown == StatusCode::Success && markChange && sm()->packLoaded.load())
            sm()->lunsChanged.store(true);
    }
    // Reached after a failed creation too, since the tracker is open by then. The event and
    // EnsureLUNsInit come after the commit, so they concern a LUN whose creation has been
    // committed.
    iot.commit();
    if (rc == StatusCode::Success) {
        postEvent("HRM:createLun: created LUN #" + std::to_string(newLun) + " at " + lunSizeText(maxLba));
        clt().EnsureLUNsInit(uint32_t(newLun));
    }
    // This is the map's status. What the transport answered decides only whether the change is
    // marked, because the LUN exists either way.
    return rc;
}

StatusCode HRManager::makeLun(unsigned long& newLun, uint64_t maxLba, uint16_t uniqueId, IOTracker& iot, bool& raised,
                              const char* caller)
{
    raised = false;
    const StatusCode rc = clt().createLun(newLun, maxLba, uniqueId, iot);
    if (rc != StatusCode::Success) {
        postEvent(std::string(caller) + "failed by CAT with status " + statusName(rc));
        return rc;
    }
    const uint32_t lun = uint32_t(newLun);
    // A LUN that fills a gap leaves the maximum alone. So does LUN 0, as the maximum starts at 0
    // and raised then stays false.
    if (lun > mMaxLun) {
        const uint32_t maxLuns = sm()->getMaxLuns();
        // Tested while the number is still 32 bits wide; the cast to uint8_t below would turn 256
        // into 0.
        if (lun >= maxLuns)
            reportBinaryAssertion(kSourceName, __LINE__, __func__, "newLun", lun, OVU_ASSERT_RELATION, "<",
                                  "maxLuns", maxLuns);
        mMaxLun = uint8_t(lun);
        raised = true;
    }
    return rc;
}

StatusCode HRManager::createLunDeferred(uint64_t maxLba)
{
    // Without a loaded map there is no default size, nor a zone 0 to keep the entry in.
    if (!lunRecordsAvailable()) {
        debugPrintf("HRM::createLunDeferred: diskpack NOT loaded!\n");
        return StatusCode::InternalError;
    }
    const uint64_t requested = maxLba;
    if (maxLba == 0)
        maxLba = SystemDrivePackInfo.GetMaxDefaultLBA();
    if (maxLba > LargestMaxLba) {
        debugPrintf("HRM::createLunDeferred: Requested LUN too big = 0x%.16llx\n",
                    static_cast<unsigned long long>(requested));
        return StatusCode::InternalError;
    }

    IOTracker iot(IOTracker::RW);
    Zone0InfoTable::Zone0Entry* e = recordEntry();
    // The sector is rewritten with mMaxLun below. For an existing record that value must come from
    // a load of this pack, so the pack has to be ready; a record made here starts from 0 instead.
    if (entryHasSignature(e)) {
        if (!isPackReady()) {
            debugPrintf("HRM::createLunDeferred: diskpack NOT loaded!\n");
            iot.commit();
            return StatusCode::InternalError;
        }
    } else {
        e = createRecordEntry(iot);
        mMaxLun = 0;
    }

    uint8_t sector[kSectorSize];
    StatusCode rc = readRecord(sector, *e);
    if (rc != StatusCode::Success) {
        debugPrintf("HRM::LoadDiskPack: Error reading maxLun from Z0IT\n");
        iot.commit();
        return rc;
    }
    sector[kOffMaxLun] = mMaxLun;
    // Without the signature the count byte has no meaning, for instance in the sector of an entry
    // just made, so the list starts empty.
    if (!sectorHasSignature(sector))
        sector[kOffPendingCount] = 0;
    // A count read from the disk is trusted no further than the sector's room.
    const uint32_t pending = sector[kOffPendingCount];
    // Counts 0 to 61 leave room. The last slot starts at 16 + 8 x 61 = 504 and ends with byte 511;
    // one more would start at 512, past the buffer.
    if (pending >= MaxPendingLunCreates) {
        debugPrintf("HRM::createLunDeferred: %u LUN creates already pending, none more fit\n", pending);
        iot.commit();
        return StatusCode::InternalError;
    }
    std::memcpy(sector + kOffSignature, kSignature, 8);
    // With two creates pending the third goes to byte 32. A size of 0 has been replaced by the
    // default by now, which matters because createPendingLuns refuses 0. The move below 2^31 or
    // 2^32 is left to that function.
    wr64(sector + kOffPending + 8 * pending, maxLba);
    sector[kOffPendingCount] = uint8_t(pending + 1);

    rc = writeRecord(sector, *e, iot);
    if (rc == StatusCode::Success) {
        if (sm()->packLoaded.load())
            sm()->lunsChanged.store(true);
        postEvent("HRM:createLunDeferred: pending " + lunSizeText(maxLba) + " LUN queued");
    } else {
        debugPrintf("HRM::createLunDeferred: Can't store max LUN in Z0IT!\n");
        // An entry whose sector could not be written is removed, so that no later load relies on
        // its contents.
        z0()->EraseEntry(LunRecordId, iot);
    }
    iot.commit();
    return rc;
}

StatusCode HRManager::deleteLun(uint32_t lun, uint16_t uniqueId)
{
    // The map goes first: the search below asks it which numbers still hold a LUN, and a refusal
    // must leave the max LUN and the record as they were.
    const StatusCode rc = clt().deleteLun(lun, uniqueId);
    if (rc != StatusCode::Success)
        return rc;
    if (lun == mMaxLun && lun != 0) {
        uint32_t maxLun = lun - 1;
        // Steps down over numbers without a LUN: with LUNs 0, 1 and 4 and 4 deleted, it passes 3
        // and 2 and stops at 1. It ends at 0 without asking the map, so a pack with no LUN left
        // has a maximum of 0.
        while (maxLun != 0 && mapMaxLba(maxLun) == 0)
            --maxLun;
        const uint32_t maxLuns = sm()->getMaxLuns();
        if (maxLun >= maxLuns)
            reportBinaryAssertion(kSourceName, __LINE__, __func__, "maxLun", maxLun, OVU_ASSERT_RELATION, "<",
                                  "maxLuns", maxLuns);
        mMaxLun = uint8_t(maxLun);
        // The map's deletion took no tracker, so the record is updated in a transaction of its
        // own.
        IOTracker iot(IOTracker::RW);
        saveMaxLun(iot);
        iot.commit();
    }
    hamCache().deleteLun(lun);
    if (sm()->packLoaded.load())
        sm()->lunsChanged.store(true);
    return rc;
}

StatusCode HRManager::saveMaxLun(IOTracker& iot, uint32_t dequeue)
{
    debugPrintf("HRManager::saveMaxLun: maxLun = %d\n", static_cast<int>(mMaxLun));
    uint8_t sector[kSectorSize] = {};
    Zone0InfoTable::Zone0Entry* e = recordEntry();
    if (entryHasSignature(e)) {
        // Only a sector read whole and ours keeps its pending list.
        if (readRecord(sector, *e) != StatusCode::Success || !sectorHasSignature(sector))
            std::memset(sector, 0, sizeof sector);
    } else {
        // Made afresh after a failed write erased it: the max LUN in hand is
        // the one to keep, or the LUNs above 0 would be hidden at the next load.
        e = createRecordEntry(iot);
    }
    // The value written is the member, so callers must set mMaxLun before they call.
    sector[kOffMaxLun] = mMaxLun;
    if (dequeue > 0) {
        // The count is a byte from the disk and may be as high as 255. Held to 62, the moves below
        // stay within the 512-byte sector.
        const uint32_t n = std::min<uint32_t>(sector[kOffPendingCount], MaxPendingLunCreates);
        // Asking for more than there is empties the list; without the limit n - d would wrap.
        const uint32_t d = std::min(dequeue, n);
        uint8_t* list = sector + kOffPending;
        // Taking 1 of 3 moves the 16 bytes at offset 24 down to 16, clears the 8 bytes at 32 and
        // leaves a count of 2. Source and target can overlap, hence memmove.
        std::memmove(list, list + 8 * d, 8 * (n - d));
        std::memset(list + 8 * (n - d), 0, 8 * d);
        sector[kOffPendingCount] = uint8_t(n - d);
    }
    std::memcpy(sector + kOffSignature, kSignature, 8);
    const StatusCode rc = writeRecord(sector, *e, iot);
    if (rc != StatusCode::Success) {
        debugPrintf("HRManager::saveMaxLun: Can't store max LUN in Z0IT!\n");
        // With the entry gone the pending list is gone too, and the status returned is how
        // createPendingLuns learns to stop.
        z0()->EraseEntry(LunRecordId, iot);
    }
    return rc;
}

void HRManager::clearPendingLunCreates()
{
    Zone0InfoTable::Zone0Entry* e = recordEntry();
    if (!entryHasSignature(e)) {
        debugPrintf("HRM::clearPendingLunCreates: Can't find zone0 sig!\n");
        // Outside lab mode a missing record is only logged.
        if (InLabMode())
            reportUnaryAssertion(kSourceName, __LINE__, __func__, "z0info.userSignature == z0sig");
        return;
    }
    // Built from zeros and not read from the disk, so the count and the whole list disappear and
    // only the max LUN and the signature remain.
    uint8_t sector[kSectorSize] = {};
    sector[kOffMaxLun] = mMaxLun;
    std::memcpy(sector + kOffSignature, kSignature, 8);
    IOTracker iot(IOTracker::RW);
    if (writeRecord(sector, *e, iot) != StatusCode::Success)
        debugPrintf("HRManager::clearPendingLunCreates: Can't clear down pending list!\n");
    iot.commit();
}

namespace {

// The creations the host was told are queued, carried out now: a queued LUN
// that no load made would be lost although the host had its answer. Each in
// its own transaction with its removal from the list and the max LUN, so that
// a power cut between two makes none twice. False when the record is gone.
bool createPendingLuns(const uint8_t* sector, uint32_t pending)
{
    HRManager& hrm = *HRManager::GetInstance();
    for (uint32_t i = 0; i < pending; ++i) {
        // The index walks the caller's copy of the sector, which does not change, while the list
        // on disk loses its head each round. That is why the entry is number i here but a single
        // one is dequeued below.
        const uint64_t maxLba = HRManager::lunSizeMoveDown(rd64(sector + kOffPending + 8 * i));
        IOTracker iot(IOTracker::RW);
        unsigned long lun = 0;
        StatusCode rc = StatusCode::InternalError;
        // The size comes from the disk, so it is checked again before it reaches the map. A
        // refused entry skips makeLun but is still dequeued, or each load would meet it again.
        if (maxLba == 0 || maxLba > HRManager::LargestMaxLba) {
            HRManager::debugPrintf("HRM::LDP: pending LUN create %u of 0x%.16llx not made\n", i,
                                   static_cast<unsigned long long>(maxLba));
            postEvent("HRM::LDP: pending LUN create of " + lunSizeText(maxLba) + " not made");
        } else {
            bool raised = false;
            rc = hrm.makeLun(lun, maxLba, 0, iot, raised, "HRM::LDP: pending LUN create ");
            // The rest of the list finds no number either; the clear takes it.
            if (rc == StatusCode::NoMoreLuns) {
                iot.commit();
                return true;
            }
        }
        // Runs after a failed creation as well as a good one; it stores the max LUN that makeLun
        // may have raised and drops the entry in the same transaction.
        const StatusCode saved = hrm.saveMaxLun(iot, 1);
        iot.commit();
        if (rc == StatusCode::Success)
            postEvent("HRM:LDP: created pending LUN #" + std::to_string(lun) + " at " + lunSizeText(maxLba));
        // A failed save erased the record, so there is no list left to shorten or clear, and the
        // remaining creations are not attempted.
        if (saved != StatusCode::Success)
            return false;
    }
    return true;
}

} // namespace

StatusCode HRManager::LoadDiskPack()
{
    StatusCode result = StatusCode::Success;
    // The map's own tests load packs without the record that are left as they are.
    const bool records = lunRecordsAvailable() && (defaultLunAtLoad || entryHasSignature(recordEntry()));
    if (records) {
        Zone0InfoTable::Zone0Entry* e = recordEntry();
        // A missing entry, a foreign signature and another version all take the branch that makes
        // the default LUN.
        if (entryHasSignature(e) && e->version == LunRecordVersion) {
            uint8_t sector[kSectorSize];
            if (readRecord(sector, *e) != StatusCode::Success) {
                // With an unreadable record just LUN 0 is announced below, and the load goes on.
                mMaxLun = 0;
                debugPrintf("HRManager::LoadDiskPack: Error reading maxLun from Z0IT\n");
            } else {
                mMaxLun = sector[kOffMaxLun];
                // A byte from the disk names no LUN past the limit.
                const uint32_t maxLuns = sm()->getMaxLuns();
                // With a limit of 8 a stored 200 becomes 7.
                if (mMaxLun >= maxLuns) {
                    debugPrintf("HRM::LDP: stored max LUN %u is beyond the limit, taking %u\n",
                                static_cast<unsigned>(mMaxLun), maxLuns - 1);
                    mMaxLun = uint8_t(maxLuns - 1);
                }
                if (sectorHasSignature(sector)) {
                    const uint32_t pending = sector[kOffPendingCount];
                    tracef(hrmTraceAllInfo, "HRM::LDP: There are %u pending LUN creates\n", pending);
                    if (pending > 0) {
                        // The clear takes what a list past its room left.
                        if (createPendingLuns(sector, std::min<uint32_t>(pending, MaxPendingLunCreates)))
                            clearPendingLunCreates();
                        for (uint32_t i = 0; i < pending; ++i)
                            J2Manager::GetInstance()->forceFlush(false);
                    }
                }
            }
        } else {
            // Makes the default LUN and then the record with its number, so that the next load
            // takes the branch above.
            const uint64_t maxLba = lunSizeMoveDown(SystemDrivePackInfo.GetMaxDefaultLBA());
            IOTracker iot(IOTracker::RW);
            unsigned long lun = 0;
            const StatusCode rc = clt().createLun(lun, maxLba, 0, iot);
            if (rc != StatusCode::Success) {
                debugPrintf("HRM::LDP: Can't create default LUN!\n");
                iot.commit();
                // Leaves before any LUN is announced or media access is turned on; the ready flags
                // keep the values they had.
                return rc;
            }
            mMaxLun = uint8_t(lun);
            saveMaxLun(iot);
            iot.commit();
        }
    }

    // Numbers are announced without gaps: with LUNs 0 and 2, number 1 goes out with a size of 0.
    // The counter is 32 bits wide, so the loop also ends when mMaxLun is 255, where an 8-bit one
    // would wrap.
    for (uint32_t lun = 0; lun <= mMaxLun; ++lun) {
        const uint64_t m = mapMaxLba(lun);
        if (transport()->setMaxLun(uint8_t(lun), m) != StatusCode::Success)
            debugPrintf("HRM::LDP: Failed to create LUN %d\n", static_cast<int>(lun));
        // Without LUN records there is no map to serve the steps below.
        if (!records)
            continue;
        hamCache().createLun(lun, m);
        if (m == kGptRepairMaxLba && sm()->pHostLbaCacheTracker) {
            uint8_t block[kSectorSize] = {};
            IOTracker ro(IOTracker::READ_ONLY);
            // "EFI PART" opens a GPT header, which belongs in block 1. A failed read leaves the
            // LUN untouched, and a failed rewrite is posted but does not stop the load.
            if (sm()->pHostLbaCacheTracker->ReadThroughCache(block, lun, 0, 1, ro) == StatusCode::Success &&
                std::memcmp(block, "EFI PART", 8) == 0) {
                postEvent("HRM::LDP: applying GPT corrective patch to MBR of LUN #" + std::to_string(lun));
                if (CreatePartitionTable(lun, true) != StatusCode::Success)
                    postEvent("HRM::LDP: GPT corrective patch FAILED on LUN #" + std::to_string(lun));
            }
        }
    }
    if (records)
        clt().EnsureLUNsInit(mMaxLun);

    // Media access comes on after the LUNs are announced, so the host does not meet a half-built
    // list. The release store of mPackReady pairs with the acquire load in isPackReady: a thread
    // that sees true also sees the mMaxLun set above.
    result = transport()->mediaAccess(true);
    mPackReady.store(result == StatusCode::Success, std::memory_order_release);
    mMediaReady.store(true, std::memory_order_release);
    ScavengerTicker::GetInstance()->HostLinkHasComeUp();
    return result;
}

namespace {

// A whole decimal number, or false.
bool parseDecimal(const char* text, unsigned long long& value)
{
    // strtoull by itself would skip leading blanks and accept a sign, turning "-1" into a huge
    // number. Requiring a digit first rejects those and the empty text.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so an old error
    // would otherwise reject a good number. Trailing text such as in "10G" fails the test on end.
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

}  // namespace

int HRManager::createLunCommandHandler(int argc, char** argv, std::ostream& out)
{
    HRManager* hrm = GetInstance();
    const bool deferred = std::strcmp(argv[0], "createLunDeferred") == 0;
    const int args = argc - 1;
    // Valid are no argument, a size with its unit, or both followed by a count. A size alone is
    // refused because its unit would be unknown.
    if (args == 1 || args > 3) {
        out << "createLun(Deferred) [size 'GiB|TiB' [num luns]]" << std::endl
            << "\tIf LUN size is used units must be specified" << std::endl
            << "\tTo create multiple LUNs size MUST be speficied" << std::endl;
        return -1;
    }
    unsigned long long size = 0;
    unsigned long long count = 1;
    const uint32_t limit = sm()->getMaxLuns();
    if (args >= 2) {
        if (!parseDecimal(argv[1], size)) {
            out << "createLun(Deferred) [size 'GiB|TiB' [num luns]]" << std::endl;
            return -1;
        }
        if (std::strncmp(argv[2], "TiB", 3) == 0) {
            size *= 1024;
        } else if (std::strncmp(argv[2], "GiB", 3) != 0) {
            out << "If LUN size is used GiB or TiB MUST specified" << std::endl;
            return -1;
        }
        // Tested after the conversion, so the value is in GiB: 1 TiB is 1024 by now and passes. A
        // 0 passes too and selects the pack's default size.
        if (size >= 1 && size <= 9) {
            out << "Smallest supported LUN size is 10 GiB" << std::endl;
            return -1;
        }
    }
    if (args == 3) {
        if (!parseDecimal(argv[3], count)) {
            out << "createLun(Deferred) [size 'GiB|TiB' [num luns]]" << std::endl;
            return -1;
        }
        if (count + hrm->mMaxLun > limit) {
            out << "Requested number of new LUNs " << count << " is greater than pack's max of " << limit << std::endl;
            return -1;
        }
        out << "Preparing to create " << count << " new LUNs" << std::endl;
    } else if (uint8_t(count + hrm->mMaxLun) > limit) {
        out << "Requested number of new LUNs " << count << " is greater than pack's max of " << limit << std::endl;
        return -1;
    }
    // A size beyond any LUN's reach stays beyond it rather than wrapping.
    const unsigned long long kSectorsPerGiB = 2097152;
    // 10 GiB gives 10 x 2097152 - 1 = 20971519, the address of the last block. 0 is passed on as
    // the request for the default, and the all-ones value is refused by the create call as too
    // big.
    const uint64_t maxLba = size == 0                           ? 0
                            : size > ~0ull / kSectorsPerGiB ? ~0ull
                                                                : size * kSectorsPerGiB - 1;
    // Each LUN is a call and a transaction of its own. A failure is printed and the loop goes on,
    // so some of the LUNs may exist when others were refused.
    for (unsigned long long i = 0; i < count; ++i) {
        StatusCode rc;
        if (deferred) {
            rc = hrm->createLunDeferred(maxLba);
            out << "Deferred ";
        } else {
            rc = hrm->createLun(maxLba, true, 0);
        }
        out << "LUN creation returned " << rc << std::endl;
    }
    return 0;
}

int HRManager::deleteLunCommandHandler(int argc, char** argv, std::ostream& out)
{
    unsigned long long lun = 0;
    unsigned long long id = 0;
    if (argc != 3 || !parseDecimal(argv[1], lun) || !parseDecimal(argv[2], id)) {
        out << "deleteLun <lun> <unique LUN ID>" << std::endl;
        return -1;
    }
    const uint32_t limit = sm()->getMaxLuns();
    // Compared at full 64-bit width, before the cast below narrows the number.
    if (lun > limit - 1) {
        out << "LUN must be between 0 and " << limit - 1 << std::endl;
        return -1;
    }
    out << "Attempting to delete LUN " << lun << std::endl;
    const StatusCode rc = GetInstance()->deleteLun(uint32_t(lun), uint16_t(id % 65536));
    out << "LUN deletion returned " << rc << std::endl;
    return 0;
}
