// Small overlapping host writes through the in-process host while drive
// flushes race them and a range of the LUN is held locked from time to time
// (as a defragmenter batch or a read holds it), then a power cut at a seeded
// moment and a restart: every sector reads back the last bytes the host had
// an answer for, or those of a write sent after them. Each run is seeded; CI
// runs a few, OVU_J1_CUT_RUNS asks for more (OVU_J1_CUT_SEED moves the seeds).
// Every start is a child process on one shared root.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "JournalTestSupport.h"
#include "cat/MapWriteSupport.h"
#include "host/HostLbaTracker.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "sim/HostLink.h"
#include "support/TestHost.h"
#include "util/IOTracker.h"

namespace {

using mapwrite::bootWithLun;
using mapwrite::hlbat;
using mapwrite::kLun;
using testsupport::childCheck;

constexpr int kWait = 200000;
// Six clusters: a locked one holds up the sets with a stream in it while
// sets behind them go on.
constexpr uint64_t kBase = 4096;
constexpr uint32_t kSectors = 48;
constexpr uint32_t kWrites = 400;
constexpr uint32_t kInFlight = 8;
constexpr const char* kAnsweredFile = "answered-small-writes";

struct SmallWrite
{
    uint64_t lba;
    uint32_t sectors;
};

// Write n (from 1) of a seed's run: 1 to 8 sectors inside the window.
std::vector<SmallWrite> writesOf(uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<SmallWrite> out(kWrites + 1);
    for (uint32_t n = 1; n <= kWrites; ++n) {
        const uint32_t sectors = 1 + random() % 8;
        out[n] = {kBase + random() % (kSectors - sectors + 1), sectors};
    }
    return out;
}

// The sector at lba as write n leaves it.
std::vector<uint8_t> sectorOf(uint32_t n, uint64_t lba) { return mapwrite::numberedSector(n, lba); }

std::vector<uint8_t> dataOf(uint32_t n, const SmallWrite& w) { return mapwrite::numberedSectors(n, w.lba, w.sectors); }

std::string root() { return std::getenv(cattest::kRootVariable); }

// Holds one random cluster of the window locked for a while, again and
// again; the power goes while it holds one, once `cutAfter` writes were
// answered: sets held up by it are then the older ones.
void lockerLoop(uint32_t seed, const std::atomic<uint32_t>& answered, uint32_t cutAfter)
{
    std::mt19937 random(seed ^ 0x5A5A5A5Au);
    for (;;) {
        const uint64_t lba = kBase + 8 * (random() % (kSectors / 8));
        IOTracker iot(IOTracker::RW);
        CacheTrackerObject* cto = nullptr;
        if (hlbat().LockRange(kLun, lba, 8, cto, iot, 0) == StatusCode::Success) {
            taskDelay(int(24 + random() % 216));
            if (answered.load() >= cutAfter)
                testsupport::powerCut();
            hlbat().UnlockRange(*cto);
        }
        iot.commitIfDirty();
        taskDelay(int(random() % 24));
    }
}

// Drive flushes for the J1 at random moments, as the transport's command path asks for them.
void flusherLoop(uint32_t seed)
{
    std::mt19937 random(seed ^ 0xA5A5A5A5u);
    for (;;) {
        J1Tag::GetInstance()->FlushDisks(J1Tag::LxRequest);
        taskDelay(int(random() % 12));
    }
}

void writeUntilCutChild(uint32_t seed)
{
    bootWithLun(true);
    childCheck(TopEnd::GetInstance()->isAsynchronous(), "a fresh pack runs asynchronous");
    const std::vector<SmallWrite> writes = writesOf(seed);
    std::mt19937 random(seed * 2654435761u);
    const uint32_t cutAfter = 40 + random() % (kWrites - 120);
    std::FILE* kept = std::fopen((root() + "/" + kAnsweredFile).c_str(), "w");
    childCheck(kept != nullptr, "answered writes file");
    std::atomic<uint32_t> answered{0};
    TASK_ID locker = taskSpawnFunction("tCutLocker", 100, 0, 0x10000,
                                       [&] { lockerLoop(seed, answered, cutAfter); });
    TASK_ID flusher = taskSpawnFunction("tCutFlusher", 100, 0, 0x10000, [&] { flusherLoop(seed); });
    childCheck(locker != ERROR && flusher != ERROR, "the racing tasks");

    testsupport::TestHost host;
    uint32_t inFlight = 0;
    auto settleOne = [&] {
        testsupport::HostAnswer a;
        childCheck(host.takeAnswer(a, kWait), "an answer");
        childCheck(a.response.status == 0, "write " + std::to_string(a.response.transId) + " status " +
                                               std::to_string(a.response.status));
        std::fprintf(kept, "%u\n", a.response.transId);
        std::fflush(kept);
        --inFlight;
        answered.fetch_add(1);
    };
    // The locker cuts the power before the last writes are sent.
    for (uint32_t n = 1; n <= kWrites; ++n) {
        if (inFlight == kInFlight)
            settleOne();
        const SimTdCommand c = testsupport::stagedWrite(writes[n].lba, dataOf(n, writes[n]), n, kWait);
        childCheck(c.buffer != 0 && host.putFastPath(c, kWait), "write " + std::to_string(n) + " sent");
        ++inFlight;
    }
    while (true)
        settleOne();
}

void readBackAfterCutChild(uint32_t seed)
{
    bootWithLun(false);
    const std::vector<SmallWrite> writes = writesOf(seed);
    std::FILE* kept = std::fopen((root() + "/" + kAnsweredFile).c_str(), "r");
    childCheck(kept != nullptr, "answered writes file");
    // The newest answered write of each sector.
    std::vector<uint32_t> last(kSectors, 0);
    unsigned n = 0, answered = 0;
    while (std::fscanf(kept, "%u", &n) == 1) {
        childCheck(n >= 1 && n <= kWrites, "an answered write's number");
        for (uint32_t s = 0; s < writes[n].sectors; ++s) {
            uint32_t& l = last[writes[n].lba - kBase + s];
            l = std::max<uint32_t>(l, n);
        }
        ++answered;
    }
    std::fclose(kept);
    childCheck(answered >= 40, "the run was cut after its answers");
    const std::vector<uint8_t> got = journaltest::readBack(kBase, kSectors);
    for (uint32_t s = 0; s < kSectors; ++s) {
        const uint64_t lba = kBase + s;
        const std::vector<uint8_t> sector(got.begin() + s * 512, got.begin() + (s + 1) * 512);
        uint32_t from = 0;
        std::memcpy(&from, sector.data(), 4);
        const std::string where = "seed " + std::to_string(seed) + " LBA " + std::to_string(lba) +
                                  ": newest answered write " + std::to_string(last[s]) + ", found ";
        if (from == 0) {
            childCheck(last[s] == 0 && sector == std::vector<uint8_t>(512, 0), where + "nothing");
            continue;
        }
        // Written by write `from`, which covers the sector, and is not older
        // than the newest answered one (a later one may have landed too).
        childCheck(from <= kWrites && lba >= writes[from].lba && lba < writes[from].lba + writes[from].sectors &&
                       sector == sectorOf(from, lba),
                   where + "bytes of no write of the sector");
        childCheck(from >= last[s], where + "write " + std::to_string(from));
    }
    std::_Exit(0);
}

class J1PowerCutTest : public mapwrite::MapWriteTest
{
protected:
    J1PowerCutTest() : MapWriteTest("j1cut") {}
};

uint32_t envNumber(const char* name, uint32_t otherwise)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? uint32_t(std::strtoul(v, nullptr, 0)) : otherwise;
}

TEST_F(J1PowerCutTest, SmallOverlappingWritesRacingFlushesAndALockedRangeReadBackAfterAPowerCut)
{
    const uint32_t runs = envNumber("OVU_J1_CUT_RUNS", 3);
    const uint32_t first = envNumber("OVU_J1_CUT_SEED", 1);
    for (uint32_t seed = first; seed < first + runs; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        EXPECT_EXIT(writeUntilCutChild(seed), ::testing::KilledBySignal(SIGKILL), "");
        EXPECT_EXIT(readBackAfterCutChild(seed), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
