// The per-disk error tracker and the limits, at chosen times.

#include "pack/ErrorMan.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pack/EventLogManager.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/EventManager.h"

namespace {

// Large enough that a window start of 0 stays distinct from a real time, and far enough below the
// uint32_t maximum that the offsets added here, up to about 1.2 million seconds, do not wrap.
constexpr uint32_t T0 = 1800000000;   // a real-time clock reading

class ErrorTrackerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The policy manager registers its event handlers as it starts.
        EventManager::GetInstance()->Initialize();
        SystemPolicy::GetInstance()->Initialize();
        id.Initialise("MODEL X", "REV1", "SERIAL-7");
        SystemManager* sm = SystemManager::GetInstance();
        saved = sm->pEventLog;
        // Limit messages now land in this fixture's log. TearDown has to put the old pointer back,
        // because log is destroyed with the fixture.
        sm->pEventLog = &log;
    }
    void TearDown() override { SystemManager::GetInstance()->pEventLog = saved; }

    const ErrorLimit& limit() const { return ErrorPolicy::GetInstance()->limit; }
    // Besides returning the verdict, the check posts a message when a limit is crossed, and
    // posts() picks that up afterwards.
    uint32_t test(ErrorTracker& et, uint32_t now) const { return limit().limitsExceeded(et, now); }

    // No pack is loaded on this log, so whatever was posted is still pending, in posting order. A
    // record holds at most 119 characters, so an expected message must fit in that.
    std::vector<std::string> posts() const
    {
        std::vector<std::string> out;
        for (const EventLogManager::Record& r : log.PendingRecords())
            out.push_back(r.text);
        return out;
    }

    DiskIdentifier id;
    EventLogManager log;
    EventLogManager* saved = nullptr;
};

TEST_F(ErrorTrackerTest, ARepeatedRegionCountsADuplicateAndMovesToTheFront)
{
    ErrorTracker et(id, limit());
    et.blockError(7, 2, T0);
    et.blockError(9, 2, T0 + 1);
    // The second error in region 7 reuses its entry: three errors are counted, but the list holds
    // two regions, 7 then 9. The slot follows the latest error.
    et.blockError(7, 3, T0 + 2);
    EXPECT_EQ(et.blockErrors, 3u);
    EXPECT_EQ(et.blockDuplicates, 1u);
    ASSERT_EQ(et.recentRegions.size(), 2u);
    EXPECT_EQ(et.recentRegions.front().region, 7u);
    EXPECT_EQ(et.recentRegions.front().time, T0 + 2);
    EXPECT_EQ(et.recentRegions.back().region, 9u);
    EXPECT_EQ(et.slot, 3u);
}

TEST_F(ErrorTrackerTest, RecentRegionsKeepTheNewestTenWithinTheHour)
{
    ErrorTracker et(id, limit());
    // Regions 0 to 10 make eleven entries; the eleventh pushes out region 0, which leaves region 1
    // as the oldest.
    for (uint32_t r = 0; r < 11; ++r)
        et.blockError(r, 0, T0 + r);
    ASSERT_EQ(et.recentRegions.size(), 10u);
    EXPECT_EQ(et.recentRegions.back().region, 1u);

    // Entries older than the period go at the next error, however few remain.
    et.blockError(50, 0, T0 + 10 + 3600);
    // Regions 1 to 9 are more than 3600 s old by now, so region 10 and the new region 50 remain.
    ASSERT_EQ(et.recentRegions.size(), 2u);
    EXPECT_EQ(et.recentRegions.back().region, 10u) << "exactly 3600 s old stays";
    et.blockError(51, 0, T0 + 10 + 3601);
    EXPECT_EQ(et.recentRegions.size(), 2u);
    EXPECT_EQ(et.recentRegions.back().region, 50u);
}

TEST_F(ErrorTrackerTest, TenRegionsWithinAnHourCrossTheRateLimit)
{
    ErrorTracker et(id, limit());
    // Nine different regions stay one short of the limit of ten.
    for (uint32_t r = 0; r < 9; ++r) {
        et.blockError(r, 0, T0 + 100 * r);
        EXPECT_EQ(test(et, T0 + 100 * r), ErrorLimit::NoLimit);
    }
    EXPECT_TRUE(posts().empty());
    // Region 0 is exactly 3600 s old and still counts, so this is the tenth entry. The reported
    // rate is 3600 s / 10 = 360 s per block.
    et.blockError(9, 0, T0 + 3600);
    EXPECT_EQ(test(et, T0 + 3600), ErrorLimit::BlockRateLimit);
    std::ostringstream want;
    want << "EPM: HARD RATE LIMIT on " << id << " err=10 lim=10 av rate=360s / block";
    EXPECT_EQ(posts(), std::vector<std::string>{want.str()});
}

struct BlockLimitCase
{
    uint32_t duplicates;
    uint32_t withinLimit;   // errors still within the limit
};

class BlockLimitTest : public ErrorTrackerTest, public ::testing::WithParamInterface<BlockLimitCase>
{
};

// Errors an hour apart never fill the recent regions; the duplicates come first.
TEST_P(BlockLimitTest, TheErrorAfterTheLimitPlusDuplicatesCrossesIt)
{
    ErrorTracker et(id, limit());
    uint32_t now = T0;
    // The first error enters region 1 and the others repeat it, hence the extra pass: 3 duplicates
    // take 4 errors.
    for (uint32_t i = 0; i < GetParam().duplicates + 1; ++i)
        et.blockError(1, 0, now += 10);
    // The step of 3601 s is one more than an entry may age, so the previous region drops out each
    // time and the rate limit cannot hide the block limit.
    for (uint32_t region = 2; et.blockErrors < GetParam().withinLimit; ++region)
        et.blockError(region, 0, now += 3601);
    EXPECT_EQ(et.blockDuplicates, GetParam().duplicates);
    EXPECT_EQ(test(et, now), ErrorLimit::NoLimit);
    // A region number the loop did not reach, so this error is no duplicate. With 3 duplicates,
    // 103 - 3 = 100 was still within the limit and 104 - 3 = 101 crosses it.
    et.blockError(100000, 0, now += 3601);
    EXPECT_EQ(test(et, now), ErrorLimit::BlockLimit);
    std::ostringstream want;
    want << "EPM: HARD BLOCK LIMIT on " << id << " err=" << GetParam().withinLimit + 1
         << " ignored=" << GetParam().duplicates << " lim=100";
    EXPECT_EQ(posts(), std::vector<std::string>{want.str()});
}

INSTANTIATE_TEST_SUITE_P(Duplicates, BlockLimitTest,
                         ::testing::Values(BlockLimitCase{0, 100}, BlockLimitCase{3, 103}));

TEST_F(ErrorTrackerTest, ShortTimeoutsCrossTheLimitOnlyWithinTheirWindow)
{
    ErrorTracker et(id, limit());
    for (uint32_t i = 0; i < 8; ++i)
        et.shortTimeout(1, T0 + i);
    EXPECT_EQ(test(et, T0 + 7), ErrorLimit::NoLimit);
    // The ninth time-out exceeds the limit of 8 and falls on the last second of the 28800 s
    // window. Nine in 28800 s is less than one per second, so the rate prints as 0.
    et.shortTimeout(1, T0 + 28800);
    EXPECT_EQ(test(et, T0 + 28800), ErrorLimit::ShortTimeoutLimit);
    std::ostringstream want;
    want << "EPM: SHORT TIMEOUT LIMIT on " << id << " err=9 lim=8 av rate= 0/S";
    EXPECT_EQ(posts(), std::vector<std::string>{want.str()});

    // Past the window the count starts again and the next time-out opens a new one.
    ErrorTracker late(id, limit());
    for (uint32_t i = 0; i < 9; ++i)
        late.shortTimeout(1, i < 8 ? T0 : T0 + 28801);
    EXPECT_EQ(test(late, T0 + 28801), ErrorLimit::NoLimit);
    EXPECT_EQ(late.shortTimeouts, 1u);
    // Zero means that no window is open, although one time-out is already counted; the total keeps
    // all nine.
    EXPECT_EQ(late.windowStart, 0u);
    EXPECT_EQ(late.shortTimeoutsTotal, 9u);
    late.shortTimeout(1, T0 + 30000);
    EXPECT_EQ(late.windowStart, T0 + 30000);
}

TEST_F(ErrorTrackerTest, ShortTimeoutRateWithinTheFirstSecondIsZeroAndAllLimitsReportTheBlockLimit)
{
    ErrorTracker et(id, limit());
    // All nine share one second, so the elapsed time is zero and the rate has to come out as 0
    // without a division by it.
    for (uint32_t i = 0; i < 9; ++i)
        et.shortTimeout(0, T0);
    for (uint32_t r = 0; r < 101; ++r)
        et.blockError(r, 0, T0);
    // Three limits are crossed and three messages posted, but one code is returned. The rate
    // message says err=10 because the recent list is capped at ten, while the block message counts
    // all 101 errors.
    EXPECT_EQ(test(et, T0), ErrorLimit::BlockLimit);
    const std::vector<std::string> p = posts();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_NE(p[0].find("EPM: SHORT TIMEOUT LIMIT on "), std::string::npos);
    EXPECT_NE(p[0].find(" av rate= 0/S"), std::string::npos);
    EXPECT_NE(p[1].find(" err=10 lim=10 av rate=0s / block"), std::string::npos);
    EXPECT_NE(p[2].find(" err=101 ignored=0 lim=100"), std::string::npos);
}

TEST_F(ErrorTrackerTest, StartFailuresAndFullTimeoutsAgeOverSevenDays)
{
    ErrorTracker et(id, limit());
    et.startFailure(2, T0);
    // Exactly seven days (604800 s) after the first failure still adds to the count; the next call
    // comes one second later than that after this one and restarts it at 1.
    et.startFailure(2, T0 + 604800);
    EXPECT_EQ(et.startFailures, 2u);
    EXPECT_EQ(et.lastStartFailure, T0 + 604800);
    et.startFailure(2, T0 + 604800 + 604801);
    EXPECT_EQ(et.startFailures, 1u);

    et.fullTimeout(4, T0);
    et.fullTimeout(4, T0 + 10);
    EXPECT_EQ(et.fullTimeouts, 2u);
    EXPECT_EQ(et.slot, 4u);
    et.fullTimeout(4, T0 + 10 + 604801);
    EXPECT_EQ(et.fullTimeouts, 1u);
    EXPECT_EQ(et.lastFullTimeout, T0 + 10 + 604801);
}

TEST_F(ErrorTrackerTest, MergeAddsCountsTakesTheLaterTimesAndCombinesFlags)
{
    ErrorTracker a(id, limit());
    ErrorTracker b(id, limit());
    a.blockError(1, 3, T0);
    a.fullTimeout(3, T0 + 5);
    a.startFailure(3, T0 + 50);
    b.blockError(2, 1, T0 + 1);
    b.blockError(2, 1, T0 + 2);
    b.fullTimeout(1, T0 + 9);
    b.startFailure(1, T0 + 7);
    b.shortTimeout(1, T0 + 8);
    ++b.recoveredTimeouts;
    b.flags = ErrorTracker::FlagExpunged;
    // The later full time-out is in b and the later start failure in a, so copying the times from
    // one side would fail. Tracker a has no window open, so it takes the start from b.
    a.merge(b);
    EXPECT_EQ(a.blockErrors, 3u);
    EXPECT_EQ(a.blockDuplicates, 1u);
    EXPECT_EQ(a.fullTimeouts, 2u);
    EXPECT_EQ(a.startFailures, 2u);
    EXPECT_EQ(a.shortTimeouts, 1u);
    EXPECT_EQ(a.shortTimeoutsTotal, 1u);
    EXPECT_EQ(a.recoveredTimeouts, 1u);
    EXPECT_EQ(a.lastFullTimeout, T0 + 9);
    EXPECT_EQ(a.lastStartFailure, T0 + 50);
    EXPECT_EQ(a.windowStart, T0 + 8);
    EXPECT_TRUE(a.expunged());
    EXPECT_EQ(a.slot, 3u) << "the slot and the recent regions stay";
    EXPECT_EQ(a.recentRegions.size(), 1u);
}

} // namespace
