#ifndef OVU_HOST_HOSTREQUEST_H
#define OVU_HOST_HOSTREQUEST_H

// A host command as the host I/O path carries it: a read, a write or a
// management request, with its range, its data, its transaction, its result
// and the flag word that says what it is and how far it has got.

#include <cstdint>

#include "buffers/DataWindow.h"
#include "include/StatusCode.h"
#include "util/IOTracker.h"

class CacheTrackerObject;
class DataStore;

// Plain record, no virtual operations: the J1 replay and the LUN block accessor
// build bare ones that never reach the request manager.
struct ClientRequest
{
    // ---- flag word bits ----
    static constexpr uint32_t FLAG_VALID = 0x1;
    static constexpr uint32_t FLAG_READ = 0x2;
    static constexpr uint32_t FLAG_WRITE = 0x4;
    // Answer through the transport: putResponse calls protoResponse only then.
    static constexpr uint32_t FLAG_RESPOND = 0x8;
    static constexpr uint32_t FLAG_CMD_0x10 = 0x10;
    static constexpr uint32_t FLAG_CMD_0x20 = 0x20;
    static constexpr uint32_t FLAG_MGMT = 0x40;
    // Cache-internal; never released through the manager.
    static constexpr uint32_t FLAG_CACHE = 0x80;
    // Already answered; held until releaseRequest.
    static constexpr uint32_t FLAG_HOLD = 0x100;
    static constexpr uint32_t FLAG_ANSWER_SENT = 0x200;
    // May be answered early from cached data; its cache range stays locked
    // until the transport has sent the data.
    static constexpr uint32_t FLAG_EARLY_READ = 0x400;
    static constexpr uint32_t FLAG_FAST_PATH = 0x800;
    static constexpr uint32_t FLAG_FAST_ANSWERED = 0x1000;
    // Owned by a HostRequest and staged through the request manager.
    static constexpr uint32_t FLAG_HRM_IO = 0x2000;
    // Abandoned or malformed: its answer must not reach the host.
    static constexpr uint32_t FLAG_ABANDONED = 0x80000000u;
    // ---- end of flag word bits ----

    ClientRequest() : tracker(IOTracker::READ_ONLY) {}
    ClientRequest(const ClientRequest&) = delete;
    ClientRequest& operator=(const ClientRequest&) = delete;

    bool isValid() const { return (flags & FLAG_VALID) != 0; }
    bool isRead() const { return (flags & FLAG_READ) != 0; }
    bool isWrite() const { return (flags & FLAG_WRITE) != 0; }
    bool isMgmt() const { return (flags & FLAG_MGMT) != 0; }
    bool isCache() const { return (flags & FLAG_CACHE) != 0; }
    bool isHold() const { return (flags & FLAG_HOLD) != 0; }
    bool isHrmIo() const { return (flags & FLAG_HRM_IO) != 0; }

    // First 512-byte block: the host's LBA as received, the internal one once
    // the top end has adjusted it.
    uint64_t lba = 0;
    uint32_t lun = 0;
    // Blocks for reads and writes; bytes of the command descriptor block for
    // management requests.
    uint32_t length = 0;
    uint32_t resid = 0;
    DataWindow dataWindow;
    // A write's data (in the shared journal buffer), or a management request's
    // command block and payload; null otherwise.
    DataStore* writeData = nullptr;
    // A management request's parameter bytes sent by the host (the second
    // block of writeData, zero past them).
    uint32_t paramBytes = 0;
    CacheTrackerObject* cacheObject = nullptr;
    IOTracker tracker;
    StatusCode status = StatusCode::LastStatusCode;
    uint32_t flags = 0;
};

// Ties a ClientRequest to the transport that received it. The transport's
// request class overrides both virtual operations; the rest of the system
// only ever sees the ClientRequest part.
class HostRequest : public ClientRequest
{
public:
    // The largest read or write, in blocks, and the largest management command
    // block, in bytes.
    static constexpr uint32_t MAX_INTERNAL_IO = 1024;
    static constexpr uint32_t MAX_MGMT_IO_BYTES = MAX_INTERNAL_IO * 512;

    HostRequest() = default;
    virtual ~HostRequest();

    // Sends status (and for reads and management the data window) to the host.
    virtual void protoResponse();
    // Gives a held request back.
    virtual void protoRelease();

    // Hands a read or write to the request manager. False when refused (status
    // says why; the caller answers the host); true when staged or answered.
    bool putRequest();
    // Hands a management request to the request manager. False when refused.
    bool putMgmtRequest();

    // The request whose ClientRequest part this is; only for one that carries isHrmIo.
    static HostRequest& fromClientRequest(ClientRequest& request) { return static_cast<HostRequest&>(request); }

    // The blocks the command asked for, set by the transport at receipt.
    uint32_t requestedLength = 0;
    // The object's own address, posted as the queue message. Pointer-wide:
    // the queues are in-process.
    HostRequest* messageWord = nullptr;

private:
    void stageReq();
    void stageMgmtReq();
};

#endif
