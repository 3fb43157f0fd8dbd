// The SCSI layer of the stand-in's target driver: answers what the kernel side
// knows itself, passes reads and writes to the process on the fast path and
// cache syncs and management commands on the slow path, and tells the process
// of the link and of the LUNs' logins as iSCSI sessions come and go.
//
// Two threads of the driver collect the process's answers, one per path. The
// scatter-gather list holds the data of one read or management reply, until
// the next such reply. Many reads are with the process at once: a read's data
// is copied out as its answer is given, before the ring moves past it and
// before the process can write the list again (sim/HostLink.h). A management
// reply's data is copied on the slow path later, so it has the list alone: it
// waits for the reads out, and reads wait while it is out. It keeps the list a
// short bounded time, and not past its session's end, so that reads never
// stand behind it for long; when its answer comes after that, its data is used
// only if no other reply has taken the list since. Whatever waits for the
// list waits on a thread of its own, never on a connection's receive thread.
#include "sim/iscsi/ScsiTarget.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "sim/HostLink.h"
#include "sim/SimControl.h"
#include "sim/SimInternal.h"
#include "sim/iscsi/IscsiAccess.h"
#include "sim/iscsi/ScsiCommands.h"
#include "sim/platform.h"

namespace sim::iscsi {

namespace {

constexpr int kPollTicks = 6;             // a collector's wait before it looks again
constexpr int kSendTicks = 600;           // a slow-path send or a staging allocation
constexpr uint8_t kIscsiInterface = 4;    // the host interface type of a link message
constexpr auto kAnswerWait = std::chrono::seconds(60);  // aborts and resets wait this long for the process
constexpr auto kRingWait = std::chrono::seconds(30);    // a full command ring
constexpr int kReplyWaitTicks = 30 * 60;                // the list held by the last reply
// A management reply's hold on the list: the process reports one that takes
// longer as too long.
constexpr int kManagementReplyTicks = 3 * 60;

enum class Kind { Read, Write, Sync, Management };

struct Pending {
    Kind kind = Kind::Read;
    uint32_t bytes = 0;     // a read's or write's transfer, a management reply's limit
    uint32_t session = 0;
    bool listCopied = false;      // a read's data, taken out as its answer was given
    bool listReadable = false;
    std::vector<uint8_t> data;
    ScsiDone done;
};

// A management answer with data: the process wrote the list and a notice
// follows. One with an error status carries neither, whatever its payload word says.
bool listReply(const SimTdResponse& r) { return r.payload == 1 && r.status == 0; }

class Target final : public ScsiTaskHandler
{
public:
    Target()
    {
        simAddStartHook("iscsi-scsi", [this] { boardStarted(); });
        simHostSetAnswerWatcher([this](const SimTdResponse& r, const std::function<bool(std::vector<uint8_t>&)>& copy) {
            answerGiven(r, copy);
        });
    }

    // The first session connects the link; each session logs in to the LUNs
    // declared at its start and out of those same LUNs at its end, and the
    // last one's end disconnects the link.
    void sessionStarted(uint32_t session) override
    {
        std::lock_guard<std::mutex> link(m_link);
        const uint32_t luns = visibleLuns(session, simHostLinkState().declaredLuns & ((1u << kSimMaxLuns) - 1));
        bool first;
        {
            std::lock_guard<std::mutex> g(m_m);
            if (!m_sessions.emplace(session, luns).second) return;
            first = !m_linkUp;
            m_linkUp = true;
        }
        ensureCollectors();
        if (first) sendLink(kSimTdLink | kSimTdConnected, kIscsiInterface);
        for (uint16_t n = 0; n < kSimMaxLuns; ++n)
            if (luns & (1u << n)) sendLink(kSimTdLogin, uint8_t(n));
    }

    void sessionEnded(uint32_t session) override
    {
        std::lock_guard<std::mutex> link(m_link);
        bool last;
        uint32_t luns;
        {
            std::lock_guard<std::mutex> g(m_m);
            // No one waits for the answer any more: the reads need not either.
            if (m_replyInFlight && m_replyKind == Kind::Management && m_replySession == session)
                freeManagementList();
            auto it = m_sessions.find(session);
            if (it == m_sessions.end()) return;
            luns = it->second;
            m_sessions.erase(it);
            last = m_sessions.empty() && m_linkUp;
            if (last) m_linkUp = false;
        }
        for (uint16_t n = 0; n < kSimMaxLuns; ++n)
            if (luns & (1u << n)) sendLink(kSimTdLogout, uint8_t(n));
        if (last) sendLink(kSimTdLink | kSimTdDisconnected, kIscsiInterface);
    }

    std::optional<ScsiResult> check(const ScsiTask& task) override
    {
        const LunView view = lunView(task.session, task.lun, task.cdb[0] == 0x12);
        const Decoded d = decode(task, view, false);
        if (d.cls == CommandClass::Refused) return checkCondition(d.refusal);
        if (d.cls == CommandClass::Local) return answerLocal(task, view);
        return std::nullopt;
    }

    // A fast-path write's data goes straight into a journal buffer when one
    // is free now; else it comes in the task and is staged when it is whole.
    std::unique_ptr<ScsiDataSink> dataSink(const ScsiTask& task) override
    {
        const Decoded d = decode(task, lunView(task.session, task.lun, false), false);
        if (d.cls != CommandClass::FastWrite || d.blocks == 0) return nullptr;
        const uint32_t bytes = d.blocks * kScsiBlockBytes;
        uint64_t generation;
        uint32_t address;
        {
            // Taken under the lock, so the buffer is of the start it is tagged with.
            std::lock_guard<std::mutex> g(m_m);
            generation = m_generation;
            address = simHostTryAllocateWriteBuffer(bytes);
        }
        if (address == 0) return nullptr;
        uint8_t* p = simHostWriteBufferData(address);
        if (!p) {
            freeBuffer(address, bytes, generation);
            return nullptr;
        }
        return std::make_unique<StagingSink>(*this, address, p, bytes, generation);
    }

    void execute(std::shared_ptr<ScsiTask> task, ScsiDone done) override
    {
        const ScsiTask& t = *task;
        // Sorted again with its data: the LUN or the media may have changed meanwhile.
        const LunView view = lunView(t.session, t.lun, t.cdb[0] == 0x12);
        const Decoded d = decode(t, view, true);
        switch (d.cls) {
        case CommandClass::Refused: done(checkCondition(d.refusal)); return;
        case CommandClass::Local: done(answerLocal(t, view)); return;
        case CommandClass::FastRead:
            if (d.blocks == 0) {
                // Nothing to send: data out, if any came, was not used; with
                // no data either way the CDB's blocks are an overflow.
                ScsiResult none = good();
                if (t.write) none.dataOutUsed = 0;
                else if (!t.read) none.dataOutUsed = d.cdbBytes;
                return done(std::move(none));
            }
            return read(t, d, std::move(done));
        case CommandClass::FastWrite:
            if (d.blocks == 0) {
                ScsiResult none = good();
                none.dataOutUsed = d.cdbBytes;
                return done(std::move(none));
            }
            return write(t, d, std::move(done));
        case CommandClass::CacheSync: return cacheSync(t, std::move(done));
        case CommandClass::Management: return management(t, std::move(done));
        }
    }

    // The session layer answers the initiator and drops the task's done; what
    // is kept here for a task with the process must stay until the process
    // answers it, since its transaction id and the list are still in use.
    void abortTask(uint32_t, uint32_t) override {}
    void lunReset(uint32_t, uint16_t) override {}

    ScsiTargetCounters counters()
    {
        std::lock_guard<std::mutex> g(m_m);
        ScsiTargetCounters c = m_counters;
        c.pending = uint32_t(m_pending.size());
        c.readsOut = m_readsOut;
        c.sessions = uint32_t(m_sessions.size());
        return c;
    }

private:
    // A journal buffer a write's data is received into; back to the
    // allocator unless the process got it.
    class StagingSink final : public ScsiDataSink
    {
    public:
        StagingSink(Target& target, uint32_t address, uint8_t* data, uint32_t bytes, uint64_t generation)
            : m_target(target), m_address(address), m_data(data), m_bytes(bytes), m_generation(generation)
        {
        }
        ~StagingSink() override
        {
            if (m_address) m_target.freeBuffer(m_address, m_bytes, m_generation);
        }
        bool put(uint32_t offset, const uint8_t* from, uint32_t n) override
        {
            // Under the target's lock, which a board start takes before the
            // buffer's partition can be formatted again.
            std::lock_guard<std::mutex> g(m_target.m_m);
            if (m_generation != m_target.m_generation || offset > m_bytes || n > m_bytes - offset) return false;
            std::memcpy(m_data + offset, from, n);
            return true;
        }
        uint32_t size() const override { return m_bytes; }
        // The buffer's address, now the caller's to free; 0 when it is of an earlier board start.
        uint32_t take()
        {
            const uint32_t a = m_target.current(m_generation) ? m_address : 0;
            m_address = 0;
            return a;
        }

    private:
        Target& m_target;
        uint32_t m_address;
        uint8_t* m_data;
        uint32_t m_bytes;
        uint64_t m_generation;
    };

    // A buffer of this board start is freed; one of an earlier start is in a
    // partition formatted since and no longer ours.
    void freeBuffer(uint32_t address, uint32_t bytes, uint64_t generation)
    {
        std::lock_guard<std::mutex> g(m_m);
        if (generation == m_generation) simHostFreeWriteBuffer(address, bytes);
    }

    // A LUN the session may not see (sim/iscsi/IscsiAccess.h) is one not declared to it.
    LunView lunView(uint32_t session, uint16_t lun, bool withSerial)
    {
        const SimHostLinkState s = simHostLinkState();
        LunView v;
        v.declaredLuns = visibleLuns(session, s.declaredLuns);
        v.declared = lun < kSimMaxLuns && (v.declaredLuns & (1u << lun)) != 0;
        v.maxLba = lun < kSimMaxLuns ? s.maxLba[lun] : 0;
        v.mediaAccessible = s.mediaAccessible;
        if (withSerial) {
            char buffer[256] = {};
            if (ovuSyscall(OVU_SYSCALL_GET_SERIAL_NUMBER, buffer) == OK) v.serial.assign(buffer, strnlen(buffer, 255));
        }
        return v;
    }

    // Registers a task with the process and returns its transaction id.
    uint32_t enlist(Kind kind, uint32_t bytes, ScsiDone&& done)
    {
        // Held by the caller.
        uint32_t id;
        do
            id = ++m_nextTransId;
        while (id == 0 || m_pending.count(id) != 0);
        Pending p;
        p.kind = kind;
        p.bytes = bytes;
        p.done = std::move(done);
        m_pending.emplace(id, std::move(p));
        return id;
    }

    // A task that never reached the process: answered at once.
    void withdraw(uint32_t id, ScsiResult&& r)
    {
        ScsiDone done;
        {
            std::lock_guard<std::mutex> g(m_m);
            auto it = m_pending.find(id);
            if (it == m_pending.end()) return;
            done = std::move(it->second.done);
            if (m_replyInFlight && m_replyTransId == id) m_replyInFlight = false;
            if (it->second.kind == Kind::Read) --m_readsOut;
            m_pending.erase(it);
        }
        m_cv.notify_all();
        done(std::move(r));
    }

    // A management reply gives the list up before its answer came. m_m held.
    void freeManagementList()
    {
        m_late.emplace(m_replyTransId, m_listTakes);
        m_replyInFlight = false;
        ++m_counters.managementListsFreed;
        m_cv.notify_all();
    }

    // Whether the list can be taken for a task of this kind now. m_m held.
    bool listFree(Kind kind) const
    {
        if (m_replyInFlight) return false;  // a management reply has it
        return kind == Kind::Read ? m_managementWaiting == 0 : m_readsOut == 0;
    }

    // A management reply past its bound gives the list up. m_m held.
    void expireManagement()
    {
        if (m_replyInFlight && m_replyKind == Kind::Management && sim::simNowNs() >= m_replyDeadline)
            freeManagementList();
    }

    // Registers a read or management reply with the list taken. m_m held.
    uint32_t takeList(Kind kind, uint32_t bytes, uint32_t session, ScsiDone&& done)
    {
        const uint32_t id = enlist(kind, bytes, std::move(done));
        m_pending[id].session = session;
        ++m_listTakes;
        if (kind == Kind::Read) {
            ++m_readsOut;
            m_counters.mostReadsOut = std::max(m_counters.mostReadsOut, m_readsOut);
            return id;
        }
        m_replyInFlight = true;
        m_replyTransId = id;
        m_replyKind = kind;
        m_replySession = session;
        m_replyDeadline = sim::deadlineForTicks(kManagementReplyTicks);
        return id;
    }

    // Sends a read or management command once the list can be had: at once
    // when it is free, else from a thread of its own, so that the caller (a
    // connection's receive thread) goes on with the next PDU. A process that
    // keeps the list past the wait's bound gets no more: the task is answered busy.
    void enlistReply(Kind kind, uint32_t bytes, uint32_t session, ScsiDone&& done,
                     std::function<void(uint32_t)> send)
    {
        {
            std::unique_lock<std::mutex> lk(m_m);
            expireManagement();
            if (listFree(kind)) {
                const uint32_t id = takeList(kind, bytes, session, std::move(done));
                lk.unlock();
                send(id);
                return;
            }
            if (kind == Kind::Management) ++m_managementWaiting;  // reads that come now queue behind it
        }
        std::thread([this, kind, bytes, session, done = std::move(done), send = std::move(send)]() mutable {
            std::unique_lock<std::mutex> lk(m_m);
            const uint64_t generation = m_generation;
            // On the tick clock, which tests may run fast; woken by each reply's end.
            const int64_t deadline = sim::deadlineForTicks(kReplyWaitTicks);
            auto free = [&] {
                if (m_replyInFlight) return false;
                return kind == Kind::Read ? m_managementWaiting == 0 : m_readsOut == 0;
            };
            // A read behind a waiting management command waits as long as that
            // one does, whose own wait is bounded: it goes the moment that one gives up.
            auto expired = [&] {
                return sim::simNowNs() >= deadline && (kind == Kind::Management || m_replyInFlight);
            };
            for (;;) {
                expireManagement();
                if (free() || expired() || m_generation != generation) break;
                m_cv.wait_for(lk, std::chrono::milliseconds(10));
            }
            if (kind == Kind::Management) {
                --m_managementWaiting;
                m_cv.notify_all();
            }
            if (!free() || m_generation != generation) {
                ++m_counters.replyWaitsExpired;
                lk.unlock();
                ScsiResult busy;
                busy.status = kScsiBusy;
                done(std::move(busy));
                return;
            }
            const uint32_t id = takeList(kind, bytes, session, std::move(done));
            lk.unlock();
            send(id);
        }).detach();
    }

    bool putFast(const SimTdCommand& c)
    {
        const auto deadline = std::chrono::steady_clock::now() + kRingWait;
        while (!simHostPutCommand(c)) {
            if (!simRunning() || std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }

    // A fast-path command block of a read or write.
    static SimTdCommand transfer(uint32_t flags, const Decoded& d, uint32_t id, uint16_t lun)
    {
        SimTdCommand c{};
        c.flags = flags;
        c.lba = d.lba;
        c.numBlks = d.blocks;
        c.dataLen = d.blocks * kScsiBlockBytes;
        c.transId = id;
        c.lun = uint8_t(lun);
        return c;
    }

    void read(const ScsiTask& t, const Decoded& d, ScsiDone&& done)
    {
        ensureCollectors();
        const uint32_t bytes = d.blocks * kScsiBlockBytes;
        const Decoded cmd = d;
        const uint16_t lun = t.lun;
        enlistReply(Kind::Read, bytes, t.session, std::move(done), [this, cmd, lun](uint32_t id) {
            if (!putFast(transfer(kSimTdRead, cmd, id, lun))) withdraw(id, checkCondition(kInternalFailure));
        });
    }

    void write(const ScsiTask& t, const Decoded& d, ScsiDone&& done)
    {
        ensureCollectors();
        const uint32_t bytes = d.blocks * kScsiBlockBytes;
        uint32_t buffer = 0;
        if (auto* sink = dynamic_cast<StagingSink*>(t.sink.get()); sink && sink->size() == bytes) {
            buffer = sink->take();
        } else if (!t.sink) {
            // The kernel's allocator waits for a free while the partition is full.
            buffer = simHostStageWriteData(t.dataOut.data(), bytes, kSendTicks);
        }
        if (buffer == 0) {
            ScsiResult busy;
            busy.status = kScsiBusy;
            return done(std::move(busy));
        }
        uint32_t id;
        {
            std::lock_guard<std::mutex> g(m_m);
            id = enlist(Kind::Write, d.cdbBytes, std::move(done));
        }
        SimTdCommand c = transfer(kSimTdWrite, d, id, t.lun);
        c.buffer = buffer;
        if (!putFast(c)) {
            simHostFreeWriteBuffer(buffer, bytes);
            withdraw(id, checkCondition(kInternalFailure));
        }
    }

    void cacheSync(const ScsiTask& t, ScsiDone&& done)
    {
        ensureCollectors();
        uint32_t id;
        {
            std::lock_guard<std::mutex> g(m_m);
            id = enlist(Kind::Sync, 0, std::move(done));
        }
        SimTdCommand c{};
        c.flags = kSimTdSync;
        c.transId = id;
        c.lun = uint8_t(t.lun);
        std::lock_guard<std::mutex> send(m_slowSend);
        if (!simHostSendSlowCommand(c, nullptr, 0, nullptr, 0, kSendTicks)) withdraw(id, checkCondition(kInternalFailure));
    }

    void management(const ScsiTask& t, ScsiDone&& done)
    {
        ensureCollectors();
        const bool withPayload = t.write && !t.dataOut.empty();
        const uint32_t payloadBytes = withPayload ? uint32_t(std::min<size_t>(t.dataOut.size(), t.expectedLength)) : 0;
        SimTdCommand c{};
        c.flags = kSimTdManagement | (withPayload ? 0 : kSimTdNoPayload);
        c.numBlks = t.cdbLength;
        c.dataLen = payloadBytes;
        c.lun = uint8_t(t.lun);
        std::vector<uint8_t> cdb(t.cdb, t.cdb + t.cdbLength);
        std::vector<uint8_t> payload;
        if (withPayload) payload.assign(t.dataOut.begin(), t.dataOut.begin() + payloadBytes);
        enlistReply(Kind::Management, t.read ? t.expectedLength : 0, t.session, std::move(done),
                    [this, c, cdb = std::move(cdb), payload = std::move(payload), withPayload](uint32_t id) mutable {
                        c.transId = id;
                        std::lock_guard<std::mutex> send(m_slowSend);
                        if (!simHostSendSlowCommand(c, cdb.data(), cdb.size(), withPayload ? payload.data() : nullptr,
                                                    payload.size(), kSendTicks))
                            withdraw(id, checkCondition(kInternalFailure));
                    });
    }

    void sendLink(uint32_t flags, uint8_t lunOrInterface)
    {
        SimTdCommand c{};
        c.flags = flags;
        c.lun = lunOrInterface;
        std::lock_guard<std::mutex> send(m_slowSend);
        if (!simHostSendSlowCommand(c, nullptr, 0, nullptr, 0, kSendTicks))
            fprintf(stderr, "sim: iSCSI: link message 0x%x not taken by the process\n", flags);
        std::lock_guard<std::mutex> g(m_m);
        ++m_counters.linkMessages;
    }

    // An answer as the process gives it (sim/HostLink.h): a good read's data
    // is taken out now, while the list is still the one written for it.
    void answerGiven(const SimTdResponse& r, const std::function<bool(std::vector<uint8_t>&)>& copyList)
    {
        if (r.status != 0) return;
        {
            std::lock_guard<std::mutex> g(m_m);
            auto it = m_pending.find(r.transId);
            if (it == m_pending.end() || it->second.kind != Kind::Read || it->second.listCopied) return;
        }
        // The entry stays: only the collector, which takes the answer after this, ends it.
        std::vector<uint8_t> data;
        const bool readable = copyList(data);
        std::lock_guard<std::mutex> g(m_m);
        auto it = m_pending.find(r.transId);
        if (it == m_pending.end()) return;
        it->second.listCopied = true;
        it->second.listReadable = readable;
        it->second.data = std::move(data);
    }

    // One answer of the process, of either path.
    void answered(const SimTdResponse& r, bool slowPath)
    {
        Pending p;
        bool distrusted = false;  // a late management reply's data
        {
            std::lock_guard<std::mutex> g(m_m);
            auto it = m_pending.find(r.transId);
            const bool fits = it != m_pending.end() &&
                              slowPath == (it->second.kind == Kind::Sync || it->second.kind == Kind::Management);
            if (!fits) {
                ++m_counters.strayAnswers;
                return;
            }
            p = std::move(it->second);
            m_pending.erase(it);
            auto late = m_late.find(r.transId);
            if (late != m_late.end()) {
                if (listReply(r)) {
                    // The list is still its own only while no reply took it since.
                    if (!m_replyInFlight && m_listTakes == late->second) {
                        m_replyInFlight = true;
                        m_replyTransId = r.transId;
                        m_replyKind = Kind::Management;
                        m_replySession = p.session;
                        m_replyDeadline = sim::kForever;
                    } else {
                        distrusted = true;
                    }
                }
                m_late.erase(late);
            }
        }
        ScsiResult result = fromProcessStatus(r.status);
        // The host's management application reads the server's own status
        // from the sense's INFORMATION field.
        if (p.kind == Kind::Management && result.status == kScsiCheckCondition && result.sense.size() >= 7) {
            result.sense[0] |= 0x80;
            for (int i = 0; i < 4; ++i)
                result.sense[size_t(3 + i)] = uint8_t(r.status >> (24 - 8 * i));
        }
        const bool listData = p.kind == Kind::Read ? r.status == 0 : p.kind == Kind::Management && listReply(r);
        if (listData) {
            bool copied = true;
            if (slowPath) {
                uint32_t notice = 0;
                copied = simHostReceiveSlow(&notice, sizeof notice, kSendTicks) == long(sizeof notice) && notice == 1;
            }
            std::vector<uint8_t> data;
            if (p.kind == Kind::Read) {
                // Taken out as the answer was given; never read from the list now.
                copied = p.listCopied && p.listReadable;
                data = std::move(p.data);
            } else {
                copied = copied && !distrusted && simHostCopySgData(data);
            }
            if (distrusted) {
                {
                    std::lock_guard<std::mutex> g(m_m);
                    ++m_counters.repliesDistrusted;
                }
                // The management command may have done its work.
                result = checkCondition(kInternalFailure);
            } else if (p.kind == Kind::Read && (!copied || data.size() < p.bytes)) {
                result = checkCondition(kInternalFailure);
            } else if (copied && result.status == kScsiGood) {
                // A management answer's residual is the end of its window that carries nothing.
                if (p.kind == Kind::Management) data.resize(data.size() - std::min<size_t>(r.resid, data.size()));
                if (data.size() > p.bytes) data.resize(p.bytes);
                result.dataIn = std::move(data);
            }
        }
        // The session reports the difference of the CDB's transfer and the data sent as a residual.
        if (p.kind == Kind::Write) result.dataOutUsed = p.bytes;
        {
            std::lock_guard<std::mutex> g(m_m);
            if (p.kind == Kind::Read) {
                --m_readsOut;
                ++m_counters.repliesCopied;
            } else if (p.kind == Kind::Management && m_replyInFlight && m_replyTransId == r.transId) {
                m_replyInFlight = false;
                ++m_counters.repliesCopied;
            }
            ++m_counters.answered;
        }
        m_cv.notify_all();
        p.done(std::move(result));
    }

    // The collectors of this board start, started at the first task or session:
    // until then an in-process host may take the answers itself.
    void ensureCollectors()
    {
        std::lock_guard<std::mutex> g(m_m);
        if (m_collecting) return;
        m_collecting = true;
        const uint64_t generation = m_generation;
        std::thread([this, generation] { collect(false, generation); }).detach();
        std::thread([this, generation] { collect(true, generation); }).detach();
    }

    bool current(uint64_t generation)
    {
        std::lock_guard<std::mutex> g(m_m);
        return generation == m_generation;
    }

    // Ends at the next board start. One collector of a path at a time: one of
    // the last start still in its wait would take an answer, and the new one
    // the notice that follows it.
    void collect(bool slowPath, uint64_t generation)
    {
        std::lock_guard<std::mutex> alone(m_collector[slowPath ? 1 : 0]);
        while (current(generation)) {
            SimTdResponse r{};
            bool got;
            if (slowPath) {
                uint8_t buffer[64];
                const long n = simHostReceiveSlow(buffer, sizeof buffer, kPollTicks);
                got = n == long(sizeof r);
                if (got) std::memcpy(&r, buffer, sizeof r);
                else if (n >= 0) {
                    std::lock_guard<std::mutex> g(m_m);
                    ++m_counters.strayAnswers;  // a notice with no answer before it
                    continue;
                }
            } else {
                got = simHostTakeResponse(r, kPollTicks);
            }
            if (got) answered(r, slowPath);
            else if (!simRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // A new board start: the driver knows nothing of the last run's tasks or sessions.
    void boardStarted()
    {
        std::map<uint32_t, Pending> old;
        {
            // The link's state as the session hooks see it: under m_link too.
            std::lock_guard<std::mutex> link(m_link);
            std::lock_guard<std::mutex> g(m_m);
            old.swap(m_pending);
            m_sessions.clear();
            m_linkUp = false;
            m_replyInFlight = false;
            m_readsOut = 0;
            m_late.clear();
            m_counters = ScsiTargetCounters();
            ++m_generation;
            m_collecting = false;
        }
        m_cv.notify_all();
        for (auto& [id, p] : old)
            p.done(checkCondition(kInternalFailure));
    }

    std::mutex m_link;      // the link's messages, in the order sessions come and go
    std::mutex m_slowSend;  // a slow-path command's messages go out together
    std::mutex m_m;
    std::mutex m_collector[2];  // held by the fast and the slow path's collector while it runs
    std::condition_variable m_cv;
    std::map<uint32_t, Pending> m_pending;
    uint32_t m_nextTransId = 0;
    bool m_replyInFlight = false;
    uint32_t m_replyTransId = 0;
    Kind m_replyKind = Kind::Read;
    uint32_t m_replySession = 0;
    int64_t m_replyDeadline = 0;            // a management reply's hold, on the tick clock
    uint64_t m_listTakes = 0;               // replies that took the list
    std::map<uint32_t, uint64_t> m_late;    // management replies that lost the list -> m_listTakes then
    uint32_t m_readsOut = 0;                // reads with the process
    uint32_t m_managementWaiting = 0;       // management commands waiting for the list
    std::map<uint32_t, uint32_t> m_sessions;  // session -> the LUNs it logged in to
    bool m_linkUp = false;
    ScsiTargetCounters m_counters;
    uint64_t m_generation = 0;  // board starts
    bool m_collecting = false;
};

Target& target()
{
    static Target* t = new Target;  // its collectors run until the process ends
    return *t;
}

// Installed before main, as every board has its driver.
const bool scsiTargetInstalled = (setScsiTaskHandler(&target()), true);

}  // namespace

ScsiTaskHandler& simScsiTarget() { return target(); }

ScsiTargetCounters simScsiTargetCounters() { return target().counters(); }

}  // namespace sim::iscsi
