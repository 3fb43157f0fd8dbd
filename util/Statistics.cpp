/*
 * Prints the figures gathered by the accumulators, formats durations and byte counts for people,
 * and times stretches of code. A sampler takes one time-base reading at the start and one at the
 * end, converts the difference to microseconds and adds it to a PerfAccumulator, whose Dump later
 * prints it through TimeDumper. DataAccumulator does the same for sizes through SizeDumper. Stats
 * keeps the time of its last clearing, from which PrintStatsRates works out a rate per second.
 */
#include "util/Statistics.h"

#include <iomanip>
#include <sstream>

#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "util/Trace.h"

namespace {

// Format state that the printers leave as they found it.
class SavedFormat {
public:
    // The width is saved as well, since formatted output resets it to 0 after one field.
    explicit SavedFormat(std::ostream& o) : out(o), flags(o.flags()), precision(o.precision()), width(o.width()), fill(o.fill()) {}
    ~SavedFormat()
    {
        out.flags(flags);
        out.precision(precision);
        out.width(width);
        out.fill(fill);
    }

private:
    std::ostream& out;
    std::ios::fmtflags flags;
    std::streamsize precision;
    std::streamsize width;
    char fill;
};

// Indexed by SizeDumper's shift / 10. A 64-bit count needs a shift of 60 at most, so the seventh
// entry is the last one reachable.
const char* const kSizeUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "XiB"};

void startSummary(std::ostream& out)
{
    out << std::dec << std::setfill(' ');
    out.setf(std::ios::right, std::ios::adjustfield);
}

void printHistogram(std::ostream& out, const uint32_t (&buckets)[32])
{
    out << '\n';
    uint32_t top = 1;
    for (uint32_t b : buckets)
        if (b > top)
            top = b;
    // Each row halves the threshold of the one above, so bar heights are logarithmic. With a top
    // of 10 the rows are 10, 5, 2 and 1, and a bucket holding 4 is marked in the last two. There
    // are at most 25 rows.
    for (unsigned s = 0; s <= 24; ++s) {
        uint32_t level = top >> s;
        if (level == 0)
            break;
        out << std::setw(10) << level << '|';
        for (uint32_t b : buckets)
            out << (b >= level ? '#' : ' ');
        out << '\n';
    }
    out << "          +" << std::string(32, '-') << '\n';
    out << "           |   |   |   |   |   |   |   |  \n";
}

// One field of DataAccumulator's summary: a byte count in binary units.
void printBytes(std::ostream& out, uint64_t bytes) { SizeDumper(bytes).dump(out, 2); }

// The platform's calendar time (its real-time clock), in whole seconds.
time_t calendarNow()
{
    struct timespec ts = {};
    ovuClockGettime(OVU_CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

} // namespace

// The text ends in a newline in both cases, and PrintStatsTimes relies on that to separate its two
// times.
std::string ctimeText(time_t t)
{
    char buf[32];
    if (ctime_r(&t, buf) == nullptr)
        return "?\n";
    return buf;
}

// ---- accumulators ----

void PerfAccumulator::Dump(std::ostream& out, bool histogram, unsigned int maxUnits) const
{
    startSummary(out);
    // Without samples the average would divide by zero, and minimum still holds its all-ones start
    // value.
    if (count == 0) {
        out << "(no samples)\n\n";
        return;
    }
    // A maxUnits of 0 or 1 leaves the single unit that the TimeDumper constructor sets. The
    // average below does not use this and always shows one unit.
    auto timed = [maxUnits](uint64_t us) {
        TimeDumper t(us);
        if (maxUnits > 1)
            t.units = maxUnits;
        return t;
    };
    // The dumper restores the width it found, so a field's width also pads the
    // label after it.
    out << " Samples=" << std::setw(8) << count;
    out << " Total=" << std::setw(10) << timed(total);
    out << " Min=" << std::setw(6) << timed(minimum);
    out << " Av=" << std::setw(6) << TimeDumper(total / count);
    out << " Max=" << std::setw(6) << timed(maximum);
    // Clears the width restored after the last field, which would otherwise pad the newline.
    out.width(0);
    out << '\n';
    if (histogram) {
        printHistogram(out, buckets);
        out << "          1us 16u 256u 4m 65ms 1s 16s 268s\n";
    }
    out << '\n';
}

void PerfInfoOf(std::ostream& out, std::initializer_list<TitledPerf> timings, bool brief, bool reset)
{
    for (const TitledPerf& t : timings) {
        // With reset set, the loop only clears, so titles and figures are both skipped.
        if (reset) {
            t.acc->Clear();
            continue;
        }
        out << t.title << std::endl;
        t.acc->Dump(out, !brief, 1);
    }
}

void DataAccumulator::Dump(std::ostream& out, bool histogram) const
{
    startSummary(out);
    if (count == 0) {
        out << "(no samples)\n\n";
        return;
    }
    out << " Samples=" << std::setw(8) << count;
    out << " Total=" << std::setw(10);
    printBytes(out, total * 512);
    out << " Min=" << std::setw(6);
    printBytes(out, minimum * 512);
    out << " Av=" << std::setw(6);
    // The average is rounded down to whole sectors before it becomes bytes: 5 sectors over 2
    // samples give 2 sectors, printed as 1.00KiB.
    printBytes(out, total / count * 512);
    out << " Max=" << std::setw(6);
    printBytes(out, maximum * 512);
    out.width(0);
    out << '\n';
    if (histogram) {
        printHistogram(out, buckets);
        out << "           1  16  256  4K 65K  1M 16M 268M\n";
        out << "                       Sectors\n";
        out << '\n';
    }
    out << '\n';
}

void LinearAccumulator::Dump(std::ostream& out, bool histogram) const
{
    startSummary(out);
    if (count == 0) {
        out << "(no samples)\n\n";
        return;
    }
    out << " Samples=" << std::setw(8) << count;
    out << " Total=" << std::setw(10) << total;
    out << " Min=" << std::setw(6) << minimum;
    out << " Av=" << std::setw(6) << total / count;
    out << " Max=" << std::setw(6) << maximum;
    out << '\n';
    if (histogram) {
        printHistogram(out, buckets);
        out << "           0   4   8  12  16  20  24  30  \n";
        // Needed to read the axis, which numbers buckets and not values: with a factor of 100,
        // bucket 4 holds 400 to 499.
        out << "                 Scale factor = " << scaleFactor << '\n';
        out << '\n';
    }
    out << '\n';
}

// ---- TimeDumper ----

TimeDumper::TimeDumper(uint64_t us) : duration(us), units(1)
{
    // Splits off the largest unit first and passes the remainder down. 3605000000 us becomes 1
    // hour, 0 minutes and 5 seconds.
    uint64_t rest = us;
    days = static_cast<uint32_t>(rest / 86400000000ull);
    rest %= 86400000000ull;
    hours = static_cast<uint32_t>(rest / 3600000000ull);
    rest %= 3600000000ull;
    minutes = static_cast<uint32_t>(rest / 60000000ull);
    rest %= 60000000ull;
    seconds = static_cast<uint32_t>(rest / 1000000ull);
    rest %= 1000000ull;
    milliseconds = static_cast<uint32_t>(rest / 1000ull);
    microseconds = static_cast<uint32_t>(rest % 1000ull);
}

std::ostream& operator<<(std::ostream& out, const TimeDumper& t)
{
    SavedFormat saved(out);
    out << std::dec;
    const uint32_t limit = t.units == 0 ? 1 : t.units;
    const struct {
        uint32_t value;
        const char* name;
    } parts[] = {{t.days, "Days"}, {t.hours, "Hrs"}, {t.minutes, "Mins"}, {t.seconds, "Secs"}, {t.milliseconds, "ms"}};
    uint32_t written = 0;
    // Parts that are zero are skipped and do not count towards the limit, so the units printed
    // need not be adjacent.
    for (const auto& p : parts) {
        if (p.value == 0)
            continue;
        if (written != 0)
            out << ':';
        out << p.value << p.name;
        if (++written >= limit)
            return out;
    }
    // Reached only while the limit is not used up. A zero duration has written nothing yet and so
    // still prints 0us.
    if (t.microseconds != 0 || written == 0) {
        if (written != 0)
            out << ':';
        out << t.microseconds << "us";
    }
    return out;
}

// ---- SizeDumper ----

SizeDumper::SizeDumper(uint64_t bytes) : value(bytes), shift(0)
{
    // Stops at the first unit whose whole part is at most 1023. For 5000000 the shifts 0 and 10
    // leave 5000000 and 4882, and 20 leaves 4, so the unit is MiB.
    while ((bytes >> shift) > 1023)
        shift += 10;
}

void SizeDumper::dump(std::ostream& out, unsigned int decimals) const
{
    SavedFormat saved(out);
    const uint64_t integer = value >> shift;
    out << std::dec << integer;
    if (shift != 0) {
        // The remainder can be close to 2^60 in the top unit; scaled by 10^decimals
        // it no longer fits 64 bits.
        unsigned __int128 scale = 1;
        for (unsigned int i = 0; i < decimals; ++i)
            scale *= 10;
        // For 1536 the shift is 10 and the remainder 512; 512 * 100 >> 10 is 50, printed as
        // 1.50KiB.
        const unsigned __int128 remainder = value - (integer << shift);
        const uint64_t fraction = static_cast<uint64_t>((remainder * scale) >> shift);
        out << '.';
        out.setf(std::ios::right, std::ios::adjustfield);
        // The zero fill keeps leading zeros of the fraction: 1075 bytes have a fraction of 4,
        // which must print as 1.04KiB and not 1.4KiB.
        out << std::setfill('0') << std::setw(static_cast<int>(decimals)) << fraction;
    }
    out << kSizeUnits[shift / 10];
}

// ---- Stats ----

Stats::Stats() : clearedAt(calendarNow()) {}

Stats::~Stats() = default;

void Stats::clear() { clearedAt = calendarNow(); }

std::ostream& PrintStatsTimes(std::ostream& out, const Stats& stats)
{
    out << '\n' << "Current time: " << ctimeText(calendarNow()) << "Stats cleared @ " << ctimeText(stats.clearedAt) << '\n';
    return out;
}

std::string PrintStatsRates(const Stats& stats, uint64_t count)
{
    const time_t now = calendarNow();
    // Rules out a zero divisor, and also a clock set back behind clearedAt, whose negative
    // difference would become a huge number in the unsigned cast below.
    if (now - stats.clearedAt < 1)
        return std::string();
    std::ostringstream text;
    SizeDumper(count / static_cast<uint64_t>(now - stats.clearedAt)).dump(text, 2);
    text << "/s";
    return text.str();
}

// ---- samplers ----

namespace {

void endSample(PerfAccumulator* accumulator, uint64_t start, const char* message, uint32_t limit)
{
    const uint64_t now = getTimebase();
    // The rate is known after the first time-base reading; guard the division
    // all the same.
    const uint64_t perUs = timebase_us();
    const uint64_t elapsed = perUs != 0 ? (now - start) / perUs : 0;
    accumulator->AddSample(static_cast<uint32_t>(elapsed));
    // The sample is already recorded at this point whether or not tracing is on; only a duration
    // strictly above the limit is traced. The message is printed directly before the duration, so
    // any separator has to be part of it.
    if (elapsed > limit && Trace::IsEnabled() && coutTrace.IsTracing()) {
        const char* name = taskName(taskIdSelf());
        coutTrace << "(" << (name != nullptr ? name : "") << ") " << (message != nullptr ? message : "")
                  << TimeDumper(elapsed) << std::endl;
    }
}

} // namespace

// Only the pointers are kept, so the accumulator and the message text must outlive the sampler.
PerfSamplerLimitForced::PerfSamplerLimitForced(PerfAccumulator* acc, const char* msg, uint32_t limitUs)
    : accumulator(acc), start(getTimebase()), message(msg), limit(limitUs)
{
}

// Runs on every way out of the scope, so an early return or an exception is timed as well.
PerfSamplerLimitForced::~PerfSamplerLimitForced() { endSample(accumulator, start, message, limit); }

// Leaves start unchanged: a second call without a new start adds another sample measured from the
// same beginning.
void ManualPerfSamplerLimitForced::stop() { endSample(accumulator, start, message, limit); }
