// The per-LUN iSCSI records in zone-0 entry 15 and the iSCSI access pages, on
// a loaded pack: each start is a child process on one root, the area read and
// damaged past the code under test through the zone metadata cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "MgmtRequest.h"
#include "cat/CATTestSupport.h"
#include "mgmt/HAMSavedState.h"
#include "mgmt/HAMTraces.h"
#include "mgmt/HAManager.h"
#include "mgmt/LunInfoManager.h"
#include "mgmtpages/MgmtAccess.h"
#include "pack/EventLogManager.h"
#include "sim/SimControl.h"
#include "sim/platform.h"
#include "sim/iscsi/IscsiAccess.h"
#include "support/ConsoleText.h"

namespace {

using cattest::readRecord;
using cattest::writeRecord;
using cattest::z0it;
using testsupport::childCheck;
using Bytes = std::vector<uint8_t>;

constexpr const char* kCreating = "LunInfoManager zone0InfoTable does not exist - creating";
constexpr uint32_t kNoSession = 0xFFFFFF;  // no session of the target's: sees only LUNs without a secret

LunInfoManager& lim() { return LunInfoManager::GetInstance(); }
HAManager& ham() { return *HAManager::GetInstance(); }

Bytes area() { return readRecord(luninfo::EntryId, 2560); }

// The first sectors of the zone the area lies in, from its start.
Bytes zoneStart()
{
    Bytes out(8 * 512);
    IOTracker ro(IOTracker::READ_ONLY);
    childCheck(cattest::zmdt().ReadThroughCache(out.data(), 8, z0it().GetEntry(luninfo::EntryId)->zone, 0, ro) ==
                   StatusCode::Success,
               "zone start read");
    ro.commitIfDirty();
    return out;
}

LunInfoRecord recordOf(uint16_t index)
{
    LunInfoRecord r{};
    r.targetNodeId = uint16_t(0x100 + index);
    r.plun = index;
    std::snprintf(r.customName, sizeof r.customName, "volume %u", unsigned(index));
    return r;
}

bool headerSound(const Bytes& a, uint32_t used)
{
    return std::memcmp(a.data(), "LUN-Info", 8) == 0 && cattest::le16(a, 8) == 1 &&
           cattest::le32(a, 10) == cattest::crcWithout(a, 512, 10) && cattest::le32(a, 14) == 16 &&
           cattest::le32(a, 18) == used;
}

bool recordOnDisk(const Bytes& a, uint16_t index, const LunInfoRecord& r)
{
    return std::memcmp(a.data() + luninfo::recordOffset(index), &r, sizeof r) == 0;
}

// A start whose console output is kept: caught from after the start-up
// points standard output at standard error.
std::string bootCapturing(bool clearDisk)
{
    std::unique_ptr<testsupport::ConsoleCapture> capture;
    packtest::bootOnRoot(std::getenv(cattest::kRootVariable), clearDisk,
                         [&] { capture = std::make_unique<testsupport::ConsoleCapture>(); });
    childCheck(capture != nullptr && SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    return capture->text();
}

void childFreshPackAndRecords()
{
    const std::string console = bootCapturing(true);
    childCheck(testsupport::occurrences(console, kCreating) == 1, "the area created once on a fresh pack");
    const Zone0InfoTable::Zone0Entry* e = z0it().GetEntry(luninfo::EntryId);
    childCheck(e->length >= 2560 && e->version == 1 && std::memcmp(e->userSignature, "LUN-Info", 8) == 0,
               "entry 15 made");
    childCheck(lim().loaded() && headerSound(area(), 0), "a fresh header");

    // What lies after the last record's sector is kept by its write.
    Bytes junk(512, 0x5C);
    writeRecord(luninfo::EntryId, junk, 2048);
    struct Write {
        uint16_t index;
        StatusCode status;
        uint32_t used;  // UsedRecordCount after it
    };
    const Write writes[] = {
        {2, StatusCode::Success, 2}, {5, StatusCode::Success, 5},  {3, StatusCode::Success, 5},
        {16, StatusCode::Success, 16}, {17, StatusCode::InternalError, 16},
    };
    for (const Write& w : writes) {
        const std::string what = "record " + std::to_string(w.index);
        LunInfoRecord r = recordOf(w.index);
        const Bytes before = area();
        childCheck(lim().WriteRecord(w.index, r) == w.status, what + ": its status");
        const Bytes after = area();
        childCheck(headerSound(after, w.used) && lim().header().usedRecordCount == w.used, what + ": the used count");
        if (w.status == StatusCode::Success) {
            childCheck(recordOnDisk(after, w.index, r), what + ": on the disks");
            LunInfoRecord back{};
            childCheck(lim().ReadRecord(w.index, back) == StatusCode::Success &&
                           std::memcmp(&back, &r, sizeof r) == 0,
                       what + ": read back");
        } else {
            childCheck(after == before, what + ": nothing touched");
            LunInfoRecord back{};
            childCheck(lim().ReadRecord(w.index, back) == StatusCode::InternalError, what + ": not readable");
        }
        if (w.index == 3) {
            LunInfoRecord seven = recordOf(7);
            childCheck(lim().ReadRecord(7, seven) == StatusCode::Success && seven.targetNodeId == 0 &&
                           seven.customName[0] == 0,
                       "record 7 above the used count reads as the area holds it");
        }
    }
    childCheck(std::all_of(area().begin() + 2048, area().end(), [](uint8_t b) { return b == 0x5C; }),
               "the sector after record 16 kept");

    // A secret goes to the target driver and never into a listing.
    LunInfoRecord one = recordOf(1);
    std::strcpy(one.chapPassword, "TopSecretValue12");
    one.enforceSingleInitiator = 1;
    childCheck(lim().WriteRecord(1, one) == StatusCode::Success, "record 1 with a secret");
    childCheck(!sim::iscsi::lunVisible(kNoSession, 1) && sim::iscsi::lunVisible(kNoSession, 2),
               "the driver serves LUN 1 only to sessions that proved its secret");
    std::ostringstream dump;
    lim().Dump(dump, true);
    childCheck(dump.str().find("    CHAP Password          : SET\n") != std::string::npos &&
                   dump.str().find("    EnforceSingleInitiator : Enabled\n") != std::string::npos &&
                   dump.str().find("TopSecretValue12") == std::string::npos,
               "the dump shows only that a secret is set");
    childCheck(dump.str().find("  Record index 4 is unused\n") != std::string::npos, "an unused record listed");

    // Before a load every access fails, zone 0 stays as it is and the LUNs
    // the records govern are hidden; LUN 0 has none.
    childCheck(sim::iscsi::lunVisible(kNoSession, 2), "LUN 2 without a secret served while loaded");
    lim().UnloadTable();
    childCheck(!sim::iscsi::lunVisible(kNoSession, 2) && sim::iscsi::lunVisible(kNoSession, 0),
               "the unload hides LUNs 1-15");
    const Bytes zone = zoneStart();
    LunInfoRecord zero = recordOf(0);
    childCheck(lim().WriteRecord(0, zero) == StatusCode::InternalError, "record 0 written before the load");
    childCheck(lim().ReadRecord(0, zero) == StatusCode::InternalError, "record 0 read before the load");
    childCheck(zoneStart() == zone, "zone 0 byte-identical");
    childCheck(lim().LoadTable() == StatusCode::Success && lim().header().usedRecordCount == 16, "loaded again");
    childCheck(sim::iscsi::lunVisible(kNoSession, 2) && !sim::iscsi::lunVisible(kNoSession, 1),
               "the load serves each LUN as its record says");

    // A header that fails its checks is refused and the area left as it is.
    struct Damage {
        const char* what;
        size_t at;
        StatusCode status;
    };
    const Damage damages[] = {
        {"an altered checksum", 10, StatusCode::BadMetadataCRC},
        {"an altered signature", 0, StatusCode::BadMetadata},
    };
    for (const Damage& d : damages) {
        Bytes header = readRecord(luninfo::EntryId, 512);
        const Bytes good = header;
        header[d.at] ^= 0x01;
        writeRecord(luninfo::EntryId, header);
        const Bytes before = area();
        childCheck(lim().LoadTable() == d.status, std::string(d.what) + ": refused with its code");
        childCheck(area() == before, std::string(d.what) + ": the area untouched");
        LunInfoRecord r = recordOf(2);
        childCheck(!lim().loaded() && lim().WriteRecord(2, r) == StatusCode::InternalError && area() == before,
                   std::string(d.what) + ": no record access");
        childCheck(!sim::iscsi::lunVisible(kNoSession, 2) && sim::iscsi::lunVisible(kNoSession, 0),
                   std::string(d.what) + ": LUNs 1-15 hidden");
        Bytes restore = good;
        writeRecord(luninfo::EntryId, restore);
    }
    childCheck(lim().LoadTable() == StatusCode::Success && sim::iscsi::lunVisible(kNoSession, 2),
               "the restored header loads and serves LUN 2 again");
    std::_Exit(0);
}

void childRestartLoadsTheTable()
{
    const std::string console = bootCapturing(false);
    childCheck(console.find(kCreating) == std::string::npos, "no area created on a restart");
    childCheck(console.find("UsedRecordCount : 16") != std::string::npos, "the header listed at the load");
    childCheck(lim().loaded() && lim().header().usedRecordCount == 16, "the table loaded");
    childCheck(!sim::iscsi::lunVisible(kNoSession, 1), "the driver has LUN 1's secret again");
    std::_Exit(0);
}

// ---------------------------------------------------------------------------
// The pages

StatusCode send(const mgmtops::Command& c)
{
    mgmttest::MgmtRequest m(c.cdb, c.params);
    return ham().ProcessMgmtReq(m.r);
}

mgmtops::Command chapPage(unsigned lun, const std::string& secret)
{
    mgmtops::Command c;
    std::string why;
    childCheck(mgmtaccess::chap(lun, secret, scramble::DefaultKey, c, why), "chap page built");
    return c;
}

mgmtops::Command accountPage(uint8_t page, const std::string& user, const std::string& password)
{
    mgmtops::Command c;
    std::string why;
    childCheck(mgmtaccess::account(page, user, password, scramble::DefaultKey, c, why), "account page built");
    return c;
}

mgmtops::Command singlePage(unsigned lun, bool on, uint8_t version = 1)
{
    mgmtops::Command c;
    std::string why;
    childCheck(mgmtaccess::single(lun, on, c, why), "single page built");
    c.params[4] = version;
    return c;
}

LunInfoRecord stored(uint16_t lun)
{
    LunInfoRecord r{};
    childCheck(lim().ReadRecord(lun, r) == StatusCode::Success, "record read");
    return r;
}

std::vector<std::string>& postedEvents()
{
    static std::vector<std::string> texts;
    return texts;
}

bool holdsRun(const Bytes& b, const std::string& s)
{
    return std::search(b.begin(), b.end(), s.begin(), s.end()) != b.end();
}

void childPages()
{
    cattest::boot(true);
    // Every trace on: none may show a secret or a password.
    Trace::SetEnabled(true);
    for (Trace* t : {&hostAppTraceVRBHFlow, &hostAppTraceVRBMFlow, &hostAppTraceVRBLFlow, &hostAppTraceVRBHData,
                     &hostAppTraceAllInfo, &LIMTraceVRBHFlow, &LIMTraceVRBMFlow, &LIMTraceVRBLFlow})
        t->SetTracing(true);
    testsupport::ConsoleCapture console;
    EventLogManager::SetPostObserver(
        [](const EventLogManager&, const EventLogManager::Record& r) { postedEvents().emplace_back(r.text); });

    // CHAP secrets: LUNs 1 to 15 only, a secret of 16 whole with its terminator.
    struct Chap {
        const char* what;
        mgmtops::Command page;
        StatusCode status;
    };
    mgmtops::Command shortPage = chapPage(3, "abc");
    shortPage.params.resize(22);
    const Chap chaps[] = {
        {"LUN 0", chapPage(0, "S3cretS3cret"), StatusCode::InvalidLun},
        {"LUN 16", chapPage(16, "S3cretS3cret"), StatusCode::InvalidLun},
        {"22 bytes of data", shortPage, StatusCode::BadCommand},
    };
    for (const Chap& c : chaps) {
        const Bytes before = area();
        childCheck(send(c.page) == c.status, std::string(c.what) + ": its status");
        childCheck(area() == before, std::string(c.what) + ": no record touched");
    }
    childCheck(send(chapPage(5, "0123456789abcdef")) == StatusCode::Success, "a secret of 16");
    LunInfoRecord five = stored(5);
    childCheck(std::memcmp(five.chapPassword, "0123456789abcdef", 17) == 0, "stored whole with its terminator");
    childCheck(send(chapPage(1, "S3cretS3cret")) == StatusCode::Success &&
                   std::strcmp(stored(1).chapPassword, "S3cretS3cret") == 0,
               "LUN 1's secret");

    // A driver that refuses the access fails the page, and the LUN is hidden.
    simRegisterSyscall(OVU_SYSCALL_SET_LUN_ACCESS, [](intptr_t lun, intptr_t, intptr_t single, intptr_t, intptr_t,
                                                      intptr_t) {
        if (single == OVU_LUN_ACCESS_DENY) {
            sim::iscsi::denyLunAccess(uint16_t(lun));
            return long(OK);
        }
        return long(ERROR);
    });
    childCheck(send(chapPage(4, "S3cretS3cret")) == StatusCode::InternalError, "a refused access fails the page");
    childCheck(send(singlePage(4, true)) == StatusCode::InternalError, "and the single-initiator page");
    childCheck(!sim::iscsi::lunVisible(kNoSession, 4), "the refused LUN hidden");
    simRegisterSyscall(OVU_SYSCALL_SET_LUN_ACCESS, [](intptr_t lun, intptr_t secret, intptr_t single, intptr_t,
                                                      intptr_t, intptr_t) {
        const char* text = reinterpret_cast<const char*>(secret);
        return sim::iscsi::setLunAccess(uint16_t(lun), text ? text : "", single != 0) ? long(OK) : long(ERROR);
    });
    childCheck(send(chapPage(4, "")) == StatusCode::Success && send(singlePage(4, false)) == StatusCode::Success &&
                   sim::iscsi::lunVisible(kNoSession, 4),
               "accepted again, served again");

    // Single-initiator mode keeps the secret beside it.
    struct Single {
        const char* what;
        mgmtops::Command page;
        StatusCode status;
        int flag;  // LUN 1's flag after it
    };
    mgmtops::Command shortSingle = singlePage(1, true);
    shortSingle.params.resize(6);
    const Single singles[] = {
        {"version 2", singlePage(1, true, 2), StatusCode::InternalError, 0},
        {"LUN 0", singlePage(0, true), StatusCode::InvalidLun, 0},
        {"6 bytes of data", shortSingle, StatusCode::BadCommand, 0},
        {"on", singlePage(1, true), StatusCode::Success, 1},
        {"off", singlePage(1, false), StatusCode::Success, 0},
        {"on again", singlePage(1, true), StatusCode::Success, 1},
    };
    for (const Single& s : singles) {
        childCheck(send(s.page) == s.status, std::string(s.what) + ": its status");
        const LunInfoRecord r = stored(1);
        childCheck(r.enforceSingleInitiator == s.flag && std::strcmp(r.chapPassword, "S3cretS3cret") == 0,
                   std::string(s.what) + ": the record");
    }

    // The administrator account and its login.
    using mgmtaccess::AccountPage;
    using mgmtaccess::LoginPage;
    const std::string password = "Pa55word!Long";
    const std::string name81(81, 'n');
    struct Step {
        const char* what;
        uint8_t page;
        std::string user, password;
        StatusCode status;
        std::string userAfter;
        bool passwordSet;
    };
    const Step steps[] = {
        {"login with no account, both empty", LoginPage, "", "", StatusCode::Success, "", false},
        {"login with no account, a name", LoginPage, "admin", "", StatusCode::LoginFailure, "", false},
        {"login with no account, a password", LoginPage, "", "x", StatusCode::LoginFailure, "", false},
        {"a blank name", AccountPage, "", password, StatusCode::Success, "", false},
        {"a blank password", AccountPage, "admin", "", StatusCode::Success, "", false},
        {"the account set", AccountPage, "admin", password, StatusCode::Success, "admin", true},
        {"the right password", LoginPage, "admin", password, StatusCode::Success, "admin", true},
        {"a wrong password", LoginPage, "admin", password + "x", StatusCode::LoginFailure, "admin", true},
        {"the name in another case", LoginPage, "Admin", password, StatusCode::LoginFailure, "admin", true},
        {"an empty login with an account", LoginPage, "", "", StatusCode::LoginFailure, "admin", true},
        {"a blank name leaves the account", AccountPage, "", "other", StatusCode::Success, "admin", true},
        {"both blank clear it", AccountPage, "", "", StatusCode::Success, "", false},
        {"an unterminated name of 81", AccountPage, name81, password, StatusCode::Success, std::string(80, 'n'), true},
        {"its login with the name cut", LoginPage, std::string(80, 'n'), password, StatusCode::Success,
         std::string(80, 'n'), true},
    };
    for (const Step& s : steps) {
        const std::string what = s.what;
        childCheck(send(accountPage(s.page, s.user, s.password)) == s.status, what + ": its status");
        childCheck(ham().adminUserName() == s.userAfter && ham().adminPasswordSet() == s.passwordSet,
                   what + ": the account");
        const Bytes sector = readRecord(hamstate::EntryId, 512);
        const std::string savedUser(reinterpret_cast<const char*>(&sector[hamstate::AdminUserAt]));
        const std::string savedPassword(reinterpret_cast<const char*>(&sector[hamstate::AdminPasswordAt]));
        childCheck(savedUser == s.userAfter && (savedPassword.empty() != s.passwordSet), what + ": saved");
        childCheck(!s.passwordSet || hamstate::isVerifier(savedPassword), what + ": a verifier saved");
        for (size_t at = 0; at + 4 <= password.size(); ++at)
            childCheck(!holdsRun(sector, password.substr(at, 4)), what + ": no run of the password saved");
    }
    childCheck(send(accountPage(AccountPage, "admin", password)) == StatusCode::Success, "the account again");

    // Without a pack each page answers as it always has.
    ham().UnloadDiskPack();
    struct NoPack {
        const char* what;
        mgmtops::Command page;
        StatusCode status;
    };
    const NoPack noPacks[] = {
        {"chap", chapPage(1, "S3cretS3cret"), StatusCode::DiskPackNotLoaded},
        {"single", singlePage(1, true), StatusCode::DiskPackNotLoaded},
        {"account", accountPage(AccountPage, "", ""), StatusCode::DiskNotReady},
        {"login", accountPage(LoginPage, "admin", password), StatusCode::LoginFailure},
    };
    for (const NoPack& n : noPacks)
        childCheck(send(n.page) == n.status, std::string("no pack, ") + n.what);
    childCheck(ham().adminUserName() == "admin", "no pack: the account kept");

    const std::string out = console.text();
    EventLogManager::SetPostObserver(nullptr);
    for (const std::string secret : {"S3cretS3cret", "0123456789abcdef", "Pa55word!Long"}) {
        childCheck(out.find(secret) == std::string::npos, "no trace shows " + secret);
        for (const std::string& e : postedEvents())
            childCheck(e.find(secret) == std::string::npos, "no event shows " + secret);
    }
    childCheck(out.find("SetCHAPPassword: Supplied CHAP password for LUN 1") != std::string::npos &&
                   out.find("Admin account username='admin'") != std::string::npos,
               "the traces name the LUN and the user");
    std::_Exit(0);
}

class LunInfoManagerTest : public cattest::CATTest
{
};

TEST_F(LunInfoManagerTest, AFreshPackItsRecordsAndARestart)
{
    EXPECT_EXIT(childFreshPackAndRecords(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childRestartLoadsTheTable(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LunInfoManagerTest, TheIscsiAccessPages)
{
    EXPECT_EXIT(childPages(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
