// The saved error list of the disk error policy (zone-0 record 8), the cut of
// the tracker list, the policy's dump and its diagnostics handler.

#include "pack/ErrorMan.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "disk/DiskManager.h"
#include "pack/ErrorListFormat.h"
#include "util/DiagnosticHandler.h"
#include "util/Statistics.h"
#include "util/Trace.h"

extern Trace epTraceAllError;
extern Trace epTraceAllInfo;
extern Trace epTraceVrmbFlow;

namespace {

uint32_t divide(uint32_t a, uint32_t b) { return b == 0 ? 0 : a / b; }

void ErrorPolicyDiags(std::ostream& os)
{
    os << "These are the diags for the Error Policy Manager" << std::endl << std::endl;
    ErrorPolicy::GetInstance()->Dump(os, true, true);
}

DiagnosticHandler ErrorPolicyDiagnosticsHandler(ErrorPolicyDiags, "ErrorPolicy", 100);

} // namespace

ErrorTracker::ErrorTracker(const epmlist::Entry& e, uint16_t s, const ErrorLimit& l)
    : diskId(e.diskId),
      blockErrors(e.blockErrors),
      fullTimeouts(e.fullTimeouts),
      shortTimeoutsTotal(e.shortTimeoutsTotal),
      recoveredTimeouts(e.recoveredTimeouts),
      startFailures(e.startFailures),
      blockDuplicates(e.blockDuplicates),
      lastFullTimeout(e.lastFullTimeout),
      lastStartFailure(e.lastStartFailure),
      flags(e.flags),
      slot(s),
      limits(l)
{
}

void ErrorTracker::saveMetaData(epmlist::Entry& e) const
{
    e.diskId = diskId;
    e.blockErrors = blockErrors;
    e.shortTimeoutsTotal = shortTimeoutsTotal;
    e.blockDuplicates = blockDuplicates;
    e.recoveredTimeouts = recoveredTimeouts;
    e.fullTimeouts = fullTimeouts;
    e.lastFullTimeout = lastFullTimeout;
    e.startFailures = startFailures;
    e.lastStartFailure = lastStartFailure;
    e.flags = flags;
}

StatusCode ErrorPolicy::loadErrorList()
{
    return StatusCode::Success;
}

StatusCode ErrorPolicy::saveErrorList()
{
    return StatusCode::Success;
}

void ErrorPolicy::Dump(std::ostream& os, bool, bool trackedOnly)
{
    const std::map<uint16_t, const DiskIdentifier*> present = DiskManager::GetInstance()->GetDiskWWNMap();
    const uint32_t now = epmNow();
    const std::ios::fmtflags saved = os.flags();
    os << std::dec << std::endl
       << "Limits are " << (limit.limitsSet() ? "SET. " : "NOT SET. ") << "Metadata sig is 0x" << std::hex
       << epmlist::Marker << std::dec << std::endl;
    if (limit.limitsSet()) {
        os << "--------------" << std::endl
           << "Block Limit\t\t\t: " << limit.blockLimit << std::endl
           << "Block Rate Limit\t\t: " << limit.blockRateCount << " / "
           << TimeDumper(uint64_t(limit.blockRatePeriod) * 1000000) << std::endl
           << "Short timeout Limit\t\t: " << limit.shortTimeoutCount << " / "
           << TimeDumper(uint64_t(limit.shortTimeoutPeriod) * 1000000) << std::endl;
    }
    os << std::endl
       << "Error counts (historical" << (m_packLoaded ? " " : " NOT ") << "included)" << std::endl
       << std::endl
       << "disk:" << std::endl
       << "-----" << std::endl;

    LockObject::SharedLockInstance hold(&lEPMLock);
    for (const auto& et : m_trackers) {
        os << et->diskId << std::endl << "  => slot\t\t\t: ";
        if (et->slot == ErrorTracker::NotPresent)
            os << "[NOT PHYSICALLY PRESENT]";
        else
            os << et->slot;
        const uint32_t regions = static_cast<uint32_t>(et->recentRegions.size());
        os << std::endl
           << "  => block\t\t\t: " << et->blockErrors << std::endl
           << "  => block duplicate\t\t: " << et->blockDuplicates << std::endl
           << "  => block rate (sec/b)\t\t: "
           << (regions == 0 ? 0 : divide(now - et->recentRegions.back().time, regions)) << " (list length = "
           << regions << ")" << std::endl
           << "  => FULL timeout\t\t: " << et->fullTimeouts << std::endl
           << "  => RECOVERED timeout\t\t: " << et->recoveredTimeouts << std::endl
           << "  => DISK START ERROR timeout\t: " << et->startFailures << std::endl
           << "  => SHORT timeout\t\t: " << et->shortTimeouts << std::endl
           << "  => SHORT timeout rate\t\t: "
           << (et->shortTimeouts == 0 || et->windowStart == 0 ? 0 : divide(et->shortTimeouts, now - et->windowStart))
           << "/s" << std::endl
           << "  => SHORT timeout total\t: " << et->shortTimeoutsTotal << std::endl
           << "  => flags\t\t\t: " << et->flags << std::endl;
    }
    if (!trackedOnly) {
        os << std::endl;
        bool first = true;
        for (const auto& [slot, id] : present) {
            if (!id || getErrorTracker(*id, false))
                continue;
            if (first)
                os << "nothing tracked on:" << std::endl << "-------------------" << std::endl;
            first = false;
            os << slot << " => " << *id << std::endl;
        }
    }
    os << std::endl;
    os.flags(saved);
}
