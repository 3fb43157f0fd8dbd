#ifndef OVU_UTIL_EVENTMANAGER_H
#define OVU_UTIL_EVENTMANAGER_H

// Asynchronous notifications. Each of the 17 event types owns a 16-deep message
// queue, a thread and a list of handlers: any task posts an event with one
// datum and returns at once; the type's thread later calls every handler of
// the type, in list order, on its own stack. Events of one type are delivered
// one at a time in posting order; types run concurrently.
//
// The gate: from construction until the first pack load has opened the disks,
// and again around that step of every later load, every type but eHotplugDisk
// is held back.

#include <atomic>
#include <cstdint>

#include "include/StatusCode.h"
#include "sim/platform.h"

enum EVENT_TYPE {
    eSysInit = 0,
    eDiskRdErr = 1,
    eDiskWrErr = 2,
    eUnldDPack = 3,
    eLoadDPack = 4,
    eHotplugDisk = 5,
    eRebuild = 6,
    eDUDWMark = 7,
    ePhyExpung = 8,
    eLogExpung = 9,
    eDISRepair = 10,
    eEPMDefer = 11,
    eSysMgr = 12,
    eQAInsertD = 13,
    eQARemoveD = 14,
    eELMPost = 15,
    eCalendar = 16,
    MAX_EVENT_TYPES = 17
};

// A handler gets the type, the registrant's object and the posted datum twice:
// as a number and as a pointer. The datum is pointer-wide, so a poster may hand
// over the address of a request.
typedef void (*EventHandler)(EVENT_TYPE type, void* object, unsigned long datum, void* datumAsPointer);

struct EventQueueName {
    const char* name;
    int stackSize;
};
// One row per type (the thread's name and stack), then two unused "BAD-EVENT" rows.
extern const EventQueueName eventQNameList[MAX_EVENT_TYPES + 2];

class EventHandlerList
{
public:
    explicit EventHandlerList(EVENT_TYPE type);
    ~EventHandlerList();
    EventHandlerList(const EventHandlerList&) = delete;
    EventHandlerList& operator=(const EventHandlerList&) = delete;

    // Both return the new handler count; the handler's id is the list's last id.
    uint16_t AddHandlerEnd(void* object, EventHandler handler);
    uint16_t AddHandlerStart(void* object, EventHandler handler);
    // 1 when a handler had that id, else 0. Not safe against a delivery of the
    // same list in progress; nothing removes handlers while the system runs.
    int RemoveHandler(unsigned long id);
    // Calls every handler in list order, without the list's mutex held, so a
    // handler may post events or register handlers.
    StatusCode HandleEvent(unsigned long datum, void* datumAsPointer);

    EVENT_TYPE Type() const { return m_type; }
    uint16_t Count();
    uint32_t LastId();

private:
    struct Record {
        Record* next;
        Record* prev;
        void* object;
        EventHandler handler;
        uint32_t id;
    };

    uint16_t add(void* object, EventHandler handler, bool atStart);

    EVENT_TYPE m_type;
    // Guarded by m_mutex.
    uint16_t m_count = 0;
    uint32_t m_lastId = 0;
    Record* m_first = nullptr;
    Record* m_last = nullptr;
    SEM_ID m_mutex = nullptr;
};

class EventManager
{
public:
    static EventManager* GetInstance();

    // Makes the lists, queues and threads. Called once by the system manager;
    // a repeated call changes nothing. Returns 1.
    int Initialize();

    // Posts an event without blocking: 1 when it was queued, 0 when the type's
    // queue was full (or not made). A dropped event is counted and traced; its
    // datum stays the poster's, so a poster that handed over memory with it
    // frees that memory when the answer is 0.
    int NewEvent(EVENT_TYPE event_type, bool unused, unsigned long datum);
    int NewEvent(EVENT_TYPE event_type, bool unused, void* datum);

    // Register at the end or the front of the type's list; the new handler count.
    int AddHandlerEnd(EVENT_TYPE type, void* object, EventHandler handler);
    int AddHandlerStart(EVENT_TYPE type, void* object, EventHandler handler);
    // Runs the type's handlers in the calling task.
    StatusCode HandleEvent(EVENT_TYPE type, unsigned long datum, void* datumAsPointer);
    int RemoveHandler(EVENT_TYPE type, unsigned long id);

    // The gate. Only the pack load closes and opens it.
    void EnableEventHandling() { m_enabled.store(true, std::memory_order_release); }
    void DisableEventHandling() { m_enabled.store(false, std::memory_order_release); }
    bool IsEventHandlingEnabled() const { return m_enabled.load(std::memory_order_acquire); }

    // Events of the type lost to a full queue since start.
    uint32_t DroppedEvents(EVENT_TYPE type) const;
    // Events waiting in the type's queue (not the one its thread may hold); -1 before Initialize.
    int QueuedEvents(EVENT_TYPE type) const;

private:
    EventManager() = default;
    ~EventManager();
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    static void EventThreadFunction(EVENT_TYPE type);
    int post(EVENT_TYPE event_type, uintptr_t datum);
    EventHandlerList* listOf(EVENT_TYPE type);

    std::atomic<bool> m_enabled{false};
    std::atomic<bool> m_initialized{false};
    int m_threadId[MAX_EVENT_TYPES] = {};
    MSG_Q_ID m_queueId[MAX_EVENT_TYPES] = {};
    EventHandlerList* m_handlers[MAX_EVENT_TYPES] = {};
    std::atomic<uint32_t> m_dropped[MAX_EVENT_TYPES] = {};
};

#endif
