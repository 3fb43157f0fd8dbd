// Between the iSCSI session layer and the SCSI layer of the stand-in's target
// driver: a SCSI command as a session hands it over (its Data-Out complete),
// its answer, task management and the session's life.
//
// The session layer owns PDUs, negotiation and data transfer; the SCSI layer
// owns the CDB, the LUNs and the process's rings and queues (sim/HostLink.h).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace simiscsi {

// SCSI status bytes the SCSI layer answers with.
constexpr uint8_t kScsiGood = 0x00;
constexpr uint8_t kScsiCheckCondition = 0x02;
constexpr uint8_t kScsiBusy = 0x08;

// The largest transfer a command may ask for: 1024 blocks of 512 bytes.
constexpr uint32_t kScsiMaxTransferBlocks = 1024;
constexpr uint32_t kScsiBlockBytes = 512;

struct ScsiTask {
    uint64_t session = 0;          // as sessionStarted returned it
    uint32_t itt = 0;              // the initiator's task tag, for ABORT TASK
    uint16_t lun = 0;              // the LUN, decoded from the PDU's LUN field
    uint8_t cdb[16] = {};
    uint8_t cdbLength = 0;         // 6..16; the bytes past it are zero
    bool read = false;             // the PDU's R bit
    bool write = false;            // the PDU's W bit
    uint32_t expectedLength = 0;   // the PDU's expected data transfer length
    std::vector<uint8_t> dataOut;  // all write data received (immediate and Data-Out)
};

struct ScsiResult {
    uint8_t status = kScsiGood;
    std::vector<uint8_t> dataIn;   // at most the task's expected length
    std::vector<uint8_t> sense;    // fixed-format sense data with CHECK CONDITION
    // Bytes the command moved in either direction (dataIn's size for a read):
    // the residual is the expected length less this.
    uint32_t transferred = 0;
    // The task was aborted (ABORT TASK, LOGICAL UNIT RESET, its session's end):
    // the session sends no response for it.
    bool aborted = false;
};

// Called once per task, possibly on another thread and after the call that
// handed the task over returned; it must hold whatever it needs itself.
using ScsiDone = std::function<void(ScsiResult&&)>;

class ScsiTaskHandler {
public:
    virtual ~ScsiTaskHandler() = default;

    // A normal session reached the full-feature phase (not a discovery one).
    virtual uint64_t sessionStarted() = 0;
    // The session ended (logout or a closed connection); its tasks still with the
    // process are answered as aborted.
    virtual void sessionEnded(uint64_t session) = 0;

    // Runs a task; done gets its answer once. A task answered without the
    // process (refused, or one the SCSI layer answers itself) is answered
    // before execute returns.
    virtual void execute(ScsiTask&& task, ScsiDone done) = 0;

    // Waits until the task is answered and reports whether it was found; once
    // found, its done sees `aborted`.
    virtual bool abortTask(uint64_t session, uint32_t itt) = 0;
    // Waits for every task of the LUN, of any session; false for a LUN not declared.
    virtual bool lunReset(uint16_t lun) = 0;
};

// The SCSI layer of the stand-in's target driver.
ScsiTaskHandler& simScsiTarget();

}  // namespace simiscsi
