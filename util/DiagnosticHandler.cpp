#include "util/DiagnosticHandler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mgmt/StateCommands.h"
#include "pack/EventLogManager.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/HexDump.h"

namespace {

// A handler's dump or a context's display may leave the stream in hex or with
// a fill; what follows must not inherit it.
struct FormatState
{
    explicit FormatState(std::ostream& out)
        : stream(out), flags(out.flags()), precision(out.precision()), width(out.width()), fill(out.fill())
    {
    }
    void restore()
    {
        stream.flags(flags);
        stream.precision(precision);
        stream.width(width);
        stream.fill(fill);
    }
    std::ostream& stream;
    std::ios_base::fmtflags flags;
    std::streamsize precision;
    std::streamsize width;
    char fill;
};

// In standby the disks are down: only the log's in-memory copy can be shown.
// The log's printers come with the event log itself; until then there is
// nothing to show.
template <class Log>
void dumpEventLog(Log& log, std::ostream& out, bool standby)
{
    if constexpr (requires { log.DumpCachedLog(out); log.DumpLog(out, false); }) {
        if (standby)
            log.DumpCachedLog(out);
        else
            log.DumpLog(out, false);
    }
}

ConsoleCommand listDiagsCommand("listdiags", "listdiags, Lists the names of all registered diagnostic handlers",
                                ListDiagsCommandHandler);
ConsoleCommand lockedDiagsCommand(
    "lockeddiags",
    "lockeddiags [buffered | name], Invokes all registered diagnostic handlers, with locks active. Append "
    "<buffered> to buffer output for sending to the host, or add the name of the specific diag to dump",
    DiagsCommandHandler);

}  // namespace

// ---------------------------------------------------------------------------
// Contexts, listed per task

// The live contexts of one task, newest first. Changed by the task itself
// while `busy` is set; a report lists them while the gate is closed.
class DiagnosticTaskContexts
{
public:
    DiagnosticTaskContexts();
    ~DiagnosticTaskContexts();

    std::atomic<bool> busy{false};
    DiagnosticContext* top = nullptr;
    DiagnosticTaskContexts* next = nullptr;  // the registry's link
};

namespace {

// Every task's list, and the gate a report closes while it lists contexts.
// The mutex is the registry's; a report holds it for as long as the gate is
// closed, so that is what a task waits on when it finds the gate closed.
struct ContextRegistry
{
    std::mutex mutex;
    DiagnosticTaskContexts* head = nullptr;
    std::atomic<bool> listing{false};
};

ContextRegistry& contextRegistry()
{
    // Never destroyed: tasks may end after static destruction has begun.
    static ContextRegistry* registry = new ContextRegistry;
    return *registry;
}

// Set on the reporting task while it lists: it may build contexts itself.
thread_local bool t_listing = false;

DiagnosticTaskContexts& taskContexts()
{
    thread_local DiagnosticTaskContexts contexts;
    return contexts;
}

bool bypassed() { return LockObjectBase::bypass.load(std::memory_order_relaxed); }

// Claims the task's list for a change; waits while a report lists contexts.
void enterList(DiagnosticTaskContexts& list)
{
    ContextRegistry& registry = contextRegistry();
    for (;;) {
        while (list.busy.exchange(true, std::memory_order_seq_cst))
            std::this_thread::yield();
        if (!registry.listing.load(std::memory_order_seq_cst) || t_listing || bypassed())
            return;
        list.busy.store(false, std::memory_order_release);
        std::lock_guard<std::mutex> wait(registry.mutex);
    }
}

void leaveList(DiagnosticTaskContexts& list) { list.busy.store(false, std::memory_order_release); }

// Closed for one handler's listing: no task changes its list meanwhile. Under
// the bypass the other tasks are halted, perhaps in the middle of a change:
// the lists are read as they are.
class ContextGate
{
public:
    ContextGate() : m_closed(!bypassed())
    {
        if (!m_closed)
            return;
        ContextRegistry& registry = contextRegistry();
        registry.mutex.lock();
        registry.listing.store(true, std::memory_order_seq_cst);
        for (DiagnosticTaskContexts* t = registry.head; t != nullptr; t = t->next)
            while (t->busy.load(std::memory_order_seq_cst))
                std::this_thread::yield();
        t_listing = true;
    }
    ~ContextGate()
    {
        if (!m_closed)
            return;
        t_listing = false;
        ContextRegistry& registry = contextRegistry();
        registry.listing.store(false, std::memory_order_release);
        registry.mutex.unlock();
    }
    ContextGate(const ContextGate&) = delete;
    ContextGate& operator=(const ContextGate&) = delete;

private:
    bool m_closed;
};

// The handler's live contexts of every task, newest first; under the gate.
std::vector<DiagnosticContext*> contextsOf(const DiagnosticHandler* handler)
{
    std::vector<DiagnosticContext*> found;
    for (DiagnosticTaskContexts* t = contextRegistry().head; t != nullptr; t = t->next)
        for (DiagnosticContext* c = t->top; c != nullptr; c = c->m_next)
            if (c->m_handler == handler)
                found.push_back(c);
    std::stable_sort(found.begin(), found.end(),
                     [](const DiagnosticContext* a, const DiagnosticContext* b) { return a->m_stamp > b->m_stamp; });
    return found;
}

// Orders contexts across tasks; the time-stamp counter is cheap enough for
// every context and counts alike on all processors.
uint64_t stampNow()
{
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

}  // namespace

DiagnosticTaskContexts::DiagnosticTaskContexts()
{
    ContextRegistry& registry = contextRegistry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    next = registry.head;
    registry.head = this;
}

DiagnosticTaskContexts::~DiagnosticTaskContexts()
{
    ContextRegistry& registry = contextRegistry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    for (DiagnosticTaskContexts** link = &registry.head; *link != nullptr; link = &(*link)->next) {
        if (*link == this) {
            *link = next;
            break;
        }
    }
}

DiagnosticContext::DiagnosticContext() : m_threadId(static_cast<uint32_t>(taskIdSelf())) {}

DiagnosticContext::~DiagnosticContext() { EndContext(); }

void DiagnosticContext::EndContext()
{
    if (m_handler != nullptr)
        m_handler->UnregisterContext(this);
}

void DiagnosticContext::DisplayContext(std::ostream& /*out*/) {}

// ---------------------------------------------------------------------------
// Handlers

DiagnosticHandler::DiagnosticHandler(DiagnosticFunction function, const char* name, unsigned int safety)
    : m_safety(safety), m_function(function), m_name(name)
{
    if (!(m_safety <= 200))
        reportBinaryAssertion("Diagnostics", __LINE__, "DiagnosticHandler", "m_safety", m_safety,
                              OVU_ASSERT_RELATION, "<=", "200", 200);
    DiagnosticsManager::GetInstance()->Register(this);
}

DiagnosticHandler::~DiagnosticHandler() { DiagnosticsManager::GetInstance()->Unregister(this); }

void DiagnosticHandler::RegisterContext(DiagnosticContext* context)
{
    DiagnosticTaskContexts& list = taskContexts();
    enterList(list);
    context->m_handler = this;
    context->m_task = &list;
    context->m_stamp = stampNow();
    context->m_prev = nullptr;
    context->m_next = list.top;
    if (list.top != nullptr)
        list.top->m_prev = context;
    list.top = context;
    leaveList(list);
}

void DiagnosticHandler::UnregisterContext(DiagnosticContext* context)
{
    DiagnosticTaskContexts* list = context->m_task;
    if (list == nullptr || context->m_handler != this)
        return;
    enterList(*list);
    if (context->m_prev != nullptr)
        context->m_prev->m_next = context->m_next;
    else if (list->top == context)
        list->top = context->m_next;
    if (context->m_next != nullptr)
        context->m_next->m_prev = context->m_prev;
    context->m_next = context->m_prev = nullptr;
    context->m_handler = nullptr;
    context->m_task = nullptr;
    leaveList(*list);
}

// ---------------------------------------------------------------------------
// The manager

DiagnosticsManager::DiagnosticsManager() : m_listMutex(Mutex::Create()) {}

DiagnosticsManager::~DiagnosticsManager() {}

DiagnosticsManager* DiagnosticsManager::GetInstance()
{
    // Never destroyed: static handlers of any file leave its list at exit.
    static DiagnosticsManager* instance = new DiagnosticsManager;
    return instance;
}

bool DiagnosticsManager::lockList()
{
    // An assertion report has halted every other task: one may hold the list.
    if (LockObjectBase::bypass.load(std::memory_order_relaxed))
        return false;
    m_listMutex->lock();
    return true;
}

void DiagnosticsManager::unlockList(bool taken)
{
    if (taken)
        m_listMutex->unlock();
}

void DiagnosticsManager::Register(DiagnosticHandler* handler)
{
    const bool taken = lockList();
    handler->m_next = m_head;
    m_head = handler;
    unlockList(taken);
}

void DiagnosticsManager::Unregister(DiagnosticHandler* handler)
{
    bool taken = lockList();
    // A handler whose block is being written stays until it is done, unless
    // the report itself lets it go.
    while (taken && m_current == handler && m_reporter != static_cast<uint32_t>(taskIdSelf())) {
        unlockList(taken);
        taskDelay(1);
        taken = lockList();
    }
    for (DiagnosticHandler** link = &m_head; *link != nullptr; link = &(*link)->m_next) {
        if (*link == handler) {
            *link = handler->m_next;
            handler->m_next = nullptr;
            break;
        }
    }
    unlockList(taken);
}

void DiagnosticsManager::writeHandlerBlock(std::ostream& out, DiagnosticHandler* h, const char* name, bool single)
{
    out << std::string(95, '*') << std::endl;
    out << "Invoking DiagnosticHandler function for " << name << " (Safety Rating " << std::dec << h->m_safety
        << ") @ " << ConsoleDateTime() << std::endl;
    FormatState saved(out);
    if (h->m_function != nullptr)
        h->m_function(out);

    {
        ContextGate gate;
        out << std::string(30, '-') << std::endl;
        const std::vector<DiagnosticContext*> contexts = contextsOf(h);
        if (contexts.empty()) {
            out << "No DiagnosticContexts present" << std::endl;
        } else {
            out << "Displaying DiagnosticContexts:" << std::endl;
            for (DiagnosticContext* c : contexts) {
                const char* task = taskName(static_cast<TASK_ID>(c->m_threadId));
                out << "ThreadId " << HexPrint(c->m_threadId, 2) << " (" << (task != nullptr ? task : "")
                    << "): " << std::endl;
                FormatState inner(out);
                c->DisplayContext(out);
                inner.restore();
            }
        }
        out << std::string(30, '-') << std::endl;
        if (single)
            out << std::string(95, '*') << std::endl;
    }
    saved.restore();
}

void DiagnosticsManager::writeUnlisted(std::ostream& out, DiagnosticHandler* h, const char* name, bool single,
                                       bool& taken)
{
    m_current = h;
    m_reporter = static_cast<uint32_t>(taskIdSelf());
    unlockList(taken);
    writeHandlerBlock(out, h, name, single);
    taken = lockList();
    m_current = nullptr;
    m_reporter = 0;
}

void DiagnosticsManager::GenerateDiagnostics(std::ostream& out)
{
    if (m_running.exchange(true)) {
        out << "Diagnostics re-entered, aborting" << std::endl;
        return;
    }
    bool taken = lockList();
    for (unsigned rating = 200; rating >= 1; --rating)
        for (DiagnosticHandler* h = m_head; h != nullptr; h = h->m_next)
            if (h->m_safety == rating)
                writeUnlisted(out, h, h->m_name, false, taken);
    unlockList(taken);
    out << std::string(67, '*') << std::endl;
    out << "Diagnostics Complete @ " << ConsoleDateTime() << std::endl;
    m_running.store(false);
}

void DiagnosticsManager::GenerateSingleDiagnostic(std::ostream& out, const char* name)
{
    if (m_running.exchange(true)) {
        out << "Diagnostics re-entered, aborting" << std::endl;
        return;
    }
    bool taken = lockList();
    for (DiagnosticHandler* h = m_head; h != nullptr; h = h->m_next) {
        if (h->m_name != nullptr && std::strncmp(h->m_name, name, 50) == 0) {
            writeUnlisted(out, h, name, true, taken);
            break;
        }
    }
    unlockList(taken);
    m_running.store(false);
}

void DiagnosticsManager::ListDiagnostics(std::ostream& out)
{
    out << "List of all registered diagnostic handlers:" << std::string(43, '-') << std::endl;
    const bool taken = lockList();
    for (DiagnosticHandler* h = m_head; h != nullptr; h = h->m_next)
        out << (h->m_name != nullptr ? h->m_name : "") << std::endl;
    unlockList(taken);
    out << "List of Diagnostics Complete" << std::endl;
}

// ---------------------------------------------------------------------------
// Console commands

int ListDiagsCommandHandler(int /*argc*/, char** /*argv*/, std::ostream& /*out*/)
{
    DiagnosticsManager::GetInstance()->ListDiagnostics(std::cout);
    return 0;
}

int DiagsCommandHandler(int argc, char** argv, std::ostream& out)
{
    bool buffered = false;
    if (argc == 2) {
        if (std::strcmp(argv[1], "buffered") == 0) {
            buffered = true;
        } else {
            DiagnosticsManager::GetInstance()->GenerateSingleDiagnostic(std::cout, argv[1]);
            return 0;
        }
    }
    std::ostream console(std::cout.rdbuf());
    console.copyfmt(std::cout);
    std::ostream& report = buffered ? out : console;

    report << std::endl << "----------------------- EVENT LOG -----------------------" << std::endl << std::endl;
    SystemState* sm = SystemState::GetInstance();
    if (EventLogManager* log = sm->pEventLog)
        dumpEventLog(*log, report, !sm->hotPlugAllowed());
    report << std::endl << "------------------- EVENT LOG END -----------------------" << std::endl;
    report << std::endl << "-------------------- LOCKED DIAGS -----------------------" << std::endl << std::endl;

    DiagnosticsManager::GetInstance()->GenerateDiagnostics(report);

    std::ostringstream scratch;
    char w0[] = "perf";
    char w1[] = "all";
    char w2[] = "-r";
    char* perfArgs[] = {w0, w1, w2, nullptr};
    PerfCommandHandler(3, perfArgs, scratch);

    report << "All Perf stats reset" << std::endl << std::endl;
    report << "------------------- LOCKED DIAGS END --------------------" << std::endl;
    return 0;
}
