// Zones entering and leaving the table on a pack of three disks: allocation
// from the console kept over a restart, release and reuse of the number, and
// the regions given back when a layout is replaced.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "RegionTestSupport.h"
#include "support/ConsoleText.h"
#include "util/ExtendingLockObject.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using Entry = ZoneTable::ZoneTableEntry;

namespace {

constexpr const char* kZoneRootVariable = "OVU_ZONE_ALLOC_TEST_ROOT";
// Room for the reserved zones, ten three-column zones of 12 regions a disk
// and the reserve of 24 regions on each disk.
constexpr uint64_t kBigDiskBytes = 10ull << 30;

ZoneManager* zm() { return ZoneManager::GetInstance(); }
ZoneTable& table() { return zm()->getZoneTable(); }

void bootZones(bool clearDisk)
{
    packtest::bootOnRoot(std::getenv(kZoneRootVariable), clearDisk);
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
}

std::string zoneNote(const char* name) { return std::string(std::getenv(kZoneRootVariable)) + "/" + name; }

bool lookup(uint32_t zone, Entry& e)
{
    ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
    return table().LookupZone(zone, e) == StatusCode::Success;
}
Entry rawEntry(uint32_t zone)
{
    ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
    Entry e;
    check(table().RawLookupZone(zone, e) == StatusCode::Success, "raw lookup of " + std::to_string(zone));
    return e;
}

bool allocated(uint16_t ld, uint32_t region)
{
    IOTracker t(IOTracker::READ_ONLY);
    bool on = false;
    check(manager()->IsAllocated(ld, region, on, t) == StatusCode::Success, "allocation state");
    return on;
}

using Slot = std::pair<uint16_t, uint32_t>;
std::vector<Slot> slots(const Entry& e)
{
    std::vector<Slot> out;
    for (uint32_t i = 0; i < e.GetRegionCount() && i < Entry::MaxSlots; ++i)
        out.emplace_back(e.LogicalDisk[i].get(), e.RegionNumber[i].get());
    return out;
}

// Type, flags and slots of an entry, as one line.
std::string describe(const Entry& e)
{
    std::ostringstream s;
    s << e.GetRedundancy() << " " << std::hex << e.Flags.get() << std::dec;
    for (const Slot& sl : slots(e))
        s << " " << sl.first << ":" << sl.second;
    return s.str();
}

std::string zonesLine(uint32_t first, uint32_t last)
{
    std::string s;
    for (uint32_t z = first; z <= last; ++z) {
        Entry e;
        check(lookup(z, e), "zone " + std::to_string(z) + " in use");
        s += describe(e) + "\n";
    }
    return s;
}

// Each column of the three-column stripe on one disk, the three on distinct disks.
void checkStripe3(uint32_t zone)
{
    Entry e;
    check(lookup(zone, e), "zone " + std::to_string(zone) + " in use");
    check(e.GetRedundancy() == Entry::HStripe3, "zone " + std::to_string(zone) + " is HStripe3: " + describe(e));
    check(e.Flags.get() == (Entry::InUse | Entry::InitializationComplete), "flags: " + describe(e));
    check(e.Reserved448.get() == 0 && e.Reserved452.get() == 4096, "reserved words");
    check(e.GetRegionCount() == 36, "36 regions");
    std::set<uint16_t> disks;
    for (uint32_t c = 0; c < 3; ++c) {
        const uint16_t ld = e.LogicalDisk[c * 12].get();
        for (uint32_t i = c * 12; i < c * 12 + 12; ++i) {
            check(e.LogicalDisk[i].get() == ld, "a column on one disk: " + describe(e));
            check(e.RegionNumber[i].get() != 0 && allocated(ld, e.RegionNumber[i].get()), "an allocated region");
        }
        disks.insert(ld);
    }
    check(disks.size() == 3, "columns on distinct disks: " + describe(e));
}

void childAllocateTen()
{
    bootZones(true);
    check(loadedDisks().size() == 3, "three logical disks");
    std::string out;
    check(testsupport::runConsoleLine("alloczones 10", &out) == 0, "alloczones: " + out);
    check(out.find("Request to allocate 10 Zones") != std::string::npos &&
              out.find("Allocated 10 Zones successfully") != std::string::npos,
          "the command's report: " + out);
    for (uint32_t z = 2; z <= 11; ++z)
        checkStripe3(z);
    check(table().getEntryCount() == 12, "twelve entries");
    writeNote(zoneNote("zones"), zonesLine(2, 11));
    settle();
    std::_Exit(0);
}

void childRestartReleaseReuse()
{
    bootZones(false);
    const std::string before = readNote(zoneNote("zones"));
    check(zonesLine(2, 11) == before, "the restart finds the same zones:\n" + zonesLine(2, 11) + "against\n" + before);

    Entry five;
    check(lookup(5, five), "zone 5");
    std::string out;
    check(testsupport::runConsoleLine("deallocateZone 5", &out) == 0 &&
              out.find("Zone deallocate passed") != std::string::npos,
          "deallocateZone: " + out);
    const Entry gone = rawEntry(5);
    check(!gone.HasFlag(Entry::InUse) && !gone.HasRegions() && gone.Reserved452.get() == 0,
          "entry 5 not in use and empty: " + describe(gone));
    for (const Slot& sl : slots(five))
        check(!allocated(sl.first, sl.second), "zone 5's regions free again");

    check(testsupport::runConsoleLine("alloczones 1", &out) == 0, "alloczones 1: " + out);
    checkStripe3(5);
    check(table().getEntryCount() == 12, "the number was reused, the table did not grow");
    std::_Exit(0);
}

class ZoneAllocationTest : public packtest::SharedRootTest
{
protected:
    ZoneAllocationTest() : SharedRootTest(kZoneRootVariable, "zal") {}

    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u}, kBigDiskBytes);
        // The region helpers find the root under their own variable.
        setenv(kRootVariable, m_root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv(kRootVariable);
        SharedRootTest::TearDown();
    }
};

TEST_F(ZoneAllocationTest, TenZonesOnThreeDisksAreStripedOverDistinctDisksKeptOverARestartAndAReleasedNumberIsReused)
{
    EXPECT_EXIT(childAllocateTen(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childRestartReleaseReuse(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
