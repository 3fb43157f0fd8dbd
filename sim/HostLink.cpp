// The kernel's host target driver on the stand-in: its regions, queues and
// semaphores, made afresh at every start; the kernel's ends of the two rings
// and of the slow-path queues for an in-process host; its allocator over the
// journal-buffer partition the process publishes; and its system calls.
#include "sim/HostLink.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "sim/SimControl.h"
#include "sim/SimInternal.h"

namespace {

struct Link {
    std::mutex m;  // the pointers and the state
    SimCommandRing* commands = nullptr;
    SimResponseRing* responses = nullptr;
    SimSgList* sgList = nullptr;
    WbAllocatorRegion* allocator = nullptr;
    MSG_Q_ID toRtp = nullptr;
    MSG_Q_ID fromRtp = nullptr;
    SEM_ID commandSem = nullptr;
    SEM_ID responseSem = nullptr;
    SimHostLinkState state;
    SimInterfaceInfo interfaces;
    std::function<void(const SimHostLinkState&)> changed;  // set by the board's start

    std::mutex producer;  // the kernel's side of the command ring
    std::mutex consumer;  // the kernel's side of the response ring and the list
    uint32_t watched = 0; // the first response slot the watcher has not seen
    SimAnswerWatcher watcher;

    // The allocator: one lock over the partition, and the allocations waiting for a free.
    std::mutex alloc;
    sim::WaitList allocWaiters;
};

Link& link()
{
    static Link* l = new Link;
    return *l;
}

uint32_t load(const uint32_t& word)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_acquire);
}
void store(uint32_t& word, uint32_t value) { std::atomic_ref<uint32_t>(word).store(value, std::memory_order_release); }

// Whether [address, address + length) of the process's memory can be read: in
// the low arena or in one mapped region. The addresses come from records the
// process wrote; one it got wrong must not take the kernel's side down.
bool readable(uint64_t address, uint64_t length)
{
    if (address == 0 || address + length > 0x100000000ull) return false;
    if (length == 0) return true;
    const auto* p = ovuPtr32As<const uint8_t>(static_cast<uint32_t>(address));
    return (ovuInLowArena(p) && ovuInLowArena(p + (length - 1))) || sim::regionMapped(address, length);
}

template <class T> T* openRegion(const char* name, size_t size)
{
    void* p = nullptr;
    if (!sdOpen(name, 0, OM_CREATE, size, 0, 0, &p)) {
        fprintf(stderr, "sim: the host target driver cannot make region %s: errno %#x\n", name, errno);
        return nullptr;
    }
    // The files outlive a run; a driver that starts knows nothing of the last one.
    std::memset(p, 0, size);
    return static_cast<T*>(p);
}

MSG_Q_ID openQueue(const char* name)
{
    MSG_Q_ID q = msgQOpen(name, kSimRtpQMaxMsgs, kSimRtpQMaxMsgLen, MSG_Q_PRIORITY, OM_CREATE);
    if (!q) {
        fprintf(stderr, "sim: the host target driver cannot make queue %s: errno %#x\n", name, errno);
        return nullptr;
    }
    static std::vector<char> sink(kSimRtpQMaxMsgLen);
    while (msgQNumMsgs(q) > 0 && msgQReceive(q, sink.data(), sink.size(), NO_WAIT) != ERROR) {
    }
    return q;
}

SEM_ID openSemaphore(const char* name, bool full)
{
    SEM_ID s = semOpen(name, SEM_TYPE_BINARY, full ? SEM_FULL : SEM_EMPTY, SEM_Q_PRIORITY, OM_CREATE);
    if (!s) {
        fprintf(stderr, "sim: the host target driver cannot make semaphore %s: errno %#x\n", name, errno);
        return nullptr;
    }
    while (semTake(s, NO_WAIT) == OK) {
    }
    if (full) semGive(s);
    return s;
}

long fail(int err)
{
    errno = err;
    return ERROR;
}

// After a change that may make the array reachable; outside the lock.
long notified(long result)
{
    std::function<void(const SimHostLinkState&)> observer;
    SimHostLinkState now;
    {
        std::lock_guard<std::mutex> g(link().m);
        observer = link().changed;
        now = link().state;
    }
    if (result == OK && observer) observer(now);
    return result;
}

long setMaxLun(intptr_t lun)
{
    if (static_cast<uintptr_t>(lun) >= kSimMaxLuns) return fail(EINVAL);
    std::lock_guard<std::mutex> g(link().m);
    link().state.declaredLuns |= 1u << lun;
    return OK;
}

long rtpState(intptr_t state, intptr_t arg)
{
    std::lock_guard<std::mutex> g(link().m);
    SimHostLinkState& s = link().state;
    switch (state) {
    case 0: s.transportEnabled = true; return OK;
    case 1: s.transportEnabled = false; return OK;
    case 2: s.serialNumber = static_cast<uint32_t>(arg); return OK;
    case 3: s.mediaAccessible = true; return OK;
    case 4: s.mediaAccessible = false; return OK;
    default: return fail(EINVAL);
    }
}

long setTransportState(intptr_t cmd)
{
    if (cmd < 0 || cmd > 4) return fail(EINVAL);
    std::lock_guard<std::mutex> g(link().m);
    link().state.transportState = static_cast<int>(cmd);
    return OK;
}

long setMaxLba(intptr_t lun, intptr_t high, intptr_t low)
{
    if (static_cast<uintptr_t>(lun) >= kSimMaxLuns) return fail(EINVAL);
    std::lock_guard<std::mutex> g(link().m);
    link().state.maxLba[lun] = uint64_t(static_cast<uint32_t>(high)) << 32 | static_cast<uint32_t>(low);
    return OK;
}

long interfaceInfo(intptr_t table)
{
    if (!table) return fail(EFAULT);
    auto* t = reinterpret_cast<uint8_t*>(table);
    std::memset(t, 0, kSimInterfaceTableSize);
    std::lock_guard<std::mutex> g(link().m);
    const SimInterfaceInfo& info = link().interfaces;
    t[0] = info.version;
    std::memcpy(t + 2, &info.count, 2);
    std::memcpy(t + 4, &info.present, 2);
    std::memcpy(t + 6, &info.active, 2);
    for (size_t i = 0; i < info.entries.size() && i < kSimInterfaceTableEntries; ++i) {
        std::memcpy(t + 8 + 12 * i, &info.entries[i].type, 2);
        std::memcpy(t + 12 + 12 * i, &info.entries[i].value, 8);
    }
    return OK;
}

void registerCalls()
{
    simRegisterSyscall(OVU_SYSCALL_SET_MAX_LUN, [](intptr_t a, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
        return notified(setMaxLun(a));
    });
    simRegisterSyscall(OVU_SYSCALL_RTP_STATE, [](intptr_t a, intptr_t b, intptr_t, intptr_t, intptr_t, intptr_t) {
        return notified(rtpState(a, b));
    });
    simRegisterSyscall(OVU_SYSCALL_FREE_WRITE_BUFFER,
                       [](intptr_t a, intptr_t b, intptr_t, intptr_t, intptr_t, intptr_t) -> long {
                           // A pointer past 4 GiB is no buffer of the partition, whatever its low half says.
                           if (a < 0 || a > intptr_t(UINT32_MAX) || b < 0 || b > intptr_t(UINT32_MAX))
                               return fail(EINVAL);
                           return simHostFreeWriteBuffer(static_cast<uint32_t>(a), static_cast<uint32_t>(b))
                                      ? OK
                                      : fail(EINVAL);
                       });
    simRegisterSyscall(OVU_SYSCALL_WRITE_BUFFER_SHOW, [](intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) -> long {
        std::lock_guard<std::mutex> g(link().m);
        ++link().state.writeBufferShows;
        return OK;
    });
    simRegisterSyscall(OVU_SYSCALL_SET_TRANSPORT_STATE,
                       [](intptr_t a, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return setTransportState(a); });
    simRegisterSyscall(OVU_SYSCALL_SET_MAX_LBA, [](intptr_t a, intptr_t b, intptr_t c, intptr_t, intptr_t, intptr_t) {
        return notified(setMaxLba(a, b, c));
    });
    simRegisterSyscall(OVU_SYSCALL_GET_INTERFACE_INFO,
                       [](intptr_t a, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return interfaceInfo(a); });
}

bool sgElementsHeld(std::vector<SimSgElement>& out);
bool copySgDataHeld(std::vector<uint8_t>& out);

// Shows the watcher the responses published since it last looked; the consumer lock held.
void watchHeld()
{
    Link& l = link();
    SimResponseRing* ring = l.responses;
    if (!ring || !l.watcher || !sim::started()) return;
    const uint32_t insert = load(ring->insert);
    const uint32_t remove = ring->remove;
    if (insert >= kSimRingSlots || remove >= kSimRingSlots) return;
    // Behind the remove index only if the ring was taken without a watcher.
    if ((l.watched + kSimRingSlots - remove) % kSimRingSlots > (insert + kSimRingSlots - remove) % kSimRingSlots)
        l.watched = remove;
    const std::function<bool(std::vector<uint8_t>&)> copy = [](std::vector<uint8_t>& out) { return copySgDataHeld(out); };
    for (; l.watched != insert; l.watched = (l.watched + 1) % kSimRingSlots) {
        SimTdResponse r;
        std::memcpy(&r, &ring->slots[l.watched], sizeof r);
        l.watcher(r, copy);
    }
}

// "/responsesem" given: the answer just published is seen while the giver still holds its list.
void watchGiven()
{
    std::lock_guard<std::mutex> g(link().consumer);
    watchHeld();
}

// A board start: the driver's objects as the kernel makes them before the firmware runs.
void start()
{
    registerCalls();
    Link& l = link();
    auto* commands = openRegion<uint8_t>(kSimCmdRespName, kSimCmdRespSize);
    auto* sg = openRegion<SimSgList>(kSimSgListName, kSimSgListSize);
    auto* alloc = openRegion<WbAllocatorRegion>(kWbAllocatorRegionName, kWbAllocatorRegionSize);
    MSG_Q_ID to = openQueue(kSimToRtpQName);
    MSG_Q_ID from = openQueue(kSimFromRtpQName);
    SEM_ID cs = openSemaphore(kSimCommandSemName, true);
    SEM_ID rs = openSemaphore(kSimResponseSemName, true);
    openSemaphore(kSimMultiCommandSemName, true);
    openSemaphore(kSimMultiResponseSemName, false);
    std::scoped_lock g(l.m, l.producer, l.consumer, l.alloc);
    l.commands = reinterpret_cast<SimCommandRing*>(commands);
    l.responses = commands ? reinterpret_cast<SimResponseRing*>(commands + kSimResponseRingOffset) : nullptr;
    l.sgList = sg;
    l.allocator = alloc;
    l.toRtp = to;
    l.fromRtp = from;
    l.commandSem = cs;
    l.responseSem = rs;
    l.watched = 0;
    if (rs) sim::setGiveHook(rs, &watchGiven);
    l.state = SimHostLinkState();
    l.interfaces = SimInterfaceInfo();
}

// The regions go at a stop: a kernel-side reader in the middle of a ring or
// the list finishes first, and later ones find nothing mapped.
void stop()
{
    Link& l = link();
    std::scoped_lock g(l.m, l.producer, l.consumer, l.alloc);
    l.commands = nullptr;
    l.responses = nullptr;
    l.sgList = nullptr;
    l.allocator = nullptr;
}

void install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        registerCalls();
        simAddStartHook("hostlink", [] { start(); });
        simAddStopHook("hostlink", [] { stop(); });
        if (simRunning()) start();
    });
}

// Every board has its host target driver: installed before main, made at each start.
const bool hostLinkInstalled = (install(), true);

// The partition as "/allocator" publishes it; false before the process did.
struct Partition {
    uint8_t* base = nullptr;
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t otherSide = 0;
};

bool published(Partition& p)
{
    if (!sim::started()) return false;
    WbAllocatorRegion* r = link().allocator;
    if (!r) return false;
    p.address = load(r->partition);
    p.size = load(r->size);
    p.otherSide = load(r->otherSide);
    p.base = ovuPtr32As<uint8_t>(p.address);
    return readable(p.address, p.size) && wbFormatted(p.base, p.size);
}

}  // namespace

namespace {

// One of the driver's regions, while the stand-in runs.
template <class T> T* mapped(T* Link::*region)
{
    std::lock_guard<std::mutex> g(link().m);
    return sim::started() ? link().*region : nullptr;
}

}  // namespace

SimCommandRing* simHostCommandRing() { return mapped(&Link::commands); }
SimResponseRing* simHostResponseRing() { return mapped(&Link::responses); }
SimSgList* simHostSgList() { return mapped(&Link::sgList); }
WbAllocatorRegion* simHostAllocatorRegion() { return mapped(&Link::allocator); }

bool simHostPutCommand(const SimTdCommand& command)
{
    Link& l = link();
    std::lock_guard<std::mutex> g(l.producer);
    SimCommandRing* ring = simHostCommandRing();
    if (!ring) return false;
    const uint32_t insert = ring->insert;  // only this side writes it
    const uint32_t remove = load(ring->remove);
    if (insert >= kSimRingSlots || remove >= kSimRingSlots) return false;
    // One slot stays empty, so the slot at remove, which the process may be
    // reading while busy is set, is never written.
    if ((insert + 1) % kSimRingSlots == remove) return false;
    std::memcpy(&ring->slots[insert], &command, sizeof command);
    store(ring->insert, (insert + 1) % kSimRingSlots);
    semGive(l.commandSem);
    return true;
}

uint32_t simHostCommandsQueued()
{
    SimCommandRing* ring = simHostCommandRing();
    if (!ring) return 0;
    const uint32_t insert = load(ring->insert), remove = load(ring->remove);
    if (insert >= kSimRingSlots || remove >= kSimRingSlots) return 0;
    return (insert + kSimRingSlots - remove) % kSimRingSlots;
}

bool simHostTakeResponse(SimTdResponse& response, int timeoutTicks)
{
    Link& l = link();
    const int64_t deadline = sim::deadlineForTicks(timeoutTicks);
    for (bool waited = false;; waited = true) {
        SEM_ID sem;
        {
            // Not held while waiting: a board start takes it to make the ring anew.
            std::lock_guard<std::mutex> g(l.consumer);
            sem = l.responseSem;
            SimResponseRing* ring = simHostResponseRing();
            if (!ring) return false;
            const uint32_t remove = ring->remove;  // only this side writes it
            const uint32_t insert = load(ring->insert);
            if (remove >= kSimRingSlots || insert >= kSimRingSlots) return false;
            if (insert != remove) {
                watchHeld();
                std::memcpy(&response, &ring->slots[remove], sizeof response);
                if (ring->lengths[remove] != sizeof(SimTdResponse)) {
                    std::lock_guard<std::mutex> s(l.m);
                    ++l.state.badResponses;
                }
                store(ring->remove, (remove + 1) % kSimRingSlots);
                return true;
            }
        }
        if (timeoutTicks == NO_WAIT || (waited && deadline != sim::kForever && sim::simNowNs() >= deadline))
            return false;
        int ticks = WAIT_FOREVER;
        if (deadline != sim::kForever) {
            const int64_t left = deadline - sim::simNowNs();
            ticks = left <= 0 ? 0 : static_cast<int>((left + sim::kNsPerTick - 1) / sim::kNsPerTick);
            // A clock restarted meanwhile lies behind the deadline: never longer than asked.
            ticks = std::min(ticks, timeoutTicks);
        }
        // The process gives the semaphore after each response; it is taken only
        // when the ring was found empty, so no response is missed.
        if (semTake(sem, ticks) != OK && ticks != 0 && errno != S_objLib_OBJ_TIMEOUT) return false;
    }
}

bool simHostSendSlow(const void* message, size_t bytes, int timeoutTicks)
{
    MSG_Q_ID q;
    {
        std::lock_guard<std::mutex> g(link().m);
        q = sim::started() ? link().toRtp : nullptr;
    }
    return q && msgQSend(q, static_cast<const char*>(message), bytes, timeoutTicks, MSG_PRI_NORMAL) == OK;
}

bool simHostSendSlowCommand(const SimTdCommand& command, const void* cdb, size_t cdbBytes, const void* payload,
                            size_t payloadBytes, int timeoutTicks)
{
    if (!simHostSendSlow(&command, sizeof command, timeoutTicks)) return false;
    if (cdb && !simHostSendSlow(cdb, cdbBytes, timeoutTicks)) return false;
    return !payload || simHostSendSlow(payload, payloadBytes, timeoutTicks);
}

namespace {

MSG_Q_ID fromRtpQueue()
{
    std::lock_guard<std::mutex> g(link().m);
    return sim::started() ? link().fromRtp : nullptr;
}

// The list's elements as they stand; the consumer lock held.
bool sgElementsHeld(std::vector<SimSgElement>& out)
{
    out.clear();
    SimSgList* sg = simHostSgList();
    if (!sg) return false;
    const uint32_t count = load(sg->count);
    if (count > kSimSgMaxElements) return false;
    out.assign(sg->elements, sg->elements + count);
    return true;
}

}  // namespace

long simHostReceiveSlow(void* buffer, size_t maxBytes, int timeoutTicks)
{
    MSG_Q_ID q = fromRtpQueue();
    if (!q) return ERROR;
    return msgQReceive(q, static_cast<char*>(buffer), maxBytes, timeoutTicks);
}

bool simHostSgElements(std::vector<SimSgElement>& out)
{
    std::lock_guard<std::mutex> g(link().consumer);
    return sgElementsHeld(out);
}

size_t simHostSlowAnswersWaiting()
{
    MSG_Q_ID q = fromRtpQueue();
    const int n = q ? msgQNumMsgs(q) : 0;
    return n > 0 ? size_t(n) : 0;
}

namespace {

bool copySgDataHeld(std::vector<uint8_t>& out)
{
    out.clear();
    std::vector<SimSgElement> elements;
    if (!sgElementsHeld(elements)) return false;
    for (const SimSgElement& e : elements) {
        if (e.length == 0) continue;
        if (!readable(e.address, e.length)) {
            out.clear();
            return false;
        }
        const auto* p = ovuPtr32As<const uint8_t>(e.address);
        out.insert(out.end(), p, p + e.length);
    }
    return true;
}

}  // namespace

bool simHostCopySgData(std::vector<uint8_t>& out)
{
    // The kernel's side: a stop waits for the copy to end.
    std::lock_guard<std::mutex> g(link().consumer);
    return copySgDataHeld(out);
}

void simHostSetAnswerWatcher(SimAnswerWatcher watcher)
{
    std::lock_guard<std::mutex> g(link().consumer);
    link().watcher = std::move(watcher);
}

uint32_t simHostAllocateWriteBuffer(uint32_t bytes, int timeoutTicks)
{
    Link& l = link();
    const int64_t deadline = sim::deadlineForTicks(timeoutTicks);
    std::unique_lock<std::mutex> lk(l.alloc);
    bool counted = false;
    for (;;) {
        Partition p;
        if (!published(p)) return 0;
        if (uint8_t* b = wbAllocate(p.base, bytes)) {
            {
                std::lock_guard<std::mutex> g(l.m);
                ++l.state.buffersAllocated;
            }
            return wbToOtherSide(ovuAddr32(b), p.address, p.otherSide);
        }
        auto* c = reinterpret_cast<WbControlHeader*>(p.base);
        if (bytes == 0 || (uint64_t(bytes) + kWbUnit - 1) / kWbUnit + 1 > c->units) return 0;  // never fits
        if (!counted) {
            ++c->failedAllocations;
            counted = true;
        }
        if (timeoutTicks == NO_WAIT) return 0;
        {
            std::lock_guard<std::mutex> g(l.m);
            ++l.state.allocationsWaiting;
        }
        const sim::WaitResult r = sim::blockOn(lk, l.allocWaiters, deadline);
        {
            std::lock_guard<std::mutex> g(l.m);
            --l.state.allocationsWaiting;
        }
        if (r == sim::WaitResult::TaskDeleted) {
            lk.unlock();
            sim::parkDeleted();
        }
        if (r == sim::WaitResult::TimedOut) {
            Partition q;
            if (!published(q)) return 0;
            uint8_t* b = wbAllocate(q.base, bytes);  // a free that came with the time-out
            if (!b) return 0;
            std::lock_guard<std::mutex> g(l.m);
            ++l.state.buffersAllocated;
            return wbToOtherSide(ovuAddr32(b), q.address, q.otherSide);
        }
    }
}

uint32_t simHostTryAllocateWriteBuffer(uint32_t bytes)
{
    Link& l = link();
    std::lock_guard<std::mutex> lk(l.alloc);
    Partition p;
    if (!published(p)) return 0;
    uint8_t* b = wbAllocate(p.base, bytes);
    if (!b) return 0;
    std::lock_guard<std::mutex> g(l.m);
    ++l.state.buffersAllocated;
    return wbToOtherSide(ovuAddr32(b), p.address, p.otherSide);
}

bool simHostFreeWriteBuffer(uint32_t address, uint32_t bytes)
{
    Link& l = link();
    bool freed = false;
    {
        std::lock_guard<std::mutex> lk(l.alloc);
        Partition p;
        if (published(p)) {
            const uint32_t local = wbFromOtherSide(address, p.address, p.otherSide);
            freed = wbFree(p.base, ovuPtr32As<uint8_t>(local), bytes);
        }
        if (freed) sim::wakeAll(l.allocWaiters, sim::Wake::Signal);
    }
    std::lock_guard<std::mutex> g(l.m);
    ++(freed ? l.state.buffersFreed : l.state.freesRefused);
    return freed;
}

uint8_t* simHostWriteBufferData(uint32_t address)
{
    std::lock_guard<std::mutex> lk(link().alloc);
    Partition p;
    if (!published(p)) return nullptr;
    const uint64_t local = wbFromOtherSide(address, p.address, p.otherSide);
    const auto* c = reinterpret_cast<const WbControlHeader*>(p.base);
    if (local < c->firstBlock || local >= uint64_t(c->firstBlock) + uint64_t(c->units) * kWbUnit) return nullptr;
    return ovuPtr32As<uint8_t>(static_cast<uint32_t>(local));
}

uint32_t simHostStageWriteData(const void* data, uint32_t bytes, int timeoutTicks)
{
    const uint32_t address = simHostAllocateWriteBuffer(bytes, timeoutTicks);
    uint8_t* p = address ? simHostWriteBufferData(address) : nullptr;
    if (!p) return 0;
    std::memcpy(p, data, bytes);
    return address;
}

SimHostLinkState simHostLinkState()
{
    std::lock_guard<std::mutex> g(link().m);
    return link().state;
}

void simHostLinkSetInterfaces(uint16_t count, const std::vector<uint16_t>& types)
{
    SimInterfaceInfo info;
    info.count = count;
    for (uint16_t t : types)
        info.entries.push_back(SimInterfaceEntry{t, 0});
    simHostLinkSetInterfaceInfo(info);
}

void simHostLinkSetInterfaceInfo(const SimInterfaceInfo& info)
{
    std::lock_guard<std::mutex> g(link().m);
    link().interfaces = info;
}

void simHostLinkOnChange(std::function<void(const SimHostLinkState&)> observer)
{
    std::lock_guard<std::mutex> g(link().m);
    link().changed = std::move(observer);
}
