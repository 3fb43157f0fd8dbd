// What the CAT manager shows of itself: its part of "state" and "perf", its
// diagnostics handler with the contexts of reads and writes in progress, its
// verbose traces and "catmcsvstats".

#include <ostream>

#include "cat/CATManager.h"
#include "cat/MapHostCache.h"
#include "host/HostRequest.h"
#include "include/HexPrint.h"
#include "util/ConsoleCommand.h"
#include "util/Trace.h"

// Renders the CAT manager's state and timings as text. Dump prints the header fields of the CATM
// record, then hands the stream to the lookup table; the stream operator and the diagnostics
// function both go through it with verbose on. PerfInfo likewise prints the manager's own timings
// before the table's. Requests in progress show up through CATMRequestContext, which registers
// itself with the diagnostics handler when built.
Trace CATMTraceVRBHFlow("catmanager", "vrbh", "flow", false);
Trace CATMTraceVRBLFlow("catmanager", "vrbl", "flow", false);

DiagnosticHandler CATManagerDiagnosticsHandler(CATManagerDiags, "CATManager", 55);

namespace {

ConsoleCommand catmCsvStatsCommand("catmcsvstats", "Print CATM stats in csv format ",
                                   CATManager::csvStatsCommandHandler);

}  // namespace

void CATManager::Dump(std::ostream& out, bool verbose) const
{
    // Without a buffer this stream only holds format state. It keeps the hex, fill and width
    // changes made below from reaching the caller's later output.
    std::ios saved(nullptr);
    saved.copyfmt(out);
    if (mCATMRecord != nullptr) {
        // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32.
        // High 1 and low 0x10 give 0x100000010.
        const uint64_t maxLba = (uint64_t(field(kOffMaxLbaHigh)) << 32) | field(kOffMaxLbaLow);
        out << std::dec << std::endl
            << "CATManager: size = " << field(kOffSize) << " CRC = " << HexPrint(field(kOffCRC), 2)
            << " version = " << field(kOffVersion) << std::endl
            << " maxLba = " << HexPrint(maxLba, 3) << std::endl;
    }
    // The table's dump reads it and changes nothing.
    const_cast<CATLookupTable&>(mCLT).Dump(out, verbose);
    out << std::endl;
    // Comes after the table's dump, so format changes made there are undone too.
    out.copyfmt(saved);
}

std::ostream& operator<<(std::ostream& out, const CATManager& catm)
{
    catm.Dump(out, true);
    return out;
}

void CATManagerDiags(std::ostream& out)
{
    out << "These are the diags for the CATManager" << std::endl;
    CATManager::GetInstance()->Dump(out, true);
}

void CATManager::PerfInfo(std::ostream& out, bool brief, bool reset)
{
    PerfInfoOf(out,
               {{"CATM ReadData timings:", &mReadDataPerf},
                {"CATM ReadAhead timings:", &mReadAheadPerf},
                {"CATM WriteData timings:", &mWriteDataPerf}},
               brief, reset);
    mCLT.PerfInfo(out, brief, reset);
}

void CATLookupTable::PerfInfo(std::ostream& os, bool brief, bool reset)
{
    PerfInfoOf(os, {{"CLT Chunk Zeroing timings:", &chunkZeroingTimings}}, brief, reset);
}

int CATManager::csvStatsCommandHandler(int, char**, std::ostream&)
{
    return 0;
}

// The request is kept by pointer and DisplayContext reads its tracker through it, so the request
// must outlive the context.
CATMRequestContext::CATMRequestContext(const char* heading, ClientRequest& request)
    : mHeading(heading), mRequest(&request), mLun(request.lun), mLba(request.lba), mLength(request.length)
{
    CATManagerDiagnosticsHandler.RegisterContext(this);
}

void CATMRequestContext::DisplayContext(std::ostream& out)
{
    std::ios saved(nullptr);
    saved.copyfmt(out);
    // The address in full: 16 digits on this platform.
    out << mHeading << std::endl
        << "ClientRequest = " << HexPrint(reinterpret_cast<uintptr_t>(mRequest), 3) << ", LUN = " << std::dec << mLun
        << ", LBA = " << HexPrint(mLba, 3) << ", length = " << std::dec << mLength
        << ", transId = " << HexPrint(mRequest->tracker.getID(), 3) << std::endl
        << std::endl;
    out.copyfmt(saved);
}
