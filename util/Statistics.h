#pragma once

// Value classes behind every manager's performance figures. They take no lock:
// the owner decides who updates and who prints them, and a printed figure may
// be momentarily inconsistent with another.

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <ostream>
#include <string>

namespace stats_detail {
// Position of the highest set bit, 0 for 0; at most 31 for 32-bit values.
inline uint32_t log2Bucket(uint32_t v) { return v == 0 ? 0 : 31u - static_cast<uint32_t>(__builtin_clz(v)); }
} // namespace stats_detail

// Durations in microseconds; bucket i counts 2^i <= s < 2^(i+1), bucket 0 also 0.
class PerfAccumulator {
public:
    PerfAccumulator() { Clear(); }

    void Clear()
    {
        count = 0;
        total = 0;
        minimum = 0xFFFFFFFFu;
        maximum = 0;
        for (uint32_t& b : buckets)
            b = 0;
    }

    void AddSample(uint32_t us)
    {
        ++buckets[stats_detail::log2Bucket(us)];
        if (us < minimum)
            minimum = us;
        if (us > maximum)
            maximum = us;
        ++count;
        total += us;
    }

    // maxUnits: units printed for total, minimum and maximum (0 and 1: one).
    void Dump(std::ostream& out, bool histogram, unsigned int maxUnits) const;

    uint32_t count;
    uint64_t total;
    uint32_t minimum;
    uint32_t maximum;
    uint32_t buckets[32];
};

// One line of a manager's "perf" report: its title and its timings.
struct TitledPerf {
    const char* title;
    PerfAccumulator* acc;
};

// Each title on its line and its figures (histograms unless brief); with
// reset, every one cleared and nothing printed.
void PerfInfoOf(std::ostream& out, std::initializer_list<TitledPerf> timings, bool brief, bool reset);

// Sizes in 512-byte sectors, logarithmic histogram; printed in bytes.
class DataAccumulator {
public:
    DataAccumulator() { Clear(); }

    void Clear()
    {
        count = 0;
        total = 0;
        minimum = ~0ull;
        maximum = 0;
        for (uint32_t& b : buckets)
            b = 0;
    }

    void AddSample(uint64_t sectors)
    {
        uint64_t v = sectors > 0xFFFFFFFFull ? 0xFFFFFFFFull : sectors;
        ++buckets[stats_detail::log2Bucket(static_cast<uint32_t>(v))];
        if (v < minimum)
            minimum = v;
        if (v > maximum)
            maximum = v;
        ++count;
        total += v;
    }

    void Dump(std::ostream& out, bool histogram) const;

    uint32_t count;
    uint64_t total;
    uint64_t minimum;
    uint64_t maximum;
    uint32_t buckets[32];
};

// Plain numbers; bucket i counts i * scale <= v < (i+1) * scale, bucket 31 also
// everything larger.
class LinearAccumulator {
public:
    explicit LinearAccumulator(uint32_t scale) : scaleFactor(scale == 0 ? 1 : scale) { Clear(); }

    // Keeps the scale factor.
    void Clear()
    {
        count = 0;
        total = 0;
        minimum = ~0ull;
        maximum = 0;
        for (uint32_t& b : buckets)
            b = 0;
    }

    void AddSample(uint64_t value)
    {
        uint64_t limited = value > 0xFFFFFFFFull ? 0xFFFFFFFFull : value;
        uint64_t index = limited / scaleFactor;
        ++buckets[index > 31 ? 31 : index];
        if (value < minimum)
            minimum = value;
        if (value > maximum)
            maximum = value;
        ++count;
        total += value;
    }

    void Dump(std::ostream& out, bool histogram) const;

    uint32_t count;
    uint64_t total;
    uint64_t minimum;
    uint64_t maximum;
    uint32_t buckets[32];
    uint32_t scaleFactor;
};

// A duration in microseconds in human units, e.g. 1Hrs:5Secs with units = 2.
class TimeDumper {
public:
    explicit TimeDumper(uint64_t us);

    uint64_t duration;
    uint32_t days;
    uint32_t hours;
    uint32_t minutes;
    uint32_t seconds;
    uint32_t milliseconds;
    uint32_t microseconds;
    uint32_t units; // how many non-zero units are printed at most
};

// Prints the first `units` non-zero parts joined by ":"; 0 prints 0us. The
// stream's format state is left as found.
std::ostream& operator<<(std::ostream& out, const TimeDumper& t);

// The local date of t in ctime's form, "Sun Dec 27 16:45:42 2026\n".
std::string ctimeText(time_t t);

// A byte count in binary units: 1536 prints 1.50KiB, 1023 prints 1023B.
class SizeDumper {
public:
    explicit SizeDumper(uint64_t bytes);

    // Truncated fraction of `decimals` digits, none below 1024 bytes. The
    // stream's format state is left as found.
    void dump(std::ostream& out, unsigned int decimals) const;

    uint64_t value;
    uint32_t shift;
};

// Base of statistics objects that remember when they were last cleared.
class Stats {
public:
    Stats();
    virtual ~Stats();

    void clear();

    time_t clearedAt;
};

std::ostream& PrintStatsTimes(std::ostream& out, const Stats& stats);
// count per whole second since cleared, e.g. "1.50KiB/s"; empty within the first second.
std::string PrintStatsRates(const Stats& stats, uint64_t count);

// Times its own lifetime into an accumulator and reports on coutTrace a single
// duration above the limit.
class PerfSamplerLimitForced {
public:
    PerfSamplerLimitForced(PerfAccumulator* acc, const char* msg, uint32_t limitUs);
    ~PerfSamplerLimitForced();
    PerfSamplerLimitForced(const PerfSamplerLimitForced&) = delete;
    PerfSamplerLimitForced& operator=(const PerfSamplerLimitForced&) = delete;

    PerfAccumulator* accumulator;
    uint64_t start; // time-base count at the start
    const char* message;
    uint32_t limit; // microseconds
};

// The same measurement for a sampler embedded in a longer-lived object: the
// owner sets `start` (getTimebase()) when the activity begins and calls stop().
class ManualPerfSamplerLimitForced {
public:
    ManualPerfSamplerLimitForced(PerfAccumulator* acc, const char* msg, uint32_t limitUs)
        : accumulator(acc), start(0), message(msg), limit(limitUs)
    {
    }

    void stop();

    PerfAccumulator* accumulator;
    uint64_t start;
    const char* message;
    uint32_t limit;
};
