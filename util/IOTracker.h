#pragma once

// The transaction object. Every metadata and data operation takes one by
// reference and hands it on; the J2 journal keys its atomic sets by the id.
// Copies belong to the same transaction: they share one state record and the
// list of extending locks extended to it.

#include <atomic>
#include <cstdint>
#include <list>

#include "include/StatusCode.h"

class ExtendingLockObject;
class J2set;

class IOTracker
{
public:
    enum iotType { READ_ONLY = 0, RW = 1 };

    // Flag bits.
    static constexpr uint8_t IOT_JOURNAL = 4;        // metadata: writes go through the J2 journal
    static constexpr uint8_t IOT_RW = 8;             // read-write transaction
    static constexpr uint8_t IOT_INJECT_ERROR = 64;  // data writes under it fail
    static constexpr uint8_t IOT_NOT_COPIED = 128;

    typedef std::list<ExtendingLockObject*> LockObjectList;

    explicit IOTracker(iotType type);
    // Same transaction; the copy takes over `other`'s error-injection flag.
    IOTracker(IOTracker& other);
    IOTracker& operator=(const IOTracker&) = delete;
    virtual ~IOTracker();

    uint64_t getID() const { return m_id; }

    // The locks extended to the transaction, in the order they were extended.
    // Changed only by the extending-lock operations of the transaction's work.
    LockObjectList* getLockObjects() { return mLockObjectList; }
    const LockObjectList* getLockObjects() const { return mLockObjectList; }

    // Ends the transaction in the journal and releases its extended locks.
    StatusCode commit();
    // commit() when the journal opened a set; otherwise only releases the locks.
    StatusCode commitIfDirty();
    // The transaction's set is written through to the disks when committed.
    StatusCode setFlushFlag();
    // Releases every extended lock, in the order they were extended.
    void lockRelease();
    // A fresh id, and the calling task becomes the creating task.
    void renewID();

    StatusCode getMaxPayloadNeeded(unsigned long& bytes);
    StatusCode addClid();

    uint8_t getFlags() const { return m_flags; }
    void setFlags(uint8_t flags) { m_flags = flags; }
    bool isRW() const { return (m_flags & IOT_RW) != 0; }
    void setRW() { m_flags |= IOT_RW; }
    bool isMeta() const { return (m_flags & IOT_JOURNAL) != 0; }
    bool injectError() const { return (m_flags & IOT_INJECT_ERROR) != 0; }
    void setInjectError() { m_flags |= IOT_INJECT_ERROR; }
    void clearInjectError() { m_flags &= static_cast<uint8_t>(~IOT_INJECT_ERROR); }

    uint32_t getCreatingTask() const { return m_creatingTask; }
    // The host path hands a request's transaction to the writer that takes it.
    void setCreatingTask(uint32_t task) { m_creatingTask = task; }
    void* getCacheReference() const { return m_cacheReference; }
    // A metadata cache's write-back copy names the range it hands to the journal.
    void setCacheReference(void* cto) { m_cacheReference = cto; }

    // The journal's side of the shared state.
    J2set* getJ2Set() const { return m_state->journalSet.load(std::memory_order_acquire); }
    void setJ2Set(J2set* set) { m_state->journalSet.store(set, std::memory_order_release); }
    bool isDirty() const { return getJ2Set() != nullptr; }
    uint32_t getCommitRequests() const { return m_state->commitRequests.load(std::memory_order_relaxed); }
    void addCommitRequest() { m_state->commitRequests.fetch_add(1, std::memory_order_relaxed); }
    uint32_t getHolders() const { return m_state->holders.load(std::memory_order_relaxed); }

    // Last id handed out; read and advanced only under taskRtpLock.
    static uint64_t iotGlobalId;

private:
    // One per transaction, shared by the tracker and all its copies; copies may
    // come and go on several tasks, so the holders count is atomic.
    struct State
    {
        std::atomic<uint32_t> holders{1};
        std::atomic<J2set*> journalSet{nullptr};
        std::atomic<uint32_t> commitRequests{0};
        LockObjectList locks;
    };

    static uint64_t nextId();

    State* m_state;
    uint64_t m_id;
    void* m_cacheReference;
    uint8_t m_flags;
    LockObjectList* mLockObjectList;
    uint32_t m_creatingTask;
};
