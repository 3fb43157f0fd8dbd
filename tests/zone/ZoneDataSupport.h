// Zones built in memory over regions the test allocates (only the first
// region row is placed), and the regions read back raw and checked by a
// parity check of the test's own, for the zone data tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "RegionTestSupport.h"
#include "ZoneDataTestSupport.h"
#include "sim/SataDefs.h"
#include "sim/SataDriver.h"
#include "util/ExtendingLockObject.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace zonedata {

using namespace regiontest;
using namespace zonedatatest;
using Entry = ZoneTable::ZoneTableEntry;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = 4096;

inline ZoneManager* zm() { return ZoneManager::GetInstance(); }
inline ZoneTable& table() { return zm()->GetZoneTable(); }

// The shape of a type as the checker sees it.
struct Shape
{
    Entry::RedundancyType type;
    uint32_t dataColumns;  // 0 for the non-striped types
    uint32_t parityColumns;
    uint32_t groupLines;   // lines of one diagonal parity group
    uint32_t zeroColumns;  // all-zero columns in front of the data
    uint32_t copies;       // non-striped types: regions holding the data
};

inline const Shape kShapes[] = {
    {Entry::None, 0, 0, 1, 0, 1},       {Entry::SelfMirrored, 0, 0, 1, 0, 2},
    {Entry::Mirrored, 0, 0, 1, 0, 2},   {Entry::Mirrored3, 0, 0, 1, 0, 3},
    {Entry::HStripe3, 2, 1, 1, 0, 0},   {Entry::HStripe4, 3, 1, 1, 0, 0},
    {Entry::HStripe5, 4, 1, 1, 0, 0},   {Entry::HStripe7, 6, 1, 1, 0, 0},
    {Entry::HStripe9, 8, 1, 1, 0, 0},   {Entry::DRStripe4, 2, 2, 2, 0, 0},
    {Entry::DRStripe5, 3, 2, 4, 1, 0},  {Entry::DRStripe6, 4, 2, 4, 0, 0},
    {Entry::DRStripe8, 6, 2, 6, 0, 0},  {Entry::DRStripe10, 8, 2, 10, 2, 0},
};

inline const Shape& shapeOf(Entry::RedundancyType type)
{
    for (const Shape& s : kShapes)
        if (s.type == type)
            return s;
    childFail("no shape");
    return kShapes[0];
}

// The zone bytes of one write unit: a line, or a parity group.
inline uint32_t unitBytes(const Shape& s) { return s.dataColumns ? s.dataColumns * kBlock * s.groupLines : kBlock; }

struct Placed
{
    uint16_t ld;
    uint32_t region;
};

// A zone of the type over fresh regions, alternating between the disks; the
// slots of the first region row only.
struct TestZone
{
    uint32_t number = 0;
    Shape shape{};
    std::vector<Placed> data;    // data columns, or mirror copies 0, 1, 2
    std::vector<Placed> parity;  // P, Q
};

inline Placed allocateOne(unsigned n)
{
    const std::vector<uint16_t> lds = loadedDisks();
    const uint16_t ld = lds[n % lds.size()];
    IOTracker t(IOTracker::RW);
    uint32_t region = 0;
    check(manager()->AllocateRegions(ld, 1, &region, false, t) == StatusCode::Success, "a region");
    check(t.commit() == StatusCode::Success, "committed");
    return {ld, region};
}

inline TestZone makeZone(Entry::RedundancyType type)
{
    TestZone z;
    z.shape = shapeOf(type);
    Entry e;
    e.Redundancy = type;
    e.Flags = Entry::InUse | Entry::InitializationComplete;
    unsigned n = 0;
    auto place = [&](uint32_t slot) {
        const Placed p = allocateOne(n++);
        e.LogicalDisk[slot] = p.ld;
        e.RegionNumber[slot] = p.region;
        return p;
    };
    if (z.shape.dataColumns) {
        const uint32_t k = Entry::RegionsPerCopy / z.shape.dataColumns;
        for (uint32_t c = 0; c < z.shape.dataColumns; ++c)
            z.data.push_back(place(c * k));
        for (uint32_t c = 0; c < z.shape.parityColumns; ++c)
            z.parity.push_back(place((z.shape.dataColumns + c) * k));
    } else {
        for (uint32_t c = 0; c < z.shape.copies; ++c)
            z.data.push_back(place(c * Entry::RegionsPerCopy));
    }
    z.number = enterZone(e);
    return z;
}

inline Bytes pattern(uint32_t length, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes b(length);
    for (uint8_t& v : b)
        v = static_cast<uint8_t>(gen());
    return b;
}

inline unsigned writePiece(const TestZone& z, uint32_t offset, const Bytes& b, bool metadata = false)
{
    std::unique_ptr<DataWindow> w = windowOf(b);
    IOTracker t(IOTracker::RW);
    if (metadata)
        t.setFlags(t.getFlags() | IOTracker::IOT_JOURNAL);
    unsigned int failures = 0;
    {
        ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
        zm()->WriteRegionData(z.number, offset, *w, t, failures);
    }
    t.lockRelease();
    return failures;
}

inline Bytes readRaw(const Placed& p, uint32_t offset, uint32_t length)
{
    DataWindow w(length, 0, length);
    IOTracker t(IOTracker::READ_ONLY);
    const StatusCode sc = manager()->ReadData(p.ld, p.region, offset, w, t);
    check(sc == StatusCode::Success, "raw read: " + sc.Dump());
    return copyOut(w);
}

inline void xorInto(Bytes& into, const uint8_t* from, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        into[i] ^= from[i];
}

// The first `bytes` zone bytes of the zone as its regions hold them, and its
// redundancy checked: every mirror copy the same; for striped zones P the
// XOR of the data blocks of each line and, for dual parity, Q block k of
// each group the XOR of the cells (row r, column c) with c - r = k mod p,
// over the zero columns, the data columns and P. Mirror copies marked
// stale are not compared. Returns a description of the first mismatch, or "".
inline std::string checkRegions(const TestZone& z, uint32_t bytes, Bytes& zoneBytes, const std::vector<bool>& stale = {})
{
    const Shape& s = z.shape;
    auto isStale = [&](size_t i) { return i < stale.size() && stale[i]; };
    if (!s.dataColumns) {
        zoneBytes = readRaw(z.data[0], 0, bytes);
        for (size_t c = 1; c < z.data.size(); ++c)
            if (!isStale(c) && readRaw(z.data[c], 0, bytes) != zoneBytes)
                return "copy " + std::to_string(c) + " differs";
        return "";
    }
    const uint32_t d = s.dataColumns;
    const uint32_t lines = bytes / (d * kBlock);
    const uint32_t columnBytes = lines * kBlock;
    std::vector<Bytes> cols;
    for (uint32_t i = 0; i < s.zeroColumns; ++i)
        cols.emplace_back(columnBytes, 0);
    for (const Placed& p : z.data)
        cols.push_back(readRaw(p, 0, columnBytes));
    zoneBytes.assign(bytes, 0);
    for (uint32_t l = 0; l < lines; ++l)
        for (uint32_t c = 0; c < d; ++c)
            std::memcpy(&zoneBytes[(l * d + c) * kBlock], &cols[s.zeroColumns + c][l * kBlock], kBlock);

    Bytes row(columnBytes, 0);
    for (const Bytes& c : cols)
        xorInto(row, c.data(), columnBytes);
    if (readRaw(z.parity[0], 0, columnBytes) != row)
        return "row parity";
    if (s.parityColumns == 1)
        return "";
    cols.push_back(row);
    const uint32_t p = s.groupLines + 1;
    Bytes diag(columnBytes, 0);
    for (uint32_t g = 0; g < lines / s.groupLines; ++g)
        for (uint32_t k = 0; k < s.groupLines; ++k)
            for (uint32_t r = 0; r < s.groupLines; ++r) {
                const uint32_t c = (r + k) % p;
                for (uint32_t i = 0; i < kBlock; ++i)
                    diag[(g * s.groupLines + k) * kBlock + i] ^= cols[c][(g * s.groupLines + r) * kBlock + i];
            }
    if (readRaw(z.parity[1], 0, columnBytes) != diag)
        return "diagonal parity";
    return "";
}

using Patch = LayoutManager::PatchRequest;

inline std::vector<Patch> patches()
{
    std::vector<Patch> out = LayoutManager::GetInstance()->patchRequests();
    std::sort(out.begin(), out.end(), [](const Patch& a, const Patch& b) {
        return std::tie(a.zone, a.zoneOffset, a.dataCopy) < std::tie(b.zone, b.zoneOffset, b.dataCopy);
    });
    return out;
}


// The fault f for the `op` transfers that touch `sectors` of the region
// from regionOffset on, `times` times (ALWAYS for good).
inline void addRegionFault(SataFault f, uint32_t op, const Placed& p, int64_t times, uint32_t regionOffset,
                           uint32_t sectors)
{
    uint64_t lba = 0;
    check(manager()->GetLBA(lba, p.ld, p.region, regionOffset) == StatusCode::Success, "the region's LBA");
    f.op = op;
    f.hasRange = true;
    f.lba = lba;
    f.count = sectors;
    f.remaining = times;
    std::string error;
    check(SataDriver::instance().addFault(slotOf(p.ld), f, error), "fault added: " + error);
}

// Transfers of the first sectors of the region (or of `sectors` from
// regionOffset on) fail `times` times (ALWAYS for good).
inline void failTransfers(uint32_t op, const Placed& p, int64_t times, uint32_t regionOffset = 0, uint32_t sectors = 8)
{
    SataFault f;
    f.kind = SataFault::Result;
    f.result = SATA_MEDIA_ERROR;
    addRegionFault(f, op, p, times, regionOffset, sectors);
}

// The same transfers take ms longer.
inline void delayTransfers(uint32_t op, const Placed& p, uint32_t ms, int64_t times, uint32_t regionOffset = 0,
                           uint32_t sectors = 8)
{
    SataFault f;
    f.kind = SataFault::Delay;
    f.delayMs = ms;
    addRegionFault(f, op, p, times, regionOffset, sectors);
}
inline void failWrites(const Placed& p, int64_t times) { failTransfers(SATA_OP_WRITE, p, times); }

inline void powerOff(unsigned slot)
{
    std::string error;
    check(SataDriver::instance().setSlotPower(slot, false, error), "slot power: " + error);
}

// Until the pack has seen the disk go.
inline void awaitRemoval(uint16_t ld)
{
    for (int i = 0; i < 500; ++i) {
        const std::vector<uint16_t> lds = loadedDisks();
        if (std::find(lds.begin(), lds.end(), ld) == lds.end())
            return;
        taskDelay(2);
    }
    childFail("the pulled disk stayed in the pack");
}

}  // namespace zonedata
