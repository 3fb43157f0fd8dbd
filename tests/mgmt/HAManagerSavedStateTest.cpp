// The management server's saved state in zone-0 entry 14, on a loaded pack:
// each start is a child process on one root, the record damaged or written
// past the server through the zone metadata cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cat/CATTestSupport.h"
#include "disk/DiskPowerMgr.h"
#include "mgmt/HAMSavedState.h"
#include "mgmt/HAManager.h"
#include "sim/SataDefs.h"
#include "sim/SataDriver.h"

namespace {

using cattest::readRecord;
using cattest::writeRecord;
using cattest::z0it;
using testsupport::childCheck;
using Bytes = std::vector<uint8_t>;

HAManager& ham() { return *HAManager::GetInstance(); }

Bytes stateSector() { return readRecord(hamstate::EntryId, 512); }

void put32(Bytes& b, size_t at, uint32_t v) { hamstate::setLe32(b.data() + at, v); }
uint32_t get32(const Bytes& b, size_t at) { return hamstate::le32(b.data() + at); }

// A state sector of the version with its checksum.
Bytes sectorOf(uint32_t version, uint32_t sectors, uint32_t autoLun, uint32_t spindown, const std::string& user = "",
               const std::string& password = "")
{
    Bytes b(512, 0);
    put32(b, 0, hamstate::Magic);
    put32(b, 4, version);
    put32(b, 8, sectors);
    put32(b, 12, autoLun);
    put32(b, 16, spindown);
    std::memcpy(&b[20], user.data(), std::min<size_t>(user.size(), 80));
    std::memcpy(&b[101], password.data(), std::min<size_t>(password.size(), 80));
    const uint32_t covered = hamstate::checksumBytes(version);
    put32(b, 182, covered ? GetCRC(b.data(), covered) : 0);
    return b;
}

void checkDefaults(const std::string& what)
{
    const Bytes s = stateSector();
    childCheck(get32(s, 0) == hamstate::Magic && get32(s, 4) == 3 && get32(s, 8) == 128, what + ": a default sector");
    childCheck(get32(s, 182) == GetCRC(s.data(), 182), what + ": its checksum");
    childCheck(ham().dataStoreSectors.load() == 128 && ham().adminUserName().empty(), what + ": the defaults loaded");
}

std::string field(const Bytes& b, size_t at) { return std::string(reinterpret_cast<const char*>(&b[at])); }

bool storeIsZero()
{
    const Bytes r = readRecord(hamstate::EntryId);
    return std::all_of(r.begin() + 512, r.end(), [](uint8_t b) { return b == 0; });
}

void childNewPackAndDamagedRecords()
{
    cattest::boot(true);
    const Zone0InfoTable::Zone0Entry* e = z0it().GetEntry(hamstate::EntryId);
    childCheck(e->length == 66048 && e->version == 3 && std::memcmp(e->userSignature, "HAM-Z0IT", 8) == 0,
               "a new pack gets entry 14");
    childCheck(storeIsZero(), "the data store reads back as zeros");
    checkDefaults("new pack");

    // Version 2: its fields but the admin account, then saved as version 3.
    {
        Bytes s = sectorOf(2, 100, 1, 600, "left over");
        writeRecord(hamstate::EntryId, s);
        ham().mAutoLunCreate = false;
        ham().loadSavedState();
        childCheck(ham().dataStoreSectors.load() == 100 && ham().mAutoLunCreate.load(), "version 2 loaded");
        childCheck(DiskPowerManager::GetInstance()->GetTimeToStandby() == 600u * uint32_t(sysClkRateGet()),
                   "version 2: its spindown");
        childCheck(ham().adminUserName().empty(), "version 2: no admin account");
        ham().saveState();
        const Bytes saved = stateSector();
        childCheck(get32(saved, 4) == 3 && get32(saved, 182) == GetCRC(saved.data(), 182), "saved as version 3");
    }

    // Defects that re-create the record with defaults and clear the store.
    struct Damage {
        const char* what;
        void (*apply)();
        const char* posted;  // null: no event-log line
    };
    const Damage damages[] = {
        {"one byte of the admin name", [] {
             Bytes s = sectorOf(3, 128, 1, 900, "admin");
             s[21] ^= 0x01;
             writeRecord(hamstate::EntryId, s);
         }, "HAM:ERROR: zone0 checksum mismatch "},
        {"version word 4", [] {
             Bytes s = sectorOf(3, 128, 1, 900);
             put32(s, 4, 4);
             writeRecord(hamstate::EntryId, s);
         }, nullptr},
        {"a wrong magic", [] {
             Bytes s = sectorOf(3, 128, 1, 900);
             s[0] = 0;
             writeRecord(hamstate::EntryId, s);
         }, nullptr},
        {"entry version 1", [] { z0it().GetEntry(hamstate::EntryId)->version = 1; }, nullptr},
    };
    for (const Damage& d : damages) {
        const std::string what = d.what;
        Bytes junk(512, 0x5C);
        writeRecord(hamstate::EntryId, junk, 512 * 7);
        d.apply();
        ham().dataStoreSectors = 5;
        ham().loadSavedState();
        if (d.posted)
            childCheck(testsupport::postedToEventLog(d.posted), what + ": posted");
        childCheck(z0it().GetEntry(hamstate::EntryId)->version == 3, what + ": entry version 3");
        checkDefaults(what);
        childCheck(storeIsZero(), what + ": the data store cleared");
    }

    // An own record shorter than a full one: kept with its settings while the
    // state sector fits; one without room for it is made anew.
    {
        struct Short {
            const char* what;
            uint32_t created;  // the length the entry is made with
            uint32_t length;   // the length it then claims
            bool kept;
        };
        const Short shorts[] = {
            {"a store of 4 sectors", 512 * 5, 512 * 5, true},
            {"the state sector alone", 512, 512, true},
            {"shorter than the state sector", 512, 256, false},
        };
        for (const Short& c : shorts) {
            const std::string what = c.what;
            IOTracker iot(IOTracker::RW);
            z0it().EraseEntry(hamstate::EntryId, iot);
            z0it().CreateEntry(hamstate::EntryId, 3, c.created, cattest::sig("HAM-Z0IT"), iot);
            iot.commit();
            Bytes s = sectorOf(3, 128, 1, 900, "keeper");
            writeRecord(hamstate::EntryId, s);
            z0it().GetEntry(hamstate::EntryId)->length = c.length;
            ham().dataStoreSectors = 5;
            ham().loadSavedState();
            const uint32_t length = z0it().GetEntry(hamstate::EntryId)->length;
            if (!c.kept) {
                childCheck(length == 66048, what + ": made anew");
                checkDefaults(what);
                continue;
            }
            childCheck(length == c.length, what + ": the entry kept");
            childCheck(ham().adminUserName() == "keeper" && ham().dataStoreSectors.load() == 128,
                       what + ": its settings loaded");
            ham().saveState();
            childCheck(z0it().GetEntry(hamstate::EntryId)->length == c.length && field(stateSector(), 20) == "keeper",
                       what + ": saved in place");
        }
    }

    // Word 12 other than 1 is off.
    {
        Bytes s = sectorOf(3, 128, 2, 900);
        writeRecord(hamstate::EntryId, s);
        ham().mAutoLunCreate = true;
        ham().loadSavedState();
        childCheck(!ham().mAutoLunCreate.load(), "automatic LUN creation 2 is off");
    }

    // An admin name of 80 characters is kept whole, byte 100 stays 0.
    {
        const std::string name(80, 'n');
        Bytes s = sectorOf(3, 128, 1, 900, name);
        writeRecord(hamstate::EntryId, s);
        ham().loadSavedState();
        childCheck(ham().adminUserName() == name, "an 80-character name loaded");
        ham().saveState();
        const Bytes saved = stateSector();
        childCheck(std::string(saved.begin() + 20, saved.begin() + 100) == name && saved[100] == 0,
                   "an 80-character name saved whole");
    }

    // A password as earlier firmware kept it becomes its verifier on the disks.
    {
        const std::string password = "Secr3t-Of-Old";
        Bytes s = sectorOf(3, 128, 1, 900, "admin", password);
        writeRecord(hamstate::EntryId, s);
        ham().loadSavedState();
        const std::string field = ham().adminPasswordField();
        childCheck(hamstate::isVerifier(field) && field.size() == 62, "the field holds a verifier");
        childCheck(hamstate::verifierMatches(field, password) && !hamstate::verifierMatches(field, "secr3t-of-old"),
                   "the verifier matches the password only");
        const Bytes saved = stateSector();
        const std::string text(saved.begin(), saved.end());
        childCheck(text.find("Secr3t") == std::string::npos && text.substr(101, 62) == field,
                   "none of the password's bytes left in the sector");
        childCheck(get32(saved, 182) == GetCRC(saved.data(), 182), "the sector saved with its checksum");
        std::ostringstream dump;
        ham().Dump(dump, true);
        const std::string shown = dump.str();
        const size_t dollar = field.find('$');
        childCheck(shown.find("Admin username:           'admin'") != std::string::npos &&
                       shown.find("Admin password:           (set)") != std::string::npos,
                   "the dump shows the account");
        childCheck(shown.find(password) == std::string::npos && shown.find(field.substr(1, 8)) == std::string::npos &&
                       shown.find(field.substr(dollar + 1, 8)) == std::string::npos,
                   "the dump shows neither the password nor its verifier");
    }

    // A foreign, shorter entry 14 is made anew without touching its neighbour.
    {
        IOTracker iot(IOTracker::RW);
        z0it().EraseEntry(hamstate::EntryId, iot);
        z0it().CreateEntry(hamstate::EntryId, 1, 1024, cattest::sig("FOREIGN!"), iot);
        z0it().CreateEntry(18, 1, 4096, cattest::sig("NEIGHBOR"), iot);
        iot.commit();
        const Zone0InfoTable::Zone0Entry before = *z0it().GetEntry(18);
        Bytes pattern(4096);
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = uint8_t(i * 7 + 3);
        writeRecord(18, pattern);
        ham().loadSavedState();
        const Zone0InfoTable::Zone0Entry* ours = z0it().GetEntry(hamstate::EntryId);
        childCheck(ours->length == 66048 && std::memcmp(ours->userSignature, "HAM-Z0IT", 8) == 0,
                   "entry 14 is the server's again");
        childCheck(std::memcmp(&before, z0it().GetEntry(18), sizeof before) == 0 && readRecord(18) == pattern,
                   "the neighbour is untouched");
        checkDefaults("foreign entry");
    }

    // Kept for the restart below.
    ham().SetSpindownTime(1234);
    childCheck(get32(stateSector(), 16) == 1234, "the spindown saved");
    cattest::settle();
    std::_Exit(0);
}

void childRestartKeepsTheState()
{
    DiskPowerManager::GetInstance()->SetTimeToStandby(1);
    cattest::boot(false);
    childCheck(ham().packLoaded.load(), "loaded");
    childCheck(DiskPowerManager::GetInstance()->GetTimeToStandby() == 1234u * uint32_t(sysClkRateGet()),
               "the spindown came back");
    childCheck(get32(stateSector(), 16) == 1234 && ham().dataStoreSectors.load() == 128, "the record as saved");

    // A read that fails says nothing of the record: it stays, nothing re-created.
    {
        const Bytes before = readRecord(hamstate::EntryId);
        const Zone0InfoTable::Zone0Entry e = *z0it().GetEntry(hamstate::EntryId);
        IOTracker iot(IOTracker::READ_ONLY);
        cattest::zmdt().InvalidateRange(e.zone, e.startOffset / 512, 1, iot);
        iot.commitIfDirty();
        SataFault f;
        f.kind = SataFault::Result;
        f.op = SATA_OP_READ;
        f.result = SATA_MEDIA_ERROR;
        std::string error;
        for (unsigned slot : {0u, 1u})
            childCheck(SataDriver::instance().addFault(slot, f, error), "read fault set: " + error);
        const StatusCode rc = ham().openZone0();
        for (unsigned slot : {0u, 1u})
            SataDriver::instance().clearFaults(slot, error);
        childCheck(rc != StatusCode::Success, "the read's failure answered");
        childCheck(!testsupport::postedToEventLog("HAM:WARNING: zone0 user area being erased"), "nothing erased");
        childCheck(std::memcmp(&e, z0it().GetEntry(hamstate::EntryId), sizeof e) == 0 &&
                       readRecord(hamstate::EntryId) == before,
                   "the record as it was");
    }

    ham().UnloadDiskPack();
    childCheck(!ham().packLoaded.load() && ham().openZone0() == StatusCode::DiskPackNotLoaded,
               "no access without a pack");
    std::_Exit(0);
}

class HAManagerSavedStateTest : public cattest::CATTest
{
};

TEST_F(HAManagerSavedStateTest, ANewPackDamagedRecordsAndARestart)
{
    EXPECT_EXIT(childNewPackAndDamagedRecords(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childRestartKeepsTheState(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
