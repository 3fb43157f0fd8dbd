// Test support for reading what the console and the firmware print.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The text's lines, without their line ends.
std::vector<std::string> lines(const std::string& text);

// True when text has the shape: 'A' an upper-case letter, 'a' a lower-case one,
// '9' a digit, anything else itself.
bool hasShape(const std::string& text, const std::string& shape);

// Runs one console line as the console does; `output` gets what the command
// wrote, without the registry's own "Executing command" line. The command's result.
int runConsoleLine(const std::string& line, std::string* output = nullptr);

}  // namespace testsupport
