// Console lines one after another on one stream, as the serial console runs
// them: what a command leaves behind (a dump's hex base and zero fill, a
// background switch) and what the next one prints. The array starts with the
// background threads held ("nobgthreads"), so that the layout manager's gate
// is seen on the same start.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "platform/FlashConfigData.h"
#include "support/ConsoleText.h"
#include "system/SerialConsole.h"
#include "zone/LayoutManager.h"
#include "zone/RecoveryBlock.h"

using namespace regiontest;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the serial console prints for these lines, "Executing command" lines
// taken out (they carry the time), each command's output after a line
// "== <command line>".
std::string console(const std::vector<std::string>& commands)
{
    std::string input;
    for (const std::string& c : commands)
        input += c + "\n";
    std::istringstream in(input);
    std::ostringstream out;
    RunSerialConsole(in, out);
    std::string text;
    size_t next = 0;
    for (const std::string& line : testsupport::lines(out.str())) {
        if (line.rfind("Executing command '", 0) == 0)
            text += "== " + (next < commands.size() ? commands[next++] : std::string("?")) + "\n";
        else
            text += line + "\n";
    }
    return text;
}

// The output of the last command of a console() text.
std::string lastOutput(const std::string& text, const std::string& command)
{
    const size_t at = text.rfind("== " + command + "\n");
    return at == std::string::npos ? std::string() : text.substr(at + command.size() + 4);
}

// A character a terminal would act on rather than show.
bool hasControlBytes(const std::string& text)
{
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n') || c >= 0x7F)
            return true;
    return false;
}

TASK_ID task(const char* name) { return taskNameToId(name); }

// With "nobgthreads" the section-copy thread suspends itself at once, and
// the zone patch suspends the task that runs it; both go on once resumed.
void checkBackgroundGate(testsupport::ConsoleCapture& bootCapture)
{
    const TASK_ID copy = task("tRLThread0");
    check(copy != ERROR, "the copy thread runs");
    check(testsupport::waitUntil([copy] { return taskIsSuspended(copy) == TRUE; }, 120),
          "the copy thread suspends itself");
    const std::string booted = bootCapture.text();
    check(has(booted, "suspending tRLThread0 task"), "the copy thread says so");

    testsupport::ConsoleCapture capture;
    // A zone that does not exist: once past the gate the patch ends at its lookup.
    const TASK_ID patch = taskSpawnFunction("tPatchGate", 120, 0, 65536, [] {
        unsigned long zone = 99999;
        LayoutManager::GetInstance()->PatchZone(zone, false);
    });
    check(patch != ERROR, "the patch task");
    check(testsupport::waitUntil([patch] { return taskIsSuspended(patch) == TRUE; }, 120), "the patch suspends");
    std::string out;
    check(testsupport::runConsoleLine("enableBgThreads", &out) == 0 &&
              has(out, "Background threads can now be resumed"),
          "enableBgThreads: " + out);
    check(taskResume(patch) == OK && taskResume(copy) == OK, "both resumed");
    check(testsupport::waitUntil([patch] { return taskIdVerify(patch) != OK; }, 120), "the patch ran to its end");
    check(testsupport::waitUntil([copy] { return taskIsPended(copy) == TRUE; }, 120),
          "the copy thread waits for work again");
    const std::string said = capture.text();
    check(has(said, "suspending tPatchGate task"), "the patch says so:\n" + said);
    check(has(said, "Lookup of Zone to be repaired failed"), "the patch went on after the resume:\n" + said);
}

struct AfterDump
{
    const char* dump;
    const char* later;
    // In the later command's output, besides its being what it prints on its own.
    const char* says;
};

void childConsoleSequences()
{
    testsupport::ConsoleCapture* bootCapture = nullptr;
    packtest::bootOnRoot(std::getenv(kRootVariable), true, [&bootCapture] {
        FlashConfigData::GetInstance()->SetValueUint32("nobgthreads", 1);
        bootCapture = new testsupport::ConsoleCapture;
    });
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    check(!SystemManager::GetInstance()->allowBgThreads.load(), "background threads held");
    checkBackgroundGate(*bootCapture);
    delete bootCapture;

    // Regions 1 to 10 of logical disk 0 in use; a sector of region 3 looks
    // like a recovery block to the scan (an unknown version: one line for it).
    allocateCommitted(0, 10);
    {
        uint64_t lba = 0;
        check(manager()->GetLBA(lba, 0, 3, 0) == StatusCode::Success && lba > 9, "region 3's LBA");
        std::vector<uint8_t> sector(kSector, 0);
        put32(sector, 0, RecoveryBlock::Signature);
        put32(sector, 8, RecoveryBlock::CurrentVersion + 1);
        DataWindow w(1, kSector, 0, kSector);
        DataBuffer b{kSector, sector.data()};
        check(w.Write(b) == StatusCode::Success, "window filled");
        IOTracker rw(IOTracker::RW);
        check(DiskPackManager::GetInstance()->writeData(0, w, lba, rw) == StatusCode::Success &&
                  rw.commitIfDirty() == StatusCode::Success,
              "planted");
    }
    const AfterDump cases[] = {
        {"rmdump 0 2 0", "listRegionStatus 0 10", "Region 0:10 is allocated."},
        {"dumpld 0 2 0", "listRegionStatus 0 10", "Region 0:10 is allocated."},
        {"zmdump 0 0", "listRegionStatus 0 10", "Region 0:10 is allocated."},
        {"dmdump 0 0", "listRegionStatus 0 10", "Region 0:10 is allocated."},
        {"rmdump 0 2 0", "findRecoveryBlocks", "at LBA "},
        {"zmdump 0 0", "findRecoveryBlocks", "at LBA "},
        {"lockeddiags Z0IT", "listRegionStatus 0 10", "Region 0:10 is allocated."},
    };
    std::string failures;
    for (const AfterDump& c : cases) {
        const std::string name = std::string(c.dump) + ", then " + c.later + ": ";
        const std::string alone = lastOutput(console({c.later}), c.later);
        check(has(alone, c.says), name + "on its own:\n" + alone);
        // A dump may go to a trace rather than the command's stream.
        testsupport::ConsoleCapture traced;
        const std::string text = console({c.dump, c.later});
        const std::string dumped = text.substr(0, text.find("== " + std::string(c.later) + "\n"));
        if (hasControlBytes(dumped + traced.text()))
            failures += name + "the dump shows control bytes:\n" + dumped + "\n";
        const std::string after = lastOutput(text, c.later);
        if (after != alone)
            failures += name + "after the dump:\n" + after + "on its own:\n" + alone + "\n";
    }
    check(failures.empty(), failures);
    std::_Exit(0);
}

using ConsoleSequenceTest = RegionPackTest;

TEST_F(ConsoleSequenceTest, DumpsLeaveTheStreamAsFoundAndTheBackgroundSwitchHoldsTheLayoutThreads)
{
    EXPECT_EXIT(childConsoleSequences(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
