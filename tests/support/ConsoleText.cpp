/*
 * Turns captured console text into something a test can compare, and runs console commands inside
 * the test process to get such text. The text functions work on copies and build on each other:
 * untimed and untangled split with lines() and recognise a trace line by testing a fixed-width
 * piece with hasShape(). The command functions return the result and hand the output over through
 * an optional pointer. One process-wide flag ties ConsoleCapture, which sets and clears it, to
 * spillConsoleCaptures, which returns at once while it is clear.
 */
#include "support/ConsoleText.h"

#include <cctype>
#include <fcntl.h>
#include <unistd.h>
#include <sstream>

#include "util/ConsoleCommand.h"
#include "util/ErrorInjection/ErrorInjection.h"

namespace testsupport {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    // A final line end adds no empty entry: "a\n" and "a" both give one line, and empty text gives
    // none.
    while (std::getline(in, line))
        result.push_back(line);
    return result;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // Moving on by one, not by part's length, finds overlaps: "aa" in "aaa" stands at 0 and 1, so
    // 2.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::string untimed(const std::string& text)
{
    std::string out;
    for (const std::string& line : lines(text)) {
        const size_t stamp = 24;
        const bool timed = line.size() >= stamp && hasShape(line.substr(0, stamp), "9999-99-99,99:99:99.99: ");
        out += (timed ? line.substr(stamp) : line) + "\n";
    }
    return out;
}

std::string untangled(const std::string& text)
{
    const std::vector<std::string> all = lines(text);
    const std::string shape = "9999-99-99,99:99:99.99: ";
    std::string out;
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string& line = all[i];
        size_t at = std::string::npos;
        // The search starts at 1: a stamp at column 0 is a whole trace line, not one that broke
        // another.
        for (size_t p = 1; p + shape.size() <= line.size(); ++p) {
            if (hasShape(line.substr(p, shape.size()), shape)) {
                at = p;
                break;
            }
        }
        if (at == std::string::npos || i + 1 == all.size()) {
            out += line + "\n";
            continue;
        }
        // "ab<stamp>trace" followed by "cd" becomes "abcd", then "<stamp>trace"; the extra step of
        // i skips the "cd" already used.
        out += line.substr(0, at) + all[i + 1] + "\n" + line.substr(at) + "\n";
        ++i;
    }
    return out;
}

bool hasShape(const std::string& text, const std::string& shape)
{
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool ok = shape[i] == 'A' ? std::isupper(c) != 0
                        : shape[i] == 'a' ? std::islower(c) != 0
                        : shape[i] == '9' ? std::isdigit(c) != 0
                                          : text[i] == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

int runConsoleLine(const std::string& line, std::string* output)
{
    std::ostringstream out;
    const int rc = ConsoleCommand::ExecuteCommandLine(line.c_str(), out);
    std::string text = out.str();
    // Without a line end, npos + 1 wraps to 0 and nothing is erased.
    if (text.rfind("Executing command '", 0) == 0)
        text.erase(0, text.find('\n') + 1);
    if (output != nullptr)
        *output = text;
    return rc;
}

bool setApiInjection(ErrorInjection& table, const char* module, const std::string& words, std::string* output)
{
    std::istringstream in(words);
    std::vector<std::string> argv;
    for (std::string w; in >> w;)
        argv.push_back(w);
    // Pointers are taken only once argv is complete, because a growing vector moves its strings.
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    std::ostringstream out;
    const StatusCode rc = table.enableAPIInjectionPoint(module, static_cast<int>(args.size()), args.data(), out);
    if (output != nullptr)
        *output = out.str();
    return rc == StatusCode::Success;
}

std::atomic<bool>& ConsoleCapture::capturing()
{
    static std::atomic<bool> on{false};
    return on;
}

void spillConsoleCaptures()
{
    if (!ConsoleCapture::capturing().load())
        return;
    // The capture put a file of gtest's under standard output: read afresh.
    const int fd = open("/proc/self/fd/1", O_RDONLY);
    if (fd < 0)
        return;
    static const char kHead[] = "---- the console capture's text so far ----\n";
    (void)!write(2, kHead, sizeof kHead - 1);
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        (void)!write(2, buffer, static_cast<size_t>(n));
    close(fd);
}

}  // namespace testsupport
