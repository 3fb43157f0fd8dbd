// The meeting point of the iSCSI session layer and the SCSI layer of the
// stand-in's host target driver. The session layer turns SCSI Command PDUs
// (with their immediate data, R2Ts and Data-Out) into tasks; the SCSI layer
// answers each task once, from whatever thread it likes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sim::iscsi {

constexpr uint8_t kScsiGood = 0x00;
constexpr uint8_t kScsiCheckCondition = 0x02;
constexpr uint8_t kScsiBusy = 0x08;
constexpr uint8_t kScsiTaskSetFull = 0x28;

constexpr uint8_t kSenseNoSense = 0x0;
constexpr uint8_t kSenseNotReady = 0x2;
constexpr uint8_t kSenseMediumError = 0x3;
constexpr uint8_t kSenseHardwareError = 0x4;
constexpr uint8_t kSenseIllegalRequest = 0x5;
constexpr uint8_t kSenseUnitAttention = 0x6;
constexpr uint8_t kSenseDataProtect = 0x7;
constexpr uint8_t kSenseAbortedCommand = 0xB;

constexpr uint32_t kScsiMaxCdb = 16;
// Above this no task is given any write data: 1024 blocks of 512 bytes is the
// most a command may move, and the head room keeps odd block sizes working.
constexpr uint32_t kScsiMaxTaskData = 4u << 20;

// A buffer of the SCSI layer that a write's data is received into as it
// comes, instead of dataOut. Its destructor gives back what it holds unless
// the SCSI layer passed it on.
class ScsiDataSink {
public:
    virtual ~ScsiDataSink() = default;
    // Copies n bytes to the data at offset; false, copying nothing, once the
    // buffer is no longer ours (a board start since).
    virtual bool put(uint32_t offset, const uint8_t* from, uint32_t n) = 0;
    // Bytes it takes: the data's first size() bytes; the rest is not kept.
    virtual uint32_t size() const = 0;
};

// One SCSI command of a session in full-feature phase.
struct ScsiTask {
    uint32_t session = 0;          // the session's number, as given to sessionStarted
    uint32_t tag = 0;              // the initiator's task tag, unique among the session's open tasks
    uint16_t lun = 0;              // flat LUN number (the LUN field's addressing already checked)
    uint8_t cdb[kScsiMaxCdb] = {}; // bytes past cdbLength are 0
    uint8_t cdbLength = 0;         // 6, 10, 12 or 16 as the opcode's group says; 16 when unknown
    bool read = false;             // the initiator expects data in
    bool write = false;            // the initiator sends data out
    uint32_t expectedLength = 0;   // the expected data transfer length of the PDU
    // A write's data, exactly expectedLength bytes by the time execute is
    // called; empty when it went to the sink.
    std::vector<uint8_t> dataOut;
    std::shared_ptr<ScsiDataSink> sink;

    // The write data received and kept.
    size_t dataOutBytes() const
    {
        return sink ? std::min<size_t>(sink->size(), expectedLength) : dataOut.size();
    }
};

// The answer to a task.
struct ScsiResult {
    uint8_t status = kScsiGood;
    std::vector<uint8_t> sense;    // fixed-format sense data, with CHECK CONDITION
    // Data in: the session layer sends at most the expected length and reports
    // the residual either way.
    std::vector<uint8_t> dataIn;
    // Of a write: the bytes of its data the command took. Fewer than the
    // expected length are reported as an underflow residual, more as an
    // overflow; left at its default, none is reported.
    std::optional<uint32_t> dataOutUsed;
};

// CHECK CONDITION with fixed-format sense data (18 bytes, current error).
inline ScsiResult scsiCheckCondition(uint8_t senseKey, uint8_t asc, uint8_t ascq)
{
    ScsiResult r;
    r.status = kScsiCheckCondition;
    r.sense.assign(18, 0);
    r.sense[0] = 0x70;
    r.sense[2] = senseKey & 0x0F;
    r.sense[7] = 10;  // additional sense length
    r.sense[12] = asc;
    r.sense[13] = ascq;
    return r;
}

using ScsiDone = std::function<void(ScsiResult&&)>;

// The SCSI layer. Every call comes from a connection's own thread; done may
// be called from any thread, also before execute returns, and exactly once.
// A done that comes after its session ended, or for a task that was aborted,
// is dropped by the session layer.
class ScsiTaskHandler {
public:
    virtual ~ScsiTaskHandler() = default;

    // A normal session entered full-feature phase; sessionEnded follows once,
    // whatever ends it (logout, a closed or dropped connection, a malformed
    // PDU, the transport disabled, a reinstatement by the same initiator).
    virtual void sessionStarted(uint32_t session) = 0;
    virtual void sessionEnded(uint32_t session) = 0;

    // Asked before any write data is solicited: a result answers the task at
    // once (its data is then neither asked for nor kept); nothing lets the data
    // come and execute follow.
    virtual std::optional<ScsiResult> check(const ScsiTask& task) = 0;
    // Asked after check let a write through: a buffer its data is received
    // into, or null for dataOut.
    virtual std::unique_ptr<ScsiDataSink> dataSink(const ScsiTask&) { return nullptr; }
    virtual void execute(std::shared_ptr<ScsiTask> task, ScsiDone done) = 0;

    // Task management. The session layer already answers the aborted task's
    // initiator and drops that task's later done; these let the SCSI layer
    // forget what it keeps for the tasks.
    virtual void abortTask(uint32_t session, uint32_t tag) = 0;
    virtual void lunReset(uint32_t session, uint16_t lun) = 0;
};

// The SCSI layer installs itself once (null: none; every task then gets
// CHECK CONDITION, NOT READY). The handler must outlive every session.
void setScsiTaskHandler(ScsiTaskHandler* handler);
ScsiTaskHandler* scsiTaskHandler();

}  // namespace sim::iscsi
