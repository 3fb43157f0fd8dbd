// Runs a SCSI task through the stand-in's target as an iSCSI session hands it
// in, for the tests of what the array answers there.
#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "sim/iscsi/ScsiTarget.h"
#include "sim/iscsi/ScsiTask.h"

namespace testsupport {

// The task's answer in out; false when none came in two minutes.
inline bool runScsiTask(sim::iscsi::ScsiTask t, sim::iscsi::ScsiResult& out)
{
    using namespace sim::iscsi;
    ScsiTaskHandler& target = simScsiTarget();
    if (std::optional<ScsiResult> early = target.check(t)) {
        out = std::move(*early);
        return true;
    }
    auto answer = std::make_shared<std::promise<ScsiResult>>();
    auto f = answer->get_future();
    target.execute(std::make_shared<ScsiTask>(std::move(t)), [answer](ScsiResult&& r) { answer->set_value(std::move(r)); });
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
        return false;
    out = f.get();
    return true;
}

}  // namespace testsupport
