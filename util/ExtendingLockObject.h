#pragma once

// The reader/writer lock of the metadata paths. First come, first served like
// LockObject; in addition an exclusive hold taken for a transaction
// (LockExclusiveExtending) is extended to it: it stays held after the code that
// took it lets go, until the transaction commits, so that nobody sees the
// change before its journal entry is complete. Shared holds for a transaction
// are re-entrant per task and transaction.
//
// Lock order: protection lock, state mutex, shared-owner mutex (as LockObject).

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "include/StatusCode.h"
#include "util/LockObject.h"

class IOTracker;

class ExtendingLockObject
{
public:
    ExtendingLockObject(const char* name, unsigned long level = 0);
    // A copy gets its own mutexes and registry entry; it copies the state of
    // the lock but not its waiters, which wait on the original.
    ExtendingLockObject(const ExtendingLockObject& other);
    ExtendingLockObject& operator=(const ExtendingLockObject& other);
    ~ExtendingLockObject();

    void LockShared();
    void LockShared(IOTracker& iot);
    StatusCode LockExclusive();  // Success, or LockHasBeenDeleted
    // Success, or the failure of the wait (then nothing is held or extended).
    StatusCode LockExclusiveExtending(IOTracker& iot);
    void LockRelease();
    void LockRelease(IOTracker& iot);
    void LockReleaseExtending();
    // Called only by the tracker: the transaction lets the lock go.
    void CommitExtendedLock(IOTracker& iot);
    void UnextendLock(IOTracker& iot);

    bool OwnsLock() const;
    bool OwnsLock(IOTracker& iot) const;
    bool isExclusive() const
    {
        return m_locked.load(std::memory_order_relaxed) && m_sharedCount.load(std::memory_order_relaxed) == 0;
    }

    bool isExtended() const { return m_extended.load(std::memory_order_relaxed); }
    uint64_t getTransID() const { return mTransID.load(std::memory_order_relaxed); }
    uint32_t getUserHolds() const { return m_userHolds.load(std::memory_order_relaxed); }
    uint16_t getSharedCount() const { return m_sharedCount.load(std::memory_order_relaxed); }
    const char* GetName() const { return m_name.c_str(); }
    unsigned waiterCount() const;

    static bool HoldsAnyLock();
    static std::ostream& Dump(std::ostream& out, bool all);
    friend std::ostream& operator<<(std::ostream& out, ExtendingLockObject& lock);

    class ExclusiveLockInstance
    {
    public:
        explicit ExclusiveLockInstance(ExtendingLockObject* lock) : m_lock(lock) { m_lock->LockExclusive(); }
        ~ExclusiveLockInstance() { m_lock->LockRelease(); }
        ExclusiveLockInstance(const ExclusiveLockInstance&) = delete;
        ExclusiveLockInstance& operator=(const ExclusiveLockInstance&) = delete;

    private:
        ExtendingLockObject* m_lock;
    };

    class SharedLockInstance
    {
    public:
        explicit SharedLockInstance(ExtendingLockObject* lock) : m_lock(lock), m_iot(nullptr)
        {
            m_lock->LockShared();
        }
        SharedLockInstance(ExtendingLockObject* lock, IOTracker& iot) : m_lock(lock), m_iot(&iot)
        {
            m_lock->LockShared(iot);
        }
        ~SharedLockInstance()
        {
            if (m_iot != nullptr)
                m_lock->LockRelease(*m_iot);
            else
                m_lock->LockRelease();
        }
        SharedLockInstance(const SharedLockInstance&) = delete;
        SharedLockInstance& operator=(const SharedLockInstance&) = delete;

    private:
        ExtendingLockObject* m_lock;
        IOTracker* m_iot;
    };

    // Gives back the explicit hold at scope end; the lock stays held for the
    // transaction until it commits.
    class ExtendingExclusiveLockInstance
    {
    public:
        ExtendingExclusiveLockInstance(ExtendingLockObject* lock, IOTracker& iot) : m_lock(lock), m_iot(&iot)
        {
            m_held = m_lock->LockExclusiveExtending(iot) == StatusCode::Success;
        }
        ~ExtendingExclusiveLockInstance()
        {
            if (m_held)
                m_lock->LockReleaseExtending();
        }
        ExtendingExclusiveLockInstance(const ExtendingExclusiveLockInstance&) = delete;
        ExtendingExclusiveLockInstance& operator=(const ExtendingExclusiveLockInstance&) = delete;

    private:
        ExtendingLockObject* m_lock;
        IOTracker* m_iot;
        bool m_held;
    };

private:
    struct SharedOwner
    {
        uint32_t task;
        uint64_t transaction;  // 0: taken without a transaction
        uint32_t count;        // holds of this task for this transaction
    };

    void registerSelf();
    void exclusiveRelease();
    // Shared count dropped to 0: hand over to the first waiter, or free the
    // lock. Returns the waiters to wake once the state mutex is given back.
    PendingLockObject* sharedDrained();
    // Under the state mutex, no holder left: grants the lock to the first
    // waiter (or the shared run at the head); returns them for LockWait::wake.
    PendingLockObject* handOver();
    void grantShared(uint32_t self, uint64_t transaction);
    int findShared(uint32_t task, uint64_t transaction) const;  // index or -1; under the shared-owner mutex
    void printTo(std::ostream& out);

    std::atomic<bool> m_locked{false};
    std::atomic<uint16_t> m_sharedCount{0};
    WaiterQueue m_waiters;                     // guarded by m_stateMutex
    // The extension fields are changed by the transaction's holder or its
    // committer without the state mutex; others only read them.
    std::atomic<bool> m_extended{false};
    std::atomic<uint32_t> m_owner{0};
    std::vector<SharedOwner> mSharedOwnerList;  // newest at the back; guarded by m_sharedOwnerMutex
    Mutex* m_sharedOwnerMutex;
    std::string m_name;
    std::atomic<uint64_t> mTransID{0};
    std::atomic<uint32_t> m_userHolds{0};
    Mutex* m_stateMutex;
    LockRegistry<ExtendingLockObject>::iterator m_registryPos;
};
