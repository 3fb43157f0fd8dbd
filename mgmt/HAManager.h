#ifndef OVU_MGMT_HAMANAGER_H
#define OVU_MGMT_HAMANAGER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "include/StatusCode.h"
#include "util/CountedPackLoad.h"
#include "util/EventManager.h"

struct ClientRequest;

// The management protocol manager singleton. So far only the time-zone offset
// that the fatal assertion report prints and the platform's name.
class HAManager : public CountedPackLoad
{
public:
    static HAManager* GetInstance();

    HAManager(const HAManager&) = delete;
    HAManager& operator=(const HAManager&) = delete;

    // The offset of local time from GMT as "+1h0m" or "-5h30m", no line end.
    void PrintGMTOffset();

    // Sets *name to the name of the platform this firmware is built for.
    StatusCode GetPlatformName(char const** name) const;

    int16_t GetGMTOffset() const { return m_gmtOffsetMinutes; }
    void SetGMTOffset(int16_t minutes) { m_gmtOffsetMinutes = minutes; }

    // ---- start-up ----
    // Registers doRebuild for eRebuild and starts "tMgmt", once each;
    // InitFailed when the thread cannot run.
    StatusCode Initialize();
    // ---- end of start-up ----

    // ---- rebuild flag ----
    // eRebuild: a datum with bit 0x8000 says a rebuild started, any other that it ended.
    static void doRebuild(EVENT_TYPE type, void* object, unsigned long datum, void* datumAsPointer);
    // Set while a relayout after a disk loss runs; read without a call.
    std::atomic<bool> mRebuildInProgress{false};
    // ---- end of rebuild flag ----

    // ---- link-down requests ----
    // Set by the host's system operations: the next link down powers off, or
    // (after a firmware install) reboots, instead of standing by.
    std::atomic<bool> powerOffOnLinkDown{false};
    std::atomic<bool> rebootOnLinkDown{false};
    // ---- end of link-down requests ----

    // ---- management requests and the LUN cache ----
    // The management protocol's per-LUN cache; the transport keeps the login
    // flags as the host logs in and out.
    class HamCache
    {
    public:
        static constexpr uint32_t MaxLuns = 16;
        void login(uint32_t lun);
        void logout(uint32_t lun);
        bool isLoggedIn(uint32_t lun) const;
        // login and logout calls, oldest first, as (lun, true for a login).
        struct Call
        {
            uint32_t lun;
            bool login;
        };
        std::vector<Call> calls() const;
        void clearCalls();
        // The LUNs the host request manager made known, by maximum LBA; 0
        // for a number without a LUN.
        void createLun(uint32_t lun, uint64_t maxLba);
        void deleteLun(uint32_t lun);
        uint64_t lunMaxLba(uint32_t lun) const;

    private:
        std::atomic<uint64_t> mMaxLba[MaxLuns] = {};
        std::atomic<uint8_t> mLogin[MaxLuns] = {};
        mutable std::mutex mCallsLock;
        std::vector<Call> mCalls;
    };
    HamCache hamCache;

    // ---- options the utilisation daemon reads and sets ----
    // The automatic LUN creation option ("autoLunCreate").
    std::atomic<bool> mAutoLunCreate{false};
    // Set every 30 s by the daemon ("refresh").
    std::atomic<bool> mRefresh{false};
    // ---- end of daemon options ----

    // Starts "tMgmt" once the request manager's management queue exists: it
    // answers every management request in turn. InitFailed when the queue is
    // missing or the thread cannot be made; Success when it runs already.
    StatusCode StartMgmtThread();
    // One management request as "tMgmt" serves it: decodes the command block
    // (the first block of the request's write data) and runs its handler; the
    // status to answer with. No page or operation has a handler yet: pages
    // answer UnknownMgmtSubpage, system operations and unknown commands
    // UnknownScsiRequest, each with no reply data.
    StatusCode ProcessMgmtReq(ClientRequest& request);
    // The second level of the decoding, by command byte.
    StatusCode modeSense(ClientRequest& request, const uint8_t* cdb);
    StatusCode modeSelect(ClientRequest& request, const uint8_t* cdb);
    StatusCode vendorUnique(ClientRequest& request, const uint8_t* cdb);
    StatusCode systemOperation(ClientRequest& request, const uint8_t* cdb);
    StatusCode snapshotOperation(ClientRequest& request, const uint8_t* cdb);
    // ---- end of management requests and the LUN cache ----

private:
    HAManager() = default;
    ~HAManager() = default;

    int16_t m_gmtOffsetMinutes = 0;  // as configured by the management host
    bool m_rebuildHandlerAdded = false;
    std::atomic<int> mMgmtThread{0};
};

#endif
