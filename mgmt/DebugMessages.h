#ifndef OVU_MGMT_DEBUGMESSAGES_H
#define OVU_MGMT_DEBUGMESSAGES_H

// The messages of the debug request server's two named queues, in host byte
// order: a request on the request queue, the replies of its output on the
// reply queue. Both queues hold one message; whichever side opens a queue
// first creates it.

#include <cstddef>
#include <cstdint>

namespace debugmsg {

constexpr const char* RequestQueue = "/debugMsgQIn";
constexpr const char* ReplyQueue = "/debugMsgQOut";
constexpr size_t QueueDepth = 1;

// The one request type the server runs: a console command line.
constexpr uint32_t CommandLineRequest = 13;

// Where a request's output goes.
enum OutputMode : uint32_t {
    ToConsoleAfter = 0,  // collected, then written to the console
    AsReplies = 1,       // collected and sent on the reply queue
    ToConsoleLive = 2,   // written to the console while the command runs
    // any other: collected and dropped
};

constexpr size_t CommandLineBytes = 258;
constexpr size_t ReplyDataBytes = 20480;

struct DebugRequest {
    uint32_t requestType;
    uint32_t outputMode;
    uint32_t parameter;  // a numbered request's argument; the server does not read it
    uint8_t reserved[36];
    char commandLine[CommandLineBytes];  // NUL-terminated; its last byte is forced to NUL
    uint8_t padding[2];
};
static_assert(sizeof(DebugRequest) == 308);
static_assert(offsetof(DebugRequest, commandLine) == 48);

struct DebugReply {
    uint32_t moreFollows;  // 1 while more replies of the same output follow
    uint32_t errorFlag;    // 0 from the server
    uint32_t length;       // valid bytes of data
    char data[ReplyDataBytes];
};
static_assert(sizeof(DebugReply) == 20492);

} // namespace debugmsg

#endif
