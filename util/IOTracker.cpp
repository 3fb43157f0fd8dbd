#include "util/IOTracker.h"

#include "pack/J2Manager.h"
#include "sim/platform.h"
#include "util/Assert.h"
#include "util/ExtendingLockObject.h"

uint64_t IOTracker::iotGlobalId = 1;

namespace {

bool bypassed() { return LockObjectBase::bypass.load(std::memory_order_relaxed); }

J2Manager* journal()
{
    static J2Manager* j2 = J2Manager::GetInstance();
    return j2;
}

}  // namespace

// Under taskRtpLock. Ids are never 0: a wrapped counter skips it.
uint64_t IOTracker::nextId()
{
    uint64_t id = ++iotGlobalId;
    if (id == 0)
        id = ++iotGlobalId;
    return id;
}

IOTracker::IOTracker(iotType type)
    : m_state(nullptr), m_id(0), m_cacheReference(nullptr), m_flags(type == RW ? IOT_RW : 0),
      mLockObjectList(nullptr), m_creatingTask(0)
{
    taskRtpLock();
    m_id = nextId();
    m_creatingTask = static_cast<uint32_t>(taskIdSelf());
    taskRtpUnlock();
    m_state = new State;
    mLockObjectList = &m_state->locks;
}

IOTracker::IOTracker(IOTracker& other)
    : m_state(other.m_state), m_id(other.m_id), m_cacheReference(nullptr),
      m_flags(static_cast<uint8_t>(other.m_flags & ~IOT_NOT_COPIED)), mLockObjectList(other.mLockObjectList),
      m_creatingTask(other.m_creatingTask)
{
    // The injected error now hits the I/O made under the copy only.
    if (other.injectError())
        other.clearInjectError();
    m_state->holders.fetch_add(1, std::memory_order_relaxed);
}

IOTracker::~IOTracker()
{
    if (m_state->holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (!isRW()) {
        // A read-only transaction may simply end: it lets its locks go. Under
        // the bypass a commit changes nothing, so stop rather than spin.
        while (!mLockObjectList->empty() && !bypassed())
            mLockObjectList->front()->CommitExtendedLock(*this);
    } else if (!mLockObjectList->empty() && !bypassed()) {
        reportUnaryAssertion("ioTracker", __LINE__, "~IOTracker", "mLockObjectList->empty()");
    }
    delete m_state;
}

void IOTracker::lockRelease()
{
    // Under the bypass CommitExtendedLock leaves the list as it is.
    while (!mLockObjectList->empty() && !bypassed())
        mLockObjectList->front()->CommitExtendedLock(*this);
}

void IOTracker::renewID()
{
    taskRtpLock();
    m_id = nextId();
    m_creatingTask = static_cast<uint32_t>(taskIdSelf());
    taskRtpUnlock();
}

StatusCode IOTracker::commit()
{
    const StatusCode result = journal()->commit(*this);
    // Nothing can be journalled without a pack, and locks left held here
    // would block every later transaction: let them go.
    if (result == StatusCode::DiskPackNotLoaded)
        lockRelease();
    return result;
}

StatusCode IOTracker::commitIfDirty()
{
    if (!isDirty()) {
        lockRelease();
        return StatusCode::Success;
    }
    return commit();
}

StatusCode IOTracker::setFlushFlag() { return journal()->flush(*this); }

StatusCode IOTracker::getMaxPayloadNeeded(unsigned long& bytes)
{
    uint32_t needed = 0;
    const StatusCode result = journal()->getMaxPayloadNeeded(*this, needed);
    bytes = needed;
    return result;
}

StatusCode IOTracker::addClid() { return journal()->addClid(*this, nullptr); }
