#ifndef OVU_UTIL_TRACE_H
#define OVU_UTIL_TRACE_H

// Named trace streams. Every line written to a trace reaches the console with a
// local date and time stamp to the hundredth of a second. Writers gate each line:
//
//     if (Trace::IsEnabled() && t.IsTracing()) t << "..." << value << std::endl;
//     tracef(t, "...%d\n", value);
//
// so that a trace that is off costs one test and formats nothing.

#include <atomic>
#include <iostream> // the console stream must exist before any static trace
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

template <class OStream>
class StreamBuffer;

// An output stream that is its own stream buffer: no put area, so every
// character reaches overflow(), which collects a line and hands complete lines
// to getOutputStream() in one insertion.
template <>
class StreamBuffer<std::ostream> : public std::ostream, private std::streambuf {
public:
    using traits_type = std::streambuf::traits_type;
    using int_type = std::streambuf::int_type;
    using pos_type = std::streambuf::pos_type;
    using off_type = std::streambuf::off_type;

    StreamBuffer();
    ~StreamBuffer() override;

    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;

    // The stream that receives complete lines.
    virtual std::ostream& getOutputStream() = 0;

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override;
    int_type overflow(int_type c) override;
    int sync() override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

    // The object's own lock: held by every insertion, before the line buffer
    // and the console. Recursive, because an insertion reaches overflow().
    std::recursive_mutex m_lock;

private:
    void putLineChar(char c);

    std::ostringstream m_line;  // the current line, prefix included
    bool m_lineStart = true;    // next character begins a line
};

class Trace : public StreamBuffer<std::ostream> {
public:
    Trace(const std::string& group, const std::string& name, const std::string& type,
          bool enabled);
    ~Trace() override;

    static bool IsEnabled() { return m_enabled.load(std::memory_order_relaxed); }
    static void SetEnabled(bool on) { m_enabled.store(on, std::memory_order_relaxed); }
    bool IsTracing() const { return m_on.load(std::memory_order_relaxed); }
    void SetTracing(bool on);

    // Sorts the registry by group (case-insensitively) and lists every trace.
    static void ListTraces(std::ostream& out);

    const std::string& GetGroup() const { return m_group; }
    const std::string& GetName() const { return m_name; }
    const std::string& GetType() const { return m_type; }

    std::ostream& getOutputStream() override;

    // One insertion holds the trace's lock for its whole length; an off trace
    // refuses it before anything is formatted.
    template <class T>
    Trace& operator<<(const T& value)
    {
        if (IsTracing() && IsEnabled()) {
            std::lock_guard<std::recursive_mutex> hold(m_lock);
            static_cast<std::ostream&>(*this) << value;
            noteStreamState();
        }
        return *this;
    }
    Trace& operator<<(std::ostream& (*manip)(std::ostream&));
    Trace& operator<<(std::ios& (*manip)(std::ios&));
    Trace& operator<<(std::ios_base& (*manip)(std::ios_base&));

    // Writes an already formatted text as one insertion.
    void write(const char* text, std::size_t length);

    // The global tracing switch.
    static std::atomic<bool> m_enabled;

protected:
    int_type overflow(int_type c) override;

private:
    // A stream that went bad while formatting counts as off, as the listing shows.
    void noteStreamState()
    {
        if (!good())
            m_on.store(false, std::memory_order_relaxed);
    }

    std::string m_group;
    std::string m_name;
    std::string m_type;
    std::atomic<bool> m_on;  // mirrors the stream state: on is good
};

// Trace a comes before trace b when a's group, lower-cased, sorts first.
struct TraceComparer {
    bool operator()(const Trace* a, const Trace* b) const;
};

// printf-style into a 4096-byte buffer (cut to 4095 characters); no line end is
// added. Formats nothing when the trace or tracing is off.
void tracef(Trace& t, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Console handlers of "listTraces", "trace" and "tracing".
int ListTracesCommandHandler(int argc, char** argv, std::ostream& out);
int TraceCommandHandler(int argc, char** argv, std::ostream& out);
int TracingCommandHandler(int argc, char** argv, std::ostream& out);

// Plain console output through the trace machinery ("std:cout:data", on).
extern Trace coutTrace;
// The default error trace ("default:error:flow", on).
extern Trace defaultTraceErrorFlow;
// Space reclamation and the host partition and file-system model ("scavenger").
extern Trace csTraceAllError;  // "scavenger:error:flow", on
extern Trace csTraceVrbhFlow;
extern Trace csTraceVrbmFlow;
extern Trace csTraceVrblFlow;

#endif
