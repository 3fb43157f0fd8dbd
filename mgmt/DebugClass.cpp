#include "mgmt/DebugClass.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {
// Set once the singleton exists, so that hooks never build it from inside a
// task creation.
DebugClass* s_instance = nullptr;
}

DebugClass* DebugClass::GetInstance()
{
    static DebugClass instance;
    return &instance;
}

DebugClass::DebugClass()
{
    m_tasks.reserve(256);
    // Tasks that were there before the hooks: spawned ones and adopted threads.
    std::vector<TASK_ID> existing(256);
    int n = taskIdListGet(existing.data(), static_cast<int>(existing.size()));
    if (n > static_cast<int>(existing.size())) {
        existing.resize(static_cast<size_t>(n) + 64);
        n = taskIdListGet(existing.data(), static_cast<int>(existing.size()));
    }
    existing.resize(static_cast<size_t>(std::clamp(n, 0, static_cast<int>(existing.size()))));

    taskRtpLock();
    m_tasks = existing;
    s_instance = this;
    taskRtpUnlock();
    taskCreateHookAdd(&DebugClass::TaskCreated);
    taskDeleteHookAdd(&DebugClass::TaskDeleted);
}

DebugClass::~DebugClass()
{
    taskCreateHookDelete(&DebugClass::TaskCreated);
    taskDeleteHookDelete(&DebugClass::TaskDeleted);
    taskRtpLock();
    s_instance = nullptr;
    taskRtpUnlock();
}

int DebugClass::TaskCreated(TASK_ID tid)
{
    taskRtpLock();
    if (s_instance != nullptr &&
        std::find(s_instance->m_tasks.begin(), s_instance->m_tasks.end(), tid) ==
            s_instance->m_tasks.end())
        s_instance->m_tasks.push_back(tid);
    taskRtpUnlock();
    return 0;
}

int DebugClass::TaskDeleted(TASK_ID tid)
{
    taskRtpLock();
    if (s_instance != nullptr) {
        auto& tasks = s_instance->m_tasks;
        tasks.erase(std::remove(tasks.begin(), tasks.end(), tid), tasks.end());
    }
    taskRtpUnlock();
    return 0;
}

std::vector<TASK_ID> DebugClass::RecordedTasks()
{
    taskRtpLock();
    std::vector<TASK_ID> copy = m_tasks;
    taskRtpUnlock();
    return copy;
}

void DebugClass::ListRunningTasks()
{
    // The ids and their state first, printed after the lock is given back.
    std::vector<std::pair<TASK_ID, bool>> tasks;
    taskRtpLock();
    for (TASK_ID tid : m_tasks)
        tasks.emplace_back(tid, taskIsReady(tid) != 0);
    taskRtpUnlock();

    std::printf("Listing all tasks which are ready to run\n");
    for (const auto& [tid, ready] : tasks) {
        if (!ready)
            continue;
        const char* name = taskName(tid);
        std::printf("Task 0x%8.8lx (%s) is ready to run\n", static_cast<unsigned long>(static_cast<unsigned>(tid)),
                    name != nullptr ? name : "");
    }
    std::fflush(stdout);
}

void DebugClass::HaltAllTasks()
{
    const TASK_ID self = taskIdSelf();
    std::vector<TASK_ID> tasks;

    taskRtpLock();
    for (TASK_ID tid : m_tasks)
        if (tid != self && !taskIsSuspended(tid))
            taskSuspend(tid);
    // Also parks threads no hook saw, and keeps every task parked for good.
    taskHaltOthers();
    tasks = m_tasks;
    taskRtpUnlock();

    for (TASK_ID tid : tasks) {
        const char* name = taskName(tid);
        std::printf(tid == self ? "NOT Suspending task 0x%8.8lx (%s)\n"
                                : "Suspending task 0x%8.8lx (%s)\n",
                    static_cast<unsigned long>(static_cast<unsigned>(tid)),
                    name != nullptr ? name : "");
    }
}
