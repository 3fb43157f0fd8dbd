#include "util/DebugStream.h"

FILE* dbgStream = stdout;
