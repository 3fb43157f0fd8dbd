#pragma once

// Diagnostics registry: every manager registers a named dump with a safety
// rating; long operations list a context under their handler while they run.
// The report ("lockeddiags", and every fatal assertion report) writes all
// handlers in rating order.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "util/LockObject.h"

class DiagnosticHandler;

typedef void (*DiagnosticFunction)(std::ostream& out);

class DiagnosticTaskContexts;

// Base of every context record. A subclass's constructor registers the context
// with its handler (RegisterContext), then sets its own fields; the base
// destructor unlinks it on every way out of the operation. A subclass that a
// report may display while it ends unlinks it in its own destructor
// (EndContext), before its fields and its DisplayContext are gone.
//
// A context is listed with the task that registers it, not with its handler:
// hot paths (every range-cache hit builds two) then share no lock. A report
// collects a handler's contexts from every task, newest first; while it lists
// them, a task that starts or ends a context waits for the listing to finish.
class DiagnosticContext
{
public:
    DiagnosticContext();
    virtual ~DiagnosticContext();
    DiagnosticContext(const DiagnosticContext&) = delete;
    DiagnosticContext& operator=(const DiagnosticContext&) = delete;

    virtual void DisplayContext(std::ostream& out);
    // Unlinks the context now; waits while a report lists contexts.
    void EndContext();

    DiagnosticContext* m_next = nullptr;  // older context of the same task
    DiagnosticContext* m_prev = nullptr;  // newer one
    uint32_t m_threadId;
    DiagnosticHandler* m_handler = nullptr;
    DiagnosticTaskContexts* m_task = nullptr;  // the list that holds it
    uint64_t m_stamp = 0;                      // when it was registered, for the listing order
};

class DiagnosticHandler
{
public:
    // `name` is not copied: it must live as long as the handler.
    DiagnosticHandler(DiagnosticFunction function, const char* name, unsigned int safety);
    // Leaves the manager's list, so a handler may go away with its owner.
    virtual ~DiagnosticHandler();
    DiagnosticHandler(const DiagnosticHandler&) = delete;
    DiagnosticHandler& operator=(const DiagnosticHandler&) = delete;

    void RegisterContext(DiagnosticContext* context);
    void UnregisterContext(DiagnosticContext* context);

    const char* GetName() const { return m_name; }
    unsigned int getSafety() const { return m_safety; }

    uint32_t m_safety;
    DiagnosticHandler* m_next = nullptr;  // registered before this one
    DiagnosticFunction m_function;
    const char* m_name;
};

class DiagnosticsManager
{
public:
    static DiagnosticsManager* GetInstance();
    virtual ~DiagnosticsManager();

    void ListDiagnostics(std::ostream& out);
    void GenerateDiagnostics(std::ostream& out);
    void GenerateSingleDiagnostic(std::ostream& out, const char* name);

    void Register(DiagnosticHandler* handler);
    void Unregister(DiagnosticHandler* handler);

    bool isRunning() const { return m_running.load(); }

    // Set while a report runs. Read by the assertion report (secondary
    // assertion) and by printers that must not block during a report.
    std::atomic<bool> m_running{false};

private:
    DiagnosticsManager();

    // Takes the handler-list mutex unless the lock family is bypassed; returns
    // whether it was taken.
    bool lockList();
    void unlockList(bool taken);
    void writeHandlerBlock(std::ostream& out, DiagnosticHandler* h, const char* name, bool single);
    // Writes h's block with the list let go meanwhile (a handler may wait for
    // a task that registers one); h stays in the list until its block is
    // written. Called and returns with the list held as `taken` says.
    void writeUnlisted(std::ostream& out, DiagnosticHandler* h, const char* name, bool single, bool& taken);

    DiagnosticHandler* m_head = nullptr;  // newest first; guarded by m_listMutex
    // The handler whose block is being written, and by which task; guarded by m_listMutex.
    DiagnosticHandler* m_current = nullptr;
    uint32_t m_reporter = 0;
    Mutex* m_listMutex;
};

int ListDiagsCommandHandler(int argc, char** argv, std::ostream& out);
int DiagsCommandHandler(int argc, char** argv, std::ostream& out);
