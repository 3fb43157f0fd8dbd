#ifndef OVU_HOST_HRMANAGER_H
#define OVU_HOST_HRMANAGER_H

// The host request manager: where the transport meets the rest of the system.
// It owns the two queues on which received requests reach their worker
// threads, answers and releases requests, counts the transports that are up,
// says whether a pack is ready for host I/O and holds the host write throttle.
// It has no thread and takes no lock.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "include/StatusCode.h"
#include "sim/platform.h"
#include "util/Statistics.h"

struct ClientRequest;
class IOTracker;

class HRManager
{
public:
    // A host link's change, as the transport reports it.
    enum transportState { TRANSPORT_UP = 0, TRANSPORT_DOWN = 1 };

    // Depth of each queue; the queues carry one request pointer per message.
    static constexpr int QueueDepth = 300;

    static HRManager* GetInstance();

    HRManager(const HRManager&) = delete;
    HRManager& operator=(const HRManager&) = delete;

    // ---- request manager ----
    // Creates the two queues and initialises the transport; InitFailed when
    // called twice or a queue cannot be made, else the transport's result.
    // Runs once, on the start-up task.
    StatusCode Initialize();
    // Publishes the LUNs 0..max LUN to the transport, turns media access on,
    // sets pack ready (when that worked) and media ready.
    StatusCode LoadDiskPack();
    // Clears pack ready and media ready and turns media access off.
    StatusCode UnloadDiskPack();

    // The top end's and the management thread's reads of their queue; each
    // waits for ever. A broken queue is fatal.
    ClientRequest* getRequest();
    ClientRequest* getMgmtRequest();
    // Answers the host through the owning transport (only when the request
    // asks for an answer). The request must be the manager's.
    void putResponse(ClientRequest& request);
    // Gives a held request back to its transport.
    void releaseRequest(ClientRequest& request);
    // A host link went up or down; a link going down drops every read-ahead
    // window before the system manager hears of it.
    void transportChange(transportState state);
    uint32_t numberOfTransports() const { return mRegisteredTransports.load(std::memory_order_relaxed); }
    // Each transport's Initialize counts itself here.
    void registerTransport() { mRegisteredTransports.fetch_add(1, std::memory_order_relaxed); }

    // The delay in force for host writes, in ticks: the larger of the two.
    uint32_t throttleTicks() const;

    bool isPackReady() const { return mPackReady.load(std::memory_order_acquire); }
    bool isMediaReady() const { return mMediaReady.load(std::memory_order_acquire); }
    void setMediaReady(bool ready) { mMediaReady.store(ready, std::memory_order_release); }

    // An eSATA host link is up (true also when the kernel cannot tell).
    bool isEsataUp();

    void stateShow(std::ostream& out);
    void Dump(std::ostream& out, bool verbose);
    void statsShow(std::ostream& out);
    void statsClear(std::ostream& out);
    void PerfInfo(std::ostream& out, bool brief, bool clear);
    // ---- end of request manager ----

    // One message to the debug stream under the host path's module name "iosched".
    static void debugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Copies the device's serial number text into buffer (at most size bytes,
    // NUL-terminated). InternalError when the kernel gives none (the buffer
    // then holds an empty text); BufferTooSmall for no buffer or a size below 1.
    StatusCode getSerialNumber(char* buffer, int size);
    // Whether the backup battery was on at boot; state is written either way.
    StatusCode getBattBootState(bool& state);

    // ---- request manager state ----
    // Further writes over 8 blocks that staging answers Success and drops
    // ("hrm.corruptWrite", a test hook).
    std::atomic<int32_t> mCorruptWriteCount{0};
    std::atomic<bool> mInitialised{false};
    // LUNs published; host reads and writes may be staged.
    std::atomic<bool> mPackReady{false};
    // Host data commands may flow; the fast path polls it.
    std::atomic<bool> mMediaReady{false};
    // "down" (reads and writes) and "mgmtDown" (management).
    MSG_Q_ID mRequestQ = nullptr;
    MSG_Q_ID mUpQ = nullptr;  // never made
    MSG_Q_ID mMgmtQ = nullptr;
    uint32_t mUpId = 0;       // never set
    // ---- end of request manager state ----

    // ---- LUN limits ----
    // The highest LUN number in use (0 when only LUN 0 exists); read without
    // a call. Restored from the "HRM-Z0IT" record by LoadDiskPack, moved by
    // createLun and deleteLun.
    uint8_t mMaxLun = 0;
    // ---- end of LUN limits ----

    // ---- LUN creation and deletion (HRManagerLuns.cpp) ----
    // The record's zone-0 entry: its first sector holds the max LUN and the
    // pending deferred creates.
    static constexpr unsigned long LunRecordId = 6;
    static constexpr uint32_t LunRecordVersion = 1;
    static constexpr uint32_t LunRecordLength = 8192;
    // Room in the sector for pending creates (bytes 16 to 511).
    static constexpr uint32_t MaxPendingLunCreates = 62;
    // The largest maximum LBA a LUN may have: 16 TiB of sectors.
    static constexpr uint64_t LargestMaxLba = 1ull << 35;

    // A LUN of maximum LBA maxLba (0: the pack's default) made now and shown
    // to the host; the CAT lookup table's status (InternalError when too big).
    // markChange: the change counts as a LUN change of the loaded pack.
    // uniqueId 0: the lookup table allocates the next one.
    StatusCode createLun(uint64_t maxLba, bool markChange, uint16_t uniqueId);
    // A create recorded in the record, to be made later; the next load drops
    // it. InternalError when too big, when the list is full, or when a record
    // exists but no pack is ready.
    StatusCode createLunDeferred(uint64_t maxLba);
    // The LUN taken out of the CAT lookup table; the max LUN lowered past the
    // numbers left without a LUN. The lookup table's status.
    StatusCode deleteLun(uint32_t lun, uint16_t uniqueId);
    // The LUN made in the CAT lookup table under iot, the max LUN raised to
    // it (raised: it rose; the record is the caller's); the lookup table's
    // status, a failure posted after caller's text.
    StatusCode makeLun(unsigned long& newLun, uint64_t maxLba, uint16_t uniqueId, IOTracker& iot, bool& raised,
                       const char* caller);
    // The max LUN written into the record under iot; the pending list kept
    // less its first dequeue entries. On failure the record's entry is erased.
    StatusCode saveMaxLun(IOTracker& iot, uint32_t dequeue = 0);
    // The record rewritten with the max LUN and no pending creates.
    void clearPendingLunCreates();
    // The maximum LBA createLun and the default LUN use: within 135 blocks
    // below 2^31 or 2^32 moved down by 136 blocks, all else unchanged.
    static uint64_t lunSizeMoveDown(uint64_t maxLba);
    // "createLun", "createLunDeferred" (one handler, told apart by argv[0])
    // and "deleteLun"; registered by Initialize.
    static int createLunCommandHandler(int argc, char** argv, std::ostream& out);
    static int deleteLunCommandHandler(int argc, char** argv, std::ostream& out);
    // A pack without the record gets LUN 0 of the default size at its load.
    // The map's own tests clear it, to find on a pack only the LUNs they make:
    // a pack without the record then only has its LUNs 0 to the max LUN announced.
    bool defaultLunAtLoad = true;
    // ---- end of LUN creation and deletion ----

    // Host write throttling, in clock ticks: the delay in force is the larger of
    // the two. Each has one writer: the disk utilisation daemon sets the non-CM
    // ticks, the cluster manager the CM ticks; the host paths read them.
    std::atomic<uint32_t> mNonCMThrottleTicks{0};
    std::atomic<uint32_t> mCMThrottleTicks{0};

    // ---- transports ----
    std::atomic<uint32_t> mTransportsUp{0};
    std::atomic<uint32_t> mRegisteredTransports{0};
    // ---- end of transports ----

    // ---- host activity ----
    // Grows by one for every host request queued; the zone scrub reads it
    // without a lock to see whether the host is busy.
    std::atomic<uint32_t> IOCount{0};

    // ---- timings, filled by the transport and the J1 tags ----
    PerfAccumulator writeClientReqPerfAccumulator1;  // writes until journalled
    PerfAccumulator writeClientReqPerfAccumulator2;  // writes until on disk
    PerfAccumulator readClientReqPerfAccumulator;
    PerfAccumulator mgmtClientReqPerfAccumulator;
    PerfAccumulator j1FlushPerfAccumulator;

private:
    HRManager() = default;
    virtual ~HRManager() = default;
};

#endif
