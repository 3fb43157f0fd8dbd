/*
 * Connects the process to the kernel's host target driver, through two message queues, two shared
 * memory regions and system calls. The constructor maps the regions, and Initialize then opens the
 * queues, starts both receive threads and creates the locks, so it has to succeed before commands
 * can flow. Most of the control methods reduce to one system call whose result becomes a
 * StatusCode. The ring functions at the end move commands in and responses out through the shared
 * memory, where index words decide which side may touch a slot.
 */
#include "host/HostTransport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "host/HRManager.h"
#include "host/USBHostRequest.h"
#include "include/SystemState.h"
#include "util/Assert.h"
#include "util/Trace.h"

Trace hrmTraceVrbmFlow("hrm", "vrbm", "flow", false);
Trace hrmTraceAllError("hrm", "all", "error", true);

namespace {

constexpr int kRxThreadPriority = 100;
constexpr size_t kRxThreadStack = 16384;
constexpr size_t kSerialBufferSize = 256;
// The kernel bounces the host link for this long before the media changes.
constexpr int kLinkBounceSeconds = 5;

// Pointers and plain numbers both travel as intptr_t, and arguments a call does not need go out as
// 0.
long transportCall(int number, intptr_t a1 = 0, intptr_t a2 = 0, intptr_t a3 = 0)
{
    return ovuSyscall(number, a1, a2, a3);
}

// Every nonzero result, positive or negative, becomes InternalError, so the call's own number is
// lost to the callers.
StatusCode callResult(long rc) { return rc == 0 ? StatusCode::Success : StatusCode::InternalError; }

// Gives atomic access to a plain word of a shared region without changing the region's layout.
template <class T> std::atomic_ref<T> shared(T& word) { return std::atomic_ref<T>(word); }

// Wraps at the end of the ring: the slot after TD_RING_SLOTS - 1 is 0.
uint32_t nextSlot(uint32_t index) { return (index + 1) % TD_RING_SLOTS; }

} // namespace

// ---------------------------------------------------------------------------
// The singleton

USBTransport* USBTransport::GetInstance()
{
    // Built on the first call, under the language's guarantee that concurrent first callers wait
    // for it, and destroyed at process exit, which is when the destructor ends the receive
    // threads.
    static USBTransport instance;
    return &instance;
}

USBTransport::USBTransport()
{
    std::fill(std::begin(synced), std::end(synced), uint8_t{1});
    // The target driver made both regions before the process started.
    void* address = nullptr;
    // The return value decides success. Clearing address on failure makes the assertion below fire
    // whatever the call left in it.
    if (sdOpen(TD_SG_LIST_REGION, 0, 0, TD_REGION_OPEN_SIZE, 0, 0, &address) == nullptr)
        address = nullptr;
    sgLoc = static_cast<TdSgList*>(address);
    OVU_ASSERT_PTR(sgLoc, !=, nullptr);

    address = nullptr;
    if (sdOpen(TD_CMD_RESP_REGION, 0, 0, TD_REGION_OPEN_SIZE, 0, 0, &address) == nullptr)
        address = nullptr;
    sharedReqQLoc = static_cast<UsbCommandRing*>(address);
    OVU_ASSERT_PTR(sharedReqQLoc, !=, nullptr);
    // Both rings lie in the one region. The cast to bytes makes the offset count bytes and not
    // whole command rings.
    sharedResponseQ = reinterpret_cast<UsbResponseRing*>(reinterpret_cast<uint8_t*>(sharedReqQLoc) +
                                                         TD_RESPONSE_RING_OFFSET);
    OVU_ASSERT_PTR(sharedResponseQ, !=, nullptr);
}

// At exit the last read still holds the data the driver was given. An answer
// in progress on another thread keeps it: the process ends either way.
USBTransport::~USBTransport()
{
    // The receive threads would go on using the transport and the request
    // manager after them: they end at their next platform call.
    for (TASK_ID tid : {rxThread, rxDataThread})
        if (tid != 0)
            taskDelete(tid);
    // The lock is still null when Initialize did not get as far as making it, so that is tested
    // before the take.
    if (transportLock == nullptr || semTake(transportLock, NO_WAIT) != OK)
        return;
    // Not answered yet: the host path still has it.
    if (lastRead != nullptr && (lastRead->flags & ClientRequest::FLAG_ANSWER_SENT) && !lastRead->isHold()) {
        lastRead->emptyWindow();
        delete lastRead;
        lastRead = nullptr;
    }
    semGive(transportLock);
}

// Any step that fails returns before initialised is set and before the transport is registered
// with the request manager, so a registered transport has its queues, threads and locks.
StatusCode USBTransport::Initialize()
{
    if (initialised) {
        tracef(hrmTraceAllError, "USBTransport::initialize: ERROR called > 1 times!\n");
        return StatusCode::InitFailed;
    }
    toRtpQ = msgQOpen(TD_TO_RTP_QUEUE, TD_QUEUE_MAX_MSGS, TD_QUEUE_MAX_MSG_LENGTH, MSG_Q_PRIORITY, 0);
    if (!toRtpQ) {
        tracef(hrmTraceAllError, "USBTransport::Initialize: Failed to open tdToRtpQ queue, errno=%d\n", errnoGet());
        return StatusCode::InitFailed;
    }
    fromRtpQ = msgQOpen(TD_FROM_RTP_QUEUE, TD_QUEUE_MAX_MSGS, TD_QUEUE_MAX_MSG_LENGTH, MSG_Q_PRIORITY, 0);
    if (!fromRtpQ) {
        tracef(hrmTraceAllError, "USBTransport::Initialize: Failed to open tdFromRtpQ queue, errno=%d\n", errnoGet());
        return StatusCode::InitFailed;
    }
    rxThread = taskSpawn("USBtxShim", kRxThreadPriority, VX_FP_TASK, kRxThreadStack, usbTxThreadEntry);
    if (rxThread == ERROR) {
        // The destructor takes any nonzero id for a live thread to delete, so ERROR must not stay
        // in the field.
        rxThread = 0;
        tracef(hrmTraceAllError, "HRManager::Initialise: Fatal error spawning 'up' task, errno=%d\n", errnoGet());
        return StatusCode::InitFailed;
    }
    // The kernel finds the producers' lock by its 32-bit address in the ring.
    SEM_ID ringLock = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
    OVU_ASSERT_PTR(ringLock, !=, nullptr);
    // The release store pairs with the acquire loads in the response ring functions, which look
    // the lock up in the ring each time.
    shared(sharedResponseQ->lock).store(ovuAddr32(ringLock), std::memory_order_release);
    rxDataThread = taskSpawn("USBtxData", kRxThreadPriority, VX_FP_TASK, kRxThreadStack, usbTxFastPathThreadEntry);
    if (rxDataThread == ERROR) {
        rxDataThread = 0;
        tracef(hrmTraceAllError, "HRManager::Initialise: Fatal error spawning 'up' task, errno=%d\n", errnoGet());
        return StatusCode::InitFailed;
    }
    transportLock = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
    OVU_ASSERT_PTR(transportLock, !=, nullptr);
    initialised = 1;
    HRManager::GetInstance()->registerTransport();
    return StatusCode::Success;
}

void USBTransport::sendResponse(tdCmdResp* response)
{
    // Waits while the queue is full, so a full queue delays the caller and does not count as a
    // failure. The queue copies the message, which lets callers pass a response on their own
    // stack.
    const STATUS sent = msgQSend(fromRtpQ, reinterpret_cast<const char*>(response), sizeof(tdCmdResp),
                                 WAIT_FOREVER, MSG_PRI_NORMAL);
    if (sent != OK) {
        tracef(hrmTraceAllError, "USBTransport::sendResponse: Failed to send response on tdFromRtpQ queue, errno=%d\n",
               errnoGet());
        // Cannot hold here, since sent is already known not to be OK. The trace comes first so
        // that errno is recorded before the process stops.
        OVU_ASSERT_OP(sent, ==, OK);
    }
}

// ---------------------------------------------------------------------------
// The kernel's transport calls

StatusCode USBTransport::rtpState(rtpEnableState state, uint32_t arg)
{
    tracef(hrmTraceVrbmFlow, "USBTransport::rtpState: state %u arg 0x%x\n", static_cast<unsigned>(state), arg);
    const StatusCode result = callResult(transportCall(OVU_SYSCALL_RTP_STATE, state, arg));
    if (result != StatusCode::Success)
        tracef(hrmTraceAllError, "USBTransport::rtpState: system call failed for state %u\n",
               static_cast<unsigned>(state));
    return result;
}

StatusCode USBTransport::transportEnable(bool allow) { return rtpState(allow ? RTP_ENABLE : RTP_DISABLE, 0); }

// Uses the set-transport-state call, while transportEnable goes through the RTP state call.
StatusCode USBTransport::forceTransportEnable(bool allow)
{
    return setTransportState(allow ? TRANSPORT_ENABLE : TRANSPORT_DISABLE);
}

StatusCode USBTransport::fakeTransportEnable(bool allow)
{
    return setTransportState(allow ? TRANSPORT_FAKE_ENABLE : TRANSPORT_FAKE_DISABLE);
}

StatusCode USBTransport::setTransportState(transportStateCmd command)
{
    tracef(hrmTraceVrbmFlow, "USBTransport::setTransportState: command %u\n", static_cast<unsigned>(command));
    const StatusCode result = callResult(transportCall(OVU_SYSCALL_SET_TRANSPORT_STATE, command));
    if (result != StatusCode::Success)
        tracef(hrmTraceAllError, "USBTransport::setTransportState: system call failed for command %u\n",
               static_cast<unsigned>(command));
    return result;
}

StatusCode USBTransport::transportInactive()
{
    tracef(hrmTraceVrbmFlow, "USBTransport::transportInactive: make transport in kernel inactive\n");
    return setTransportState(TRANSPORT_INACTIVE);
}

// Blocks its caller for the whole bounce when a link is counted up, and goes straight to the last
// call when none is. The status returned is that of the media call alone; a failed disable or
// enable shows up just in the trace.
StatusCode USBTransport::mediaAccess(bool allow)
{
    tracef(hrmTraceVrbmFlow, "USBTransport::mediaAccess: allow %d\n", allow ? 1 : 0);
    HRManager* hrm = HRManager::GetInstance();
    if (hrm->mTransportsUp.load() > 0) {
        // The host only notices the media change when it sees the link come back.
        transportEnable(false);
        // taskDelay counts clock ticks: at 60 ticks a second, five seconds are 300 ticks.
        taskDelay(kLinkBounceSeconds * sysClkRateGet());
        // Counts the link down while it is disabled. It is counted up again when rxCmd receives
        // the driver's connect command.
        hrm->transportChange(HRManager::TRANSPORT_DOWN);
        transportEnable(true);
    }
    return rtpState(allow ? RTP_MEDIA_ACCESSIBLE : RTP_MEDIA_NOT_ACCESSIBLE, 0);
}

StatusCode USBTransport::serSerial(uint32_t number)
{
    tracef(hrmTraceVrbmFlow, "USBTransport::serSerial: num = 0x%x\n", number);
    return rtpState(RTP_SET_SERIAL, number);
}

namespace {

// 0x1A49: the LUN's size as the host sees it, its high word before its low one.
StatusCode setLunSize(const char* caller, uint8_t lun, uint64_t maxLba)
{
    // The 64-bit size is split into two 32-bit arguments: 0x123456789 goes out as 0x1 and then
    // 0x23456789.
    const StatusCode result = callResult(transportCall(OVU_SYSCALL_SET_MAX_LBA, lun,
                                                       static_cast<uint32_t>(maxLba >> 32),
                                                       static_cast<uint32_t>(maxLba)));
    if (result != StatusCode::Success)
        tracef(hrmTraceAllError, "USBTransport::%s: setting the size of lun %u failed\n", caller, lun);
    return result;
}

} // namespace

StatusCode USBTransport::setMaxLba(uint8_t lun, uint64_t maxLba)
{
    tracef(hrmTraceAllError, "USBTransport::setMaxLba: lun %u maxLba 0x%llx\n", lun,
           static_cast<unsigned long long>(maxLba));
    const uint32_t maxLuns = SystemState::GetInstance()->getMaxLuns();
    // LUNs count from 0, so with a maximum of 16 the numbers 0 to 15 pass and 16 is refused.
    if (lun >= maxLuns) {
        tracef(hrmTraceAllError, "USBTransport::setMaxLba: lun greater than %u at %u\n", maxLuns, lun);
        return StatusCode::NoMoreLuns;
    }
    return setLunSize("setMaxLba", lun, maxLba);
}

StatusCode USBTransport::setMaxLun(uint8_t lun, uint64_t maxLba)
{
    tracef(hrmTraceVrbmFlow, "USBTransport::setMaxLun: lun %u maxLba 0x%llx\n", lun,
           static_cast<unsigned long long>(maxLba));
    const uint32_t maxLuns = SystemState::GetInstance()->getMaxLuns();
    if (lun >= maxLuns) {
        tracef(hrmTraceAllError, "USBTransport::setMaxLun: new max > %u at %u\n", maxLuns, lun);
        return StatusCode::InternalError;
    }
    // The LUN is declared before it is given a size. When declaring fails no size is sent; when
    // the size fails the LUN stays declared.
    if (transportCall(OVU_SYSCALL_SET_MAX_LUN, lun) != 0) {
        tracef(hrmTraceAllError, "USBTransport::setMaxLun: declaring lun %u failed\n", lun);
        return StatusCode::InternalError;
    }
    return setLunSize("setMaxLun", lun, maxLba);
}

StatusCode USBTransport::getSerialNum(char* buf, int len)
{
    if (!buf || len < 1)
        return StatusCode::BufferTooSmall;
    // The call is given no length, so it writes into this fixed buffer and never straight into the
    // caller's, which may be shorter. The zero fill leaves an empty string if the call writes
    // nothing.
    char serial[kSerialBufferSize] = {};
    const long rc = transportCall(OVU_SYSCALL_GET_SERIAL_NUMBER, reinterpret_cast<intptr_t>(serial));
    // With len 16, 16 bytes are copied and the last is overwritten by the NUL, leaving up to 15
    // characters. With len 1000, n is 256 and bytes past that in buf stay untouched. The copy is
    // made even when the call failed.
    const size_t n = std::min(static_cast<size_t>(len), kSerialBufferSize);
    std::memcpy(buf, serial, n);
    buf[n - 1] = '\0';
    return callResult(rc);
}

StatusCode USBTransport::getBattBootState(bool& state)
{
    uint32_t word = 0;
    const long rc = transportCall(OVU_SYSCALL_GET_BATT_BOOT_STATE, reinterpret_cast<intptr_t>(&word));
    // Any word other than 1 reads as false, including the initial 0 when a failed call leaves it
    // alone; the status tells the two apart.
    state = word == 1;
    return callResult(rc);
}

bool USBTransport::isEsataUp()
{
    alignas(4) uint8_t table[TD_INTERFACE_TABLE_SIZE] = {};
    if (transportCall(OVU_SYSCALL_GET_INTERFACE_INFO, reinterpret_cast<intptr_t>(table)) != 0) {
        // Without the table, keep the disks spinning: a host may be there.
        coutTrace << "isEsataUp: Get interface info syscall failed." << std::endl;
        return true;
    }
    LE16 countWord;
    std::memcpy(&countWord, table + TD_INTERFACE_COUNT_OFFSET, sizeof countWord);
    // The count comes from the kernel; the table has room for no more than this.
    const uint32_t count = std::min<uint32_t>(countWord, TD_INTERFACE_TABLE_ENTRIES);
    bool up = false;
    for (uint32_t i = 0; i < count; ++i) {
        LE16 type;
        // Entry i starts at the entry offset plus i entry sizes, and its first 16 bits are the
        // value compared. One matching entry is enough.
        std::memcpy(&type, table + TD_INTERFACE_ENTRY_OFFSET + TD_INTERFACE_ENTRY_SIZE * i, sizeof type);
        if (type == TD_INTERFACE_ESATA_UP)
            up = true;
    }
    return up;
}

// Passes on the kernel's raw result and not a StatusCode. buf is the kernel's own address for the
// buffer and is not dereferenced here.
int USBTransport::freeWriteBuffer(uint8_t* buf, uint32_t len)
{
    return static_cast<int>(transportCall(OVU_SYSCALL_FREE_WRITE_BUFFER, reinterpret_cast<intptr_t>(buf), len));
}

void USBTransport::profileShow(std::ostream&) {}

// The receive path uses this for link connect and disconnect commands, whose LUN field carries the
// interface code.
std::string USBTransport::interfaceTypeName(uint8_t code)
{
    switch (code) {
    case TD_INTERFACE_USB: return "USB";
    case TD_INTERFACE_FIREWIRE: return "FireWire";
    case TD_INTERFACE_SATA: return "SATA/eSATA";
    case TD_INTERFACE_PCIE: return "PCIe";
    case TD_INTERFACE_ISCSI: return "iSCSI";
    default: return "Unknown";
    }
}

// The receive threads and what they make of each command are in
// host/HostTransportReceive.cpp.

// ---------------------------------------------------------------------------
// The rings. The kernel writes the command ring's insert index and the
// response ring's remove index while this process reads them: the index words
// are read with acquire and written with release so that a slot's bytes are
// complete before its index says so.

bool UsbQueueGetNextRequest(UsbCommandRing* ring, TD_COMMAND_BLOCK** block)
{
    auto insertIndex = shared(ring->insertIndex);
    auto removeIndex = shared(ring->removeIndex);
    auto busy = shared(ring->busy);
    // Relaxed is enough because this process alone moves the remove index, and from one thread.
    uint32_t remove = removeIndex.load(std::memory_order_relaxed);
    uint32_t insert = insertIndex.load(std::memory_order_acquire);
    OVU_ASSERT_OP(insert, <, TD_RING_SLOTS);
    OVU_ASSERT_OP(remove, <, TD_RING_SLOTS);
    // busy means the slot at remove was handed out by the last call. With remove 2, insert 3 and
    // busy set, remove moves to 3, the ring is then empty and the call returns false. With busy
    // clear, slot 2 itself is handed out.
    if (busy.load(std::memory_order_relaxed) && insert != remove) {
        // The slot held since the last call goes back to the kernel.
        remove = nextSlot(remove);
        // From here the kernel may overwrite the old slot, so a caller that needs a command beyond
        // the next call must copy it first.
        removeIndex.store(remove, std::memory_order_release);
    }
    if (insert == remove) {
        *block = nullptr;
        // If busy stayed set on an empty ring, the next command would be skipped: with remove 3
        // and insert moving from 3 to 4, the next call would step over slot 3 unread.
        busy.store(0, std::memory_order_release);
        return false;
    }
    busy.store(1, std::memory_order_release);
    *block = &ring->slots[remove];
    return true;
}

bool UsbQueueGetNextResponseInsertPoint(UsbResponseRing* ring, tdCmdResp** slot)
{
    *slot = nullptr;
    SEM_ID lock = static_cast<SEM_ID>(ovuPtr32(shared(ring->lock).load(std::memory_order_acquire)));
    if (!lock || semTake(lock, WAIT_FOREVER) != OK)
        return false;
    // Producers change this index while holding the lock, so a relaxed load sees the current
    // value. The remove index comes from the kernel and needs the acquire.
    const uint32_t insert = shared(ring->insertIndex).load(std::memory_order_relaxed);
    const uint32_t remove = shared(ring->removeIndex).load(std::memory_order_acquire);
    OVU_ASSERT_OP(insert, <, TD_RING_SLOTS);
    // One slot always stays unused, because equal indexes already mean empty. The ring therefore
    // holds at most TD_RING_SLOTS - 1 responses.
    if (nextSlot(insert) == remove) {
        semGive(lock);
        return false;
    }
    *slot = &ring->slots[insert];
    return true;
}

bool UsbQueueFinishResponseInsert(UsbResponseRing* ring, uint32_t length)
{
    SEM_ID lock = static_cast<SEM_ID>(ovuPtr32(shared(ring->lock).load(std::memory_order_acquire)));
    // The lock has been held since the insert point was given out, so this is still the index of
    // the slot the caller filled.
    const uint32_t insert = shared(ring->insertIndex).load(std::memory_order_relaxed);
    // Must come before the index store: that release makes both the length and the slot's bytes
    // visible to a reader that acquires the new index.
    shared(ring->lengths[insert]).store(length, std::memory_order_relaxed);
    shared(ring->insertIndex).store(nextSlot(insert), std::memory_order_release);
    semGive(lock);
    return true;
}

void UsbQueueAbortResponseInsert(UsbResponseRing* ring)
{
    // The insert index has not moved, so the next producer is given the same slot and overwrites
    // whatever was written there.
    semGive(static_cast<SEM_ID>(ovuPtr32(shared(ring->lock).load(std::memory_order_acquire))));
}
