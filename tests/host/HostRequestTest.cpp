// Staging host requests on the request manager's queues: the pack gate, the
// length limits, the answer flag, the corrupt-write hook and the throttle.

#include "host/HostRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "host/HRManager.h"
#include "host/TopEnd.h"
#include "host/HostRequestTestSupport.h"
#include "support/ConsoleText.h"

namespace {

using hosttest::RecordingRequest;

class HostRequestTest : public hosttest::HRManagerFixture
{
};

TEST_F(HostRequestTest, StagingHonoursThePackGateAndTheLengthLimits)
{
    enum Kind { Read, Write, Mgmt };
    struct Case
    {
        const char* name;
        Kind kind;
        bool packReady;
        uint32_t length;
        bool accepted;
        // LastStatusCode marks a request whose status staging left alone. That holds for the
        // accepted ones and also for a management request refused for its length, while a refused
        // read or write gets a code.
        StatusCode status;  // after staging
        const char* message;
    };
    // Reads and writes count blocks, management requests bytes. The management limit works in
    // whole blocks of 512: 524,799 / 512 rounds down to 1024 and passes, 524,800 / 512 is 1025 and
    // is refused, although the message names 524288.
    const Case cases[] = {
        {"read of 1024 blocks", Read, true, 1024, true, StatusCode::LastStatusCode, nullptr},
        {"write of 1024 blocks", Write, true, 1024, true, StatusCode::LastStatusCode, nullptr},
        {"read of 1025 blocks", Read, true, 1025, false, StatusCode::InternalError,
         "HostRequest::putRequest: length of 1025 exceeds MAX_INTERNAL_IO of 1024\n"},
        {"read without a pack", Read, false, 8, false, StatusCode::DiskNotReady, nullptr},
        {"write without a pack", Write, false, 8, false, StatusCode::DiskNotReady, nullptr},
        {"management without a pack", Mgmt, false, 512, true, StatusCode::LastStatusCode, nullptr},
        {"management of 524,799 bytes", Mgmt, true, 524799, true, StatusCode::LastStatusCode, nullptr},
        {"management of 524,800 bytes", Mgmt, true, 524800, false, StatusCode::LastStatusCode,
         "HostRequest::putMgmtRequest: length of 524800 exceeds MAX_INTERNAL_IO of 524288\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hrm()->mPackReady = c.packReady;
        RecordingRequest request;
        request.flags = c.kind == Read ? ClientRequest::FLAG_READ
                        : c.kind == Write ? ClientRequest::FLAG_WRITE
                                          : ClientRequest::FLAG_MGMT;
        request.length = c.length;
        // A management request leaves this at 0 and is still expected to get the answer flag
        // below.
        request.requestedLength = c.kind == Mgmt ? 0 : c.length;
        // The counter runs on from case to case, so the difference is checked and not the value.
        const uint32_t ioCount = hrm()->IOCount.load();

        testsupport::ConsoleCapture capture;
        const bool accepted = c.kind == Mgmt ? request.putMgmtRequest() : request.putRequest();
        const std::string text = capture.text();

        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(request.status, c.status);
        if (c.message) {
            EXPECT_NE(text.find(std::string("iosched: ") + c.message), std::string::npos) << text;
        }
        // Both queues are emptied in each pass. They hold pointers, and this request goes out of
        // scope at the end of the pass.
        const std::vector<ClientRequest*> staged = drain(hrm()->mRequestQ);
        const std::vector<ClientRequest*> mgmt = drain(hrm()->mMgmtQ);
        EXPECT_EQ(staged.size() + mgmt.size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(c.kind == Mgmt ? mgmt.size() : staged.size(), c.accepted ? 1u : 0u) << "on its own queue";
        if (c.accepted) {
            EXPECT_EQ(c.kind == Mgmt ? mgmt.front() : staged.front(), static_cast<ClientRequest*>(&request));
            // Compared as a whole mask, so a request missing just one of the three flags fails.
            const uint32_t staging = ClientRequest::FLAG_RESPOND | ClientRequest::FLAG_VALID | ClientRequest::FLAG_HRM_IO;
            EXPECT_EQ(request.flags & staging, staging);
        } else {
            EXPECT_FALSE(request.isHrmIo());
        }
        // Management requests are no host activity for the scrubbers.
        EXPECT_EQ(hrm()->IOCount.load() - ioCount, c.accepted && c.kind != Mgmt ? 1u : 0u);
        EXPECT_EQ(request.responses, 0) << "a refused request is answered by its transport";
    }
}

TEST_F(HostRequestTest, ShortOfItsRequestedLengthARequestIsStagedWithoutTheAnswerFlag)
{
    RecordingRequest request;
    request.flags = ClientRequest::FLAG_WRITE;
    // 8 blocks of the 16 asked for: the request is still queued and marked as the manager's, but
    // not as one to be answered.
    request.length = 8;
    request.requestedLength = 16;
    ASSERT_TRUE(request.putRequest());
    ASSERT_EQ(drain(hrm()->mRequestQ).size(), 1u);
    EXPECT_TRUE(request.isHrmIo());
    EXPECT_FALSE(request.flags & (ClientRequest::FLAG_RESPOND | ClientRequest::FLAG_VALID));

    // Answering it sends nothing.
    hrm()->putResponse(request);
    EXPECT_EQ(request.responses, 0);
    // Nothing else about the request changes, so this flag alone decides whether putResponse
    // reaches the transport.
    request.flags |= ClientRequest::FLAG_RESPOND;
    hrm()->putResponse(request);
    EXPECT_EQ(request.responses, 1);
}

TEST_F(HostRequestTest, StagedRequestsComeOutInOrderAndAreReleasedThroughTheirTransport)
{
    // Sized once and not grown afterwards, because the queue keeps pointers to the elements and a
    // reallocation would leave them dangling.
    std::vector<RecordingRequest> requests(5);
    for (size_t i = 0; i < requests.size(); ++i) {
        // Writes and reads alternate, which shows that the order holds across both kinds and not
        // just within one.
        requests[i].flags = i % 2 ? ClientRequest::FLAG_READ : ClientRequest::FLAG_WRITE;
        requests[i].length = requests[i].requestedLength = 1;
        ASSERT_TRUE(requests[i].putRequest());
    }
    for (RecordingRequest& r : requests) {
        ClientRequest* taken = hrm()->getRequest();
        ASSERT_EQ(taken, static_cast<ClientRequest*>(&r));
        // releaseRequest asserts that the request is held, so the flag is set by hand before the
        // answer and the release. The recording request's protoRelease clears it again.
        taken->flags |= ClientRequest::FLAG_HOLD;
        hrm()->putResponse(*taken);
        hrm()->releaseRequest(*taken);
        EXPECT_EQ(r.responses, 1);
        EXPECT_EQ(r.releases, 1);
    }
}

TEST_F(HostRequestTest, AFailedPostAnswersTheRequestAtOnceWithInternalError)
{
    for (const bool mgmt : {false, true}) {
        SCOPED_TRACE(mgmt);
        // A reference to the manager's own member, so that clearing it breaks the queue staging
        // posts to. It is restored before the checks, and the fixture's TearDown needs it to drain
        // the queue.
        MSG_Q_ID& queue = mgmt ? hrm()->mMgmtQ : hrm()->mRequestQ;
        const MSG_Q_ID kept = queue;
        queue = nullptr;  // a queue that no longer works
        RecordingRequest request;
        request.flags = mgmt ? ClientRequest::FLAG_MGMT : ClientRequest::FLAG_READ;
        request.length = request.requestedLength = 8;
        testsupport::ConsoleCapture capture;
        // True means that the request has been dealt with. False would tell the transport to
        // answer it, and the host would get a second answer.
        EXPECT_TRUE(mgmt ? request.putMgmtRequest() : request.putRequest()) << "answered, not refused";
        const std::string text = capture.text();
        queue = kept;
        EXPECT_EQ(request.status, StatusCode::InternalError);
        EXPECT_EQ(request.responses, 1);
        const std::string message = mgmt ? "iosched: HostRequest::stageMgmtReq: Failed post to 'mgmtDown' queue errno="
                                         : "iosched: HostRequest::stageReq: Failed post to 'down' queue errno=";
        EXPECT_NE(text.find(message), std::string::npos) << text;
    }
}

TEST_F(HostRequestTest, TheCorruptWriteCountdownDropsOnlyWritesOverEightBlocks)
{
    std::string text;
    // Without a number the command prints its usage, still returns 0 and leaves the countdown
    // alone.
    EXPECT_EQ(testsupport::runConsoleLine("hrm.corruptWrite", &text), 0);
    EXPECT_NE(text.find("Usage: hrm.corruptWrite num_writes_to_corrupt"), std::string::npos) << text;
    EXPECT_EQ(hrm()->mCorruptWriteCount.load(), 0) << "unchanged";
    EXPECT_EQ(testsupport::runConsoleLine("hrm.corruptWrite 2", &text), 0);
    EXPECT_NE(text.find("HRM will corrupt the next 2 WRITES over 4k"), std::string::npos) << text;
    ASSERT_EQ(hrm()->mCorruptWriteCount.load(), 2);

    struct Step
    {
        uint32_t flags;
        uint32_t length;
        bool dropped;
        const char* message;
    };
    // The steps share one countdown and depend on their order. The 8-block write and the read
    // leave it at 2, the writes of 9 and 1024 blocks take it to 1 and then 0, and the last 9-block
    // write goes through again.
    const Step steps[] = {
        {ClientRequest::FLAG_WRITE, 8, false, nullptr},
        {ClientRequest::FLAG_READ, 16, false, nullptr},
        {ClientRequest::FLAG_WRITE, 9, true, "iosched: HostRequest::putRequest: corrupting write I/O, 1 left\n"},
        {ClientRequest::FLAG_WRITE, 1024, true, "iosched: HostRequest::putRequest: corrupting write I/O, 0 left\n"},
        {ClientRequest::FLAG_WRITE, 9, false, nullptr},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.length);
        RecordingRequest request;
        request.flags = s.flags;
        request.length = request.requestedLength = s.length;
        const uint32_t ioCount = hrm()->IOCount.load();
        testsupport::ConsoleCapture capture;
        EXPECT_TRUE(request.putRequest());
        const std::string out = capture.text();
        // A dropped write doesn't reach the queue and isn't counted as I/O, yet it is answered
        // with Success, so the host takes the data as written.
        EXPECT_EQ(drain(hrm()->mRequestQ).size(), s.dropped ? 0u : 1u);
        EXPECT_EQ(request.responses, s.dropped ? 1 : 0);
        EXPECT_EQ(hrm()->IOCount.load() - ioCount, s.dropped ? 0u : 1u);
        if (s.dropped) {
            EXPECT_EQ(request.status, StatusCode::Success);
        }
        if (s.message) {
            EXPECT_NE(out.find(s.message), std::string::npos) << out;
        }
    }
    EXPECT_EQ(hrm()->mCorruptWriteCount.load(), 0);
}

TEST_F(HostRequestTest, TheThrottleDelaysOnlyWritesInAsynchronousMode)
{
    TopEnd* top = TopEnd::GetInstance();
    struct Case
    {
        const char* name;
        bool write;
        bool asynchronous;
        // Both counts are clock ticks, and the larger one sets the delay: 4 and 2 must hold the
        // write back for at least 4 ticks.
        uint32_t nonCM;
        uint32_t cm;
        bool delayed;
    };
    // A delay not applied would be very long: a wrong path shows as a stall.
    const uint32_t kLong = 6000;
    const Case cases[] = {
        {"asynchronous write, CM ticks", true, true, 0, 3, true},
        {"asynchronous write, the larger count", true, true, 4, 2, true},
        {"synchronous write", true, false, kLong, kLong, false},
        {"asynchronous read", false, true, kLong, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the mode makes the manager asynchronous; the synchronous case then forces one
        // request at a time on top. The force is lifted at the end of each pass so that it doesn't
        // reach the next case.
        top->clearOneAtATime();
        if (!c.asynchronous)
            top->setForcedOneAtATime(true);
        hrm()->mNonCMThrottleTicks = c.nonCM;
        hrm()->mCMThrottleTicks = c.cm;
        RecordingRequest request;
        request.flags = c.write ? ClientRequest::FLAG_WRITE : ClientRequest::FLAG_READ;
        request.length = request.requestedLength = 8;
        const unsigned long before = tickGet();
        EXPECT_TRUE(request.putRequest());
        const unsigned long elapsed = tickGet() - before;
        if (c.delayed) {
            // Only a lower bound is checked, since a busy machine may add ticks of its own.
            EXPECT_GE(elapsed, std::max(c.nonCM, c.cm));
        } else {
            EXPECT_LT(elapsed, kLong);
        }
        // The throttle holds a request back but doesn't refuse it: delayed or not, it ends up on
        // the queue.
        EXPECT_EQ(drain(hrm()->mRequestQ).size(), 1u);
        top->setForcedOneAtATime(false);
    }
}

TEST_F(HostRequestTest, MisuseOfARequestIsFatal)
{
    struct Case
    {
        const char* name;
        uint32_t flags;
        bool release;  // else answer
        const char* report;  // the failed check
    };
    // Each case breaks one condition and meets the others, so the report must name that check. The
    // first, for example, is a read of the manager's own that lacks just FLAG_HOLD.
    const Case cases[] = {
        {"release of one not held", ClientRequest::FLAG_READ | ClientRequest::FLAG_HRM_IO, true, "isHold"},
        {"release of neither read, write nor management", ClientRequest::FLAG_HRM_IO | ClientRequest::FLAG_HOLD, true,
         "isRead"},
        {"release of a cache request", ClientRequest::FLAG_READ | ClientRequest::FLAG_HRM_IO |
                                           ClientRequest::FLAG_HOLD | ClientRequest::FLAG_CACHE,
         true, "isCache"},
        {"release of one not the manager's", ClientRequest::FLAG_WRITE | ClientRequest::FLAG_HOLD, true, "isHrmIo"},
        {"answer of one not the manager's", ClientRequest::FLAG_WRITE | ClientRequest::FLAG_RESPOND, false,
         "isHrmIo"},
    };
    // In this style the child starts the test binary afresh instead of going on from a fork, which
    // matters once the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_DEATH matches standard error alone, so the child points descriptor 1 at
        // descriptor 2. The flush comes first to keep text already buffered out of the matched
        // output.
        EXPECT_DEATH(
            {
                // The report goes to standard output.
                std::fflush(stdout);
                dup2(2, 1);
                RecordingRequest request;
                request.flags = c.flags;
                if (c.release)
                    HRManager::GetInstance()->releaseRequest(request);
                else
                    HRManager::GetInstance()->putResponse(request);
            },
            std::string("Assertion failed: !?request\\.") + c.report);
    }
}

}  // namespace
