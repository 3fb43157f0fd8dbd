// The utilisation daemon's outward face: the front panel's capacity meter,
// the host application's hold on the meter and on the used figure, the
// "capacity" and "setWatermarks" commands and the daemon's dump.

#include "system/DiskUtilizationDaemon.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/OSWrappers.h"
#include "sim/PanelDefs.h"
#include "sim/platform.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"
#include "util/Statistics.h"
#include "util/Trace.h"

// Shows capacity on the front panel and the console, and lets a host application take over parts
// of that display. Two flags carry the hold: one decides whether unforced meter writes go out, the
// other whether the host's used figure is wanted. SetUsedCapacityHost sets both, and
// StopManagingCapacityLEDs and displayArrayCapacity each clear one. The console commands work on
// the daemon's singleton: "capacity" prints its figures, after an update if asked, and
// "setWatermarks" stores limits for the next pass. The dump prints the daemon's state for
// diagnostics.
extern Trace dudTraceVrbhFlow;

namespace {

// The caller builds the text before the test is made, so its cost is paid even while the trace is
// off.
void trace(const std::string& text)
{
    if (Trace::IsEnabled() && dudTraceVrbhFlow.IsTracing())
        dudTraceVrbhFlow << text << std::endl;
}

std::string size(uint64_t bytes)
{
    // Formatted in a stream of its own, so the caller's stream settings neither affect the text
    // nor are changed by it.
    std::ostringstream text;
    SizeDumper(bytes).dump(text, 2);
    return text.str();
}

} // namespace

// ---- the capacity meter ----

void DiskUtilizationDaemon::writeCapacityMeter(uint32_t fill, bool force)
{
    // While management is stopped the meter keeps what was last written to it, unless a caller
    // forces a write. A fill of 7550 is sent as 75; in night mode 0 is sent whatever the fill.
    if (!mManageCapacityLEDs.load() && !force)
        return;
    // The whole percentage of the scaled fill level, so up to 100 x the scale
    // factor; the value itself is the argument and the result is of no use.
    const uint32_t value = SystemManager::GetInstance()->getNightMode() ? 0 : fill / 100;
    // Read once, so the descriptor tested is the one used even if the member changes in between. A
    // negative one means there is no device to write to, and the call does nothing.
    const int fd = mRegisterFd.load();
    if (fd >= 0)
        ovuIoctl(fd, OVU_IOCTL_CAP_METER, static_cast<intptr_t>(value));
}

// ---- the host application's hold ----

void DiskUtilizationDaemon::SetUsedCapacityHost(uint64_t usedBytes)
{
    // A figure sent before the pack is loaded is dropped and not remembered, so the host has to
    // send it again.
    if (!mDiskPackLoaded.load())
        return;
    mManageCapacityLEDs.store(true);
    // Shows the cluster count of the previous call, as the new one is stored further down.
    trace("DUD: usedCapacityHost = " + std::to_string(usedBytes) +
          ", mUsedClustersHost = " + std::to_string(mUsedClustersHost.load()));
    // The 64-bit 1 keeps the shift valid for 32 bits and more. With 12 bits a cluster is 4096
    // bytes: 10000 bytes make 2 whole clusters and a remainder, stored as 3, while 8192 make
    // exactly 2.
    const uint64_t clusterBytes = uint64_t(1) << src().clusterSizeBits();
    // Rounded up, without the sum that could overflow for a host's huge figure.
    mUsedClustersHost.store(usedBytes / clusterBytes + (usedBytes % clusterBytes != 0 ? 1 : 0));
    if (!mbShowCapacityHostView.load())
        trace("Used capacity values now under the control of the GUI");
    // Set after the figure is stored, so whoever finds the flag set does not pick up the figure of
    // an earlier hold.
    mbShowCapacityHostView.store(true);
}

void DiskUtilizationDaemon::displayArrayCapacity()
{
    if (mbShowCapacityHostView.load())
        trace("Capacity LEDs will display OVU values");
    // Only the flag changes: the host's figure stays stored and the meter is not rewritten here.
    mbShowCapacityHostView.store(false);
}

void DiskUtilizationDaemon::StopManagingCapacityLEDs()
{
    if (!mManageCapacityLEDs.load())
        return;
    if (!mbShowCapacityHostView.load())
        trace("Capacity meter LEDs now under the control of the GUI");
    mManageCapacityLEDs.store(false);
}

// ---- "capacity" ----

namespace {

void printCapacity(std::ostream& out)
{
    // All four lines come from this one call, so they describe the same set of figures.
    const DiskUtilizationDaemon::CapacityFigures c = DiskUtilizationDaemon::GetInstance()->capacityFigures();
    using D = DiskUtilizationDaemon;
    out << "User Capacity Free         = " << size(c.freeBytes) << " (" << D::percentText(c.freePercent) << "%)\n";
    out << "User Capacity Used         = " << size(c.usedBytes) << " (" << D::percentText(c.usedPercent) << "%)\n";
    // The shift drops the fraction, hence the "~": 5000000000 bytes show as 4GiB.
    out << "User Capacity Total        = " << size(c.totalBytes) << " (~" << (c.totalBytes >> 30) << "GiB)\n";
    out << "Unprotected Capacity Total = " << size(c.unprotectedBytes) << "\n";
}

int capacityCommandHandler(int argc, char** argv, std::ostream& out)
{
    DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
    // Three characters are compared, so a longer word beginning with "now" also counts. With
    // another argument, or none, the figures are printed as last calculated.
    if (argc == 2 && std::strncmp(argv[1], "now", 3) == 0) {
        out << "Calculating capacity now" << std::endl;
        // Only explains a possible delay on the console; the update is called whether or not this
        // was printed.
        if (dud->figuresBusy())
            out << "(waiting for the disk utilisation daemon's pass to end: it holds the capacity figures)"
                << std::endl;
        // The same steps as a pass's update.
        dud->DUDUpdate(false);
    }
    printCapacity(out);
    out << std::flush;
    return 0;
}

// Hundredths of a percent, below 10000; stored as given, applied by the next pass.
int setWatermarksCommandHandler(int argc, char** argv, std::ostream& out)
{
    // argc includes the command's own name, so 3 means both values are there; further words are
    // ignored.
    if (argc < 3) {
        out << "Error: Invalid argc " << std::endl;
        return -1;
    }
    const unsigned long low = std::strtoul(argv[1], nullptr, 10);
    out << "Setting Low Watermark = " << low << std::endl;
    // 9999 stands for 99.99%. A negative entry is caught here too, because strtoul turns "-1" into
    // a huge unsigned number.
    if (low > 9999) {
        out << "Error: Low " << low << " greater than " << 10000 << std::endl;
        return -1;
    }
    const unsigned long high = std::strtoul(argv[2], nullptr, 10);
    out << "Setting High Watermark = " << high << std::endl;
    if (high > 9999) {
        out << "Error: High " << high << " greater than " << 10000 << std::endl;
        return -1;
    }
    // Equal values are refused as well: 9000 9000 is an error, 8999 9000 is accepted.
    if (low >= high) {
        out << "Error: Low = " << low << " is not less than High = " << high << std::endl;
        return -1;
    }
    out << "setWatermarksCommandHandler: Low = " << argv[1] << ", High = " << argv[2] << std::endl;
    DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
    // Reached only after both values passed, so a refused command leaves both old watermarks in
    // place. The casts lose nothing, since neither value exceeds 9999.
    dud->mHighWatermark.store(uint32_t(high));
    dud->mLowWatermark.store(uint32_t(low));
    out << "setWatermarks successful" << std::endl;
    return 0;
}

ConsoleCommand capacityCommand("capacity",
                               "Displays the capacity of the entire OVU (add 'now' to calculate the current capacity)",
                               capacityCommandHandler);
ConsoleCommand setWatermarksCommand("setWatermarks", "Set the watermarks: setWatermarks <low> <high>",
                                    setWatermarksCommandHandler);

} // namespace

// ---- the dump ----

std::ostream& DiskUtilizationDaemon::Dump(std::ostream& out, bool)
{
    // copyfmt keeps the whole format state, fill and precision included, in a stream without a
    // buffer. There is no guard object, so a return added between here and the copyfmt at the end
    // would leave the caller's stream changed.
    std::ios saved(nullptr);
    saved.copyfmt(out);
    out << std::dec;
    out << "\nDiskUtilizationDaemon : \n======================\n\n";
    if (mbDemoMode.load())
        out << "\n***** DEMO MODE *****\n\n";
    // Flags are cast to int so that they print as 0 or 1 even on a stream set to boolalpha. Each
    // member is loaded separately and no lock is taken, so a dump during a pass can mix old and
    // new figures.
    out << "mDiskPackLoaded         : " << int(mDiskPackLoaded.load()) << '\n';
    out << "mSleepTime              : " << mSleepTime.load() << '\n';
    out << "mScaleFactor            : " << mScaleFactor.load() << '\n';
    out << "redModeFactor           : " << redModeFactor << '\n';
    out << "purpleModeFactor        : " << purpleModeFactor << '\n';
    out << "mHighWatermark          : " << mHighWatermark.load() << '\n';
    out << "mLowWatermark           : " << mLowWatermark.load() << '\n';
    // Hexadecimal stays on until it is switched off, so the dec is needed for the counts that
    // follow.
    out << "mWatermarkStatus        : 0x" << std::hex << mWatermarkStatus.load() << std::dec << '\n';
    out << "mUsedClusters           : " << mUsedClusters.load() << '\n';
    out << "mUsedClustersHost       : " << mUsedClustersHost.load() << '\n';
    out << "mTotalClusters          : " << mTotalClusters.load() << '\n';
    out << "mTotalClustersProtected : " << mTotalClustersProtected.load() << '\n';
    out << "mTotalClustersPossible  : " << mTotalClustersPossible.load() << '\n';
    out << "mFreeClusters           : " << mFreeClusters.load() << '\n';
    out << "CM_TotalFreeClusters    : " << CM_TotalFreeClusters.load() << '\n';
    out << "mCMUserDataZones        : " << mCMUserDataZones.load() << '\n';
    out << "mCMMetaDataZones        : " << mCMMetaDataZones.load() << '\n';
    out << "ZM_PotentialZones       : " << ZM_PotentialZones.load() << '\n';
    out << "ZM_AllocatedZones       : " << ZM_AllocatedZones.load() << '\n';
    out << "ZM_FreeZones            : " << ZM_FreeZones.load() << '\n';
    out << "ZM_UnprotectedZones     : " << ZM_UnprotectedZones.load() << '\n';
    out << "mbProtectionMode        : " << int(mbProtectionMode.load()) << '\n';
    out << "mManageCapacityLEDs     : " << int(mManageCapacityLEDs.load()) << '\n';
    out << "mbShowCapacityHostView  : " << int(mbShowCapacityHostView.load()) << '\n';
    // Read once, so all the ages below refer to the same moment: with now at 500, a stamp of 440
    // prints as "440 (60 seconds ago)".
    const uint32_t now = uint32_t(getTimeSecond());
    const auto when = [&](const char* label, uint32_t time) {
        out << label << time << " (" << (now - time) << " seconds ago)\n";
    };
    when("mLastUICallTime         : ", mLastUICallTime.load());
    when("mLastDUDRunTime         : ", mLastDUDRunTime.load());
    when("mLastTempRunTime        : ", mLastTempRunTime.load());
    when("mLastCPURunTime         : ", mLastCPURunTime.load());
    when("mLastThroughputRunTime  : ", mLastThroughputRunTime.load());
    when("mLastFlushTime          : ", mLastFlushTime.load());
    out.copyfmt(saved);
    return out;
}

namespace {

void DuDDiags(std::ostream& out)
{
    out << "These are the diags for the DiskUtilizationDaemon\n\n";
    DiskUtilizationDaemon::GetInstance()->Dump(out, true);
    out << '\n';
}

// Registered during static initialisation; the daemon itself is looked up only when the
// diagnostics run.
DiagnosticHandler dudDiagnostics(DuDDiags, "DUD", 50);

} // namespace
