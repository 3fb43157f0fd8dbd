#ifndef OVU_UTIL_CONSOLECOMMAND_H
#define OVU_UTIL_CONSOLECOMMAND_H

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// One console command: a word, a one-line help text and the handler that runs it.
// Declare it as a static object (or create it with its manager); it enters the
// process-wide registry, kept sorted by word, and leaves it when destroyed.
class ConsoleCommand
{
public:
    // argv[0] is the command word; returns 0 on success, -1 on bad syntax.
    using Handler = int (*)(int argc, char** argv, std::ostream& out);

    // Longest console line accepted, and most words in one line.
    static constexpr size_t MaxLineLength = 1024;
    static constexpr int MaxWords = 99;

    // secretFrom > 0: the words from that index on are a secret, shown as
    // "[secret]" wherever the line is logged or traced.
    ConsoleCommand(const char* word, const char* help, Handler handler, int secretFrom = 0);
    ~ConsoleCommand();

    ConsoleCommand(const ConsoleCommand&) = delete;
    ConsoleCommand& operator=(const ConsoleCommand&) = delete;

    const std::string& Word() const { return m_word; }
    const std::string& Help() const { return m_help; }
    Handler GetHandler() const { return m_handler; }

    static void ListCommands(std::ostream& out);
    static void Apropos(const char* term, std::ostream& out);

    // Runs the command named by argv[0] with these words; the handler's result, or -1.
    static int ExecuteCommand(int argc, char** argv, std::ostream& out);

    // Splits one console line into blank-separated words (double quotes group a word)
    // and runs it through ExecuteCommand. Over-long lines, unterminated quotes and
    // too many words are refused with a message on out and -1.
    static int ExecuteCommandLine(const char* line, std::ostream& out);

    // A line for the debug request server as it may be logged: split as the
    // server splits it, the secret words of its command replaced by "[secret]"
    // (a line whose command takes none comes back as it is).
    static std::string RedactedLine(const char* line);

    // The refusal of a line longer than MaxLineLength; -1.
    static int RefuseLongLine(std::ostream& out);

private:
    std::string m_word;
    std::string m_help;
    Handler m_handler;
    int m_secretFrom;
};

// One word of a line as the debug request server splits it: its text is
// line[begin, end). token is where it stood in the line, an unquoted prefix
// that a quote drops included.
struct CommandLineWord
{
    size_t token;
    size_t begin;
    size_t end;
};

// Splits a line as the debug request server runs it: spaces (only) separate
// words, a double quote drops what its word had before it and opens a word that
// the next quote closes. False for an unterminated quote; the words are still
// given, the open one last, so that what is shown of the line can be redacted.
bool SplitCommandLine(std::string_view line, std::vector<CommandLineWord>& words);

// Registry order: words compared case-insensitively, byte by byte.
bool CommandComparer(const ConsoleCommand* a, const ConsoleCommand* b);

// The single registry. Created on first use, never freed. Lookups and changes
// of it go through ConsoleCommand; unguarded access is for a quiet process only.
std::vector<ConsoleCommand*>& ConsoleCommandRegistry();

// The current local date and time as the console and its reports print it:
// "Tue Dec 15 17:11:26 2026".
std::string ConsoleDateTime();

int HelpCommandHandler(int argc, char** argv, std::ostream& out);
int AproposCommandHandler(int argc, char** argv, std::ostream& out);

#endif
