// The control socket of a running stand-in: <root>/control.sock (AF_UNIX,
// stream, mode 0600). One command line per connection (sim/ControlProtocol.h).
// It answers only peers of the process's own user; one thread serves every
// connection at once, each within its own time limit.
#pragma once

#include <string>

std::string controlSocketPath(const std::string& root);

// (Re)binds the socket in `root` and starts the serving thread. Refuses when
// another live process already serves that root.
bool controlServerStart(const std::string& root, std::string& error);
void controlServerStop();

// Client side: sends one line and collects the reply (at most
// CONTROL_MAX_REPLY bytes). NotRunning when nothing listens on the root.
enum class ControlSendResult { Ok, NotRunning, Failed };
ControlSendResult controlSend(const std::string& root, const std::string& line, std::string& reply,
                              std::string& error);
