/*
 * Plays the process's end of the link between the driver and its process and checks the simHost
 * calls on the kernel's end against it. takeCommand and putResponse work straight on the shared
 * indices of the two rings, while the tests fill or drain the other end through simHostPutCommand
 * and simHostTakeResponse. Later tests cover the slow-path queues, the scatter-gather list, the
 * system calls and the write-buffer allocator. The fixtures build on SimRootTest, and restartSim
 * stands for a new start within one test.
 */
#include "sim/HostLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/SimRoot.h"

namespace {

// The ring words are plain integers in shared memory, so atomic access goes through atomic_ref.
// The acquire here pairs with the release in store: whoever sees a new index also sees the slot
// that was filled before it.
uint32_t load(uint32_t& w) { return std::atomic_ref<uint32_t>(w).load(std::memory_order_acquire); }
void store(uint32_t& w, uint32_t v) { std::atomic_ref<uint32_t>(w).store(v, std::memory_order_release); }

// The process's end of the command ring, as little of it as the kernel's side needs.
bool takeCommand(SimCommandRing& ring, SimTdCommand& out)
{
    // A slot is given back one call late: busy says the slot at remove is still held, and only the
    // next call steps past it. With slot 89 of 90 held, remove wraps to (89 + 1) % 90 = 0.
    if (load(ring.busy) && load(ring.insert) != ring.remove) store(ring.remove, (ring.remove + 1) % kSimRingSlots);
    // On an empty ring busy must go back to 0. Were it left at 1, the next call would take the
    // slot at remove for one already handled and skip the command in it.
    if (load(ring.insert) == ring.remove) {
        store(ring.busy, 0);
        return false;
    }
    // remove stays where it is, so the slot still counts as occupied while the caller works on the
    // command.
    store(ring.busy, 1);
    out = ring.slots[ring.remove];
    return true;
}

// The process's end of the response ring (one producer here, so no lock).
bool putResponse(SimResponseRing& ring, const SimTdResponse& r, uint32_t length = sizeof(SimTdResponse))
{
    // Only this side writes insert, so a plain read will do; remove is written by the taker and
    // needs the acquire.
    const uint32_t insert = ring.insert;
    // One slot stays empty so that a full ring differs from an empty one. With 90 slots, insert 89
    // and remove 0 give (89 + 1) % 90 = 0: full at 89 responses.
    if ((insert + 1) % kSimRingSlots == load(ring.remove)) return false;
    ring.slots[insert] = r;
    ring.lengths[insert] = length;
    // The index moves last. A taker that sees it may read the slot and its length at once, so both
    // have to be written by then.
    store(ring.insert, (insert + 1) % kSimRingSlots);
    // Given after the index has moved, so a taker woken by it finds the response. If the give
    // fails the result is false although the response is already in the ring.
    return semGive(semOpen(kSimResponseSemName, SEM_TYPE_BINARY, 0, 0, 0)) == OK;
}

// Builds a command whose fields follow from its transId. The LBA lies above 32 bits: transId 1000
// gives 0x1000003E8. Fields not set here are zero.
SimTdCommand command(uint32_t transId, uint32_t flags = kSimTdRead)
{
    SimTdCommand c{};
    c.flags = flags;
    c.transId = transId;
    c.lba = 0x100000000ull + transId;
    c.numBlks = 8;
    return c;
}

class HostLink : public testsupport::SimRootTest {};

// The second pass does the real checking: the first leaves filled regions, turned semaphores and
// queued messages behind, and after restartSim the same expectations have to hold again.
TEST_F(HostLink, EachStartMakesTheDriversObjectsAfresh)
{
    struct Region {
        const char* name;
        size_t size;
    };
    const Region regions[] = {{kSimSgListName, kSimSgListSize},
                              {kSimCmdRespName, kSimCmdRespSize},
                              {kWbAllocatorRegionName, kWbAllocatorRegionSize}};
    // Opened once, before the loop, so that the end of each pass can compare this id with a fresh
    // open.
    MSG_Q_ID to = msgQOpen(kSimToRtpQName, 0, 0, 0, 0);
    ASSERT_NE(to, nullptr);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        for (const Region& r : regions) {
            SCOPED_TRACE(r.name);
            // The process opens both of the driver's regions with 4164 bytes: it maps their real size.
            void* p = nullptr;
            SD_ID id = sdOpen(r.name, 0, 0, kSimSgListSize, 0, 0, &p);
            ASSERT_NE(id, nullptr);
            SD_DESC d;
            ASSERT_EQ(sdInfoGet(id, &d), OK);
            // The open asks for the same size for all three regions, so the size to compare is the
            // one sdInfoGet reports.
            EXPECT_EQ(d.size, r.size);
            const auto* bytes = static_cast<const uint8_t*>(p);
            // The count of zero bytes equals the size only when the whole region is zero.
            EXPECT_EQ(std::count(bytes, bytes + r.size, 0), static_cast<long>(r.size));
            std::memset(p, 0xA5, r.size);  // left for the next start
        }
        SEM_INFO info;
        // The command semaphore starts full and the multi-response one empty. Both are turned the
        // other way further down, so a start that kept them would fail the next pass.
        ASSERT_EQ(semInfoGet(semOpen(kSimCommandSemName, SEM_TYPE_BINARY, 0, 0, 0), &info), OK);
        EXPECT_TRUE(info.state.full);
        ASSERT_EQ(semInfoGet(semOpen(kSimMultiResponseSemName, SEM_TYPE_BINARY, 0, 0, 0), &info), OK);
        EXPECT_FALSE(info.state.full);
        semTake(semOpen(kSimCommandSemName, SEM_TYPE_BINARY, 0, 0, 0), NO_WAIT);
        semGive(semOpen(kSimMultiResponseSemName, SEM_TYPE_BINARY, 0, 0, 0));

        // Two messages of at most 0x40000 bytes; what a run left is gone at the next start.
        EXPECT_EQ(msgQNumMsgs(to), 0);
        // One byte over the limit is refused even while the queue is empty. The largest message
        // and a short one then take both places, so the fourth send fails for want of room, not
        // for its length.
        std::vector<char> big(kSimRtpQMaxMsgLen + 1);
        EXPECT_EQ(msgQSend(to, big.data(), big.size(), NO_WAIT, MSG_PRI_NORMAL), ERROR);
        EXPECT_EQ(msgQSend(to, big.data(), kSimRtpQMaxMsgLen, NO_WAIT, MSG_PRI_NORMAL), OK);
        EXPECT_EQ(msgQSend(to, big.data(), 4, NO_WAIT, MSG_PRI_NORMAL), OK);
        EXPECT_EQ(msgQSend(to, big.data(), 4, NO_WAIT, MSG_PRI_NORMAL), ERROR);
        EXPECT_EQ(msgQOpen(kSimToRtpQName, 0, 0, 0, 0), to) << "the same queue across starts";
        restartSim();
    }
}

// 200 commands through 90 slots take the indices round the end twice (200 = 2 * 90 + 20), so
// wrapping and a full ring are both within reach.
TEST_F(HostLink, CommandsComeOutOnceEachInOrder)
{
    SimCommandRing* ring = simHostCommandRing();
    ASSERT_NE(ring, nullptr);
    SEM_ID commandSem = semOpen(kSimCommandSemName, SEM_TYPE_BINARY, 0, 0, 0);
    constexpr uint32_t kCommands = 200;
    // Written only by the process thread until the join; the test reads it after that, so it needs
    // no lock.
    std::vector<uint32_t> seen;
    std::thread process([&] {
        SimTdCommand c;
        while (seen.size() < kCommands) {
            // By the time takeCommand returns false it has cleared busy, so the wait starts with
            // the ring marked idle. The wait is bounded by 600 ticks, and the loop looks at the
            // ring again however it ended.
            if (takeCommand(*ring, c))
                seen.push_back(c.transId);
            else
                semTake(commandSem, 600);  // only after finding the ring empty
        }
        // The last command is still held when the loop ends and would count as queued. This extra
        // call steps remove past it, which the final check for 0 depends on.
        takeCommand(*ring, c);  // hands the last one back
    });
    // i moves on only after a successful put: a full ring makes the producer try the same command
    // again, so none is lost or doubled.
    for (uint32_t i = 0; i < kCommands;) {
        if (simHostPutCommand(command(i)))
            ++i;
        else
            taskDelay(0);
    }
    process.join();
    ASSERT_EQ(seen.size(), kCommands);
    for (uint32_t i = 0; i < kCommands; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(simHostCommandsQueued(), 0u);
}

TEST_F(HostLink, AFullCommandRingLeavesTheHeldSlotAlone)
{
    SimCommandRing* ring = simHostCommandRing();
    ASSERT_NE(ring, nullptr);
    SimTdCommand held;
    ASSERT_TRUE(simHostPutCommand(command(1000)));
    ASSERT_TRUE(takeCommand(*ring, held));  // the process holds slot 0
    // Puts i = 1 to 88. With the held command that makes 89, all that 90 slots can take with one
    // kept empty.
    for (uint32_t i = 1; i < kSimRingSlots - 1; ++i) ASSERT_TRUE(simHostPutCommand(command(i))) << i;
    EXPECT_EQ(simHostCommandsQueued(), 89u);
    EXPECT_FALSE(simHostPutCommand(command(2000))) << "a 90th command";
    // The refused put must leave both the held slot and insert alone. Had it written at insert and
    // wrapped, insert would be 0 and look like an empty ring.
    EXPECT_EQ(ring->slots[0].transId, 1000u);
    EXPECT_EQ(ring->insert, 89u);
    // Handing slot 0 back makes room for one more.
    SimTdCommand next;
    // This take moves remove from 0 to 1. The next put then finds (89 + 1) % 90 = 0 different from
    // 1 and fills slot 89.
    ASSERT_TRUE(takeCommand(*ring, next));
    EXPECT_EQ(next.transId, 1u);
    EXPECT_TRUE(simHostPutCommand(command(2000)));
    EXPECT_EQ(ring->slots[89].transId, 2000u);

    // A ring whose indices the process left out of range takes nothing.
    ring->remove = kSimRingSlots;
    EXPECT_FALSE(simHostPutCommand(command(3000)));
}

TEST_F(HostLink, ResponsesAreTakenInOrderAsTheSemaphoreSays)
{
    SimResponseRing* ring = simHostResponseRing();
    ASSERT_NE(ring, nullptr);
    SimTdResponse r;
    // Both ways of coming back empty-handed are tried before anything is put: at once, and after a
    // bounded wait.
    EXPECT_FALSE(simHostTakeResponse(r, NO_WAIT));
    EXPECT_FALSE(simHostTakeResponse(r, 2)) << "none within two ticks";

    // A taker waiting before the response is put gets it.
    auto waiting = std::async(std::launch::async, [] {
        SimTdResponse got{};
        // 0 stands for a failed take, which is why the response sent below carries a transId other
        // than 0.
        return simHostTakeResponse(got, WAIT_FOREVER) ? got.transId : 0u;
    });
    // Two ticks give the other thread time to block in its take. The result is the same if it
    // comes later, as the response then waits in the ring.
    taskDelay(2);
    SimTdResponse answer{};
    answer.transId = 7;
    ASSERT_TRUE(putResponse(*ring, answer));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 7u);

    // 89 outstanding fill the ring; they come out in order, the bad length counted.
    for (uint32_t i = 0; i < kSimRingSlots - 1; ++i) {
        answer.transId = 100 + i;
        // The response with i == 5, transId 105, carries the wrong length 44 in place of 40. It
        // still comes out in its turn below and shows only in badResponses.
        ASSERT_TRUE(putResponse(*ring, answer, i == 5 ? 44 : 40)) << i;
    }
    EXPECT_FALSE(putResponse(*ring, answer));
    for (uint32_t i = 0; i < kSimRingSlots - 1; ++i) {
        // A binary semaphore keeps at most one of the 89 gives, so a take must not count on one
        // give for each response. With NO_WAIT all 89 still have to come out.
        ASSERT_TRUE(simHostTakeResponse(r, NO_WAIT));
        EXPECT_EQ(r.transId, 100 + i);
    }
    EXPECT_FALSE(simHostTakeResponse(r, NO_WAIT));
    EXPECT_EQ(simHostLinkState().badResponses, 1u);
}

TEST_F(HostLink, SlowPathMessagesTravelBothQueues)
{
    MSG_Q_ID to = msgQOpen(kSimToRtpQName, kSimRtpQMaxMsgs, kSimRtpQMaxMsgLen, MSG_Q_PRIORITY, 0);
    MSG_Q_ID from = msgQOpen(kSimFromRtpQName, kSimRtpQMaxMsgs, kSimRtpQMaxMsgLen, MSG_Q_PRIORITY, 0);
    ASSERT_NE(to, nullptr);
    ASSERT_NE(from, nullptr);
    const uint8_t cdb[10] = {0x12, 1, 2, 3};
    std::vector<uint8_t> payload(3000, 0x3C);
    std::vector<long> lengths;
    // The receiver has to run alongside the sends: a command with payload makes three messages and
    // the queue holds two, so the third finds room only once this thread has taken one.
    std::thread process([&] {
        std::vector<char> buf(kSimRtpQMaxMsgLen);
        // Five receives: three messages for the command with payload, two for the one without. A
        // receive that times out is recorded as ERROR and shows in the comparison of lengths.
        for (int i = 0; i < 5; ++i) lengths.push_back(msgQReceive(to, buf.data(), buf.size(), 600));
        SimTdResponse r{};
        r.transId = 9;
        msgQSend(from, reinterpret_cast<const char*>(&r), sizeof r, WAIT_FOREVER, MSG_PRI_NORMAL);
        const uint32_t notice = 1;
        msgQSend(from, reinterpret_cast<const char*>(&notice), sizeof notice, WAIT_FOREVER, MSG_PRI_NORMAL);
    });
    SimTdCommand mgmt = command(9, kSimTdManagement);
    mgmt.numBlks = sizeof cdb;
    // dataLen keeps saying 3000 for the second command too; there the kSimTdNoPayload flag says
    // that no payload message follows.
    mgmt.dataLen = static_cast<uint32_t>(payload.size());
    // With a payload three messages, without one two; the queue holds two at a time.
    EXPECT_TRUE(simHostSendSlowCommand(mgmt, cdb, sizeof cdb, payload.data(), payload.size()));
    mgmt.flags |= kSimTdNoPayload;
    EXPECT_TRUE(simHostSendSlowCommand(mgmt, cdb, sizeof cdb));
    uint8_t buf[64];
    // Replies of either kind come through the same call and are told apart by length: 40 bytes for
    // a response, 4 for the notice word.
    EXPECT_EQ(simHostReceiveSlow(buf, sizeof buf, 600), 40);
    SimTdResponse r;
    std::memcpy(&r, buf, sizeof r);
    EXPECT_EQ(r.transId, 9u);
    EXPECT_EQ(simHostReceiveSlow(buf, sizeof buf, 600), 4);
    process.join();
    // 44 bytes of command, 10 of CDB and 3000 of payload, then a command and a CDB alone.
    EXPECT_EQ(lengths, (std::vector<long>{44, 10, 3000, 44, 10}));
    EXPECT_EQ(simHostReceiveSlow(buf, sizeof buf, NO_WAIT), ERROR);
}

TEST_F(HostLink, ReadDataIsCopiedOutOfTheScatterGatherList)
{
    SimSgList* sg = simHostSgList();
    ASSERT_NE(sg, nullptr);
    // The list carries 32-bit addresses, so the blocks come from ovuMemalign and go in through
    // ovuAddr32. Their 1000 and 24 bytes make the 1024 expected below.
    auto* a = static_cast<uint8_t*>(ovuMemalign(64, 1000));
    auto* b = static_cast<uint8_t*>(ovuMemalign(64, 24));
    std::memset(a, 'a', 1000);
    std::memset(b, 'b', 24);
    sg->elements[0] = {1000, ovuAddr32(a)};
    sg->elements[1] = {0, 0};  // an empty segment is skipped
    sg->elements[2] = {24, ovuAddr32(b)};
    sg->count = 3;
    std::vector<uint8_t> out;
    ASSERT_TRUE(simHostCopySgData(out));
    ASSERT_EQ(out.size(), 1024u);
    // Byte 999 is the last of the first block and byte 1000 the first of the second, so the empty
    // element between them added nothing.
    EXPECT_EQ(out[999], 'a');
    EXPECT_EQ(out[1000], 'b');

    struct Case {
        const char* what;
        uint32_t count;
        SimSgElement second;
    };
    // Each case spoils the count or element 1 while element 0 stays good. For the one past 4 GiB,
    // 0xFFFFFF00 + 0x200 = 0x100000100 no longer fits 32 bits.
    for (const Case k : {Case{"more than the list holds", kSimSgMaxElements + 1, {0, 0}},
                         Case{"a null address", 2, {8, 0}},
                         Case{"past 4 GiB", 2, {0x200, 0xFFFFFF00u}},
                         Case{"memory nothing maps", 2, {16, 0x1000}},
                         Case{"running off the end of a block", 2, {0x7FFFFFFF, ovuAddr32(b)}}}) {
        SCOPED_TRACE(k.what);
        sg->elements[1] = k.second;
        sg->count = k.count;
        EXPECT_FALSE(simHostCopySgData(out));
        // out still held the 1024 bytes of the good copy, and element 0 is valid here. A refused
        // list must leave neither old nor partial data.
        EXPECT_TRUE(out.empty());
    }
    ovuFree(a);
    ovuFree(b);
}

TEST_F(HostLink, SystemCallsKeepTheLinksState)
{
    // Only calls with these three numbers are recorded; the counts further down rest on that.
    for (int n : {OVU_SYSCALL_SET_MAX_LUN, OVU_SYSCALL_SET_MAX_LBA, OVU_SYSCALL_RTP_STATE}) simRecordSyscall(n, true);
    struct Case {
        const char* what;
        int number;
        intptr_t a1, a2, a3;
        long rc;
    };
    // The cases run in order on one link state, which is checked once at the end. A size comes as
    // two halves, high then low: 0x12 and 0x3456789A make 0x123456789A. Refused calls must leave
    // the state as it was.
    const Case cases[] = {
        {"declare LUN 3", OVU_SYSCALL_SET_MAX_LUN, 3, 0, 0, OK},
        {"declare LUN 16", OVU_SYSCALL_SET_MAX_LUN, 16, 0, 0, ERROR},
        {"size of LUN 3", OVU_SYSCALL_SET_MAX_LBA, 3, 0x12, 0x3456789A, OK},
        {"size of LUN 16", OVU_SYSCALL_SET_MAX_LBA, 16, 0, 1, ERROR},
        {"enable", OVU_SYSCALL_RTP_STATE, 0, 0, 0, OK},
        {"serial", OVU_SYSCALL_RTP_STATE, 2, 0xCAFE, 0, OK},
        {"media accessible", OVU_SYSCALL_RTP_STATE, 3, 0, 0, OK},
        {"state 5", OVU_SYSCALL_RTP_STATE, 5, 0, 0, ERROR},
        {"fake disable", OVU_SYSCALL_SET_TRANSPORT_STATE, 3, 0, 0, OK},
        {"transport state 5", OVU_SYSCALL_SET_TRANSPORT_STATE, 5, 0, 0, ERROR},
        {"journal-buffer report", OVU_SYSCALL_WRITE_BUFFER_SHOW, 0, 0, 0, OK},
        {"no table", OVU_SYSCALL_GET_INTERFACE_INFO, 0, 0, 0, ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ovuSyscall(c.number, c.a1, c.a2, c.a3), c.rc);
    }
    SimHostLinkState s = simHostLinkState();
    EXPECT_EQ(s.declaredLuns, 1u << 3);
    EXPECT_EQ(s.maxLba[3], 0x123456789Aull);
    // Still enabled although the transport state was set to 3: the two are separate fields,
    // changed by different calls.
    EXPECT_TRUE(s.transportEnabled);
    EXPECT_EQ(s.serialNumber, 0xCAFEu);
    EXPECT_TRUE(s.mediaAccessible);
    EXPECT_EQ(s.transportState, 3);
    EXPECT_EQ(s.writeBufferShows, 1u);
    const auto lba = simSyscallCalls(OVU_SYSCALL_SET_MAX_LBA);
    // Refused calls are recorded as well, so the size given for LUN 16 makes the second entry.
    ASSERT_EQ(lba.size(), 2u);
    EXPECT_EQ(lba[0].args[0], 3);
    EXPECT_EQ(lba[0].args[1], 0x12);
    EXPECT_EQ(lba[0].args[2], 0x3456789A);
    // Two LUN declarations, two sizes and four RTP state calls. The other four cases use numbers
    // that were not asked to be recorded.
    EXPECT_EQ(simSyscallCalls().size(), 8u) << "only the recorded numbers";

    // An injected failure reaches no handler; it ends after its count, or at the next start.
    simFailSyscall(OVU_SYSCALL_RTP_STATE, 1);
    // Sub-function 4 takes the media away. The injected failure comes before the handler, so
    // mediaAccessible stays true; the one failure is then used up and the same call goes through.
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_RTP_STATE, 4), ERROR);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(simHostLinkState().mediaAccessible);
    EXPECT_TRUE(simSyscallCalls(OVU_SYSCALL_RTP_STATE).back().failed);
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_RTP_STATE, 4), OK);
    EXPECT_FALSE(simHostLinkState().mediaAccessible);
    // A count of -1 does not run out: all three calls fail, and word keeping its 7 shows that no
    // handler wrote to it. Only restartSim ends it.
    simFailSyscall(OVU_SYSCALL_GET_BATT_BOOT_STATE, -1, EACCES);
    uint32_t word = 7;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ovuSyscall(OVU_SYSCALL_GET_BATT_BOOT_STATE, &word), ERROR);
    EXPECT_EQ(word, 7u);
    restartSim();
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_GET_BATT_BOOT_STATE, &word), OK);
    EXPECT_TRUE(simSyscallCalls().empty());
    EXPECT_EQ(simHostLinkState().declaredLuns, 0u) << "a start forgets the link";
}

TEST_F(HostLink, TheInterfaceTableHoldsAtMost32Entries)
{
    struct Case {
        uint16_t count;
        size_t types;
    };
    // The count is reported as it was set, even when it does not match the types given: 40 stays
    // 40 though 32 entries fit, and 3 with one type leaves entries 1 and 2 zero.
    for (const Case k : {Case{0, 0}, Case{2, 2}, Case{40, 40}, Case{3, 1}}) {
        SCOPED_TRACE(k.count);
        std::vector<uint16_t> types(k.types);
        for (size_t i = 0; i < types.size(); ++i) types[i] = static_cast<uint16_t>(100 + i);
        simHostLinkSetInterfaces(k.count, types);
        // Eight bytes of 0xEE behind the table show whether the call writes past its end.
        uint8_t table[kSimInterfaceTableSize + 8];
        std::memset(table, 0xEE, sizeof table);
        ASSERT_EQ(ovuSyscall(OVU_SYSCALL_GET_INTERFACE_INFO, table), OK);
        uint16_t count;
        std::memcpy(&count, table + 2, 2);
        EXPECT_EQ(count, k.count);
        for (size_t i = 0; i < kSimInterfaceTableEntries; ++i) {
            uint16_t t;
            // Entries start at byte 8 and are 12 bytes apart with the type first, so entry 2 is
            // read at 8 + 24 = 32. memcpy avoids any question of alignment.
            std::memcpy(&t, table + 8 + 12 * i, 2);
            EXPECT_EQ(t, i < k.types ? 100 + i : 0u) << i;
        }
        EXPECT_EQ(table[kSimInterfaceTableSize], 0xEE) << "nothing past the table";
    }
}

// A small partition of the journal buffer's format, published as the process does.
class HostAllocator : public HostLink {
protected:
    // 33280 bytes: 512 and then 64 units of 512.
    static constexpr uint32_t kBytes = 512 + 64 * 512;
    void SetUp() override
    {
        // The base fixture is set up first and torn down last, so the partition is allocated and
        // freed while its simulation stands.
        HostLink::SetUp();
        m_partition = static_cast<uint8_t*>(ovuMemalign(512, kBytes));
        ASSERT_NE(m_partition, nullptr);
    }
    void TearDown() override
    {
        ovuFree(m_partition);
        HostLink::TearDown();
    }
    // Publishes the partition in the shared region and formats it. Addresses given out are based
    // on otherSide when it is not 0, as the translation test shows.
    void publish(uint32_t otherSide = 0)
    {
        WbAllocatorRegion* r = simHostAllocatorRegion();
        r->partition = ovuAddr32(m_partition);
        r->size = kBytes;
        r->otherSide = otherSide;
        wbFormat(m_partition, kBytes);
    }
    // The control header is laid over the first bytes of the partition, so the counters read here
    // are the allocator's own.
    WbControlHeader& control() { return *reinterpret_cast<WbControlHeader*>(m_partition); }
    uint8_t* m_partition = nullptr;
};

// Walks through the states one by one: nothing published, published with a garbage header,
// published at an unmapped address, and at last formatted. Only the last may give out a buffer.
TEST_F(HostAllocator, NothingBeforeThePartitionIsPublishedAndFormatted)
{
    EXPECT_EQ(simHostAllocateWriteBuffer(512, NO_WAIT), 0u);
    WbAllocatorRegion* r = simHostAllocatorRegion();
    r->partition = ovuAddr32(m_partition);
    r->size = kBytes;
    std::memset(m_partition, 0x55, 512);  // published, not formatted yet
    EXPECT_EQ(simHostAllocateWriteBuffer(512, NO_WAIT), 0u);
    r->partition = 0x1000;  // an address nothing maps
    EXPECT_EQ(simHostAllocateWriteBuffer(512, NO_WAIT), 0u);
    // The first of the refused frees counted at the end.
    EXPECT_FALSE(simHostFreeWriteBuffer(0x1000 + 1024, 512));
    r->partition = ovuAddr32(m_partition);
    wbFormat(m_partition, kBytes);
    const uint32_t b = simHostStageWriteData("hello", 5, NO_WAIT);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(std::memcmp(simHostWriteBufferData(b), "hello", 5), 0);
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_FREE_WRITE_BUFFER, b, 5), OK);
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_FREE_WRITE_BUFFER, b, 5), ERROR) << "freed twice";
    const uint32_t c = simHostAllocateWriteBuffer(5, NO_WAIT);
    // The low 32 bits are those of the live buffer c, so a handler that cut the pointer down would
    // free it. The free that follows succeeds and so proves c was still allocated.
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_FREE_WRITE_BUFFER, (intptr_t(1) << 32) | c, 5), ERROR) << "a pointer past 4 GiB";
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_FREE_WRITE_BUFFER, c, 5), OK);
    const SimHostLinkState s = simHostLinkState();
    // Only b and c count as allocated; the attempts that returned 0 do not.
    EXPECT_EQ(s.buffersAllocated, 2u);
    EXPECT_EQ(s.buffersFreed, 2u);
    EXPECT_EQ(s.freesRefused, 2u) << "the unmapped one and the second free; the one past 4 GiB never reached the allocator";
}

TEST_F(HostAllocator, AddressesAreTranslatedForTheOtherSide)
{
    constexpr uint32_t kOther = 0x40000000;
    publish(kOther);
    const uint32_t b = simHostAllocateWriteBuffer(100, NO_WAIT);
    // The buffer is the last 512 bytes of the partition, given in the other side's addresses:
    // 0x40000000 + 33280 - 512 = 0x40008000.
    EXPECT_EQ(b, kOther + kBytes - 2 * 512 + 512);
    // The same place seen from this side, 32768 bytes into the partition. The lookup takes only
    // translated addresses, as the next check shows.
    EXPECT_EQ(simHostWriteBufferData(b), m_partition + kBytes - 512);
    EXPECT_EQ(simHostWriteBufferData(ovuAddr32(m_partition + kBytes - 512)), nullptr) << "an untranslated address";
    EXPECT_TRUE(simHostFreeWriteBuffer(b, 100));
    // 100 bytes took one whole unit, and a free with the same length gives it back.
    EXPECT_EQ(control().unitsInUse, 0u);
}

TEST_F(HostAllocator, AWaitingAllocationWakesOnAFree)
{
    publish();
    // 63 units are all that can be had in one piece, so from here until the free below any
    // allocation has to fail or wait.
    const uint32_t all = simHostAllocateWriteBuffer((64 - 1) * 512, NO_WAIT);
    ASSERT_NE(all, 0u);
    EXPECT_EQ(simHostAllocateWriteBuffer(512, NO_WAIT), 0u);
    EXPECT_EQ(control().failedAllocations, 1u);
    EXPECT_EQ(simHostAllocateWriteBuffer(64 * 512, WAIT_FOREVER), 0u) << "larger than the data area: no wait";
    EXPECT_EQ(simHostAllocateWriteBuffer(512, 3), 0u) << "none within three ticks";
    // The failed NO_WAIT try and the one that timed out were counted. The request for 64 units,
    // which could never fit, was not.
    EXPECT_EQ(control().failedAllocations, 2u);

    // At a hundredth of real time a poll of 60 ticks would take 100 s: the free must wake it.
    simSetClockSpeed(0.01);
    auto waiting = std::async(std::launch::async, [] { return simHostAllocateWriteBuffer(4096, WAIT_FOREVER); });
    while (simHostLinkState().allocationsWaiting == 0) std::this_thread::yield();
    // The free must not come before the allocation is seen waiting: it would then succeed without
    // a wait, and the count checked at the end would stay at 2.
    EXPECT_TRUE(simHostFreeWriteBuffer(all, (64 - 1) * 512));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(waiting.get(), 0u);
    simSetClockSpeed(1.0);
    // The allocation that waited counts once although it got its buffer in the end: 2 from before
    // and 1 for the wait.
    EXPECT_EQ(control().failedAllocations, 3u) << "one count per allocation that waited";
}

}  // namespace
