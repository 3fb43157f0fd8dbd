#ifndef OVU_UTIL_DEBUGSTREAM_H
#define OVU_UTIL_DEBUGSTREAM_H

#include <cstdarg>
#include <cstdio>

// The process's debug output file. Modules write a line as "%s: " with their
// source file's name, the message, then a flush. Null (the default) means the
// standard output of the moment; writers fall back to stdout then.
extern FILE* dbgStream;

// One message to it: "source: " first unless source is null, a line end added
// when endLine is set and the text has none, then the flush.
void dbgVPrintf(const char* source, bool endLine, const char* format, va_list ap) __attribute__((format(printf, 3, 0)));

#endif
