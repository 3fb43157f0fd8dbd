/*
 * Tests event delivery on two levels. The EventManagerTest cases post to the process-wide
 * EventManager, whose threads call a Recorder; the tests wait on it and then check what came, in
 * what order, and what the gate or a full queue held back. The EventHandlerList cases need no
 * threads: they run one list in the calling task and read the order of the handlers from a string
 * of letters. The manager's gate and drop counters carry over between tests, so the fixture
 * reopens the gate and the tests take care with the counters.
 */
#include "util/EventManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/LockTestSupport.h"

namespace {

// What the event threads delivered, in delivery order.
struct Delivery {
    // A posted pointer shows up in both forms, as the number in datum and as the address in
    // pointer.
    EVENT_TYPE type;
    unsigned long datum;
    void* pointer;
};

class Recorder
{
public:
    // Static, so that it can be registered as a plain function; the Recorder travels along as the
    // object argument and is cast back here.
    static void Handler(EVENT_TYPE type, void* object, unsigned long datum, void* pointer)
    {
        static_cast<Recorder*>(object)->record(type, datum, pointer);
    }

    void record(EVENT_TYPE type, unsigned long datum, void* pointer)
    {
        std::lock_guard<std::mutex> g(m_m);
        m_deliveries.push_back({type, datum, pointer});
        m_cv.notify_all();
    }

    // Waits until n deliveries of the type have come (false after 10 s).
    bool waitFor(EVENT_TYPE type, size_t n)
    {
        std::unique_lock<std::mutex> lk(m_m);
        // The condition is checked with m_m held, hence countLocked: count() would lock the same
        // mutex a second time. It is met by n or more deliveries, so a test that needs an exact
        // number has to check it afterwards.
        return m_cv.wait_for(lk, std::chrono::seconds(10), [&] { return countLocked(type) >= n; });
    }

    size_t count(EVENT_TYPE type)
    {
        std::lock_guard<std::mutex> g(m_m);
        return countLocked(type);
    }

    // Hands out a copy made under the lock, so the caller can index it while event threads go on
    // recording.
    std::vector<Delivery> of(EVENT_TYPE type)
    {
        std::lock_guard<std::mutex> g(m_m);
        std::vector<Delivery> d;
        for (const Delivery& x : m_deliveries)
            if (x.type == type)
                d.push_back(x);
        return d;
    }

    std::vector<Delivery> all()
    {
        std::lock_guard<std::mutex> g(m_m);
        return m_deliveries;
    }

    void clear()
    {
        std::lock_guard<std::mutex> g(m_m);
        m_deliveries.clear();
    }

private:
    // The caller must hold m_m. The comparison adds 1 for a match and 0 otherwise.
    size_t countLocked(EVENT_TYPE type) const
    {
        size_t n = 0;
        for (const Delivery& x : m_deliveries)
            n += x.type == type;
        return n;
    }

    std::mutex m_m;
    std::condition_variable m_cv;
    std::vector<Delivery> m_deliveries;
};

// The manager is the process's singleton: its threads and handlers live on
// from test to test, so the handlers are registered once, on a recorder that
// lives as long.
Recorder& recorder()
{
    // Allocated and not freed: a plain static object would be destroyed at exit, while event
    // threads might still call its handler.
    static Recorder* r = new Recorder;
    return *r;
}

class EventManagerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        EventManager* em = EventManager::GetInstance();
        EXPECT_EQ(em->Initialize(), 1);
        // The suite can be set up more than once in a process, as with repeated runs. A second
        // registration would record each event twice.
        static bool registered = false;
        if (!registered) {
            registered = true;
            for (EVENT_TYPE t : {eHotplugDisk, eSysMgr, eQAInsertD, eQARemoveD})
                em->AddHandlerEnd(t, &recorder(), &Recorder::Handler);
        }
    }

    void SetUp() override { recorder().clear(); }
    // Reopens the gate even when a failed ASSERT ended the test early, so that the next test does
    // not start with its events held.
    void TearDown() override { em->EnableEventHandling(); }

    EventManager* em = EventManager::GetInstance();
};

TEST_F(EventManagerTest, GateHoldsEveryTypeButHotplug)
{
    em->DisableEventHandling();
    ASSERT_EQ(em->NewEvent(eSysMgr, false, 1UL), 1);
    // The value is 0x10003: bit 16 says that a disk was added, and the low part is the slot.
    const unsigned long added = (1UL << 16) | 3;  // disk added in slot 3
    ASSERT_EQ(em->NewEvent(eHotplugDisk, false, added), 1);

    ASSERT_TRUE(recorder().waitFor(eHotplugDisk, 1)) << "hot-plug passes the closed gate";
    EXPECT_EQ(recorder().of(eHotplugDisk)[0].datum, added);
    // A delivery that must not happen cannot be waited for, so a wrong one is given some time to
    // show up before the zero is checked.
    settle();
    EXPECT_EQ(recorder().count(eSysMgr), 0u) << "held while the gate is closed";

    ASSERT_EQ(em->NewEvent(eSysMgr, false, 2UL), 1);
    em->EnableEventHandling();
    ASSERT_TRUE(recorder().waitFor(eSysMgr, 2));
    std::vector<Delivery> sm = recorder().of(eSysMgr);
    EXPECT_EQ(sm[0].datum, 1u) << "the held event comes first";
    EXPECT_EQ(sm[1].datum, 2u);
    EXPECT_EQ(recorder().all()[0].type, eHotplugDisk);
}

TEST_F(EventManagerTest, FullQueueDropIsReportedCountedAndLeavesTheDatumToThePoster)
{
    em->DisableEventHandling();
    ASSERT_EQ(em->NewEvent(eQAInsertD, false, 1UL), 1);
    // The first event waits in the type's thread, behind the gate.
    ASSERT_TRUE(eventually([&] { return em->QueuedEvents(eQAInsertD) == 0; }));
    // The wait above has to come first. With event 1 in the thread's hands, events 2 to 17 fill
    // the 16 places of the queue; were it still queued, event 17 would find no room.
    for (unsigned long d = 2; d <= 17; ++d)
        ASSERT_EQ(em->NewEvent(eQAInsertD, false, d), 1) << d;
    EXPECT_EQ(em->QueuedEvents(eQAInsertD), 16);

    // The counter belongs to the singleton and is not reset between tests, so the check below
    // compares with its earlier value.
    const uint32_t droppedBefore = em->DroppedEvents(eQAInsertD);
    int* request = new int(18);  // handed over with the event, as an expunge request is
    std::ostringstream traced;
    int posted;
    {
        std::streambuf* saved = std::cout.rdbuf(traced.rdbuf());
        posted = em->NewEvent(eQAInsertD, false, static_cast<void*>(request));
        std::cout.rdbuf(saved);
    }
    EXPECT_EQ(posted, 0) << "the poster learns of the loss";
    if (posted == 0)
        delete request;  // still the poster's
    EXPECT_EQ(em->DroppedEvents(eQAInsertD), droppedBefore + 1);
    EXPECT_NE(traced.str().find("eQAInsertD event dropped"), std::string::npos) << traced.str();
    EXPECT_EQ(em->DroppedEvents(eQARemoveD), 0u) << "counted per type";

    em->EnableEventHandling();
    ASSERT_TRUE(recorder().waitFor(eQAInsertD, 17));
    // waitFor would also be content with 18 deliveries. The pause gives a dropped event the time
    // to appear, so that the exact count of 17 means something.
    settle();
    std::vector<Delivery> got = recorder().of(eQAInsertD);
    ASSERT_EQ(got.size(), 17u);
    for (unsigned long i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].datum, i + 1) << "delivered in posting order";
}

TEST_F(EventManagerTest, PointerDatumArrivesWhole)
{
    static int target;  // a process address: above 4 GiB on this build
    em->EnableEventHandling();
    ASSERT_EQ(em->NewEvent(eQARemoveD, true, static_cast<void*>(&target)), 1);
    ASSERT_TRUE(recorder().waitFor(eQARemoveD, 1));
    Delivery d = recorder().of(eQARemoveD)[0];
    EXPECT_EQ(d.pointer, &target);
    // The number has to hold the full address: cut to 32 bits, it would no longer match a target
    // above 4 GiB.
    EXPECT_EQ(d.datum, reinterpret_cast<uintptr_t>(&target));
}

TEST_F(EventManagerTest, ThreadsAreNamedAfterTheirTypes)
{
    // Each event type has its own task, found by the name in the table. The hot-plug task has
    // twice the stack of the others, 131072 against 65536, at the same priority.
    for (int type = 0; type < MAX_EVENT_TYPES; ++type) {
        const char* name = eventQNameList[type].name;
        TASK_ID tid = taskNameToId(name);
        ASSERT_NE(tid, ERROR) << name;
        size_t stack = 0;
        ASSERT_EQ(taskStackSizeGet(tid, &stack), OK);
        EXPECT_EQ(stack, type == eHotplugDisk ? 131072u : 65536u) << name;
        int priority = 0;
        ASSERT_EQ(taskPriorityGet(tid, &priority), OK);
        EXPECT_EQ(priority, 120) << name;
    }
    EXPECT_STREQ(eventQNameList[eCalendar].name, "eCalendar");
    // The name table holds one more entry than there are types, so the first invalid number still
    // finds a name.
    EXPECT_STREQ(eventQNameList[MAX_EVENT_TYPES].name, "BAD-EVENT");
}

TEST_F(EventManagerTest, InvalidTypeIsFatal)
{
    // 17 equals MAX_EVENT_TYPES and is the first value out of range; valid types run from 0 to 16.
    // The "(.|\n)*" parts let other output stand between the pieces that are matched.
    EXPECT_FATAL(em->NewEvent(static_cast<EVENT_TYPE>(17), false, 0UL),
                 "____EventManager: Invalid Event Types\n(.|\n)*Assertion failed: event_type \\(17\\) "
                 "asserted to be +< MAX_EVENT_TYPES \\(17\\)(.|\n)*Function   : NewEvent");
}

// ---------------------------------------------------------------------------
// One handler list, driven in the calling task.

struct Calls {
    // Each handler adds its letter when it runs, so the string shows both the order and the number
    // of calls.
    std::string order;
};

void handlerA(EVENT_TYPE, void* o, unsigned long, void*) { static_cast<Calls*>(o)->order += 'A'; }
void handlerB(EVENT_TYPE, void* o, unsigned long, void*) { static_cast<Calls*>(o)->order += 'B'; }
void handlerC(EVENT_TYPE, void* o, unsigned long, void*) { static_cast<Calls*>(o)->order += 'C'; }

TEST(EventHandlerList, StartAndEndDecideTheOrder)
{
    EventHandlerList list(eRebuild);
    Calls calls;
    EXPECT_EQ(list.AddHandlerEnd(&calls, handlerA), 1);
    EXPECT_EQ(list.AddHandlerStart(&calls, handlerB), 2);
    EXPECT_EQ(list.AddHandlerEnd(&calls, handlerC), 3);
    EXPECT_EQ(list.HandleEvent(0, nullptr), StatusCode::Success);
    // A went in first, B was put before it and C behind it, which gives "BAC".
    EXPECT_EQ(calls.order, "BAC");
    EXPECT_EQ(list.LastId(), 3u);
}

TEST(EventHandlerList, RemoveByIdAndUnknownIds)
{
    EventHandlerList list(eRebuild);
    Calls calls;
    list.AddHandlerEnd(&calls, handlerA);  // id 1
    list.AddHandlerEnd(&calls, handlerB);  // id 2
    list.AddHandlerEnd(&calls, handlerC);  // id 3

    // The answer is 1 for a removed handler and 0 for an id that is not in the list, which
    // includes one that was removed before.
    EXPECT_EQ(list.RemoveHandler(7), 0);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.RemoveHandler(2), 1);
    EXPECT_EQ(list.RemoveHandler(2), 0);
    EXPECT_EQ(list.Count(), 2);
    list.HandleEvent(0, nullptr);
    EXPECT_EQ(calls.order, "AC");

    // Both ends, so the first and last links are mended too.
    EXPECT_EQ(list.RemoveHandler(1), 1);
    EXPECT_EQ(list.RemoveHandler(3), 1);
    EXPECT_EQ(list.Count(), 0);
    calls.order.clear();
    list.HandleEvent(0, nullptr);
    EXPECT_EQ(calls.order, "");
    // The add calls answer the number of handlers now in the list, not the id: 1 here, while the
    // new handler's id is 4. RemoveHandler needs the id, which LastId gives.
    EXPECT_EQ(list.AddHandlerStart(&calls, handlerB), 1);
    EXPECT_EQ(list.LastId(), 4u) << "ids are never reused";
    list.HandleEvent(0, nullptr);
    EXPECT_EQ(calls.order, "B");
}

struct Registering {
    // A handler gets a single object pointer, so the list it adds to and the string it writes to
    // travel together.
    EventHandlerList* list;
    Calls calls;
};

void handlerThatRegisters(EVENT_TYPE type, void* o, unsigned long datum, void* pointer)
{
    auto* r = static_cast<Registering*>(o);
    r->calls.order += 'R';
    EXPECT_EQ(type, eCalendar);
    EXPECT_EQ(datum, 42u);
    EXPECT_EQ(pointer, reinterpret_cast<void*>(42));
    r->list->AddHandlerEnd(&r->calls, handlerA);  // the list's mutex is not held
}

TEST(EventHandlerList, HandlerMayRegisterWhileDelivered)
{
    EventHandlerList list(eCalendar);
    // The first handler gets r itself and the one it adds gets r.calls, so both letters land in
    // the same string.
    Registering r{&list, {}};
    list.AddHandlerEnd(&r, handlerThatRegisters);
    list.HandleEvent(42, reinterpret_cast<void*>(42));
    EXPECT_EQ(r.calls.order, "RA") << "the handler added at the end runs in the same delivery";
    EXPECT_EQ(list.Count(), 2);
}

} // namespace
