#include "system/SerialConsole.h"

#include "util/ConsoleCommand.h"

#include <istream>
#include <ostream>
#include <string>

namespace {

// Reads one line without its line end into `line`, keeping at most `limit`
// characters; the rest of an over-long line is read and dropped. False at the
// end of input with nothing read.
bool readLine(std::istream& in, std::string& line, size_t limit, bool& tooLong)
{
    line.clear();
    tooLong = false;
    bool any = false;
    std::istream::int_type c;
    while ((c = in.get()) != std::istream::traits_type::eof()) {
        any = true;
        if (c == '\n')
            return true;
        if (line.size() < limit)
            line += static_cast<char>(c);
        else
            tooLong = true;
    }
    return any;
}

} // namespace

void RunSerialConsole(std::istream& in, std::ostream& out)
{
    std::string line;
    bool tooLong = false;
    // Room for a carriage return after the longest line; the registry drops it.
    while (readLine(in, line, ConsoleCommand::MaxLineLength + 1, tooLong)) {
        if (tooLong) {
            ConsoleCommand::RefuseLongLine(out);
            out.flush();
            continue;
        }
        ConsoleCommand::ExecuteCommandLine(line.c_str(), out);
        out.flush();
    }
}
