// Host volume blocks built byte by byte for the hostfs tests, and the traces
// that reading them writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "util/Trace.h"

namespace fixtures {

inline void putLe(uint8_t* p, uint64_t v, unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline void putBe(uint8_t* p, uint64_t v, unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        p[n - 1 - i] = uint8_t(v >> (8 * i));
}

// What the "scavenger" traces (error and verbose flow) write while fn runs.
inline std::string traced(const std::function<void()>& fn)
{
    const bool enabled = Trace::IsEnabled();
    const bool error = csTraceAllError.IsTracing();
    const bool flow = csTraceVrbmFlow.IsTracing();
    Trace::SetEnabled(true);
    csTraceAllError.SetTracing(true);
    csTraceVrbmFlow.SetTracing(true);
    testing::internal::CaptureStdout();
    fn();
    csTraceAllError << std::flush;
    csTraceVrbmFlow << std::flush;
    std::string out = testing::internal::GetCapturedStdout();
    csTraceAllError.SetTracing(error);
    csTraceVrbmFlow.SetTracing(flow);
    Trace::SetEnabled(enabled);
    return out;
}

}  // namespace fixtures
