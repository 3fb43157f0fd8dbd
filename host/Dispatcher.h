#ifndef OVU_HOST_DISPATCHER_H
#define OVU_HOST_DISPATCHER_H

// The dispatcher: the worker threads behind the top end that do the disk work
// of host I/O. Ten write threads take turns (one at a time, by the set baton)
// at collecting a post-write set from the J1, then lock, write and complete
// their set in parallel; six read threads take the top end's queued reads,
// read what was not answered already and run the read-ahead each read started.
//
// The write threads do nothing until LoadDiskPack gives the baton once; the
// read threads idle on the top end's read semaphore.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "include/StatusCode.h"
#include "sim/platform.h"

class CATManager;
class HRManager;
class J1Tag;
class TopEnd;
class WriteJournal;
struct PostWriteElem;

class Dispatcher
{
public:
    static constexpr uint32_t kWriteThreads = 10;
    static constexpr uint32_t kReadThreads = 6;
    static constexpr int kThreadPriority = 120;
    static constexpr size_t kThreadStackBytes = 131072;
    // A set whose ranges cannot be locked is tried again after this many seconds.
    static constexpr int kLockRetrySeconds = 1;

    static Dispatcher* GetInstance();

    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Starts the sixteen threads; InitFailed when any could not be made (the
    // others are still made).
    StatusCode Initialize();
    // Gives the set baton once: from now on the writers collect sets.
    StatusCode LoadDiskPack();
    // At exit, once the J1 is empty: the sixteen threads are deleted where they
    // wait, so none is woken by the top end's, the J1's or the journal's
    // teardown and runs on into what is being destroyed.
    void Shutdown();

    // The thread bodies; they never return.
    [[noreturn]] void ProcessWriteTransactions();
    [[noreturn]] void ProcessReadTransactions();
    static void WriteDispatcherThread();
    static void ReadDispatcherThread();

    // What the host sees of a failed write: OutOfSpace for the three
    // out-of-space codes, WriteError for any other failure.
    static StatusCode HostWriteStatus(StatusCode status);

    // One set: locked (retried while that fails), written, mapped to host
    // statuses, throttled in synchronous mode, completed. The write thread's
    // body between collecting and the next collection.
    void WriteSet(PostWriteElem& set, bool synchronous);

    uint16_t activeWriters() const { return mActiveWriters.load(std::memory_order_relaxed); }
    uint16_t activeReaders() const { return mActiveReaders.load(std::memory_order_relaxed); }
    // "threadActivity".
    void ThreadActivity(std::ostream& out) const;

    // ---- members ----
    TopEnd* pTopEnd = nullptr;
    WriteJournal* pWriteJournal = nullptr;
    CATManager* pCATManager = nullptr;
    HRManager* pHRManager = nullptr;
    // Writers between collecting their set and finishing it; readers
    // between taking a read and finishing it.
    std::atomic<uint16_t> mActiveWriters{0};
    std::atomic<uint16_t> mActiveReaders{0};
    J1Tag* pJ1Tag = nullptr;
    // 0 for a thread that could not be made.
    TASK_ID mWriteThreads[kWriteThreads] = {};
    TASK_ID mReadThreads[kReadThreads] = {};
    // Binary, waiters by priority, made empty: one writer at a time collects.
    SEM_ID mSetBaton = nullptr;
    std::atomic<bool> mBatonGiven{false};
    // Sets whose range locking failed and were tried again.
    std::atomic<uint32_t> mLockRetries{0};
    // ---- end of members ----

private:
    Dispatcher();
    ~Dispatcher();
};

#endif
