// Test support for reading what the console and the firmware print.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

class ErrorInjection;

namespace testsupport {

// The text's lines, without their line ends.
std::vector<std::string> lines(const std::string& text);

// True when text has the shape: 'A' an upper-case letter, 'a' a lower-case one,
// '9' a digit, anything else itself.
bool hasShape(const std::string& text, const std::string& shape);

// How often part stands in text, overlapping runs counted.
size_t occurrences(const std::string& text, const std::string& part);

// The text with the time stamp ("2026-12-27,05:28:08.76: ") taken off the
// front of every trace line that carries one.
std::string untimed(const std::string& text);

// Output of several threads where a timestamped trace line landed in the
// middle of another line: the broken line is joined again and the trace line
// follows it.
std::string untangled(const std::string& text);

// Runs one console line as the console does; `output` gets what the command
// wrote, without the registry's own "Executing command" line. The command's result.
int runConsoleLine(const std::string& line, std::string* output = nullptr);

// An API injection point of `table` enabled or disabled as "apiError <module>
// <words>" would, but without the console's post of the command to the event
// log: that post's write may pass the point (a stripe lock, a metadata write)
// and take a counted firing meant for the step under test.
bool setApiInjection(ErrorInjection& table, const char* module, const std::string& words,
                     std::string* output = nullptr);

// Catches what reaches standard output (the console, and the traces) while it
// lives; text() hands it over and ends the capture.
// A process that dies of a fatal error while a capture lives copies what was
// caught to standard error (spillConsoleCaptures), where a death test shows it.
class ConsoleCapture
{
public:
    ConsoleCapture()
    {
        testing::internal::CaptureStdout();
        capturing().store(true);
    }
    ~ConsoleCapture()
    {
        if (!m_taken)
            text();
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::string text()
    {
        m_taken = true;
        capturing().store(false);
        return testing::internal::GetCapturedStdout();
    }
    static std::atomic<bool>& capturing();

private:
    bool m_taken = false;
};

// What a live capture caught so far goes to standard error; for the fatal exit hook.
void spillConsoleCaptures();

}  // namespace testsupport
