// Console lines of every registered command with random and oversized
// arguments, on a loaded pack with host data written through the map: each
// line ends within a bounded time, and afterwards the console answers, the
// host data reads back as written and the map checks clean. Words that stop
// or reset the array, or change data, the map or the disks on purpose, are
// left out, each with its reason. The seed is printed; OVU_CONSOLE_FUZZ_SEED
// replays it and OVU_CONSOLE_FUZZ_LINES raises the number of lines.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "MapWriteSupport.h"
#include "util/ConsoleCommand.h"

namespace {

using mapwrite::has;
using mapwrite::pattern;
using testsupport::childCheck;
using testsupport::childFail;

// Drives the console with generated lines in a child process and judges the array by what is left
// afterwards. The test picks the seed and the number of lines and hands them to consoleFuzzChild,
// which boots, writes two host ranges, takes its words from the command registry minus kLeftOut
// and runs one line after another. A single generator feeds the choice of words, the shapes and
// the arguments, so in the same build a seed replays its lines only while the registry and the
// tables stay as they are.
struct LeftOut
{
    const char* word;
    const char* reason;
};

// clang-format off
const LeftOut kLeftOut[] = {
    {"reboot", "resets the array"},
    {"shutdown", "stops the array"},
    {"standby", "puts the array in standby"},
    {"cycleStandby", "puts the array in standby"},
    {"setOvertemp", "halts the array for over-temperature"},
    {"readonly", "makes the disks read-only"},
    {"loop", "loops for good on purpose"},
    {"causeLongThread", "holds a thread on purpose"},
    {"causeLongZM", "holds the zone manager on purpose"},
    {"causeLongCATM", "holds the map on purpose"},
    {"flash", "sets start-up settings, the clear-disk one among them"},
    {"enableBgThreads", "switches the background threads"},
    {"psramBattery", "switches the battery-backed memory"},
    {"cycleDisk", "takes a disk out and back"},
    {"insertDisk", "changes the pack's disks"},
    {"removeDisk", "changes the pack's disks"},
    {"expungeDisk", "changes the pack's disks"},
    {"stressDisks", "runs disk load for a long time"},
    {"writeclt", "rewrites a map entry on purpose"},
    {"clearclt", "zeroes map entries on purpose"},
    {"formatFAT32", "lays a partition table and a file system over a LUN on purpose"},
    {"createGPT", "lays a partition table over a LUN on purpose"},
    {"clearClusterState", "frees a cluster on purpose"},
    {"addRun", "hands out clusters the bitmaps hold"},
    {"allocclusters", "takes free space on purpose"},
    {"addCMZone", "takes zones on purpose"},
    {"alloczones", "takes zones on purpose"},
    {"deallocateZone", "frees a zone in use on purpose"},
    {"corruptZIS", "damages the zone table on purpose"},
    {"relayout", "relays out a zone on purpose"},
    {"injectError", "injects faults"},
    {"apiError", "injects faults"},
    {"ioError", "injects faults"},
    {"writeReadTest", "writes test patterns into zones"},
    {"writeVerifyZM", "writes test patterns into the zone it names, the map's among them"},
    {"partialReadTest", "writes test patterns into zones"},
    {"testZoneData", "writes test patterns into zones"},
    {"testDRRecovery", "a self test that removes disks"},
    {"testRelayoutDR", "a self test that removes disks"},
    {"testRelayoutSR", "a self test that removes disks"},
    {"performPatchesDR", "a self test that patches zones"},
    {"performPatchesSR", "a self test that patches zones"},
    {"performRelayoutsSR", "a self test that relays out zones"},
    {"performRelayoutsDR", "a self test that relays out zones"},
    {"ZMPerf", "writes test data into zones"},
    {"psramPerf", "overwrites the journal in battery-backed memory"},
    {"xorPerf", "a long benchmark"},
    {"trace", "turns on traces that flood the rest of the run"},
    {"tracing", "turns on traces that flood the rest of the run"},
    {"help", "lists every command: long, and no arguments to parse"},
    {"findZIS", "reads every disk end to end: half a minute a line"},
};
// clang-format on

// Words tried without arguments only, until the fault their arguments meet is mended.
const LeftOut kArgumentsLeftOut[] = {
    {"findRecoveryBlocks", "a region size of 1 to 511 reads a twentieth of every disk a sector at a time"},
};

// A word found here stays among the words to try, but lineFor sends it bare.
bool argumentsLeftOut(const std::string& word)
{
    for (const LeftOut& l : kArgumentsLeftOut)
        if (word == l.word)
            return true;
    return false;
}

// A word found here never enters the list of words to try. The comparison is by exact spelling,
// upper and lower case told apart.
bool leftOut(const std::string& word)
{
    for (const LeftOut& l : kLeftOut)
        if (word == l.word)
            return true;
    return false;
}

// The fallback counts only when the variable is unset. Base 0 takes decimal, 0x and leading-zero
// octal, so 010 gives 8, and text that is no number gives 0, which as a line count runs no command
// at all.
unsigned envNumber(const char* name, unsigned fallback)
{
    const char* s = std::getenv(name);
    return s != nullptr ? unsigned(std::strtoul(s, nullptr, 0)) : fallback;
}

// One argument: a number of any base and size, a word the commands know, or text.
std::string argument(std::mt19937& rng, const std::vector<std::string>& words)
{
    // Edges of number parsing: the last value that fits 32 bits and the first that does not, the
    // same around 64 bits, 08, which looks octal but has no octal digit 8, a fraction and an
    // exponent. The rest are switches, quotes, a backslash and a printf format.
    static const char* const kWords[] = {"0", "1", "2", "3", "7", "-1", "0x0", "0x10", "0xFFFFFFFF", "4294967296",
                                         "0x7FFFFFFFFFFFFFFF", "18446744073709551615", "99999999999999999999999",
                                         "010", "08", "1.5", "1e9", "all", "verbose", "on", "off", "clear", "reset",
                                         "brief", "user", "meta", "continuous", "\"\"", "\"a b\"", "-", "--", "%s%n",
                                         "\\", "'"};
    // Cases 0 to 3 get one draw in ten each, the fixed words the other six.
    switch (rng() % 10) {
    case 0: return std::to_string(rng());
    // From -8 to 55: small indexes and a few negative ones.
    case 1: return std::to_string(int(rng() % 64) - 8);
    // words must not be empty, or the modulo divides by zero; the child checks for more than 50
    // before the first line.
    case 2: return words[rng() % words.size()];
    case 3: {
        std::string t(1 + rng() % 12, 'a');
        // Characters 33 to 126, printable and without the blank, so the text is not split into two
        // arguments at a space.
        for (char& c : t)
            c = char('!' + rng() % 94);
        // A lone quote is closed within its own argument and does not take in the arguments after
        // it.
        if (t.find('"') != std::string::npos)
            t += '"';
        return t;
    }
    default: return kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    }
}

// About one line in twenty carries one oversized argument, one in twenty a great many short ones,
// and the others a handful.
std::string lineFor(std::mt19937& rng, const std::string& word, const std::vector<std::string>& words)
{
    std::string line = word;
    // Drawn ahead of the test for bare words, so such a line uses up a number too; moving it would
    // change the lines a known seed gives.
    const unsigned shape = rng() % 20;
    if (argumentsLeftOut(word))
        return line;
    if (shape == 0)
        return line + " " + std::string(900 + rng() % 300, char('0' + rng() % 10));  // oversized
    // Without a zone it checks every zone, for tens of seconds.
    const unsigned least = word == "verifyRedundancy" ? 1 : 0;
    // 20 to 109 arguments for shape 1, otherwise 0 to 6, or 1 to 7 for verifyRedundancy.
    const unsigned args = shape == 1 ? 20 + rng() % 90 : least + rng() % 7;
    for (unsigned i = 0; i < args; ++i)
        line += " " + argument(rng, words);
    return line;
}

// Runs as the body of the death test and leaves through _Exit, never by returning, which
// EXPECT_EXIT would count as a failure.
void consoleFuzzChild(unsigned seed, unsigned lines)
{
    mapwrite::bootWithLun(true);
    struct Written
    {
        uint64_t first;
        uint32_t clusters;
    };
    // Clusters 0 to 31 and 1000 to 1015, read back one by one at the end against the same round 1
    // of the pattern.
    const Written written[] = {{0, 32}, {1000, 16}};
    for (const Written& w : written) {
        std::unique_ptr<ClusterPlan> plan(mapwrite::planOf(false, {{w.first, w.clusters}}));
        std::vector<uint8_t> data = pattern(w.first, 1, w.clusters);
        childCheck(mapwrite::writeThrough(*plan, data) == StatusCode::Success, "host data written");
    }
    cattest::settle();

    std::vector<std::string> words;
    // Holds the left-out words as well, so that kLeftOut can be checked against the registry.
    std::set<std::string> registered;
    for (ConsoleCommand* c : ConsoleCommandRegistry()) {
        registered.insert(c->Word());
        if (!leftOut(c->Word()))
            words.push_back(c->Word());
    }
    // Catches an entry whose command was renamed: the new name would no longer match and would be
    // run.
    for (const LeftOut& l : kLeftOut)
        childCheck(registered.count(l.word) != 0,
                   std::string("left out but not registered: ") + l.word);
    childCheck(words.size() > 50, "the commands to try");

    std::mt19937 rng(seed);
    for (unsigned n = 0; n < lines; ++n) {
        // Made on this thread and copied into the task, so the generator is used by one thread
        // only and the text is still at hand for the message if the line hangs.
        const std::string line = lineFor(rng, words[rng() % words.size()], words);
        // On a task of its own: a line that never ends is reported, not waited for.
        std::packaged_task<int()> run([line] { return testsupport::runConsoleLine(line); });
        // Taken before the move, after which run has no shared state left to give a future.
        std::future<int> done = run.get_future();
        std::thread runner(std::move(run));
        // Only the line's end counts. Its return code is not looked at, as a command may well
        // refuse random arguments.
        if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            std::fprintf(stderr, "seed %u: console line never ended: %s\n", seed, line.c_str());
            std::fflush(stderr);
            // The runner cannot be joined, and destroying a joinable std::thread would call
            // std::terminate. _Exit ends the process past both, with a code that differs from the
            // expected 0.
            std::_Exit(3);
        }
        runner.join();
    }

    std::string version;
    childCheck(testsupport::runConsoleLine("version", &version) == 0 && !version.empty(), "the console answers");
    for (const Written& w : written)
        for (uint32_t c = 0; c < w.clusters; ++c)
            childCheck(mapwrite::readCluster(w.first + c) == pattern(w.first + c, 1),
                       "host cluster " + std::to_string(w.first + c) + " as written, seed " + std::to_string(seed));
    // The report is judged by its text: either of the two strings in it fails the run.
    const std::string check = mapwrite::metacheck("ext catm");
    childCheck(!has(check, " CLT entry") && !has(check, "Error: "), "the map checks clean: " + check);
    std::_Exit(0);
}

class ConsoleFuzzTest : public mapwrite::MapWriteTest
{
protected:
    ConsoleFuzzTest() : MapWriteTest("consolefuzz") {}
};

TEST_F(ConsoleFuzzTest, RandomLinesOfEveryCommandLeaveTheArrayAnsweringAndTheDataAsWritten)
{
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    seed = envNumber("OVU_CONSOLE_FUZZ_SEED", seed);
    const unsigned lines = envNumber("OVU_CONSOLE_FUZZ_LINES", 300);
    // Printed before the child starts, so the seed is known however the child ends.
    std::printf("console mutation seed %u (OVU_CONSOLE_FUZZ_SEED replays it)\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_EXIT(consoleFuzzChild(seed, lines), ::testing::ExitedWithCode(0), "");
}

}  // namespace
