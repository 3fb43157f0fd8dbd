#ifndef OVU_MGMT_HAMANAGER_H
#define OVU_MGMT_HAMANAGER_H

// The management server: the "tMgmt" thread that answers the host management
// application's requests, its pool of reply blocks, the saved state it keeps
// in zone-0 entry 14 (mgmt/HAMSavedState.h), the per-LUN cache the host
// request manager keeps up to date, and the flags the pages and system
// operations share.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/StatusCode.h"
#include "util/EventManager.h"
#include "util/ManagerBase.h"
#include "util/Statistics.h"

struct ClientRequest;
class DataStore;
class MemoryPool;
class Diagnostics;
class Firmware;
class DebugProxy;

class HAManager : public ManagerBase
{
public:
    static HAManager* GetInstance();

    // ---- lifecycle ----
    // Creates the reply pool, starts "tMgmt", registers doRebuild and reads
    // the settings; InitFailed when the thread cannot run (the other steps
    // still run). A second call reads the settings again; the pool, the
    // thread and the handler stay as they are.
    StatusCode Initialize() override;
    // Loads the saved state; Success whatever the load found.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;
    // LoadDiskPack calls so far; for tests.
    uint32_t loadCalls() const { return mLoadCalls.load(); }
    // ---- end of lifecycle ----

    // The offset of local time from GMT as "+1h0m" or "-5h30m", no line end.
    void PrintGMTOffset();
    // Sets *name to the name of the platform this firmware is built for.
    StatusCode GetPlatformName(char const** name) const;
    StatusCode GetPlatformType(uint32_t& type) const;

    int16_t GetGMTOffset() const { return gmtOffset.load(std::memory_order_relaxed); }
    void SetGMTOffset(int16_t minutes) { gmtOffset.store(minutes, std::memory_order_relaxed); }

    // eRebuild: a datum with bit 0x8000 says a rebuild started, any other that it ended.
    static void doRebuild(EVENT_TYPE type, void* object, unsigned long datum, void* datumAsPointer);

    std::ostream& Dump(std::ostream& out, bool verbose) const;
    static void HAManagerDiags(std::ostream& out);

    // ---- management requests ----
    // One request as "tMgmt" serves it: decodes the command block and runs
    // its handler; the status, also stored as the request's.
    StatusCode ProcessMgmtReq(ClientRequest& request);
    StatusCode modeSense(ClientRequest& request, const uint8_t* cdb);
    StatusCode modeSelect(ClientRequest& request, const uint8_t* cdb);
    StatusCode vendorUnique(ClientRequest& request, const uint8_t* cdb);
    StatusCode systemOperation(ClientRequest& request, const uint8_t* cdb);
    StatusCode snapshotOperation(ClientRequest& request, const uint8_t* cdb);

    // The information pages (mgmt/HAManagerPages.cpp).
    StatusCode GetConfigInfo(ClientRequest& request, const uint8_t* cdb);
    StatusCode GetCapacityInfo(ClientRequest& request, const uint8_t* cdb);
    StatusCode GetSystemInfo(ClientRequest& request, const uint8_t* cdb);
    StatusCode GetProtocolVersion(ClientRequest& request, const uint8_t* cdb);
    StatusCode GetFirmwareInfo(ClientRequest& request, const uint8_t* cdb);
    StatusCode GetInterfaceInfo(ClientRequest& request, const uint8_t* cdb);
    // The iSCSI access pages (mgmt/HAManagerIscsiPages.cpp).
    StatusCode SetCHAPPassword(ClientRequest& request, const uint8_t* cdb);
    StatusCode SetSingleInitiator(ClientRequest& request, const uint8_t* cdb);
    StatusCode SetAdminAccount(ClientRequest& request, const uint8_t* cdb);
    StatusCode AdminLogin(ClientRequest& request, const uint8_t* cdb);

    // Slots, status, disk-pack records and slot power (mgmt/HAManagerPagesSlots.cpp).
    StatusCode GetSlotInfo(ClientRequest& request, const uint8_t* cdb);
    StatusCode GetStatusInfo(ClientRequest& request, const uint8_t* cdb);
    StatusCode GetDiskPackInfo(ClientRequest& request, const uint8_t* cdb);
    StatusCode DiskOp(ClientRequest& request, const uint8_t* cdb);
    // The LUN pages (mgmt/HAManagerPagesLuns.cpp).
    StatusCode GetLunInfo(ClientRequest& request, const uint8_t* cdb);
    StatusCode GetLunInfo2(ClientRequest& request, const uint8_t* cdb);
    StatusCode GetLunIdentity(ClientRequest& request, const uint8_t* cdb);
    StatusCode setPerLunCapacity(ClientRequest& request, const uint8_t* cdb);
    StatusCode volumeNameUpdate(ClientRequest& request, const uint8_t* cdb);
    // The option pages and the system information setting
    // (mgmt/HAManagerPagesOptions.cpp).
    StatusCode GetOptions(ClientRequest& request, const uint8_t* cdb);
    StatusCode SetOptions(ClientRequest& request, const uint8_t* cdb);
    StatusCode GetOptions2(ClientRequest& request, const uint8_t* cdb);
    StatusCode SetOptions2(ClientRequest& request, const uint8_t* cdb);
    StatusCode SetSystemInfo(ClientRequest& request, const uint8_t* cdb);

    // Request timings: all requests, then the status, capacity, system, slot,
    // configuration and disk-pack pages. "perf ham" prints or clears them.
    enum Timing : uint32_t { AllRequests, StatusPage, CapacityPage, SystemPage, SlotPage, ConfigPage, DiskPackPage,
                             TimingCount };
    void PerfInfo(std::ostream& out, bool brief, bool reset);
    // The timing of a sense page's code, or TimingCount for one without.
    static Timing pageTiming(uint8_t code);
    PerfAccumulator requestTimings[TimingCount];
    // Set the first time the host sets the clock.
    std::atomic<bool> hostTimeSet{false};

    // A reply of `length` bytes in whole blocks of the pool, attached to the
    // request's reply window, zeroed; its first byte. The residual is the
    // caller's to set.
    uint8_t* takeReplyBlocks(ClientRequest& request, uint32_t length);
    DataStore* takeReplyStore(ClientRequest& request, uint32_t length);
    // The operation's name for a system operation id; null for an id no
    // operation has.
    static const char* systemOperationName(uint8_t id);
    // routine(argument) on a task of its own, delaySeconds from now (a
    // one-shot timer); the timer's id through *timer. Failures are traced only.
    static void scheduleOperation(uint32_t delaySeconds, void (*routine)(int), uint32_t argument, int* timer);
    // Timer routines: a safe reboot; a reboot without standby after a factory reset.
    static void Reboot(int);
    [[noreturn]] static void ClearDiskReboot(int);
    // ---- end of management requests ----

    // ---- saved state (mgmt/HAManagerSavedState.cpp) ----
    // Makes sure entry 14 exists and is sound, with its state sector in
    // stateBlock; DiskPackNotLoaded without a pack, a read's failure as it came.
    StatusCode openZone0();
    // (Re)creates entry 14 with a default state sector and a zeroed data store.
    StatusCode createZone0();
    // Writes the state sector from the members; failures are traced only.
    void saveState();
    // Takes the members from the state sector; failures are traced only.
    void loadSavedState();
    void SetSpindownTime(uint32_t seconds);
    // ---- end of saved state ----

    // ---- the per-LUN cache ----
    class HamCache
    {
    public:
        static constexpr uint32_t MaxLuns = 16;
        static constexpr uint32_t VolumeNameBytes = 128;
        struct Entry
        {
            std::atomic<uint64_t> maxLBA{0};
            std::atomic<uint64_t> usedCapacity{0};
            std::atomic<uint32_t> timeCapSet{0};
            char* volumeName = nullptr;  // 128 bytes when set
            std::atomic<uint8_t> login{0};
        };

        ~HamCache();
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
        uint32_t maxLunUsed() const { return mMaxLunUsed.load(std::memory_order_relaxed); }
        const Entry& entry(uint32_t lun) const { return mEntry[lun]; }
        Entry& entry(uint32_t lun) { return mEntry[lun]; }
        // The LUN's volume-name buffer, made on first use; null when it cannot be.
        char* volumeNameBuffer(uint32_t lun);
        // The host's used capacity of a LUN, stamped with the time.
        void setUsedCapacity(uint32_t lun, uint64_t bytes);
        // Forgets what createLun, deleteLun and the capacity pages left; for tests.
        void reset();

    private:
        std::atomic<uint32_t> mMaxLunUsed{0};
        Entry mEntry[MaxLuns];
        mutable std::mutex mCallsLock;
        std::vector<Call> mCalls;
    };
    // ---- end of the per-LUN cache ----

    // ---- members shared by the pages, the operations and other managers ----
    std::atomic<bool> initialized{false};
    // Set while a relayout after a disk loss runs ("rebuilding").
    std::atomic<bool> mRebuildInProgress{false};
    std::atomic<bool> firmwareInstalled{false};
    // Set by the host's system operations: the next link down powers off, or
    // (after a firmware install) reboots, instead of standing by.
    std::atomic<bool> rebootOnLinkDown{false};
    // The host link is forbidden once the current answer has left.
    std::atomic<bool> linkResetAfterReply{false};
    std::atomic<bool> powerOffOnLinkDown{false};
    std::atomic<bool> bEncryptDiag{true};
    std::atomic<bool> packLoaded{false};
    int registerFd = -1;
    // The last timer scheduleOperation armed; kept only.
    int operationTimer = 0;
    // Extra seconds before each management answer; set by the console.
    std::atomic<uint32_t> requestDelay{0};
    MemoryPool* replyPool = nullptr;
    char defaultSystemName[33] = {};
    // Automatic LUN creation ("autoLunCreate"), kept in the saved state.
    std::atomic<bool> mAutoLunCreate{true};
    // Set every 30 s by the utilisation daemon ("refresh").
    std::atomic<bool> mRefresh{true};
    std::atomic<bool> skipRefresh{false};
    std::atomic<uint32_t> dataStoreSectors{0};
    std::atomic<int16_t> gmtOffset{0};
    HamCache hamCache;
    // The settings as Initialize read them.
    std::atomic<uint32_t> demoMode{0};
    std::atomic<uint32_t> scaleFactor{1};
    std::atomic<uint32_t> readOnly{0};

    // The transfers that span requests (mgmt/HAMUploads.h): made by their first
    // request, the uploads kept for the process's life, the remote console's
    // proxy for one exchange.
    std::unique_ptr<Diagnostics> diagnosticsUpload;
    std::unique_ptr<Firmware> firmwareUpload;
    std::unique_ptr<DebugProxy> debugProxy;

    static constexpr uint32_t kReplyBlockBytes = 1024;
    static constexpr uint32_t kReplyBlocks = 32;
    static constexpr int kMgmtPriority = 117;

private:
    HAManager();
    ~HAManager() override;

    StatusCode startMgmtThread();
    // The saved-state steps; the caller holds mStateLock.
    StatusCode openZone0Locked();
    StatusCode createZone0Locked();
    void saveStateLocked();

    // System operations (mgmt/HAManagerSystemOps.cpp).
    StatusCode accessGuiData(ClientRequest& request, const uint8_t* cdb, bool write);
    StatusCode nextUniqueLunId(ClientRequest& request);
    StatusCode setFlashConfig(ClientRequest& request);
    StatusCode factoryReset();
    StatusCode resizeLuns(uint32_t tebibytes);
    // The remote console operations (mgmt/HAManagerRemote.cpp).
    StatusCode lockedDiagnostics(ClientRequest& request, const uint8_t* cdb);
    StatusCode runOvuCommand(ClientRequest& request, const uint8_t* cdb);
    // Opens a proxy and sends it line; its failure code, the proxy discarded.
    StatusCode openProxy(const char* line, const char* initFailure, bool console);
    void closeProxy();
    // The marker that has the next start clear the pack; false when it cannot be made.
    static bool createFormatOnStart();

    std::mutex lHAMLock;  // held by Initialize
    std::atomic<int> mMgmtThread{0};
    std::atomic<uint32_t> mLoadCalls{0};
    bool mRebuildHandlerAdded = false;

    // Guards the saved state: stateBlock, the admin account and the record
    // on the disks, and the pack's presence for the data store's accesses.
    // Held around each of openZone0, createZone0, saveState, loadSavedState,
    // a data-store access and the unload: the console's spindown change may
    // run while "tMgmt" saves. Nothing taken under it comes back here.
    mutable std::mutex mStateLock;
    char adminUser[81] = {};
    char adminPassword[81] = {};
    uint8_t stateBlock[512] = {};

public:
    // Read-outs for the dump and the tests.
    std::string adminUserName() const;
    bool adminPasswordSet() const;
    std::string adminPasswordField() const;
};

#endif
