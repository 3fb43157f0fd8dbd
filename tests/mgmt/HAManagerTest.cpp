#include "mgmt/HAManager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sstream>

#include "buffers/DataStore.h"
#include "buffers/MemoryPool.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "include/DrivePackInfo.h"
#include "platform/FlashConfigData.h"
#include "sim/HostLink.h"
#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/ConsoleText.h"
#include "MgmtRequest.h"
#include "util/EventManager.h"

namespace {

using mgmttest::MgmtRequest;

TEST(HAManagerTest, PrintGMTOffsetFormats)
{
    struct Case {
        int16_t minutes;
        const char* text;
    };
    const Case cases[] = {
        {0, "+0h0m"},    {60, "+1h0m"},   {330, "+5h30m"}, {-300, "-5h0m"},
        {-210, "-3h30m"}, {-30, "-0h30m"}, {59, "+0h59m"},  {-601, "-10h1m"},
    };
    HAManager* ha = HAManager::GetInstance();
    const int16_t saved = ha->GetGMTOffset();
    for (const Case& c : cases) {
        ha->SetGMTOffset(c.minutes);
        testing::internal::CaptureStdout();
        ha->PrintGMTOffset();
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text) << c.minutes;
    }
    ha->SetGMTOffset(saved);
}

// The server as start-up leaves it, with its reply pool; blocks are dirtied
// before each case, since the pool hands them back as last used.
class HAManagerRequestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EventManager::GetInstance()->Initialize();
        ham()->Initialize();  // no request manager queue here: InitFailed, the rest done
        ASSERT_NE(ham()->replyPool, nullptr);
        DataStore* all = ham()->replyPool->GetBlocks(HAManager::kReplyBlocks);
        for (DataBlock& b : all->mStore)
            std::memset(b.pValue->pBlock, 0xA5, b.pValue->blockSize);
        all->DecRef();
    }
    static HAManager* ham() { return HAManager::GetInstance(); }
};

using Bytes = std::vector<uint8_t>;

Bytes sense(uint8_t page) { return {0x5A, 0, 0, page, 0, 0, 0, 4, 0, 0}; }

TEST_F(HAManagerRequestTest, RequestsAreDecodedByCommandPageAndOperation)
{
    struct Case {
        const char* what;
        Bytes cdb;
        StatusCode status;
        uint32_t resid;  // 77 before
        size_t window;   // bytes of the reply window
    };
    const Case cases[] = {
        {"a read as a management request", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, StatusCode::UnknownScsiRequest, 0, 0},
        {"sense page 0", sense(0x00), StatusCode::UnknownMgmtSubpage, 0, 0},
        {"sense page 0x0A", sense(0x0A), StatusCode::UnknownMgmtSubpage, 0, 0},
        {"select page 0x06", {0x55, 0x10, 0, 0x06, 0, 0, 0, 0, 16, 0}, StatusCode::UnknownMgmtSubpage, 0, 0},
        {"vendor unique 0x12", {0xEA, 0x12, 0, 0x01, 0, 0, 0, 0, 0, 0}, StatusCode::UnknownScsiRequest, 77, 0},
        {"snapshot 0x01", {0xEA, 0x11, 0, 0x01, 0, 0, 0, 0, 0, 0}, StatusCode::Success, 77, 0},
        {"snapshot 0x40", {0xEA, 0x11, 0, 0x40, 0, 0, 0, 0, 0, 0}, StatusCode::Success, 77, 0},
        // Both trace "LUN_INFO"; their handlers answer pages of their own sizes.
        {"sense page 4", sense(0x04), StatusCode::Success, 1024 - 157, 1024},
        {"sense page 7", sense(0x07), StatusCode::Success, 1024 - 309, 1024},
        {"protocol version", sense(0x06), StatusCode::Success, 1018, 1024},
        {"a short block reads as zeros past its end", {0x5A}, StatusCode::UnknownMgmtSubpage, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MgmtRequest m(c.cdb);
        EXPECT_EQ(ham()->ProcessMgmtReq(m.r), c.status);
        EXPECT_EQ(m.r.status, c.status);
        EXPECT_EQ(m.r.resid, c.resid);
        EXPECT_EQ(m.r.dataWindow.GetLength(), c.window);
    }
    // Known snapshot codes pass quietly; others leave an error line.
    for (const uint8_t code : {uint8_t(0x01), uint8_t(0x40)}) {
        MgmtRequest m({0xEA, 0x11, 0, code, 0, 0, 0, 0, 0, 0});
        testsupport::ConsoleCapture out;
        ham()->ProcessMgmtReq(m.r);
        const bool traced = out.text().find("Unknown Snapshot Operation code: " + std::to_string(code)) != std::string::npos;
        EXPECT_EQ(traced, code == 0x40) << unsigned(code);
    }
    MgmtRequest version(sense(0x06));
    ham()->ProcessMgmtReq(version.r);
    EXPECT_EQ(version.answer(), (Bytes{0x7A, 0x06, 0x00, 0x02, 0x00, 0x0B}));
}

TEST_F(HAManagerRequestTest, TheRequestDelayHoldsBackTheAnswer)
{
    ham()->requestDelay = 2;
    MgmtRequest m(sense(0x06));
    const uint64_t before = tick64Get();
    EXPECT_EQ(ham()->ProcessMgmtReq(m.r), StatusCode::Success);
    const uint64_t after = tick64Get();
    ham()->requestDelay = 0;
    EXPECT_GE(after - before, uint64_t(2 * sysClkRateGet()));
}

// The system-level pages, field by field, on blocks that held other bytes.
TEST_F(HAManagerRequestTest, SystemPagesCarryTheirFieldsAndZerosElsewhere)
{
    // No settings at all: the defaults, both as read now and as read at start.
    FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::ScaleFactor, 4);
    ham()->Initialize();
    ASSERT_EQ(FlashConfigData::GetInstance()->DeleteConfigFile(), StatusCode::Success);
    ham()->Initialize();
    ham()->packLoaded = false;
    {
        MgmtRequest m(sense(0x01));
        ASSERT_EQ(ham()->ProcessMgmtReq(m.r), StatusCode::Success);
        const Bytes a = m.answer();
        ASSERT_EQ(a.size(), 28u);
        EXPECT_EQ(m.r.resid, 996u);
        EXPECT_EQ(Bytes(a.begin(), a.begin() + 7), (Bytes{0x7A, 0x01, 0x00, 0x18, 5, 3, 16}));
        EXPECT_EQ(Bytes(a.begin() + 7, a.begin() + 16), Bytes(9, 0)) << "no pack: no LUN size";
        EXPECT_EQ(Bytes(a.begin() + 20, a.begin() + 24), (Bytes{0, 0, 0, 1})) << "scale factor";
    }
    {
        MgmtRequest m(sense(0x02));
        ASSERT_EQ(ham()->ProcessMgmtReq(m.r), StatusCode::Success);
        const Bytes a = m.answer();
        ASSERT_EQ(a.size(), 36u);
        EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), (Bytes{0x7A, 0x02, 0x00, 0x20}));
        EXPECT_EQ(Bytes(a.begin() + 4, a.end()), Bytes(32, 0));
    }
    {
        MgmtRequest m(sense(0x05));
        ASSERT_EQ(ham()->ProcessMgmtReq(m.r), StatusCode::Success);
        const Bytes a = m.answer();
        ASSERT_EQ(a.size(), 42u);
        EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), (Bytes{0x7A, 0x05, 0x00, 0x26}));
        EXPECT_EQ(a[8], 0x08);
        EXPECT_EQ(a[9], 0x00);
        Bytes name(32, 0);
        std::memcpy(name.data(), "Zenta", 5);
        EXPECT_EQ(Bytes(a.begin() + 10, a.end()), name);
    }
    {
        MgmtRequest m(sense(0x08));
        ASSERT_EQ(ham()->ProcessMgmtReq(m.r), StatusCode::Success);
        const Bytes a = m.answer();
        ASSERT_EQ(a.size(), 314u);
        EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), (Bytes{0x7A, 0x08, 0x01, 0x36, 5, 41, 0xF5, 0xBE}));
        EXPECT_EQ(std::string(a.begin() + 42, a.begin() + 58), "ArmMarvell      ");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[58])), "2.1.5");
        EXPECT_EQ(Bytes(a.begin() + 186, a.begin() + 190), (Bytes{0x00, 0x5F, 0xFD, 0xFF}));
        EXPECT_EQ(Bytes(a.begin() + 194, a.begin() + 198), (Bytes{0, 0, 0, 1})) << "scale factor as read at start";
        EXPECT_EQ(Bytes(a.begin() + 202, a.end()), Bytes(112, 0));
    }
}

TEST_F(HAManagerRequestTest, ConfigInfoCarriesTheDefaultLunSizeOfALoadedPack)
{
    ham()->packLoaded = true;
    const bool wasSet = SystemDrivePackInfo.mMaxDefaultLBASet;
    const uint64_t was = wasSet ? SystemDrivePackInfo.GetMaxDefaultLBA() : 0;
    SystemDrivePackInfo.SetMaxDefaultLBA(0xFFFFFFFFull);
    MgmtRequest m(sense(0x01));
    EXPECT_EQ(ham()->ProcessMgmtReq(m.r), StatusCode::Success);
    const Bytes a = m.answer();
    if (wasSet)
        SystemDrivePackInfo.SetMaxDefaultLBA(was);
    else
        SystemDrivePackInfo.UnsetMaxDefaultLBA();
    ham()->packLoaded = false;
    ASSERT_EQ(a.size(), 28u);
    EXPECT_EQ(Bytes(a.begin() + 7, a.begin() + 15), (Bytes{0, 0, 0, 1, 0, 0, 0, 0}));
}

// The kernel's interface record: at most 32 parameters reach the page.
TEST_F(HAManagerRequestTest, InterfaceInfoCopiesTheKernelsRecord)
{
    struct Case {
        const char* what;
        uint16_t count;
        size_t entries;
        uint16_t onPage;
    };
    const Case cases[] = {
        {"no parameters", 0, 0, 0},
        {"two", 2, 2, 2},
        {"a count above 32", 40, 32, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimInterfaceInfo info;
        info.version = 7;
        info.count = c.count;
        info.present = 0x0102;
        info.active = 0x0304;
        for (size_t i = 0; i < c.entries; ++i)
            info.entries.push_back({uint16_t(60 + i), 0x1122334455667788ull + i});
        simHostLinkSetInterfaceInfo(info);
        MgmtRequest m(sense(0x82));
        ASSERT_EQ(ham()->ProcessMgmtReq(m.r), StatusCode::Success);
        const Bytes a = m.answer();
        ASSERT_EQ(a.size(), 331u);
        EXPECT_EQ(Bytes(a.begin(), a.begin() + 11),
                  (Bytes{0x7A, 0x82, 0x01, 0x47, 7, uint8_t(c.onPage >> 8), uint8_t(c.onPage), 1, 2, 3, 4}));
        for (size_t i = 0; i < c.onPage; ++i) {
            EXPECT_EQ(a[11 + 10 * i + 1], uint8_t(60 + i));
            EXPECT_EQ(a[13 + 10 * i], 0x11);
            EXPECT_EQ(a[20 + 10 * i], uint8_t(0x88 + i));
        }
        EXPECT_EQ(Bytes(a.begin() + 11 + 10 * c.onPage, a.end()), Bytes(320 - 10 * c.onPage, 0));
    }
    simHostLinkSetInterfaceInfo(SimInterfaceInfo());
}

TEST_F(HAManagerRequestTest, KernelCallFailuresAreAnswered)
{
    {
        simFailSyscall(OVU_SYSCALL_GET_PLATFORM, 1);
        MgmtRequest m(sense(0x01));
        EXPECT_EQ(ham()->ProcessMgmtReq(m.r), StatusCode::BadCommand);
        const Bytes a = m.answer();
        ASSERT_EQ(a.size(), 28u);
        EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), (Bytes{0x7A, 0x01, 0x00, 0x18}));
        EXPECT_EQ(Bytes(a.begin() + 4, a.end()), Bytes(24, 0));
    }
    {
        simFailSyscall(OVU_SYSCALL_GET_INTERFACE_INFO, 1);
        MgmtRequest m(sense(0x82));
        EXPECT_EQ(ham()->ProcessMgmtReq(m.r), StatusCode::InternalError);
        EXPECT_EQ(m.r.dataWindow.GetLength(), 0u);
    }
}

// ---------------------------------------------------------------------------
// The server's state

TEST_F(HAManagerRequestTest, ServerStateFollowsPackEventsAndTheCache)
{
    HAManager* h = ham();
    h->UnloadDiskPack();
    EXPECT_FALSE(h->packLoaded.load());
    HAManager::doRebuild(eRebuild, h, 0x8001, nullptr);
    EXPECT_TRUE(h->mRebuildInProgress.load());
    HAManager::doRebuild(eRebuild, h, 0x0001, nullptr);
    EXPECT_FALSE(h->mRebuildInProgress.load());

    HAManager::HamCache& cache = h->hamCache;
    cache.reset();
    cache.createLun(3, 1000);
    EXPECT_EQ(cache.maxLunUsed(), 3u);
    EXPECT_EQ(cache.lunMaxLba(3), 1000u);
    HRManager* hrm = HRManager::GetInstance();
    const uint8_t count = hrm->mMaxLun;
    hrm->mMaxLun = 1;
    cache.deleteLun(3);
    hrm->mMaxLun = count;
    EXPECT_EQ(cache.maxLunUsed(), 1u);
    EXPECT_EQ(cache.lunMaxLba(3), 0u);
    cache.login(16);
    cache.logout(16);
    for (uint32_t lun = 0; lun < HAManager::HamCache::MaxLuns; ++lun)
        EXPECT_FALSE(cache.isLoggedIn(lun)) << lun;
    cache.reset();
}

TEST_F(HAManagerRequestTest, EncryptDiagIsOnlyOnForOne)
{
    struct Case {
        uint32_t value;
        bool on;
    };
    constexpr uint32_t kAbsent = 0xFFFFFFFFu;
    const Case cases[] = {{1, true}, {0, false}, {2, false}, {kAbsent, true}};
    for (const Case& c : cases) {
        if (c.value == kAbsent) {
            ham()->bEncryptDiag = false;
            ASSERT_EQ(FlashConfigData::GetInstance()->DeleteConfigFile(), StatusCode::Success);
        } else {
            FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::EncryptDiag, c.value);
        }
        ham()->Initialize();
        EXPECT_EQ(ham()->bEncryptDiag.load(), c.on) << (c.value == kAbsent ? "absent" : std::to_string(c.value));
    }
    FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::EncryptDiag, 1);
}

// With an account set (on a pack, in the saved-state test) the dump shows
// neither the password nor its verifier.
TEST_F(HAManagerRequestTest, TheDumpListsTheCacheAndAnEmptyAccount)
{
    ham()->hamCache.reset();
    std::ostringstream out;
    ham()->Dump(out, true);
    const std::string text = out.str();
    EXPECT_EQ(testsupport::occurrences(text, "LUN            : "), 1u) << text;
    EXPECT_NE(text.find("maxLunUsed   = 0"), std::string::npos);
    EXPECT_NE(text.find("Admin username:           ''"), std::string::npos);
    EXPECT_NE(text.find("Admin password:           (none)"), std::string::npos);
    EXPECT_NE(text.find("  login        : FALSE"), std::string::npos);
}

} // namespace
