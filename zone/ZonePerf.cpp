// "ZMPerf": the sequential write and read throughput of a test zone of each
// redundancy type, with the processor idle share of each direction. One
// transaction holds the zone table extending-exclusive from the placement of
// the zone to the end, so every other zone I/O waits: the figures are the
// zone layer's alone.

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "include/AssertReport.h"
#include "platform/OSWrappers.h"
#include "system/IdleMonitor.h"
#include "util/ConsoleCommand.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"
#include "zone/ZoneTrace.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;

constexpr const char* kSourceName = ovuSourceFile(__FILE__);
// PerfRate carries this same amount as a literal, 104857600 times 1000000, so the two have to
// change together or the rates come out wrong.
constexpr uint64_t kAmount = 100ull << 20;
// A ceiling, not the size used: PerfIOSize rounds it down to whole stripe lines.
constexpr uint32_t kLargestIO = 2u << 20;
constexpr uint32_t kStripeUnit = Entry::BlockSize;

#define ZP_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

std::string typeName(Entry::RedundancyType type)
{
    std::ostringstream s;
    Entry::DecodeRedundancyType(s, type);
    return s.str();
}

// One direction of the measurement: 100 MiB from offset 0 in I/Os of ioSize.
// The zone offset and length of a failed I/O are handed back.
StatusCode stream(ZoneManager& zm, uint32_t zone, DataStore& store, uint32_t ioSize, bool write, IOTracker& t,
                  uint64_t& offset, uint32_t& length)
{
    // A failed I/O returns before the increment runs, so offset and length still describe it for
    // the caller's message. An ioSize of 0 would never advance the offset; MeasurePerformance
    // turns that case away first.
    for (offset = 0; offset < kAmount; offset += length) {
        // The last I/O may be short. With an ioSize of 1966080, 53 full I/Os cover 104202240 bytes
        // and the last one moves the remaining 655360.
        length = static_cast<uint32_t>(std::min<uint64_t>(ioSize, kAmount - offset));
        // Each I/O starts at byte 0 of the store, so one buffer of ioSize bytes serves the whole
        // run.
        DataWindow window(store, 0, length);
        const StatusCode sc = write ? zm.WriteData(zone, static_cast<unsigned long>(offset), window, t)
                                    : zm.ReadData(zone, static_cast<uint32_t>(offset), window, t);
        if (sc != StatusCode::Success)
            return sc;
    }
    return StatusCode::Success;
}

}  // namespace

std::string ZoneManager::PerfSizeText(uint64_t bytes)
{
    static const char* const kUnits[] = {"B", "KiB", "MiB"};
    unsigned unit = 0;
    uint64_t scale = 1;
    // Stops at MiB even for larger values, so 5 GiB reads as 5120.00MiB.
    while (unit < 2 && bytes / scale >= 1024) {
        scale *= 1024;
        ++unit;
    }
    std::ostringstream s;
    s << bytes / scale;
    if (unit > 0) {
        // Cut off, not rounded: 1966080 bytes is 1 MiB and 917504 bytes over, 87.5 hundredths, and
        // prints as 1.87MiB.
        const uint64_t hundredths = (bytes % scale) * 100 / scale;
        // Without the padding zero, 1075 bytes would print as 1.4KiB instead of 1.04KiB.
        s << "." << (hundredths < 10 ? "0" : "") << hundredths;
    }
    s << kUnits[unit];
    return s.str();
}

uint32_t ZoneManager::PerfIOSize(uint32_t dataWidth)
{
    // Whole lines let a full-size write cover all data columns of its stripes. If the unit were 64
    // KiB and the width 3, a line would be 196608 bytes, ten of them would fit under the ceiling,
    // and the I/O would be 1966080 bytes.
    const uint32_t line = dataWidth * kStripeUnit;
    // Zero comes back for a width of zero and also for a line longer than kLargestIO, where the
    // division gives 0. The caller has to test for it.
    return line == 0 ? 0 : line * (kLargestIO / line);
}

uint32_t ZoneManager::PerfRate(uint64_t ticksPerMicrosecond, uint64_t elapsedTicks)
{
    // Two equal timebase readings would otherwise divide by zero.
    if (elapsedTicks == 0)
        elapsedTicks = 1;
    // Bytes times 1000000 times ticks per microsecond, over the ticks, is bytes per second; the
    // shift makes it MiB/s. At 500 ticks per microsecond, 250000000 ticks are half a second and
    // give 200. The product fits 64 bits up to 175921 ticks per microsecond.
    return static_cast<uint32_t>((ticksPerMicrosecond * 104857600000000ull / elapsedTicks) >> 20);
}

StatusCode ZoneManager::MeasurePerformance(RedundancyType type, uint32_t& readRate, uint32_t& writeRate,
                                           uint8_t& readIdle, uint8_t& writeIdle)
{
    IOTracker t(IOTracker::RW);
    uint32_t zone = 0;
    StatusCode sc = CreateZoneOfType(type, zone, t);
    if (sc != StatusCode::Success) {
        // Every return of this method passes through commitIfDirty first, the failing ones
        // included.
        t.commitIfDirty();
        return sc;
    }
    Entry entry;
    {
        // The inner scope ends this shared hold as soon as the local entry is filled; the code
        // below works from that copy.
        ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, t);
        sc = mZoneTable.LookupZone(zone, entry);
    }
    const uint32_t ioSize = PerfIOSize(entry.GetStripeDataWidth());
    if (sc != StatusCode::Success || ioSize == 0) {
        ZP_ERROR("ZM perf: zone=%lu has no stripe width - %s\n", static_cast<unsigned long>(zone), sc.Dump().c_str());
        t.commitIfDirty();
        // A failed lookup keeps its own status. InternalError stands for an entry that was found
        // but gives no usable I/O size.
        return sc != StatusCode::Success ? sc : StatusCode::InternalError;
    }
    coutTrace << "Measuring performance of " << typeName(type) << " Zone with " << PerfSizeText(ioSize)
              << " IOs:" << std::endl;
    coutTrace << entry;
    // The reads land in the same buffer the writes came from; nothing compares the contents.
    DataStore store(1, ioSize);
    coutTrace << "Init complete, starting write measurement" << std::endl;

    IdleMonitor* idle = IdleMonitor::GetInstance();
    struct Direction
    {
        bool write;
        const char* name;
        // The two references are bound to the caller's outputs, so the loop body stores each
        // result without asking which direction it is in. If the read fails, the write figures
        // have already been handed back.
        uint32_t& rate;
        uint8_t& idleShare;
    };
    // Write comes first so that the read covers a range that has been filled.
    const Direction directions[] = {{true, "write", writeRate, writeIdle}, {false, "read", readRate, readIdle}};
    for (const Direction& d : directions) {
        if (!d.write)
            coutTrace << "Starting read measurement" << std::endl;
        IdleMonitor::ValueSnapshot snapshot;
        uint64_t offset = 0;
        uint32_t length = 0;
        // The snapshot is taken before the start time and evaluated after the end time, which
        // keeps the cost of both idle calls out of the rate.
        idle->TakeValueSnapshot(snapshot);
        const uint64_t start = getTimebase();
        sc = stream(*this, zone, store, ioSize, d.write, t, offset, length);
        if (sc != StatusCode::Success) {
            ZP_ERROR("ZM %s: zone=%lu, offset=%lu, length=%lu - %s\n", d.name, static_cast<unsigned long>(zone),
                     static_cast<unsigned long>(offset), static_cast<unsigned long>(length), sc.Dump().c_str());
            zoneTraceErrorFlow << "Zone " << d.name << " performance measurement failed, status=" << sc << std::endl;
            t.commitIfDirty();
            return sc;
        }
        const uint64_t end = getTimebase();
        d.idleShare = idle->GetIdlePercentage(snapshot);
        d.rate = PerfRate(timebase_us(), end - start);
        // Outside the timed span.
        FlushZone(zone, t);
    }
    // The figures stand; a zone left behind is only reported.
    sc = DeallocateZone(zone, t);
    if (sc != StatusCode::Success)
        ZP_ERROR("ZM perf: deallocation of test zone %lu failed - %s\n", static_cast<unsigned long>(zone),
                 sc.Dump().c_str());
    t.commitIfDirty();
    coutTrace << "Measurement complete" << std::endl;
    return StatusCode::Success;
}

namespace {

// The arguments are ignored. Each type is measured in turn on a zone of its own, and a type that
// fails gets a line of text while the loop goes on, so the command returns 0 either way.
int ZMPerfCommandHandler(int, char**, std::ostream& out)
{
    static const Entry::RedundancyType kTypes[] = {Entry::HStripe4, Entry::HStripe3, Entry::Mirrored3,
                                                   Entry::Mirrored,  Entry::SelfMirrored, Entry::None};
    out << "Measuring read/write throughput to all available Zone types:" << std::endl;
    for (Entry::RedundancyType type : kTypes) {
        uint32_t readRate = 0;
        uint32_t writeRate = 0;
        uint8_t readIdle = 0;
        uint8_t writeIdle = 0;
        const StatusCode sc =
            ZoneManager::GetInstance()->MeasurePerformance(type, readRate, writeRate, readIdle, writeIdle);
        if (sc != StatusCode::Success) {
            out << "Throughput for RedundancyType " << typeName(type)
                << " unavailable, insufficient free space or too few disks" << std::endl;
        } else {
            out << "Throughput for RedundancyType " << typeName(type) << ":" << std::endl;
            // Without the conversion a uint8_t would go to the stream as a character, not as a
            // number.
            out << "  Write = " << writeRate << "MiB/s (CPU idle time = " << unsigned(writeIdle) << "%)" << std::endl;
            out << "   Read = " << readRate << "MiB/s (CPU idle time = " << unsigned(readIdle) << "%)" << std::endl;
        }
        out << std::endl;
    }
    return 0;
}

ConsoleCommand zmPerfCommand("ZMPerf", "Measures the read/write performance to each supported Zone type.",
                             ZMPerfCommandHandler);

}  // namespace
