// LUN creation, the LUNs' CAT zones, and the report of configured LUNs.

#include <cstring>
#include <ios>
#include <ostream>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "cat/catlookuptable/LunDelete.h"
#include "host/HRManager.h"
#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "include/SystemState.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/IOTracker.h"
#include "util/Statistics.h"

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

// __LINE__ expands where the macro is used, so the trace carries the line of the failing check.
#define CLT_ERROR(expr) (CLTTraceErrorFlow << kSourceName << ":" << __LINE__ << " " << expr << std::endl)

// The largest LUN whose CAT fits its zone list: 16 TiB of sectors.
constexpr uint64_t kLargestMaxLba = 1ull << 35;
constexpr uint32_t kCreateSlack = 128;

}  // namespace

// Takes the lowest LUN slot whose zone count is zero, fills in its record in memory, then writes
// the LUN's block and the header. The lock is held throughout, so two creates cannot pick the same
// slot. Callers must go by the status: after a failed write, lun still holds the slot number.
StatusCode CATLookupTable::createLun(unsigned long& lun, uint64_t maxLba, uint16_t uniqueId, IOTracker& iot)
{
    ReentrantLockObject::LockInstance hold(&rCLTLock);
    // Doubles as the "none found" mark for the search below.
    lun = maxLuns;
    // A larger LUN would need more CAT zones than its zone list holds, and
    // its slots would run into the next LUN's block.
    if (maxLba > kLargestMaxLba) {
        CLT_ERROR("CLT:createLun: max LBA " << maxLba << " exceeds " << kLargestMaxLba);
        return StatusCode::CATM_LBAOutOfRange;
    }
    for (uint32_t l = 0; l < maxLuns; ++l) {
        if (GetLunZoneCount(l) == 0) {
            lun = l;
            break;
        }
    }
    if (lun == maxLuns) {
        CLT_ERROR("CLT:createLun: No free LUNS");
        return StatusCode::NoMoreLuns;
    }
    const uint32_t l = uint32_t(lun);
    SetMaxLBA(l, maxLba);
    // The range check for host writes accepts an end of up to lbaLimit + 1: with maxLba 1000 the
    // limit is 1128, and a range may end at 1129 but not beyond.
    lbaLimit[l] = maxLba + kCreateSlack;
    // Rounds up to units of 2^31 sectors, 1 TiB each: 2^31 gives 1, 2^31 + 1 gives 2, and the
    // largest LUN gives 16.
    const uint32_t tib = uint32_t((maxLba + 0x7FFFFFFFull) >> 31);
    // Both sides of the division count entries in units of 1024. The added 1 covers the remainder
    // and keeps the count above zero even for maxLba 0; a zero count would mark the slot as free.
    const uint64_t zones = (uint64_t((1ull << 30) / mClusterSize) * tib) / (catEntriesPerZone / 1024) + 1;
    SetLunZoneCount(l, uint32_t(zones));
    if (uniqueId == 0) {
        uniqueId = GetNextUniqueId();
        SetNextUniqueId(uint16_t(uniqueId + 1));
        CLTTraceVrbh << "CLT:createLun: No uniqueID supplied, allocated the value of " << uniqueId << std::endl;
    }
    SetLunIdentifier(l, uniqueId);

    // Zone list and chunk map are cleared as one stretch, so the new LUN starts with no zones and
    // no used chunks.
    const uint32_t bytes = 4 * catZonesPerLun + chunkMapSize;
    std::memset(zoneList[l], 0, bytes);
    // Resetting the zone count makes the slot free for the next create. This changes memory only,
    // and an ID drawn from the counter is not returned.
    auto undo = [&] {
        SetLunZoneCount(l, 0);
        SetMaxLBA(l, SystemDrivePackInfo.GetMaxDefaultLBA());
    };
    // LUN blocks follow the header sector, and a partly filled last sector is written whole. The
    // block goes out before the header, so a failure here leaves the header on disk as it was.
    StatusCode rc = WriteCATZoneInfoData(record + kSectorSize + l * lunBlockSize, (bytes + 511) / 512, iot);
    if (rc != StatusCode::Success) {
        CLT_ERROR("CLT:createLun: failed to write CLT zone list, aborting create: " << rc);
        undo();
        return rc;
    }
    rc = WriteCATZoneHeaderData(iot);
    if (rc != StatusCode::Success) {
        CLT_ERROR("CLT:createLun: header write failed, aborting create: " << rc);
        undo();
        return rc;
    }
    // A table object other than the CAT manager's own must not affect LUN deletion.
    if (this == &CATManager::GetInstance()->getCATLookupTable())
        LunDelete::GetInstance()->lunCreated(l);
    return StatusCode::Success;
}

// Creates the CAT zones still absent from LUNs 0 to highestLun inclusive. Filled slots are
// skipped, so a repeated call only closes gaps.
StatusCode CATLookupTable::EnsureLUNsInit(uint32_t highestLun)
{
    const uint32_t limit = SystemState::GetInstance()->getMaxLuns();
    if (highestLun >= limit) {
        if (InLabMode())
            reportBinaryAssertion(kSourceName, __LINE__, __func__, "maxLun", highestLun, OVU_ASSERT_RELATION, "<",
                                  "SystemManager::GetInstance().getMaxLuns()", limit);
        return StatusCode::InternalError;
    }
    ReentrantLockObject::LockInstance hold(&rCLTLock);
    StatusCode rc = StatusCode::Success;
    for (uint32_t l = 0; l <= highestLun && l < maxLuns; ++l) {
        const uint32_t count = std::min(GetLunZoneCount(l), catZonesPerLun);
        for (uint32_t s = 0; s < count; ++s) {
            if (zoneList[l][s] != 0)
                continue;
            // One transaction per zone: a failure does not undo the zones committed before it.
            IOTracker t(IOTracker::RW);
            // The last call's status: a later success hides an earlier failure.
            rc = CreateCATZone(l, s, t);
            t.commit();
        }
    }
    return rc;
}

std::ostream& CATLookupTable::reportLuns(std::ostream& os)
{
    if (!diskPackLoaded)
        return os;
    os << "CONFIGURED LUNS" << std::endl << "===============" << std::endl;
    // The host's highest LUN, bounded by the records there are.
    const uint32_t highest = std::min<uint32_t>(HRManager::GetInstance()->mMaxLun, MAX_LUNS - 1);
    for (uint32_t l = 0; l <= highest; ++l) {
        const uint64_t m = GetMaxLBA(l);
        os << "LUN #" << l << "\t: ID " << rd16(kOffUniqueId + 2 * l) << "\t: ";
        if (m == 0) {
            os << "[ DELETED ]" << std::endl;
            continue;
        }
        // The maximum LBA is the last address, hence the 1 added: 2097151 is shown as 1 GiB.
        SizeDumper((m + 1) * 512).dump(os, 2);
        // Restoring the saved flags gives the caller back its own number base, which std::dec
        // alone would not.
        const std::ios::fmtflags flags = os.flags();
        os << "\t(0x" << std::hex << m << std::dec << " / " << m << " sectors)" << std::endl;
        os.flags(flags);
    }
    return os;
}

int CATLookupTable::reportLunsConCom(int, char**, std::ostream& out)
{
    CATManager::GetInstance()->getCATLookupTable().reportLuns(out);
    return 0;
}
