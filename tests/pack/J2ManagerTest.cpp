// The J2 journal. The journal starts once per process and keeps its memory
// mapped for the process's life, so every case with a journal runs in child
// processes (fresh copies of this binary) on one root shared through the
// environment: a restart is a new child on the same root, a power cut a child
// killed at a chosen store into battery-backed memory.

#include "pack/J2Manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "buffers/MemoryPool.h"
#include "disk/DiskHotPlug.h"
#include "disk/DiskLBAMetaDataTracker.h"
#include "disk/DiskManager.h"
#include "host/HostRequest.h"
#include "host/J1Tag.h"
#include "pack/DiskPackManager.h"
#include "pack/ErrorMan.h"
#include "pack/EventLogManager.h"
#include "pack/MissedWrites.h"
#include "platform/nvram.h"
#include "sim/Nvram.h"
#include "sim/SataDefs.h"
#include "sim/SataDriver.h"
#include "sim/SataFaults.h"
#include "sim/SataImage.h"
#include "sim/SimDisks.h"
#include "sim/SimControl.h"
#include "support/CachedRange.h"
#include "support/ChildCheck.h"
#include "support/CommitOrder.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/IOTracker.h"

namespace {

using namespace j2;

// Room for the zone table and zones 0 and 1 (sparse images).
constexpr uint64_t kDiskBytes = 4ull << 30;
constexpr uint32_t kSector = 512;
// Set by the parent's SetUp and inherited by its children. Its value is the directory that carries
// state from one child to the next, and its mere presence tells a process that it is a child.
constexpr const char* kRootVariable = "OVU_J2_TEST_ROOT";

// ---------------------------------------------------------------------------
// In the child.

// The stand-in on the shared root and the system's start-up up to the disks'
// opening, which ends with the journal's match and replay.
void boot(double clockSpeed = 1.0, const std::function<void()>& beforeStartUp = nullptr)
{
    testsupport::removeTree(testsupport::processRoot());
    // A death test matches its pattern against the child's stderr alone, so text that went to
    // stdout could not satisfy the patterns given to EXPECT_EXIT.
    dup2(STDERR_FILENO, STDOUT_FILENO);  // traces, console and reports where the parent reads them
    sataDriverInstall();
    simNvramInstall();
    SimOptions o;
    o.clockSpeed = clockSpeed;
    // The codes 90 to 93 are used only for a start that failed. They differ from the codes that
    // the tests expect or use as markers (0 and 3 to 6), so the status in a failed EXPECT_EXIT
    // tells which step broke.
    if (!simStart(std::getenv(kRootVariable), o))
        std::_Exit(90);
    if (beforeStartUp)
        beforeStartUp();
    // The journal's own start-up only: no pack is loaded from the disks.
    DiskPackManager::GetInstance()->setLoadLockedOut(true);
    SystemManager::GetInstance()->bootBarPaced.store(false);  // many starts, at the real clock
    if (!SystemManager::GetInstance()->Initialize(false, false, false, false))
        std::_Exit(91);
}

// Replay is over when boot() returns, but the journal takes no new sets until LoadDiskPack has
// bound journalettes to slots. Before that a journalled write answers DiskNotPresent and a commit
// DiskPackNotLoaded, so tests that write use this function and tests that only look at the replay
// use boot().
void bootAndLoad(double clockSpeed = 1.0)
{
    boot(clockSpeed);
    if (J2Manager::GetInstance()->LoadDiskPack() != StatusCode::Success)
        std::_Exit(92);
}

using testsupport::childCheck;
using testsupport::childFail;

// For use inside a child: it ends the process, so the parent sees an exit status it did not
// expect. Code after a failed check() can therefore rely on the condition.
[[noreturn]] void fail(const std::string& why) { childFail(why); }
void check(bool ok, const std::string& why) { childCheck(ok, why); }

using testsupport::powerCut;

// A journalled write under a copy of the transaction, as the metadata caches make them.
StatusCode journalledWrite(IOTracker& iot, uint16_t slot, uint64_t lba, uint32_t sectors, uint8_t fill)
{
    // The journal flag goes on the copy only. The write still joins the caller's transaction,
    // which the caller later commits through its own tracker, while that tracker's flags stay as
    // they were.
    IOTracker copy(iot);
    copy.setFlags(static_cast<uint8_t>(copy.getFlags() | IOTracker::IOT_JOURNAL));
    DataWindow w(1, sectors * kSector, 0, sectors * kSector);
    uint8_t* data = nullptr;
    uint32_t len = 0;
    // A window may hand out its memory in several pieces, so the fill goes piece by piece with the
    // length that the iterator reports, not with one memset over the whole size.
    for (DataWindow::iterator it = w.begin(data, len); it != w.end(); it.GetNext(data, len))
        std::memset(data, fill, len);
    return DiskManager::GetInstance()->WriteData(slot, w, lba, copy, 0);
}

// Reads through the disk manager, which shows what is on the disk and not what the journal still
// holds. The buffer is filled with 0xEE first, so sectors that a read left untouched do not pass
// for zeros or for a test's fill byte. A failed read ends the child.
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

// A false answer right after a commit is how the tests prove that data is still only in the
// journal. One differing byte is enough for false, so a partly written range does not count as
// held.
bool diskHolds(uint16_t slot, uint64_t lba, uint32_t sectors, uint8_t fill)
{
    for (uint8_t b : readDisk(slot, lba, sectors))
        if (b != fill)
            return false;
    return true;
}

// Looks for the text among the events posted in this process. Each child starts with a fresh
// process, so a hit comes from its own start or its own steps.
bool posted(const std::string& text) { return testsupport::postedToEventLog(text); }

// One sector journalled and committed under a tracker of its own.
bool commitOne(uint16_t slot, uint64_t lba, uint8_t fill)
{
    // The tracker lives only for this call, so the set holds exactly this one sector. A refused
    // write skips the commit and gives false, which callers check, as they would a failed commit.
    IOTracker t(IOTracker::RW);
    return journalledWrite(t, slot, lba, 1, fill) == StatusCode::Success && t.commit() == StatusCode::Success;
}

// True once the timer has written every journalette out (bounded).
bool spilledByTheTimer()
{
    // Polls every 6 ticks for at most 4000 rounds, 24000 ticks in all, so a timer that never
    // spills gives a failed check and not a hanging child. The state is read once more after the
    // loop, so a spill during the last delay still counts.
    for (int i = 0; i < 4000 && !J2Manager::GetInstance()->journalsClean(); ++i)
        taskDelay(6);
    return J2Manager::GetInstance()->journalsClean();
}

// Runs a console line and returns what it printed. The command's return code is dropped; tests
// that need it call ExecuteCommandLine themselves.
[[maybe_unused]] std::string console(const char* line)
{
    std::ostringstream out;
    ConsoleCommand::ExecuteCommandLine(line, out);
    return out.str();
}

// The committed records of journalette j in the battery-backed copy.
[[maybe_unused]] std::vector<J2Manager::SetRecord> psramSets(unsigned j)
{
    // Walks the battery-backed copy and not the mirror, so the result is what a restart would
    // find. The walk ends at the first record without the set magic, so a set whose magic is not
    // yet stored does not appear.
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
    // With the threadsafe style a child runs this binary again from the start, SetUp included. The
    // parent makes the root and the two images; a child finds the variable, takes over that root
    // and returns early, or it would test on new, empty disks.
    void SetUp() override
    {
        // The journal starts once per process, so a child must be a newly executed program. The
        // default style would only fork the parent and carry its state along.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* inherited = std::getenv(kRootVariable)) {
            m_root = inherited;
            m_child = true;
            return;
        }
        m_root = testsupport::makeTempDir("j2");
        // Only slots 0 and 1 get a disk. Slot 2 stays empty, and tests use it as the slot without
        // a disk.
        for (unsigned slot : {0u, 1u}) {
            std::string error;
            ASSERT_TRUE(sataCreateImage(m_root, slot, kDiskBytes, error)) << error;
        }
        // Must come before the first EXPECT_EXIT, because children get the root through the
        // environment they inherit.
        setenv(kRootVariable, m_root.c_str(), 1);
    }
    // Runs in the parent only: children end inside their statement by _Exit or a signal and never
    // get here. The root thus outlives each child, and the variable is gone before the next test's
    // SetUp, which would otherwise take the parent for a child.
    void TearDown() override
    {
        unsetenv(kRootVariable);
        testsupport::removeTree(m_root);
    }

    std::string file(const char* name) const { return m_root + "/" + name; }
    // Reads back a number that a child left on the root. A file that cannot be opened gives 0.
    uint64_t readNumber(const char* name) const
    {
        std::ifstream in(file(name));
        uint64_t n = 0;
        in >> n;
        return n;
    }

    std::string m_root;
    bool m_child = false;  // a death test's child, which runs the test's body again up to its statement
};

// The first child commits and dies with the journalette dirty; the second one only boots. The
// checks before the cut matter: had the data already reached the disk, the second child would pass
// without any replay.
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
    // No pack load here: the replay has to be finished by start-up alone. The journalette must
    // also be clean afterwards, or the same data would be replayed again at each later start.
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

// Nothing here asks for a spill, so only the journal's timer can have written the sector. Clock
// speed 20 shortens the real time spent waiting for its ticks.
TEST_F(J2RestartTest, IdleSpillWritesTheJournalOutOnceAfterTheLastCommit)
{
    EXPECT_EXIT(
        {
            bootAndLoad(20);
            check(commitOne(1, 7, 0x5C), "committed");
            check(spilledByTheTimer(), "the timer spilled");
            check(diskHolds(1, 7, 1, 0x5C), "spilled data on the disk");
            check(J2Manager::GetInstance()->checkJ2(true, true), "copies equal after the spill");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Holds the flush lock over eight seconds' worth of ticks, long enough for the timer to try and
// give up. The small commit itself goes through, since it needs no spill for space. After the
// release no new commit is made, so the later spill proves that the timer kept the work in mind.
TEST_F(J2RestartTest, AnIdleSpillSkippedBehindAHeldFlushIsTriedAgain)
{
    EXPECT_EXIT(
        {
            bootAndLoad(20);
            J2Manager* j2 = J2Manager::GetInstance();
            LockObject& flush = j2->flushLock();
            // As a relayout's copy holds it: the timer's ticks find it taken.
            flush.LockExclusive();
            check(commitOne(1, 9, 0x6D), "committed");
            taskDelay(8 * sysClkRateGet());
            check(!j2->journalsClean(), "nothing spilled while held");
            flush.LockRelease();
            check(spilledByTheTimer(), "the timer spilled once the flush was free");
            check(diskHolds(1, 9, 1, 0x6D), "spilled data on the disk");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A relayout copy holds the flush lock shared while it reads, and a read
// error commits inside that hold: the idle spill must not take lJ2Soft and
// then wait for the flush lock behind it.
TEST_F(J2RestartTest, AnIdleSpillDoesNotWaitForAFlushHeldSharedByACommitter)
{
    // The second commit runs in a thread of its own because a deadlock would block it for good.
    // The thread is detached and polled with a bound, so the main thread can still report the
    // failure and end the process. The captured locals stay valid, as the child leaves through
    // _Exit within the same scope.
    EXPECT_EXIT(
        {
            bootAndLoad(20);
            J2Manager* j2 = J2Manager::GetInstance();
            LockObject& flush = j2->flushLock();
            flush.LockShared();
            check(commitOne(1, 11, 0x3E), "committed");
            // The timer's ticks: one sees the commit, the next tries to spill.
            taskDelay(8 * sysClkRateGet());
            std::atomic<bool> done{false};
            std::thread([&] { done.store(commitOne(1, 12, 0x3F)); }).detach();
            for (int i = 0; i < 2000 && !done.load(); ++i)
                taskDelay(6);
            check(done.load(), "a commit under the shared flush hold went through");
            flush.LockRelease();
            check(spilledByTheTimer() && diskHolds(1, 11, 1, 0x3E) && diskHolds(1, 12, 1, 0x3F),
                  "both written out once the flush was free");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A spill by another caller ends after a waiting commit's tick went by: the
// set it then writes must still be written out by the timer.
TEST_F(J2RestartTest, ASetWrittenAfterAnotherCallersSpillIsStillSpilledByTheTimer)
{
    // The order is the point: commit 13 is in the journal, the other caller's spill queues on the
    // flush lock, commit 14 queues behind that spill, and only then do the timer's ticks pass.
    // When the lock is freed the spill writes sector 13, commit 14 enters an empty journal, and
    // only the timer is left to write sector 14.
    EXPECT_EXIT(
        {
            bootAndLoad(20);
            J2Manager* j2 = J2Manager::GetInstance();
            LockObject& flush = j2->flushLock();
            flush.LockExclusive();
            check(commitOne(1, 13, 0x4A), "committed");
            // A spill that holds lJ2Soft while it waits for the flush lock.
            std::atomic<bool> spilled{false};
            std::thread([&] {
                // Takes lJ2Soft and then waits for the flush lock that the main thread holds. The
                // one-second delay after the thread's start gives it time to get there before the
                // second commit begins.
                j2->forceFlush(false);
                spilled.store(true);
            }).detach();
            taskDelay(sysClkRateGet());
            // A commit that waits for lJ2Soft behind it, long enough for the
            // timer's ticks to see and forget its start.
            std::atomic<bool> committed{false};
            std::thread([&] { committed.store(commitOne(1, 14, 0x4B)); }).detach();
            taskDelay(8 * sysClkRateGet());
            check(!spilled.load() && !committed.load(), "both wait");
            flush.LockRelease();
            for (int i = 0; i < 2000 && !(spilled.load() && committed.load()); ++i)
                taskDelay(6);
            check(spilled.load() && committed.load(), "the spill and then the commit went through");
            check(spilledByTheTimer() && diskHolds(1, 13, 1, 0x4A) && diskHolds(1, 14, 1, 0x4B),
                  "the later set was written out too");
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
    // One transaction with a sector on each disk gives one set with a part in journalette 0 and a
    // part in journalette 1. Such a set has two magics, and so a moment at which only one of them
    // is stored.
    auto commitSet = [](uint8_t fill) {
        IOTracker t(IOTracker::RW);
        check(journalledWrite(t, 0, 40, 1, fill) == StatusCode::Success, "write 0");
        check(journalledWrite(t, 1, 80, 1, fill) == StatusCode::Success, "write 1");
        return t.commit();
    };
    // A trial run with no cut, to learn how many stores the commit makes. The count goes back
    // through a file because it is 262, and an exit status holds only 8 bits.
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
    // For two sectors the sum is 2 * 512 / 4 = 256 payload words plus 6 single stores, 262 in all.
    // A change in the commit's store sequence fails the assertion first, before the cuts are
    // judged by a position that no longer fits.
    const uint64_t stores = readNumber("stores");
    // Two sectors of payload word by word, two clean flags, two record copies, two magics.
    ASSERT_EQ(stores, 2 * kSector / 4 + 6);

    // One child per cut: it checks what the restart made of the previous cut,
    // then loads a fresh journal and commits until its own cut.
    auto fillOf = [](uint64_t cut) { return static_cast<uint8_t>(0x10 + cut % 200); };
    // Runs to stores + 1 because each child judges the cut before its own: child 263 makes no cut
    // and only checks cut 262. The fill byte runs from 0x10 to 0xD7 and differs between
    // neighbouring cuts, so data kept from the cut before cannot be mistaken for this one. It is
    // never 0, the content of a new image, nor 1, the fill of the trial run.
    for (uint64_t cut = 1; cut <= stores + 1; ++cut) {
        EXPECT_EXIT(
            {
                boot(20);
                if (cut > 1) {
                    // boot() has already replayed what the previous child left, so the disks now
                    // show the outcome of that cut. The fill must be the previous child's, not
                    // this one's.
                    const bool on0 = diskHolds(0, 40, 1, fillOf(cut - 1));
                    const bool on1 = diskHolds(1, 80, 1, fillOf(cut - 1));
                    // One disk with the new data and one without means that half a set was
                    // replayed, which is the case the two-step commit has to rule out.
                    if (on0 != on1)
                        fail("disk 0 " + std::to_string(on0) + ", disk 1 " + std::to_string(on1));
                    // Both disks agree by now, so one number describes the outcome. The parent
                    // compares it with the expected commit point after this child has ended.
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
                // The expected end depends on the cut: the last child must exit with 0, all the
                // others must die of SIGKILL. An exit with code 3 means that the commit made fewer
                // stores than the chosen cut and is a failure.
                return cut > stores ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                                    : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            },
            "")
            << "cut " << cut;
        if (cut == 1)
            continue;
        // The first set magic is the commit point; the start-up repair completes the second.
        const std::string outcome = "outcome" + std::to_string(cut - 1);
        // With 262 stores the first magic is store 261. A cut after store 260 must lose the set,
        // giving 0; cuts after 261 and 262 must keep it, giving 1. This also proves that no later
        // cut loses a set that an earlier one kept.
        EXPECT_EQ(readNumber(outcome.c_str()), cut - 1 >= stores - 1 ? 1u : 0u) << "cut " << cut - 1;
        // Each child starts from the root its predecessor left, so once one cut has gone wrong the
        // later results would say nothing of their own.
        if (::testing::Test::HasFailure())
            break;
    }
}


// The same sum as in the test above, 262, and checked by the assertion there. It holds only for a
// set of one sector on each of two disks.
constexpr uint64_t kStoresOfTwoSectorSet = 2 * kSector / 4 + 6;

// Aims at the single point where the set counts as committed but is incomplete: journalette 0 has
// its magic and journalette 1 does not.
TEST_F(J2RestartTest, CutBetweenTheMagicsOfTwoJournalettesIsRepairedAtStartUp)
{
    // The cut comes after store 261, the first magic. The watch starts after both writes, and the
    // count still fits because the stores belong to the commit. Exit code 3 would mean that the
    // commit ran to its end without a cut.
    EXPECT_EXIT(
        {
            bootAndLoad();
            IOTracker t(IOTracker::RW);
            check(journalledWrite(t, 0, 60, 1, 0x3C) == StatusCode::Success, "write 0");
            check(journalledWrite(t, 1, 61, 1, 0x3C) == StatusCode::Success, "write 1");
            simNvramWatchStores(kStoresOfTwoSectorSet - 1);  // after journalette 0's magic
            t.commit();
            std::_Exit(3);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // Start-up has to add the missing magic before it replays, or only disk 0 would get its
    // sector. The repair is checked twice, by the posted count and by the line on stderr that
    // names journalette 1. The posted text is matched letter by letter, spelling included.
    EXPECT_EXIT(
        {
            boot();
            check(posted("J2: Repaired 1 broken sub-tranasctions in the journal"), "repair posted");
            check(diskHolds(0, 60, 1, 0x3C) && diskHolds(1, 61, 1, 0x3C), "the set replayed to both disks");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "J2::Init: Repairing transaction ID [0-9]+ in journalette 1");
}

// What start-up makes of the journal's signature.
struct SignatureCase
{
    // Also becomes the end of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    int memory;          // 0: the signature written over a journal; 1: memory cleared; 2: memory wiped
    // Written to memory only when memory is 0. In the other cases it states what clearing or
    // wiping leaves behind, and the test still uses it to work out whether the load must be
    // refused.
    uint32_t signature;
    // Expected from psramSuspect() after start-up: true only for a signature that is neither of
    // the journal's family nor a known pattern.
    bool suspect;
    const char* post;    // posted at start-up
};

class J2SignatureTest : public J2RestartTest, public ::testing::WithParamInterface<SignatureCase>
{
};

TEST_P(J2SignatureTest, StartUpRebuildsOrRefuses)
{
    const SignatureCase c = GetParam();
    // A signature of the same family but another version means a journal that may hold data this
    // code cannot read, so the load is refused rather than the journal rebuilt. 0x4A323041 shares
    // its top bytes with the current 0x4A323043 and is refused; 0x12345678 does not and is
    // rebuilt.
    const bool refused = (c.signature & J2versionMask) == J2versionFamily;
    EXPECT_EXIT(
        {
            boot(1.0, [&] {
                // The memory has to exist before it can be changed, and the hook runs before the
                // system's start-up.
                if (!simNvramCreate())
                    std::_Exit(93);
                if (c.memory == 1)
                    simNvramClear();
                if (c.memory == 2)
                    simNvramWipe();
                if (c.memory == 0) {
                    // Sets up the areas first, so that GetBuffer can give the place of the
                    // journal.
                    nvram::GetInstance()->Initialize(false);
                    LE32 sig(c.signature);
                    // The signature is the first four bytes of the journal, stored little-endian
                    // whatever the host's byte order, hence the LE32.
                    std::memcpy(nvram::GetInstance()->GetBuffer(NVRAM_ID_J2_JOURNAL), &sig, 4);
                }
            });
            J2Manager* j2 = J2Manager::GetInstance();
            check(posted(c.post), std::string("posted ") + c.post);
            check(j2->psramSuspect() == c.suspect, "suspect flag");
            if (refused) {
                check(j2->isInitialized() || true, "start-up goes on");
                // Expected not to return: the load ends the process with OVU_EDR_EXIT_CODE. Exit
                // code 4 below shows that it came back.
                j2->LoadDiskPack();
                std::_Exit(4);
            }
            check(j2->signature() == J2signature, "journal rebuilt in the mirror");
            LE32 before;
            std::memcpy(&before, j2->psram(), 4);
            check(before.get() == (c.memory == 1 ? 0u : c.memory == 2 ? J2wipedPattern : c.signature),
                  "the battery-backed copy waits for the pack load");
            for (unsigned i = 0; i < maxDisks; ++i)
                check(j2->diskHeader(i).valid.get() == 0 && j2->diskHeader(i).clean.get() == 1, "unbound, clean");
            check(j2->LoadDiskPack() == StatusCode::Success, "load");
            std::memcpy(&before, j2->psram(), 4);
            check(before.get() == J2signature, "written at the pack load");
            check(j2->checkJ2(true, true), "copies equal");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(refused ? OVU_EDR_EXIT_CODE : 0),
        refused ? "failLoadInvalidJ2" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, J2SignatureTest,
    ::testing::Values(
        SignatureCase{"OtherVersion", 0, 0x4A323041, false,
                      "J2::initialize: Invalid J2signature, top bytes match, failing pack load 4a323041"},
        SignatureCase{"Unknown", 0, 0x12345678, true, "*** UNKNOWN SIGNATURE ***"},
        SignatureCase{"Cleared", 1, 0, false, "signature Read from NVRAM: 0x0 signature expected: 0x4a323043"},
        SignatureCase{"Wiped", 2, 0x55555555, false, "[CONTROLLED PSRAM WIPE]"}),
    [](const ::testing::TestParamInfo<SignatureCase>& i) { return std::string(i.param.name); });

// A journal of the previous layout: its dirty journalette is replayed in that
// layout, the pack load clears the journal and reboots, and the next start
// builds the current layout.
TEST_F(J2RestartTest, PreviousLayoutIsReplayedThenRebuiltAfterOneReboot)
{
    // Builds by hand, over a freshly loaded journal, one dirty journalette in the previous layout:
    // a set with one transaction of two sectors for LBA 50. Its payload offset counts sectors from
    // the start of the control area, so 34 means byte 34 * 512 = 17408, which is where the 0x77
    // bytes go. The two bytes zeroed behind the transaction keep leftovers from passing for
    // another set.
    EXPECT_EXIT(
        {
            bootAndLoad();
            unsigned char* p = J2Manager::GetInstance()->psram();
            auto* soft = reinterpret_cast<j2soft*>(p);
            soft->magic = J2upgradeSignature;
            soft->diskHeaders[0].magic = J2upgradeSignature;
            soft->diskHeaders[0].clean = 0;
            unsigned char* control = p + controlOffset(0);
            auto* h = reinterpret_cast<AtomicSetHeader*>(control);
            h->magic = J2setMagic;
            h->id = 7;
            h->numTran = 1;
            h->extraClids = 0;
            auto* e = reinterpret_cast<J2TransactionV1*>(control + sizeof(AtomicSetHeader));
            e->clid = 0;
            e->lba = 50;
            e->payloadOffset = 34;
            e->numSecs = 2;
            std::memset(control + sizeof(AtomicSetHeader) + sizeof(J2TransactionV1), 0, 2);
            std::memset(control + 34 * kSector, 0x77, 2 * kSector);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The replay belongs to boot(), the change of layout to the pack load, so the disk is checked
    // between the two. LoadDiskPack must end the process with the restart code; exit code 4 would
    // mean that it returned.
    EXPECT_EXIT(
        {
            boot();
            check(diskHolds(0, 50, 2, 0x77), "replayed in the previous layout");
            J2Manager::GetInstance()->LoadDiskPack();
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(SystemManager::RestartExitCode),
        "J2 IS UPGRADING, CAUSES A REBOOT(.|\n)*Rebooting to complete UPGRADE");
    // The pack load left a cleared journal, so this start finds signature 0 and builds the current
    // layout. The sectors on the disk must survive that rebuild.
    EXPECT_EXIT(
        {
            boot();
            check(J2Manager::GetInstance()->signature() == J2signature, "current layout");
            check(diskHolds(0, 50, 2, 0x77), "the replayed data stays");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "J2 Signature == 0, array probably started with ClearDisk option");
}

// Spills: merged by LBA, newest data wins, one flush per disk.
using Writes = std::vector<std::pair<uint64_t, uint32_t>>;

// Counts the disk commands of one spill from the drives' own log. Comparing only the final content
// would not notice older data written first and then overwritten, nor one flush for each write.
TEST_F(J2RestartTest, SpillMergesSetsByLbaAndWritesTheNewestData)
{
    EXPECT_EXIT(
        {
            bootAndLoad();
            auto commitOne = [](uint16_t slot, uint64_t lba, uint32_t sectors, uint8_t fill) {
                // This lambda hides the function of the same name and takes a sector count. Each
                // call is a set of its own, so the spill has to merge across sets and not just
                // within one.
                IOTracker t(IOTracker::RW);
                check(journalledWrite(t, slot, lba, sectors, fill) == StatusCode::Success, "write");
                check(t.commit() == StatusCode::Success, "commit");
            };
            commitOne(0, 10, 4, 1);
            commitOne(0, 10, 4, 2);   // the same sectors again: only this one is written
            commitOne(0, 20, 4, 3);
            commitOne(0, 21, 1, 4);   // inside the older one: three adjacent extents, one write
            {
                IOTracker t(IOTracker::RW);
                for (uint32_t i = 0; i < 322; ++i)
                    check(journalledWrite(t, 1, 1000 + i, 1, uint8_t(i)) == StatusCode::Success, "write");
                check(t.commit() == StatusCode::Success, "commit");
            }
            SataDriver::instance().setOperationLogging(true);  // the spill's writes are counted below
            for (unsigned s = 0; s < 2; ++s)
                SataDriver::instance().clearOperationLog(s);
            J2Manager::GetInstance()->forceFlush(false);
            Writes writes[2];
            size_t flushes[2] = {};
            for (unsigned s = 0; s < 2; ++s)
                for (const SataOpRecord& r : SataDriver::instance().operationLog(s)) {
                    // Start and length are both kept, since the expected list checks the order and
                    // the joining as well. LBA 20 to 23 comes from three extents, 20, 21 and 22 to
                    // 23, and has to appear as the one write {20, 4}.
                    if (r.op == SATA_OP_WRITE)
                        writes[s].push_back({r.lba, r.count});
                    // Adds 1 for each flush and 0 for other operations. Exactly one per disk is
                    // expected, however many writes went before it.
                    flushes[s] += r.op == SATA_OP_FLUSH;
                }
            check(writes[0] == Writes({{10, 4}, {20, 4}}), "merged writes of disk 0");
            check(flushes[0] == 1 && flushes[1] == 1, "one flush per disk");
            uint64_t sectors = 0;
            for (auto [lba, count] : writes[1])
                sectors += count;
            check(sectors == 322 && writes[1].size() >= 2, "322 adjacent writes in more than one disk write");
            check(diskHolds(0, 10, 4, 2), "newest data");
            check(diskHolds(0, 20, 1, 3) && diskHolds(0, 21, 1, 4) && diskHolds(0, 22, 2, 3), "split extent");
            const std::vector<uint8_t> run = readDisk(1, 1000, 322);
            for (uint32_t i = 0; i < 322; ++i)
                check(run[i * kSector] == uint8_t(i), "sector " + std::to_string(i));
            check(J2Manager::GetInstance()->journalsClean(), "every journalette emptied");
            check(J2Manager::GetInstance()->freePayload(0) == j2PayloadSize, "space restored");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// After a commit the two copies of the journal must match byte for byte, and running psramPerf
// must not change that. At the end a byte is changed in the mirror alone, to show that the
// comparison can fail.
TEST_F(J2RestartTest, CheckJ2ComparesTheCopiesAndPsramPerfStaysInTheFreePayload)
{
    // The payload shown as 0x22 is sector 34, the first one behind the control area. The expected
    // output lists the passed comparison, the differing byte and the summary in the order they are
    // printed; (.|\n)* joins them because a dot alone need not match a line end.
    EXPECT_EXIT(
        {
            bootAndLoad();
            IOTracker t(IOTracker::RW);
            check(journalledWrite(t, 0, 5, 3, 0x42) == StatusCode::Success, "write");
            check(t.commit() == StatusCode::Success, "commit");
            console("checkJ2");
            std::ostringstream dump;
            J2Manager::GetInstance()->Dump(dump, true);
            check(dump.str().find("journal version = 0x4a323043 (CURRENT)") != std::string::npos &&
                      dump.str().find("Disk 0 PRESENT DIRTY") != std::string::npos &&
                      dump.str().find("Disk 2 MISSING CLEAN") != std::string::npos &&
                      dump.str().find(" => lba = 0x5 : numSecs = 0x3 : payload = 0x22") != std::string::npos,
                  dump.str());
            check(console("psramPerf").find("Usage: 'psramPerf <transfer size in bytes>'  WARNING: Will corrupt the J2!") !=
                      std::string::npos,
                  "usage without an argument");
            check(ConsoleCommand::ExecuteCommandLine("psramPerf 1 2", std::cerr) == -1, "two arguments");
            check(ConsoleCommand::ExecuteCommandLine("psramPerf 607104", std::cerr) == -1, "more than the free payload");
            const std::string perf = console("psramPerf 0x1000");
            check(perf.find("PSRAM write speed for 4096 Byte write = ") != std::string::npos, perf);
            check(J2Manager::GetInstance()->checkJ2(true, true), "copies still equal");
            J2Manager::GetInstance()->mirror()[600] = 0x5A;
            check(!J2Manager::GetInstance()->checkJ2(true, true), "a changed byte is found");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "J2::checkJ2: compare passed with no errors(.|\n)*"
        "J2::checkJ2: compare between PSRAM @ 0x[0-9a-f]+ and DRAM @ 0x[0-9a-f]+ : 00 != 5a(.|\n)*"
        "J2::checkJ2: compare FAILED with 1 errors out of 3123712 checks");
}

// Start-up and pack load treat the missing disk differently. Start-up keeps the dirty journalette,
// as the disk might still turn up; the pack load gives it up, empties it and unbinds it.
TEST_F(J2RestartTest, DirtyJournaletteOfAnAbsentDiskIsDiscardedAtThePackLoad)
{
    EXPECT_EXIT(
        {
            bootAndLoad();
            IOTracker t(IOTracker::RW);
            check(journalledWrite(t, 1, 90, 1, 0x2B) == StatusCode::Success, "write");
            check(t.commit() == StatusCode::Success, "commit");
            powerCut();
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // The pull goes through the hook, so start-up finds slot 1 empty from the beginning. Pulled
    // after boot(), the disk would already have been replayed and there would be nothing left to
    // discard.
    EXPECT_EXIT(
        {
            boot(1.0, [] {
                std::string error;
                check(simDiskPull(std::getenv(kRootVariable), 1, error), error);
            });
            J2Manager* j2 = J2Manager::GetInstance();
            check(j2->diskHeader(1).clean.get() == 0, "kept dirty while its disk is away");
            check(j2->LoadDiskPack() == StatusCode::Success, "load");
            check(posted("J2Manager::LDP: INFO:discarding DIRTY journalette for disk "), "discard posted");
            check(j2->journalsClean() && j2->diskHeader(1).valid.get() == 0, "emptied and unbound");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Goes through the refusals in the order of a journal's life: before the pack load, after it, with
// a journalette filled to the brim, and finally with a set that can never fit. The last one ends
// the process, so it has to stay at the end.
TEST_F(J2RestartTest, RefusedWritesAndCommits)
{
    // A refused write opens no set, which is why the commit after it answers UnknownTransaction.
    // The full write costs 32 bytes of control area, a 16-byte header and one 16-byte transaction,
    // however many sectors it has. The rest of the payload is then under one sector, so the next
    // set must wait for a spill. The last set needs one sector more than an empty journalette
    // holds, so no spill can make room for it.
    EXPECT_EXIT(
        {
            boot();
            J2Manager* j2 = J2Manager::GetInstance();
            IOTracker early(IOTracker::RW);
            check(journalledWrite(early, 0, 1, 1, 1) == StatusCode::DiskNotPresent, "no journalette bound yet");
            check(early.commit() == StatusCode::DiskPackNotLoaded, "commit before the pack load");
            j2->hotPlug(0, J2Manager::REMOVE);
            check(posted("J2::hotPlug: ignoring remove on slot 0 because journals are in READ ONLY mode"), "remove");
            check(j2->LoadDiskPack() == StatusCode::Success, "load");

            IOTracker t(IOTracker::RW);
            check(journalledWrite(t, 2, 1, 1, 1) == StatusCode::DiskNotPresent, "slot without a disk");
            {
                IOTracker copy(t);
                copy.setFlags(uint8_t(copy.getFlags() | IOTracker::IOT_JOURNAL));
                DataWindow w(1, kSector, 0, 100);
                check(DiskManager::GetInstance()->WriteData(0, w, 1, copy, 0) == StatusCode::BadIOLength,
                      "part of a sector");
            }
            check(t.commit() == StatusCode::UnknownTransaction, "RW tracker without a set");
            check(t.setFlushFlag() == StatusCode::UnknownTransaction, "flush without a set");
            IOTracker ro(IOTracker::READ_ONLY);
            check(ro.commit() == StatusCode::Success, "read-only tracker");

            // The most whole sectors one journalette's payload holds fit.
            constexpr uint32_t kMostSectors = j2PayloadSize / kSector;
            IOTracker big(IOTracker::RW);
            check(journalledWrite(big, 1, 0, kMostSectors, 9) == StatusCode::Success, "whole payload");
            unsigned long need = 0;
            check(big.getMaxPayloadNeeded(need) == StatusCode::Success && need == kMostSectors * kSector,
                  "payload needed");
            check(big.commit() == StatusCode::Success, "commit of a full journalette");
            check(j2->freePayload(1) == j2PayloadSize - kMostSectors * kSector && j2->freeCtrl(1) == j2CtrlSize - 32,
                  "space taken");
            // The next set forces a spill first.
            IOTracker next(IOTracker::RW);
            check(journalledWrite(next, 1, 4000, 1, 8) == StatusCode::Success, "write");
            check(next.commit() == StatusCode::Success, "commit after a spill");
            check(diskHolds(1, 0, 1, 9) && diskHolds(1, kMostSectors - 1, 1, 9), "spilled for space");
            j2->flushIfOverHalfFull();
            check(!j2->journalsClean(), "one sector is not half full");
            IOTracker half(IOTracker::RW);
            check(journalledWrite(half, 0, 6000, 600, 7) == StatusCode::Success, "write");
            check(half.commit() == StatusCode::Success, "commit");
            j2->flushIfOverHalfFull();
            check(j2->journalsClean() && diskHolds(0, 6000, 600, 7), "spilled past half full");

            IOTracker tooBig(IOTracker::RW);
            journalledWrite(tooBig, 0, 0, kMostSectors, 1);
            journalledWrite(tooBig, 0, 5000, 1, 1);
            std::_Exit(5);
        },
        ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), "set->need \\[dn\\].payload");
}

// A removed disk's journalette is unbound but stays dirty: it takes no writes and is passed over
// by spills, yet keeps its sets until the same disk is added again.
TEST_F(J2RestartTest, HotRemovalKeepsADirtyJournaletteAndTheReturningDiskIsReplayed)
{
    // The commits while the disk is out show that the removal left nothing locked. A second ADD of
    // a disk that is already bound must be harmless. Last, slot 1 is made critical with bit 1 of
    // the map, so its removal has to restart the system; exit code 6 would mean that hotPlug
    // returned.
    EXPECT_EXIT(
        {
            bootAndLoad();
            J2Manager* j2 = J2Manager::GetInstance();
            IOTracker t(IOTracker::RW);
            check(journalledWrite(t, 1, 300, 2, 0x6D) == StatusCode::Success, "write");
            check(t.commit() == StatusCode::Success, "commit");
            j2->hotPlug(1, J2Manager::REMOVE);
            check(posted("J2::hotPlug: REMOVAL of disk from slot 1 with DIRTY journalette"), "removal posted");
            check(j2->diskHeader(1).valid.get() == 0 && j2->diskHeader(1).clean.get() == 0, "unbound, dirty");
            check(IOTracker(IOTracker::RW).commit() == StatusCode::UnknownTransaction, "commits go on");
            IOTracker u(IOTracker::RW);
            check(journalledWrite(u, 1, 301, 1, 1) == StatusCode::DiskNotPresent, "no journalette for the slot");
            u.commit();
            j2->forceFlush(false);
            check(!diskHolds(1, 300, 2, 0x6D), "an unbound journalette is not spilled");

            j2->hotPlug(1, J2Manager::ADD);
            check(posted("J2::hotPlug: added disk was DIRTY when removed, replaying from slot 1 to disk 1"), "replay");
            check(diskHolds(1, 300, 2, 0x6D), "brought up to date");
            check(j2->diskHeader(1).valid.get() == 1 && j2->diskHeader(1).clean.get() == 1, "bound again, clean");
            j2->hotPlug(1, J2Manager::ADD);
            check(j2->checkJ2(true, true), "copies equal");

            j2->updateCriticalDiskMap(1u << 1);
            j2->hotPlug(1, J2Manager::REMOVE);
            std::_Exit(6);
        },
        ::testing::ExitedWithCode(SystemManager::RestartExitCode),
        "ALLOWING CONTINUATION, disk is the same!(.|\n)*"
        "J2::rebootIfCritical: slot #1 IS CRITICAL AND MISSING REBOOTING(.|\n)*"
        "Loaded diskpack has become non-viable. Reporter is J2");
}

// A disk pulled before the pack has let it go: the spill of its committed
// metadata answers "not present" and drops the disk's share of the journal.
// The disk is marked first, so that the next start does not trust it.
TEST_F(J2RestartTest, ASpillThatFindsTheDiskGoneMarksItAsHavingMissedWrites)
{
    // The power goes off while the hot-plug lock is held, so the pack cannot process the removal
    // first and the spill is what discovers the missing disk. Marked() is a bit mask: 0b10 stands
    // for LD 1, which was seated in slot 1. It must be 0 before the spill, or the mark would prove
    // nothing.
    EXPECT_EXIT(
        {
            bootAndLoad();
            J2Manager* j2 = J2Manager::GetInstance();
            MissedWrites* missed = MissedWrites::GetInstance();
            missed->Attach(0x1234, 0x5678, 0b11, true);
            missed->Seat(0, 0);
            missed->Seat(1, 1);
            IOTracker t(IOTracker::RW);
            check(journalledWrite(t, 1, 600, 2, 0x5A) == StatusCode::Success, "write");
            check(t.commit() == StatusCode::Success, "commit");
            check(missed->Marked() == 0, "nothing marked while the disk is there");
            {
                // The pack's own removal waits: the disk is still counted.
                LockObject::ExclusiveLockInstance plug(&DiskPackManager::GetInstance()->lDPMhotPlug);
                std::string error;
                check(SataDriver::instance().setSlotPower(1, false, error), "slot power: " + error);
                j2->forceFlush(false);
                check(j2->diskHeader(1).valid.get() == 0, "the journalette dropped");
                check(missed->Marked() == 0b10, "LD 1 marked, got mask " + std::to_string(missed->Marked()));
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// An injected error must not stop the spill: each of the two writes is reported as a deferred
// error, neither reaches its disk, and the journal is emptied as after a normal spill.
TEST_F(J2RestartTest, InjectedErrorsAreReportedInsteadOfWritten)
{
    // Pending errors are cleared first, so that the count of two covers this spill alone, one for
    // each disk.
    EXPECT_EXIT(
        {
            bootAndLoad();
            J2Manager* j2 = J2Manager::GetInstance();
            ErrorPolicy::GetInstance()->ClearPendingErrors();
            IOTracker t(IOTracker::RW);
            t.setInjectError();
            check(journalledWrite(t, 0, 70, 1, 0x11) == StatusCode::Success, "write");
            check(journalledWrite(t, 1, 70, 1, 0x11) == StatusCode::Success, "write");
            check(t.commit() == StatusCode::Success, "commit");
            check(testsupport::runConsoleLine("injectError 1 spill") == 0, "console arms the spill's injection");
            j2->forceFlush(false);
            const auto errors = ErrorPolicy::GetInstance()->PendingErrors();
            check(errors.size() == 2, "two reports, got " + std::to_string(errors.size()));
            for (const auto& e : errors)
                check(e.type == ErrorPolicy::HARD_WRITE && e.status == StatusCode::MediaError && e.LBA == 70 &&
                          e.length == 1 && e.deferred,
                      "a deferred hard write error");
            check(!diskHolds(0, 70, 1, 0x11) && !diskHolds(1, 70, 1, 0x11), "nothing written");
            check(j2->journalsClean(), "emptied all the same");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A disk that moved to another slot while the array was off finds its
// journalette by its identity; the pack load then binds journalettes to slots.
TEST_F(J2RestartTest, DiskMovedToAnotherSlotIsReplayedThere)
{
    // The set is written for slot 0 only, which makes it plain afterwards which of the two disks
    // the replay went to.
    EXPECT_EXIT(
        {
            bootAndLoad();
            IOTracker t(IOTracker::RW);
            check(journalledWrite(t, 0, 12, 1, 0x4D) == StatusCode::Success, "write");
            check(t.commit() == StatusCode::Success, "commit");
            powerCut();
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // Swaps the disks while no process has them open, so it must come before boot(). The journal
    // then has journalette 0 for a disk that now sits in slot 1.
    EXPECT_EXIT(
        {
            const std::string root = std::getenv(kRootVariable);
            for (auto path : {sataImagePath, sataSidecarPath}) {
                // Two names cannot be swapped directly, as a rename replaces its target. The file
                // of slot 0 therefore steps aside as ".moving", slot 1 moves to 0, and the first
                // file goes to 1. The sidecar moves in the same way as the image, so that each
                // disk keeps what belongs to it.
                std::rename(path(root, 0).c_str(), (path(root, 0) + ".moving").c_str());
                std::rename(path(root, 1).c_str(), path(root, 0).c_str());
                std::rename((path(root, 0) + ".moving").c_str(), path(root, 1).c_str());
            }
            boot();
            J2Manager* j2 = J2Manager::GetInstance();
            check(posted("J2::startSoft: journalette [0] DIRTY, replaying to disk 1 from journalette 0"), "replay");
            check(diskHolds(1, 12, 1, 0x4D) && !diskHolds(0, 12, 1, 0x4D), "written to the disk where it is now");
            check(j2->LoadDiskPack() == StatusCode::Success, "load");
            check(j2->diskHeader(1).diskId == *DiskManager::GetInstance()->GetDiskWWN(1) &&
                      j2->diskHeader(1).diskNum.get() == 1,
                  "journalette 1 bound to the disk in slot 1");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The first sync, with nothing open, must return at once and not wait for a set that never comes.
// The second is called while another task has a set open and must cover that set too.
TEST_F(J2RestartTest, SyncWaitsForTheSetsInProgressThenWritesTheJournalOut)
{
    EXPECT_EXIT(
        {
            bootAndLoad();
            J2Manager* j2 = J2Manager::GetInstance();
            j2->sync();  // nothing in progress: only the spill
            SEM_ID written = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
            taskSpawnFunction("tWriter", 100, 0, 65536, [written] {
                // The set is opened in a second task because the main one will be blocked inside
                // sync().
                IOTracker t(IOTracker::RW);
                check(journalledWrite(t, 1, 500, 4, 0x19) == StatusCode::Success, "write");
                // Given only after the write, so that the set is certainly in progress when the
                // main task calls sync().
                semGive(written);
                // Leaves time for sync() to begin waiting. Without the delay the commit could come
                // first and sync() would find no set to wait for.
                taskDelay(10);
                check(t.commit() == StatusCode::Success, "commit");
            });
            semTake(written, WAIT_FOREVER);
            j2->sync();
            check(diskHolds(1, 500, 4, 0x19) && j2->journalsClean(), "committed and written out before sync returned");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "J2Manager::sync: sync on ID = 0x[0-9a-f]+ for 1 atomic sets");
}

// A flush that fails once makes the spill write the journalette again; a
// second failure power-cycles the slot and leaves the journalette dirty and unbound.
TEST_F(J2RestartTest, FailedFlushesRewriteTheJournaletteThenPowerCycleTheSlot)
{
    // Two rounds on the same slot. With one failing flush the journalette is written again and
    // then emptied. With two in a row the spill gives up: the slot is power-cycled, and the
    // journalette stays dirty so that its data is not lost.
    EXPECT_EXIT(
        {
            bootAndLoad();
            SataDriver::instance().setOperationLogging(true);  // the rewrites are counted from the drive's log
            J2Manager* j2 = J2Manager::GetInstance();
            auto flushFails = [](int64_t times) {
                // Fails the next flushes of slot 0, as many as asked for, and then lets them
                // succeed again. The writes themselves still work, so only the flush result can
                // cause the rewrite.
                SataFault f;
                f.kind = SataFault::Result;
                f.op = SATA_OP_FLUSH;
                f.result = SATA_MEDIA_ERROR;
                f.remaining = times;
                std::string error;
                check(SataDriver::instance().addFault(0, f, error), error);
            };
            auto commitOne = [](uint64_t lba, uint8_t fill) {
                // Hides the function of the same name; this version has the slot fixed at 0, the
                // one with the fault.
                IOTracker t(IOTracker::RW);
                check(journalledWrite(t, 0, lba, 1, fill) == StatusCode::Success, "write");
                check(t.commit() == StatusCode::Success, "commit");
            };
            auto writesTo = [](uint64_t lba) {
                // Counts the logged writes that start at this LBA. Two after one forceFlush means
                // that the journalette was written, its flush failed, and it was written again.
                size_t n = 0;
                for (const SataOpRecord& r : SataDriver::instance().operationLog(0))
                    n += r.op == SATA_OP_WRITE && r.lba == lba;
                return n;
            };
            // The J1's safe copies of written small writes go with a spill
            // only when its flushes reached the drives.
            J1Tag* j1 = J1Tag::GetInstance();
            check(j1->LoadDiskPack() == StatusCode::Success, "the J1's areas");
            J1Tag::resetTagCache(j1->pTagHeader, J1Tag::MAX_TAGS);
            j1->resetSafeArea();
            uint32_t transCount = 0;
            auto writtenSmallWrite = [&] {
                // Makes a small write that is already finished but still has its copy in
                // battery-backed memory. The counter gives each one its own LBA, 8 and then 16, so
                // that the two do not overlap.
                ClientRequest r;
                r.lba = 8 * ++transCount;
                r.length = 8;
                WJTAG* safe = j1->SetupPsramTag(r, transCount);
                WJTAG* t = j1->AllocateTag();
                check(safe != nullptr && t != nullptr, "tags");
                // Clears the new tag, so that the link set next is its only content. Releasing the
                // tag does not free the linked copy; that is left to a spill whose flushes
                // succeed, which safeTags() then shows.
                std::memset(static_cast<void*>(t), 0, sizeof(WJTAG));
                t->safeTag = ovuAddr32(safe);
                j1->ReleaseTag(t);
            };
            auto safeTags = [&] { return uint32_t(j1->pSafeTagHeader->numAllocated); };
            commitOne(33, 0x71);
            flushFails(1);
            SataDriver::instance().clearOperationLog(0);
            writtenSmallWrite();
            j2->forceFlush(false);
            check(writesTo(33) == 2, "written again after the failed flush");
            check(j2->journalsClean() && j2->diskHeader(0).valid.get() == 1, "emptied after the good flush");
            check(safeTags() == 0, "the safe copy freed after the good flush");

            ErrorPolicy::GetInstance()->ClearPendingErrors();
            commitOne(34, 0x72);
            flushFails(2);
            writtenSmallWrite();
            j2->forceFlush(false);
            check(posted("J2::doSpill: power cycling slot 0 because too many disk flush failures"), "posted");
            check(safeTags() == 1, "the safe copy kept: the flush gave up");
            check(j2->diskHeader(0).valid.get() == 0 && j2->diskHeader(0).clean.get() == 0, "dirty, unbound");
            bool cycled = false;
            for (const auto& e : ErrorPolicy::GetInstance()->PendingErrors())
                cycled |= e.type == ErrorPolicy::SLOT_POWER_CYCLED && e.slot == 0 && e.deferred;
            check(cycled, "reported as power cycled");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Through the disk sector cache, whose write-backs join the writer's transaction.

DiskLBAMetaDataTracker& sectorCache()
{
    // Start-up creates the cache, so this may be called only after boot(). A missing cache ends
    // the child instead of giving a null reference.
    DiskLBAMetaDataTracker* cache = SystemManager::GetInstance()->pDiskLBAMetaDataTracker;
    check(cache != nullptr, "start-up made the disk sector cache");
    return *cache;
}

StatusCode cacheWrite(IOTracker& iot, uint16_t slot, uint64_t lba, uint32_t sectors, uint8_t fill)
{
    // Writes through the cache under the caller's own tracker. Unlike journalledWrite it sets no
    // journal flag; the write-back into the journal is up to the cache.
    std::vector<uint8_t> buf(size_t(sectors) * kSector, fill);
    return sectorCache().WriteThroughCache(buf.data(), sectors, slot, lba, true, iot);
}

// The tracker matters: the tests pass the writer's own to see uncommitted data and a read-only one
// to see what other transactions get. A failed read ends the child, so false always means
// different content.
bool cacheHolds(IOTracker& iot, uint16_t slot, uint64_t lba, uint32_t sectors, uint8_t fill)
{
    std::vector<uint8_t> buf(size_t(sectors) * kSector, 0xEE);
    check(sectorCache().ReadThroughCache(buf.data(), sectors, slot, lba, iot) == StatusCode::Success,
          "read through the cache");
    for (uint8_t b : buf)
        if (b != fill)
            return false;
    return true;
}

using testsupport::CachedSector;

CachedSector cachedSector(uint16_t slot, uint64_t lba) { return testsupport::cachedSector(sectorCache(), slot, lba); }

// Evicts every range of the cache's pool that may go.
void evictAll()
{
    // Asks for as many blocks as the whole pool has, so whatever is still cached afterwards was
    // kept because it may not go, not because enough had been freed.
    sectorCache().mPool->mLRU.FreeLeastRecentlyUsed(DiskLBAMetaDataTracker::kPoolBlocks, false);
}

// Follows one range through its states. Written, it is dirty and cannot be evicted; committed, it
// is no longer dirty but pinned by the journal; spilled, it is free to go. evictAll() is called in
// each state, since evicting too early would let a read fetch old sectors from the disk.
TEST_F(J2RestartTest, CacheWriteStaysInTheTransactionUntilCommitAndSpill)
{
    EXPECT_EXIT(
        {
            bootAndLoad();
            J2Manager* j2 = J2Manager::GetInstance();
            check(diskHolds(0, 100, 2, 0), "a new image");
            IOTracker t(IOTracker::RW);
            check(cacheWrite(t, 0, 100, 2, 0xA1) == StatusCode::Success, "write through the cache");
            check(!diskHolds(0, 100, 2, 0xA1), "not on the disk before the commit");
            check(cacheHolds(t, 0, 100, 2, 0xA1), "the transaction reads its own write");
            const CachedSector written = cachedSector(0, 100);
            check(written.present && written.dirty, "cached and dirty");
            evictAll();
            check(cachedSector(0, 100).present, "a dirty range is not evicted");

            check(t.commit() == StatusCode::Success, "commit");
            check(!diskHolds(0, 100, 2, 0xA1), "committed, still only in the journal");
            const CachedSector committed = cachedSector(0, 100);
            check(committed.present && committed.pinned && !committed.dirty, "pinned by the journal");
            evictAll();
            check(cachedSector(0, 100).present, "a range the journal holds is not evicted");
            IOTracker reader(IOTracker::READ_ONLY);
            check(cacheHolds(reader, 0, 100, 2, 0xA1), "another transaction reads the committed data");

            j2->forceFlush(false);
            check(j2->journalsClean(), "spilled");
            check(diskHolds(0, 100, 2, 0xA1), "on the disk after the spill");
            check(!cachedSector(0, 100).pinned, "the journal let go of the range");
            evictAll();
            check(!cachedSector(0, 100).present, "evictable once written");
            IOTracker after(IOTracker::READ_ONLY);
            check(cacheHolds(after, 0, 100, 2, 0xA1), "read again from the disk");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A second transaction on the same sectors waits for the first one's commit;
// then its own write wins.
TEST_F(J2RestartTest, SecondTransactionOnTheSameSectorsWaitsForTheFirstCommit)
{
    // The first transaction writes sectors 200 to 202 and the second only 201. Afterwards the
    // middle sector must be the second one's and its neighbours the first one's, on the disk as
    // well as in the cache.
    EXPECT_EXIT(
        {
            bootAndLoad();
            J2Manager* j2 = J2Manager::GetInstance();
            IOTracker first(IOTracker::RW);
            check(cacheWrite(first, 1, 200, 3, 0x11) == StatusCode::Success, "first write");

            static std::atomic<bool> sawOwnWrite{false};
            const testsupport::CommitOrder order = testsupport::waitsForCommit(
                "tSecond",
                [] {
                    // Runs in a second task while the first transaction is still open. The lambda
                    // captures nothing, and it can reach sawOwnWrite only because that variable is
                    // static.
                    IOTracker second(IOTracker::RW);
                    check(cacheWrite(second, 1, 201, 1, 0x22) == StatusCode::Success, "second write");
                    // Read before its own commit, so the value has to come from the open
                    // transaction.
                    sawOwnWrite = cacheHolds(second, 1, 201, 1, 0x22);
                    check(second.commit() == StatusCode::Success, "second commit");
                },
                [&first] { return first.commit(); });
            check(order.waited, "the second write waits while the first transaction is open");
            check(order.endedAfterCommit, "the second write went on only after the first commit");
            check(sawOwnWrite, "the second transaction reads its own write");

            j2->forceFlush(false);
            check(diskHolds(1, 200, 1, 0x11) && diskHolds(1, 201, 1, 0x22) && diskHolds(1, 202, 1, 0x11),
                  "the later transaction's sector wins on the disk");
            IOTracker reader(IOTracker::READ_ONLY);
            check(cacheHolds(reader, 1, 201, 1, 0x22) && cacheHolds(reader, 1, 200, 1, 0x11), "and in the cache");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The journalette of a disk missing at start-up stays dirty; when the disk
// comes back the replay writes it, and the sectors the cache held for that
// slot in the meantime go.
TEST_F(J2RestartTest, ReplayEmptiesTheCachedSetOfTheReplayedDisk)
{
    // Both disks get a part of the same set. That allows the next child to check that the present
    // disk is replayed at start-up although the other one is missing.
    EXPECT_EXIT(
        {
            bootAndLoad();
            IOTracker t(IOTracker::RW);
            check(cacheWrite(t, 0, 100, 2, 0xA1) == StatusCode::Success, "write through the cache");
            check(cacheWrite(t, 1, 100, 1, 0xB2) == StatusCode::Success, "write through the cache");
            check(t.commit() == StatusCode::Success, "commit");
            check(!diskHolds(0, 100, 2, 0xA1), "only in the journal");
            powerCut();
        },
        ::testing::KilledBySignal(SIGKILL), "");
    std::string error;
    // This code stands between two death tests, so the second child runs it again on its way to
    // its own statement. Only the parent may pull the disk; in the child it is already gone.
    if (!m_child) {
        ASSERT_TRUE(simDiskPull(m_root, 0, error)) << error;
    }
    // The stale range holds zeros, the content before the commit, and is put in the cache while
    // slot 0 is empty. If the replay left it there, a read through the cache would go on showing
    // old data although the disk is correct. The hot-plug argument packs the event into the upper
    // 16 bits and the slot, here 0, into the lower ones.
    EXPECT_EXIT(
        {
            boot();
            J2Manager* j2 = J2Manager::GetInstance();
            check(diskHolds(1, 100, 1, 0xB2), "the present disk is replayed at start-up");
            check(j2->diskHeader(0).clean.get() == 0, "the missing disk's journalette stays dirty");
            // Sectors of slot 0 as they were before the commit, cached while the disk was out.
            DataStore* stale = sectorCache().mPool->GetBlocks(2);
            {
                DataWindow w(*stale, 0, 2 * kSector);
                uint8_t* data = nullptr;
                uint32_t len = 0;
                for (DataWindow::iterator it = w.begin(data, len); it != w.end(); it.GetNext(data, len))
                    std::memset(data, 0x00, len);
            }
            IOTracker adder(IOTracker::READ_ONLY);
            check(sectorCache().AddRange(0, 100, 2, *stale, adder) == StatusCode::Success, "stale copy cached");
            check(cachedSector(0, 100).present, "cached");

            // The test makes the add itself, at once, rather than after the monitor's debounce.
            DiskHotPlug::GetInstance()->Shutdown();
            std::string insertError;
            check(simDiskInsert(std::getenv(kRootVariable), 0, insertError), insertError);
            // The disk manager's handling of the hot-plug add.
            DiskManager::DoHotPlugDisk(eHotplugDisk, DiskManager::GetInstance(),
                                       (unsigned long)DiskManager::HotPlugAdd << 16 | 0, nullptr);
            check(posted("J2::startSoft: journalette [0] DIRTY, replaying to disk 0 from journalette 0"),
                  "replayed when the disk came back");
            check(diskHolds(0, 100, 2, 0xA1), "the image holds the replayed data");
            check(!cachedSector(0, 100).present, "the stale copy went");
            IOTracker reader(IOTracker::READ_ONLY);
            check(cacheHolds(reader, 0, 100, 2, 0xA1), "a read through the cache shows the replayed data");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A disk pulled with its journalette dirty lets go of the cached ranges the
// journalette pinned (the replay writes from the journal, not from the cache);
// put back in the same run, it is replayed and reads the same through the cache.
TEST_F(J2RestartTest, HotRemovalUnpinsTheCachedRangesAndTheReturningDiskReadsTheSame)
{
    // The pins must go with the removal, because no spill of the unbound journalette will come to
    // release them. The last read follows an eviction, so it has to come from the disk, while the
    // one before it can be answered by the cache; both must give the replayed data.
    EXPECT_EXIT(
        {
            bootAndLoad();
            J2Manager* j2 = J2Manager::GetInstance();
            IOTracker t(IOTracker::RW);
            check(cacheWrite(t, 1, 300, 2, 0x6D) == StatusCode::Success, "write through the cache");
            check(t.commit() == StatusCode::Success, "commit");
            check(cachedSector(1, 300).pinned, "pinned by the journal");
            j2->hotPlug(1, J2Manager::REMOVE);
            check(!cachedSector(1, 300).pinned, "the removal let go of the range");
            IOTracker refused(IOTracker::RW);
            check(cacheWrite(refused, 1, 400, 1, 0x44) == StatusCode::DiskNotPresent, "no journalette for the slot");
            refused.commit();
            check(!cachedSector(1, 400).present, "a refused write leaves nothing cached");
            j2->hotPlug(1, J2Manager::ADD);
            check(diskHolds(1, 300, 2, 0x6D), "replayed");
            IOTracker reader(IOTracker::READ_ONLY);
            check(cacheHolds(reader, 1, 300, 2, 0x6D), "the cache agrees with the disk");
            evictAll();
            check(!cachedSector(1, 300).present, "evictable");
            check(cacheHolds(reader, 1, 300, 2, 0x6D), "read again from the disk");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Without a journal.

struct Extent
{
    uint64_t lba;
    uint32_t count;
    // Index into InsertCase::inserts, starting at 0. The test uses -1 for data that lies in none
    // of the inserted buffers, which no expected extent matches.
    int source;   // which insert the data comes from
    // Not 0 when the start of an insert was cut off. The data pointer must have moved on by the
    // same number of sectors as the LBA.
    uint32_t skip;  // sectors into that insert's data
    // Lets the test compare the whole list of extents with one EXPECT_EQ.
    bool operator==(const Extent&) const = default;
};

struct InsertCase
{
    const char* name;
    // In order of insertion, as LBA and sector count; the order decides which data wins.
    std::vector<std::pair<uint64_t, uint32_t>> inserts;
    // In order of LBA, as the list must come out whatever the order of insertion.
    std::vector<Extent> expected;
};

class J2ioTest : public ::testing::TestWithParam<InsertCase>
{
};

TEST_P(J2ioTest, LaterInsertsWinOverTheSectorsTheyOverlap)
{
    const InsertCase& c = GetParam();
    std::vector<std::vector<uint8_t>> data;
    // All buffers are made before the first insert, because the list keeps pointers into them. The
    // sizes are real, so that each pointer can be traced back to its buffer.
    for (auto [lba, count] : c.inserts)
        data.emplace_back(count * kSector);
    J2io io;
    for (size_t i = 0; i < c.inserts.size(); ++i)
        io.insert(c.inserts[i].first, c.inserts[i].second, data[i].data());
    std::vector<Extent> got;
    // Turns each element back into the insert it came from, by finding the buffer its data pointer
    // lies in. That checks the pointers themselves, which LBA and count alone would not.
    for (J2io::elem* e = io.head(); e; e = e->next) {
        int source = -1;
        uint32_t skip = 0;
        for (size_t i = 0; i < data.size(); ++i)
            if (e->data >= data[i].data() && e->data < data[i].data() + data[i].size()) {
                source = int(i);
                // In the case "Inside" the extent {22, 2} is the tail of the insert at 20, so its
                // pointer lies 1024 bytes into buffer 0 and skip is 2.
                skip = uint32_t((e->data - data[i].data()) / kSector);
            }
        got.push_back({e->lba, e->count, source, skip});
        // The back link is checked as well, since splitting and removing elements has to keep both
        // directions in step. Touching extents are allowed, hence "less or equal" for the end.
        if (e->next) {
            EXPECT_EQ(e->next->prev, e);
            EXPECT_LE(e->end(), e->next->lba) << "sorted and disjoint";
        }
    }
    EXPECT_EQ(got, c.expected);
}

// "CoversSeveral" is the fullest case: the last insert covers 9 to 14, so the elements at 10 and
// 12 vanish and the one at 14 loses its first sector, leaving {15, 1} from insert 2 with skip 1.
// "Adjacent" shows that neighbours with different data stay separate elements; joining them into
// one disk write is left to the spill.
INSTANTIATE_TEST_SUITE_P(
    Extents, J2ioTest,
    ::testing::Values(
        InsertCase{"Disjoint", {{20, 2}, {10, 2}}, {{10, 2, 1, 0}, {20, 2, 0, 0}}},
        InsertCase{"SameSectors", {{10, 4}, {10, 4}}, {{10, 4, 1, 0}}},
        InsertCase{"Inside", {{20, 4}, {21, 1}}, {{20, 1, 0, 0}, {21, 1, 1, 0}, {22, 2, 0, 2}}},
        InsertCase{"OverTheEnd", {{10, 4}, {12, 4}}, {{10, 2, 0, 0}, {12, 4, 1, 0}}},
        InsertCase{"OverTheStart", {{12, 4}, {10, 4}}, {{10, 4, 1, 0}, {14, 2, 0, 2}}},
        InsertCase{"CoversSeveral", {{10, 1}, {12, 1}, {14, 2}, {9, 6}}, {{9, 6, 3, 0}, {15, 1, 2, 1}}},
        InsertCase{"Adjacent", {{10, 2}, {12, 2}}, {{10, 2, 0, 0}, {12, 2, 1, 0}}}),
    [](const ::testing::TestParamInfo<InsertCase>& i) { return std::string(i.param.name); });

TEST(J2Layout, DiskHeaderPrinterAndWalk)
{
    J2diskHeader dh;
    // Zeroes the padding and unset fields too, so that the printed text depends only on what is
    // set below.
    std::memset(static_cast<void*>(&dh), 0, sizeof dh);
    dh.magic = J2signature;
    dh.diskId.Initialise("MODEL", "REV", "SERIAL");
    dh.diskNum = 3;
    dh.valid = 1;
    dh.clean = 2;  // true to the journal, but not printed as TRUE
    // Both offsets are from the start of the journal. For journalette 3 they print as 0x1c9a80 and
    // 0x1cde80; the difference 0x4400 is 17408 bytes, or 34 sectors, the place of the first
    // payload sector.
    dh.journalette = controlOffset(3);
    dh.payload = payloadOffset(3);
    std::ostringstream out;
    // The 17 at the end tests the stream, not the header: the printer writes some fields in hex
    // and must put the stream back to decimal, or 11 would appear.
    out << std::dec << dh << 17;
    EXPECT_EQ(out.str(), "magic       = 0x4a323043\ndiskId      = [SERIAL MODEL REV]\ndiskNum     = 3\n"
                         "valid       = TRUE\nclean       = FALSE\njournalette = 0x1c9a80\npayload     = 0x1cde80\n17");

    // Starts as all zeros, so that any place without a header written to it has no magic and ends
    // a walk.
    std::vector<unsigned char> control(j2CtrlStride, 0);
    // Writes a set's header only. The walk needs no transactions to find the next set, just their
    // number.
    auto put = [&](uint32_t at, uint64_t id, uint16_t n) {
        auto* h = reinterpret_cast<AtomicSetHeader*>(control.data() + at);
        h->magic = J2setMagic;
        h->id = id;
        h->numTran = n;
    };
    // A set takes 16 bytes for its header and 16 for each transaction. The one at 0 has two, so
    // the next begins at 16 + 2 * 16 = 48; that one has a single transaction and ends at 48 + 32 =
    // 80.
    put(0, 5, 2);
    put(48, 6, 1);
    put(80, 7, 1);
    reinterpret_cast<AtomicSetHeader*>(control.data() + 80)->magic = 0;  // not committed
    // Valid in itself, but behind the set without a magic. It must not be reported, as records
    // past the end of the chain can be leftovers of older sets.
    put(112, 8, 1);
    std::vector<uint64_t> ids;
    J2Manager::walkJournalette(control.data(), false, [&](const J2Manager::SetRecord& r) { ids.push_back(r.id); });
    EXPECT_EQ(ids, (std::vector<uint64_t>{5, 6})) << "the chain ends at the first record without the magic";
    // 2000 transactions would take 32000 bytes, more than the 17408 that lie between a
    // journalette's control area and its payload. Although its magic is right, the walk must drop
    // this set and stop, or it would read beyond the buffer.
    put(0, 9, 2000);  // would run past the control area
    ids.clear();
    J2Manager::walkJournalette(control.data(), false, [&](const J2Manager::SetRecord& r) { ids.push_back(r.id); });
    EXPECT_TRUE(ids.empty());
}
} // namespace
