// The iSCSI wire format as the stand-in's target speaks it: the 48-byte basic
// header segment, its opcodes and fields, and the text of key=value pairs that
// login and text requests carry. Multi-byte fields are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim::iscsi {

constexpr size_t kBhsBytes = 48;
constexpr uint32_t kReservedTag = 0xFFFFFFFFu;

// Opcodes, initiator to target.
constexpr uint8_t kOpNopOut = 0x00;
constexpr uint8_t kOpScsiCommand = 0x01;
constexpr uint8_t kOpTaskManagement = 0x02;
constexpr uint8_t kOpLogin = 0x03;
constexpr uint8_t kOpText = 0x04;
constexpr uint8_t kOpDataOut = 0x05;
constexpr uint8_t kOpLogout = 0x06;
constexpr uint8_t kOpSnack = 0x10;
// Target to initiator.
constexpr uint8_t kOpNopIn = 0x20;
constexpr uint8_t kOpScsiResponse = 0x21;
constexpr uint8_t kOpTaskManagementResponse = 0x22;
constexpr uint8_t kOpLoginResponse = 0x23;
constexpr uint8_t kOpTextResponse = 0x24;
constexpr uint8_t kOpDataIn = 0x25;
constexpr uint8_t kOpLogoutResponse = 0x26;
constexpr uint8_t kOpR2T = 0x31;
constexpr uint8_t kOpReject = 0x3F;

constexpr uint8_t kFlagFinal = 0x80;
constexpr uint8_t kFlagImmediate = 0x40;  // in byte 0, with the opcode
// SCSI Command flags.
constexpr uint8_t kFlagRead = 0x40;
constexpr uint8_t kFlagWrite = 0x20;
// Login flags.
constexpr uint8_t kLoginTransit = 0x80;
constexpr uint8_t kLoginContinue = 0x40;
// Data-In flags.
constexpr uint8_t kDataInAck = 0x40;
constexpr uint8_t kResidualOverflow = 0x04;
constexpr uint8_t kResidualUnderflow = 0x02;
constexpr uint8_t kDataInStatus = 0x01;

// Login stages.
constexpr uint8_t kStageSecurity = 0;
constexpr uint8_t kStageOperational = 1;
constexpr uint8_t kStageFullFeature = 3;

// Task management functions and answers.
constexpr uint8_t kTmfAbortTask = 1;
constexpr uint8_t kTmfLogicalUnitReset = 5;
constexpr uint8_t kTmfComplete = 0;
constexpr uint8_t kTmfNoLun = 2;
constexpr uint8_t kTmfNotSupported = 5;

// Reject reasons.
constexpr uint8_t kRejectCommandNotSupported = 0x05;
constexpr uint8_t kRejectInvalidField = 0x09;

// Text limits: a key name of at most 63 bytes and a value of at most 8192
// (the longest an iSCSI name or address may be is far below that).
constexpr size_t kMaxKeyBytes = 63;
constexpr size_t kMaxValueBytes = 8192;

uint32_t be32(const uint8_t* p);
uint16_t be16(const uint8_t* p);
uint32_t be24(const uint8_t* p);
void putBe32(uint8_t* p, uint32_t v);
void putBe16(uint8_t* p, uint16_t v);
void putBe24(uint8_t* p, uint32_t v);

// A basic header segment and the fields every PDU has at the same place.
struct Bhs {
    uint8_t b[kBhsBytes] = {};

    uint8_t opcode() const { return b[0] & 0x3F; }
    bool immediate() const { return b[0] & kFlagImmediate; }
    uint8_t flags() const { return b[1]; }
    uint32_t ahsBytes() const { return uint32_t(b[4]) * 4; }
    uint32_t dataLength() const { return be24(b + 5); }
    uint32_t taskTag() const { return be32(b + 16); }
    uint32_t word(size_t offset) const { return be32(b + offset); }

    void setOpcode(uint8_t op) { b[0] = op & 0x3F; }
    void setDataLength(uint32_t n) { putBe24(b + 5, n); }
    void setTaskTag(uint32_t tag) { putBe32(b + 16, tag); }
    void setWord(size_t offset, uint32_t v) { putBe32(b + offset, v); }
};

// The data segment's length on the wire: padded to a multiple of 4.
constexpr uint32_t paddedLength(uint32_t n) { return (n + 3) & ~3u; }

// The LUN field (bytes 8-15) as a flat LUN number: peripheral (00b, bus 0)
// and flat-space (01b) addressing of the first level, every other level 0.
// False for any other form.
bool decodeLun(const uint8_t field[8], uint16_t& lun);
void encodeLun(uint8_t field[8], uint16_t lun);

// Key=value pairs, each ended by a NUL. parseText refuses (false) a pair
// without '=', an empty, over-long or non-printable key, an over-long value,
// a last pair without its NUL, and a key given twice.
using TextPairs = std::vector<std::pair<std::string, std::string>>;
bool parseText(const uint8_t* data, size_t bytes, TextPairs& out);
void appendText(std::vector<uint8_t>& out, const std::string& key, const std::string& value);

// Numbers of text values: decimal or 0x-hexadecimal, no sign, within max.
bool parseNumber(const std::string& value, uint64_t max, uint64_t& out);

}  // namespace sim::iscsi
