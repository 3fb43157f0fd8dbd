// Event delivery: from NewEvent in one task to the handler on the type's
// thread and back, against a plain condition-variable hand-over between two
// threads doing the same round trip.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/EventManager.h"

namespace {

// The handler's answer to the poster.
struct Answer {
    std::mutex m;
    std::condition_variable cv;
    unsigned long last = 0;
};

void answer(EVENT_TYPE, void* object, unsigned long datum, void*)
{
    auto* a = static_cast<Answer*>(object);
    {
        std::lock_guard<std::mutex> g(a->m);
        a->last = datum;
    }
    a->cv.notify_one();
}

Answer& eventAnswer()
{
    static Answer* a = [] {
        auto* x = new Answer;
        EventManager* em = EventManager::GetInstance();
        em->Initialize();
        em->AddHandlerEnd(eQARemoveD, x, answer);
        em->EnableEventHandling();
        return x;
    }();
    return *a;
}

void BM_EventPostToHandler(benchmark::State& state)
{
    Answer& a = eventAnswer();
    EventManager* em = EventManager::GetInstance();
    unsigned long n = 0;
    for (auto _ : state) {
        ++n;
        if (em->NewEvent(eQARemoveD, false, n) != 1) {
            state.SkipWithError("event dropped");
            break;
        }
        std::unique_lock<std::mutex> lk(a.m);
        a.cv.wait(lk, [&] { return a.last == n; });
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventPostToHandler)->UseRealTime();

// The peer: the same round trip with nothing but a mutex and two condition variables.
void BM_ConditionVariableHandOver(benchmark::State& state)
{
    std::mutex m;
    std::condition_variable toWorker;
    std::condition_variable toPoster;
    unsigned long posted = 0;
    unsigned long handled = 0;
    bool stop = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            toWorker.wait(lk, [&] { return stop || posted != handled; });
            if (stop)
                return;
            handled = posted;
            toPoster.notify_one();
        }
    });
    unsigned long n = 0;
    for (auto _ : state) {
        std::unique_lock<std::mutex> lk(m);
        posted = ++n;
        toWorker.notify_one();
        toPoster.wait(lk, [&] { return handled == n; });
    }
    {
        std::lock_guard<std::mutex> g(m);
        stop = true;
    }
    toWorker.notify_one();
    worker.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConditionVariableHandOver)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
