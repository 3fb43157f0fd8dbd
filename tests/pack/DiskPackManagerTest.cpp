// The disk pack manager through the system's start-up: every case runs its
// starts as child processes (fresh copies of this binary) on one root shared
// through the environment, so a restart is a new child on the same disks. The
// parent reads the disk images as files, as a script would.

#include "pack/DiskPackManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "disk/DiskLBAMetaDataTracker.h"
#include "disk/DiskManager.h"
#include "disk/DiskPowerMgr.h"
#include "pack/ErrorMan.h"
#include "pack/EventLogManager.h"
#include "pack/J2Manager.h"
#include "platform/CRC.h"
#include "sim/Nvram.h"
#include "sim/SataDefs.h"
#include "sim/SataDriver.h"
#include "sim/SataImage.h"
#include "sim/SimControl.h"
#include "sim/SimDisks.h"
#include "support/ChildCheck.h"
#include "pack/PackRestartSupport.h"
#include "support/ConsoleText.h"
#include "zone/ZoneManager.h"
#include "support/SimRoot.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/EventManager.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

namespace {

// Room for the zone table and zones 0 and 1 (sparse images).
constexpr uint64_t kDiskBytes = 4ull << 30;
constexpr uint64_t kDiskSectors = kDiskBytes / 512;
constexpr const char* kRootVariable = "OVU_DPM_TEST_ROOT";

// ---------------------------------------------------------------------------
// In the child.

using testsupport::childCheck;
using testsupport::childFail;
void check(bool ok, const std::string& why) { childCheck(ok, why); }

void boot(const char* root, bool clearDisk = false, const char* beforeStartUp = nullptr)
{
    // The layout manager's rebuilds would delete the missing disks no zone
    // uses: held off, so the membership the pack keeps is what the cases see.
    packtest::bootOnRoot(root, clearDisk, [beforeStartUp] {
        LayoutManager::GetInstance()->setRelayoutInProgress(true);
        if (beforeStartUp && testsupport::runConsoleLine(beforeStartUp) != 0)
            std::_Exit(92);
    });
}

bool posted(const std::string& text) { return testsupport::postedToEventLog(text); }

// Until the repair (if any) has ended and the journal has written everything out.
void settle()
{
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    for (int i = 0; i < 6000; ++i) {
        const bool repairing = (dpm->diskInfo.flags & (dis::DIS_UNDER_REPAIR | dis::DIS_NEEDS_REPAIR)) != 0;
        if (!repairing && J2Manager::GetInstance()->journalsClean())
            return;
        taskDelay(6);
    }
    childFail("the journal did not spill: flags " + std::to_string(dpm->diskInfo.flags) + ", journals " +
              (J2Manager::GetInstance()->journalsClean() ? "clean" : "dirty"));
}

// Zeroes the three DIS copies of a member's disk behind the manager's back.
void wipeRecords(const std::string& root, uint16_t slot)
{
    std::fstream f(root + "/disks/slot" + std::to_string(slot) + ".img",
                   std::ios::in | std::ios::out | std::ios::binary);
    const char zeros[512] = {};
    for (uint32_t lba : DiskPackManager::GetInstance()->diskInfo.containerInSlot(slot)->disLba) {
        f.seekp(static_cast<std::streamoff>(lba) * 512);
        f.write(zeros, sizeof(zeros));
    }
}

// "id generation" of the loaded pack, and "slot ld" lines.
void writeState(const std::string& file)
{
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    IOTracker t(IOTracker::READ_ONLY);
    std::ofstream out(file);
    const DiskPackId id = dpm->getDiskPackId(t);
    out << id.word[0] << " " << id.word[1] << " " << dpm->diskInfo.globalDis.generation << "\n";
    for (uint16_t slot = 0; slot < DiskManager::NumSlots; ++slot) {
        uint16_t ld = 0;
        if (dpm->getLdNum(slot, ld, t) == StatusCode::Success)
            out << slot << " " << ld << "\n";
    }
}

// ---------------------------------------------------------------------------
// In the parent.

struct Copy
{
    bool valid = false;  // signatures, versions and both checksums as written
    uint32_t packId[2] = {0, 0};
    uint32_t generation = 0;
    uint32_t logicalDisks = 0;
    uint16_t ld = 0;
    uint32_t iteration = 0;
};

uint32_t word(const unsigned char* s, unsigned at)
{
    return uint32_t(s[at]) | uint32_t(s[at + 1]) << 8 | uint32_t(s[at + 2]) << 16 | uint32_t(s[at + 3]) << 24;
}

class DiskPackTest : public packtest::SharedRootTest
{
protected:
    DiskPackTest() : SharedRootTest(kRootVariable, "dpm") {}

    void createDisks(const std::string& root, std::initializer_list<unsigned> slots, uint64_t bytes = kDiskBytes)
    {
        if (m_child)
            return;
        for (unsigned slot : slots) {
            std::string error;
            ASSERT_TRUE(sataCreateImage(root, slot, bytes, error)) << error;
        }
    }

    std::string image(unsigned slot, const std::string& root = "") const
    {
        return (root.empty() ? m_root : root) + "/disks/slot" + std::to_string(slot) + ".img";
    }

    static uint64_t rangeStart(unsigned copy)
    {
        const uint64_t starts[3] = {0, ((kDiskSectors >> 1) / 26880) * 26880, kDiskSectors - 128};
        return starts[copy];
    }

    // The DIS sector at lba of a slot's image, checked as discovery checks it.
    Copy readCopy(unsigned slot, uint64_t lba) const
    {
        unsigned char s[512] = {};
        std::ifstream in(image(slot), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(lba * 512));
        in.read(reinterpret_cast<char*>(s), sizeof(s));
        Copy c;
        const uint32_t length = word(s, 104);
        c.valid = word(s, 4) == 16 && word(s, 8) == 0 && word(s, 96) == GetCRC(s, 96) && word(s, 108) == 0xFEEDBEEF &&
                  word(s, 112) == 19 && word(s, 116) == 30 && length == 100 &&
                  word(s, 100) == GetGPTCRC(s + 104, length - 4) && word(s, 332) == 0xDEADC01D &&
                  word(s, 336) == GetCRC(s + 308, 28) && word(s, 340) == 0xFACEBEAD && word(s, 344) == 1 &&
                  word(s, 348) == GetCRC(s + 340, 8) && std::string(reinterpret_cast<char*>(s) + 352) == "NOT EXPUNGED";
        c.packId[0] = word(s, 124);
        c.packId[1] = word(s, 128);
        c.generation = word(s, 132);
        c.logicalDisks = word(s, 136);
        c.ld = static_cast<uint16_t>(s[308] | s[309] << 8);
        c.iteration = word(s, 320);
        return c;
    }

    // A child starts on the root (blank disks become a pack) and waits until
    // the journal has written the records out.
    void startAndSettle()
    {
        EXPECT_EXIT(
            {
                boot(std::getenv(kRootVariable));
                settle();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }

    // The same with the pack loaded.
    void loadAndSettle()
    {
        EXPECT_EXIT(
            {
                boot(std::getenv(kRootVariable));
                check(DiskPackManager::GetInstance()->diskPackLoaded.load(), "loaded");
                settle();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }

    std::string file(const char* name) const { return m_root + "/" + name; }
    std::string readFile(const char* name) const
    {
        std::ifstream in(file(name));
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(DiskPackTest, BlankDisksBecomeANewPackThatTheNextStartLoads)
{
    createDisks(m_root, {0, 1, 2});
    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            DiskPackManager* dpm = DiskPackManager::GetInstance();
            check(dpm->diskPackLoaded.load(), "loaded");
            check(dpm->getLoadFailureReason() == 0, "reason 0");
            check(posted("DPM::chooseCandidatePack: CREATING A NEW DISK PACK, cleardisk is false"), "created");
            check(posted("DPM::doColdStart: ABSORBING the disk in slot 2 LD #0 (4.00GiB) WWN=>"), "absorbed");
            check(SystemManager::GetInstance()->newPack.load(), "new-pack flag");
            IOTracker t(IOTracker::READ_ONLY);
            check(dpm->getNumberOfLogicalDisks(t) == 3, "three members");
            check(dpm->getNumberOfMissingDisks(t) == 0, "none missing");
            // The monitor's first act is full power.
            for (int i = 0; i < 6000 && DiskPowerManager::GetInstance()->GetState() != DiskPowerManager::FullPower; ++i)
                taskDelay(1);
            check(DiskPowerManager::GetInstance()->GetState() == DiskPowerManager::FullPower,
                  "disk power monitor running");
            settle();
            writeState(std::string(std::getenv(kRootVariable)) + "/first.txt");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    // Blank disks join in the reverse of their discovery order.
    uint32_t id0 = 0, id1 = 0, generation = 0;
    std::istringstream first(readFile("first.txt"));
    first >> id0 >> id1 >> generation;
    // Generation 1, then one more for each of the three zone table copies
    // whose location the pack records.
    EXPECT_EQ(generation, 4u);
    for (unsigned slot = 0; slot < 3; ++slot) {
        for (unsigned copy = 0; copy < 3; ++copy) {
            SCOPED_TRACE("slot " + std::to_string(slot) + " copy " + std::to_string(copy));
            const Copy c = readCopy(slot, rangeStart(copy));
            EXPECT_TRUE(c.valid);
            EXPECT_EQ(c.packId[0], id0);
            EXPECT_EQ(c.packId[1], id1);
            EXPECT_EQ(c.generation, 4u);
            EXPECT_EQ(c.logicalDisks, 7u);
            EXPECT_EQ(c.ld, 2 - slot);
        }
    }

    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            DiskPackManager* dpm = DiskPackManager::GetInstance();
            check(dpm->diskPackLoaded.load(), "loaded again");
            check(!SystemManager::GetInstance()->newPack.load(), "an existing pack");
            check(!posted("CREATING A NEW DISK PACK"), "no new pack");
            IOTracker t(IOTracker::READ_ONLY);
            for (uint16_t slot = 0; slot < 3; ++slot) {
                uint16_t ld = 99;
                uint16_t back = 99;
                check(dpm->getLdNum(slot, ld, t) == StatusCode::Success && ld == 2 - slot, "ld of slot");
                check(dpm->getSlotNum(ld, back, t) == StatusCode::Success && back == slot, "slot of ld");
            }
            uint16_t ld = 0;
            check(dpm->getLdNum(3, ld, t) == StatusCode::DiskNotPresent && ld == 24, "empty slot");
            uint16_t slot = 0;
            check(dpm->getSlotNum(3, slot, t) == StatusCode::DiskNotPresent, "no ld 3");
            settle();
            writeState(std::string(std::getenv(kRootVariable)) + "/second.txt");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile("second.txt"), readFile("first.txt")) << "same pack, same map, nothing rewritten";
}

TEST_F(DiskPackTest, APulledDiskLeavesAViablePackWhoseRecordsMoveOnAGeneration)
{
    createDisks(m_root, {0, 1, 2});
    startAndSettle();
    const Copy before = readCopy(0, 0);
    std::string error;
    if (!m_child) {
        ASSERT_TRUE(simDiskPull(m_root, 1, error)) << error;
    }

    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            DiskPackManager* dpm = DiskPackManager::GetInstance();
            check(dpm->diskPackLoaded.load(), "still viable");
            check(posted("DPM::packViable: numDisks = 3, missing = 1, critMissing = 0, update NEEDED"), "viability");
            IOTracker t(IOTracker::READ_ONLY);
            std::vector<uint16_t> missing;
            check(dpm->getMissingDiskList(missing, t) == StatusCode::Success, "list");
            check(missing == std::vector<uint16_t>{1}, "ld 1 missing");
            uint16_t slot = 0;
            check(dpm->getSlotNum(1, slot, t) == StatusCode::DiskNotPresent, "missing member");
            std::string state;
            check(testsupport::runConsoleLine("state dpm verbose", &state) == 0, "state");
            for (const char* part : {"DISK PACK MANAGER INFORMATION\n-----------------------------\n",
                                     "globl DIS offset = 100, local DIS offset = 308, max Logical Disks = 24\n",
                                     "Number of logical disks\t\t: 3\n", "Number of available disks\t: 2\n",
                                     "Number of missing disks\t\t: 1\n", "Missing logical disk list\t: 1\n",
                                     " -> Logical 1 is deemed NonCritical by ZM \n",
                                     " -> Logical 0 corresponds to physical 2\n", " -> Physical 0 corresponds to logical 2\n",
                                     "No stored resync disk info\n", "Master DIS\n----------\n", "State output complete\n"})
                check(state.find(part) != std::string::npos, std::string("state lacks ") + part + state);
            check(state.find(" corresponds to physical 1\n") == std::string::npos, "no slot for the missing disk");
            settle();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    for (unsigned slot : {0u, 2u}) {
        for (unsigned copy = 0; copy < 3; ++copy) {
            const Copy c = readCopy(slot, rangeStart(copy));
            EXPECT_TRUE(c.valid);
            // One for the update, one for the zone table copy that was on the
            // pulled disk and is made again elsewhere.
            EXPECT_EQ(c.generation, before.generation + 2) << "slot " << slot << " copy " << copy;
            EXPECT_EQ(c.logicalDisks, 7u) << "the missing disk stays a member";
        }
    }
}

TEST_F(DiskPackTest, ADiskOfAnotherPackRefusesTheLoad)
{
    const std::string other = m_child ? std::string() : testsupport::makeTempDir("dpm-other");
    createDisks(m_root, {0, 1});
    createDisks(other, {0});
    for (const std::string& root : {m_root, other}) {
        if (!m_child)
            setenv(kRootVariable, root.c_str(), 1);
        startAndSettle();
    }
    if (!m_child) {
        setenv(kRootVariable, m_root.c_str(), 1);
        for (const char* ext : {".img", ".id"}) {
            std::ifstream in(other + "/disks/slot0" + ext, std::ios::binary);
            std::ofstream out(m_root + "/disks/slot2" + ext, std::ios::binary);
            out << in.rdbuf();
        }
        testsupport::removeTree(other);
    }

    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            DiskPackManager* dpm = DiskPackManager::GetInstance();
            check(posted("DPM::chooseCandidatePack: Conflicting packs prevent load 0x"), "conflict");
            check(posted("DPM::doColdStart: NO LOADABLE DISK PACK FOUND"), "no pack");
            check(dpm->getLoadFailureReason() == 4, "reason 4");
            check(!dpm->diskPackLoaded.load() && !dpm->diskPackLoading.load(), "not loaded");
            check(SystemPolicy::GetInstance()->NoValidDiskSet(), "no valid disk set");
            IOTracker t(IOTracker::READ_ONLY);
            uint16_t ld = 0;
            check(dpm->getLdNum(0, ld, t) == StatusCode::DiskPackNotLoaded, "queries refuse");
            std::ostringstream dump;
            dpm->Dump(dump, true);
            check(dump.str() == "DISK PACK IS NOT LOADED, DPM HAS NO STATE\nNOT LOADED BECAUSE CONFLICTING DISK PACKS\n",
                  "dump: " + dump.str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A copy of a version this system does not know, its checksum good, beside
// copy 1 of one member: the load is refused (the disk may belong to newer
// firmware), whichever slot discovery meets first, and the array runs on;
// with the sector cleared again the pack loads as before.
TEST_F(DiskPackTest, AnUnknownCopyOnOneMemberRefusesTheLoadAndWritesNothing)
{
    createDisks(m_root, {0, 1, 2});
    startAndSettle();
    for (unsigned slot : {0u, 2u}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const uint64_t beside = rangeStart(1) + 1;
        if (!m_child) {
            unsigned char s[512] = {};
            std::fstream f(image(slot), std::ios::in | std::ios::out | std::ios::binary);
            f.seekg(static_cast<std::streamoff>(rangeStart(1) * 512));
            f.read(reinterpret_cast<char*>(s), sizeof(s));
            s[112] = 20;
            const uint32_t crc = GetGPTCRC(s + 104, word(s, 104) - 4);
            std::memcpy(s + 100, &crc, 4);
            f.seekp(static_cast<std::streamoff>(beside * 512));
            f.write(reinterpret_cast<const char*>(s), sizeof(s));
        }
        const Copy before = readCopy(slot, 0);
        EXPECT_EXIT(
            {
                boot(std::getenv(kRootVariable));
                DiskPackManager* dpm = DiskPackManager::GetInstance();
                check(posted("DPM::chooseCandidatePack: UNKNOWN DISprevent load 0x"), "unknown refused");
                check(posted("DPM::doColdStart: NO LOADABLE DISK PACK FOUND"), "no pack");
                check(dpm->getLoadFailureReason() == 4, "reason 4");
                check(!dpm->diskPackLoaded.load(), "not loaded");
                check(testsupport::runConsoleLine("version") == 0, "the console answers");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(readCopy(slot, 0).iteration, before.iteration) << "nothing written";
        if (!m_child) {
            const char zeros[512] = {};
            std::fstream f(image(slot), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(beside * 512));
            f.write(zeros, sizeof(zeros));
        }
        loadAndSettle();
    }
}

TEST_F(DiskPackTest, ACorruptedCopyMovesOneSectorOnAndTheDiskIsRewritten)
{
    createDisks(m_root, {0, 1, 2});
    startAndSettle();
    const Copy before = readCopy(0, 0);
    if (!m_child) {
        // One byte of the global record of copy 1 on slot 0.
        std::fstream f(image(0), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(rangeStart(1) * 512 + 150));
        f.put('X');
    }
    loadAndSettle();
    const Copy moved = readCopy(0, rangeStart(1) + 1);
    EXPECT_TRUE(moved.valid);
    EXPECT_EQ(moved.generation, before.generation) << "only this disk is rewritten";
    EXPECT_GT(moved.iteration, before.iteration);
    for (unsigned copy : {0u, 2u}) {
        const Copy c = readCopy(0, rangeStart(copy));
        EXPECT_TRUE(c.valid);
        EXPECT_EQ(c.iteration, moved.iteration) << "copy " << copy << " rewritten with the others";
    }
    EXPECT_FALSE(readCopy(0, rangeStart(1)).valid) << "the bad sector is left behind";
    EXPECT_EQ(readCopy(1, 0).iteration, before.iteration) << "other disks untouched";
}

TEST_F(DiskPackTest, AFailedSecondStageLocksFurtherLoadsOut)
{
    createDisks(m_root, {0, 1});
    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable), false, "apiError zm enable LoadDiskPack.BadMetadata");
            DiskPackManager* dpm = DiskPackManager::GetInstance();
            check(posted("DiskPackManager::diskPackLoadStatus: load failed, clearing down master DIS on 0x"), "posted");
            check(!dpm->diskPackLoaded.load() && !dpm->diskPackLoading.load(), "not loaded");
            check(dpm->getLoadFailureReason() == 3 && dpm->isLoadLockedOut(), "locked out, reason 3");
            // Drives that no pack uses are never spun down.
            taskDelay(6);
            check(DiskPowerManager::GetInstance()->GetState() == DiskPowerManager::NotStarted,
                  "disk power monitor still waiting");
            IOTracker t(IOTracker::READ_ONLY);
            check(dpm->getNumberOfLogicalDisks(t) == 0, "the record is cleared down");
            dpm->doColdStart(false);
            check(!dpm->diskPackLoaded.load() && !dpm->diskPackLoading.load(), "a later start changes nothing");
            check(!posted("CALLED ON LOADED"), "refused before anything else");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DiskPackTest, ClearingTheDisksMakesANewPackOfThem)
{
    createDisks(m_root, {0, 1, 2});
    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            settle();
            writeState(std::string(std::getenv(kRootVariable)) + "/first.txt");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable), true);
            check(posted("DPM::chooseCandidatePack: CREATING A NEW DISK PACK, cleardisk is true"), "new pack");
            check(DiskPackManager::GetInstance()->diskPackLoaded.load(), "loaded");
            settle();
            writeState(std::string(std::getenv(kRootVariable)) + "/second.txt");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::istringstream first(readFile("first.txt"));
    std::istringstream second(readFile("second.txt"));
    uint32_t a[3] = {};
    uint32_t b[3] = {};
    first >> a[0] >> a[1] >> a[2];
    second >> b[0] >> b[1] >> b[2];
    EXPECT_TRUE(a[0] != b[0] || a[1] != b[1]) << "a new pack id";
    std::string rest1, rest2;
    std::getline(first, rest1, '\0');
    std::getline(second, rest2, '\0');
    EXPECT_EQ(rest1, rest2) << "the old disks keep their order: old logical disks 0, 1, 2 become 0, 1, 2";
    for (unsigned slot = 0; slot < 3; ++slot) {
        const Copy c = readCopy(slot, 0);
        EXPECT_TRUE(c.valid);
        EXPECT_EQ(c.packId[0], b[0]);
        EXPECT_EQ(c.ld, 2 - slot);
    }
}

TEST_F(DiskPackTest, AnOlderLayoutIsRaisedOnceTheSecondStageEndsWell)
{
    createDisks(m_root, {0, 1});
    startAndSettle();
    const Copy before = readCopy(0, 0);
    if (!m_child) {
        // Layout 26 in every copy, its checksum made good again.
        for (unsigned slot = 0; slot < 2; ++slot) {
            std::fstream f(image(slot), std::ios::in | std::ios::out | std::ios::binary);
            for (unsigned copy = 0; copy < 3; ++copy) {
                unsigned char s[512];
                const auto at = static_cast<std::streamoff>(rangeStart(copy) * 512);
                f.seekg(at);
                f.read(reinterpret_cast<char*>(s), sizeof(s));
                const uint32_t layout = 26;
                std::memcpy(s + 116, &layout, 4);
                const uint32_t crc = GetGPTCRC(s + 104, 96);
                std::memcpy(s + 100, &crc, 4);
                f.seekp(at);
                f.write(reinterpret_cast<const char*>(s), sizeof(s));
            }
        }
    }
    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            check(posted("DiskPackManager::diskPackLoadStatus: updating pack layout from 26 to 30"), "raised");
            check(DiskPackManager::GetInstance()->diskInfo.globalDis.layout == 30, "in memory");
            settle();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    for (unsigned slot = 0; slot < 2; ++slot) {
        const Copy c = readCopy(slot, rangeStart(2));
        EXPECT_TRUE(c.valid) << "layout 30 with a good checksum";
        EXPECT_EQ(c.generation, before.generation + 1);
    }
}

TEST_F(DiskPackTest, ADiskOfAnOlderGenerationRejoinsAsANewMember)
{
    createDisks(m_root, {0, 1, 2});
    startAndSettle();
    std::string error;
    if (!m_child) {
        ASSERT_TRUE(simDiskPull(m_root, 1, error)) << error;
    }
    startAndSettle();  // the others move on a generation without it
    const Copy moved = readCopy(0, 0);
    if (!m_child) {
        ASSERT_TRUE(simDiskInsert(m_root, 1, error)) << error;
    }
    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            DiskPackManager* dpm = DiskPackManager::GetInstance();
            check(dpm->diskPackLoaded.load(), "loaded");
            check(posted("DPM::chooseCandidatePack: Marking LD #1 from pack 0x"), "superseded");
            check(posted("DPM::doColdStart: ABSORBING the disk in slot 1 LD #3 ("), "absorbed with a new number");
            IOTracker t(IOTracker::READ_ONLY);
            std::vector<uint16_t> missing;
            dpm->getMissingDiskList(missing, t);
            check(missing == std::vector<uint16_t>{1}, "its old number stays missing");
            // The load's repair pass as far as the zone-table copies go; its
            // degraded scan would delete the missing disk.
            LayoutManager::GetInstance()->setRelayoutInProgress(false);
            ZoneManager::GetInstance()->GetZoneTable().ZoneTableProtected(nullptr);
            settle();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // One generation for the absorption, one for the repair at the end of the
    // load, which moves the zone-table copy off the missing disk.
    for (unsigned slot = 0; slot < 3; ++slot) {
        const Copy c = readCopy(slot, 0);
        EXPECT_TRUE(c.valid);
        EXPECT_EQ(c.generation, moved.generation + 2) << slot;
        EXPECT_EQ(c.logicalDisks, 0xFu) << slot;
    }
    EXPECT_EQ(readCopy(1, 0).ld, 3);
}

// ---------------------------------------------------------------------------
// The consistency check and the disk stress on a running pack.

// A booted pack whose drives log their commands from here on.
void bootForStress()
{
    boot(std::getenv(kRootVariable));
    check(DiskPackManager::GetInstance()->diskPackLoaded.load(), "loaded");
    SataDriver::instance().setOperationLogging(true);
    for (unsigned slot = 0; slot < 3; ++slot)
        SataDriver::instance().clearOperationLog(slot);
}

// The slot's reads since the log was cleared: each read must end on the disk.
void checkReadsInside(unsigned slot, uint64_t sectors, uint64_t below)
{
    size_t reads = 0, windows = 0;
    for (const SataOpRecord& r : SataDriver::instance().operationLog(slot)) {
        if (r.op != SATA_OP_READ)
            continue;
        ++reads;
        check(r.lba + r.count <= sectors, "a read past the end at " + std::to_string(r.lba));
        // The stress reads whole 64 KiB windows; the pack's own reads of
        // zone 0 and its records may fall anywhere on the disk.
        if (r.count == 128) {
            ++windows;
            check(r.lba < below, "a read drawn at " + std::to_string(r.lba));
        }
    }
    check(reads > 0 && windows > 0, "slot " + std::to_string(slot) + " was read");
}

TEST_F(DiskPackTest, TheConsistencyCheckMarksMembersThatDisagreeWithTheDisks)
{
    createDisks(m_root, {0, 1, 2});
    startAndSettle();
    EXPECT_EXIT(
        {
            const std::string root = std::getenv(kRootVariable);
            boot(root.c_str());
            settle();
            DiskPackManager* dpm = DiskPackManager::GetInstance();
            std::ostringstream clean;
            check(dpm->externalConsistencyCheck(clean) == StatusCode::Success && clean.str().empty(),
                  "a settled pack agrees: " + clean.str());

            // The disk in slot 1 holds an older copy than memory: its iteration differs.
            DIS::LogicalDiskContainer* moved = dpm->diskInfo.containerInSlot(1);
            check(moved != nullptr, "slot 1 is a member");
            const uint32_t onDisk = moved->iteration();
            moved->localDis.iteration = onDisk + 5;
            // The disk in slot 2 lost its records altogether.
            wipeRecords(root, 2);
            SystemManager::GetInstance()->pDiskLBAMetaDataTracker->Flush(true);

            std::ostringstream found;
            check(dpm->externalConsistencyCheck(found) == StatusCode::Success, "checked");
            const uint16_t ld = moved->ldNum();
            const std::string expected = "DPM::externalConsistencyCheck: LD #" + std::to_string(ld) +
                                         " doesn't match in-core copy iteration in/out " +
                                         std::to_string(onDisk + 5) + "/" + std::to_string(onDisk) + "\n";
            check(found.str().find(expected) != std::string::npos, "iteration: " + found.str());
            check(found.str().find("DPM::externalConsistencyCheck: stale local DIS on disk in slot 2, repairing\n") !=
                      std::string::npos,
                  "wiped: " + found.str());
            check(found.str().find("slot 0") == std::string::npos, "slot 0 agrees");
            const uint32_t all = dis::DIS0_BAD | dis::DIS1_BAD | dis::DIS2_BAD | dis::DIS_NEEDS_REPAIR;
            check((moved->flags() & all) == all || !moved->hasFlags(dis::DIS_BAD_MASK),
                  "marked (or already repaired)");
            // The repair event rewrites both disks; afterwards they agree again.
            settle();
            std::ostringstream again;
            check(dpm->externalConsistencyCheck(again) == StatusCode::Success && again.str().empty(),
                  "repaired: " + again.str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    for (unsigned copy = 0; copy < 3; ++copy)
        EXPECT_TRUE(readCopy(2, rangeStart(copy) + 1).valid) << "copy " << copy << " written again, a sector on";
}

TEST_F(DiskPackTest, TheConsistencyCheckNeedsALoadedPack)
{
    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            std::ostringstream out;
            check(DiskPackManager::GetInstance()->externalConsistencyCheck(out) == StatusCode::DiskPackNotLoaded,
                  "refused");
            check(DiskPackManager::GetInstance()->internalConsistencyCheck(out) == StatusCode::DiskPackNotLoaded,
                  "refused");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The child of the case below.
[[noreturn]] void resumeCheckChild()
{
    const std::string root = std::getenv(kRootVariable);
    boot(root.c_str());
    settle();
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    check(!dpm->diskPackChanged(), "a settled pack is unchanged");

    DIS::LogicalDiskContainer* member = dpm->diskInfo.containerInSlot(1);
    check(member != nullptr, "slot 1 is a member");
    struct Case {
        const char* what;
        void (*change)(DIS::LogicalDiskContainer&, bool undo);
    };
    const Case cases[] = {
        {"iteration moved on", [](DIS::LogicalDiskContainer& c, bool undo) { c.localDis.iteration += undo ? -5 : 5; }},
        {"member in another slot", [](DIS::LogicalDiskContainer& c, bool undo) { c.slot = undo ? 1 : 3; }},
    };
    for (const Case& c : cases) {
        c.change(*member, false);
        check(dpm->diskPackChanged(), std::string(c.what) + " is a change");
        c.change(*member, true);
        check(!dpm->diskPackChanged(), std::string(c.what) + " undone agrees again");
    }

    // The disk in slot 2 lost its records while the slots were dark.
    wipeRecords(root, 2);
    check(dpm->diskPackChanged(), "a disk without records is a change");
    std::_Exit(0);
}

// At the resume the disks must still hold the loaded pack: records that moved
// on, a member in another slot or a disk that lost its records all count as a
// change; a pack that agrees does not.
TEST_F(DiskPackTest, TheResumeCheckFindsWhetherTheDisksStillHoldTheLoadedPack)
{
    createDisks(m_root, {0, 1, 2});
    startAndSettle();
    EXPECT_EXIT(resumeCheckChild(), ::testing::ExitedWithCode(0),
                "doesn't match in-core copy iteration in/out(.|\n)*"
                "has moved from slot 3 to slot 1 NOT ALLOWING THIS CHANGE!(.|\n)*"
                "PHYSICAL CONFIGURATION HAS CHANGED(.|\n)*<<<< DPM::diskPackChanged: PACK CHANGED");
}

// A disk that lost its records during the standby makes the resume reboot.
TEST_F(DiskPackTest, AResumeOnChangedDisksReboots)
{
    createDisks(m_root, {0, 1, 2});
    startAndSettle();
    EXPECT_EXIT(
        {
            const std::string root = std::getenv(kRootVariable);
            boot(root.c_str());
            settle();
            SystemManager* sm = SystemManager::GetInstance();
            check(sm->standby(true, true), "standby");
            wipeRecords(root, 2);
            sm->resume(false);
            childFail("no reboot");
        },
        ::testing::ExitedWithCode(SystemManager::RestartExitCode),
        "rebootReason='[^']*Diskpack change detected during resume'");
}

// Disks that still hold the loaded pack: the resume ends the standby.
TEST_F(DiskPackTest, AResumeOnTheSameDisksEndsTheStandby)
{
    createDisks(m_root, {0, 1, 2});
    startAndSettle();
    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            settle();
            SystemManager* sm = SystemManager::GetInstance();
            check(sm->standby(true, true), "standby");
            sm->resume(false);
            check(!sm->inStandby.load(), "out of standby");
            check(sm->powerState.load() == SystemManager::PowerRunning, "running");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "SYSTEM RESUME COMPLETE");
}

TEST_F(DiskPackTest, TheResumeCheckCountsNoLoadedPackAsAChange)
{
    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            check(DiskPackManager::GetInstance()->diskPackChanged(), "no pack is a change");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "DPM::diskPackChanged:DISK PACK NOT LOADED");
}

TEST_F(DiskPackTest, StressDisksReadsLargeDisksAndReportsTheRate)
{
    constexpr uint64_t kLarge = 17ull << 30;
    createDisks(m_root, {0, 1, 2}, kLarge);
    EXPECT_EXIT(
        {
            bootForStress();
            std::string text;
            check(testsupport::runConsoleLine("stressDisks 1", &text) == 0, "stressDisks: " + text);
            unsigned long passes = 0;
            unsigned long ms = 0;
            int used = 0;
            const int got = std::sscanf(text.c_str(),
                                        "Disk stress complete, performed %lu operations on each of the 3 disks at %lu ms "
                                        "per operation\n%n",
                                        &passes, &ms, &used);
            check(got == 2 && passes > 0 && size_t(used) == text.size(),
                  "rate line: " + text);
            const uint64_t sectors = kLarge / 512;
            for (unsigned slot = 0; slot < 3; ++slot)
                checkReadsInside(slot, sectors, sectors - 33554433);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DiskPackTest, StressDisksStaysOnSmallDisksAndNeverDividesByZero)
{
    createDisks(m_root, {0, 1, 2});
    EXPECT_EXIT(
        {
            bootForStress();
            std::string text;
            check(testsupport::runConsoleLine("stressDisks 1", &text) == 0, "stressDisks: " + text);
            check(text.find(" operations on each of the 3 disks at ") != std::string::npos, "rate line: " + text);
            for (unsigned slot = 0; slot < 3; ++slot)
                checkReadsInside(slot, kDiskSectors, kDiskSectors);
            // No time, no reads: the line without a rate, and no crash.
            check(testsupport::runConsoleLine("stressDisks 0", &text) == 0, "stressDisks 0");
            check(text == "Disk stress complete, performed 0 operations on each of the 3 disks\n", "zero: " + text);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}


// ---------------------------------------------------------------------------
// Hot operations on a loaded pack: the disks come and go through the stand-in's
// driver while the child runs, and the hot-plug monitor and the event threads
// carry the changes to the pack. Times are the stand-in's seconds.

unsigned long secs(double s) { return static_cast<unsigned long>(s * sysClkRateGet()); }

using testsupport::waitUntil;

uint16_t ldInSlot(uint16_t slot)
{
    IOTracker t(IOTracker::READ_ONLY);
    uint16_t ld = 24;
    DiskPackManager::GetInstance()->getLdNum(slot, ld, t);
    return ld;
}

std::vector<uint16_t> missingDisks()
{
    IOTracker t(IOTracker::READ_ONLY);
    std::vector<uint16_t> list;
    DiskPackManager::GetInstance()->getMissingDiskList(list, t);
    return list;
}

bool slotPowered(unsigned slot) { return SataDriver::instance().status(slot).powered; }

void pullDisk(unsigned slot)
{
    std::string error;
    check(SataDriver::instance().pullDisk(slot, error), error);
}

void insertDisk(unsigned slot)
{
    std::string error;
    check(SataDriver::instance().insertDisk(slot, error), error);
}

void postInsertion(unsigned slot)
{
    uint32_t adapter = 0, drive = 0;
    SataDriver::slotAddress(slot, adapter, drive);
    SataDriver::instance().postHotPlug(SATA_HP_DISK_INSERTED, adapter, drive);
}

// The monitor's add events for a slot, by the tick they reached the event thread.
std::mutex gAddsLock;
std::vector<unsigned long> gAdds[DiskManager::NumSlots];   // guarded by gAddsLock

void noteHotPlugEvent(EVENT_TYPE, void*, unsigned long datum, void*)
{
    const unsigned long slot = datum & 0xFFFF;
    if ((datum >> 16) != DiskManager::HotPlugAdd || slot >= DiskManager::NumSlots)
        return;
    std::lock_guard<std::mutex> hold(gAddsLock);
    gAdds[slot].push_back(tickGet());
}

std::vector<unsigned long> addsFor(unsigned slot)
{
    std::lock_guard<std::mutex> hold(gAddsLock);
    return gAdds[slot];
}

uint32_t generation() { return DiskPackManager::GetInstance()->diskInfo.globalDis.generation; }

// Pulls the disk of slot 1 (logical disk 1) from a running three-disk pack
// and waits until the pack has it as a missing member.
void pullSlotOne()
{
    const uint32_t before = generation();
    pullDisk(1);
    // The system manager hears of the removal last.
    check(waitUntil([] { return posted("SM: remove physical disk 1 (logical disk 1)"); }, 300), "removed");
    check(missingDisks() == std::vector<uint16_t>{1}, "ld 1 missing");
    check(!slotPowered(1), "the slot is switched off");
    check(generation() == before + 1, "the members move on a generation");
}

// The child of the case below.
[[noreturn]] void hotAddChild()
{
    boot(std::getenv(kRootVariable));
    settle();
    pullSlotOne();
    const uint32_t before = generation();
    EventManager::GetInstance()->AddHandlerStart(eHotplugDisk, nullptr, &noteHotPlugEvent);
    std::string error;
    const unsigned long t0 = tickGet();
    check(SataDriver::instance().createDisk(3, kDiskBytes, error), error);
    taskDelay(int(secs(2)));
    const unsigned long tSecond = tickGet();
    postInsertion(3);
    // The system manager hears of the addition last.
    check(waitUntil([] { return posted("SM: add physical disk 3 "); }, 300), "the disk joined");
    taskDelay(int(secs(3)));
    const std::vector<unsigned long> adds = addsFor(3);
    check(adds.size() == 1, "one add");
    // Timed from the first message, not restarted by the second: a loaded
    // machine may make the disk's creation or the wait run long.
    check(adds[0] - t0 >= secs(5) && adds[0] < tSecond + secs(5),
          "five seconds after the first message: " + std::to_string(adds[0] - t0) + " ticks after it, " +
              std::to_string(tSecond - t0) + " between the messages");
    check(ldInSlot(3) == 3, "logical disk 3");
    check(missingDisks() == std::vector<uint16_t>{1}, "ld 1 still missing");
    check(generation() == before + 1, "one generation on");
    check(posted("DPM::hotPlug: SlotNumber = 3, op = ADD"), "hot add");
    check(posted("DPM: Clearing down LD #1 ["), "the pulled disk is no longer remembered");
    check(posted("SM: add physical disk 3 (logical disk 3)"), "the system manager is told");
    uint16_t lastLd = 0, newLd = 0;
    uint32_t flushTime = 0;
    IOTracker t(IOTracker::READ_ONLY);
    check(DiskPackManager::GetInstance()->getResyncDisk(lastLd, newLd, flushTime, t) ==
              StatusCode::NoMoreLogicalDisks,
          "no resync candidate");
    settle();
    writeState(std::string(std::getenv(kRootVariable)) + "/hot.txt");
    std::_Exit(0);
}

// A new disk gets one add about five seconds after the first of two insert
// messages, and the lowest free logical-disk number: the missing member
// keeps its own. The pulled disk is no longer the fast-resync disk.
TEST_F(DiskPackTest, AHotAddedDiskJoinsOnceWithTheLowestFreeNumber)
{
    createDisks(m_root, {0, 1, 2});
    startAndSettle();
    const Copy pulled = readCopy(1, 0);
    EXPECT_EXIT(hotAddChild(), ::testing::ExitedWithCode(0), "");
    uint32_t id0 = 0, id1 = 0, last = 0;
    std::istringstream state(readFile("hot.txt"));
    state >> id0 >> id1 >> last;
    EXPECT_EQ(last, pulled.generation + 2) << "the removal and the addition";
    for (unsigned slot : {0u, 2u, 3u}) {
        for (unsigned copy = 0; copy < 3; ++copy) {
            const Copy c = readCopy(slot, rangeStart(copy));
            EXPECT_TRUE(c.valid) << slot << "/" << copy;
            EXPECT_EQ(c.generation, last) << slot << "/" << copy;
            EXPECT_EQ(c.logicalDisks, 0xFu) << slot << "/" << copy;
        }
    }
    EXPECT_EQ(readCopy(3, 0).ld, 3);
    EXPECT_EQ(readCopy(1, 0).generation, pulled.generation) << "the pulled disk was not written";
}

// The child of the case below.
[[noreturn]] void pushBackChild()
{
    boot(std::getenv(kRootVariable));
    settle();
    pullSlotOne();
    insertDisk(1);
    check(waitUntil([] { return posted("SM: add physical disk 1 "); }, 300), "the disk joined again");
    check(slotPowered(1), "powered up");
    check(ldInSlot(1) == 3, "under a new number");
    check(posted("DPM: LD 3 identified as a candidate for fast resync"), "candidate");
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    uint16_t lastLd = 0, newLd = 0;
    uint32_t flushTime = 0;
    {
        IOTracker t(IOTracker::READ_ONLY);
        check(dpm->getResyncDisk(lastLd, newLd, flushTime, t) == StatusCode::Success && lastLd == 1 &&
                  newLd == 3,
              "resync record");
    }
    check(missingDisks() == std::vector<uint16_t>{1}, "the old number stays missing");

    IOTracker t(IOTracker::RW);
    check(dpm->deleteLogicalDisk(1, t) == StatusCode::Success, "deleted");
    check(dpm->deleteLogicalDisk(1, t) == StatusCode::DiskNotPresent, "only once");
    t.commit();
    check(posted("DPM::deleteLogicalDisk: LD #1 REMOVED from disk pack"), "posted");
    check(posted("DiskPackManager::deleteLogicalDisk: UNKNOWN LOGICAL DISK"), "unknown");
    check(missingDisks().empty(), "nothing missing");
    settle();
    std::_Exit(0);
}

// The pulled disk pushed back in: a disk change, the slot's power-up and a
// debounced add; it joins under a new number and is the fast-resync candidate.
// Once no zone uses the missing member it is deleted for good.
TEST_F(DiskPackTest, APulledDiskPushedBackIsACandidateForFastResync)
{
    createDisks(m_root, {0, 1, 2});
    startAndSettle();
    EXPECT_EXIT(pushBackChild(), ::testing::ExitedWithCode(0), "");
    for (unsigned slot = 0; slot < 3; ++slot) {
        const Copy c = readCopy(slot, 0);
        EXPECT_TRUE(c.valid) << slot;
        EXPECT_EQ(c.logicalDisks, 0xDu) << slot;
    }
    EXPECT_EQ(readCopy(1, 0).ld, 3);
}

// An expunge marks the disk's record and takes it out of the pack; the same
// disk is refused when it is added again. An expunge of a disk the zone
// manager cannot do without is declined.
TEST_F(DiskPackTest, AnExpungedDiskIsMarkedAndRefusedAfterwards)
{
    const std::string reason = "0123456789ABCDEF0123456789ABCDEF";   // fills the field
    createDisks(m_root, {0, 1, 2});
    startAndSettle();
    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            settle();
            DiskPackManager* dpm = DiskPackManager::GetInstance();
            check(dpm->expungePhysicalDisk(2, (reason + " and more").c_str()) == StatusCode::Success, "asked");
            check(waitUntil([] { return posted("SM: expunge physical disk 2 "); }, 300), "out of the pack");
            check(ldInSlot(2) == 24, "no member in the slot");
            check(missingDisks() == std::vector<uint16_t>{0}, "ld 0 missing");
            check(posted("DPM: Expunging LD #0 in slot 2 [" + reason + "]"), "expunging");
            check(posted("SM: expunge physical disk 2 (logical disk 0)"), "the system manager is told");
            check((SystemPolicy::GetInstance()->SlotStatus(2) & SystemPolicy::SLOT_BAD_DISK) != 0, "slot failed");
            auto reported = [](ErrorPolicy::errorType type) {
                for (const ErrorPolicy::PendingError& e : ErrorPolicy::GetInstance()->PendingErrors())
                    if (e.type == type && e.slot == 2)
                        return true;
                return false;
            };
            check(reported(ErrorPolicy::SLOT_EXPUNGE), "expunge reported");
            check(dpm->expungeRequests().back() == std::make_pair(uint16_t(2), reason + " and more"), "recorded");

            dpm->hotPlug(2, DiskPackManager::ADD);
            check(posted("DPM::hotPlug: Refusing EXPUNGED slot 2 [" + reason + "] WWN=>"), "refused");
            check(reported(ErrorPolicy::SLOT_EXPUNGE_COMPLETE), "expunge complete reported");
            check(ldInSlot(2) == 24, "still out");

            ZoneManager::GetInstance()->setCriticalDisks(1u << 1);
            check(dpm->expungeLogicalDisk(1, "critical") == StatusCode::Success, "asked");
            taskDelay(int(secs(3)));
            check(ldInSlot(1) == 1 && missingDisks() == std::vector<uint16_t>{0}, "declined");
            settle();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    unsigned char s[512] = {};
    std::ifstream in(image(2), std::ios::binary);
    in.read(reinterpret_cast<char*>(s), sizeof(s));
    EXPECT_NE(word(s, 316) & dis::DIS_EXPUNGED, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s) + 352, 32), reason) << "no NUL in a full field";
    EXPECT_EQ(s[384], 0) << "nothing written past the field";
}

// A disk the error policy holds as expunged joins, is expunged again at once
// and never reaches the system manager as an addition, whatever its record says.
TEST_F(DiskPackTest, ADiskTheErrorPolicyExpungedIsExpungedAgainWhenAdded)
{
    createDisks(m_root, {0, 1, 2});
    startAndSettle();
    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            settle();
            DiskPackManager* dpm = DiskPackManager::GetInstance();
            ErrorPolicy::GetInstance()->blockError(ErrorPolicy::SLOT_EXPUNGE, StatusCode::Success, 1, 0, 0, 0, false);
            check(ErrorPolicy::GetInstance()->isDiskExpunged(1), "held as expunged");
            dpm->hotPlug(1, DiskPackManager::REMOVE);
            check(ldInSlot(1) == 24, "removed");

            dpm->hotPlug(1, DiskPackManager::ADD);
            check(waitUntil([] { return posted(" in slot 1 [DPM: EPM EXPUNGE]"); }, 300), "expunged on its addition");
            check(waitUntil([] { return ldInSlot(1) == 24; }, 300), "out of the pack again");
            check(!posted("SM: add physical disk 1 "), "no addition told");

            // Without the flag the same kind of addition is an ordinary one. The
            // disk is one the pack can lose: with slot 1 gone, the other
            // holder of a mirrored zone is critical.
            const uint16_t spare = (dpm->getCachedCriticalDiskBitmap() >> ldInSlot(2) & 1) != 0 ? 0 : 2;
            const std::string slotText = std::to_string(spare);
            dpm->hotPlug(spare, DiskPackManager::REMOVE);
            dpm->hotPlug(spare, DiskPackManager::ADD);
            check(ldInSlot(spare) != 24 && posted("SM: add physical disk " + slotText + " "), "the slot joins");
            check(!posted(" in slot " + slotText + " [DPM: EPM EXPUNGE]"), "and stays");
            settle();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A delayed expunge waits a minute, then follows the disk; a slot without a
// member cannot be asked for one.
TEST_F(DiskPackTest, ADelayedExpungeWaitsAMinuteFirst)
{
    createDisks(m_root, {0, 1, 2});
    startAndSettle();
    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            DiskPackManager* dpm = DiskPackManager::GetInstance();
            check(dpm->expungePhysicalDiskWithDelay(4, "none") == StatusCode::DiskNotPresent, "empty slot");
            const unsigned long t0 = tickGet();
            check(dpm->expungePhysicalDiskWithDelay(2, "slow") == StatusCode::Success, "asked");
            check(waitUntil([] { return posted("SM: expunge physical disk 2 "); }, 120), "expunged");
            check(tickGet() - t0 >= secs(60), "after the delay");
            check(posted("DPM: Expunging LD #0 in slot 2 [slow]"), "the member of slot 2");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Pulling the disk of a critical logical disk ends the pack's service.
TEST_F(DiskPackTest, RemovingACriticalDiskReboots)
{
    createDisks(m_root, {0, 1, 2});
    startAndSettle();
    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            DiskPackManager* dpm = DiskPackManager::GetInstance();
            ZoneManager::GetInstance()->setCriticalDisks(1u << 1);
            IOTracker t(IOTracker::RW);
            dpm->updateCriticalDiskMap(t);
            t.commit();
            check(dpm->getCachedCriticalDiskBitmap() == 2u, "ld 1 critical");
            dpm->hotPlug(1, DiskPackManager::REMOVE);
            childFail("no reboot");
        },
        ::testing::ExitedWithCode(SystemManager::RestartExitCode),
        "telling J2 that slots 0x2 are critical(.|\n)*"
        "DISK REMOVED FROM SLOT 1 LD #1 WAS CRITICAL, isCritical = TRUE REBOOTING(.|\n)*"
        "Reporter is DPM");
}

// Expunge requests the full event queue cannot take are held and posted
// again as the queue drains; every one is carried out.
std::atomic<bool> gExpungeBlocked{false};
std::atomic<int> gExpungesSeen{0};

void holdExpunge(EVENT_TYPE, void*, unsigned long, void*)
{
    ++gExpungesSeen;
    while (gExpungeBlocked.load())
        taskDelay(1);
}

TEST_F(DiskPackTest, ExpungeRequestsHeldByAFullQueueAreAllCarriedOut)
{
    createDisks(m_root, {0, 1});
    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            DiskPackManager* dpm = DiskPackManager::GetInstance();
            EventManager::GetInstance()->AddHandlerStart(ePhyExpung, nullptr, &holdExpunge);
            gExpungeBlocked = true;
            dpm->expungePhysicalDisk(4, "empty slot");
            check(waitUntil([] { return gExpungesSeen.load() == 1; }, 5), "first one held in its handler");
            constexpr int kMore = 24;
            for (int i = 0; i < kMore; ++i)
                dpm->expungePhysicalDisk(4, "empty slot");
            check(dpm->heldExpungeRequests() > 0, "some held back");
            gExpungeBlocked = false;
            check(waitUntil([&] { return gExpungesSeen.load() == kMore + 1; }, 300), "every request carried out");
            check(dpm->heldExpungeRequests() == 0, "none left");
            check(ldInSlot(0) != 24 && ldInSlot(1) != 24, "the members stay");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
