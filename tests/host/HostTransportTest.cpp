/*
 * Checks the transport between the kernel driver and the request manager from both ends: the
 * process side takes commands from one shared ring and puts answers on another, while a simulated
 * host fills the first and empties the second. A command is read in place and goes back to the
 * kernel on the next call, and an answer's slot is held under the ring's lock until it is
 * published or aborted. Other tests follow the system calls for LUN sizes, serial number and link
 * state. Initialize works once per process, so its test runs in a child.
 */
#include "host/HostTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "host/HRManager.h"
#include "host/HostLbaTracker.h"
#include "sim/HostLink.h"
#include "sim/SimControl.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"
#include "support/TestHost.h"
#include "system/SystemManager.h"

// The stand-in's kernel reads and writes the same bytes the process does.
static_assert(offsetof(SimTdCommand, dataLen) == offsetof(TD_COMMAND_BLOCK, dataLen) &&
              offsetof(SimTdCommand, lba) == offsetof(TD_COMMAND_BLOCK, LBA) &&
              offsetof(SimTdCommand, numBlks) == offsetof(TD_COMMAND_BLOCK, numBlks) &&
              offsetof(SimTdCommand, buffer) == offsetof(TD_COMMAND_BLOCK, buffer) &&
              offsetof(SimTdCommand, transId) == offsetof(TD_COMMAND_BLOCK, transId) &&
              offsetof(SimTdCommand, lun) == offsetof(TD_COMMAND_BLOCK, LUN));
// The same agreement for answers. The process fills tdCmdResp and the host reads SimTdResponse
// from the same bytes, so a shifted field would reach the host as a wrong id or status.
static_assert(offsetof(SimTdResponse, resid) == offsetof(tdCmdResp, resid) &&
              offsetof(SimTdResponse, status) == offsetof(tdCmdResp, status) &&
              offsetof(SimTdResponse, transId) == offsetof(tdCmdResp, transId));
static_assert(offsetof(SimCommandRing, busy) == offsetof(UsbCommandRing, busy) &&
              offsetof(SimCommandRing, slots) == offsetof(UsbCommandRing, slots));
// The producers' lock and the table of lengths lie in the shared region too, so their places must
// agree as well as those of the slots.
static_assert(offsetof(SimResponseRing, lock) == offsetof(UsbResponseRing, lock) &&
              offsetof(SimResponseRing, lengths) == offsetof(UsbResponseRing, lengths) &&
              offsetof(SimResponseRing, slots) == offsetof(UsbResponseRing, slots));
static_assert(sizeof(SimSgList) == sizeof(TdSgList) && kSimResponseRingOffset == TD_RESPONSE_RING_OFFSET);

namespace {

using testsupport::childCheck;

SimTdCommand command(uint32_t flags, uint32_t transId, uint64_t lba = 0, uint32_t blocks = 1)
{
    // Zeroes the fields not set here, so a command carries no stray data length, buffer or LUN.
    SimTdCommand c{};
    c.flags = flags;
    c.transId = transId;
    c.lba = lba;
    c.numBlks = blocks;
    return c;
}

// The table fixes which bit wins when several are set: 0x003 is a write although the read bit is
// set too, and 0x109 is an abort although the write bit is. 0x008 needs 0x100 beside it to count
// as an abort and is invalid alone.
TEST(TargetDriverFormatsTest, FastPathCommandsAreDecidedByTheirFlags)
{
    const struct
    {
        uint32_t flags;
        TdFastPathKind kind;
    } cases[] = {
        {0x000, TdFastPathKind::Invalid}, {0x010, TdFastPathKind::Invalid}, {0x008, TdFastPathKind::Invalid},
        {0x001, TdFastPathKind::Write},   {0x003, TdFastPathKind::Write},   {0x031, TdFastPathKind::Write},
        {0x002, TdFastPathKind::Read},    {0x100, TdFastPathKind::Read},    {0x108, TdFastPathKind::Abort},
        {0x109, TdFastPathKind::Abort},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tdFastPathKind(c.flags), c.kind) << std::hex << c.flags;
}

// The mixed values pin the order of the tests. 0x0C8 has both link bits and counts as connected,
// 0x091 is a flush before it is a cache sync, and 0x006 is a read before it is a management
// command. The link bit 0x040 means nothing without 0x008.
TEST(TargetDriverFormatsTest, SlowPathCommandsTakeTheFirstMatchingKind)
{
    using K = TdSlowPathKind;
    const struct
    {
        uint32_t flags;
        TdSlowPathKind kind;
    } cases[] = {
        {0x048, K::LinkConnected},  {0x0C8, K::LinkConnected},   {0x088, K::LinkDisconnected},
        {0x08B, K::LinkDisconnected}, {0x080, K::Flush},         {0x091, K::Flush},
        {0x011, K::CacheSync},      {0x101, K::Login},           {0x201, K::Logout},
        {0x401, K::UseReset},       {0x003, K::Write},           {0x006, K::Read},
        {0x004, K::Management},     {0x80000004, K::Management}, {0x008, K::Unrecognised},
        {0x040, K::Unrecognised},   {0x020, K::Unrecognised},    {0x000, K::Unrecognised},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tdSlowPathKind(c.flags), c.kind) << std::hex << c.flags;
}

TEST(TargetDriverFormatsTest, InterfaceNames)
{
    const char* names[] = {"USB", "FireWire", "SATA/eSATA", "PCIe", "iSCSI", "Unknown"};
    // Runs one past the five known codes, so that code 5 already gives "Unknown", as 255 does.
    for (uint8_t code = 0; code < 6; ++code)
        EXPECT_EQ(USBTransport::interfaceTypeName(code), names[code]);
    EXPECT_EQ(USBTransport::interfaceTypeName(255), "Unknown");
}

// Every test starts on a fresh root: the driver's regions come back zeroed at
// the addresses the transport mapped when it was first used.
class HostTransportTest : public testsupport::SimRootTest
{
protected:
    void SetUp() override
    {
        SimRootTest::SetUp();
        transport = USBTransport::GetInstance();
        // The transport is a singleton that keeps its pointers from test to test. If they didn't
        // match the simulated driver's regions, the two sides would work on different memory, so
        // the test stops here.
        ASSERT_EQ(static_cast<void*>(transport->sharedReqQLoc), static_cast<void*>(simHostCommandRing()));
        ASSERT_EQ(static_cast<void*>(transport->sharedResponseQ), static_cast<void*>(simHostResponseRing()));
        ASSERT_EQ(static_cast<void*>(transport->sgLoc), static_cast<void*>(simHostSgList()));
    }

    // What Initialize makes for the producers of the response ring.
    SEM_ID makeRingLock()
    {
        // Made full, so that the first producer can take it at once. The ring stores it as a
        // 32-bit address, and the caller deletes it.
        SEM_ID lock = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
        transport->sharedResponseQ->lock = ovuAddr32(lock);
        return lock;
    }

    static bool lockIsFree(SEM_ID lock)
    {
        // A take that doesn't wait is a fair probe even from the task that holds the lock, because
        // a binary semaphore can't be taken twice. On success it is given back, so the probe
        // changes nothing.
        if (semTake(lock, NO_WAIT) != OK)
            return false;
        semGive(lock);
        return true;
    }

    USBTransport* transport = nullptr;
};

TEST_F(HostTransportTest, AnEmptyRingClearsBusyAndTheNextCommandIsNotSkipped)
{
    UsbCommandRing* ring = transport->sharedReqQLoc;
    // Busy is set as if a command were held. The ring is empty, so the call must clear the flag
    // without moving removeIndex, or the command put in next would be skipped.
    ring->busy = 1;
    // A non-null start value shows that the failing call sets the pointer to null itself.
    TD_COMMAND_BLOCK* block = reinterpret_cast<TD_COMMAND_BLOCK*>(1);
    EXPECT_FALSE(UsbQueueGetNextRequest(ring, &block));
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(ring->removeIndex, 0u);
    EXPECT_EQ(ring->busy, 0u);

    ASSERT_TRUE(simHostPutCommand(command(TD_FLAG_READ, 7)));
    ASSERT_TRUE(UsbQueueGetNextRequest(ring, &block));
    EXPECT_EQ(block, &ring->slots[0]);
    EXPECT_EQ(block->transId, 7u);
    EXPECT_EQ(ring->busy, 1u);
    // The held command stays the kernel's to keep until the next call.
    EXPECT_EQ(simHostCommandsQueued(), 1u);
    EXPECT_FALSE(UsbQueueGetNextRequest(ring, &block));
    // The call that found nothing new still handed back slot 0, moving removeIndex from 0 to 1.
    // Until then the kernel couldn't reuse the slot the process was reading.
    EXPECT_EQ(ring->removeIndex, 1u);
    EXPECT_EQ(simHostCommandsQueued(), 0u);
}

TEST_F(HostTransportTest, TwoHundredCommandsComeOutOnceEachInOrder)
{
    // 200 commands go round the 90 slots more than twice, so the wrap of both indices is covered.
    constexpr uint32_t kCommands = 200;
    testsupport::TestHost host;
    // 89 fit; the slot the process may hold is never written.
    for (uint32_t i = 0; i < TD_RING_SLOTS - 1; ++i)
        ASSERT_TRUE(host.putFastPath(command(TD_FLAG_WRITE, i), 0)) << i;
    // With a wait of 0 the 90th command is turned away at once, since one slot stays unused.
    EXPECT_FALSE(host.putFastPath(command(TD_FLAG_WRITE, 999), 0));
    EXPECT_EQ(simHostCommandsQueued(), TD_RING_SLOTS - 1);

    SEM_ID commandSem = semOpen(TD_COMMAND_SEM, SEM_TYPE_BINARY, SEM_FULL, SEM_Q_PRIORITY, 0);
    ASSERT_NE(commandSem, nullptr);
    std::vector<uint32_t> seen;
    // The vector has no lock of its own: the reader fills it and sets this flag last, and the test
    // looks at the vector only after seeing the flag.
    std::atomic<bool> done{false};
    UsbCommandRing* ring = transport->sharedReqQLoc;
    // The fast-path receive thread's loop: look at the ring, wait only when it is empty.
    taskSpawnFunction("tRingReader", 100, 0, 65536, [&] {
        TD_COMMAND_BLOCK* block = nullptr;
        while (seen.size() < kCommands) {
            // The ring is looked at before the semaphore. A binary semaphore keeps one give
            // however many commands arrive, so a reader that waited for each command could sleep
            // with some still queued.
            if (UsbQueueGetNextRequest(ring, &block))
                seen.push_back(block->transId);
            else if (semTake(commandSem, 10 * sysClkRateGet()) != OK)
                break;
        }
        UsbQueueGetNextRequest(ring, &block);  // hands the last one back
        done = true;
    });
    for (uint32_t i = TD_RING_SLOTS - 1; i < kCommands; ++i)
        ASSERT_TRUE(host.putFastPath(command(TD_FLAG_WRITE, i))) << i;
    // Up to 20 seconds, longer than the reader's own 10-second wait, so a reader that timed out
    // has ended before the test gives up.
    for (int i = 0; i < 20 * sysClkRateGet() && !done; ++i)
        taskDelay(1);
    ASSERT_TRUE(done);
    ASSERT_EQ(seen.size(), kCommands);
    for (uint32_t i = 0; i < kCommands; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_EQ(simHostCommandsQueued(), 0u);
    EXPECT_EQ(ring->busy, 0u);
}

TEST_F(HostTransportTest, TheResponseRingHoldsItsLockFromGrantToPublishOrAbort)
{
    UsbResponseRing* ring = transport->sharedResponseQ;
    SEM_ID lock = makeRingLock();
    tdCmdResp* slot = nullptr;

    // Granted: the lock stays held until the slot is published.
    ASSERT_TRUE(UsbQueueGetNextResponseInsertPoint(ring, &slot));
    EXPECT_EQ(slot, &ring->slots[0]);
    EXPECT_FALSE(lockIsFree(lock));
    // The slot may hold an older answer, so it is cleared before the fields are set.
    std::memset(slot, 0, sizeof *slot);
    slot->transId = 42;
    slot->status = 3;
    EXPECT_TRUE(UsbQueueFinishResponseInsert(ring, sizeof(tdCmdResp)));
    EXPECT_TRUE(lockIsFree(lock));
    EXPECT_EQ(ring->insertIndex, 1u);
    // The length published beside the slot is the sizeof passed in, 40 bytes for tdCmdResp.
    EXPECT_EQ(ring->lengths[0], 40u);
    SimTdResponse taken{};
    ASSERT_TRUE(simHostTakeResponse(taken, NO_WAIT));
    EXPECT_EQ(taken.transId, 42u);
    EXPECT_EQ(taken.status, 3u);

    // Aborted: nothing published.
    ASSERT_TRUE(UsbQueueGetNextResponseInsertPoint(ring, &slot));
    // Gives the lock back and leaves insertIndex at 1, so the next producer gets the same slot and
    // the host sees nothing.
    UsbQueueAbortResponseInsert(ring);
    EXPECT_TRUE(lockIsFree(lock));
    EXPECT_EQ(ring->insertIndex, 1u);
    EXPECT_FALSE(simHostTakeResponse(taken, NO_WAIT));

    // Full: 89 outstanding, the 90th refused with the lock given back.
    ring->insertIndex = 89;
    ring->removeIndex = 0;
    slot = &ring->slots[5];
    EXPECT_FALSE(UsbQueueGetNextResponseInsertPoint(ring, &slot));
    EXPECT_EQ(slot, nullptr);
    EXPECT_TRUE(lockIsFree(lock));
    // One answer taken leaves 88 waiting, so slot 89 is granted; publishing it takes insertIndex
    // from 89 to 0.
    ring->removeIndex = 1;
    ASSERT_TRUE(UsbQueueGetNextResponseInsertPoint(ring, &slot));
    EXPECT_EQ(slot, &ring->slots[89]);
    UsbQueueFinishResponseInsert(ring, sizeof(tdCmdResp));
    EXPECT_EQ(ring->insertIndex, 0u);  // wraps
    semDelete(lock);
}

TEST_F(HostTransportTest, ANoLockRingRefusesTheInsertPoint)
{
    tdCmdResp* slot = reinterpret_cast<tdCmdResp*>(1);
    // Without a lock there is nothing to guard a slot with, so the call refuses and sets the
    // pointer to null.
    transport->sharedResponseQ->lock = 0;
    EXPECT_FALSE(UsbQueueGetNextResponseInsertPoint(transport->sharedResponseQ, &slot));
    EXPECT_EQ(slot, nullptr);
}

TEST_F(HostTransportTest, LunSizesGoToTheDriverWithinTheLunLimit)
{
    simRecordSyscall(OVU_SYSCALL_SET_MAX_LUN, true);
    simRecordSyscall(OVU_SYSCALL_SET_MAX_LBA, true);
    // Wider than 32 bits on purpose: the call passes the size in two halves, 0x123 and 0x456789AB,
    // and the driver must put them together again.
    const uint64_t size = 0x123456789ABull;

    // LUNs run from 0 to 15, so 16 is the first one refused. The two calls give different codes,
    // and neither gets as far as the kernel.
    EXPECT_EQ(transport->setMaxLba(16, size), StatusCode::NoMoreLuns);
    EXPECT_EQ(transport->setMaxLun(16, size), StatusCode::InternalError);
    EXPECT_TRUE(simSyscallCalls().empty());

    EXPECT_EQ(transport->setMaxLba(3, size), StatusCode::Success);
    std::vector<SimSyscallCall> calls = simSyscallCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].number, OVU_SYSCALL_SET_MAX_LBA);
    EXPECT_EQ(calls[0].args[0], 3);
    EXPECT_EQ(calls[0].args[1], 0x123);
    EXPECT_EQ(calls[0].args[2], 0x456789AB);
    EXPECT_EQ(simHostLinkState().maxLba[3], size);

    simClearSyscallCalls();
    EXPECT_EQ(transport->setMaxLun(15, 0x800), StatusCode::Success);
    calls = simSyscallCalls();
    // setMaxLun makes two calls in this order: it declares the LUN, then sets its size through the
    // call setMaxLba uses.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].number, OVU_SYSCALL_SET_MAX_LUN);
    EXPECT_EQ(calls[0].args[0], 15);
    EXPECT_EQ(calls[1].number, OVU_SYSCALL_SET_MAX_LBA);
    EXPECT_EQ(calls[1].args[0], 15);
    EXPECT_EQ(calls[1].args[1], 0);
    EXPECT_EQ(calls[1].args[2], 0x800);
    EXPECT_NE(simHostLinkState().declaredLuns & (1u << 15), 0u);

    // A failed declaration sets no size; failed calls give InternalError.
    simClearSyscallCalls();
    simFailSyscall(OVU_SYSCALL_SET_MAX_LUN, 1);
    EXPECT_EQ(transport->setMaxLun(2, 0x800), StatusCode::InternalError);
    EXPECT_EQ(simSyscallCalls(OVU_SYSCALL_SET_MAX_LBA).size(), 0u);
    // Two failures are armed, one for the size call inside setMaxLun and one for the direct
    // setMaxLba after it.
    simFailSyscall(OVU_SYSCALL_SET_MAX_LBA, 2);
    EXPECT_EQ(transport->setMaxLun(2, 0x800), StatusCode::InternalError);
    EXPECT_EQ(transport->setMaxLba(2, 0x800), StatusCode::InternalError);
}

TEST_F(HostTransportTest, SerialNumberIsCutToTheCallersLength)
{
    // Cycling through the alphabet makes a copy that starts at the wrong place visible, which a
    // string of equal characters would hide.
    std::string serial(300, 'x');
    for (size_t i = 0; i < serial.size(); ++i)
        serial[i] = static_cast<char>('A' + i % 26);
    simSetSerialNumber(serial.c_str());  // the kernel keeps 255 characters
    const struct
    {
        int len;
        size_t textLength;
    } cases[] = {{300, 255}, {256, 255}, {10, 9}, {1, 0}};
    for (const auto& c : cases) {
        // The 8 extra bytes of '#' lie past the length the transport is told, so a write beyond it
        // shows.
        std::vector<char> buf(c.len + 8, '#');
        EXPECT_EQ(transport->getSerialNum(buf.data(), c.len), StatusCode::Success) << c.len;
        // At most 256 bytes are copied, the terminator included. A length of 300 ends with the
        // null at index 255 and leaves index 256 alone; a length of 10 gives 9 characters and the
        // null at index 9.
        const size_t copied = std::min<size_t>(c.len, 256);
        EXPECT_EQ(buf[copied - 1], '\0') << c.len;
        EXPECT_EQ(std::string(buf.data()), serial.substr(0, c.textLength)) << c.len;
        EXPECT_EQ(buf[copied], '#') << "nothing past the copy, len " << c.len;
    }
    char small[4];
    EXPECT_EQ(transport->getSerialNum(small, 0), StatusCode::BufferTooSmall);
    EXPECT_EQ(transport->getSerialNum(nullptr, 4), StatusCode::BufferTooSmall);
    simFailSyscall(OVU_SYSCALL_GET_SERIAL_NUMBER, 1);
    EXPECT_EQ(transport->getSerialNum(small, sizeof small), StatusCode::InternalError);
    // A failed call leaves an empty string, so a caller that ignores the code doesn't print stray
    // bytes.
    EXPECT_EQ(small[0], '\0');
}

TEST_F(HostTransportTest, BatteryBootStateFromTheKernel)
{
    // Starts as the opposite of the expected answer, so a call that left it alone would fail the
    // check.
    bool state = false;
    EXPECT_EQ(transport->getBattBootState(state), StatusCode::Success);
    EXPECT_TRUE(state);
    simSetBattBootState(false);
    EXPECT_EQ(transport->getBattBootState(state), StatusCode::Success);
    EXPECT_FALSE(state);
    simFailSyscall(OVU_SYSCALL_GET_BATT_BOOT_STATE, 1);
    state = true;
    EXPECT_EQ(transport->getBattBootState(state), StatusCode::InternalError);
    // On failure the state is set to false and doesn't keep the caller's value.
    EXPECT_FALSE(state);
}

TEST_F(HostTransportTest, EsataIsUpWhenAnyCountedEntrySaysSo)
{
    const uint16_t up = kSimInterfaceEsataUp;
    // The count and the entries are set apart. An entry past the count is ignored, and a count of
    // 40 is cut to the 32 entries there are, the last of which still counts.
    const struct
    {
        const char* what;
        uint16_t count;
        std::vector<uint16_t> types;
        bool esataUp;
    } cases[] = {
        {"no entries", 0, {}, false},
        {"first entry", 1, {up}, true},
        {"a later entry", 3, {2, 0, up}, true},
        {"past the count", 2, {2, 0, up}, false},
        {"none up", 4, {2, 1, 3, 61}, false},
        {"the 32nd entry", 32, std::vector<uint16_t>(31, 1), false},
        {"a count of 40 reads 32 entries", 40, [] {
             std::vector<uint16_t> t(32, 1);
             t[31] = 60;
             return t;
         }(), true},
    };
    for (const auto& c : cases) {
        simHostLinkSetInterfaces(c.count, c.types);
        EXPECT_EQ(transport->isEsataUp(), c.esataUp) << c.what;
    }

    testsupport::ConsoleCapture capture;
    simFailSyscall(OVU_SYSCALL_GET_INTERFACE_INFO, 1);
    // With no entries the normal answer is false, so the true below can come only from the failed
    // call: when the kernel can't say, the transport reports the link as up.
    simHostLinkSetInterfaces(0, {});
    EXPECT_TRUE(transport->isEsataUp());
    EXPECT_NE(capture.text().find("isEsataUp: Get interface info syscall failed."), std::string::npos);
}

TEST_F(HostTransportTest, TransportAndMediaStatesReachTheDriver)
{
    simRecordSyscall(OVU_SYSCALL_RTP_STATE, true);
    simRecordSyscall(OVU_SYSCALL_SET_TRANSPORT_STATE, true);
    EXPECT_EQ(transport->transportEnable(true), StatusCode::Success);
    EXPECT_TRUE(simHostLinkState().transportEnabled);
    EXPECT_EQ(transport->transportEnable(false), StatusCode::Success);
    EXPECT_FALSE(simHostLinkState().transportEnabled);
    EXPECT_EQ(transport->serSerial(0xABCD), StatusCode::Success);
    EXPECT_EQ(simHostLinkState().serialNumber, 0xABCDu);
    // The state numbers come from three methods: fakeTransportEnable gives 3 for off and 2 for on,
    // forceTransportEnable(false) gives 1 and transportInactive gives 4.
    EXPECT_EQ(transport->fakeTransportEnable(false), StatusCode::Success);
    EXPECT_EQ(simHostLinkState().transportState, 3);
    EXPECT_EQ(transport->fakeTransportEnable(true), StatusCode::Success);
    EXPECT_EQ(simHostLinkState().transportState, 2);
    EXPECT_EQ(transport->forceTransportEnable(false), StatusCode::Success);
    EXPECT_EQ(simHostLinkState().transportState, 1);
    EXPECT_EQ(transport->transportInactive(), StatusCode::Success);
    EXPECT_EQ(simHostLinkState().transportState, 4);

    // No host link up: one call, state 4.
    simClearSyscallCalls();
    // With no link counted as up there is nothing to bounce, so the media state goes out alone.
    // The child process below covers the case with a link.
    EXPECT_EQ(transport->mediaAccess(false), StatusCode::Success);
    const std::vector<SimSyscallCall> calls = simSyscallCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].number, OVU_SYSCALL_RTP_STATE);
    EXPECT_EQ(calls[0].args[0], 4);
    EXPECT_EQ(calls[0].args[1], 0);
    EXPECT_EQ(transport->mediaAccess(true), StatusCode::Success);
    EXPECT_TRUE(simHostLinkState().mediaAccessible);

    simFailSyscall(OVU_SYSCALL_RTP_STATE, 1);
    EXPECT_EQ(transport->mediaAccess(false), StatusCode::InternalError);
    simFailSyscall(OVU_SYSCALL_SET_TRANSPORT_STATE, 1);
    EXPECT_EQ(transport->transportInactive(), StatusCode::InternalError);
}

TEST_F(HostTransportTest, WriteBuffersGoBackThroughTheKernel)
{
    simRecordSyscall(OVU_SYSCALL_FREE_WRITE_BUFFER, true);
    uint8_t* buffer = static_cast<uint8_t*>(ovuMemalign(512, 512));
    // The address and length must reach the kernel unchanged, whatever it answers.
    const int rc = transport->freeWriteBuffer(buffer, 4096);
    const std::vector<SimSyscallCall> calls = simSyscallCalls(OVU_SYSCALL_FREE_WRITE_BUFFER);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], reinterpret_cast<intptr_t>(buffer));
    EXPECT_EQ(calls[0].args[1], 4096);
    // No partition published: the kernel refuses it, and the transport says so.
    EXPECT_NE(rc, 0);
    // The kernel refused the buffer, so it still belongs to the test.
    ovuFree(buffer);
}

// ---- with the transport initialised (once per process: in a child) ----

void initializedChild()
{
    USBTransport* t = USBTransport::GetInstance();
    HRManager* hrm = HRManager::GetInstance();
    // The request manager's start-up may have initialised it in this process already.
    if (!t->initialised) {
        const uint32_t registeredBefore = hrm->numberOfTransports();
        childCheck(t->Initialize() == StatusCode::Success, "first Initialize");
        childCheck(hrm->numberOfTransports() == registeredBefore + 1, "one transport registered");
        // The stand-in zeroes the region at every start: the lock is in the ring
        // only when the transport started on this root.
        SEM_ID ringLock = static_cast<SEM_ID>(ovuPtr32(t->sharedResponseQ->lock));
        // Taking it without a wait proves that it was made full. It is given back at once, as
        // producers of answers need it.
        childCheck(ringLock && semTake(ringLock, NO_WAIT) == OK, "the ring's lock is a full semaphore");
        semGive(ringLock);
    }
    const uint32_t registered = hrm->numberOfTransports();
    childCheck(t->initialised == 1 && t->toRtpQ && t->fromRtpQ && t->transportLock, "queues and lock");
    for (const char* name : {"USBtxShim", "USBtxData"}) {
        const TASK_ID tid = taskNameToId(name);
        int priority = 0;
        size_t stack = 0;
        // Both receive threads need the same settings: priority 100, a 16,384-byte stack and the
        // floating-point option.
        childCheck(tid != ERROR && taskPriorityGet(tid, &priority) == OK && priority == 100 &&
                       taskStackSizeGet(tid, &stack) == OK && stack == 16384 && (taskOptionsOf(tid) & VX_FP_TASK),
                   std::string("thread ") + name);
    }

    // A second call changes nothing.
    const MSG_Q_ID toRtpQ = t->toRtpQ;
    // A repeated call must fail without making new queues or registering the transport again,
    // since running threads use the first ones.
    childCheck(t->Initialize() == StatusCode::InitFailed, "second Initialize");
    childCheck(t->toRtpQ == toRtpQ && hrm->numberOfTransports() == registered, "first one intact");

    // What the receive threads make of slow-path reads and management
    // commands, and of their answers, is in USBHostRequestTest.

    // A link up bounces when the media changes: disabled, five seconds, counted
    // down, enabled, then the media state.
    SystemManager* sm = SystemManager::GetInstance();
    HostLbaTracker cache(4);
    // The system manager borrows this local cache so that the link's fall has read-ahead windows
    // to drop; the pointer is cleared once the count is checked.
    sm->pHostLbaCacheTracker = &cache;
    const uint32_t upBefore = hrm->mTransportsUp.load();
    hrm->transportChange(HRManager::TRANSPORT_UP);
    childCheck(hrm->mTransportsUp.load() == upBefore + 1, "link up counted");
    simRecordSyscall(OVU_SYSCALL_RTP_STATE, true);
    // The clock is sped up so that the five-second pause passes quickly. The pause is measured in
    // ticks of that same clock, so the lower bound still holds.
    simSetClockSpeed(50);
    const uint64_t before = tick64Get();
    childCheck(t->mediaAccess(false) == StatusCode::Success, "mediaAccess");
    const uint64_t waited = tick64Get() - before;
    simSetClockSpeed(1);
    const std::vector<SimSyscallCall> calls = simSyscallCalls(OVU_SYSCALL_RTP_STATE);
    // The calls must come in this order: 1 takes the link down, 0 brings it back after the pause,
    // and 4 then reports the media as gone.
    childCheck(calls.size() == 3 && calls[0].args[0] == 1 && calls[1].args[0] == 0 && calls[2].args[0] == 4,
               "disable, enable, media off");
    childCheck(waited >= 5u * sysClkRateGet(), "five seconds between, waited " + std::to_string(waited));
    childCheck(hrm->mTransportsUp.load() == upBefore, "link counted down");
    childCheck(cache.readAheadInvalidations() == 1, "the read-ahead windows dropped with the link");
    sm->pHostLbaCacheTracker = nullptr;
    // The latest change is the one checked, as the link coming up was reported to the same list
    // before it.
    childCheck(sm->transportChangeAt(sm->transportChangeCount() - 1) == HRManager::TRANSPORT_DOWN,
               "the system manager heard of the link going down");
    std::_Exit(0);
}

TEST_F(HostTransportTest, InitializeOpensTheDriversQueuesOnce)
{
    EXPECT_EXIT(initializedChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(HostTransportTest, FastPathAnswersComeBackThroughTheRingWithTheirData)
{
    testsupport::TestHost host;
    UsbCommandRing* commands = transport->sharedReqQLoc;
    UsbResponseRing* responses = transport->sharedResponseQ;
    SEM_ID lock = makeRingLock();
    SEM_ID responseSem = semOpen(TD_RESPONSE_SEM, SEM_TYPE_BINARY, SEM_FULL, SEM_Q_PRIORITY, 0);
    ASSERT_NE(responseSem, nullptr);
    uint8_t* pane = static_cast<uint8_t*>(ovuMemalign(512, 1024));
    std::memset(pane, 0xA5, 1024);

    // Plays the process side of an answer: take a slot, fill it, publish it, then wake the host.
    // The semaphore is given last, so that the host finds the answer when it wakes.
    auto answer = [&](uint32_t transId, uint32_t status) {
        tdCmdResp* slot = nullptr;
        ASSERT_TRUE(UsbQueueGetNextResponseInsertPoint(responses, &slot));
        std::memset(slot, 0, sizeof *slot);
        slot->transId = transId;
        slot->status = status;
        slot->error = status ? TD_RESPONSE_ERROR : 0;
        UsbQueueFinishResponseInsert(responses, sizeof(tdCmdResp));
        semGive(responseSem);
    };

    ASSERT_TRUE(host.putFastPath(command(TD_FLAG_WRITE, 1)));
    ASSERT_TRUE(host.putFastPath(command(TD_FLAG_READ, 2, 8, 2)));
    TD_COMMAND_BLOCK* block = nullptr;
    ASSERT_TRUE(UsbQueueGetNextRequest(commands, &block));
    EXPECT_EQ(block->transId, 1u);
    answer(1, 0);
    // Asking for the second command hands the first one's slot back to the kernel.
    ASSERT_TRUE(UsbQueueGetNextRequest(commands, &block));
    EXPECT_EQ(block->transId, 2u);
    EXPECT_EQ(block->LBA, 8u);
    // The list describes where the read's data lies and must be complete before the answer is
    // published, because the host follows it on taking that answer. 1024 bytes are the 2 blocks
    // asked for.
    transport->sgLoc->elements[0].length = 1024;
    transport->sgLoc->elements[0].address = ovuAddr32(pane);
    transport->sgLoc->count = 1;
    answer(2, 0);

    testsupport::HostAnswer got;
    ASSERT_TRUE(host.takeAnswer(got));
    EXPECT_EQ(got.response.transId, 1u);
    // A write's answer brings no data, although by now the list already describes the read's
    // buffer.
    EXPECT_TRUE(got.data.empty());
    ASSERT_TRUE(host.takeAnswer(got));
    EXPECT_EQ(got.response.transId, 2u);
    EXPECT_FALSE(got.slowPath);
    ASSERT_EQ(got.data.size(), 1024u);
    // The last byte is checked to show that the copy covers the whole length.
    EXPECT_EQ(got.data[1023], 0xA5);

    // A failed read carries no data; the next read goes out once it is in.
    ASSERT_TRUE(host.putFastPath(command(TD_FLAG_READ, 3)));
    ASSERT_TRUE(UsbQueueGetNextRequest(commands, &block));
    answer(3, static_cast<uint32_t>(StatusCode::InternalError));
    ASSERT_TRUE(host.putFastPath(command(TD_FLAG_READ, 4)));  // collects 3's answer first
    // A wait of 0 is enough here, because the answer was collected while the next read was being
    // put in.
    ASSERT_TRUE(host.awaitAnswer(3, got, 0));
    EXPECT_EQ(got.response.error, TD_RESPONSE_ERROR);
    EXPECT_TRUE(got.data.empty());
    EXPECT_EQ(host.faults(), 0u);
    ovuFree(pane);
    semDelete(lock);
}

} // namespace
