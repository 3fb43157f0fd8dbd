/*
 * Gathers the characters written to named traces into whole lines, stamps each with local time and
 * passes it to the console in one insertion. Text runs through Trace::overflow, which tests the
 * trace's own switch and the global one, into a per-trace line buffer that putLineChar empties at
 * each newline. Constructors enter traces in a registry, which the console commands walk to list
 * or switch them.
 */
#include "util/Trace.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "sim/platform.h"
#include "util/ConsoleCommand.h"

namespace {

// Complete lines of every trace meet here; taken after a trace's own lock.
std::recursive_mutex s_consoleLock;

// Every live trace. Filled during static initialisation and emptied at exit;
// at run time only the console commands walk it. Never freed, so traces
// destroyed late at exit still find it.
std::vector<Trace*>& registry()
{
    static std::vector<Trace*>* traces = new std::vector<Trace*>;
    return *traces;
}

const char* stateText(bool on) { return on ? "enabled" : "disabled"; }

// Compares only as many characters as the prefix has: for "on", both "on" and "once" match, while
// "o" does not.
bool startsWith(const char* word, const char* prefix)
{
    return std::strncmp(word, prefix, std::strlen(prefix)) == 0;
}

} // namespace

// ---------------------------------------------------------------------------
// StreamBuffer<std::ostream>

StreamBuffer<std::ostream>::StreamBuffer() : std::ostream(nullptr)
{
    // No put area: every character goes through overflow().
    rdbuf(static_cast<std::streambuf*>(this));
    setp(nullptr, nullptr);
}

StreamBuffer<std::ostream>::~StreamBuffer() = default;

StreamBuffer<std::ostream>::pos_type StreamBuffer<std::ostream>::seekoff(
    off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which)
{
    return getOutputStream().rdbuf()->pubseekoff(off, dir, which);
}

// std::endl puts its newline before it flushes, so putLineChar has already handed the finished
// line to the console when this runs.
int StreamBuffer<std::ostream>::sync()
{
    // Only the console is flushed; a partial line stays until its line end.
    return getOutputStream().rdbuf()->pubsync();
}

StreamBuffer<std::ostream>::int_type StreamBuffer<std::ostream>::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    putLineChar(traits_type::to_char_type(c));
    return c;
}

// The overflow() call is virtual, so in a Trace each character meets the switches again. n is
// returned even when they drop characters, which keeps the stream good.
std::streamsize StreamBuffer<std::ostream>::xsputn(const char* s, std::streamsize n)
{
    // One hold for the whole text; each character still takes the overflow() road.
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    for (std::streamsize i = 0; i < n; ++i)
        overflow(traits_type::to_int_type(s[i]));
    return n;
}

void StreamBuffer<std::ostream>::putLineChar(char c)
{
    // The stamp is taken at a line's first character, so a line built by several insertions shows
    // when it was begun. A lone newline is stamped too.
    if (m_lineStart) {
        m_lineStart = false;
        struct timespec now = {};
        ovuClockGettime(OVU_CLOCK_REALTIME, &now);
        struct tm local = {};
        localtime_r(&now.tv_sec, &local);
        char stamp[32];
        // %F fills 0 to 9, the comma 10, %T 11 to 18 and the dot 19, which leaves the blanks at 20
        // and 21 for the hundredths. The length test ensures both exist, since strftime returns 0
        // when the text does not fit.
        if (std::strftime(stamp, sizeof stamp, "%F,%T.  : ", &local) >= 22) {
            // Cut, not rounded: 987654321 ns gives 98, and 50000000 ns gives 5, written as 05.
            const long hundredths = now.tv_nsec / 10000000;
            stamp[20] = static_cast<char>('0' + hundredths / 10 % 10);
            stamp[21] = static_cast<char>('0' + hundredths % 10);
            m_line << stamp;
        }
    }
    m_line.put(c);
    if (c == '\n') {
        std::string text = m_line.str();
        m_line.str(std::string());
        m_lineStart = true;
        // m_lock is still held here; code that holds s_consoleLock must not go on to take a
        // trace's lock, or two threads could deadlock.
        std::lock_guard<std::recursive_mutex> console(s_consoleLock);
        getOutputStream() << text;
    }
}

// ---------------------------------------------------------------------------
// Trace

std::atomic<bool> Trace::m_enabled{true};

// A trace that starts off gets eofbit, so standard insertions are refused even through a plain
// std::ostream reference. The creation notice goes straight to std::cout and carries no stamp.
Trace::Trace(const std::string& group, const std::string& name, const std::string& type,
             bool enabled)
    : m_group(group), m_name(name), m_type(type), m_on(enabled)
{
    clear(enabled ? std::ios_base::goodbit : std::ios_base::eofbit);
    if (enabled)
        std::cout << "Trace created enabled: " << m_group << ":" << m_name << ":" << m_type
                  << "\n";
    // The registry has no lock, so a trace must not be created while a console command walks it.
    registry().push_back(this);
}

Trace::~Trace()
{
    std::vector<Trace*>& traces = registry();
    auto it = std::find(traces.begin(), traces.end(), this);
    if (it != traces.end())
        traces.erase(it);
}

std::ostream& Trace::getOutputStream() { return std::cout; }

// Stream state and m_on change under the lock, so no insertion is cut in the middle. Switching on
// also clears error bits, which revives a trace that noteStreamState() turned off.
void Trace::SetTracing(bool on)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    clear(on ? std::ios_base::goodbit : std::ios_base::eofbit);
    m_on.store(on, std::memory_order_relaxed);
}

// Catches characters that bypass Trace's operators, such as those from put(), and a global switch
// turned off in mid-insertion. Dropped characters are returned as if stored, since eof would mark
// the stream bad.
Trace::int_type Trace::overflow(int_type c)
{
    if (!IsTracing() || !IsEnabled())
        return c;
    return StreamBuffer<std::ostream>::overflow(c);
}

// Needed beside the template because std::endl is itself a template, from which T cannot be
// deduced.
Trace& Trace::operator<<(std::ostream& (*manip)(std::ostream&))
{
    if (IsTracing() && IsEnabled()) {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        manip(*this);
        noteStreamState();
    }
    return *this;
}

Trace& Trace::operator<<(std::ios& (*manip)(std::ios&))
{
    if (IsTracing() && IsEnabled()) {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        manip(*this);
        noteStreamState();
    }
    return *this;
}

// Takes std::hex and its like. The flags stay on the trace and shape later insertions, those of
// other threads included.
Trace& Trace::operator<<(std::ios_base& (*manip)(std::ios_base&))
{
    if (IsTracing() && IsEnabled()) {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        manip(*this);
        noteStreamState();
    }
    return *this;
}

void Trace::write(const char* text, std::size_t length)
{
    if (IsTracing() && IsEnabled()) {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        std::ostream::write(text, static_cast<std::streamsize>(length));
        noteStreamState();
    }
}

// Groups that differ only in case are equivalent, and std::sort promises no order among
// equivalents, so neither does the listing.
bool TraceComparer::operator()(const Trace* a, const Trace* b) const
{
    auto lower = [](char c) {
        return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
    };
    const std::string& x = a->GetGroup();
    const std::string& y = b->GetGroup();
    return std::lexicographical_compare(
        x.begin(), x.end(), y.begin(), y.end(),
        [&](char l, char r) { return lower(l) < lower(r); });
}

void Trace::ListTraces(std::ostream& out)
{
    std::vector<Trace*>& traces = registry();
    std::sort(traces.begin(), traces.end(), TraceComparer());
    out << "Debug tracing is globally " << stateText(IsEnabled()) << std::endl;
    out << "Traces defined:" << std::endl;
    for (const Trace* t : traces)
        out << t->m_group << ":" << t->m_name << ":" << t->m_type << " is "
            << stateText(t->IsTracing()) << std::endl;
    out << "End of Traces list" << std::endl;
}

void tracef(Trace& t, const char* format, ...)
{
    if (!t.IsTracing() || !Trace::IsEnabled())
        return;
    char buffer[4096];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the full text would need: a result of 5000 is cut to 4095
    // below, so that write() stays inside the buffer. A negative result means an error.
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n <= 0)
        return;
    t.write(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// ---------------------------------------------------------------------------
// Console commands

int ListTracesCommandHandler(int, char**, std::ostream& out)
{
    Trace::ListTraces(out);
    return 0;
}

int TracingCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc <= 1) {
        out << "Debug tracing is globally " << stateText(Trace::IsEnabled()) << std::endl;
        return 0;
    }
    if (argc > 2) {
        out << "Too many parameters" << std::endl;
        return -1;
    }
    if (startsWith(argv[1], "on")) {
        Trace::SetEnabled(true);
    } else if (startsWith(argv[1], "off")) {
        Trace::SetEnabled(false);
    } else {
        out << "Unknown parameter " << argv[1] << std::endl;
        return -1;
    }
    out << "Debug tracing is now globally " << stateText(Trace::IsEnabled()) << std::endl;
    return 0;
}

int TraceCommandHandler(int argc, char** argv, std::ostream& out)
{
    enum class Action { Report, On, Off, Toggle } action = Action::Report;

    if (argc == 2 && startsWith(argv[1], "list")) {
        Trace::ListTraces(out);
        return 0;
    }
    if (argc != 2 && argc != 3) {
        out << "Too many or too few parameters" << std::endl;
        out << "trace list - list all traces" << std::endl;
        out << "trace <GroupName:TraceName:TraceType> on|off|toggle" << std::endl;
        return -1;
    }
    // The action is settled before any trace is touched, so an unknown word changes nothing.
    if (argc == 3) {
        if (startsWith(argv[2], "on")) {
            action = Action::On;
        } else if (startsWith(argv[2], "off")) {
            action = Action::Off;
        } else if (startsWith(argv[2], "toggle")) {
            action = Action::Toggle;
        } else {
            out << "Unknown parameter " << argv[2] << std::endl;
            return -1;
        }
    }

    const std::string pattern = argv[1];
    const size_t firstColon = pattern.find(':');
    const size_t secondColon =
        firstColon == std::string::npos ? std::string::npos : pattern.find(':', firstColon + 1);
    if (secondColon == std::string::npos) {
        out << "Missing colon, use format GroupName:TraceName:TraceType (where the colons are "
               "required even if a given field is empty)"
            << std::endl;
        return -1;
    }
    // For "scrub::flow" the colons are at 5 and 6, which gives group "scrub", an empty name and
    // type "flow"; further colons stay in the type.
    const std::string group = pattern.substr(0, firstColon);
    const std::string name = pattern.substr(firstColon + 1, secondColon - firstColon - 1);
    const std::string type = pattern.substr(secondColon + 1);

    bool matched = false;
    for (Trace* t : registry()) {
        // An empty field matches anything, so "::" selects every trace. The comparison is
        // case-sensitive, unlike the sort in the listing.
        if ((!group.empty() && group != t->GetGroup()) || (!name.empty() && name != t->GetName()) ||
            (!type.empty() && type != t->GetType()))
            continue;
        matched = true;
        switch (action) {
        case Action::On: t->SetTracing(true); break;
        case Action::Off: t->SetTracing(false); break;
        // Each trace is flipped by itself, so a group with mixed states stays mixed.
        case Action::Toggle: t->SetTracing(!t->IsTracing()); break;
        case Action::Report: break;
        }
        out << t->GetGroup() << ":" << t->GetName() << ":" << t->GetType() << " is "
            << stateText(t->IsTracing()) << std::endl;
    }
    if (!matched) {
        out << "No matching streams found" << std::endl;
        return -1;
    }
    return 0;
}

static ConsoleCommand s_listTracesCommand("listTraces", "Lists all registered debug traces",
                                          ListTracesCommandHandler);
static ConsoleCommand s_traceCommand(
    "trace",
    "Displays/sets status of individual/group traces.\n"
    "                  For an individual stream use the form \"group:name:type\"",
    TraceCommandHandler);
static ConsoleCommand s_tracingCommand("tracing", "Displays/sets status of debug tracing globally",
                                       TracingCommandHandler);

Trace coutTrace("std", "cout", "data", true);
Trace defaultTraceErrorFlow("default", "error", "flow", true);
Trace csTraceAllError("scavenger", "error", "flow", true);
Trace csTraceVrbhFlow("scavenger", "vrbh", "flow", false);
Trace csTraceVrbmFlow("scavenger", "vrbm", "flow", false);
Trace csTraceVrblFlow("scavenger", "vrbl", "flow", false);
