#include "util/DiagnosticHandler.h"

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "mgmt/StateCommands.h"
#include "pack/EventLogManager.h"
#include "sim/platform.h"
#include "system/SystemManager.h"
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
// Contexts

DiagnosticContext::DiagnosticContext() : m_threadId(static_cast<uint32_t>(taskIdSelf())) {}

DiagnosticContext::~DiagnosticContext()
{
    if (m_handler != nullptr)
        m_handler->UnregisterContext(this);
}

void DiagnosticContext::DisplayContext(std::ostream& /*out*/) {}

// ---------------------------------------------------------------------------
// Handlers

DiagnosticHandler::DiagnosticHandler(DiagnosticFunction function, const char* name, unsigned int safety)
    : m_safety(safety), m_function(function), m_contextLock(nullptr, 46), m_name(name)
{
    if (!(m_safety <= 200))
        reportBinaryAssertion("Diagnostics", __LINE__, "DiagnosticHandler", "m_safety", m_safety,
                              OVU_ASSERT_RELATION, "<=", "200", 200);
    DiagnosticsManager::GetInstance()->Register(this);
}

DiagnosticHandler::~DiagnosticHandler() { DiagnosticsManager::GetInstance()->Unregister(this); }

void DiagnosticHandler::RegisterContext(DiagnosticContext* context)
{
    m_contextLock.LockExclusive();
    context->m_handler = this;
    context->m_prev = nullptr;
    context->m_next = m_contexts;
    if (m_contexts != nullptr)
        m_contexts->m_prev = context;
    m_contexts = context;
    m_contextLock.LockRelease();
}

void DiagnosticHandler::UnregisterContext(DiagnosticContext* context)
{
    m_contextLock.LockExclusive();
    if (context->m_handler == this) {
        if (context->m_prev != nullptr)
            context->m_prev->m_next = context->m_next;
        else if (m_contexts == context)
            m_contexts = context->m_next;
        if (context->m_next != nullptr)
            context->m_next->m_prev = context->m_prev;
        context->m_next = context->m_prev = nullptr;
        context->m_handler = nullptr;
    }
    m_contextLock.LockRelease();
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

    h->m_contextLock.LockExclusive();
    out << std::string(30, '-') << std::endl;
    if (h->m_contexts == nullptr) {
        out << "No DiagnosticContexts present" << std::endl;
    } else {
        out << "Displaying DiagnosticContexts:" << std::endl;
        for (DiagnosticContext* c = h->m_contexts; c != nullptr; c = c->m_next) {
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
    h->m_contextLock.LockRelease();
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
    SystemManager* sm = SystemManager::GetInstance();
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
