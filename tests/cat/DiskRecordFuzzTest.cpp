// The disk records discovery reads, from random and truncated sectors: on a
// two-disk pack with host data written through the map, one or two of the
// three DIS copies of one disk are damaged between starts, as random bytes,
// a sector cut short, or fields changed with every checksum made right again,
// in place or as a second record beside the first. The next start must not
// stop the array: it answers, and where the pack loads its host data reads
// back as written; where it refuses, the original sectors put back load the
// pack with its data, so nothing was written over. At least one copy of each
// disk stays as it was (a disk with none left is another case). The seed is
// printed; OVU_DISK_FUZZ_SEED replays it, OVU_DISK_FUZZ_CASES raises the count.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "MapWriteSupport.h"
#include "pack/DIS.h"
#include "pack/DiskPackManager.h"
#include "platform/CRC.h"
#include "support/ConsoleText.h"

namespace {

using mapwrite::keepNumber;
using mapwrite::keptNumber;
using mapwrite::pattern;
using testsupport::childCheck;

constexpr uint64_t kFirst = 0;
constexpr uint32_t kClusters = 24;
constexpr unsigned kSlots[] = {0, 1};

std::string root() { return std::getenv(cattest::kRootVariable); }
std::string image(unsigned slot) { return root() + "/disks/slot" + std::to_string(slot) + ".img"; }
std::string lbaName(unsigned slot, unsigned copy)
{
    return "dis-" + std::to_string(slot) + "-" + std::to_string(copy);
}

// A new pack with the LUN's host data, the DIS sectors of each disk kept.
void createChild()
{
    mapwrite::bootWithLun(true);
    std::unique_ptr<ClusterPlan> plan(mapwrite::planOf(false, {{kFirst, kClusters}}));
    std::vector<uint8_t> data = pattern(kFirst, 1, kClusters);
    childCheck(mapwrite::writeThrough(*plan, data) == StatusCode::Success, "host data written");
    cattest::settle();
    for (unsigned slot : kSlots) {
        const DIS::LogicalDiskContainer* c = DiskPackManager::GetInstance()->diskInfo.containerInSlot(slot);
        childCheck(c != nullptr, "a member in slot " + std::to_string(slot));
        for (unsigned copy = 0; copy < dis::Copies; ++copy)
            keepNumber(lbaName(slot, copy).c_str(), c->disLba[copy]);
    }
    std::_Exit(0);
}

// The start after the damage: the array answers; "loaded" says whether the pack came up.
void damagedStartChild(const std::string& result, bool mustLoad)
{
    packtest::withMap = true;
    packtest::bootOnRoot(root().c_str(), false);
    std::string version;
    childCheck(testsupport::runConsoleLine("version", &version) == 0 && !version.empty(), "the console answers");
    const bool loaded = SystemManager::GetInstance()->packLoaded.load() && mapwrite::catm().isLoaded();
    childCheck(loaded || !mustLoad, "the pack loads");
    keepNumber(result.c_str(), loaded ? 1 : 0);
    if (loaded) {
        mapwrite::clt().lbaLimit[mapwrite::kLun] = mapwrite::clt().GetMaxLBA(mapwrite::kLun) + 128;
        for (uint32_t c = 0; c < kClusters; ++c)
            childCheck(mapwrite::readCluster(kFirst + c) == pattern(kFirst + c, 1),
                       "host cluster " + std::to_string(kFirst + c) + " as written");
    }
    std::_Exit(0);
}

uint32_t word(const uint8_t* s, unsigned at)
{
    return uint32_t(s[at]) | uint32_t(s[at + 1]) << 8 | uint32_t(s[at + 2]) << 16 | uint32_t(s[at + 3]) << 24;
}
void putWord(uint8_t* s, unsigned at, uint32_t v)
{
    for (unsigned i = 0; i < 4; ++i)
        s[at + i] = uint8_t(v >> (8 * i));
}

// Every checksum of a DIS sector made right for what it now holds.
void fixChecksums(uint8_t* s)
{
    putWord(s, 96, GetCRC(s, 96));
    const uint32_t length = word(s, 104);
    if (length >= 4 && length <= 512 - 104 + 4)
        putWord(s, 100, GetGPTCRC(s + 104, length - 4));
    putWord(s, 336, GetCRC(s + 308, 28));
    putWord(s, 348, GetCRC(s + 340, 8));
}

struct Sector
{
    uint64_t lba;
    std::vector<uint8_t> bytes;
};

Sector readSector(unsigned slot, uint64_t lba)
{
    Sector s{lba, std::vector<uint8_t>(512)};
    std::ifstream in(image(slot), std::ios::binary);
    in.seekg(std::streamoff(lba * 512));
    in.read(reinterpret_cast<char*>(s.bytes.data()), 512);
    return s;
}

void writeSector(unsigned slot, const Sector& s)
{
    std::fstream f(image(slot), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(s.lba * 512));
    f.write(reinterpret_cast<const char*>(s.bytes.data()), 512);
}

enum Damage { RandomBytes, CutShort, FieldsChanged, SecondRecord, DamageKinds };
const char* const kDamageNames[] = {"random bytes", "cut short", "fields changed", "a second record"};

// Damages the copy at lba of the slot, saying how in `how`; returns the sectors as they were.
std::vector<Sector> damage(std::mt19937& rng, unsigned slot, uint64_t lba, Damage kind, std::string& how)
{
    Sector s = readSector(slot, lba);
    std::vector<Sector> before{s};
    switch (kind) {
    case RandomBytes: {
        const unsigned from = rng() % 512;
        const unsigned n = 1 + rng() % (512 - from);
        for (unsigned i = from; i < from + n; ++i)
            s.bytes[i] = uint8_t(rng());
        break;
    }
    case CutShort:
        std::fill(s.bytes.begin() + rng() % 512, s.bytes.end(), uint8_t(rng() % 2 ? 0 : 0xFF));
        if (rng() % 2)
            fixChecksums(s.bytes.data());
        break;
    case FieldsChanged:
    case SecondRecord: {
        // The fields discovery reads: versions, lengths, ids, generation,
        // disk counts, the member's number and iteration, the extension.
        static const unsigned kFields[] = {4, 8, 104, 108, 112, 116, 124, 128, 132, 136, 140, 308, 320, 332, 340, 344};
        const size_t fields = sizeof kFields / sizeof kFields[0];
        const unsigned changes = 1 + rng() % 3;
        for (unsigned i = 0; i < changes; ++i) {
            const unsigned at = kFields[rng() % fields];
            const uint32_t values[] = {0, 1, 0xFFFFFFFF, word(s.bytes.data(), at) + 1, word(s.bytes.data(), at) - 1,
                                       uint32_t(rng()), 24, 25, 512};
            const uint32_t v = values[rng() % (sizeof values / sizeof values[0])];
            putWord(s.bytes.data(), at, v);
            how += " [" + std::to_string(at) + "]=" + std::to_string(v);
        }
        fixChecksums(s.bytes.data());
        if (kind == SecondRecord) {
            // Beside the record, where a rewrite would put the next one.
            s.lba = lba + 1 + rng() % 8;
            before = {readSector(slot, s.lba)};
        }
        break;
    }
    default: break;
    }
    writeSector(slot, s);
    return before;
}

class DiskRecordFuzzTest : public mapwrite::MapWriteTest
{
protected:
    DiskRecordFuzzTest() : MapWriteTest("diskfuzz") {}
};

unsigned envNumber(const char* name, unsigned fallback)
{
    const char* s = std::getenv(name);
    return s != nullptr ? unsigned(std::strtoul(s, nullptr, 0)) : fallback;
}

TEST_F(DiskRecordFuzzTest, DamagedRecordsOfOneDiskNeverStopTheArrayNorCostData)
{
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    seed = envNumber("OVU_DISK_FUZZ_SEED", seed);
    const unsigned cases = envNumber("OVU_DISK_FUZZ_CASES", 3);
    if (!m_child)
        std::printf("disk record mutation seed %u (OVU_DISK_FUZZ_SEED replays it)\n", seed);
    // The death-test children run the body again: with the same seed.
    setenv("OVU_DISK_FUZZ_SEED", std::to_string(seed).c_str(), 1);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    for (unsigned n = 0; n < cases; ++n) {
        SCOPED_TRACE("case " + std::to_string(n));
        if (n > 0 && !m_child) {
            for (unsigned slot : kSlots) {
                std::filesystem::remove(image(slot));
                std::string error;
                ASSERT_TRUE(sataCreateImage(m_root, slot, mapwrite::kDiskBytes, error)) << error;
            }
        }
        EXPECT_EXIT(createChild(), ::testing::ExitedWithCode(0), "");
        // A death-test child runs the body again up to its own case: it
        // meets the same cases, and only the parent damages the images.
        std::vector<std::pair<unsigned, std::vector<Sector>>> saved;
        std::string what = "in the child";
        if (!m_child) {
            const unsigned slot = kSlots[rng() % 2];
            const unsigned copies = 1 + rng() % 2;
            const unsigned skip = rng() % dis::Copies;  // one copy stays as it was
            what = "slot " + std::to_string(slot) + ":";
            for (unsigned k = 0; k < copies; ++k) {
                const unsigned copy = (skip + 1 + k) % dis::Copies;
                const Damage kind = Damage(rng() % DamageKinds);
                what += " copy " + std::to_string(copy) + " " + kDamageNames[kind];
                saved.push_back({slot, damage(rng, slot, keptNumber(lbaName(slot, copy).c_str()), kind, what)});
            }
        }
        SCOPED_TRACE(what);
        const std::string loaded = "loaded-" + std::to_string(n);
        EXPECT_EXIT(damagedStartChild(loaded, false), ::testing::ExitedWithCode(0), "");
        if (keptNumber(loaded.c_str()) == 0) {
            // Refused: the sectors as they were bring the pack back whole.
            for (const auto& [at, sectors] : saved)
                for (const Sector& sector : sectors)
                    writeSector(at, sector);
            EXPECT_EXIT(damagedStartChild(loaded + "-again", true), ::testing::ExitedWithCode(0), "");
        }
    }
}

}  // namespace
