// The interactive debug menu: a client of the debug request server that sends
// numbered requests, which the server answers as unknown ones.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "mgmt/DebugClass.h"
#include "mgmt/DebugMessages.h"

using namespace debugmsg;

namespace {

const char kModule[] = "DebugViewer";

std::ostream& prefixed(std::ostream& out)
{
    return out << kModule << ": ";
}

void printMenu(std::ostream& out)
{
    static const char* const kLines[] = {
        " 0.  Set debug level mask",  " 1.  Set debug module mask", " 2.  Output OVU state",
        " 3.  Output CATM stats",     " 4.  Ouput USB Tx Profile",  " 5.  Clear CATM stats",
        " 6.  Shutdown OVU",          " 7.  Output HRM state",      " 8.  Output HRM stats",
        " 9.  Clear HRM stats",       "10.  Zone Manager Redundancy Checker",
        "11.  Internal Consistency Checker", "12.  External Consistency Checker", "14.  Add Disk",
        "15.  Remove Disk",
    };
    out << "Debug menu\n\n";
    for (const char* line : kLines)
        out << line << "\n";
    out << ": " << std::flush;
}

// The next word as a number in base; a word that is none is 0. False at the
// end of the input.
bool readNumber(std::istream& in, int base, uint32_t& value)
{
    std::string word;
    if (!(in >> word))
        return false;
    value = static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, base));
    return true;
}

// The replies of one request, until the one with moreFollows 0.
std::string receiveReplies(MSG_Q_ID queue, DebugReply& reply, std::ostream& out)
{
    std::string text;
    for (;;) {
        const long got = msgQReceive(queue, reinterpret_cast<char*>(&reply), sizeof reply, WAIT_FOREVER);
        if (got == ERROR) {
            prefixed(out) << "DebugViewer: failed to read msgQOut " << errno << std::endl;
            return text;
        }
        out << "rx" << std::endl;
        // Never more than the message carried.
        const size_t header = offsetof(DebugReply, data);
        const size_t carried = got > long(header) ? size_t(got) - header : 0;
        text.append(reply.data, std::min<size_t>({reply.length, carried, ReplyDataBytes}));
        if (reply.errorFlag != 0) {
            out << "error in reply message" << std::endl;
            return text;
        }
        if (reply.moreFollows == 0)
            return text;
    }
}

} // namespace

void DebugViewerMain(std::istream& in, std::ostream& out)
{
    MSG_Q_ID requests = msgQOpen(RequestQueue, QueueDepth, sizeof(DebugRequest), MSG_Q_FIFO, OM_CREATE);
    if (requests == nullptr) {
        prefixed(out) << "DebugInterface: failed to open msgQIn " << std::hex << errno << std::dec << std::endl;
        return;
    }
    MSG_Q_ID replies = msgQOpen(ReplyQueue, QueueDepth, sizeof(DebugReply), MSG_Q_FIFO, OM_CREATE);
    if (replies == nullptr) {
        prefixed(out) << "DebugInterface: failed to open msgQOut " << std::hex << errno << std::dec << std::endl;
        return;
    }
    auto reply = std::make_unique<DebugReply>();
    for (;;) {
        printMenu(out);
        DebugRequest request{};
        if (!readNumber(in, 10, request.requestType))
            return;
        request.outputMode = AsReplies;
        if (request.requestType == 0 || request.requestType == 1) {
            out << "mask: 0x" << std::flush;
            if (!readNumber(in, 16, request.parameter))
                return;
        }
        if (request.requestType == 14 || request.requestType == 15) {
            do {
                out << "diskId [0-3]: " << std::flush;
                if (!readNumber(in, 10, request.parameter))
                    return;
                out << "Got Disk " << request.parameter << std::endl;
            } while (request.parameter > 5);
        }
        if (msgQSend(requests, reinterpret_cast<const char*>(&request), sizeof request, WAIT_FOREVER,
                     MSG_PRI_NORMAL) != OK) {
            prefixed(out) << "DebugViewer: unable to send debug msg " << errno << " (" << request.requestType << " "
                          << request.parameter << ")" << std::endl;
            continue;
        }
        out << "reqSent" << std::endl;
        out << receiveReplies(replies, *reply, out) << std::endl;
    }
}
