#pragma once

// The system operations as a host sends them: the command block and
// parameter bytes of an operation by name or id with its arguments, the
// decoding of its reply, and the host-application data store's sector
// reads and writes. Used by ovumgmt and by tests.

#include <cstdint>
#include <string>
#include <vector>

#include "mgmtpages/MgmtPages.h"

namespace mgmtops {

struct Command {
    uint8_t id = 0;
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> params;  // sent to the array; empty for none
    uint32_t replyBytes = 0;      // read from the array; 0 for none
};

// The command of operation `op` (a name such as "getdim", or an id "0x21")
// with its arguments; false (with why) for an unknown operation or bad
// arguments.
bool operation(const std::string& op, const std::vector<std::string>& args, Command& c, std::string& why);

// The fields of an operation's reply ("status: done" when it has none).
std::vector<mgmtpages::Field> decodeReply(uint8_t id, const std::vector<uint8_t>& bytes);

// A read of count sectors from sector start of the data store; a write of
// the whole sectors of data there. False (with why) when they do not fit
// in the command block.
bool guiRead(uint32_t start, uint32_t count, Command& c, std::string& why);
bool guiWrite(uint32_t start, const std::vector<uint8_t>& data, Command& c, std::string& why);

// A number in decimal or with 0x; false for anything else.
bool parseNumber(const std::string& text, uint64_t& v);

// "name ARGS  what it does" lines for the usage text.
std::string operationList();

}  // namespace mgmtops
