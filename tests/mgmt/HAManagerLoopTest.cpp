// The management request thread "tMgmt" as start-up starts it: requests from
// the request manager's queue answered in turn, and the host link forbidden
// only after the answer that asked for it has left.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "buffers/DataStore.h"
#include "host/HostRequestTestSupport.h"
#include "mgmt/HAManager.h"
#include "sim/HostLink.h"
#include "support/ChildCheck.h"
#include "util/EventManager.h"

namespace {

using testsupport::childCheck;

// Notes the transport's state when its answer goes out.
class AnsweredRequest : public HostRequest
{
public:
    void protoResponse() override
    {
        stateAtAnswer = simHostLinkState().transportState;
        responses.fetch_add(1);
    }
    void protoRelease() override {}
    std::atomic<int> responses{0};
    int stateAtAnswer = -2;
};

DataStore* commandBlock(const std::vector<uint8_t>& cdb)
{
    DataStore* data = new DataStore(1, 512);
    std::memset(data->mStore.front().pValue->pBlock, 0, 512);
    std::memcpy(data->mStore.front().pValue->pBlock, cdb.data(), cdb.size());
    return data;
}

constexpr int kFakeDisable = 3;  // the transport-state command that forbids the link

void childTheLinkGoesAfterTheAnswer()
{
    EventManager::GetInstance()->Initialize();
    HAManager* ham = HAManager::GetInstance();
    childCheck(ham->Initialize() == StatusCode::Success, "the server started");
    struct Case {
        const char* what;
        bool reset;
    };
    const Case cases[] = {{"a request that asks for the link to go", true}, {"the next request", false}};
    for (const Case& c : cases) {
        const std::string what = c.what;
        ham->linkResetAfterReply = c.reset;
        AnsweredRequest r;
        r.flags = ClientRequest::FLAG_MGMT | ClientRequest::FLAG_VALID;
        r.length = 10;
        r.writeData = commandBlock({0x5A, 0, 0, 0x06, 0, 0, 0, 4, 0, 0});
        const int before = simHostLinkState().transportState;
        childCheck(r.putMgmtRequest(), what + ": staged");
        childCheck(testsupport::waitUntil([&] { return r.responses.load() == 1; }, 30), what + ": answered");
        childCheck(r.status == StatusCode::Success && r.resid == 1018, what + ": the protocol version");
        childCheck(r.stateAtAnswer == before && before != kFakeDisable, what + ": the link still allowed at the answer");
        if (c.reset) {
            childCheck(testsupport::waitUntil([] { return simHostLinkState().transportState == kFakeDisable; }, 30),
                       what + ": the link forbidden after the answer");
            childCheck(!ham->linkResetAfterReply.load(), what + ": the flag clear");
            // The next case starts from an allowed link.
            ovuSyscall(OVU_SYSCALL_SET_TRANSPORT_STATE, 2);
        }
        r.dataWindow = DataWindow();
    }
    std::_Exit(0);
}

class HAManagerLoopTest : public hosttest::HRManagerFixture
{
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        HRManagerFixture::SetUp();
    }
};

TEST_F(HAManagerLoopTest, TheLinkIsForbiddenOnlyAfterTheAnswerLeft)
{
    EXPECT_EXIT(childTheLinkGoesAfterTheAnswer(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
