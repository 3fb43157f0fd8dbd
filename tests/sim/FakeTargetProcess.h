// A stand-in of the process's end of the host target driver, for tests of the
// driver's SCSI layer (sim/iscsi/ScsiTarget.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/HostLink.h"
#include "sim/iscsi/ScsiCommands.h"
#include "sim/iscsi/ScsiTarget.h"
#include "sim/platform.h"

namespace testsupport {

// ---------------------------------------------------------------------------
// The SCSI layer against a stand-in of the process's end: it takes the fast
// path's commands and the slow path's messages, answers reads through the
// scatter-gather list with bytes that name their LBA, checks and frees write
// buffers, and answers cache syncs and management commands with the status
// and reply the case sets.

inline uint8_t patternByte(uint64_t lba, uint32_t i) { return uint8_t(lba * 7 + i / 512 * 13 + i); }

struct Received {
    uint32_t flags;
    uint8_t lun;
};

class FakeProcess
{
public:
    FakeProcess()
    {
        m_partition = static_cast<uint8_t*>(ovuMemalign(512, kPartitionBytes));
        WbAllocatorRegion* r = simHostAllocatorRegion();
        r->partition = ovuAddr32(m_partition);
        r->size = kPartitionBytes;
        r->otherSide = 0;
        wbFormat(m_partition, kPartitionBytes);
        m_readData = static_cast<uint8_t*>(ovuMemalign(64, sim::iscsi::kScsiMaxTransferBlocks * sim::iscsi::kScsiBlockBytes));
        m_managementData = static_cast<uint8_t*>(ovuMemalign(64, 1024));
        m_fast = std::thread([this] { fastLoop(); });
        m_slow = std::thread([this] { slowLoop(); });
    }
    ~FakeProcess()
    {
        m_stop = true;
        m_fast.join();
        m_slow.join();
        ovuFree(m_managementData);
        ovuFree(m_readData);
        ovuFree(m_partition);
    }

    std::atomic<uint32_t> syncStatus{0};
    std::atomic<uint32_t> writeStatus{0};
    std::atomic<bool> holdReads{false};  // reads taken stay unanswered while set; other commands go on
    std::atomic<uint64_t> holdLba{~0ull};  // a read of this LBA stays unanswered while it is set
    std::atomic<bool> holdManagement{false};  // a management command taken stays unanswered while set
    // Not 0: management commands are answered with it, as the process answers
    // an error: the payload word set, but no list and no notice.
    std::atomic<uint32_t> managementStatus{0};
    std::vector<uint8_t> managementReply{1, 2, 3, 4, 5, 6, 7, 8};

    // What reached the process.
    std::vector<Received> slowCommands()
    {
        std::lock_guard<std::mutex> g(m_m);
        return m_slowCommands;
    }
    std::vector<std::vector<uint8_t>> managementMessages()
    {
        std::lock_guard<std::mutex> g(m_m);
        return m_managementMessages;
    }
    uint32_t fastCommands() const { return m_fastCommands; }
    uint32_t readsTaken() const { return m_readsTaken; }
    uint32_t managementTaken() const { return m_managementTaken; }
    uint32_t lastWriteBlocks() const { return m_lastWriteBlocks; }
    uint32_t badWrites() const { return m_badWrites; }
    // A management command that came while a read or the last management reply was not yet copied out.
    uint32_t earlyReplies() const { return m_earlyReplies; }

private:
    static constexpr uint32_t kPartitionBytes = 512 + 2048 * 512;

    static uint32_t load(uint32_t& w) { return std::atomic_ref<uint32_t>(w).load(std::memory_order_acquire); }
    static void store(uint32_t& w, uint32_t v) { std::atomic_ref<uint32_t>(w).store(v, std::memory_order_release); }

    void respond(const SimTdCommand& c, uint32_t status)
    {
        SimResponseRing& ring = *simHostResponseRing();
        SimTdResponse r{};
        r.status = status;
        r.error = status ? 0xFFFFFFFF : 0;
        r.transId = c.transId;
        const uint32_t insert = ring.insert;
        while ((insert + 1) % kSimRingSlots == load(ring.remove)) std::this_thread::yield();
        ring.slots[insert] = r;
        ring.lengths[insert] = sizeof r;
        store(ring.insert, (insert + 1) % kSimRingSlots);
        semGive(semOpen(kSimResponseSemName, SEM_TYPE_BINARY, 0, 0, 0));
    }

    // A management reply has the list alone: every reply before it was copied out.
    void noteReplyCommand(bool management)
    {
        if (management && m_repliesSent != sim::iscsi::simScsiTargetCounters().repliesCopied) ++m_earlyReplies;
        ++m_repliesSent;
    }

    void publishList(const uint8_t* data, uint32_t bytes)
    {
        SimSgList& sg = *simHostSgList();
        sg.elements[0] = {bytes, ovuAddr32(data)};
        store(sg.count, 1);
    }

    void fastLoop()
    {
        SimCommandRing& ring = *simHostCommandRing();
        SEM_ID commandSem = semOpen(kSimCommandSemName, SEM_TYPE_BINARY, 0, 0, 0);
        while (!m_stop) {
            if (load(ring.insert) == ring.remove) {
                answerReads();
                semTake(commandSem, 1);
                continue;
            }
            const SimTdCommand c = ring.slots[ring.remove];
            store(ring.remove, (ring.remove + 1) % kSimRingSlots);
            ++m_fastCommands;
            if (c.flags == kSimTdRead) {
                noteReplyCommand(false);
                ++m_readsTaken;
                m_heldReads.push_back(c);
            } else if (c.flags == kSimTdWrite) {
                m_lastWriteBlocks = c.numBlks;
                uint8_t* data = simHostWriteBufferData(c.buffer);
                bool ok = data != nullptr && c.dataLen == c.numBlks * 512;
                for (uint32_t i = 0; ok && i < c.dataLen; ++i) ok = data[i] == patternByte(c.lba, i);
                if (!ok) ++m_badWrites;
                ovuSyscall(OVU_SYSCALL_FREE_WRITE_BUFFER, c.buffer, c.dataLen);
                respond(c, writeStatus);
            }
            answerReads();
        }
    }

    // The reads not held, each answered as the process does: its list written
    // at its answer into the one buffer all reads share, so that only a list
    // copied out at its answer keeps its data.
    void answerReads()
    {
        for (auto it = m_heldReads.begin(); it != m_heldReads.end();) {
            if ((holdReads || it->lba == holdLba) && !m_stop) {
                ++it;
                continue;
            }
            for (uint32_t i = 0; i < it->dataLen; ++i) m_readData[i] = patternByte(it->lba, i);
            publishList(m_readData, it->dataLen);
            respond(*it, 0);
            it = m_heldReads.erase(it);
        }
    }

    void slowLoop()
    {
        MSG_Q_ID to = msgQOpen(kSimToRtpQName, 0, 0, 0, 0);
        MSG_Q_ID from = msgQOpen(kSimFromRtpQName, 0, 0, 0, 0);
        std::vector<char> buf(kSimRtpQMaxMsgLen);
        auto send = [&](const void* p, size_t n) {
            msgQSend(from, static_cast<const char*>(p), n, WAIT_FOREVER, MSG_PRI_NORMAL);
        };
        while (!m_stop) {
            const long n = msgQReceive(to, buf.data(), buf.size(), 1);
            if (n != long(sizeof(SimTdCommand))) continue;
            SimTdCommand c;
            std::memcpy(&c, buf.data(), sizeof c);
            {
                std::lock_guard<std::mutex> g(m_m);
                m_slowCommands.push_back({c.flags, c.lun});
            }
            SimTdResponse r{};
            r.transId = c.transId;
            if (c.flags == kSimTdSync) {
                r.status = syncStatus;
                send(&r, sizeof r);
            } else if (c.flags & kSimTdManagement) {
                noteReplyCommand(true);
                std::vector<uint8_t> got;
                const long cdb = msgQReceive(to, buf.data(), buf.size(), 600);
                got.assign(buf.begin(), buf.begin() + std::max(cdb, 0L));
                if (!(c.flags & kSimTdNoPayload)) {
                    const long payload = msgQReceive(to, buf.data(), buf.size(), 600);
                    got.insert(got.end(), buf.begin(), buf.begin() + std::max(payload, 0L));
                }
                {
                    std::lock_guard<std::mutex> g(m_m);
                    m_managementMessages.push_back(got);
                }
                ++m_managementTaken;
                while (holdManagement && !m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                r.payload = 1;
                if (managementStatus != 0) {
                    r.status = managementStatus;
                    r.error = 0xFFFFFFFF;
                    send(&r, sizeof r);
                    continue;
                }
                std::memcpy(m_managementData, managementReply.data(), managementReply.size());
                publishList(m_managementData, uint32_t(managementReply.size()));
                send(&r, sizeof r);
                const uint32_t notice = 1;
                send(&notice, sizeof notice);
            }
        }
    }

    uint8_t* m_partition = nullptr;
    uint8_t* m_readData = nullptr;
    uint8_t* m_managementData = nullptr;  // the process's reply blocks are not a read's buffers
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_readsTaken{0};
    std::vector<SimTdCommand> m_heldReads;  // the fast loop's
    std::atomic<uint32_t> m_managementTaken{0};
    std::atomic<uint32_t> m_fastCommands{0};
    std::atomic<uint32_t> m_lastWriteBlocks{0};
    std::atomic<uint32_t> m_badWrites{0};
    std::atomic<uint32_t> m_earlyReplies{0};
    std::atomic<uint32_t> m_repliesSent{0};  // reads and management commands taken, by both loops
    std::mutex m_m;
    std::vector<Received> m_slowCommands;
    std::vector<std::vector<uint8_t>> m_managementMessages;
    std::thread m_fast;
    std::thread m_slow;
};

}  // namespace testsupport
