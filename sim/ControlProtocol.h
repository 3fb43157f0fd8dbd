// The control commands of a running stand-in, as ovuctl and the control
// socket speak them: one line of at most 512 bytes, words separated by
// blanks; the reply is lines of output ending in "ok" or "error: <message>".
//
//   slots
//   disk create SLOT SIZE          SIZE in bytes, or with a K, M, G or T suffix
//   disk replace SLOT SIZE         a pulled disk's image set aside, a new blank one inserted
//   disk pull SLOT
//   disk insert SLOT
//   disk fail SLOT clear
//   disk fail SLOT dead
//   disk fail SLOT result CODE [op OP] [lba START COUNT] [once|times N|always]
//   disk fail SLOT delay MS [op OP] [lba START COUNT] [once|times N|always]
//   disk fail SLOT corrupt START COUNT [seed N]
//   panel                          the front panel's LEDs, meter and battery
//   panel svg                      the same drawn as SVG
//   button press|release           the front-panel button held down or let go
//   clock [speed FACTOR]           the tick clock's speed; with FACTOR (0 < FACTOR <= 1000)
//                                  set to that many times real time, for tests that wait
//                                  out minutes of firmware time
#pragma once

#include "sim/SataFaults.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t CONTROL_MAX_LINE = 512;
constexpr size_t CONTROL_MAX_WORDS = 16;
constexpr size_t CONTROL_MAX_REPLY = 64 * 1024;
constexpr uint32_t CONTROL_MAX_DELAY_MS = 600000;
constexpr double CONTROL_MAX_CLOCK_SPEED = 1000;
constexpr const char* CONTROL_SOCKET_NAME = "control.sock";

struct ControlRequest
{
    enum Verb { Slots, Create, Replace, Pull, Insert, Fail, ClearFaults, Panel, Button, Clock };
    Verb verb = Slots;
    unsigned slot = 0;
    uint64_t bytes = 0;   // Create, Replace
    SataFault fault;      // Fail
    bool svg = false;     // Panel
    bool pressed = false; // Button
    double speed = 0;     // Clock: 0 shows the speed
};

// Field parsers; each refuses with a message naming what is wrong.
bool controlParseNumber(const std::string& text, uint64_t max, uint64_t& value, const char* what,
                        std::string& error);
bool controlParseSize(const std::string& text, uint64_t& bytes, std::string& error);
bool controlParseSlot(const std::string& text, unsigned& slot, std::string& error);
bool controlParseOperation(const std::string& text, uint32_t& op, std::string& error);
// The words after "disk fail SLOT".
bool controlParseFault(const std::vector<std::string>& words, size_t first, ControlRequest& r,
                       std::string& error);

// Splits a command line; refuses over-long lines, too many words and
// characters outside printable ASCII.
bool controlSplit(const std::string& line, std::vector<std::string>& words, std::string& error);
bool controlParseRequest(const std::vector<std::string>& words, ControlRequest& r, std::string& error);

// "1.50 GiB", "512 B".
std::string controlFormatBytes(uint64_t bytes);
