// Test support for the host path above the transport: a request that records
// its answers and releases, and a fixture around the request manager.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "host/TopEnd.h"

namespace hosttest {

// Stands in for the transport's request class.
class RecordingRequest : public HostRequest
{
public:
    void protoResponse() override { ++responses; }
    void protoRelease() override
    {
        ++releases;
        flags &= ~FLAG_HOLD;
    }

    int responses = 0;
    int releases = 0;
};

// The manager initialised once per process (as start-up does), a pack ready,
// no throttle, no countdown; the queues empty before and after each test.
class HRManagerFixture : public ::testing::Test
{
protected:
    static HRManager* hrm() { return HRManager::GetInstance(); }

    void SetUp() override
    {
        if (!hrm()->mInitialised.load()) {
            ASSERT_EQ(hrm()->Initialize(), StatusCode::Success);
        }
        reset();
        hrm()->mPackReady = true;
    }
    void TearDown() override
    {
        drain(hrm()->mRequestQ);
        drain(hrm()->mMgmtQ);
        reset();
    }

    // What waits on a queue, oldest first.
    static std::vector<ClientRequest*> drain(MSG_Q_ID queue)
    {
        std::vector<ClientRequest*> out;
        while (msgQNumMsgs(queue) > 0)
            out.push_back(queue == hrm()->mMgmtQ ? hrm()->getMgmtRequest() : hrm()->getRequest());
        return out;
    }

private:
    static void reset()
    {
        hrm()->mPackReady = false;
        hrm()->mNonCMThrottleTicks = 0;
        hrm()->mCMThrottleTicks = 0;
        hrm()->mCorruptWriteCount = 0;
        TopEnd::GetInstance()->setForcedOneAtATime(false);
        TopEnd::GetInstance()->setThrottled(false);
        TopEnd::GetInstance()->setOneAtATime();
    }
};

}  // namespace hosttest
