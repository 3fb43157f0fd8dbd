#ifndef OVU_UTIL_DEBUGSTREAM_H
#define OVU_UTIL_DEBUGSTREAM_H

#include <cstdio>

// The process's debug output file, initially the standard output. Modules write
// a line as "%s: " with their source file's name, the message, then a flush.
// Null only during static construction; writers fall back to stdout then.
extern FILE* dbgStream;

#endif
