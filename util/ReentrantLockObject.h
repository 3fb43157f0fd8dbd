#pragma once

// A named recursive lock over one mutual-exclusion semaphore: the owner may take
// it again, and gives it back as often as it took it. Also the lock family's
// diagnostics: the "LockObject" diagnostic handler and the "dumpLock" command.

#include <ostream>
#include <string>

#include "util/LockObject.h"

class ReentrantLockObject
{
public:
    ReentrantLockObject(const char* name, unsigned long level = 0);
    ~ReentrantLockObject();
    ReentrantLockObject(const ReentrantLockObject&) = delete;
    ReentrantLockObject& operator=(const ReentrantLockObject&) = delete;

    void Lock();
    void LockRelease();
    void SetName(const char* name);
    const char* GetName() const { return m_name.c_str(); }

    bool OwnsLock() const;
    // The owning task, 0 when free; tasks blocked on the mutex.
    uint32_t owner() const;
    unsigned blockedTasks() const;

    static bool HoldsAnyLock();
    static std::ostream& Dump(std::ostream& out, bool all);
    friend std::ostream& operator<<(std::ostream& out, ReentrantLockObject& lock);

    class LockInstance
    {
    public:
        explicit LockInstance(ReentrantLockObject* lock) : m_lock(lock) { m_lock->Lock(); }
        ~LockInstance() { m_lock->LockRelease(); }
        LockInstance(const LockInstance&) = delete;
        LockInstance& operator=(const LockInstance&) = delete;

    private:
        ReentrantLockObject* m_lock;
    };

private:
    Mutex* m_mutex;
    LockRegistry<ReentrantLockObject>::iterator m_registryPos;
    std::string m_name;
};

// All three registries in full (the "LockObject" diagnostic handler).
void LockObjectDiags(std::ostream& out);

// "dumpLock <lock name>": the first lock of that name, reentrant locks first.
int dumpLockCommandHandler(int argc, char** argv, std::ostream& out);
