// The SCSI commands of the stand-in's target driver: how a CDB is sorted
// (answered here, passed to the process on the fast or slow path, refused),
// and the answers of the commands the kernel side gives itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/iscsi/ScsiTask.h"

namespace simiscsi {

// Sense keys and the additional sense codes used here.
enum class SenseKey : uint8_t {
    NoSense = 0x0,
    NotReady = 0x2,
    MediumError = 0x3,
    HardwareError = 0x4,
    IllegalRequest = 0x5,
    DataProtect = 0x7,
    AbortedCommand = 0xB,
};

struct Sense {
    SenseKey key = SenseKey::NoSense;
    uint8_t asc = 0;
    uint8_t ascq = 0;
};

constexpr Sense kInvalidOpcode{SenseKey::IllegalRequest, 0x20, 0x00};
constexpr Sense kInvalidField{SenseKey::IllegalRequest, 0x24, 0x00};
constexpr Sense kLbaOutOfRange{SenseKey::IllegalRequest, 0x21, 0x00};
constexpr Sense kLunNotSupported{SenseKey::IllegalRequest, 0x25, 0x00};
constexpr Sense kParameterListLength{SenseKey::IllegalRequest, 0x1A, 0x00};
constexpr Sense kNotReady{SenseKey::NotReady, 0x04, 0x00};
constexpr Sense kWriteFault{SenseKey::MediumError, 0x0C, 0x00};
constexpr Sense kSpaceAllocationFailed{SenseKey::DataProtect, 0x27, 0x07};
constexpr Sense kInternalFailure{SenseKey::HardwareError, 0x44, 0x00};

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
    uint32_t blocks = 0;
};

// Sorts a task. A read or write is refused here when its range lies past the
// LUN, it asks for more than 1024 blocks, or the expected data transfer
// length or direction cannot carry it; a command that needs the media is
// refused NOT READY while the media is not accessible.
Decoded decode(const ScsiTask& task, const LunView& lun);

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

}  // namespace simiscsi
