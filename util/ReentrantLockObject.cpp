/*
 * Implements a named recursive lock over one platform mutex, together with the diagnostics for the
 * whole lock family. Constructing a lock enters it in a registry and destroying it takes it out
 * again, so the diagnostic handler and the dumpLock command can find locks by walking the
 * registries. Ownership is not recorded here but asked of the mutex on each query. A global bypass
 * flag turns taking and releasing into no-ops.
 */
#include "util/ReentrantLockObject.h"

#include <cstring>

#include "platform/OSWrappers.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"
#include "util/ExtendingLockObject.h"
#include "util/HexDump.h"

namespace {

bool bypassed() { return LockObjectBase::bypass.load(std::memory_order_relaxed); }

DiagnosticHandler LockObjectDiagnosticsHandler(LockObjectDiags, "LockObject", 70);
ConsoleCommand dumpLockCommand("dumpLock", "dumpLock <lock name> : Dump the state of the specific named lock",
                               dumpLockCommandHandler);

}  // namespace

ReentrantLockObject::ReentrantLockObject(const char* name, unsigned long /*level*/)
    : m_mutex(Mutex::Create()), m_name(name != nullptr ? name : "")
{
    // The protection covers both steps: begin() is this lock's entry only as long as no other lock
    // is pushed in between. The stored iterator lets the destructor erase the entry without a
    // search.
    ProtectionLockHolder protect;
    LockRegistry<ReentrantLockObject>& registry = ReentrantLockObjectRegistry();
    registry.push_front(this);
    m_registryPos = registry.begin();
}

ReentrantLockObject::~ReentrantLockObject()
{
    {
        // The entry goes first and the mutex after it, so a registry walk under the same
        // protection cannot reach a lock whose mutex is already deleted.
        ProtectionLockHolder protect;
        ReentrantLockObjectRegistry().erase(m_registryPos);
    }
    delete m_mutex;
}

void ReentrantLockObject::Lock()
{
    if (!bypassed())
        m_mutex->lock();
}

void ReentrantLockObject::LockRelease()
{
    if (!bypassed())
        m_mutex->unlock();
}

void ReentrantLockObject::SetName(const char* name) { m_name = name != nullptr ? name : ""; }

uint32_t ReentrantLockObject::owner() const
{
    return static_cast<uint32_t>(vxworks_mutex_getowner(m_mutex->handle()));
}

unsigned ReentrantLockObject::blockedTasks() const
{
    return static_cast<unsigned>(vxworks_getnumblockedtasks(m_mutex->handle()));
}

bool ReentrantLockObject::OwnsLock() const
{
    // With the bypass on, Lock() does not take the mutex and the owner says nothing, so every
    // caller is told that it holds the lock.
    if (bypassed())
        return true;
    return owner() == static_cast<uint32_t>(taskIdSelf());
}

bool ReentrantLockObject::HoldsAnyLock()
{
    const uint32_t me = static_cast<uint32_t>(taskIdSelf());
    return anyLockHeld(ReentrantLockObjectRegistry(),
                       [me](const ReentrantLockObject& lock) { return lock.owner() == me; });
}

std::ostream& operator<<(std::ostream& out, ReentrantLockObject& lock)
{
    LockPrint::heading(out, "ReentrantLockObject", &lock, lock.m_name);
    // Read once, so the test and the printed task agree even if the lock changes hands meanwhile;
    // the blocked count is a separate, later reading.
    const uint32_t owner = lock.owner();
    if (owner != 0) {
        out << "LOCKED by " << HexPrint(owner, 2) << " (" << LockWait::taskNameOf(owner) << ")" << std::endl;
        out << " There are " << lock.blockedTasks() << " other tasks blocked on this LockObject" << std::endl;
    } else {
        out << "UNLOCKED" << std::endl;
    }
    return out;
}

std::ostream& ReentrantLockObject::Dump(std::ostream& out, bool all)
{
    return dumpRegistry(out, ReentrantLockObjectRegistry(), "ReentrantLockObjects",
                        [all](ReentrantLockObject& lock) {
                            // True only for an owned lock; unless all is set, some task must also
                            // be blocked on it.
                            return lock.owner() != 0 && (all || lock.blockedTasks() != 0);
                        });
}

void LockObjectDiags(std::ostream& out)
{
    out << "These are the diags for the LockObjects" << std::endl;
    LockObject::Dump(out, true);
    out << std::endl;
    ReentrantLockObject::Dump(out, true);
    out << std::endl;
    ExtendingLockObject::Dump(out, true);
}

int dumpLockCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc < 2 || argv[1] == nullptr) {
        out << "Syntax is: ovu dumpLock <lock name>" << std::endl;
        return -1;
    }
    const char* name = argv[1];
    // At most 100 characters count, so longer names that share their first 100 are taken as equal.
    // Shorter names must match in full, including case.
    auto matches = [name](const char* lockName) { return std::strncmp(lockName, name, 100) == 0; };

    // Held through search and printing, because ~ReentrantLockObject needs the same protection to
    // unregister: a reentrant lock found here still exists while it is printed.
    ProtectionLockHolder protect;
    for (ReentrantLockObject* lock : ReentrantLockObjectRegistry())
        if (matches(lock->GetName())) {
            out << "Match found - dumping lock:" << std::endl << *lock;
            return 0;
        }
    for (LockObject* lock : LockObjectRegistry())
        if (matches(lock->GetName())) {
            out << "Match found - dumping lock:" << std::endl << *lock;
            return 0;
        }
    for (ExtendingLockObject* lock : ExtendingLockObjectRegistry())
        if (matches(lock->GetName())) {
            out << "Match found - dumping lock:" << std::endl << *lock;
            return 0;
        }
    out << "No lock matching the name '" << name << "' was found" << std::endl;
    // An unknown name also returns 0; -1 is kept for a missing argument.
    return 0;
}
