#ifndef OVU_HOST_TARGETDRIVERFORMATS_H
#define OVU_HOST_TARGETDRIVERFORMATS_H

// The records the process and the kernel's host target driver exchange: the
// 44-byte command block, the 40-byte response, the command and response rings
// of "/usbCmdResp" and the scatter-gather list of "/usbSgList". The kernel
// fixes every offset and width here; both sides are little-endian.
//
// The ring headers are plain 32-bit words so that the index and busy words,
// which the kernel and the process read while the other side writes them, can
// be accessed atomically (see the ring operations in host/HostTransport.h).

#include <bit>
#include <cstddef>
#include <cstdint>

#include "include/EndianTypes.h"

static_assert(std::endian::native == std::endian::little, "the ring headers are little-endian words");

// ---- names and sizes of the target driver's objects ----
inline constexpr const char* TD_SG_LIST_REGION = "/usbSgList";
inline constexpr const char* TD_CMD_RESP_REGION = "/usbCmdResp";
inline constexpr const char* TD_TO_RTP_QUEUE = "/tdToRtpQ";
inline constexpr const char* TD_FROM_RTP_QUEUE = "/tdFromRtpQ";
inline constexpr const char* TD_COMMAND_SEM = "/commandsem";
inline constexpr const char* TD_RESPONSE_SEM = "/responsesem";
inline constexpr const char* TD_MULTI_COMMAND_SEM = "/multicommandsem";
inline constexpr const char* TD_MULTI_RESPONSE_SEM = "/multmultiiresponsesem";

// The process opens both regions with this size: room for 520 list elements.
inline constexpr size_t TD_REGION_OPEN_SIZE = 4164;
inline constexpr size_t TD_CMD_RESP_REGION_SIZE = 8072;
inline constexpr size_t TD_RESPONSE_RING_OFFSET = 4096;
inline constexpr size_t TD_QUEUE_MAX_MSGS = 2;
inline constexpr size_t TD_QUEUE_MAX_MSG_LENGTH = 0x40000;
inline constexpr uint32_t TD_RING_SLOTS = 90;
inline constexpr uint32_t TD_SG_MAX_ELEMENTS = 520;
// A management command's CDB message is at most this long.
inline constexpr uint32_t TD_MAX_CDB_LENGTH = 44;
// The value of the 4-byte payload notice on "/tdFromRtpQ".
inline constexpr uint32_t TD_PAYLOAD_NOTICE = 1;
inline constexpr uint32_t TD_RESPONSE_ERROR = 0xFFFFFFFF;

// ---- flag bits of a command block ----
inline constexpr uint32_t TD_FLAG_WRITE = 0x001;
inline constexpr uint32_t TD_FLAG_READ = 0x002;
inline constexpr uint32_t TD_FLAG_MGMT = 0x004;
inline constexpr uint32_t TD_FLAG_LINK = 0x008;          // with 0x100 on the fast path: abort the last read
inline constexpr uint32_t TD_FLAG_SYNC = 0x010;          // slow path: cache synchronise; fast path: copied as 0x10
inline constexpr uint32_t TD_FLAG_0x20 = 0x020;          // copied into the request's flag word on both paths
inline constexpr uint32_t TD_FLAG_CONNECTED = 0x040;
inline constexpr uint32_t TD_FLAG_DISCONNECTED = 0x080;  // without 0x008: flush the disks
inline constexpr uint32_t TD_FLAG_LOGIN = 0x100;
inline constexpr uint32_t TD_FLAG_LOGOUT = 0x200;
inline constexpr uint32_t TD_FLAG_USE_RESET = 0x400;
inline constexpr uint32_t TD_FLAG_NO_PAYLOAD = 0x80000000;
inline constexpr uint32_t TD_FLAG_ABORT = TD_FLAG_LINK | TD_FLAG_LOGIN;  // 0x108, fast path

// Host interface type codes of a link message (carried in the LUN byte).
enum TdInterfaceType : uint8_t {
    TD_INTERFACE_USB = 0,
    TD_INTERFACE_FIREWIRE = 1,
    TD_INTERFACE_SATA = 2,
    TD_INTERFACE_PCIE = 3,
    TD_INTERFACE_ISCSI = 4,
};

#pragma pack(push, 1)
struct TD_COMMAND_BLOCK
{
    LE32 flags;
    LE32 dataLen;     // write: bytes in the journal buffer; management: bytes of the payload message
    LE64 LBA;         // first 512-byte host block
    LE32 numBlks;     // blocks; management: bytes of the CDB message (at most 44)
    LE32 buffer;      // write: address of the data in the shared journal buffer
    LE32 transId;     // returned in the response
    uint8_t reserved28[12];
    uint8_t LUN;      // link message: the host interface type code
    uint8_t reserved41[3];
};

struct tdCmdResp
{
    LE32 payload;     // slow path: 1 when reply data is in the list and a notice follows
    LE32 error;       // TD_RESPONSE_ERROR when status is not Success
    LE32 resid;
    LE32 status;      // StatusCode
    LE32 transId;
    uint8_t reserved20[20];
};

struct TdSgElement
{
    LE32 length;
    LE32 address;     // 32-bit address of the element's data
};

// At offset 0 of "/usbSgList". The count is written last.
struct TdSgList
{
    LE32 count;
    TdSgElement elements[TD_SG_MAX_ELEMENTS];
};
#pragma pack(pop)

// At offset 0 of "/usbCmdResp". Empty when the indices are equal; the kernel
// fills the slot at insertIndex, the process holds the one at removeIndex
// while busy is 1.
struct UsbCommandRing
{
    uint32_t insertIndex;   // kernel only
    uint32_t removeIndex;   // process only
    uint32_t unused8;
    uint32_t busy;          // process only
    TD_COMMAND_BLOCK slots[TD_RING_SLOTS];
};

// At offset 4096 of "/usbCmdResp". Full when insertIndex + 1 == removeIndex
// (mod 90): 89 slots can be outstanding.
struct UsbResponseRing
{
    uint32_t insertIndex;   // process only
    uint32_t removeIndex;   // kernel only
    uint32_t lock;          // 32-bit address of the binary semaphore of the process's producers
    uint32_t unused12;
    uint32_t lengths[TD_RING_SLOTS];
    tdCmdResp slots[TD_RING_SLOTS];
};

static_assert(sizeof(TD_COMMAND_BLOCK) == 44, "command block is 44 bytes");
static_assert(offsetof(TD_COMMAND_BLOCK, LBA) == 8 && offsetof(TD_COMMAND_BLOCK, numBlks) == 16 &&
                  offsetof(TD_COMMAND_BLOCK, buffer) == 20 && offsetof(TD_COMMAND_BLOCK, transId) == 24 &&
                  offsetof(TD_COMMAND_BLOCK, LUN) == 40,
              "command block layout");
static_assert(sizeof(tdCmdResp) == 40, "response is 40 bytes");
static_assert(offsetof(tdCmdResp, status) == 12 && offsetof(tdCmdResp, transId) == 16, "response layout");
static_assert(sizeof(TdSgList) == TD_REGION_OPEN_SIZE, "the list fills the 4164 bytes the process maps");
static_assert(offsetof(TdSgList, elements) == 4, "list elements start at offset 4");
static_assert(offsetof(UsbCommandRing, slots) == 16 && sizeof(UsbCommandRing) == 3976, "command ring layout");
static_assert(offsetof(UsbResponseRing, lengths) == 16 && offsetof(UsbResponseRing, slots) == 376 &&
                  sizeof(UsbResponseRing) == 3976,
              "response ring layout");
static_assert(TD_RESPONSE_RING_OFFSET + sizeof(UsbResponseRing) == TD_CMD_RESP_REGION_SIZE,
              "both rings fill /usbCmdResp");

// ---- the kernel's interface table (system call 0x1A56) ----
// 392 bytes: the entry count as a u16 at byte 2, entry i's interface type as a
// u16 at byte 8 + 12 * i. The table has room for 32 entries, whatever the count says.
inline constexpr size_t TD_INTERFACE_TABLE_SIZE = 392;
inline constexpr size_t TD_INTERFACE_COUNT_OFFSET = 2;
inline constexpr size_t TD_INTERFACE_ENTRY_OFFSET = 8;
inline constexpr size_t TD_INTERFACE_ENTRY_SIZE = 12;
inline constexpr uint32_t TD_INTERFACE_TABLE_ENTRIES = 32;
inline constexpr uint16_t TD_INTERFACE_ESATA_UP = 60;
static_assert(TD_INTERFACE_ENTRY_OFFSET + TD_INTERFACE_ENTRY_SIZE * (TD_INTERFACE_TABLE_ENTRIES - 1) + 2 <=
                  TD_INTERFACE_TABLE_SIZE,
              "the last entry's type word lies inside the table");

// ---- arguments of the transport system calls ----
// 0x1A41
enum rtpEnableState : uint32_t {
    RTP_ENABLE = 0,
    RTP_DISABLE = 1,
    RTP_SET_SERIAL = 2,
    RTP_MEDIA_ACCESSIBLE = 3,
    RTP_MEDIA_NOT_ACCESSIBLE = 4,
};
// 0x1A47
enum transportStateCmd : uint32_t {
    TRANSPORT_ENABLE = 0,
    TRANSPORT_DISABLE = 1,
    TRANSPORT_FAKE_ENABLE = 2,
    TRANSPORT_FAKE_DISABLE = 3,
    TRANSPORT_INACTIVE = 4,
};

// ---- what a command asks for ----

enum class TdFastPathKind { Invalid, Abort, Write, Read };

// Fast path: at least one of 0x001, 0x002 and 0x100; 0x108 aborts the last
// read; otherwise a write when 0x001 is set, else a read.
constexpr TdFastPathKind tdFastPathKind(uint32_t flags)
{
    if (!(flags & (TD_FLAG_WRITE | TD_FLAG_READ | TD_FLAG_LOGIN)))
        return TdFastPathKind::Invalid;
    if ((flags & TD_FLAG_ABORT) == TD_FLAG_ABORT)
        return TdFastPathKind::Abort;
    return (flags & TD_FLAG_WRITE) ? TdFastPathKind::Write : TdFastPathKind::Read;
}

enum class TdSlowPathKind {
    LinkConnected,
    LinkDisconnected,
    Flush,
    CacheSync,
    Login,
    Logout,
    UseReset,
    Write,
    Read,
    Management,
    Unrecognised,
};

// Slow path: the first match in this order wins.
constexpr TdSlowPathKind tdSlowPathKind(uint32_t flags)
{
    const uint32_t connected = TD_FLAG_LINK | TD_FLAG_CONNECTED;
    const uint32_t disconnected = TD_FLAG_LINK | TD_FLAG_DISCONNECTED;
    if ((flags & connected) == connected || (flags & disconnected) == disconnected)
        return (flags & TD_FLAG_CONNECTED) ? TdSlowPathKind::LinkConnected : TdSlowPathKind::LinkDisconnected;
    if (flags & TD_FLAG_DISCONNECTED) return TdSlowPathKind::Flush;
    if (flags & TD_FLAG_SYNC) return TdSlowPathKind::CacheSync;
    if (flags & TD_FLAG_LOGIN) return TdSlowPathKind::Login;
    if (flags & TD_FLAG_LOGOUT) return TdSlowPathKind::Logout;
    if (flags & TD_FLAG_USE_RESET) return TdSlowPathKind::UseReset;
    if (flags & TD_FLAG_WRITE) return TdSlowPathKind::Write;
    if (flags & TD_FLAG_READ) return TdSlowPathKind::Read;
    if (flags & TD_FLAG_MGMT) return TdSlowPathKind::Management;
    return TdSlowPathKind::Unrecognised;
}

#endif
