#include "mgmt/HAManager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "buffers/DataStore.h"
#include "host/HostRequest.h"

namespace {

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

// Until pages and operations have handlers, every management request gets
// the status its decoding gives, at once and without reply data; snapshot
// operations are accepted.
TEST(HAManagerTest, ManagementRequestsGetTheStatusOfTheirDecoding)
{
    struct Case {
        std::vector<uint8_t> cdb;
        StatusCode status;
        uint32_t resid;  // set to 77 before
    };
    const Case cases[] = {
        {{0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, StatusCode::UnknownScsiRequest, 0},  // a read as a management request
        {{0x5A, 0, 0, 0x00, 0, 0, 0, 4, 0, 0}, StatusCode::UnknownMgmtSubpage, 0},
        {{0x5A, 0, 0, 0x06, 0, 0, 0, 4, 0, 0}, StatusCode::UnknownMgmtSubpage, 0},
        {{0x55, 0x10, 0, 0x06, 0, 0, 0, 0, 16, 0}, StatusCode::UnknownMgmtSubpage, 0},
        {{0xEA, 0x12, 0, 0x01, 0, 0, 0, 0, 0, 0}, StatusCode::UnknownScsiRequest, 77},  // residual untouched
        {{0xEA, 0x10, 0, 0x05, 0, 0, 0, 0, 0, 0}, StatusCode::UnknownScsiRequest, 77},
        {{0xEA, 0x11, 0, 0x01, 0, 0, 0, 0, 0, 0}, StatusCode::Success, 77},
        {{0xEA, 0x11, 0, 0x40, 0, 0, 0, 0, 0, 0}, StatusCode::Success, 77},
        {{0x5A}, StatusCode::UnknownMgmtSubpage, 0},  // a short block reads as zeros past its end
    };
    HAManager* ha = HAManager::GetInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.cdb));
        ClientRequest r;
        r.flags = ClientRequest::FLAG_MGMT | ClientRequest::FLAG_VALID;
        r.length = uint32_t(c.cdb.size());
        r.resid = 77;
        r.writeData = new DataStore(1, 512);
        std::memset(r.writeData->mStore.front().pValue->pBlock, 0xFF, 512);
        std::memcpy(r.writeData->mStore.front().pValue->pBlock, c.cdb.data(), c.cdb.size());
        EXPECT_EQ(ha->ProcessMgmtReq(r), c.status);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.resid, c.resid);
        EXPECT_EQ(r.dataWindow.GetLength(), 0u);
        r.writeData->DecRef();
        r.writeData = nullptr;
    }
}

} // namespace
