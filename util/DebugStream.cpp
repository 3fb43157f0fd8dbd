#include "util/DebugStream.h"

#include <cstring>

// Null: whatever the standard output is at the time of writing, which the
// diagnostic log may have taken over since start-up.
FILE* dbgStream = nullptr;

void dbgVPrintf(const char* source, bool endLine, const char* format, va_list ap)
{
    FILE* out = dbgStream ? dbgStream : stdout;
    char text[512];
    std::vsnprintf(text, sizeof text, format, ap);
    const size_t n = std::strlen(text);
    const char* end = endLine && !(n && text[n - 1] == '\n') ? "\n" : "";
    if (source)
        std::fprintf(out, "%s: %s%s", source, text, end);
    else
        std::fprintf(out, "%s%s", text, end);
    std::fflush(out);
}
