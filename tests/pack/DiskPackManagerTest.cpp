// The disk pack manager through the system's start-up: every case runs its
// starts as child processes (fresh copies of this binary) on one root shared
// through the environment, so a restart is a new child on the same disks. The
// parent reads the disk images as files, as a script would.

#include "pack/DiskPackManager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "disk/DiskManager.h"
#include "pack/EventLogManager.h"
#include "pack/J2Manager.h"
#include "platform/CRC.h"
#include "sim/Nvram.h"
#include "sim/SataDriver.h"
#include "sim/SataImage.h"
#include "sim/SimControl.h"
#include "sim/SimDisks.h"
#include "support/ChildCheck.h"
#include "pack/PackRestartSupport.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/IOTracker.h"

namespace {

constexpr uint64_t kDiskBytes = 64ull << 20;
constexpr uint64_t kDiskSectors = kDiskBytes / 512;
constexpr const char* kRootVariable = "OVU_DPM_TEST_ROOT";

// ---------------------------------------------------------------------------
// In the child.

using testsupport::childCheck;
using testsupport::childFail;
void check(bool ok, const std::string& why) { childCheck(ok, why); }

void boot(const char* root, bool clearDisk = false, const char* beforeStartUp = nullptr)
{
    packtest::bootOnRoot(root, clearDisk, beforeStartUp);
}

bool posted(const std::string& text) { return testsupport::postedToEventLog(text); }

// Until the repair (if any) has ended and the journal has written everything out.
void settle()
{
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    for (int i = 0; i < 600; ++i) {
        const bool repairing = (dpm->diskInfo.flags & (dis::DIS_UNDER_REPAIR | dis::DIS_NEEDS_REPAIR)) != 0;
        if (!repairing && J2Manager::GetInstance()->journalsClean())
            return;
        taskDelay(6);
    }
    childFail("the journal did not spill");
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

    void createDisks(const std::string& root, std::initializer_list<unsigned> slots)
    {
        if (m_child)
            return;
        for (unsigned slot : slots) {
            std::string error;
            ASSERT_TRUE(sataCreateImage(root, slot, kDiskBytes, error)) << error;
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
            check(posted("DPM::doColdStart: ABSORBING the disk in slot 2 LD #0 (64.00MiB) WWN=>"), "absorbed");
            check(SystemManager::GetInstance()->newPack.load(), "new-pack flag");
            IOTracker t(IOTracker::READ_ONLY);
            check(dpm->getNumberOfLogicalDisks(t) == 3, "three members");
            check(dpm->getNumberOfMissingDisks(t) == 0, "none missing");
            settle();
            writeState(std::string(std::getenv(kRootVariable)) + "/first.txt");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    // Blank disks join in the reverse of their discovery order.
    uint32_t id0 = 0, id1 = 0, generation = 0;
    std::istringstream first(readFile("first.txt"));
    first >> id0 >> id1 >> generation;
    EXPECT_EQ(generation, 1u);
    for (unsigned slot = 0; slot < 3; ++slot) {
        for (unsigned copy = 0; copy < 3; ++copy) {
            SCOPED_TRACE("slot " + std::to_string(slot) + " copy " + std::to_string(copy));
            const Copy c = readCopy(slot, rangeStart(copy));
            EXPECT_TRUE(c.valid);
            EXPECT_EQ(c.packId[0], id0);
            EXPECT_EQ(c.packId[1], id1);
            EXPECT_EQ(c.generation, 1u);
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
            settle();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    for (unsigned slot : {0u, 2u}) {
        for (unsigned copy = 0; copy < 3; ++copy) {
            const Copy c = readCopy(slot, rangeStart(copy));
            EXPECT_TRUE(c.valid);
            EXPECT_EQ(c.generation, before.generation + 1) << "slot " << slot << " copy " << copy;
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
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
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
    EXPECT_EXIT(
        {
            boot(std::getenv(kRootVariable));
            check(DiskPackManager::GetInstance()->diskPackLoaded.load(), "loaded");
            settle();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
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
            settle();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    for (unsigned slot = 0; slot < 3; ++slot) {
        const Copy c = readCopy(slot, 0);
        EXPECT_TRUE(c.valid);
        EXPECT_EQ(c.generation, moved.generation + 1) << slot;
        EXPECT_EQ(c.logicalDisks, 0xFu) << slot;
    }
    EXPECT_EQ(readCopy(1, 0).ld, 3);
}

}  // namespace
