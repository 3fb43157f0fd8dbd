// The disk manager's reports on its drives: the SMART summary and attribute
// report, the two history rings the utilisation daemon fills (hottest drive,
// busy share per slot) with their console plots, the state dump and the
// timing figures.

#include "disk/DiskManager.h"

#include <algorithm>
#include <cstring>
#include <ios>
#include <string>

#include "disk/DiskPowerMgr.h"
#include "disk/targetDrive.h"
#include "platform/OSWrappers.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"

namespace {

constexpr const char* kSourceName = "DiskHealth";
constexpr uint32_t kSmartPageBytes = 512;
constexpr unsigned kSmartEntries = 30;
constexpr unsigned kSmartEntryBytes = 12;
constexpr unsigned kSmartFirstEntry = 2;
// Pages of this revision carry the temperatures in their raw bytes.
constexpr uint8_t kRawTemperatureRevision = 16;
constexpr uint8_t kTemperatureLimit = 49;

constexpr uint8_t kAttrReadErrorRate = 1;
constexpr uint8_t kAttrReallocatedSectors = 5;
constexpr uint8_t kAttrTemperature = 194;
constexpr uint8_t kAttrAirflowTemperature = 190;
constexpr uint8_t kAttrUncorrectable = 198;

// Every line of the SMART report starts with our file name and line.
#define DH_LINE DMTraceErrorFlow << kSourceName << ":" << __LINE__ << " "

struct SmartEntry
{
    const uint8_t* at;
    uint8_t id() const { return at[0]; }
    uint8_t flags() const { return at[1]; }
    uint8_t current() const { return at[3]; }
    uint8_t worst() const { return at[4]; }
    uint8_t raw(unsigned i) const { return at[5 + i]; }   // 0 to 5; 6 is the reserved byte
};

SmartEntry entry(const uint8_t* page, unsigned i)
{
    return SmartEntry{page + kSmartFirstEntry + i * kSmartEntryBytes};
}

bool drivesSpinning()
{
    const DiskPowerManager::DiskPMStateType s = DiskPowerManager::GetInstance()->GetState();
    return s == DiskPowerManager::FullPower || s == DiskPowerManager::Idle;
}

// The page of a drive, read past its queue between SMART on and off.
void readSmartPage(uint16_t slot, uint8_t* page)
{
    std::memset(page, 0, kSmartPageBytes);
    SetSMARTOps(slot, 1);
    ReadSMARTAttributes(slot, page);
    SetSMARTOps(slot, 0);
}

const std::string kFrame = std::string(10, ' ') + "+" + std::string(DiskManager::HistoryEntries, '-') + "+\n";
const char* const kTicks = "          |         |         |         |         |         |         |         |         |"
                           "         |         |         |         |\n";
const char* const kFiveMinuteLabels =
    "      -600mins  -550mins  -500mins  -450mins  -400mins  -350mins  -300mins  -250mins  -200mins  -150mins  "
    "-100mins   -50mins     Now\n";
const char* const kHalfMinuteLabels =
    "       -60mins   -55mins   -50mins   -45mins   -40mins   -35mins   -30mins   -25mins   -20mins   -15mins   "
    "-10mins    -5mins     Now\n";

// One plot row over a ring, oldest entry (at `oldest`) first.
void plotRow(std::ostream& out, const std::atomic<uint8_t>* ring, uint32_t oldest, uint32_t value, bool grid)
{
    std::string row;
    row.reserve(DiskManager::HistoryEntries);
    for (uint32_t i = 0; i < DiskManager::HistoryEntries; ++i) {
        const uint8_t v = ring[(oldest + i) % DiskManager::HistoryEntries].load(std::memory_order_relaxed);
        row += v >= value ? '#' : (grid ? '-' : ' ');
    }
    out.width(10);
    out << value;
    out << "|" << row << "|" << value << "\n";
}

void plotFooter(std::ostream& out, const char* labels)
{
    out << kFrame << kTicks << labels << "\n";
}

// Which best value an attribute's wear is measured from.
enum class BestRule { Scale253, Scale200_253, Always200, None };

struct NamedAttribute
{
    uint8_t id;
    const char* label;
    BestRule rule;
    const char* worstLabel;   // null: no worst wear printed
};

const NamedAttribute kNamed[] = {
    {1, "Raw Error Rate (", BestRule::Scale200_253, ", Worst rate = "},
    {2, "Throughput Performance (", BestRule::Scale200_253, ", Worst rate = "},
    {3, "Spin-up Time (", BestRule::Scale253, ", Worst time = "},
    {4, "Start/Stop Count (", BestRule::Scale253, ", Worst rate = "},
    {5, "Re-allocated Sectors (", BestRule::Scale200_253, nullptr},
    {10, "Spin Retry Count (", BestRule::Scale253, ", Worst count = "},
    {196, "Reallocation Event Count (", BestRule::Scale200_253, ", Worst count = "},
    {197, "Pending Sector Count (", BestRule::Scale200_253, ", Worst count = "},
    {198, "Uncorrectable Sector Count (", BestRule::Scale200_253, ", Worst count = "},
    {199, "DMA CRC Error Count (", BestRule::Always200, ", Worst count = "},
    {200, "Write Error Rate (", BestRule::Scale200_253, ", Worst rate = "},
    {201, "Soft Read Error Rate (", BestRule::Scale200_253, ", Worst rate = "},
    {202, "Data Address Mark Errors (", BestRule::Scale200_253, ", Worst count = "},
};

const NamedAttribute* namedAttribute(uint8_t id)
{
    for (const NamedAttribute& a : kNamed)
        if (a.id == id)
            return &a;
    return nullptr;
}

int temperatureHistoryHandler(int, char**, std::ostream& out)
{
    DiskManager::GetInstance()->DumpTemperatureHistory(out);
    return 0;
}

int utilizationHistoryHandler(int, char**, std::ostream& out)
{
    DiskManager::GetInstance()->DumpUtilizationHistory(out);
    return 0;
}

void temperatureHistoryDiags(std::ostream& out)
{
    DiskManager::GetInstance()->DumpTemperatureHistory(out);
}

void utilizationHistoryDiags(std::ostream& out)
{
    DiskManager::GetInstance()->DumpUtilizationHistory(out);
}

void diskManagerDiags(std::ostream& out)
{
    out << "These are the diags for the DiskManager" << std::endl;
    DiskManager::GetInstance()->Dump(out, true);
}

ConsoleCommand temperatureHistoryCommand("temperatureHistory", "Dumps the max disk temperature history",
                                         temperatureHistoryHandler);
ConsoleCommand utilizationHistoryCommand("utilizationHistory", "Dumps the disk utilization history",
                                         utilizationHistoryHandler);
DiagnosticHandler temperatureHistoryDiagnostics(temperatureHistoryDiags, "TemperatureHistory", 180);
DiagnosticHandler utilizationHistoryDiagnostics(utilizationHistoryDiags, "UtilizationHistory", 183);
DiagnosticHandler diskManagerDiagnostics(diskManagerDiags, "DiskManager", 50);

} // namespace

uint8_t DiskManager::SmartWear(uint8_t value)
{
    if (value <= 100)
        return uint8_t(100 - value);
    if (value <= 200)
        return uint8_t(200 - value);
    return uint8_t(253 - value);   // 8 bits: 254 and 255 wrap to 255 and 254
}

uint8_t DiskManager::GetCachedTemperature(uint16_t slot)
{
    if (slot >= NumSlots || !DriveIsReady(slot))
        return 0;
    return m_disk[slot]->GetTemperature();
}

uint8_t DiskManager::GetDiskBusyPercentage(uint16_t slot)
{
    if (slot >= NumSlots || !DriveIsReady(slot))
        return 0;
    return uint8_t(m_disk[slot]->GetDiskBusyPercentage());
}

int32_t DiskManager::GetDrivesInfo(diskSmartInfo* info, bool cached)
{
    // Asking a spun-down drive would spin it up.
    if (!drivesSpinning())
        return 0;
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        diskSmartInfo& rec = info[slot];
        rec = diskSmartInfo{};
        if (!DriveIsReady(slot))
            continue;
        if (cached) {
            rec.temperature = m_disk[slot]->GetTemperature();
            continue;
        }
        uint8_t page[kSmartPageBytes];
        readSmartPage(slot, page);
        const bool rawTemperature = page[0] == kRawTemperatureRevision;
        for (unsigned i = 0; i < kSmartEntries; ++i) {
            const SmartEntry e = entry(page, i);
            if (e.id() == kAttrReadErrorRate) {
                rec.readErrorRateWear = SmartWear(e.current());
            } else if (e.id() == kAttrReallocatedSectors) {
                rec.reallocatedSectorsWear = SmartWear(e.current());
            } else if (e.id() == kAttrUncorrectable) {
                rec.uncorrectableSectorsWear = SmartWear(e.current());
            } else if (e.id() == kAttrTemperature) {
                rec.temperature = rawTemperature ? e.raw(0) : e.current();
                m_disk[slot]->SetTemperature(rec.temperature);
                break;   // entries after the temperature are not looked at
            }
        }
    }
    return NumSlots;
}

void DiskManager::RecordTemperatureHistory()
{
    uint8_t sample = 0;
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        if (!drivesSpinning())
            continue;
        if (DriveIsReady(slot))
            sample = std::max(sample, m_disk[slot]->GetTemperature());
    }
    const uint32_t at = m_temperatureIndex.load(std::memory_order_relaxed);
    m_temperatureHistory[at].store(sample, std::memory_order_relaxed);
    m_temperatureIndex.store((at + 1) % HistoryEntries, std::memory_order_relaxed);
}

void DiskManager::RecordDiskUtilization()
{
    const uint32_t at = m_utilizationIndex.load(std::memory_order_relaxed);
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        uint8_t busy = 0;
        if (DriveIsReady(slot))
            busy = uint8_t(m_disk[slot]->GetDiskBusyPercentage());
        m_utilizationHistory[slot][at].store(busy, std::memory_order_relaxed);
    }
    m_utilizationIndex.store((at + 1) % HistoryEntries, std::memory_order_relaxed);
}

std::ostream& DiskManager::DumpTemperatureHistory(std::ostream& out)
{
    out << "Dumping max disk temperature history:" << "\n\n";
    uint32_t maximum = 0;
    uint32_t minimum = 1000;
    for (const std::atomic<uint8_t>& entry : m_temperatureHistory) {
        const uint8_t v = entry.load(std::memory_order_relaxed);
        maximum = std::max<uint32_t>(maximum, v);
        if (v != 0)
            minimum = std::min<uint32_t>(minimum, v);
    }
    uint32_t bottom = minimum;
    uint32_t step = 1;
    if (maximum < minimum)
        bottom = maximum;
    else
        step = std::max<uint32_t>(1, (maximum - minimum + 19) / 20);
    out << "Minimum=" << bottom << "  Maximum=" << maximum << "\n\n";
    out << "Max Disk Temperature Plot (C):" << "\n\n";
    const uint32_t oldest = m_temperatureIndex.load(std::memory_order_relaxed);
    uint32_t value = bottom + 20 * step;
    for (int row = 0; row < 21 && value != 0; ++row, value -= step) {
        plotRow(out, m_temperatureHistory, oldest, value, row < 17 && value % 10 == 0);
        if (value < step)
            break;
    }
    plotFooter(out, kFiveMinuteLabels);
    return out;
}

std::ostream& DiskManager::DumpUtilizationHistory(std::ostream& out)
{
    const uint32_t oldest = m_utilizationIndex.load(std::memory_order_relaxed);
    for (int slot = 0; slot < NumSlots; ++slot) {
        out << "Dumping disk utilization history for slot " << slot << ":" << "\n\n";
        for (uint32_t value = 100; value >= 5; value -= 5)
            plotRow(out, m_utilizationHistory[slot], oldest, value, value % 25 == 0);
        plotFooter(out, kHalfMinuteLabels);
    }
    return out;
}

void DiskManager::DumpSMARTStatus(int verbosity)
{
    uint8_t page[kSmartPageBytes];
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        if (!DriveIsReady(slot))
            continue;
        std::memset(page, 0, sizeof(page));
        SetSMARTOps(slot, 1);
        if (verbosity > 0) {
            DH_LINE << "-------------------Disk " << slot << "SMART Status-----------------------" << std::endl;
            // Any failed status read counts as failing: the driver answers -1, not 1.
            DH_LINE << "Disk SMART Health Status : " << (m_disk[slot]->GetSMARTStatus() != 0 ? "FAILING" : "PASSING")
                    << std::endl;
            DH_LINE << "Disk SMART Last Short-Self Test Status  : "
                    << (m_disk[slot]->GetSMARTTestResults() != 0 ? "FAILED" : "PASSED") << std::endl;
        }
        ReadSMARTAttributes(slot, page);
        PrintSMARTAttributes(slot, page, verbosity);
        SetSMARTOps(slot, 0);
    }
    diskSmartInfo info[NumSlots] = {};
    const int32_t result = GetDrivesInfo(info, false);
    DH_LINE << "--------------------------Disk Temps-----------------------" << result << std::endl;
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        if (!DriveIsReady(slot))
            continue;
        DH_LINE << "Disk " << slot << " Temp : " << unsigned(info[slot].temperature) << "C - "
                << (info[slot].temperature <= kTemperatureLimit ? "PASSING" : "FAILING") << std::endl;
    }
}

void DiskManager::PrintSMARTAttributes(int slot, uint8_t* page, int verbosity)
{
    if (slot < 0 || slot >= NumSlots)
        return;
    const uint8_t revision = page[0];
    const bool rawTemperature = revision == kRawTemperatureRevision;
    DH_LINE << std::endl;
    DMTraceErrorFlow << "--- Disk " << slot << " - SMART ATTRIBUTES ver: " << unsigned(revision) << "  Model "
                     << m_disk[slot]->GetDiskIdentifier()->GetModelString()
                     << std::endl;
    // Drives scale their values to 100, 200 or 253; once four attributes
    // showed 253 the drive is taken to use it throughout.
    unsigned scaled253 = 0;
    auto bestOf = [&](BestRule rule, uint8_t current) -> uint16_t {
        if (rule == BestRule::Always200)
            return 200;
        if (scaled253 >= 4)
            return 253;
        const bool counts = rule != BestRule::None;
        if (rule == BestRule::Scale253) {
            if (current < 101)
                return 100;
            ++scaled253;
            return 253;
        }
        if (current > 200) {
            scaled253 += counts;
            return 253;
        }
        return current >= 101 ? 200 : 100;
    };
    for (unsigned i = 0; i < kSmartEntries; ++i) {
        const SmartEntry e = entry(page, i);
        if (e.id() == 0)
            continue;
        const NamedAttribute* named = namedAttribute(e.id());
        const bool temperature = e.id() == kAttrTemperature || e.id() == kAttrAirflowTemperature;
        // Unnamed attributes follow the 100/200/253 scale; the temperatures have no best value.
        const BestRule rule = named ? named->rule : (temperature ? BestRule::None : BestRule::Scale200_253);
        const uint16_t best = bestOf(rule, e.current());
        const uint16_t wear = uint16_t(best - e.current());
        const uint16_t worstWear = uint16_t(best - e.worst());
        if (e.id() == kAttrTemperature) {
            const uint8_t now = rawTemperature ? e.raw(0) : e.current();
            const uint8_t low = rawTemperature ? e.raw(2) : e.raw(0);
            const uint8_t high = rawTemperature ? e.raw(4) : e.worst();
            m_disk[slot]->SetTemperature(now);
            DH_LINE << "Temperature = " << unsigned(now) << "C - Range " << unsigned(low) << " - " << unsigned(high)
                    << std::endl;
        } else if (e.id() == kAttrAirflowTemperature) {
            DH_LINE << "Airflow Temperature = " << unsigned(e.current()) << "C - Range " << unsigned(e.raw(0))
                    << " - " << unsigned(e.worst()) << " : 0x" << std::hex << unsigned(e.flags()) << std::dec
                    << std::endl;
        } else if (named && (verbosity != 0 || wear != 0)) {
            DH_LINE << named->label << unsigned(e.flags() & 1) << ") = " << wear;
            if (named->worstLabel)
                DMTraceErrorFlow << named->worstLabel << worstWear;
            DMTraceErrorFlow << std::endl;
        }
        if (verbosity >= 2) {
            DH_LINE << "\t: 0x" << std::hex << unsigned(e.id()) << " : 0x" << unsigned(e.flags()) << " - 0x"
                    << unsigned(e.current()) << " (" << std::dec << wear << ") : 0x" << std::hex
                    << unsigned(e.worst());
            for (unsigned b = 0; b < 7; ++b)
                DMTraceErrorFlow << ", 0x" << unsigned(e.at[5 + b]);
            DMTraceErrorFlow << std::dec << std::endl;
        }
    }
}

std::ostream& DiskManager::Dump(std::ostream& out, bool)
{
    const std::string rule(78, '-');
    out << "DiskManager : " << std::endl;
    out << " Drives present : " << GetNumberOfPhysicalDrives() << std::endl;
    out << " Drives BAD     : " << GetNumberOfBadDrives() << std::endl;
    out << " Drives Ready    : " << GetReadyCount() << std::endl;
    out << rule << std::endl;
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        if (!DriveIsReady(slot))
            continue;
        DiskObject* disk = m_disk[slot];
        const DiskIdentifier* id = disk->GetDiskIdentifier();
        const uint64_t capacity = GetDriveCapacity(slot);
        out << " Physical Disk Info for Drive Number :" << slot << std::endl;
        out << " Model " << id->GetModelString() << " Rev " << id->GetRevisionString() << " Serial "
            << id->GetSerialNumString() << std::endl;
        out << " Disk Size (in sectors)            : " << capacity << " in GB " << capacity / 1000000 * 512 / 1000
            << std::endl;
        out << " DiskQueue current depth    = " << disk->GetDiskQueueDepth() << std::endl;
        out << " DiskQueue max depth        = " << disk->GetDiskQueueMaxDepth() << std::endl;
        out << " Disk busy time             = " << disk->GetDiskBusyPercentage() << "%" << std::endl;
        out << " Disk Last IO Activity Tick = " << disk->LastIOTick() << std::endl;
        out << " Last Drive Temperature     = " << unsigned(disk->GetTemperature()) << "C" << std::endl;
        out << " Last Cache Flush time      = " << disk->LastFlushTime() << std::endl;
        out << rule << std::endl;
    }
    out << std::endl;
    return out;
}

std::ostream& operator<<(std::ostream& out, DiskManager& dm)
{
    return dm.Dump(out, true);
}

void DiskManager::PerfInfo(std::ostream& out, bool brief, bool reset)
{
    static const char* const titles[TimingCount] = {
        "DiskManager ReadData timings:",          "DiskManager WriteData timings:",
        "DiskManager ParallelReadData timings:",  "DiskManager ParallelWriteData timings:",
        "DiskManager FlushDriveCache timings:",
    };
    if (reset) {
        {
            std::lock_guard<std::mutex> hold(m_timingLock);
            for (PerfAccumulator& a : m_timing)
                a.Clear();
        }
        for (uint16_t slot = 0; slot < NumSlots; ++slot)
            if (DriveIsReady(slot))
                m_disk[slot]->PerfInfo(out, brief, true);
        return;
    }
    for (int i = 0; i < TimingCount; ++i) {
        out << titles[i] << std::endl;
        GetTiming(Timing(i)).Dump(out, !brief, 1);
    }
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        if (!DriveIsReady(slot))
            continue;
        out << "DiskQueue " << slot << ":" << std::endl;
        m_disk[slot]->PerfInfo(out, brief, false);
    }
}
