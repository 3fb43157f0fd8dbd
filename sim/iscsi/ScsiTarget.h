// The SCSI layer of the stand-in's target driver (sim/iscsi/ScsiTask.h is how
// the session layer calls it), and what it did, for tests.
#pragma once

#include <cstdint>

#include "sim/iscsi/ScsiTask.h"

namespace sim::iscsi {

struct ScsiTargetCounters {
    uint32_t answered = 0;      // answers of the process matched to a task
    uint32_t strayAnswers = 0;  // answers of no task in flight, notices with no answer
    uint32_t repliesCopied = 0; // read and management replies done with the list
    uint32_t linkMessages = 0;  // link connected/disconnected, logins, logouts sent
    uint32_t pending = 0;       // tasks with the process now
    uint32_t sessions = 0;      // sessions started and not ended
    uint32_t replyWaitsExpired = 0;  // tasks answered busy: the last reply kept the list too long
    uint32_t readsOut = 0;           // reads with the process now
    uint32_t mostReadsOut = 0;       // the most at once since the board started
    // Management replies that lost the list before their answer came: held
    // past their bound, or their session ended.
    uint32_t managementListsFreed = 0;
    // Management replies whose data could not be trusted: they came after
    // they lost the list and another reply took it since.
    uint32_t repliesDistrusted = 0;
};

ScsiTargetCounters simScsiTargetCounters();

// The driver's SCSI layer, installed as the session layer's handler before main.
ScsiTaskHandler& simScsiTarget();

}  // namespace sim::iscsi
