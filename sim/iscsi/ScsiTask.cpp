// The SCSI layer that answers the session layer's tasks.
#include "sim/iscsi/ScsiTask.h"

#include <atomic>

namespace sim::iscsi {

namespace {
std::atomic<ScsiTaskHandler*> installed{nullptr};
}

void setScsiTaskHandler(ScsiTaskHandler* handler) { installed.store(handler, std::memory_order_release); }
ScsiTaskHandler* scsiTaskHandler() { return installed.load(std::memory_order_acquire); }

}  // namespace sim::iscsi
