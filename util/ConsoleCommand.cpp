#include "util/ConsoleCommand.h"

#include "pack/EventLogManager.h"
#include "include/SystemState.h"
#include "util/DebugStream.h"
#include "sim/platform.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ios>
#include <mutex>
#include <ostream>

namespace {

// Managers may build their commands on their own tasks while the console runs
// a line, so the array has a lock. It is held only to look up or change the
// array, never while a handler runs: a handler may register a command itself.
struct Registry
{
    std::mutex lock;
    std::vector<ConsoleCommand*> commands;
};

Registry& registry()
{
    // Built on first use, whatever the order of static construction; never freed,
    // so commands destroyed at exit still find it.
    static Registry* r = new Registry;
    return *r;
}

std::string lowered(const char* s)
{
    std::string l(s ? s : "");
    for (char& c : l)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
}

void writeCommandLine(const ConsoleCommand& cmd, std::ostream& out)
{
    out << cmd.Word() << " : ";
    if (cmd.Word().size() < 20)
        out << std::string(20 - cmd.Word().size(), ' ');
    out << cmd.Help() << '\n';
}

bool beginsWith(const char* s, const char* prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

void postToSystemLog(int argc, char** argv, int secretFrom)
{
    // The log's own commands, help and the locked dump would only fill the log.
    if (beginsWith(argv[0], "event") || beginsWith(argv[0], "help") || beginsWith(argv[0], "lockeddiags"))
        return;

    std::string msg = "OVU: executing command '";
    for (int i = 0; i < argc && argv[i]; ++i) {
        msg += secretFrom > 0 && i >= secretFrom ? "[secret]" : argv[i];
        msg += ' ';
    }
    msg += '\'';

    SystemState* sm = SystemState::GetInstance();
    // In standby the disks are down; before start-up has made the log there is none.
    if (sm->hotPlugAllowed() && sm->pEventLog)
        sm->pEventLog->PostEvent(msg.c_str());
}

ConsoleCommand helpCommand("help",
                           "Displays all commands registered with the ConsoleCommand class along with their description",
                           HelpCommandHandler);
ConsoleCommand aproposCommand("apropos",
                              "Displays all commands with the search term in their name or description",
                              AproposCommandHandler);

} // namespace

std::string ConsoleDateTime()
{
    timespec now{};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    if (std::strftime(text, sizeof(text), "%a %b %d %H:%M:%S %Y", &local) == 0)
        text[0] = '\0';
    return text;
}

std::vector<ConsoleCommand*>& ConsoleCommandRegistry()
{
    return registry().commands;
}

bool CommandComparer(const ConsoleCommand* a, const ConsoleCommand* b)
{
    return std::strcmp(lowered(a->Word().c_str()).c_str(), lowered(b->Word().c_str()).c_str()) < 0;
}

ConsoleCommand::ConsoleCommand(const char* word, const char* help, Handler handler, int secretFrom)
    : m_word(word ? word : ""), m_help(help ? help : ""), m_handler(handler), m_secretFrom(secretFrom)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.commands.push_back(this);
    // Stable, so two commands with one word keep the order they were registered in.
    std::stable_sort(r.commands.begin(), r.commands.end(), CommandComparer);
}

ConsoleCommand::~ConsoleCommand()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = std::find(r.commands.begin(), r.commands.end(), this);
    if (it != r.commands.end())
        r.commands.erase(it);
}

void ConsoleCommand::ListCommands(std::ostream& out)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    out << "Commands defined:\n";
    for (const ConsoleCommand* cmd : r.commands)
        writeCommandLine(*cmd, out);
    out << "End of command list\n";
}

void ConsoleCommand::Apropos(const char* term, std::ostream& out)
{
    if (!term)
        term = "";
    const std::string lowTerm = lowered(term);

    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    out << "Commands matching '" << term << "':\n";
    for (const ConsoleCommand* cmd : r.commands) {
        if (lowTerm.empty() || lowered(cmd->Word().c_str()).find(lowTerm) != std::string::npos ||
            lowered(cmd->Help().c_str()).find(lowTerm) != std::string::npos)
            writeCommandLine(*cmd, out);
    }
    out << "End of matching command list\n";
}

int ConsoleCommand::ExecuteCommand(int argc, char** argv, std::ostream& out)
{
    if (argc <= 0 || !argv || !argv[0]) {
        FILE* dbg = dbgStream ? dbgStream : stdout;
        std::fprintf(dbg, "%s: ", "ConsoleCommand");
        std::fprintf(dbg, "Command string empty\n");
        std::fflush(dbg);
        return -1;
    }

    Handler handler = nullptr;
    int secretFrom = 0;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        for (const ConsoleCommand* cmd : r.commands) {
            if (cmd->m_word == argv[0]) {
                handler = cmd->m_handler;
                secretFrom = cmd->m_secretFrom;
                break;
            }
        }
    }
    // Each line goes out in one write: other threads trace to the same stream,
    // and a reader that waits for these lines must find them whole.
    if (!handler) {
        out << ("Command '" + std::string(argv[0]) + "' not found\n");
        return -1;
    }

    out << ("Executing command '" + std::string(argv[0]) + "' @ " + ConsoleDateTime() + "\n") << std::flush;
    postToSystemLog(argc, argv, secretFrom);
    // A dump switches the stream to hex and zero fill; the next command must
    // still print its numbers as it always does.
    std::ios saved(nullptr);
    saved.copyfmt(out);
    const int result = handler(argc, argv, out);
    out.copyfmt(saved);
    return result;
}

bool SplitCommandLine(std::string_view line, std::vector<CommandLineWord>& words)
{
    words.clear();
    bool inQuotes = false;
    bool inArgument = false;
    CommandLineWord word{};
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inQuotes) {
            if (c == '"') {
                inQuotes = false;
                inArgument = false;
                word.end = i;
                words.push_back(word);
            }
        } else if (c == ' ') {
            if (inArgument) {
                inArgument = false;
                word.end = i;
                words.push_back(word);
            }
        } else if (c == '"') {
            if (!inArgument)
                word.token = i;
            inQuotes = true;
            inArgument = true;
            word.begin = i + 1;
        } else if (!inArgument) {
            inArgument = true;
            word.token = word.begin = i;
        }
    }
    if (inArgument) {
        word.end = line.size();
        words.push_back(word);
    }
    return !inQuotes;
}

std::string ConsoleCommand::RedactedLine(const char* line)
{
    const std::string_view text = line ? line : "";
    std::vector<CommandLineWord> words;
    SplitCommandLine(text, words);
    if (words.empty())
        return std::string(text);
    const std::string_view word = text.substr(words[0].begin, words[0].end - words[0].begin);
    int secretFrom = 0;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        for (const ConsoleCommand* cmd : r.commands)
            if (cmd->m_word == word) {
                secretFrom = cmd->m_secretFrom;
                break;
            }
    }
    if (secretFrom <= 0 || words.size() <= size_t(secretFrom))
        return std::string(text);
    std::string out(text.substr(0, words[size_t(secretFrom)].token));
    for (size_t i = size_t(secretFrom); i < words.size(); ++i)
        out += i == size_t(secretFrom) ? "[secret]" : " [secret]";
    return out;
}

int ConsoleCommand::ExecuteCommandLine(const char* line, std::ostream& out)
{
    if (!line)
        line = "";
    size_t len = std::strlen(line);
    // A console line ends at its line end; a carriage return before it is no part of a word.
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
        --len;
    if (len > MaxLineLength)
        return RefuseLongLine(out);

    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool inQuotes = false;
    for (size_t i = 0; i < len; ++i) {
        const char c = line[i];
        if (inQuotes) {
            if (c == '"') {
                words.push_back(word);
                word.clear();
                inQuotes = false;
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
        } else if (c == '"') {
            // A quote opens a word of its own, blanks and all.
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
            inQuotes = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inQuotes) {
        out << "Unterminated quote in command line: not executed\n";
        return -1;
    }
    if (inWord)
        words.push_back(word);
    if (words.size() > static_cast<size_t>(MaxWords)) {
        out << "Too many words in command line (" << words.size() << ", at most " << MaxWords
            << "): not executed\n";
        return -1;
    }

    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return ExecuteCommand(static_cast<int>(words.size()), argv.data(), out);
}

int ConsoleCommand::RefuseLongLine(std::ostream& out)
{
    out << "Command line too long (at most " << MaxLineLength << " characters): not executed\n";
    return -1;
}

int HelpCommandHandler(int, char**, std::ostream& out)
{
    ConsoleCommand::ListCommands(out);
    return 0;
}

int AproposCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc != 2) {
        out << "Syntax: apropos <search term>\n";
        return -1;
    }
    ConsoleCommand::Apropos(argv[1], out);
    return 0;
}
