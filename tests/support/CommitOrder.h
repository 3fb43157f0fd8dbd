// Whether work on a task of its own waits for the caller's open transaction:
// started while the transaction holds what the work needs, it must not end
// until the transaction commits.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "include/StatusCode.h"
#include "sim/platform.h"
#include "support/ChildCheck.h"

namespace testsupport {

struct CommitOrder
{
    bool waited = false;            // not ended two seconds after it started
    bool endedAfterCommit = false;  // saw the commit made when it ended
};

// Runs later on the task, gives it room, then runs commit (which must
// succeed) and waits for the task to end.
inline CommitOrder waitsForCommit(const char* taskName, std::function<void()> later,
                                  const std::function<StatusCode()>& commit)
{
    struct State
    {
        std::atomic<bool> committed{false};
        std::atomic<bool> ended{false};
        std::atomic<bool> endedAfterCommit{false};
        SEM_ID started = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        SEM_ID done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    };
    auto state = std::make_shared<State>();
    taskSpawnFunction(taskName, 100, 0, 65536, [state, later = std::move(later)] {
        semGive(state->started);
        later();
        state->endedAfterCommit = state->committed.load();
        state->ended = true;
        semGive(state->done);
    });
    childCheck(semTake(state->started, 30 * sysClkRateGet()) == OK, std::string(taskName) + " started");
    // A task that doesn't wait ends within this; a loaded machine may take
    // far longer than a quarter second to run it.
    const bool endedBeforeCommit = semTake(state->done, 2 * sysClkRateGet()) == OK;
    CommitOrder order;
    order.waited = !endedBeforeCommit;
    state->committed = true;
    childCheck(commit() == StatusCode::Success, "the open transaction committed");
    if (!endedBeforeCommit)
        childCheck(semTake(state->done, 60 * sysClkRateGet()) == OK, std::string(taskName) + " ended");
    order.endedAfterCommit = state->endedAfterCommit.load();
    semDelete(state->started);
    semDelete(state->done);
    return order;
}

}  // namespace testsupport
