// The transport's two receive paths: the fast path takes reads and writes from
// the command ring, the slow path everything from "/tdToRtpQ". Each command
// becomes one USBHostRequest that is staged to the request manager, carried
// out at once, or refused here with an answer.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "buffers/DataStore.h"
#include "cat/catlookuptable/LunDelete.h"
#include "host/HRManager.h"
#include "host/HostTransport.h"
#include "host/J1Tag.h"
#include "host/TargetDriverFormats.h"
#include "host/TopEnd.h"
#include "host/USBHostRequest.h"
#include "host/WriteBufferAllocator.h"
#include "host/WriteJournal.h"
#include "mgmt/HAManager.h"
#include "platform/OSWrappers.h"
#include "reclaim/AbubContainer.h"
#include "sim/WriteBufferFormat.h"
#include "include/SystemState.h"
#include "util/Assert.h"
#include "util/HexDump.h"

namespace {

constexpr uint32_t kBlockBytes = 512;
// The fast path looks for the media this often while none is published.
constexpr int kMediaPollTicks = 6;
constexpr uint32_t kCommandBits = ClientRequest::FLAG_CMD_0x10 | ClientRequest::FLAG_CMD_0x20;

USBTransport* transport() { return USBTransport::GetInstance(); }
void lockTransport() { semTake(transport()->transportLock, WAIT_FOREVER); }
void unlockTransport() { semGive(transport()->transportLock); }

uint32_t roundUpToBlock(uint32_t bytes) { return (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes; }

// The write data wraps the kernel's journal buffer; it is never copied. The
// journal's pool hands the buffer back to the kernel with the store's last
// reference; before a pack load there is no pool (and no published partition
// a write could have passed the receipt checks for).
DataStore* wrapWriteData(uint8_t* buffer, uint32_t length)
{
    if (WJMemoryPool* pool = WriteJournal::GetInstance()->GetMemoryPool())
        return pool->CreateStore(buffer, length);
    return new DataStore(buffer, length);
}

[[noreturn]] void slowPathFatal(const void* bytes, size_t length, const char* what)
{
    byteDump(bytes, length, coutTrace);
    reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, "USBHostRequest::rxCmd", what);
}

} // namespace

// ---------------------------------------------------------------------------
// Receipt checks

bool USBHostRequest::lunInRange(uint32_t lun)
{
    const uint32_t limit = std::min<uint32_t>(SystemState::GetInstance()->getMaxLuns(),
                                              TopEnd::SyncedLuns);
    return lun < limit;
}

uint8_t* USBHostRequest::writeBufferAddress(uint32_t buffer)
{
    uint8_t* partition = WriteBuffer::partition();
    if (partition == nullptr)
        return nullptr;
    const uint64_t start = ovuAddr32(partition);
    const uint64_t other = WriteBuffer::otherSide();
    uint64_t address = buffer;
    if (other != 0) {
        if (address < other)
            return nullptr;
        address = address - other + start;
    }
    if (address < start || address >= start + WriteBuffer::partitionSize())
        return nullptr;
    return partition + (address - start);
}

USBHostRequest::Refusal USBHostRequest::checkWrite(uint32_t dataLen, uint32_t numBlks, uint32_t buffer)
{
    uint8_t* data = writeBufferAddress(buffer);
    uint8_t* partition = WriteBuffer::partition();
    // The block's header is the unit before the data; both lie in the data area.
    if (data == nullptr || data < partition + 2 * kBlockBytes ||
        static_cast<uint64_t>(data - partition) + dataLen > WriteBuffer::partitionSize())
        return Refusal::WriteBuffer;
    if (static_cast<uint64_t>(numBlks) * kBlockBytes != dataLen)
        return Refusal::WriteLength;
    return Refusal::None;
}

void USBHostRequest::refuse(Refusal why, const char* caller)
{
    static const char* const reasons[] = {"", "LUN out of range", "data length not the blocks' length",
                                          "buffer outside the journal partition", "LUN deleted or being deleted"};
    tracef(hrmTraceAllError, "%s: %s refused (%s): lun %u, lba 0x%llx, len 0x%x, transId 0x%x\n", caller, kindName(),
           reasons[static_cast<int>(why)], lun, static_cast<unsigned long long>(lba), length, transId);
    status = why == Refusal::LunDeleted ? StatusCode::DiskNotReady : StatusCode::InternalError;
    protoResponse();
}

namespace {

// A write refused at receipt: its journal buffer, when it is one, goes back to
// the kernel. The kernel frees only with the byte count it allocated for,
// which its block header keeps; dataLen may be the very field that was wrong.
void returnRefusedBuffer(const TD_COMMAND_BLOCK& cmd, USBHostRequest::Refusal writeCheck)
{
    if (writeCheck == USBHostRequest::Refusal::WriteBuffer)
        return;
    const auto* header =
        reinterpret_cast<const WbBlockHeader*>(USBHostRequest::writeBufferAddress(cmd.buffer) - kWbUnit);
    const uint32_t bytes = header->allocated == 1 ? header->bytes : static_cast<uint32_t>(cmd.dataLen);
    // By the kernel's own address of the buffer.
    transport()->freeWriteBuffer(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(cmd.buffer)), bytes);
}

// Copies what both paths take over from a read or write command.
void takeCommand(USBHostRequest& r, const TD_COMMAND_BLOCK& cmd)
{
    r.lba = cmd.LBA;
    r.lun = cmd.LUN;
    r.length = cmd.numBlks;
    r.requestedLength = cmd.numBlks;
    r.transId = cmd.transId;
    r.resid = 0;
    r.flags |= cmd.flags & kCommandBits;
}

// A write of either path: false when it was refused (and answered).
bool receiveWrite(USBHostRequest& r, const TD_COMMAND_BLOCK& cmd, const char* caller)
{
    r.flags |= ClientRequest::FLAG_WRITE;
    const USBHostRequest::Refusal check = USBHostRequest::checkWrite(cmd.dataLen, cmd.numBlks, cmd.buffer);
    const USBHostRequest::Refusal why =
        !USBHostRequest::lunInRange(cmd.LUN)                         ? USBHostRequest::Refusal::BadLun
        : check == USBHostRequest::Refusal::None &&
                LunDelete::GetInstance()->takesNoHostWrites(cmd.LUN) ? USBHostRequest::Refusal::LunDeleted
                                                                     : check;
    if (why != USBHostRequest::Refusal::None) {
        returnRefusedBuffer(cmd, check);
        r.refuse(why, caller);
        return false;
    }
    // A cache synchronisation after this write must flush, whichever path it came by.
    TopEnd::GetInstance()->HostWriteReceived(cmd.LUN);
    r.writeData = wrapWriteData(USBHostRequest::writeBufferAddress(cmd.buffer), cmd.dataLen);
    return true;
}

// Stages a read or write; a refusal is answered with the status the request
// manager set.
void stage(USBHostRequest& r, const char* caller)
{
    r.flags |= ClientRequest::FLAG_VALID;
    tracef(hrmTraceVrbmFlow, "%s: Staging %s I/O with LBA = 0x%llx, len = 0x%x, transId = 0x%x, lun = %u\n", caller,
           r.isWrite() ? "WRITE" : "READ", static_cast<unsigned long long>(r.lba), r.length, r.transId, r.lun);
    if (r.putRequest())
        return;
    tracef(hrmTraceVrbmFlow, "%s: I/O rejected by scheduler\n", caller);
    if (r.isWrite() && r.writeData != nullptr) {
        r.writeData->DecRef();
        r.writeData = nullptr;
    }
    r.protoResponse();
}

} // namespace

// ---------------------------------------------------------------------------
// The fast path

void USBHostRequest::rxDataCmd()
{
    static const char* const kCaller = "USBHostRequest::rxDataCmd";
    flags |= FLAG_EARLY_READ | FLAG_FAST_PATH;
    resid = 0;
    // The flag itself, not the manager: at process exit this thread may poll
    // once more after the manager is gone, before its delete takes effect.
    const std::atomic<bool>& mediaReady = HRManager::GetInstance()->mMediaReady;
    while (!mediaReady.load(std::memory_order_acquire))
        taskDelay(kMediaPollTicks);

    USBTransport* t = transport();
    TD_COMMAND_BLOCK* slot = nullptr;
    while (!UsbQueueGetNextRequest(t->sharedReqQLoc, &slot))
        semTake(WriteBuffer::commandSem(), WAIT_FOREVER);
    // The slot stays ours until the next take; the copy is what the request keeps.
    TD_COMMAND_BLOCK cmd;
    std::memcpy(&cmd, slot, sizeof cmd);
    tracef(hrmTraceVrbmFlow, "%s: starting to process trans = 0x%llx %p flags = 0x%x, dataLen = 0x%x, numBlks = 0x%x\n",
           kCaller, static_cast<unsigned long long>(tracker.getID()), static_cast<void*>(this),
           static_cast<uint32_t>(cmd.flags), static_cast<uint32_t>(cmd.dataLen), static_cast<uint32_t>(cmd.numBlks));

    switch (tdFastPathKind(cmd.flags)) {
    case TdFastPathKind::Invalid:
        tracef(hrmTraceAllError, "HRM:USB:rxDataCmd: command from kernel with bad flags = 0x%x\n",
               static_cast<uint32_t>(cmd.flags));
        delete this;
        return;
    case TdFastPathKind::Abort:
        lockTransport();
        usbAbandonLastRead();
        unlockTransport();
        delete this;
        return;
    case TdFastPathKind::Write:
        takeCommand(*this, cmd);
        // Answered once journalled or on disk, never on arrival: only a write
        // the journal holds a safe copy of may be answered before its disk write.
        if (!receiveWrite(*this, cmd, kCaller))
            return;
        break;
    case TdFastPathKind::Read:
        takeCommand(*this, cmd);
        readSampler.start = getTimebase();
        flags |= FLAG_READ;
        if (!lunInRange(lun)) {
            refuse(Refusal::BadLun, kCaller);
            return;
        }
        lockTransport();
        usbCleanUpLastRead(kCaller);
        t->lastRead = this;
        unlockTransport();
        break;
    }
    stage(*this, kCaller);
}

// ---------------------------------------------------------------------------
// The slow path

void USBHostRequest::rxCmd()
{
    static const char* const kCaller = "USBHostRequest::rxCmd";
    flags |= FLAG_EARLY_READ;
    USBTransport* t = transport();
    TD_COMMAND_BLOCK cmd;
    std::memset(&cmd, 0, sizeof cmd);
    const long rv = msgQReceive(t->toRtpQ, reinterpret_cast<char*>(&cmd), sizeof cmd, WAIT_FOREVER);
    if (rv != static_cast<long>(sizeof cmd)) {
        tracef(hrmTraceAllError, "%s: Failed to receive on tdToRtpQ queue, errno=%d\n", kCaller, errnoGet());
        coutTrace << ovuSourceFile(__FILE__);
        tracef(coutTrace, "error, sizeof(TD_COMMAND_BLOCK) = %u, rv = %u\n", static_cast<unsigned>(sizeof cmd),
               static_cast<unsigned>(rv));
        slowPathFatal(&cmd, sizeof cmd, "rv == sizeof(TD_COMMAND_BLOCK)");
    }

    const TdSlowPathKind kind = tdSlowPathKind(cmd.flags);
    HRManager* hrm = HRManager::GetInstance();
    if (kind == TdSlowPathKind::LinkConnected) {
        tracef(hrmTraceAllInfo, "%s: %s Stack Connected\n", kCaller, USBTransport::interfaceTypeName(cmd.LUN).c_str());
        hrm->transportChange(HRManager::TRANSPORT_UP);
        delete this;
        return;
    }
    if (kind == TdSlowPathKind::LinkDisconnected) {
        tracef(hrmTraceAllInfo, "%s: %s Stack Disconnected\n", kCaller,
               USBTransport::interfaceTypeName(cmd.LUN).c_str());
        lockTransport();
        if (usbAbandonLastRead()) {
            // Its holder may be waiting for the lock to answer it.
            unlockTransport();
            taskDelay(1);
            lockTransport();
        }
        unlockTransport();
        // The kernel keeps its links across a restart of this process: a link
        // it connected before we started drops without a connect we counted.
        if (hrm->mTransportsUp.load() == 0)
            tracef(hrmTraceAllWarn, "%s: disconnect without a link up counted, ignored\n", kCaller);
        else
            hrm->transportChange(HRManager::TRANSPORT_DOWN);
        delete this;
        return;
    }

    lockTransport();
    switch (kind) {
    case TdSlowPathKind::Write:
    case TdSlowPathKind::Read:
    case TdSlowPathKind::Management:
    case TdSlowPathKind::Unrecognised:
        rxSlowIo(cmd);
        return;
    default:
        rxSlowInPlace(cmd, static_cast<uint32_t>(kind));
        delete this;
        return;
    }
}

void USBHostRequest::rxSlowInPlace(const TD_COMMAND_BLOCK& cmd, uint32_t kindValue)
{
    static const char* const kCaller = "USBHostRequest::rxCmd";
    const TdSlowPathKind kind = static_cast<TdSlowPathKind>(kindValue);
    const uint32_t commandLun = cmd.LUN;
    const bool lunOk = lunInRange(commandLun);
    switch (kind) {
    case TdSlowPathKind::Flush:
        // The driver expects no answer to a flush.
        J1Tag::GetInstance()->FlushDisks(J1Tag::LxRequest);
        break;
    case TdSlowPathKind::CacheSync: {
        StatusCode rc = StatusCode::InternalError;
        if (lunOk)
            rc = TopEnd::GetInstance()->SyncCache(commandLun, transport()->transportLock);
        else
            tracef(hrmTraceAllError, "%s: SyncCache for lun %u out of range\n", kCaller, commandLun);
        // The answer carries the flush's result: a host told its data is safe must be right.
        tdCmdResp response;
        std::memset(static_cast<void*>(&response), 0, sizeof response);
        response.status = static_cast<uint32_t>(rc.value());
        response.error = rc != StatusCode::Success ? TD_RESPONSE_ERROR : 0;
        response.transId = cmd.transId;
        transport()->sendResponse(&response);
        break;
    }
    case TdSlowPathKind::Login:
    case TdSlowPathKind::Logout:
    case TdSlowPathKind::UseReset:
        if (!lunOk) {
            tracef(hrmTraceAllWarn, "%s: host %s for lun %u out of range ignored\n", kCaller,
                   kind == TdSlowPathKind::Login ? "login" : kind == TdSlowPathKind::Logout ? "logout" : "use reset",
                   commandLun);
            break;
        }
        if (kind == TdSlowPathKind::Login)
            AbubContainer::GetInstance()->LunInUse(commandLun);
        else if (kind == TdSlowPathKind::Logout)
            AbubContainer::GetInstance()->LunNotInUse(commandLun);
        else
            AbubContainer::GetInstance()->LunUseReset(commandLun);
        break;
    default:
        break;
    }
    unlockTransport();
    if (lunOk && kind == TdSlowPathKind::Login)
        HAManager::GetInstance()->hamCache.login(commandLun);
    else if (lunOk && kind == TdSlowPathKind::Logout)
        HAManager::GetInstance()->hamCache.logout(commandLun);
}

void USBHostRequest::rxSlowIo(const TD_COMMAND_BLOCK& cmd)
{
    static const char* const kCaller = "USBHostRequest::rxCmd";
    USBTransport* t = transport();
    const TdSlowPathKind kind = tdSlowPathKind(cmd.flags);
    usbCleanUpLastRead(kCaller);
    if (kind == TdSlowPathKind::Read && lunInRange(cmd.LUN))
        t->lastRead = this;  // in the same hold as the clean-up
    unlockTransport();
    takeCommand(*this, cmd);

    switch (kind) {
    case TdSlowPathKind::Write:
        if (!receiveWrite(*this, cmd, kCaller))
            return;
        break;
    case TdSlowPathKind::Read:
        readSampler.start = getTimebase();
        flags |= FLAG_READ;
        if (!lunInRange(lun)) {
            refuse(Refusal::BadLun, kCaller);
            return;
        }
        break;
    case TdSlowPathKind::Management: {
        mgmtSampler.start = getTimebase();
        flags |= FLAG_MGMT;
        const bool withPayload = !(cmd.flags & TD_FLAG_NO_PAYLOAD);
        // Both lengths are checked before anything is received or allocated:
        // a CDB of 0 bytes or a payload larger than the queue's messages can
        // never arrive whole.
        if (cmd.numBlks == 0 || cmd.numBlks > TD_MAX_CDB_LENGTH) {
            tracef(hrmTraceAllError, "%s: Failed to receive management CDB of %u bytes on tdToRtpQ queue, errno=%d\n",
                   kCaller, static_cast<uint32_t>(cmd.numBlks), 0);
            slowPathFatal(&cmd, sizeof cmd, "cdbLength within 1..44");
        }
        if (withPayload && cmd.dataLen > TD_QUEUE_MAX_MSG_LENGTH) {
            tracef(hrmTraceAllError,
                   "%s: Failed to receive management payload of %u bytes on tdToRtpQ queue, errno=%d\n", kCaller,
                   static_cast<uint32_t>(cmd.dataLen), 0);
            slowPathFatal(&cmd, sizeof cmd, "dataLen <= 0x40000");
        }
        DataStore* store = new DataStore(1, roundUpToBlock(cmd.numBlks));
        writeData = store;
        uint8_t* cdb = store->mStore.front().pValue->pBlock;
        const long got = msgQReceive(t->toRtpQ, reinterpret_cast<char*>(cdb), TD_MAX_CDB_LENGTH, WAIT_FOREVER);
        if (got != static_cast<long>(cmd.numBlks)) {
            tracef(hrmTraceAllError, "%s: Failed to receive management CDB of %u bytes on tdToRtpQ queue, errno=%d\n",
                   kCaller, static_cast<uint32_t>(cmd.numBlks), errnoGet());
            slowPathFatal(cdb, got > 0 ? static_cast<size_t>(got) : 0, "rv == cdbLength");
        }
        if (withPayload) {
            const uint32_t blockBytes = std::max(roundUpToBlock(cmd.dataLen), kBlockBytes);
            store->addBlocks(1, blockBytes);
            uint8_t* payload = store->mStore.back().pValue->pBlock;
            const long n = msgQReceive(t->toRtpQ, reinterpret_cast<char*>(payload), cmd.dataLen, WAIT_FOREVER);
            if (n != static_cast<long>(cmd.dataLen)) {
                tracef(hrmTraceAllError,
                       "%s: Failed to receive management payload of %u bytes on tdToRtpQ queue, errno=%d\n", kCaller,
                       static_cast<uint32_t>(cmd.dataLen), errnoGet());
                slowPathFatal(payload, n > 0 ? static_cast<size_t>(n) : 0, "rv == dataLen");
            }
            // Handlers read their parameters within what was sent; the rest
            // of the block must not carry an earlier request's bytes.
            std::memset(payload + cmd.dataLen, 0, blockBytes - cmd.dataLen);
            paramBytes = cmd.dataLen;
        }
        flags |= FLAG_VALID;
        tracef(hrmTraceVrbmFlow, "%s: Staging MANAGEMENT I/O with len = 0x%x\n", kCaller, length);
        if (!putMgmtRequest()) {
            tracef(hrmTraceVrbmFlow, "%s: Management I/O rejected by scheduler\n", kCaller);
            status = StatusCode::InternalError;
            protoResponse();
        }
        return;
    }
    default:
        tracef(hrmTraceAllError, "%s: Unknown command type, cmd.flags=0x%x\n", kCaller, static_cast<uint32_t>(cmd.flags));
        slowPathFatal(&cmd, sizeof cmd, "known command type");
    }
    stage(*this, kCaller);
}

// ---------------------------------------------------------------------------
// The receive threads

int usbTxThreadEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                     _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t)
{
    for (;;)
        (new USBHostRequest)->rxCmd();
}

int usbTxFastPathThreadEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                             _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t)
{
    // The driver's response semaphore starts full: the first answer gives it.
    semTake(WriteBuffer::responseSem(), WAIT_FOREVER);
    for (;;)
        (new USBHostRequest)->rxDataCmd();
}
