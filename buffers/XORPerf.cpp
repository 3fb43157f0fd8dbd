/*
 * Times the window XOR operations and reports their throughput. The console handler runs four
 * benchmarks in turn; each one builds its windows, reads the time base, repeats one XOR over the
 * same buffers, then turns the elapsed time into a rate and a report on coutTrace. A failed XOR
 * ends its own benchmark with an error line in place of the report. The accumulator at the top is
 * printed or cleared separately and takes nothing from these runs.
 */
#include "buffers/XORPerf.h"

#include <sstream>
#include <vector>

#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "buffers/XOREngine.h"
#include "platform/OSWrappers.h"
#include "util/ConsoleCommand.h"
#include "util/Trace.h"

PerfAccumulator xorPerfAccumulator;

namespace {

ConsoleCommand xorPerfCommand("xorPerf", "Measures XOR performance with multiple different parameters",
                              xorPerfCommandHandler);

// n source windows, each over its own store of uncached blocks; the buffers are
// not filled: the XOR runs over whatever they hold.
class SourceWindows
{
public:
    explicit SourceWindows(uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i) {
            bool uncached = true;
            DataStore* store = new DataStore(kXorPerfBufferSize, uncached);
            m_stores.push_back(store);
            m_windows.push_back(new DataWindow(*store, 0, kXorPerfBufferSize));
        }
    }
    ~SourceWindows()
    {
        // Windows go before the stores they were built over. The stores are reference counted, so
        // they are given up with DecRef rather than deleted.
        for (DataWindow* w : m_windows)
            delete w;
        for (DataStore* s : m_stores)
            s->DecRef();
    }
    SourceWindows(const SourceWindows&) = delete;
    SourceWindows& operator=(const SourceWindows&) = delete;

    DataWindow** Windows() { return m_windows.data(); }

private:
    std::vector<DataStore*> m_stores;
    std::vector<DataWindow*> m_windows;
};

uint64_t elapsedSince(uint64_t t0)
{
    // The end time is read first, so that the timebase_us call is not counted in the measurement.
    const uint64_t now = getTimebase();
    const uint64_t perUs = timebase_us();
    // A time base of 0 ticks per microsecond yields 0 instead of a division by zero; xorPerfRate
    // then counts that as 1 us.
    return perUs == 0 ? 0 : (now - t0) / perUs;
}

void failed(bool twoD, StatusCode status)
{
    coutTrace << (twoD ? "2D XOR test failed, error = " : "XOR test failed, error = ") << status
              << std::endl;
}

}   // namespace

uint64_t xorPerfRate(uint32_t n, uint32_t repetitions, uint64_t elapsedUs)
{
    // A run too short for the time base still reports a rate.
    const uint64_t us = elapsedUs == 0 ? 1 : elapsedUs;
    // n is widened before multiplying: 4 sources at 50000 repetitions make 6553600000 bytes, more
    // than 32 bits hold.
    const uint64_t bytes = uint64_t{n} * repetitions * kXorPerfBufferSize;
    // Multiplying before dividing keeps the precision. Two sources, 50000 repetitions and 1000000
    // us give 3276800000 bytes, hence 3125 MiB/s. The product fits 64 bits while n * repetitions
    // stays below about 562 million.
    return bytes * 1000000ull / us / (1ull << 20);
}

std::string xorPerfReport(bool twoD, uint32_t n, uint32_t repetitions, uint64_t elapsedUs)
{
    const char* kind = twoD ? "2D " : "";
    std::ostringstream text;
    text << kind << "XOR test results for " << repetitions << " " << kind << "XORs of " << n
         << " source buffers of " << kXorPerfBufferSize << " bytes each:\n";
    text << "Total run time = " << TimeDumper(elapsedUs) << "\n";
    text << kind << "XOR rate = " << xorPerfRate(n, repetitions, elapsedUs) << "MiB/s\n";
    return text.str();
}

void measureXORPerf(uint32_t n, std::ostream& /*out*/, uint32_t repetitions)
{
    SourceWindows src(n);
    DataWindow dst(kXorPerfBufferSize, 0, kXorPerfBufferSize);
    // The clock starts after all windows exist, which keeps their allocation out of the result.
    const uint64_t t0 = getTimebase();
    for (uint32_t i = 0; i < repetitions; ++i) {
        const StatusCode status = XORWindow(dst, src.Windows(), n);
        if (status != StatusCode::Success) {
            failed(false, status);
            return;
        }
    }
    coutTrace << xorPerfReport(false, n, repetitions, elapsedSince(t0));
}

void measureXOR2DPerf(uint32_t n, std::ostream& /*out*/, uint32_t repetitions)
{
    SourceWindows src(n);
    // The same holder supplies the two destinations, row parity first and diagonal second.
    SourceWindows parity(2);
    DataWindow& row = *parity.Windows()[0];
    DataWindow& diagonal = *parity.Windows()[1];
    const uint64_t t0 = getTimebase();
    for (uint32_t i = 0; i < repetitions; ++i) {
        const StatusCode status =
            XOR2DWindow(row, diagonal, src.Windows(), n, kXorStripeBlockSize);
        if (status != StatusCode::Success) {
            failed(true, status);
            return;
        }
    }
    coutTrace << xorPerfReport(true, n, repetitions, elapsedSince(t0));
}

int xorPerfCommandHandler(int /*argc*/, char** /*argv*/, std::ostream& out)
{
    out << std::endl << "XOR speed test" << std::endl << "--------------" << std::endl;
    measureXORPerf(2, out);
    measureXORPerf(3, out);
    measureXORPerf(4, out);
    measureXOR2DPerf(4, out);
    // The benchmarks return nothing, so a failed one shows only in the trace and the command still
    // gives 0.
    return 0;
}

void XORPerfInfo(std::ostream& out, bool summary, bool reset)
{
    if (reset) {
        xorPerfAccumulator.Clear();
        return;
    }
    out << "XOR timings:" << std::endl;
    xorPerfAccumulator.Dump(out, !summary, 1);
}
