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

// Base of every context record. A subclass's constructor registers the context
// with its handler (RegisterContext), then sets its own fields; the base
// destructor unlinks it on every way out of the operation.
class DiagnosticContext
{
public:
    DiagnosticContext();
    virtual ~DiagnosticContext();
    DiagnosticContext(const DiagnosticContext&) = delete;
    DiagnosticContext& operator=(const DiagnosticContext&) = delete;

    virtual void DisplayContext(std::ostream& out);

    DiagnosticContext* m_next = nullptr;  // older context of the same handler
    DiagnosticContext* m_prev = nullptr;  // newer one
    uint32_t m_threadId;
    DiagnosticHandler* m_handler = nullptr;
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
    DiagnosticHandler* m_next = nullptr;          // registered before this one
    DiagnosticContext* m_contexts = nullptr;      // newest first; guarded by m_contextLock
    DiagnosticFunction m_function;
    LockObject m_contextLock;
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
