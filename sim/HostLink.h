// The kernel's host target driver as the stand-in serves it, and the controls
// by which an in-process host (tests, benchmarks) plays the host's part.
//
// At every simStart the driver makes its shared-data regions "/usbSgList",
// "/usbCmdResp" and "/allocator" (zeroed: their files outlive a run), its two
// message queues "/tdToRtpQ" and "/tdFromRtpQ" (emptied when they exist) and its
// four named semaphores (created when absent, set to their first state), and
// serves the system calls 0x1A40, 0x1A41, 0x1A45-0x1A47, 0x1A49 and 0x1A56 (sim/platform.h).
// Failures of any of them are set with simFailSyscall (sim/SimControl.h).
//
// The records below are the kernel's side of the interface: little-endian, every
// offset fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/WriteBufferFormat.h"

// ---------------------------------------------------------------------------
// Names and sizes

constexpr const char* kSimSgListName = "/usbSgList";
constexpr const char* kSimCmdRespName = "/usbCmdResp";
constexpr size_t kSimSgListSize = 4164;        // the count and 520 elements
constexpr size_t kSimCmdRespSize = 8072;       // the command ring, and the response ring at 4096
constexpr size_t kSimResponseRingOffset = 4096;
constexpr const char* kSimToRtpQName = "/tdToRtpQ";      // host -> process, slow path
constexpr const char* kSimFromRtpQName = "/tdFromRtpQ";  // process -> host, slow path
constexpr size_t kSimRtpQMaxMsgs = 2;
constexpr size_t kSimRtpQMaxMsgLen = 0x40000;
constexpr const char* kSimCommandSemName = "/commandsem";               // binary, full at start
constexpr const char* kSimResponseSemName = "/responsesem";             // binary, full at start
constexpr const char* kSimMultiCommandSemName = "/multicommandsem";     // binary, full at start
constexpr const char* kSimMultiResponseSemName = "/multmultiiresponsesem";  // binary, empty at start

constexpr uint32_t kSimRingSlots = 90;  // 89 can be in use
constexpr uint32_t kSimSgMaxElements = 520;
constexpr size_t kSimInterfaceTableSize = 392;
constexpr uint32_t kSimInterfaceTableEntries = 32;  // entries that fit the table
constexpr uint16_t kSimInterfaceEsataUp = 60;
constexpr uint32_t kSimMaxLuns = 16;

// ---------------------------------------------------------------------------
// Records

#pragma pack(push, 1)
struct SimTdCommand {       // TD_COMMAND_BLOCK
    uint32_t flags;
    uint32_t dataLen;
    uint64_t lba;
    uint32_t numBlks;
    uint32_t buffer;        // a write's data in the journal partition (the kernel's address)
    uint32_t transId;
    uint8_t reserved1[12];
    uint8_t lun;            // of a link message: the host interface type
    uint8_t reserved2[3];
};
static_assert(sizeof(SimTdCommand) == 44, "command block is 44 bytes");

struct SimTdResponse {      // tdCmdResp
    uint32_t payload;
    uint32_t error;
    uint32_t resid;
    uint32_t status;
    uint32_t transId;
    uint8_t reserved[20];
};
static_assert(sizeof(SimTdResponse) == 40, "response is 40 bytes");

struct SimCommandRing {
    uint32_t insert;        // written by the kernel only
    uint32_t remove;        // written by the process only
    uint32_t unused;
    uint32_t busy;          // the process holds the slot at remove
    SimTdCommand slots[kSimRingSlots];
};
static_assert(sizeof(SimCommandRing) == 3976, "command ring is 3976 bytes");

struct SimResponseRing {
    uint32_t insert;        // written by the process only
    uint32_t remove;        // written by the kernel only
    uint32_t lock;          // ovuAddr32 of the process's producer semaphore
    uint32_t unused;
    uint32_t lengths[kSimRingSlots];
    SimTdResponse slots[kSimRingSlots];
};
static_assert(sizeof(SimResponseRing) == 3976, "response ring is 3976 bytes");
static_assert(kSimResponseRingOffset + sizeof(SimResponseRing) == kSimCmdRespSize, "both rings fit the region");

struct SimSgElement {
    uint32_t length;
    uint32_t address;
};
struct SimSgList {
    uint32_t count;
    SimSgElement elements[kSimSgMaxElements];
};
static_assert(sizeof(SimSgList) == kSimSgListSize, "scatter-gather list is 4164 bytes");
#pragma pack(pop)

// Flag bits of a command block that the host side sets.
constexpr uint32_t kSimTdWrite = 0x001;
constexpr uint32_t kSimTdRead = 0x002;
constexpr uint32_t kSimTdManagement = 0x004;
constexpr uint32_t kSimTdLink = 0x008;
constexpr uint32_t kSimTdSync = 0x010;
constexpr uint32_t kSimTdConnected = 0x040;
constexpr uint32_t kSimTdDisconnected = 0x080;
constexpr uint32_t kSimTdAbort = 0x100;
constexpr uint32_t kSimTdNoPayload = 0x80000000;
// Slow path: a host logged in to or out of the LUN of the block.
constexpr uint32_t kSimTdLogin = 0x100;
constexpr uint32_t kSimTdLogout = 0x200;

// ---------------------------------------------------------------------------
// The driver's regions, mapped in this process (null before simStart).

SimCommandRing* simHostCommandRing();
SimResponseRing* simHostResponseRing();
SimSgList* simHostSgList();
WbAllocatorRegion* simHostAllocatorRegion();

// ---------------------------------------------------------------------------
// Fast path: the kernel's side of the two rings.

// Places a command at the command ring's insert index and gives "/commandsem".
// False, with nothing written, when 89 commands are queued (the slot at the
// remove index, which the process may hold, is never written) or before simStart.
bool simHostPutCommand(const SimTdCommand& command);
// Commands the process has not taken yet (the one it holds included).
uint32_t simHostCommandsQueued();

// Takes the next response of the response ring, waiting on "/responsesem" up to
// timeoutTicks (WAIT_FOREVER, NO_WAIT or ticks). False when none came. A slot
// whose recorded length is not 40 is taken and counted as bad (see the state).
bool simHostTakeResponse(SimTdResponse& response, int timeoutTicks);

// Sees each response once, as the process publishes it and before the ring
// moves past it: from the give of "/responsesem" (on the process's thread, which
// still holds the list as it wrote it for that answer) or, for an answer not yet
// given, from the take. copyList copies the list's data out (false when it
// cannot be read). One watcher for the driver; nothing is seen before it is set.
using SimAnswerWatcher = std::function<void(const SimTdResponse& response,
                                            const std::function<bool(std::vector<uint8_t>&)>& copyList)>;
void simHostSetAnswerWatcher(SimAnswerWatcher watcher);

// ---------------------------------------------------------------------------
// Slow path: the two message queues.

// Sends one message on "/tdToRtpQ" (a command block, a CDB, a payload).
bool simHostSendSlow(const void* message, size_t bytes, int timeoutTicks);
// Sends a command block, then its CDB and payload when given (a management command).
bool simHostSendSlowCommand(const SimTdCommand& command, const void* cdb = nullptr, size_t cdbBytes = 0,
                            const void* payload = nullptr, size_t payloadBytes = 0, int timeoutTicks = 600);
// Receives the next message of "/tdFromRtpQ": the byte count (40 for a response,
// 4 for a payload notice), or -1 when none came.
long simHostReceiveSlow(void* buffer, size_t maxBytes, int timeoutTicks);

// ---------------------------------------------------------------------------
// Read data: the elements of the scatter-gather list copied out in order.
// False (out cleared) when the count exceeds the list's room or an element lies
// outside the process's mapped memory (the low arena and the mapped regions).
bool simHostCopySgData(std::vector<uint8_t>& out);
// The list's elements as they stand (false when it is not mapped or its count
// exceeds its room): a copy taken before and after shows whether the process
// rewrote the list meanwhile.
bool simHostSgElements(std::vector<SimSgElement>& out);
// Messages of "/tdFromRtpQ" not yet received.
size_t simHostSlowAnswersWaiting();

// ---------------------------------------------------------------------------
// The kernel's allocator over the partition published in "/allocator". Nothing
// can be had before the process published and formatted a partition. A call
// that finds no room counts a failed allocation in the partition and waits, up
// to timeoutTicks, until a buffer is freed. Returns the buffer's address as the
// kernel hands it over (translated by the other side's address), 0 for none.
uint32_t simHostAllocateWriteBuffer(uint32_t bytes, int timeoutTicks);
// A buffer at once when one fits, else 0; no failed allocation is counted
// (the caller falls back on a waiting allocation later).
uint32_t simHostTryAllocateWriteBuffer(uint32_t bytes);
// Frees a buffer as system call 0x1A45 does; false when the format refuses it.
bool simHostFreeWriteBuffer(uint32_t address, uint32_t bytes);
// The process's pointer for a buffer address the kernel handed over (null when
// there is no partition or the address is outside it).
uint8_t* simHostWriteBufferData(uint32_t address);
// Places bytes into a new buffer and returns its address, 0 when none could be had.
uint32_t simHostStageWriteData(const void* data, uint32_t bytes, int timeoutTicks);

// ---------------------------------------------------------------------------
// What the driver's system calls did, for tests.

struct SimHostLinkState {
    bool transportEnabled = false;   // 0x1A41 state 0 / 1
    bool mediaAccessible = false;    // 0x1A41 state 3 / 4
    uint32_t serialNumber = 0;       // 0x1A41 state 2
    int transportState = -1;         // the last 0x1A47 command, -1 before any
    uint32_t declaredLuns = 0;       // bit n: 0x1A40 declared LUN n
    uint64_t maxLba[kSimMaxLuns] = {};  // 0x1A49
    uint32_t writeBufferShows = 0;   // 0x1A46
    uint32_t buffersAllocated = 0;   // by the kernel's allocator
    uint32_t buffersFreed = 0;       // 0x1A45 accepted
    uint32_t freesRefused = 0;       // 0x1A45 refused
    uint32_t allocationsWaiting = 0; // for a free, now
    uint32_t badResponses = 0;       // response slots whose length was not 40
};
SimHostLinkState simHostLinkState();
// Runs after every accepted transport-state, LUN or LUN-size call, on the
// calling thread with the state as it then stands (one observer; a later one
// replaces it).
void simHostLinkOnChange(std::function<void(const SimHostLinkState&)> observer);

// The interface table 0x1A56 fills: count at byte 2 and the types of the first
// min(types, 32) entries (the table has no room for more); the count may be
// larger than the entries, as a driver may report it.
void simHostLinkSetInterfaces(uint16_t count, const std::vector<uint16_t>& types);
// The whole table: every field as given, the entries' types and values (only
// the first 32 fit); a start clears it.
struct SimInterfaceEntry {
    uint16_t type = 0;
    uint64_t value = 0;
};
struct SimInterfaceInfo {
    uint8_t version = 0;
    uint16_t count = 0;      // as the driver reports it; may exceed the entries
    uint16_t present = 0;
    uint16_t active = 0;
    std::vector<SimInterfaceEntry> entries;
};
void simHostLinkSetInterfaceInfo(const SimInterfaceInfo& info);
