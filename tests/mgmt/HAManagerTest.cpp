#include "mgmt/HAManager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

} // namespace
