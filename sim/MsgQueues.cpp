// Message queues, plain and named.
#include <deque>
#include <vector>

#include "sim/SimInternal.h"

// A bounded FIFO of byte messages with two wait lists. Every send and receive goes through
// waitTurn, which runs its action under m, so msgs, deleted, users and both wait lists change only
// with that mutex held. magic is atomic because valid reads it without the mutex.
struct ovuMsgQueue {
    static constexpr uint32_t kMagic = 0x4D534751;  // "MSGQ"
    std::atomic<uint32_t> magic{kMagic};
    size_t maxMsgs;
    size_t maxLen;
    int options;
    std::mutex m;
    // The front is the next message received; each element owns a copy of the sender's bytes. Its
    // size stays at or below maxMsgs, since a send adds only while there is room.
    std::deque<std::vector<char>> msgs;
    sim::WaitList receivers, senders;
    bool deleted = false;
    int users = 0;  // tasks inside a blocking call; msgQDelete waits for them to leave
    std::condition_variable drained;
    std::string name;  // guarded by the name registry's mutex

    ovuMsgQueue(size_t n, size_t len, int opts) : maxMsgs(n), maxLen(len), options(opts)
    {
        // One option bit sets the wake order for both lists, so receivers and senders queue by the
        // same rule.
        receivers.byPriority = senders.byPriority = opts & MSG_Q_PRIORITY;
    }
};

namespace {

sim::NameRegistry<ovuMsgQueue>& names()
{
    static auto* n = new sim::NameRegistry<ovuMsgQueue>;
    return *n;
}

bool valid(MSG_Q_ID q)
{
    if (!q || q->magic.load(std::memory_order_acquire) != ovuMsgQueue::kMagic) {
        errno = S_objLib_OBJ_ID_ERROR;
        return false;
    }
    return true;
}

const int kKnownOptions = MSG_Q_PRIORITY | MSG_Q_EVENTSEND_ERR_NOTIFY | MSG_Q_INTERRUPTIBLE;

// Results of one blocking step shared by send and receive.
enum class Step { Again, Stop };

// Turns the reason a wait ended into the caller's next step. Being signalled or flushed means only
// that the condition must be tested again, as another task may have used the turn first. The other
// results stop the loop, with err set, or with taskDeleted set when the task itself is gone.
Step afterWait(sim::WaitResult r, int& err, bool& taskDeleted)
{
    switch (r) {
    case sim::WaitResult::Signalled:
    case sim::WaitResult::Flushed: return Step::Again;
    case sim::WaitResult::ObjectDeleted: err = S_objLib_OBJ_DELETED; return Step::Stop;
    case sim::WaitResult::TaskDeleted: taskDeleted = true; return Step::Stop;
    case sim::WaitResult::TimedOut: err = S_objLib_OBJ_TIMEOUT; return Step::Stop;
    }
    return Step::Stop;
}

// The blocking part of a send or a receive: under the queue's mutex, runs `act`
// once `ready` holds, waiting on `waiters` until then (up to the time-out).
// Returns whether `act` ran; errno is set when it did not. A caller that gives
// up while the queue could serve another waiter passes its turn on.
template <class Ready, class Act>
bool waitTurn(MSG_Q_ID q, int timeout, sim::WaitList& waiters, Ready ready, Act act)
{
    // Fixed once before the loop, so repeated wake-ups do not extend the total wait.
    int64_t deadline = sim::deadlineForTicks(timeout);
    bool done = false;
    int err = 0;
    bool taskDeleted = false;
    {
        std::unique_lock<std::mutex> lk(q->m);
        if (q->deleted) {
            errno = S_objLib_OBJ_ID_ERROR;
            return false;
        }
        // Counted under the mutex before any wait, so a delete that starts meanwhile keeps the
        // queue alive until this call has left.
        ++q->users;
        for (;;) {
            // Tested before the NO_WAIT check, so a call that may not wait still succeeds when the
            // queue can serve it at once.
            if (ready()) {
                act();
                done = true;
                break;
            }
            if (timeout == NO_WAIT) {
                err = S_objLib_OBJ_UNAVAILABLE;
                break;
            }
            if (afterWait(sim::blockOn(lk, waiters, deadline), err, taskDeleted) == Step::Stop) {
                if (err == S_objLib_OBJ_TIMEOUT && ready()) continue;  // the turn came with the time-out
                break;
            }
        }
        // A wake-up may have been spent on this caller. If it leaves without acting while the
        // condition holds, another waiter has to be woken or it could sleep beside a usable queue.
        if (!done && !q->deleted && ready()) sim::wakeOne(waiters);
        // The last user out of a deleted queue releases msgQDelete. Nothing after this block
        // touches q, which may be freed as soon as the mutex is released.
        if (--q->users == 0 && q->deleted) q->drained.notify_all();
    }
    // Done only after the mutex is released and the user count lowered; a deleted task parked
    // earlier would block the queue and its deletion.
    if (taskDeleted) sim::parkDeleted();
    sim::checkpoint();
    if (!done) errno = err;
    return done;
}

}  // namespace

MSG_Q_ID msgQCreate(size_t maxMsgs, size_t maxMsgLength, int options)
{
    // Refuses a queue without slots and any option bit outside kKnownOptions. A maximum length of
    // 0 is accepted and then admits only empty messages.
    if (maxMsgs == 0 || (options & ~kKnownOptions)) {
        errno = S_msgQLib_INVALID_QUEUE_TYPE;
        return nullptr;
    }
    return new ovuMsgQueue(maxMsgs, maxMsgLength, options);
}

MSG_Q_ID msgQOpen(const char* name, size_t maxMsgs, size_t maxMsgLength, int options, int mode,
                  void* context)
{
    return names().open(name, mode, [&] { return msgQCreate(maxMsgs, maxMsgLength, options); });
}

// Only checks the handle; the queue, its messages and its name stay as they are.
STATUS msgQClose(MSG_Q_ID q) { return valid(q) ? OK : ERROR; }

STATUS msgQUnlink(const char* name) { return names().unlink(name); }

STATUS msgQSend(MSG_Q_ID q, const char* buffer, size_t nBytes, int timeout, int priority)
{
    sim::checkpoint();
    if (!valid(q)) return ERROR;
    if (nBytes > q->maxLen || (nBytes > 0 && !buffer)) {
        errno = S_msgQLib_INVALID_MSG_LENGTH;
        return ERROR;
    }
    const bool sent = waitTurn(
        q, timeout, q->senders, [q] { return q->msgs.size() < q->maxMsgs; },
        [&] {
            std::vector<char> msg(buffer, buffer + nBytes);
            // An urgent message goes ahead of all queued ones, so two urgent messages sent in a
            // row are received in reverse order.
            if (priority == MSG_PRI_URGENT)
                q->msgs.push_front(std::move(msg));
            else
                q->msgs.push_back(std::move(msg));
            // One new message can serve one receiver, so a single wake is enough.
            sim::wakeOne(q->receivers);
        });
    return sent ? OK : ERROR;
}

long msgQReceive(MSG_Q_ID q, char* buffer, size_t maxNBytes, int timeout)
{
    sim::checkpoint();
    if (!valid(q)) return ERROR;
    if (maxNBytes > 0 && !buffer) {
        errno = S_objLib_OBJ_INVALID_ARGUMENT;
        return ERROR;
    }
    long received = 0;
    const bool got = waitTurn(
        q, timeout, q->receivers, [q] { return !q->msgs.empty(); },
        [&] {
            std::vector<char>& msg = q->msgs.front();
            // A message longer than the buffer is cut and its rest is lost with the pop: 40 bytes
            // received into 16 return 16, and the other 24 are dropped.
            size_t n = std::min(msg.size(), maxNBytes);
            std::copy(msg.begin(), msg.begin() + static_cast<long>(n), buffer);
            q->msgs.pop_front();
            sim::wakeOne(q->senders);
            received = static_cast<long>(n);
        });
    return got ? received : ERROR;
}

int msgQNumMsgs(MSG_Q_ID q)
{
    if (!valid(q)) return ERROR;
    std::lock_guard<std::mutex> g(q->m);
    return static_cast<int>(q->msgs.size());
}

STATUS msgQDelete(MSG_Q_ID q)
{
    sim::checkpoint();
    if (!valid(q)) return ERROR;
    names().forget(q);
    {
        std::unique_lock<std::mutex> lk(q->m);
        if (q->deleted) {
            errno = S_objLib_OBJ_ID_ERROR;
            return ERROR;
        }
        q->deleted = true;
        // From here valid refuses the handle for new calls, while tasks already waiting are woken
        // below with ObjectDeleted.
        q->magic.store(0, std::memory_order_release);
        sim::wakeAll(q->receivers, sim::Wake::ObjectDeleted);
        sim::wakeAll(q->senders, sim::Wake::ObjectDeleted);
        // The wait gives up the mutex, which the woken tasks need in order to lower users.
        q->drained.wait(lk, [&] { return q->users == 0; });
    }
    // Placed outside the block so that lk has unlocked the mutex before the queue that contains it
    // is destroyed.
    delete q;
    return OK;
}
