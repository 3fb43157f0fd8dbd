#include "mgmt/HAManager.h"
#include "mgmt/AsyncWorker.h"

#include <cstdio>
#include <cstring>
#include <ostream>

#include "buffers/SharedMemoryPool.h"
#include "disk/DiskPowerMgr.h"
#include "host/HRManager.h"
#include "mgmt/HAMTraces.h"
#include "mgmt/HAMUploads.h"
#include "mgmt/LunInfoManager.h"
#include "platform/FlashConfigData.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "util/Assert.h"
#include "util/DiagnosticHandler.h"

namespace {

// Platform names by platform type; the firmware is built for type 3.
constexpr const char* kFirmwareTargets[] = {"Kestrun", "Pelinor", "Quarvell", "Vorlix", "Ombrelan", "Sarn", "Cindral"};
constexpr unsigned kPlatformType = 3;

DiagnosticHandler HAManagerDiagnosticsHandler(HAManager::HAManagerDiags, "HAManager", 55);

// A duration in its largest whole unit: "15Mins", "3Secs", "0us".
void printDuration(std::ostream& out, uint64_t micros)
{
    struct Unit {
        uint64_t us;
        const char* name;
    };
    static constexpr Unit units[] = {{86400000000ull, "Days"}, {3600000000ull, "Hrs"}, {60000000ull, "Mins"},
                                     {1000000ull, "Secs"},     {1000ull, "ms"}};
    for (const Unit& u : units)
        if (micros >= u.us) {
            out << micros / u.us << u.name;
            return;
        }
    out << micros << "us";
}

// Bytes in binary units with two decimals: "1.50 KiB" (no blank), "512B".
void printHuman(std::ostream& out, uint64_t bytes)
{
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "XiB"};
    uint64_t whole = bytes;
    uint64_t remainder = 0;
    unsigned divisions = 0;
    while (whole >= 1024 && divisions < 6) {
        remainder = whole % 1024;
        whole /= 1024;
        ++divisions;
    }
    out << whole;
    if (divisions > 0) {
        char hundredths[4];
        std::snprintf(hundredths, sizeof hundredths, "%02u", unsigned(remainder * 100 / 1024));
        out << "." << hundredths;
    }
    out << units[divisions];
}

} // namespace

HAManager* HAManager::GetInstance()
{
    static HAManager instance;
    return &instance;
}

HAManager::HAManager() = default;
HAManager::~HAManager() = default;

void HAManager::PrintGMTOffset()
{
    // The sign is printed apart from the hours, so that offsets under an hour
    // west of GMT ("-0h30m") keep it.
    const int offset = GetGMTOffset();
    const int magnitude = offset < 0 ? -offset : offset;
    std::printf("%s%dh%um", offset < 0 ? "-" : "+", magnitude / 60, static_cast<unsigned>(magnitude % 60));
}

StatusCode HAManager::GetPlatformName(char const** name) const
{
    if (name)
        *name = kFirmwareTargets[kPlatformType];
    return StatusCode::Success;
}

StatusCode HAManager::GetPlatformType(uint32_t& type) const
{
    type = kPlatformType;
    return StatusCode::Success;
}

StatusCode HAManager::Initialize()
{
    std::lock_guard<std::mutex> hold(lHAMLock);
    StatusCode result = StatusCode::Success;
    // Everything "tMgmt" reads is in place before it starts; a second call
    // changes only atomics under a running thread.
    if (defaultSystemName[0] == 0)
        std::memcpy(defaultSystemName, "Zenta", 6);
    FlashConfigData* settings = FlashConfigData::GetInstance();
    uint32_t encrypt = 1;
    settings->GetValueUint32(FlashConfigData::EncryptDiag, encrypt);
    bEncryptDiag.store(encrypt == 1);
    tracef(hostAppTraceVRBLFlow, "HAM: bEncryptDiag = %d\n", encrypt == 1 ? 1 : 0);
    uint32_t demo = 0, scale = 1, readOnlySetting = 0;
    settings->GetValueUint32(FlashConfigData::DemoMode, demo);
    settings->GetValueUint32(FlashConfigData::ScaleFactor, scale);
    settings->GetValueUint32(FlashConfigData::ReadOnly, readOnlySetting);
    demoMode.store(demo);
    scaleFactor.store(scale);
    readOnly.store(readOnlySetting);
    if (registerFd < 0)
        registerFd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    if (replyPool == nullptr)
        replyPool = new SharedMemoryPool("/mgmtpool", "HAM", kReplyBlocks, kReplyBlockBytes);
    if (startMgmtThread() != StatusCode::Success)
        result = StatusCode::InitFailed;
    if (tMgmtAsyncWorker.Initialize() != StatusCode::Success)
        result = StatusCode::InitFailed;
    if (!mRebuildHandlerAdded) {
        mRebuildHandlerAdded = true;
        EventManager::GetInstance()->AddHandlerEnd(eRebuild, this, doRebuild);
    }
    if (result == StatusCode::Success)
        initialized.store(true);
    requestDelay.store(0);
    return result;
}

StatusCode HAManager::LoadDiskPack()
{
    mLoadCalls.fetch_add(1);
    // The records first: the pages that use them wait for packLoaded. A
    // failure leaves them unusable, their LUNs hidden, and is traced by the table.
    LunInfoManager::GetInstance().LoadTable();
    packLoaded.store(true);
    loadSavedState();
    return StatusCode::Success;
}

StatusCode HAManager::UnloadDiskPack()
{
    // Waits for a data-store access under way: the zone cache goes after us.
    std::lock_guard<std::mutex> g(mStateLock);
    packLoaded.store(false);
    LunInfoManager::GetInstance().UnloadTable();
    return StatusCode::Success;
}

void HAManager::doRebuild(EVENT_TYPE, void* object, unsigned long datum, void*)
{
    HAManager* self = object ? static_cast<HAManager*>(object) : GetInstance();
    self->mRebuildInProgress.store((datum & 0x8000) != 0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// The per-LUN cache

HAManager::HamCache::~HamCache()
{
    for (Entry& e : mEntry)
        delete[] e.volumeName;
}

void HAManager::HamCache::login(uint32_t lun)
{
    if (InLabMode()) {
        OVU_ASSERT(lun <= MaxLuns);
        OVU_ASSERT(lun <= maxLunUsed());
    }
    if (lun < MaxLuns)
        mEntry[lun].login.store(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(mCallsLock);
    mCalls.push_back({lun, true});
}

void HAManager::HamCache::logout(uint32_t lun)
{
    if (InLabMode()) {
        OVU_ASSERT(lun <= MaxLuns);
        OVU_ASSERT(lun <= maxLunUsed());
    }
    if (lun < MaxLuns)
        mEntry[lun].login.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(mCallsLock);
    mCalls.push_back({lun, false});
}

bool HAManager::HamCache::isLoggedIn(uint32_t lun) const
{
    return lun < MaxLuns && mEntry[lun].login.load(std::memory_order_relaxed) != 0;
}

std::vector<HAManager::HamCache::Call> HAManager::HamCache::calls() const
{
    std::lock_guard<std::mutex> g(mCallsLock);
    return mCalls;
}

void HAManager::HamCache::clearCalls()
{
    std::lock_guard<std::mutex> g(mCallsLock);
    mCalls.clear();
}

// Callers pass LUN numbers below 16 only; a larger one is ignored rather
// than written past the table.
void HAManager::HamCache::createLun(uint32_t lun, uint64_t maxLba)
{
    if (lun >= MaxLuns)
        return;
    Entry& e = mEntry[lun];
    if (InLabMode())
        OVU_ASSERT((uint64_t)e.maxLBA.load() == 0);
    e.timeCapSet.store(0);
    e.maxLBA.store(maxLba);
    e.login.store(0);
    if (lun > mMaxLunUsed.load())
        mMaxLunUsed.store(lun);
}

void HAManager::HamCache::deleteLun(uint32_t lun)
{
    if (lun >= MaxLuns)
        return;
    Entry& e = mEntry[lun];
    if (InLabMode())
        OVU_ASSERT((uint64_t)e.maxLBA.load() != 0);
    e.maxLBA.store(0);
    e.timeCapSet.store(0);
    e.login.store(0);
    const uint32_t count = HRManager::GetInstance()->mMaxLun;
    if (count < mMaxLunUsed.load())
        mMaxLunUsed.store(count);
}

uint64_t HAManager::HamCache::lunMaxLba(uint32_t lun) const
{
    return lun < MaxLuns ? mEntry[lun].maxLBA.load(std::memory_order_relaxed) : 0;
}

void HAManager::HamCache::setUsedCapacity(uint32_t lun, uint64_t bytes)
{
    if (lun >= MaxLuns)
        return;
    mEntry[lun].usedCapacity.store(bytes);
    mEntry[lun].timeCapSet.store(static_cast<uint32_t>(getTimeSecond()));
}

void HAManager::HamCache::reset()
{
    for (Entry& e : mEntry) {
        e.maxLBA.store(0);
        e.usedCapacity.store(0);
        e.timeCapSet.store(0);
        e.login.store(0);
    }
    mMaxLunUsed.store(0);
}

// ---------------------------------------------------------------------------
// The dump

std::string HAManager::adminUserName() const
{
    std::lock_guard<std::mutex> g(mStateLock);
    return std::string(adminUser, strnlen(adminUser, 80));
}

bool HAManager::adminPasswordSet() const
{
    std::lock_guard<std::mutex> g(mStateLock);
    return adminPassword[0] != 0;
}

std::string HAManager::adminPasswordField() const
{
    std::lock_guard<std::mutex> g(mStateLock);
    return std::string(adminPassword, strnlen(adminPassword, 80));
}

std::ostream& HAManager::Dump(std::ostream& out, bool) const
{
    if (replyPool != nullptr)
        out << *replyPool;
    int formatStatus = 0;
    tMgmtAsyncWorker.GetFormatCommandStatus(formatStatus);
    out << "formatFat32CommandStatus: " << formatStatus << "\n";
    out << "requestDelay:             " << requestDelay.load() << "\n";
    out << "autoLunCreate:            " << (mAutoLunCreate.load() ? 1 : 0) << "\n";
    out << "Host app data store:      " << dataStoreSectors.load() << " sectors\n";
    const uint64_t standbyTicks = uint64_t(DiskPowerManager::GetInstance()->GetTimeToStandby());
    out << "Disk spindown delay:      ";
    printDuration(out, standbyTicks * 1000000ull / uint64_t(sysClkRateGet()));
    out << "\n";
    out << "Admin username:           '" << adminUserName() << "'\n";
    out << "Admin password:           " << (adminPasswordSet() ? "(set)" : "(none)") << "\n";
    out << "\nHAM cache\n=========\n";
    out << "refresh      = " << (mRefresh.load() ? 1 : 0) << "\n";
    out << "skip refresh = " << (skipRefresh.load() ? 1 : 0) << "\n";
    const uint32_t maxLun = hamCache.maxLunUsed();
    out << "maxLunUsed   = " << maxLun << "\n";
    const uint64_t now = getTimeSecond();
    for (uint32_t lun = 0; lun <= maxLun && lun < HamCache::MaxLuns; ++lun) {
        const HamCache::Entry& e = hamCache.entry(lun);
        const uint64_t maxLba = e.maxLBA.load();
        const uint64_t used = e.usedCapacity.load();
        const uint32_t capSet = e.timeCapSet.load();
        out << "LUN            : " << lun << "\n";
        out << "  maxLBA       : " << maxLba << " (";
        printHuman(out, maxLba * 512);
        out << ")\n";
        out << "  usedCapacity : " << used << " (";
        printHuman(out, used);
        out << ")\n";
        out << "  timeCapSet   : " << capSet << " (~";
        printDuration(out, (now > capSet ? now - capSet : 0) * 1000000ull);
        out << " ago)\n";
        out << "  login        : " << (e.login.load() ? "TRUE" : "FALSE") << "\n";
        out << "  volume name  : [";
        if (e.volumeName != nullptr)
            for (uint32_t i = 0; i < HamCache::VolumeNameBytes; ++i)
                if (e.volumeName[i] >= 0x20 && e.volumeName[i] < 0x7F)
                    out << e.volumeName[i];
        out << "]\n";
    }
    return out;
}

void HAManager::HAManagerDiags(std::ostream& out)
{
    out << "These are the diags for the HAManager" << std::endl;
    GetInstance()->Dump(out, true);
}
