#ifndef OVU_UTIL_ERRORINJECTION_ERRORINJECTION_H
#define OVU_UTIL_ERRORINJECTION_ERRORINJECTION_H

// Error injection. Each manager owns a table and declares its points, numbered
// from 0, in its constructor; code on a tested path asks its point whether it
// fires now. A point is dormant until enabled from the console ("apiError",
// "ioError").
//
// An API point makes the asking operation fail at once:
//
//     bool fired;
//     StatusCode sc = mErrorInjection.apiErrorInject(N, StatusCode::DiskError, fired);
//     if (fired) {
//         std::string name, description;
//         mErrorInjection.apiErrorName(N, name, description);
//         mErrorInjection.getTrace() << "Injecting API Error: " << name << " " << description
//                                    << " with StatusCode " << sc << std::endl;
//         return sc;
//     }
//
// An I/O point marks the tracker just before the write is issued under it, so
// that the write fails in the layer below.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "include/StatusCode.h"
#include "util/Assert.h"
#include "util/Trace.h"

class IOTracker;

class ErrorInjection
{
public:
    enum Mode : uint32_t { MODE_EACH = 0, MODE_AFTER = 1, MODE_UNTIL = 2 };
    static constexpr uint32_t NoLimit = 0xFFFFFFFFu;   // remaining firings
    static constexpr uint32_t NoExtraInfo = 0xFFFFFFFFu;

    struct InjectionDetails
    {
        std::string name;
        std::string description;
        // Read without the table's lock by the tested paths, so that a dormant
        // point costs one load.
        std::atomic<bool> enabled{false};
        uint32_t mode = MODE_EACH;
        uint32_t count = 1;       // hits that complete a cycle
        uint32_t hits = 0;        // since the last completed cycle
        uint32_t remaining = 1;   // firings left; the point disables itself at 0
        uint32_t extraInfo = NoExtraInfo;
        StatusCode errorCode = StatusCode::Success;  // replaces the caller's code unless Success
    };

    ErrorInjection();
    ~ErrorInjection();
    ErrorInjection(const ErrorInjection&) = delete;
    ErrorInjection& operator=(const ErrorInjection&) = delete;

    // num must be the number of points of that kind declared so far.
    void declareAPIInjectionPoint(const char* name, unsigned long num, const char* description);
    void declareIOInjectionPoint(const char* name, unsigned long num, const char* description);

    // Counts a hit; fired tells whether the point fires now. The result is the
    // code to fail with, meaningful only when fired.
    StatusCode apiErrorInject(unsigned long num, StatusCode code, bool& fired);
    // Counts a hit; on a firing marks the tracker so that writes under it fail.
    void ioErrorInject(unsigned long num, IOTracker& tracker);

    void apiErrorName(unsigned long num, std::string& name, std::string& description)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        OVU_ASSERT_OP(num, <, apiInjectionPoints.size());
        name = apiInjectionPoints[num]->name;
        description = apiInjectionPoints[num]->description;
    }

    // The number configured with an API point (NoExtraInfo when none was).
    uint32_t apiExtraInfo(unsigned long num)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        OVU_ASSERT_OP(num, <, apiInjectionPoints.size());
        return apiInjectionPoints[num]->extraInfo;
    }

    // The one trace every table reports on.
    Trace& getTrace();

    void listAPIInjectionPoints(const char* module, std::ostream& out);
    void listIOInjectionPoints(const char* module, std::ostream& out);

    // The console back end of one table; argv holds the words after the module word.
    StatusCode enableAPIInjectionPoint(const char* module, int argc, char** argv, std::ostream& out);
    StatusCode enableIOInjectionPoint(const char* module, int argc, char** argv, std::ostream& out);

    size_t apiPointCount() const;
    size_t ioPointCount() const;

private:
    enum class Kind { API, IO };

    StatusCode enablePoint(Kind kind, const char* module, int argc, char** argv, std::ostream& out);
    void listPoints(Kind kind, const char* module, std::ostream& out);
    InjectionDetails* find(Kind kind, const std::string& name);  // with m_lock held

    // Guards every record field but `enabled`, between the tasks that count hits
    // and the console task. Held for a few words at a time.
    mutable std::mutex m_lock;
    std::vector<InjectionDetails*> apiInjectionPoints;
    std::vector<InjectionDetails*> ioInjectionPoints;
};

// "ErrorInjection:error:flow", on: every firing is reported here.
extern Trace injectionTrace;

// Console handlers of "apiError" and "ioError".
int apiErrorInjectCommand(int argc, char** argv, std::ostream& out);
int ioErrorInjectCommand(int argc, char** argv, std::ostream& out);

#endif
