// The J2 journal. The journal starts once per process and keeps its memory
// mapped for the process's life, so every case with a journal runs in child
// processes (fresh copies of this binary) on one root shared through the
// environment: a restart is a new child on the same root, a power cut a child
// killed at a chosen store into battery-backed memory.

#include "pack/J2Manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "buffers/DataWindow.h"
#include "disk/DiskManager.h"
#include "pack/EventLogManager.h"
#include "platform/nvram.h"
#include "sim/Nvram.h"
#include "sim/SataDriver.h"
#include "sim/SataImage.h"
#include "sim/SimControl.h"
#include "support/SimRoot.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/IOTracker.h"

namespace {

using namespace j2;

constexpr uint64_t kDiskBytes = 64ull << 20;
constexpr uint32_t kSector = 512;
constexpr const char* kRootVariable = "OVU_J2_TEST_ROOT";

// ---------------------------------------------------------------------------
// In the child.

// The stand-in on the shared root and the system's start-up up to the disks'
// opening, which ends with the journal's match and replay.
void boot(double clockSpeed = 1.0)
{
    testsupport::removeTree(testsupport::processRoot());
    std::cout.rdbuf(std::cerr.rdbuf());  // traces and console where the parent reads them
    sataDriverInstall();
    simNvramInstall();
    SimOptions o;
    o.clockSpeed = clockSpeed;
    if (!simStart(std::getenv(kRootVariable), o))
        std::_Exit(90);
    if (!SystemManager::GetInstance()->Initialize(false, false, false, false))
        std::_Exit(91);
}

void bootAndLoad(double clockSpeed = 1.0)
{
    boot(clockSpeed);
    if (J2Manager::GetInstance()->LoadDiskPack() != StatusCode::Success)
        std::_Exit(92);
}

[[noreturn]] void fail(const std::string& why)
{
    std::cerr << "CHILD FAILED: " << why << std::endl;
    std::_Exit(1);
}

void check(bool ok, const std::string& why)
{
    if (!ok)
        fail(why);
}

[[noreturn]] void powerCut() { kill(getpid(), SIGKILL); std::_Exit(99); }

// A journalled write under a copy of the transaction, as the metadata caches make them.
StatusCode journalledWrite(IOTracker& iot, uint16_t slot, uint64_t lba, uint32_t sectors, uint8_t fill)
{
    IOTracker copy(iot);
    copy.setFlags(static_cast<uint8_t>(copy.getFlags() | IOTracker::IOT_JOURNAL));
    DataWindow w(1, sectors * kSector, 0, sectors * kSector);
    uint8_t* data = nullptr;
    uint32_t len = 0;
    for (DataWindow::iterator it = w.begin(data, len); it != w.end(); it.GetNext(data, len))
        std::memset(data, fill, len);
    return DiskManager::GetInstance()->WriteData(slot, w, lba, copy, 0);
}

std::vector<uint8_t> readDisk(uint16_t slot, uint64_t lba, uint32_t sectors)
{
    auto* buf = static_cast<uint8_t*>(ovuMemalign(512, sectors * kSector));
    std::memset(buf, 0xEE, sectors * kSector);
    const StatusCode rc = DiskManager::GetInstance()->ReadData(slot, buf, lba, sectors);
    std::vector<uint8_t> out(buf, buf + sectors * kSector);
    ovuFree(buf);
    check(rc == StatusCode::Success, "read of slot " + std::to_string(slot));
    return out;
}

bool diskHolds(uint16_t slot, uint64_t lba, uint32_t sectors, uint8_t fill)
{
    for (uint8_t b : readDisk(slot, lba, sectors))
        if (b != fill)
            return false;
    return true;
}

bool posted(const std::string& text)
{
    for (const EventLogManager::Record& r : SystemManager::GetInstance()->pEventLog->PendingRecords())
        if (std::string(r.text).find(text) != std::string::npos)
            return true;
    return false;
}

[[maybe_unused]] std::string console(const char* line)
{
    std::ostringstream out;
    ConsoleCommand::ExecuteCommandLine(line, out);
    return out.str();
}

// The committed records of journalette j in the battery-backed copy.
[[maybe_unused]] std::vector<J2Manager::SetRecord> psramSets(unsigned j)
{
    std::vector<J2Manager::SetRecord> sets;
    J2Manager::walkJournalette(J2Manager::GetInstance()->psram() + controlOffset(j), false,
                               [&](const J2Manager::SetRecord& r) { sets.push_back(r); });
    return sets;
}

// ---------------------------------------------------------------------------
// In the parent.

class J2RestartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* inherited = std::getenv(kRootVariable)) {
            m_root = inherited;
            return;
        }
        m_root = testsupport::makeTempDir("j2");
        for (unsigned slot : {0u, 1u}) {
            std::string error;
            ASSERT_TRUE(sataCreateImage(m_root, slot, kDiskBytes, error)) << error;
        }
        setenv(kRootVariable, m_root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv(kRootVariable);
        testsupport::removeTree(m_root);
    }

    std::string file(const char* name) const { return m_root + "/" + name; }
    uint64_t readNumber(const char* name) const
    {
        std::ifstream in(file(name));
        uint64_t n = 0;
        in >> n;
        return n;
    }

    std::string m_root;
};

TEST_F(J2RestartTest, CommittedSetKilledBeforeTheIdleSpillIsReplayedAtTheNextStart)
{
    EXPECT_EXIT(
        {
            bootAndLoad();
            IOTracker t(IOTracker::RW);
            check(journalledWrite(t, 0, 100, 2, 0xA1) == StatusCode::Success, "journalled write");
            check(t.commit() == StatusCode::Success, "commit");
            check(!diskHolds(0, 100, 2, 0xA1), "the data is still only in the journal");
            check(J2Manager::GetInstance()->diskHeader(0).clean.get() == 0, "journalette 0 dirty");
            powerCut();
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(
        {
            boot();
            check(posted("J2::startSoft: journalette [0] DIRTY, replaying to disk 0 from journalette 0"),
                  "replay posted");
            check(diskHolds(0, 100, 2, 0xA1), "the image holds the replayed data");
            check(J2Manager::GetInstance()->diskHeader(0).clean.get() == 1, "journalette 0 clean after replay");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(J2RestartTest, IdleSpillWritesTheJournalOutOnceAfterTheLastCommit)
{
    EXPECT_EXIT(
        {
            bootAndLoad(20);
            IOTracker t(IOTracker::RW);
            check(journalledWrite(t, 1, 7, 1, 0x5C) == StatusCode::Success, "journalled write");
            check(t.commit() == StatusCode::Success, "commit");
            for (int i = 0; i < 400 && !J2Manager::GetInstance()->journalsClean(); ++i)
                taskDelay(6);
            check(J2Manager::GetInstance()->journalsClean(), "the timer spilled");
            check(diskHolds(1, 7, 1, 0x5C), "spilled data on the disk");
            check(J2Manager::GetInstance()->checkJ2(true, true), "copies equal after the spill");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The commit's stores in battery-backed memory, for a set of one sector to
// each of two disks; then a power cut after each of them in turn. Every
// restart finds the set on both disks or on neither, and once a cut came late
// enough to keep it, every later cut keeps it too.
TEST_F(J2RestartTest, PowerCutAtEveryStoreOfACommitLeavesAllOrNoneOfTheSet)
{
    auto commitSet = [](uint8_t fill) {
        IOTracker t(IOTracker::RW);
        check(journalledWrite(t, 0, 40, 1, fill) == StatusCode::Success, "write 0");
        check(journalledWrite(t, 1, 80, 1, fill) == StatusCode::Success, "write 1");
        return t.commit();
    };
    EXPECT_EXIT(
        {
            bootAndLoad();
            simNvramWatchStores(0);
            check(commitSet(1) == StatusCode::Success, "commit");
            const uint64_t n = simNvramStoreCount();
            simNvramStopWatching();
            std::ofstream(std::string(std::getenv(kRootVariable)) + "/stores") << n << std::endl;
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const uint64_t stores = readNumber("stores");
    // Two sectors of payload word by word, two clean flags, two record copies, two magics.
    ASSERT_EQ(stores, 2 * kSector / 4 + 6);

    // One child per cut: it checks what the restart made of the previous cut,
    // then loads a fresh journal and commits until its own cut.
    auto fillOf = [](uint64_t cut) { return static_cast<uint8_t>(0x10 + cut % 200); };
    for (uint64_t cut = 1; cut <= stores + 1; ++cut) {
        EXPECT_EXIT(
            {
                boot(20);
                if (cut > 1) {
                    const bool on0 = diskHolds(0, 40, 1, fillOf(cut - 1));
                    const bool on1 = diskHolds(1, 80, 1, fillOf(cut - 1));
                    if (on0 != on1)
                        fail("disk 0 " + std::to_string(on0) + ", disk 1 " + std::to_string(on1));
                    std::ofstream(std::string(std::getenv(kRootVariable)) + "/outcome" + std::to_string(cut - 1))
                        << on0 << std::endl;
                }
                if (cut > stores)
                    std::_Exit(0);
                if (J2Manager::GetInstance()->LoadDiskPack() != StatusCode::Success)
                    fail("load");
                simNvramWatchStores(cut);
                commitSet(fillOf(cut));
                std::_Exit(3);  // the cut never came
            },
            [&](int status) {
                return cut > stores ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                                    : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            },
            "")
            << "cut " << cut;
        if (cut == 1)
            continue;
        // The first set magic is the commit point; the start-up repair completes the second.
        const std::string outcome = "outcome" + std::to_string(cut - 1);
        EXPECT_EQ(readNumber(outcome.c_str()), cut - 1 >= stores - 1 ? 1u : 0u) << "cut " << cut - 1;
        if (::testing::Test::HasFailure())
            break;
    }
}

} // namespace
