// The stand-in target driver's iSCSI portal: a listener on 127.0.0.1 that
// takes connections only while the host transport is enabled (system calls
// 0x1A41 and 0x1A47) and only from loopback peers, and runs one session per
// connection.
//
// The process that owns its root starts it at every board start, on the port
// $OVU_ISCSI_PORT (default 3260, a free one under a test binary's environment
// $OVU_TEST_BINARY; 0 picks a free one; "off" none) under the
// target name $OVU_ISCSI_TARGET, and writes the port it got to
// <root>/kernel/iscsi-port. Tests start and stop one themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/HostLink.h"

namespace sim::iscsi {

constexpr uint16_t kDefaultIscsiPort = 3260;
// Each connection has a thread. With this many open, a new one takes the place
// of the oldest that has not logged in yet; with that many logged in, it is
// closed at once.
constexpr size_t kMaxPortalConnections = 64;
extern const char* const kDefaultTargetName;

struct ListenerOptions {
    uint16_t port = kDefaultIscsiPort;  // 0: any free port
    std::string targetName = kDefaultTargetName;
};

struct ListenerStats {
    uint32_t accepted = 0;          // connections that reached login
    uint32_t refusedDisabled = 0;   // closed at once: the transport was not enabled
    uint32_t refusedPeer = 0;       // closed at once: the peer was not a loopback address
    uint32_t refusedBusy = 0;       // closed at once: as many sessions as the portal keeps are logged in
    uint32_t displaced = 0;         // closed before their login ended, to make room for a new connection
    uint32_t closedByFault = 0;     // closed for a protocol fault
    uint32_t sessionsStarted = 0;   // normal sessions that reached full-feature phase
    uint32_t open = 0;              // connections open now
    std::string lastFault;          // why the last faulty connection was closed
};

// Starts the listener (a running one is stopped first). False, with a message
// on stderr, when the port cannot be had.
bool startListener(const ListenerOptions& options);
// Closes the listener and every connection and waits for their threads.
void stopListener();
uint16_t listenerPort();  // 0 when none runs
ListenerStats listenerStats();

// The line the board prints once per start when the host can reach its
// LUNs: "ovu: serving LUN 0 (2.00 TiB) at iscsi://127.0.0.1:PORT/TARGET",
// ending in a newline (port 0: no portal runs). Empty while the transport is
// disabled or no LUN is declared and sized.
std::string readyLine(const SimHostLinkState& state, uint16_t port, const std::string& targetName);

// Whether a peer address (IPv4, network order) is a loopback one.
bool loopbackPeer(uint32_t addressNetworkOrder);

}  // namespace sim::iscsi
