/*
 * Implements a first-come, first-served reader/writer lock whose exclusive hold can outlive its
 * taker until a transaction commits. Two fields give the mode: m_locked false is free, m_locked
 * with a shared count above 0 is shared, and with a count of 0 exclusive. A take is granted at
 * once or queues in m_waiters; the release that drains the lock passes it straight to the head of
 * the queue, with m_locked still true. An extended lock also sits in its tracker's list, and
 * whichever comes last, the final LockReleaseExtending or the commit, really releases it.
 */
#include "util/ExtendingLockObject.h"

#include "util/Assert.h"
#include "util/HexDump.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

namespace {

// A bypassed take records nothing, so the switch has to have the same value at a take and at its
// release.
bool bypassed() { return LockObjectBase::bypass.load(std::memory_order_relaxed); }

uint32_t self() { return static_cast<uint32_t>(taskIdSelf()); }

}  // namespace

// A null name becomes an empty string, because a std::string must not be built from null.
// registerSelf fills in both mutex pointers.
ExtendingLockObject::ExtendingLockObject(const char* name, unsigned long /*level*/)
    : m_sharedOwnerMutex(nullptr), m_name(name != nullptr ? name : ""), m_stateMutex(nullptr)
{
    registerSelf();
}

ExtendingLockObject::ExtendingLockObject(const ExtendingLockObject& other)
    : m_sharedOwnerMutex(nullptr), m_stateMutex(nullptr)
{
    // Must come before the assignment, which locks both of our mutexes.
    registerSelf();
    *this = other;
}

ExtendingLockObject& ExtendingLockObject::operator=(const ExtendingLockObject& other)
{
    if (this == &other)
        return *this;
    // Read the other lock whole under its mutexes, then write ours under ours:
    // never both at once, so two assignments cannot deadlock.
    other.m_stateMutex->lock();
    other.m_sharedOwnerMutex->lock();
    const bool locked = other.m_locked.load(std::memory_order_relaxed);
    const uint16_t sharedCount = other.m_sharedCount.load(std::memory_order_relaxed);
    const bool extended = other.m_extended.load(std::memory_order_relaxed);
    const uint32_t owner = other.m_owner.load(std::memory_order_relaxed);
    std::vector<SharedOwner> owners = other.mSharedOwnerList;
    std::string name = other.m_name;
    const uint64_t transId = other.mTransID.load(std::memory_order_relaxed);
    const uint32_t userHolds = other.m_userHolds.load(std::memory_order_relaxed);
    other.m_sharedOwnerMutex->unlock();
    other.m_stateMutex->unlock();

    // m_waiters and m_registryPos are left alone: they belong to this object, not to the state
    // being copied.
    m_stateMutex->lock();
    m_sharedOwnerMutex->lock();
    m_locked.store(locked, std::memory_order_relaxed);
    m_sharedCount.store(sharedCount, std::memory_order_relaxed);
    m_extended.store(extended, std::memory_order_relaxed);
    m_owner.store(owner, std::memory_order_relaxed);
    mSharedOwnerList = std::move(owners);
    m_name = std::move(name);
    mTransID.store(transId, std::memory_order_relaxed);
    m_userHolds.store(userHolds, std::memory_order_relaxed);
    m_sharedOwnerMutex->unlock();
    m_stateMutex->unlock();
    return *this;
}

void ExtendingLockObject::registerSelf()
{
    // The mutexes exist before the lock is registered, because Dump reaches it through the
    // registry and may need m_stateMutex. Insertion and begin() share one protection lock, so
    // begin() is certainly our own entry, and the destructor can erase by that position without a
    // search.
    m_stateMutex = Mutex::Create();
    m_sharedOwnerMutex = Mutex::Create();
    ProtectionLockHolder protect;
    LockRegistry<ExtendingLockObject>& registry = ExtendingLockObjectRegistry();
    registry.push_front(this);
    m_registryPos = registry.begin();
}

// The lock leaves the registry before its mutexes are deleted, so a walk over the registry cannot
// meet one without them. Both mutexes are given back before the protection lock is taken, since
// that one comes first in the lock order.
ExtendingLockObject::~ExtendingLockObject()
{
    m_stateMutex->lock();
    // Each task waiting in LockExclusive returns LockHasBeenDeleted.
    LockWait::releaseAllDeleted(m_waiters);
    m_sharedOwnerMutex->lock();
    const bool noSharedOwners = mSharedOwnerList.empty();
    m_sharedOwnerMutex->unlock();
    m_stateMutex->unlock();
    if (!noSharedOwners)
        reportUnaryAssertion("ExtendingLockObject", __LINE__, "~ExtendingLockObject",
                             "mSharedOwnerList.empty()");
    {
        ProtectionLockHolder protect;
        ExtendingLockObjectRegistry().erase(m_registryPos);
    }
    delete m_sharedOwnerMutex;
    delete m_stateMutex;
}

// ---------------------------------------------------------------------------
// Taking

int ExtendingLockObject::findShared(uint32_t task, uint64_t transaction) const
{
    // The signed index lets the loop end below 0; an empty list starts at -1 and falls through. A
    // task can have several entries for transaction 0, and the newest is found first.
    for (int i = static_cast<int>(mSharedOwnerList.size()) - 1; i >= 0; --i)
        if (mSharedOwnerList[i].task == task && mSharedOwnerList[i].transaction == transaction)
            return i;
    return -1;
}

// Under the state mutex: a shared hold for the task.
void ExtendingLockObject::grantShared(uint32_t task, uint64_t transaction)
{
    // Keeps m_sharedCount equal to the sum of the entries' counts. It is raised before m_locked is
    // set, because locked with a count of 0 reads as exclusive.
    m_sharedCount.store(m_sharedCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    m_locked.store(true, std::memory_order_relaxed);
    // OwnsLock() walks the list without the state mutex, so holding that one is not enough to
    // change it.
    m_sharedOwnerMutex->lock();
    mSharedOwnerList.push_back(SharedOwner{task, transaction, 1});
    m_sharedOwnerMutex->unlock();
}

PendingLockObject* ExtendingLockObject::handOver()
{
    // The callback records a shared waiter's hold on its behalf, before it is woken; an exclusive
    // waiter becomes the owner through m_owner.
    return LockWait::handOver(m_waiters, m_owner,
                       [this](const PendingLockObject& rec) { grantShared(rec.m_task, rec.m_transaction); });
}

void ExtendingLockObject::LockShared()
{
    if (bypassed())
        return;
    const uint32_t me = self();
    m_stateMutex->lock();
    // A newcomer queues behind waiters even if the lock is only shared; otherwise a stream of
    // readers could keep an exclusive waiter out for ever. With A holding shared and B waiting for
    // exclusive, C queues behind B.
    if (!m_waiters.empty() || isExclusive()) {
        PendingLockObject rec(false, me);
        // The state mutex is given back inside waitTurn, and the releaser has already recorded the
        // hold, so neither is done here.
        LockWait::waitTurn(m_waiters, m_stateMutex, rec);
        return;
    }
    grantShared(me, 0);
    m_stateMutex->unlock();
}

void ExtendingLockObject::LockShared(IOTracker& iot)
{
    if (bypassed())
        return;
    const uint64_t id = iot.getID();
    // The transaction holds it exclusively already: nothing to record.
    if (m_extended.load(std::memory_order_relaxed) && mTransID.load(std::memory_order_relaxed) == id)
        return;
    const uint32_t me = self();
    m_stateMutex->lock();
    // An exclusive waiter waits for this very hold to end, so queueing a re-entry behind it would
    // block both. Two takes by one task under one id leave a single entry with count 2 and add 2
    // to m_sharedCount; two releases undo them.
    if (m_sharedCount.load(std::memory_order_relaxed) != 0) {
        m_sharedOwnerMutex->lock();
        const int at = findShared(me, id);
        if (at >= 0) {
            // Re-entry within the transaction does not queue behind waiters.
            ++mSharedOwnerList[at].count;
            m_sharedCount.store(m_sharedCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            m_sharedOwnerMutex->unlock();
            m_stateMutex->unlock();
            return;
        }
        m_sharedOwnerMutex->unlock();
    }
    if (!m_waiters.empty() || isExclusive()) {
        PendingLockObject rec(false, me);
        // The hold granted from the queue must carry the id, since LockRelease(iot) searches by
        // task and id.
        rec.m_transaction = id;
        LockWait::waitTurn(m_waiters, m_stateMutex, rec);
        return;
    }
    grantShared(me, id);
    m_stateMutex->unlock();
}

StatusCode ExtendingLockObject::LockExclusive()
{
    if (bypassed())
        return StatusCode::Success;
    const uint32_t me = self();
    m_stateMutex->lock();
    // The queue needs no test of its own: the release paths clear m_locked only when nobody waits.
    // The lock is not re-entrant here; a task that already holds it in either mode would wait for
    // itself.
    if (m_locked.load(std::memory_order_relaxed)) {
        PendingLockObject rec(true, me);
        // Any failed wait (object deleted, invalid object) means the lock
        // was destroyed under us: touch it no further. Otherwise the releaser
        // made us the owner.
        if (LockWait::waitTurn(m_waiters, m_stateMutex, rec) != 0)
            return StatusCode::LockHasBeenDeleted;
        return StatusCode::Success;
    }
    m_locked.store(true, std::memory_order_relaxed);
    m_owner.store(me, std::memory_order_relaxed);
    m_stateMutex->unlock();
    return StatusCode::Success;
}

StatusCode ExtendingLockObject::LockExclusiveExtending(IOTracker& iot)
{
    if (bypassed())
        return StatusCode::Success;
    const uint64_t id = iot.getID();
    // Tracker ids are never 0, so 0 in mTransID stands for no transaction and cannot match. On a
    // match the transaction already has the lock: only the hold count rises, and the lock is not
    // listed a second time.
    if (mTransID.load(std::memory_order_relaxed) == id) {
        m_userHolds.fetch_add(1, std::memory_order_relaxed);
        return StatusCode::Success;
    }
    // Waits in the queue; a lock extended to another transaction stays held
    // until that one commits.
    const StatusCode rc = LockExclusive();
    if (rc != StatusCode::Success)
        return rc;
    // We are now the sole holder, so these fields change without the state mutex. The list entry
    // is how the tracker finds the lock at commit.
    m_userHolds.fetch_add(1, std::memory_order_relaxed);
    mTransID.store(id, std::memory_order_relaxed);
    m_extended.store(true, std::memory_order_relaxed);
    iot.getLockObjects()->push_back(this);
    return StatusCode::Success;
}

// ---------------------------------------------------------------------------
// Releasing

void ExtendingLockObject::exclusiveRelease()
{
    PendingLockObject* granted = nullptr;
    m_stateMutex->lock();
    // Cleared before handOver, which may write the next owner here; the other order would wipe it.
    // The caller is not compared with m_owner, so a commit can release the lock from a different
    // task than the one that took it.
    m_owner.store(0, std::memory_order_relaxed);
    if (m_waiters.empty())
        m_locked.store(false, std::memory_order_relaxed);
    else
        granted = handOver();
    m_stateMutex->unlock();
    LockWait::wake(granted);
}

PendingLockObject* ExtendingLockObject::sharedDrained()
{
    // m_locked stays true when there are waiters, so no newcomer can slip in between the last
    // release and the woken task.
    if (!m_waiters.empty())
        return handOver();
    m_locked.store(false, std::memory_order_relaxed);
    return nullptr;
}

void ExtendingLockObject::LockRelease()
{
    if (bypassed())
        return;
    // Can be read without the state mutex: the caller holds the lock, so its mode cannot change
    // meanwhile.
    if (isExclusive()) {
        exclusiveRelease();
        return;
    }
    const uint32_t me = self();
    m_stateMutex->lock();
    m_sharedOwnerMutex->lock();
    // Each plain take has its own entry under transaction 0 with count 1, so a release removes a
    // whole entry.
    const int at = findShared(me, 0);
    if (at >= 0)
        mSharedOwnerList.erase(mSharedOwnerList.begin() + at);
    m_sharedOwnerMutex->unlock();
    if (at < 0) {
        m_stateMutex->unlock();
        reportUnaryAssertion("LockObject", __LINE__, "LockRelease", "found");
    }
    const uint16_t count = static_cast<uint16_t>(m_sharedCount.load(std::memory_order_relaxed) - 1);
    m_sharedCount.store(count, std::memory_order_relaxed);
    // With three shared holds the releases leave 2, 1 and 0, and just the last one passes the lock
    // on or frees it.
    PendingLockObject* granted = count == 0 ? sharedDrained() : nullptr;
    m_stateMutex->unlock();
    LockWait::wake(granted);
}

void ExtendingLockObject::LockRelease(IOTracker& iot)
{
    if (bypassed())
        return;
    const uint64_t id = iot.getID();
    if (m_extended.load(std::memory_order_relaxed)) {
        // The commit releases it.
        if (mTransID.load(std::memory_order_relaxed) != id)
            reportUnaryAssertion("LockObject", __LINE__, "LockRelease", "mTransID == iot.getID()");
        return;
    }
    // LockShared(iot) records nothing while the lock is extended to its transaction, and the
    // commit may come before this release. Then there is no hold to undo: the call ends here, or
    // below when other tasks hold the lock shared.
    if (m_sharedCount.load(std::memory_order_relaxed) == 0)
        return;
    const uint32_t me = self();
    m_stateMutex->lock();
    m_sharedOwnerMutex->lock();
    const int at = findShared(me, id);
    if (at < 0) {
        m_sharedOwnerMutex->unlock();
        if (Trace::IsEnabled() && coutTrace.IsTracing())
            coutTrace << "LockObject::LockRelease(IOTracker) - shared lock not found" << std::endl;
        m_stateMutex->unlock();
        return;
    }
    // A count of 2 drops to 1 and the entry stays; at 1 the entry goes, so no entry is left with 0
    // and OwnsLock can go by presence alone.
    if (mSharedOwnerList[at].count == 1)
        mSharedOwnerList.erase(mSharedOwnerList.begin() + at);
    else
        --mSharedOwnerList[at].count;
    m_sharedOwnerMutex->unlock();
    const uint16_t count = static_cast<uint16_t>(m_sharedCount.load(std::memory_order_relaxed) - 1);
    m_sharedCount.store(count, std::memory_order_relaxed);
    PendingLockObject* granted = count == 0 ? sharedDrained() : nullptr;
    m_stateMutex->unlock();
    LockWait::wake(granted);
}

void ExtendingLockObject::LockReleaseExtending()
{
    if (bypassed())
        return;
    if (!isExclusive())
        reportUnaryAssertion("LockObject", __LINE__, "LockReleaseExtending", "this->isExclusive()");
    // A hold given back twice would wrap the count and keep the lock for ever.
    const uint32_t held = m_userHolds.load(std::memory_order_relaxed);
    if (held == 0)
        reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, "LockReleaseExtending", "m_userHolds", held,
                              OVU_ASSERT_RELATION, ">", "0", 0);
    // fetch_sub returns the value before the subtraction, hence the - 1. Going from 2 to 1 keeps
    // the lock; going from 1 to 0 releases it here only if a commit or UnextendLock has already
    // ended the extension.
    const uint32_t holds = m_userHolds.fetch_sub(1, std::memory_order_relaxed) - 1;
    // An extended hold stays for the transaction whatever the count.
    if (!m_extended.load(std::memory_order_relaxed) && holds == 0)
        LockRelease();
}

void ExtendingLockObject::CommitExtendedLock(IOTracker& iot)
{
    if (bypassed())
        return;
    const uint64_t id = iot.getID();
    const uint64_t trans = mTransID.load(std::memory_order_relaxed);
    if (id != trans)
        reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, "CommitExtendedLock", "iot.getID()", id,
                              OVU_ASSERT_RELATION, "==", "mTransID", trans);
    // The extension fields are cleared before LockRelease, because the next owner may set them for
    // its own transaction as soon as it has the lock, and a later store would wipe that.
    mTransID.store(0, std::memory_order_relaxed);
    IOTracker::LockObjectList* list = iot.getLockObjects();
    ExtendingLockObject* first = list->empty() ? nullptr : list->front();
    // The tracker commits its locks from the front of the list, and pop_front removes whatever is
    // there, so this lock has to be the first.
    if (first != this)
        reportPtrAssertion(ovuSourceFile(__FILE__), __LINE__, "CommitExtendedLock",
                           "(uint32)iot.getLockObjects()->front()", reinterpret_cast<uintptr_t>(first),
                           OVU_ASSERT_RELATION, "==", "(uint32)this", reinterpret_cast<uintptr_t>(this));
    list->pop_front();
    m_extended.store(false, std::memory_order_relaxed);
    // With an explicit hold left, its LockReleaseExtending releases the lock.
    if (m_userHolds.load(std::memory_order_relaxed) == 0)
        LockRelease();
}

void ExtendingLockObject::UnextendLock(IOTracker& iot)
{
    if (bypassed())
        return;
    const uint64_t id = iot.getID();
    const uint64_t trans = mTransID.load(std::memory_order_relaxed);
    if (id != trans)
        reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, "UnextendLock", "iot.getID()", id,
                              OVU_ASSERT_RELATION, "==", "mTransID", trans);
    // Exactly one explicit hold must remain: its LockReleaseExtending then frees the lock without
    // waiting for the commit. With 0 holds nobody would be left to release it; with 2 or more the
    // extension stays.
    if (m_userHolds.load(std::memory_order_relaxed) != 1)
        return;
    mTransID.store(0, std::memory_order_relaxed);
    IOTracker::LockObjectList* list = iot.getLockObjects();
    bool found = false;
    // Unlike at commit, the lock may be anywhere in the list. The loop stops right after the
    // erase, which invalidates the iterator.
    for (auto it = list->begin(); it != list->end(); ++it) {
        if (*it == this) {
            list->erase(it);
            found = true;
            break;
        }
    }
    if (!found)
        reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, "UnextendLock", "found", 0,
                              OVU_ASSERT_RELATION, "==", "true", 1);
    m_extended.store(false, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Queries

bool ExtendingLockObject::OwnsLock() const
{
    // Bypassed takes record no owner, so there is nothing to compare with.
    if (bypassed())
        return true;
    const uint32_t me = self();
    if (isExclusive())
        return m_owner.load(std::memory_order_relaxed) == me;
    // A shared hold under any transaction counts. A free lock has an empty list and gives false.
    m_sharedOwnerMutex->lock();
    bool owns = false;
    for (const SharedOwner& o : mSharedOwnerList)
        if (o.task == me) {
            owns = true;
            break;
        }
    m_sharedOwnerMutex->unlock();
    return owns;
}

bool ExtendingLockObject::OwnsLock(IOTracker& iot) const
{
    if (bypassed())
        return true;
    const uint32_t me = self();
    const uint64_t id = iot.getID();
    // A plain exclusive hold is not a hold for the transaction.
    if (isExclusive())
        return m_owner.load(std::memory_order_relaxed) == me && mTransID.load(std::memory_order_relaxed) == id;
    m_sharedOwnerMutex->lock();
    // Task and id must both match: a plain shared hold of the same task is recorded under 0 and
    // gives false.
    const bool owns = findShared(me, id) >= 0;
    m_sharedOwnerMutex->unlock();
    return owns;
}

unsigned ExtendingLockObject::waiterCount() const { return LockWait::waiterCount(m_waiters, m_stateMutex); }

bool ExtendingLockObject::HoldsAnyLock()
{
    // OwnsLock() compares with the calling task, so the question is whether this task holds a
    // registered lock.
    return anyLockHeld(ExtendingLockObjectRegistry(),
                       [](const ExtendingLockObject& lock) { return lock.OwnsLock(); });
}

// ---------------------------------------------------------------------------
// Printing

void ExtendingLockObject::printTo(std::ostream& out)
{
    LockPrint::heading(out, "ExtendingLockObject", this, m_name);
    if (!m_locked.load(std::memory_order_relaxed)) {
        out << "UNLOCKED" << std::endl;
        return;
    }
    if (isExclusive()) {
        LockPrint::exclusiveOwner(out, m_owner.load(std::memory_order_relaxed));
    } else {
        LockPrint::sharedOwners(out, m_sharedOwnerMutex, mSharedOwnerList,
                                m_sharedCount.load(std::memory_order_relaxed), [&out](const SharedOwner& o) {
                                    LockPrint::task(out, o.task);
                                    // The id is cut to its low 32 bits here, so 0x100000005 shows
                                    // as 5; the extension line below passes the full value.
                                    if (o.transaction != 0)
                                        out << " for TransID " << static_cast<uint32_t>(o.transaction)
                                            << " locked " << o.count << " times";
                                    else
                                        out << " - not associated with a transaction";
                                });
    }
    if (m_extended.load(std::memory_order_relaxed)) {
        out << " Lock is currently extended for TransID " << HexPrint(mTransID.load(std::memory_order_relaxed), 3)
            << std::endl;
        out << " Lock has " << m_userHolds.load(std::memory_order_relaxed) << " current explicit user locks"
            << std::endl;
    } else {
        out << " Lock is not currently extended" << std::endl;
    }
    LockPrint::waiters(out, m_waiters, m_stateMutex);
}

std::ostream& operator<<(std::ostream& out, ExtendingLockObject& lock)
{
    lock.printTo(out);
    return out;
}

std::ostream& ExtendingLockObject::Dump(std::ostream& out, bool all)
{
    return dumpRegistry(out, ExtendingLockObjectRegistry(), "ExtendingLockObjects",
                        [all](ExtendingLockObject& lock) {
                            // Free locks are skipped even when all is set. Testing m_locked first
                            // also spares them waiterCount(), which needs the state mutex.
                            return lock.m_locked.load(std::memory_order_relaxed) && (all || lock.waiterCount() != 0);
                        });
}
