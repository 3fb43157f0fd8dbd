// The iSCSI access pages: a LUN's CHAP secret and single-initiator mode,
// the administrator account and the check of its credentials. The host's
// data is in the block after the command block; credentials come scrambled
// (include/CredentialScramble.h), and no trace shows a secret or password.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "buffers/DataStore.h"
#include "host/HostRequest.h"
#include "include/CredentialScramble.h"
#include "mgmt/HAManager.h"
#include "mgmt/HAMSavedState.h"
#include "mgmt/HAMTraces.h"
#include "mgmt/LunInfoManager.h"
#include "mgmt/RequestParams.h"
#include "platform/FlashConfigData.h"

namespace {

constexpr uint32_t kChapPageBytes = 23;
constexpr uint32_t kSinglePageBytes = 7;
constexpr uint32_t kAccountPageBytes = 167;
constexpr uint32_t kSecretAt = 6;
constexpr uint32_t kUserAt = 5;
constexpr uint32_t kPasswordAt = 86;
constexpr uint32_t kFieldBytes = hamstate::FieldBytes;
constexpr uint8_t kFirstLun = 1;
constexpr uint8_t kLastLun = 15;

// The page's bytes; false when the host sent fewer than the page's layout.
bool pageData(ClientRequest& request, uint32_t bytes, std::vector<uint8_t>& out)
{
    if (!mgmtparams::gather(request, bytes, out))
        return false;
    out.resize(bytes);
    return true;
}

// Credentials are wiped from our copy once used.
struct Wiped
{
    std::vector<uint8_t> bytes;
    ~Wiped() { std::fill(bytes.begin(), bytes.end(), 0); }
};

scramble::Key scrambleKey()
{
    scramble::Key k = scramble::DefaultKey;
    FlashConfigData* settings = FlashConfigData::GetInstance();
    for (unsigned w = 0; w < 4; ++w) {
        uint32_t v = scramble::maskWord(k, w);
        settings->GetValueUint32(scramble::MaskSetting[w], v);
        scramble::setMaskWord(k, w, v);
    }
    auto byteSetting = [&](const char* name, uint8_t& b) {
        uint32_t v = b;
        settings->GetValueUint32(name, v);
        b = uint8_t(v);
    };
    byteSetting(scramble::SeedSetting, k.seed);
    byteSetting(scramble::MultiplierSetting, k.multiplier);
    byteSetting(scramble::IncrementSetting, k.increment);
    return k;
}

// A NUL-terminated field of the page of at most max characters.
std::string fieldText(const uint8_t* at, size_t max)
{
    return std::string(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), max));
}

// The user name and password of an account or login page, unscrambled.
void accountFields(std::vector<uint8_t>& d, std::string& user, std::string& password)
{
    const scramble::Key k = scrambleKey();
    scramble::applyKeystream(&d[kUserAt], kFieldBytes, k);
    scramble::applyKeystream(&d[kPasswordAt], kFieldBytes, k);
    d[kUserAt + kFieldBytes - 1] = 0;
    d[kPasswordAt + kFieldBytes - 1] = 0;
    user = fieldText(&d[kUserAt], kFieldBytes - 1);
    password = fieldText(&d[kPasswordAt], kFieldBytes - 1);
}

void wipe(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

// The LUN's record read, changed and written back, its secret wiped from our copy.
template <class Change> StatusCode updateRecord(const char* page, uint8_t lun, Change change)
{
    LunInfoManager& lim = LunInfoManager::GetInstance();
    LunInfoRecord record{};
    StatusCode rc = lim.ReadRecord(lun, record);
    if (rc != StatusCode::Success) {
        HAM_ERROR("%s: unable to read LunInfoManger record for LUN %u Status=%s", page, unsigned(lun), rc.Dump().c_str());
        return rc;
    }
    change(record);
    rc = lim.WriteRecord(lun, record);
    std::memset(record.chapPassword, 0, sizeof record.chapPassword);
    if (rc != StatusCode::Success)
        HAM_ERROR("%s: unable to write updated LunInfoManger record for LUN %u Status=%s", page, unsigned(lun),
                  rc.Dump().c_str());
    return rc;
}

} // namespace

StatusCode HAManager::SetCHAPPassword(ClientRequest& request, const uint8_t*)
{
    request.resid = 0;
    if (!packLoaded.load()) {
        HAM_ERROR("SetCHAPPassword: Error - DiskPack Not Loaded");
        return StatusCode::DiskPackNotLoaded;
    }
    Wiped d;
    if (!pageData(request, kChapPageBytes, d.bytes)) {
        HAM_ERROR("SetCHAPPassword: page data shorter than %u bytes", kChapPageBytes);
        return StatusCode::BadCommand;
    }
    const uint8_t lun = d.bytes[5];
    if (lun < kFirstLun || lun > kLastLun) {
        HAM_ERROR("SetCHAPPassword: Supplied LUN %u out of bounds - rejecting", unsigned(lun));
        return StatusCode::InvalidLun;
    }
    scramble::applyMask(&d.bytes[kSecretAt], scrambleKey());
    d.bytes[kSecretAt + scramble::MaskBytes] = 0;
    tracef(hostAppTraceVRBLFlow, "SetCHAPPassword: Supplied CHAP password for LUN %u\n", unsigned(lun));
    const StatusCode rc = updateRecord("SetCHAPPassword", lun, [&](LunInfoRecord& record) {
        std::memset(record.chapPassword, 0, sizeof record.chapPassword);
        std::memcpy(record.chapPassword, &d.bytes[kSecretAt],
                    strnlen(reinterpret_cast<const char*>(&d.bytes[kSecretAt]), scramble::MaskBytes));
    });
    if (rc != StatusCode::Success)
        return rc;
    tracef(hostAppTraceVRBLFlow, "SetCHAPPassword successful\n");
    return StatusCode::Success;
}

StatusCode HAManager::SetSingleInitiator(ClientRequest& request, const uint8_t*)
{
    request.resid = 0;
    if (!packLoaded.load()) {
        HAM_ERROR("SetSingleInitiator: Error - DiskPack Not Loaded");
        return StatusCode::DiskPackNotLoaded;
    }
    std::vector<uint8_t> d;
    if (!pageData(request, kSinglePageBytes, d)) {
        HAM_ERROR("SetSingleInitiator: page data shorter than %u bytes", kSinglePageBytes);
        return StatusCode::BadCommand;
    }
    if (d[4] != 1) {
        HAM_ERROR("SetSingleInitiator: Unknown message version %u - rejecting", unsigned(d[4]));
        return StatusCode::InternalError;
    }
    const uint8_t lun = d[5];
    if (lun < kFirstLun || lun > kLastLun) {
        HAM_ERROR("SetSingleInitiator: Supplied LUN %u out of bounds - rejecting", unsigned(lun));
        return StatusCode::InvalidLun;
    }
    const StatusCode rc =
        updateRecord("SetSingleInitiator", lun, [&](LunInfoRecord& record) { record.enforceSingleInitiator = d[6] != 0 ? 1 : 0; });
    if (rc != StatusCode::Success)
        return rc;
    tracef(hostAppTraceVRBLFlow, "SetSingleInitiator successful\n");
    return StatusCode::Success;
}

StatusCode HAManager::SetAdminAccount(ClientRequest& request, const uint8_t*)
{
    request.resid = 0;
    if (!packLoaded.load()) {
        HAM_ERROR("SetAdminAccount: Error - DiskPack Not Loaded");
        return StatusCode::DiskNotReady;
    }
    Wiped d;
    if (!pageData(request, kAccountPageBytes, d.bytes)) {
        HAM_ERROR("SetAdminAccount: page data shorter than %u bytes", kAccountPageBytes);
        return StatusCode::BadCommand;
    }
    std::string user, password;
    accountFields(d.bytes, user, password);
    tracef(hostAppTraceVRBLFlow, "Admin account username='%s'\n", user.c_str());
    {
        std::lock_guard<std::mutex> g(mStateLock);
        if (user.empty() && password.empty()) {
            tracef(hostAppTraceVRBLFlow, "SetAdminAccount: Clearing admin username/password\n");
            std::memset(adminUser, 0, sizeof adminUser);
            std::memset(adminPassword, 0, sizeof adminPassword);
        } else if (user.empty() || password.empty()) {
            HAM_ERROR("SetAdminAccount: Supplied admin %s is blank - rejecting", user.empty() ? "username" : "password");
            wipe(password);
            return StatusCode::Success;
        } else {
            const std::string verifier = hamstate::makeVerifier(password);
            std::memset(adminUser, 0, sizeof adminUser);
            std::memcpy(adminUser, user.data(), user.size());
            std::memset(adminPassword, 0, sizeof adminPassword);
            std::memcpy(adminPassword, verifier.data(), std::min<size_t>(verifier.size(), sizeof adminPassword - 1));
        }
        wipe(password);
        saveStateLocked();
    }
    tracef(hostAppTraceVRBLFlow, "SetAdminAccount complete\n");
    return StatusCode::Success;
}

StatusCode HAManager::AdminLogin(ClientRequest& request, const uint8_t*)
{
    request.resid = 0;
    if (!packLoaded.load()) {
        HAM_ERROR("AdminLogin: Error - DiskPack Not Loaded");
        return StatusCode::LoginFailure;
    }
    Wiped d;
    if (!pageData(request, kAccountPageBytes, d.bytes)) {
        HAM_ERROR("AdminLogin: page data shorter than %u bytes", kAccountPageBytes);
        return StatusCode::BadCommand;
    }
    std::string user, password;
    accountFields(d.bytes, user, password);
    tracef(hostAppTraceVRBLFlow, "AdminLogin: Supplied Admin account username='%s'\n", user.c_str());
    const std::string account = adminUserName();
    const std::string verifier = adminPasswordField();
    // No account: only the empty password matches the empty field.
    const bool passwordOk = verifier.empty() ? password.empty() : hamstate::verifierMatches(verifier, password);
    wipe(password);
    if (user != account) {
        HAM_ERROR("AdminLogin: Supplied admin username is incorrect - rejecting login");
        return StatusCode::LoginFailure;
    }
    if (!passwordOk) {
        HAM_ERROR("AdminLogin: Supplied admin password is incorrect - rejecting login");
        return StatusCode::LoginFailure;
    }
    tracef(hostAppTraceVRBLFlow, "AdminLogin successful\n");
    return StatusCode::Success;
}
