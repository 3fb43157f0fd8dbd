#include "util/Assert.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "disk/DiskManager.h"
#include "mgmt/DebugClass.h"
#include "mgmt/HAManager.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "util/DebugStream.h"
#include "util/DiagnosticHandler.h"
#include "util/LockObject.h"

namespace {

const char* const kStars = "***************************************************************";
const char* const kLongStars =
    "*****************************************************************************************"
    "************";

constexpr size_t kReasonSize = 256;
constexpr size_t kStampLength = 15;
constexpr int kReportPriority = 90;

// Kept between the steps of one report.
struct Report {
    const char* file;
    int line;
    const char* function;
    TASK_ID self;
    const char* selfName;
    time_t now;
    char failureLine[1024];
};

// Thrown by a report raised inside another report's steps back to that report,
// which goes on with its next step: only the outermost report ends the process.
// Not a std::exception, so that no catch on the way takes it for its own.
struct NestedReportDone {};

// Reports running on this task, outermost first; only the reporting task runs
// while one does.
thread_local int t_reportDepth = 0;

// Deeper than this, a report that fails again in every report would nest for
// ever: it goes straight back.
constexpr int kMaxReportDepth = 4;

// One step of a report; a report nested in it hands back here.
template <class Step>
void runStep(Step step)
{
    try {
        step();
    } catch (const NestedReportDone&) {
    }
}

// The platform's real-time clock, as every trace stamp has it.
time_t realTimeNow()
{
    struct timespec now = {};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    return now.tv_sec;
}

void printHeader(const Report& r)
{
    SystemState* sm = SystemState::GetInstance();
    std::puts(kStars);
    std::puts(kStars);
    std::fputs(r.failureLine, stdout);
    std::printf("  Failed at:\n  File       : %s\n  Line number: %d\n  Function   : %s\n"
                "  Thread     : 0x%8.8lx (%s)\n  OVU version: %s\n  Build date : %s\n"
                "  Uptime     : %s\n  Time now   : %s  TimeZone   : ",
                r.file, r.line, r.function, static_cast<unsigned long>(static_cast<unsigned>(r.self)),
                r.selfName, sm->versionString.c_str(), sm->buildDateString.c_str(),
                sm->getUptimeString().c_str(), std::ctime(&r.now));
    std::fflush(stdout);
    HAManager::GetInstance()->PrintGMTOffset();
    std::puts("\n***************************************************************");
    std::puts(kStars);
    std::fflush(stdout);
}

// The steps common to every report; `reason` is the text after the time stamp.
[[noreturn]] void runReport(Report& r, const char* reason)
{
    const bool nested = t_reportDepth > 0;
    if (t_reportDepth >= kMaxReportDepth)
        throw NestedReportDone{};
    ++t_reportDepth;

    bool secondary = false;
    runStep([&] {
        taskPrioritySet(0, kReportPriority);
        DebugClass::GetInstance()->HaltAllTasks();
    });
    runStep([&] {
        secondary = DiagnosticsManager::GetInstance()->m_running.load();
        LockObjectBase::bypass.store(true);
        r.self = taskIdSelf();
        const char* name = taskName(0);
        r.selfName = name != nullptr ? name : "";
        r.now = realTimeNow();
    });

    runStep([&] { printHeader(r); });
    runStep([&] {
        std::puts("\nIf there is no output beyond this point, try doing 'rtpc <rtpId>'");
        std::printf("If this doesn't complete, you will need to see what threads are blocking\n"
                    "this thread using 'tw %s' and then use 'tr <threadName>' to resume that thread\n\n",
                    r.selfName);
        std::fflush(stdout);
    });
    runStep([&] { SystemState::GetInstance()->ControlWvLogging(0); });

    // Blanks, the local date and time in the first 15 characters, then the
    // reason cut to 240 characters; the last byte always ends the text.
    char buffer[kReasonSize];
    std::memset(buffer, ' ', sizeof buffer);
    buffer[kReasonSize - 1] = '\0';
    runStep([&] {
        const time_t stampTime = realTimeNow();
        struct tm local = {};
        localtime_r(&stampTime, &local);
        char stamp[kStampLength + 1] = {};
        if (std::strftime(stamp, sizeof stamp, "%Y%m%d %H:%M ", &local) == kStampLength)
            std::memcpy(buffer, stamp, kStampLength);
        std::snprintf(buffer + kStampLength, kReasonSize - kStampLength, "%s", reason);
        buffer[kReasonSize - 1] = '\0';
        SystemState::GetInstance()->SetLastRebootReason(buffer);
    });

    runStep([&] {
        DiagnosticsManager::GetInstance()->GenerateDiagnostics(std::cout);
        std::cout.flush();
    });

    runStep([&] { printHeader(r); });

    runStep([&] {
        if (secondary) {
            std::cout << kLongStars << std::endl << kLongStars << std::endl;
            std::cout << "*** Secondary ASSERT failure generating diags - scroll up to start of diags "
                         "see original failure. ***"
                      << std::endl;
            std::cout << kLongStars << std::endl << kLongStars << std::endl;
        } else if (!nested) {
            // A nested report leaves the flush to the report it interrupted,
            // which does it next or has failed doing it.
            DiskManager::GetInstance()->FlushAllDisksBypassQueue();
        }
        std::fflush(stdout);
    });

    if (nested) {
        --t_reportDepth;
        throw NestedReportDone{};
    }

    bool saved = false;
    runStep([&] { saved = saveRegs(buffer, sizeof buffer) == OK; });
    // Ends the process; the reason is already with the kernel.
    edrErrorInject(EDR_KIND_FATAL_ASSERT, ovuSourceFile(__FILE__), __LINE__,
                   saved ? buffer : nullptr, nullptr, nullptr);
}

void formatInto(char* out, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void formatInto(char* out, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(out, size, format, args);
    va_end(args);
}

} // namespace

void reportUnaryAssertion(const char* file, int line, const char* function, const char* expression)
{
    Report r = {file, line, function, 0, "", 0, {}};
    formatInto(r.failureLine, sizeof r.failureLine, "Assertion failed: %s\n", expression);
    char reason[kReasonSize];
    formatInto(reason, sizeof reason, "Assert@%s:%d '%s'", file, line, expression);
    runReport(r, reason);
}

void reportBinaryAssertion(const char* file, int line, const char* function, const char* lhsText,
                           uint64_t lhsValue, const char* relation, const char* op,
                           const char* rhsText, uint64_t rhsValue)
{
    Report r = {file, line, function, 0, "", 0, {}};
    formatInto(r.failureLine, sizeof r.failureLine, "Assertion failed: %s (%llu) %s %s %s (%llu)\n",
               lhsText, static_cast<unsigned long long>(lhsValue), relation, op, rhsText,
               static_cast<unsigned long long>(rhsValue));
    char reason[kReasonSize];
    formatInto(reason, sizeof reason, "Assert@%s:%d %llu %s %llu", file, line,
               static_cast<unsigned long long>(lhsValue), op,
               static_cast<unsigned long long>(rhsValue));
    runReport(r, reason);
}

void reportPtrAssertion(const char* file, int line, const char* function, const char* lhsText,
                        uintptr_t lhsValue, const char* relation, const char* op,
                        const char* rhsText, uintptr_t rhsValue)
{
    Report r = {file, line, function, 0, "", 0, {}};
    formatInto(r.failureLine, sizeof r.failureLine,
               "Assertion failed: %s (0x%8.8lx) %s %s %s (0x%8.8lx)\n", lhsText,
               static_cast<unsigned long>(lhsValue), relation, op, rhsText,
               static_cast<unsigned long>(rhsValue));
    char reason[kReasonSize];
    formatInto(reason, sizeof reason, "Assert@%s:%d 0x%8.8lx %s 0x%8.8lx", file, line,
               static_cast<unsigned long>(lhsValue), op, static_cast<unsigned long>(rhsValue));
    runReport(r, reason);
}

// ---------------------------------------------------------------------------
// Lab mode: asked of the kernel once per run, also when the asking fails.

namespace {
std::atomic<int> s_labModeRead{0};
std::atomic<int> s_labMode{0};
}

int InLabMode()
{
    if (s_labModeRead.load(std::memory_order_acquire) != 0)
        return s_labMode.load(std::memory_order_relaxed);

    int state = 0;
    if (ovuSyscall(OVU_SYSCALL_LAB_MODE, &state) < 0) {
        FILE* dbg = dbgStream != nullptr ? dbgStream : stdout;
        std::fprintf(dbg, "%s: ", ovuSourceFile(__FILE__));
        std::fprintf(dbg, "InLabMode - failed to get current LabMode state via syscall\n");
        std::fflush(dbg);
        state = 0;
    }
    s_labMode.store(state, std::memory_order_relaxed);
    s_labModeRead.store(1, std::memory_order_release);
    return state;
}
