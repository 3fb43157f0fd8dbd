/*
 * Carries posted events from the calling task to handlers that run on one thread per event type. A
 * post puts the datum in the type's queue without waiting; the type's thread takes it out, waits
 * for the gate where the type is subject to it, and walks the handler list. Initialize must have
 * run before handlers are registered, and posts made before it are counted as dropped. The mutex
 * of a list covers its links and counters but not the handler calls, while the state shared by
 * posters and event threads is published through atomics.
 */
#include "util/EventManager.h"

#include <cstdio>
#include <mutex>

#include "platform/OSWrappers.h"
#include "util/Assert.h"
#include "util/DebugStream.h"
#include "util/HexDump.h"
#include "util/Trace.h"

// The pointer overload of NewEvent squeezes an address into an unsigned long, and the event thread
// turns it back into a pointer; a narrower type would cut the address.
static_assert(sizeof(unsigned long) >= sizeof(void*), "an event datum carries a whole pointer");

// Indexed directly by the event type, so the rows must keep the order of EVENT_TYPE: row 5,
// eHotplugDisk, is the one with the larger stack.
const EventQueueName eventQNameList[MAX_EVENT_TYPES + 2] = {
    {"eSysInit", 65536},   {"eDiskRdErr", 65536}, {"eDiskWrErr", 65536}, {"eUnldDPack", 65536},
    {"eLoadDPack", 65536}, {"eHotplugDisk", 131072}, {"eRebuild", 65536}, {"eDUDWMark", 65536},
    {"ePhyExpung", 65536}, {"eLogExpung", 65536}, {"eDISRepair", 65536}, {"eEPMDefer", 65536},
    {"eSysMgr", 65536},    {"eQAInsertD", 65536}, {"eQARemoveD", 65536}, {"eELMPost", 65536},
    {"eCalendar", 65536},  {"BAD-EVENT", 0},      {"BAD-EVENT", 0},
};

// Lost events and failures to set the types up.
Trace EMTraceErrorFlow("EventManager", "error", "flow", true);

namespace {

constexpr int kEventThreadPriority = 120;
// Waiting events only. With the gate closed a type's thread holds one event and 16 more wait, so
// 17 posts succeed and the 18th is dropped.
constexpr int kQueueDepth = 16;
// Upper bound for one message; it must stay at least as large as the uintptr_t that NewEvent
// sends.
constexpr int kMessageLength = 32;

} // namespace

// ---------------------------------------------------------------------------
// EventHandlerList

EventHandlerList::EventHandlerList(EVENT_TYPE type) : m_type(type)
{
    vxworks_mutex_init(&m_mutex, "EventHandlerList");
}

EventHandlerList::~EventHandlerList()
{
    for (Record* r = m_first; r != nullptr;) {
        Record* next = r->next;
        delete r;
        r = next;
    }
    if (m_mutex != nullptr)
        vxworks_destroy(&m_mutex);
}

// Ids come from a counter that removal never lowers, so they differ from the count: after adding
// 1, 2 and 3 and removing 2, the next handler gets id 4 while the count returned is 3. The count
// is copied under the mutex, since another task may change it right after the unlock.
uint16_t EventHandlerList::add(void* object, EventHandler handler, bool atStart)
{
    auto* r = new Record{nullptr, nullptr, object, handler, 0};
    vxworks_lock(&m_mutex);
    if (atStart) {
        r->next = m_first;
        if (m_first != nullptr)
            m_first->prev = r;
        m_first = r;
        if (m_last == nullptr)
            m_last = r;
    } else {
        r->prev = m_last;
        if (m_last != nullptr)
            m_last->next = r;
        m_last = r;
        if (m_first == nullptr)
            m_first = r;
    }
    ++m_count;
    r->id = ++m_lastId;
    const uint16_t count = m_count;
    vxworks_unlock(&m_mutex);
    return count;
}

uint16_t EventHandlerList::AddHandlerEnd(void* object, EventHandler handler)
{
    return add(object, handler, false);
}

uint16_t EventHandlerList::AddHandlerStart(void* object, EventHandler handler)
{
    return add(object, handler, true);
}

// Unlinks under the mutex and frees the record after releasing it. A missing neighbour means the
// record was at an end of the list, so m_first or m_last moves instead; removing the sole record
// sets both to null.
int EventHandlerList::RemoveHandler(unsigned long id)
{
    Record* found = nullptr;
    vxworks_lock(&m_mutex);
    for (Record* r = m_first; r != nullptr; r = r->next) {
        if (r->id == id) {
            found = r;
            break;
        }
    }
    if (found != nullptr) {
        if (found->prev != nullptr)
            found->prev->next = found->next;
        else
            m_first = found->next;
        if (found->next != nullptr)
            found->next->prev = found->prev;
        else
            m_last = found->prev;
        --m_count;
    }
    vxworks_unlock(&m_mutex);
    delete found;
    return found != nullptr ? 1 : 0;
}

// The next link is read only after the handler has returned and the mutex is held again. A handler
// appended during the delivery is therefore still called for this event, while one added at the
// front waits for the next event.
StatusCode EventHandlerList::HandleEvent(unsigned long datum, void* datumAsPointer)
{
    vxworks_lock(&m_mutex);
    for (Record* r = m_first; r != nullptr; r = r->next) {
        EventHandler handler = r->handler;
        void* object = r->object;
        vxworks_unlock(&m_mutex);
        handler(m_type, object, datum, datumAsPointer);
        vxworks_lock(&m_mutex);
    }
    vxworks_unlock(&m_mutex);
    return StatusCode::Success;
}

uint16_t EventHandlerList::Count()
{
    vxworks_lock(&m_mutex);
    const uint16_t count = m_count;
    vxworks_unlock(&m_mutex);
    return count;
}

uint32_t EventHandlerList::LastId()
{
    vxworks_lock(&m_mutex);
    const uint32_t id = m_lastId;
    vxworks_unlock(&m_mutex);
    return id;
}

// ---------------------------------------------------------------------------
// EventManager

EventManager* EventManager::GetInstance()
{
    static EventManager instance;
    return &instance;
}

EventManager::~EventManager()
{
    if (!m_initialized.load(std::memory_order_acquire))
        return;
    // Each thread is deleted before its queue, so that it is not left working on a queue that has
    // gone.
    for (int type = 0; type < MAX_EVENT_TYPES; ++type) {
        if (m_threadId[type] != ERROR && m_threadId[type] != 0)
            taskDelete(m_threadId[type]);
        if (m_queueId[type] != nullptr)
            msgQDelete(m_queueId[type]);
    }
    // The lists stay: a deleted thread stops only at its next platform call and
    // may still be returning from a handler into its list.
    taskDelay(0);
}

int EventManager::Initialize()
{
    static std::once_flag once;
    // A second caller arriving during the setup waits here until it is complete, so a return from
    // Initialize means that the lists exist.
    std::call_once(once, [this] {
        // All lists are made before the first thread starts, because a thread picks up its list
        // once on entry and keeps that pointer. The queue precedes its thread for the same reason.
        for (int type = 0; type < MAX_EVENT_TYPES; ++type)
            m_handlers[type] = new EventHandlerList(static_cast<EVENT_TYPE>(type));
        for (int type = 0; type < MAX_EVENT_TYPES; ++type) {
            const EventQueueName& row = eventQNameList[type];
            m_queueId[type] = msgQCreate(kQueueDepth, kMessageLength, MSG_Q_PRIORITY);
            if (m_queueId[type] == nullptr)
                EMTraceErrorFlow << "EventManager::Initialize: no queue for " << row.name << std::endl;
            if (vxworks_thread_create_custom(&m_threadId[type], row.name, &EventManager::EventThreadFunction,
                                             static_cast<EVENT_TYPE>(type), kEventThreadPriority,
                                             row.stackSize) != 0)
                EMTraceErrorFlow << "EventManager::Initialize: no thread for " << row.name << std::endl;
        }
        // Stored last: whoever sees true with an acquire load also sees the queue ids and lists
        // written above.
        m_initialized.store(true, std::memory_order_release);
    });
    return 1;
}

int EventManager::NewEvent(EVENT_TYPE event_type, bool, unsigned long datum)
{
    // The unsigned comparison also catches negative values: -1 becomes a huge number and fails the
    // range test.
    if (static_cast<unsigned>(event_type) >= MAX_EVENT_TYPES) {
        FILE* dbg = dbgStream != nullptr ? dbgStream : stdout;
        std::fprintf(dbg, "%s: ", "____EventManager");
        std::fprintf(dbg, "Invalid Event Types\n");
        std::fflush(dbg);
        OVU_ASSERT_OP(event_type, <, MAX_EVENT_TYPES);
    }

    const uintptr_t message = datum;
    bool queued = false;
    // The event threads read the queue ids only after Initialize published them.
    if (m_initialized.load(std::memory_order_acquire) && m_queueId[event_type] != nullptr)
        queued = msgQSend(m_queueId[event_type], reinterpret_cast<const char*>(&message), sizeof message,
                          NO_WAIT, MSG_PRI_NORMAL) == OK;
    if (!queued) {
        // fetch_add yields the previous value, so the added 1 makes the traced number include this
        // event: the first loss reports 1.
        const uint32_t dropped = m_dropped[event_type].fetch_add(1, std::memory_order_relaxed) + 1;
        if (Trace::IsEnabled() && EMTraceErrorFlow.IsTracing())
            EMTraceErrorFlow << "EventManager::NewEvent: " << eventQNameList[event_type].name
                             << " event dropped, queue full; datum " << HexPrint(message, 3) << ", "
                             << dropped << " dropped so far" << std::endl;
    }
    taskDelay(0);
    return queued ? 1 : 0;
}

int EventManager::NewEvent(EVENT_TYPE event_type, bool unused, void* datum)
{
    return NewEvent(event_type, unused, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(datum)));
}

// Body of each type's thread. The gate is tested once per event, before the first handler, so
// closing it does not interrupt a delivery already under way.
void EventManager::EventThreadFunction(EVENT_TYPE type)
{
    EventManager* em = GetInstance();
    MSG_Q_ID queue = em->m_queueId[type];
    EventHandlerList* list = em->m_handlers[type];
    for (;;) {
        uintptr_t message = 0;
        if (msgQReceive(queue, reinterpret_cast<char*>(&message), sizeof message, WAIT_FOREVER) == ERROR)
            return;  // the queue is gone: the process is ending
        // The received event waits here; later ones wait in the queue.
        if (type != eHotplugDisk) {
            // Polls once per tick. The event already taken from the queue is kept, so posting
            // order survives a closed gate.
            while (!em->m_enabled.load(std::memory_order_acquire))
                taskDelay(1);
        }
        list->HandleEvent(static_cast<unsigned long>(message), reinterpret_cast<void*>(message));
        taskDelay(0);
    }
}

// The range check comes first because the type is used as an array index.
EventHandlerList* EventManager::listOf(EVENT_TYPE type)
{
    OVU_ASSERT_OP(type, <, MAX_EVENT_TYPES);
    // Managers register from their Initialize, which runs after this one's.
    OVU_ASSERT(m_initialized.load(std::memory_order_acquire));
    return m_handlers[type];
}

int EventManager::AddHandlerEnd(EVENT_TYPE type, void* object, EventHandler handler)
{
    return listOf(type)->AddHandlerEnd(object, handler);
}

int EventManager::AddHandlerStart(EVENT_TYPE type, void* object, EventHandler handler)
{
    return listOf(type)->AddHandlerStart(object, handler);
}

// Bypasses both the queue and the gate, so it can overtake events still waiting and run at the
// same time as a delivery by the type's thread.
StatusCode EventManager::HandleEvent(EVENT_TYPE type, unsigned long datum, void* datumAsPointer)
{
    return listOf(type)->HandleEvent(datum, datumAsPointer);
}

int EventManager::RemoveHandler(EVENT_TYPE type, unsigned long id)
{
    return listOf(type)->RemoveHandler(id);
}

uint32_t EventManager::DroppedEvents(EVENT_TYPE type) const
{
    OVU_ASSERT_OP(type, <, MAX_EVENT_TYPES);
    // Relaxed order is enough: the counter stands alone and no other data is read on the strength
    // of it.
    return m_dropped[type].load(std::memory_order_relaxed);
}

int EventManager::QueuedEvents(EVENT_TYPE type) const
{
    OVU_ASSERT_OP(type, <, MAX_EVENT_TYPES);
    // -1 also answers for a type whose queue could not be created, which keeps it distinct from 0,
    // an empty queue.
    if (!m_initialized.load(std::memory_order_acquire) || m_queueId[type] == nullptr)
        return -1;
    return msgQNumMsgs(m_queueId[type]);
}
