#pragma once

// A platform task that runs lock operations on command, so that a test can line
// up waiters in a known order and see who holds what.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sim/platform.h"

class LockWorker
{
public:
    explicit LockWorker(const char* name) : m_name(name)
    {
        m_tid = taskSpawnFunction(m_name.c_str(), 100, VX_FP_TASK, 65536, [this] { loop(); });
    }

    ~LockWorker()
    {
        {
            std::lock_guard<std::mutex> g(m_m);
            m_stop = true;
        }
        m_cv.notify_all();
        std::unique_lock<std::mutex> lk(m_m);
        m_cv.wait(lk, [this] { return m_exited; });
    }

    LockWorker(const LockWorker&) = delete;
    LockWorker& operator=(const LockWorker&) = delete;

    // Queues one operation; returns at once.
    void post(std::function<void()> op)
    {
        {
            std::lock_guard<std::mutex> g(m_m);
            m_ops.push_back(std::move(op));
            ++m_posted;
        }
        m_cv.notify_all();
    }

    // Waits until every posted operation has finished.
    bool waitIdle(int ms = 10000)
    {
        std::unique_lock<std::mutex> lk(m_m);
        return m_cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return m_finished == m_posted; });
    }

    bool idle()
    {
        std::lock_guard<std::mutex> g(m_m);
        return m_finished == m_posted;
    }

    // Runs op on the worker and waits for it.
    bool run(std::function<void()> op, int ms = 10000)
    {
        post(std::move(op));
        return waitIdle(ms);
    }

    TASK_ID id() const { return m_tid; }
    const std::string& name() const { return m_name; }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lk(m_m);
        for (;;) {
            m_cv.wait(lk, [this] { return m_stop || !m_ops.empty(); });
            if (m_ops.empty() && m_stop)
                break;
            std::function<void()> op = std::move(m_ops.front());
            m_ops.pop_front();
            lk.unlock();
            op();
            lk.lock();
            ++m_finished;
            m_cv.notify_all();
        }
        m_exited = true;
        m_cv.notify_all();
    }

    std::string m_name;
    TASK_ID m_tid = 0;
    std::mutex m_m;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_ops;
    unsigned long m_posted = 0;
    unsigned long m_finished = 0;
    bool m_stop = false;
    bool m_exited = false;
};

// Polls cond until it holds or ms pass.
template <class Cond>
bool eventually(Cond cond, int ms = 10000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A short pause to let a task that should stay blocked show that it does.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// A fatal assertion report goes to standard output; a death test reads the
// child's standard error, so the child sends one to the other.
#include <cstdio>
#include <unistd.h>
#define EXPECT_FATAL(statement, regex)                  \
    do {                                                \
        GTEST_FLAG_SET(death_test_style, "threadsafe"); \
        EXPECT_DEATH(                                   \
            {                                           \
                std::fflush(stdout);                    \
                dup2(2, 1);                             \
                statement;                              \
            },                                          \
            regex);                                     \
    } while (0)
