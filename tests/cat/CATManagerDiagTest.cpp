// What the CAT manager shows of itself on a loaded pack: "state catm" with the
// record's fields, "perf catm" with its timings and the chunk zeroing of a
// first write, its diagnostics with the context of a request in progress, and
// "catmcsvstats".

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "MapWriteSupport.h"
#include "cat/CATManager.h"
#include "host/HostRequest.h"
#include "include/HexPrint.h"
#include "support/ConsoleText.h"
#include "util/DiagnosticHandler.h"

namespace {

using mapwrite::bootWithLun;
using mapwrite::catm;
using mapwrite::kLun;
using testsupport::childCheck;

// Runs one console line, insists on its return code and hands back what it printed. The expected
// code defaults to 0, and the printed text goes into the failure message.
std::string console(const std::string& line, int expected = 0)
{
    std::string text;
    const int rc = testsupport::runConsoleLine(line, &text);
    childCheck(rc == expected, line + " returned " + std::to_string(rc) + ": " + text);
    return text;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One cluster written as the LUN block accessor writes, so that the map zeroes its first chunk.
void writeFirstCluster()
{
    // 4096 bytes are the 8 sectors of 512 that request.length names, so the write covers cluster 0
    // from LBA 0 and needs no old data.
    std::vector<uint8_t> bytes(4096, 0x3C);
    ClientRequest request;
    request.lun = kLun;
    request.lba = 0;
    request.length = 8;
    request.writeData = new DataStore(1, uint32_t(bytes.size()));
    uint8_t* data = nullptr;
    uint32_t len = 0;
    request.writeData->begin(0, data, len);
    std::memcpy(data, bytes.data(), bytes.size());
    childCheck(catm().LockAndWriteData(request) == StatusCode::Success, "first cluster written");
    // The pointer is tested again because the write may have taken the store and cleared it; a
    // store still here holds the reference from the new above.
    if (request.writeData != nullptr)
        request.writeData->DecRef();
}

// The line of the timing titled `title` that follows it: its samples, or "(no samples)".
std::string figuresAfter(const std::string& text, const std::string& title)
{
    const size_t at = text.find(title);
    childCheck(at != std::string::npos, "perf shows " + title + ": " + text);
    // The figures are on the line below the title. For "T:\n(no samples)\n" the title is at 0 and
    // its newline at 2, so from is 3; the next newline is at 15 and the 12 characters between are
    // returned.
    const size_t from = text.find('\n', at) + 1;
    return text.substr(from, text.find('\n', from) - from);
}

class CATManagerDiagTest : public mapwrite::MapWriteTest
{
protected:
    CATManagerDiagTest() : MapWriteTest("catmdiag") {}
};

// Body of a death test child. The order matters: the state is read first, then one write gives the
// timings something to show, and the reset comes last because it clears those samples.
void stateAndPerfChild()
{
    bootWithLun(true);
    std::ostringstream crc;
    uint32_t stored = 0;
    // The checksum is taken from the loaded record itself, so the expected text follows whatever
    // record the boot made. The copy by memcpy needs no alignment at that offset.
    std::memcpy(&stored, catm().record() + CATManager::kOffCRC, 4);
    crc << HexPrint(stored, 2);

    const std::string state = console("state catm");
    // Comparing the position with 0 ties the heading to the very start of the output, which has()
    // would not do.
    childCheck(state.find("CAT MANAGER INFORMATION\n-----------------------\n") == 0, "heading and rule: " + state);
    childCheck(has(state, "\nCATManager: size = 40 CRC = " + crc.str() + " version = 2\n maxLba = 0x00000000ffffff77\n"),
               "the record's fields: " + state);
    childCheck(has(state, "CAT Lookup Table Information:") && has(state, "State output complete"),
               "the lookup table's dump follows");
    childCheck(has(console("state list"), "catm = CAT MANAGER INFORMATION"), "state lists catm");
    childCheck(has(console("perf list"), "catm = CATManager Perf info"), "perf lists catm");

    writeFirstCluster();
    const char* titles[] = {"CATM ReadData timings:", "CATM ReadAhead timings:", "CATM WriteData timings:",
                            "CLT Chunk Zeroing timings:"};
    std::string perf = console("perf catm");
    childCheck(perf.find("CATManager Perf info\n") == 0, "perf heading: " + perf);
    // The heading sits at position 0, so the first title must already lie beyond it. Each title
    // found then becomes the lower bound for the next, which proves the order as well as the
    // presence.
    size_t last = 0;
    for (const char* t : titles) {
        const size_t at = perf.find(t);
        childCheck(at != std::string::npos && at > last, std::string(t) + " in order: " + perf);
        last = at;
    }
    // No operation records reads or read-ahead; the write and its chunk zeroing were timed.
    childCheck(figuresAfter(perf, "CATM ReadData timings:") == "(no samples)", "reads untimed");
    childCheck(has(figuresAfter(perf, "CATM WriteData timings:"), " Samples="), "the write timed: " + perf);
    childCheck(has(figuresAfter(perf, "CLT Chunk Zeroing timings:"), " Samples="), "the zeroing timed: " + perf);
    childCheck(has(perf, "1us 16u 256u"), "the long form has histograms");
    childCheck(!has(console("perf catm -s"), "1us 16u 256u"), "the short form has none");

    childCheck(has(console("perf catm -r"), "Performance info output complete"), "reset");
    // The text is fetched again, since the copy above was taken before the reset and still holds
    // the samples.
    perf = console("perf catm");
    for (const char* t : titles)
        childCheck(figuresAfter(perf, t) == "(no samples)", std::string(t) + " cleared: " + perf);
    // Leaves at once with the code the parent expects, running no destructors of static objects
    // and no exit handlers of the booted system.
    std::_Exit(0);
}

TEST_F(CATManagerDiagTest, StateShowsTheRecordAndPerfTimesWritesAndChunkZeroingUntilReset)
{
    EXPECT_EXIT(stateAndPerfChild(), ::testing::ExitedWithCode(0), "");
}

// Takes the same diagnostic three times: before a context exists, while one is alive and after its
// block has ended.
void diagnosticsChild()
{
    bootWithLun(true);
    // This request is never submitted. It only supplies fields for the contexts to print, so LUN 3
    // need not be the one that was booted.
    ClientRequest request;
    request.lun = 3;
    request.lba = 0x1234;
    request.length = 16;
    std::ostringstream expected;
    // The address and the transaction id differ from run to run, so the expected text is built
    // from this very request.
    expected << "CATManager::WriteData() context\nClientRequest = "
             << HexPrint(reinterpret_cast<uintptr_t>(&request), 3) << ", LUN = 3, LBA = 0x0000000000001234"
             << ", length = 16, transId = " << HexPrint(request.tracker.getID(), 3) << "\n\n";

    std::ostringstream none;
    DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(none, "CATManager");
    childCheck(has(none.str(), "These are the diags for the CATManager\n\nCATManager: size = 40 CRC = 0x"),
               "the diags dump the manager: " + none.str());
    childCheck(has(none.str(), "No DiagnosticContexts present"), "no request in progress");
    {
        // The context lives until the end of this block, and the diagnostic has to be generated
        // before that for the request to appear in it.
        CATMWriteDataContext context(request);
        std::ostringstream one;
        DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(one, "CATManager");
        childCheck(has(one.str(), expected.str()), "the write's context: " + one.str());
    }
    {
        CATMReadDataContext context(request);
        std::ostringstream shown;
        // The read context is printed directly, not through the diagnostics manager, so this part
        // checks just its own text.
        context.DisplayContext(shown);
        childCheck(shown.str().rfind("CATManager::ReadData() context\nClientRequest = 0x", 0) == 0,
                   "the read's heading: " + shown.str());
    }
    std::ostringstream after;
    DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(after, "CATManager");
    childCheck(has(after.str(), "No DiagnosticContexts present"), "the contexts left with their calls");

    // Prints nothing, whatever it is given.
    for (const char* line : {"catmcsvstats", "catmcsvstats 1 two"})
        childCheck(console(line).empty(), std::string(line) + " prints nothing");
    std::_Exit(0);
}

TEST_F(CATManagerDiagTest, DiagnosticsDumpTheManagerAndTheRequestsInProgress)
{
    EXPECT_EXIT(diagnosticsChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
