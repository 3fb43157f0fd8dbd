// The management server's saved state in zone-0 entry 14 (mgmt/HAMSavedState.h).

#include <cstring>
#include <random>
#include <sstream>

#include "disk/DiskPowerMgr.h"
#include "include/SystemState.h"
#include "mgmt/HAManager.h"
#include "mgmt/HAMSavedState.h"
#include "mgmt/HAMTraces.h"
#include "pack/EventLogManager.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/CRC.h"
#include "sim/platform.h"
#include "util/IOTracker.h"
#include "util/Sha256.h"

namespace hamstate {

std::string makeVerifier(const std::string& password, const uint8_t (&salt)[SaltBytes])
{
    uint8_t hash[HashBytes];
    pbkdf2Sha256(password.data(), password.size(), salt, SaltBytes, VerifierRounds, hash, HashBytes);
    std::string verifier(1, VerifierMark);
    verifier += base64Encode(salt, SaltBytes);
    verifier += '$';
    verifier += base64Encode(hash, HashBytes);
    return verifier;
}

std::string makeVerifier(const std::string& password)
{
    uint8_t salt[SaltBytes];
    std::random_device random;
    for (uint8_t& b : salt)
        b = uint8_t(random());
    return makeVerifier(password, salt);
}

bool isVerifier(const std::string& field) { return !field.empty() && field[0] == VerifierMark; }

bool verifierMatches(const std::string& verifier, const std::string& password)
{
    if (!isVerifier(verifier))
        return false;
    const size_t dollar = verifier.find('$');
    std::string salt, hash;
    if (dollar == std::string::npos || !base64Decode(verifier.substr(1, dollar - 1), salt) ||
        !base64Decode(verifier.substr(dollar + 1), hash) || salt.size() != SaltBytes || hash.size() != HashBytes)
        return false;
    uint8_t computed[HashBytes];
    pbkdf2Sha256(password.data(), password.size(), salt.data(), salt.size(), VerifierRounds, computed, HashBytes);
    return constantTimeEqual(computed, hash.data(), HashBytes);
}

}  // namespace hamstate

namespace {

using namespace hamstate;

void postEvent(const std::string& text)
{
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

bool ours(const Zone0InfoTable::Zone0Entry& e)
{
    return e.length != 0 && std::memcmp(e.userSignature, Signature, sizeof Signature) == 0;
}

ZoneMetaDataTracker* zoneCache() { return SystemState::GetInstance()->pZoneMetaDataTracker; }

uint32_t spindownSeconds()
{
    return DiskPowerManager::GetInstance()->GetTimeToStandby() / uint32_t(sysClkRateGet());
}

// A NUL-terminated field of at most 80 characters.
std::string field(const uint8_t* at) { return std::string(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), FieldBytes - 1)); }

void setField(uint8_t* at, const char* text)
{
    std::memset(at, 0, FieldBytes);
    std::memcpy(at, text, strnlen(text, FieldBytes - 1));
}

} // namespace

StatusCode HAManager::openZone0()
{
    std::lock_guard<std::mutex> g(mStateLock);
    return openZone0Locked();
}

StatusCode HAManager::openZone0Locked()
{
    if (!packLoaded.load())
        return StatusCode::DiskPackNotLoaded;
    ZoneMetaDataTracker* cache = zoneCache();
    if (cache == nullptr)
        return StatusCode::DiskPackNotLoaded;
    const Zone0InfoTable::Zone0Entry zone0Entry = Zone0InfoTable::GetInstance()->EntryCopy(EntryId);
    // Ours by name but without room for the state sector: made afresh rather
    // than read past its end. A shorter data store is kept; its accesses are
    // bounded by the record's length.
    if (!ours(zone0Entry) || zone0Entry.length < SectorBytes)
        return createZone0Locked();
    if (zone0Entry.version != 2 && zone0Entry.version != 3) {
        HAM_ERROR("HAM:ERROR: weird zone0 version %u expected between 2 and %u", zone0Entry.version, Version);
        return createZone0Locked();
    }
    std::memset(stateBlock, 0, sizeof stateBlock);
    IOTracker iot(IOTracker::READ_ONLY);
    const StatusCode rc = cache->ReadThroughCache(stateBlock, 1, zone0Entry.zone, zone0Entry.startOffset, iot);
    iot.commitIfDirty();
    if (rc != StatusCode::Success) {
        HAM_ERROR("HAM:ERROR: error from zone0 read %s", rc.Dump().c_str());
        return rc;
    }
    const uint32_t magic = le32(stateBlock + MagicAt);
    if (magic != Magic) {
        HAM_ERROR("HAM:ERROR: bad zone0 sig %u expected %u", magic, Magic);
        return createZone0Locked();
    }
    const uint32_t version = le32(stateBlock + VersionAt);
    if (version > Version) {
        HAM_ERROR("HAM:ERROR: unknown zone0 version %u expected %u", version, Version);
        return createZone0Locked();
    }
    const uint32_t covered = checksumBytes(version);
    const uint32_t computed = covered == 0 ? 0 : GetCRC(stateBlock, covered);
    const uint32_t stored = le32(stateBlock + ChecksumAt);
    if (computed == stored)
        return StatusCode::Success;
    std::ostringstream text;
    text << "HAM:ERROR: zone0 checksum mismatch " << computed << " expected " << stored;
    postEvent(text.str());
    return createZone0Locked();
}

StatusCode HAManager::createZone0()
{
    std::lock_guard<std::mutex> g(mStateLock);
    return createZone0Locked();
}

StatusCode HAManager::createZone0Locked()
{
    ZoneMetaDataTracker* cache = zoneCache();
    if (!packLoaded.load() || cache == nullptr)
        return StatusCode::DiskPackNotLoaded;
    Zone0InfoTable& table = *Zone0InfoTable::GetInstance();
    Zone0InfoTable::Zone0Entry zone0Entry = table.EntryCopy(EntryId);
    IOTracker iot(IOTracker::RW);
    if (ours(zone0Entry)) {
        postEvent("HAM:WARNING: zone0 user area being erased and re-created");
        table.EraseEntry(EntryId, iot);
    }
    Zone0InfoTable::Zone0Entry* entry;
    if (table.GetEntry(EntryId)->length != 0) {
        // Another owner's record under our id: CreateEntry would hand it back
        // as it is, and the data store would be written over what follows it.
        entry = table.RecreateEntry(EntryId, EntryVersion, RecordBytes, Signature, iot);
    } else {
        entry = table.CreateEntry(EntryId, EntryVersion, RecordBytes, Signature, iot);
    }
    zone0Entry = *entry;
    std::memset(stateBlock, 0, sizeof stateBlock);
    for (uint32_t s = 1; s <= DataStoreSectors; ++s) {
        const StatusCode rc =
            cache->WriteThroughCache(stateBlock, 1, zone0Entry.zone, zone0Entry.startOffset + s * SectorBytes, iot);
        if (rc != StatusCode::Success) {
            HAM_ERROR("HAM:ERROR:creatZone0: failed to clear zone0 ... erasing %s", rc.Dump().c_str());
            table.EraseEntry(EntryId, iot);
            iot.commit();
            return rc;
        }
    }
    setLe32(stateBlock + MagicAt, Magic);
    setLe32(stateBlock + VersionAt, Version);
    setLe32(stateBlock + DataStoreSectorsAt, DataStoreSectors);
    setLe32(stateBlock + AutoLunCreateAt, mAutoLunCreate.load() ? 1 : 0);
    setLe32(stateBlock + SpindownAt, spindownSeconds());
    setLe32(stateBlock + ChecksumAt, GetCRC(stateBlock, checksumBytes(Version)));
    const StatusCode rc = cache->WriteThroughCache(stateBlock, 1, zone0Entry.zone, zone0Entry.startOffset, iot);
    if (rc != StatusCode::Success) {
        HAM_ERROR("HAM:ERROR:creatZone0: failed to write zone0 ... erasing %s", rc.Dump().c_str());
        table.EraseEntry(EntryId, iot);
        iot.commit();
        return rc;
    }
    iot.commit();
    return StatusCode::Success;
}

void HAManager::saveState()
{
    std::lock_guard<std::mutex> g(mStateLock);
    saveStateLocked();
}

void HAManager::saveStateLocked()
{
    const StatusCode opened = openZone0Locked();
    if (opened != StatusCode::Success) {
        HAM_ERROR("HAM:ERROR:saveState: failed to read zone0 %s", opened.Dump().c_str());
        return;
    }
    setLe32(stateBlock + VersionAt, Version);
    setLe32(stateBlock + DataStoreSectorsAt, dataStoreSectors.load());
    setLe32(stateBlock + AutoLunCreateAt, mAutoLunCreate.load() ? 1 : 0);
    setLe32(stateBlock + SpindownAt, spindownSeconds());
    setField(stateBlock + AdminUserAt, adminUser);
    setField(stateBlock + AdminPasswordAt, adminPassword);
    setLe32(stateBlock + ChecksumAt, GetCRC(stateBlock, checksumBytes(Version)));
    const Zone0InfoTable::Zone0Entry zone0Entry = Zone0InfoTable::GetInstance()->EntryCopy(EntryId);
    IOTracker iot(IOTracker::RW);
    const StatusCode rc = zoneCache()->WriteThroughCache(stateBlock, 1, zone0Entry.zone, zone0Entry.startOffset, iot);
    if (rc != StatusCode::Success)
        HAM_ERROR("HAM:ERROR:saveState: failed to write zone0 %s", rc.Dump().c_str());
    iot.commit();
}

void HAManager::loadSavedState()
{
    std::lock_guard<std::mutex> g(mStateLock);
    const StatusCode opened = openZone0Locked();
    if (opened != StatusCode::Success) {
        HAM_ERROR("HAM:ERROR:loadSaveState: failed to read zone0 %s", opened.Dump().c_str());
        return;
    }
    dataStoreSectors.store(le32(stateBlock + DataStoreSectorsAt));
    mAutoLunCreate.store(le32(stateBlock + AutoLunCreateAt) == 1);
    const uint32_t version = le32(stateBlock + VersionAt);
    if (version >= 2)
        DiskPowerManager::GetInstance()->SetTimeToStandby(le32(stateBlock + SpindownAt));
    std::memset(adminUser, 0, sizeof adminUser);
    std::memset(adminPassword, 0, sizeof adminPassword);
    if (version < 3)
        return;
    const std::string user = field(stateBlock + AdminUserAt);
    std::memcpy(adminUser, user.data(), user.size());
    std::string password = field(stateBlock + AdminPasswordAt);
    if (password.empty() || isVerifier(password)) {
        std::memcpy(adminPassword, password.data(), password.size());
        return;
    }
    // A password as earlier firmware kept it: replaced by its verifier, and
    // the sector rewritten so that none of its bytes stay on the disks.
    const std::string verifier = makeVerifier(password);
    std::fill(password.begin(), password.end(), '\0');
    std::memcpy(adminPassword, verifier.data(), verifier.size());
    saveStateLocked();
}

void HAManager::SetSpindownTime(uint32_t seconds)
{
    DiskPowerManager::GetInstance()->SetTimeToStandby(seconds);
    saveState();
}
