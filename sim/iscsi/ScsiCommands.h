// The SCSI commands of the stand-in's target driver: how a CDB is sorted
// (answered here, passed to the process on the fast or slow path, refused),
// and the answers of the commands the kernel side gives itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/iscsi/ScsiTask.h"

namespace sim::iscsi {

// The most a read or write may move, and the LUNs' block size.
constexpr uint32_t kScsiMaxTransferBlocks = 1024;
constexpr uint32_t kScsiBlockBytes = 512;

// A sense key with its additional sense code and qualifier.
struct Sense {
    uint8_t key = kSenseNoSense;
    uint8_t asc = 0;
    uint8_t ascq = 0;
};

constexpr Sense kInvalidOpcode{kSenseIllegalRequest, 0x20, 0x00};
constexpr Sense kInvalidField{kSenseIllegalRequest, 0x24, 0x00};
constexpr Sense kLbaOutOfRange{kSenseIllegalRequest, 0x21, 0x00};
constexpr Sense kLunNotSupported{kSenseIllegalRequest, 0x25, 0x00};
constexpr Sense kParameterListLength{kSenseIllegalRequest, 0x1A, 0x00};
constexpr Sense kSavingNotSupported{kSenseIllegalRequest, 0x39, 0x00};
constexpr Sense kNotReady{kSenseNotReady, 0x04, 0x00};
constexpr Sense kWriteFault{kSenseMediumError, 0x0C, 0x00};
constexpr Sense kSpaceAllocationFailed{kSenseDataProtect, 0x27, 0x07};
constexpr Sense kInternalFailure{kSenseHardwareError, 0x44, 0x00};

// Fixed-format sense data, 18 bytes.
std::vector<uint8_t> fixedSense(const Sense& s);
// CHECK CONDITION with the sense.
ScsiResult checkCondition(const Sense& s);
ScsiResult good(std::vector<uint8_t> dataIn = {});

// What the driver knows of a LUN: what the process declared and published.
struct LunView {
    bool declared = false;      // 0x1A40
    uint64_t maxLba = 0;        // 0x1A49: the last LBA
    bool mediaAccessible = false;  // 0x1A41 states 3 and 4
    std::string serial;         // 0x1A48
    uint32_t declaredLuns = 0;  // bit n: LUN n declared, for REPORT LUNS
};

enum class CommandClass {
    Local,       // answered by the kernel side
    FastRead,    // READ 6/10/12/16
    FastWrite,   // WRITE 6/10/12/16
    CacheSync,   // SYNCHRONIZE CACHE 10/16 on the slow path
    Management,  // MODE SENSE/SELECT (10) of a management page, 0xEA
    Refused,     // CHECK CONDITION ILLEGAL REQUEST
};

// A CDB sorted, with the fields checked before anyone acts on it.
struct Decoded {
    CommandClass cls = CommandClass::Refused;
    Sense refusal = kInvalidOpcode;  // with Refused
    uint64_t lba = 0;                // reads, writes, cache syncs
    uint32_t blocks = 0;             // the blocks to move
    // A read's or write's transfer as its CDB gives it, in bytes: told back
    // as what it took, so that data short of it shows as an overflow residual.
    uint32_t cdbBytes = 0;
};

// Sorts a task. A read or write is refused here when its range lies past the
// LUN or it asks for more than 1024 blocks; a write whose data (the expected
// data transfer length, none without the write flag) holds fewer blocks than
// its CDB writes the whole blocks it brought, and a read without the read
// flag moves nothing; a command that needs the media is
// refused NOT READY while the media is not accessible. With withData the
// write data received is checked too (before it is solicited there is none).
Decoded decode(const ScsiTask& task, const LunView& lun, bool withData);

// The answer of a Local command (INQUIRY, READ CAPACITY, TEST UNIT READY,
// REPORT LUNS, REQUEST SENSE, MODE SENSE, START STOP UNIT), cut to the
// allocation length and the expected length.
ScsiResult answerLocal(const ScsiTask& task, const LunView& lun);

// A status of the process as the host sees it.
ScsiResult fromProcessStatus(uint32_t status);

// The page codes of the management pages that MODE SENSE (10) and MODE
// SELECT (10) carry in byte 3.
bool managementSensePage(uint8_t code);
bool managementSelectPage(uint8_t code);

}  // namespace sim::iscsi
