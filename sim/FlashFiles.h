// File status and atomic replacement on the flash file system ("/RFA/..."),
// beside the open/read/write calls of sim/platform.h. Paths are firmware paths,
// mapped into the root's rfa/ folder as ovuMapPath does.
#pragma once

#include <cstdint>

struct OVU_FILE_STAT {
    int64_t size;
    int64_t mtime;      // modification time, whole seconds of the machine's clock
    uint32_t mtimeNsec; // and its nanoseconds
};

// OK, or ERROR with errno (ENOENT for an absent file, S_ioLib_BAD_PATH for a refused name).
int ovuStat(const char* path, OVU_FILE_STAT* st);

// Gives `from` the name `to`, replacing a file of that name in one step: a power
// cut leaves either the old file or the new one. Returns OK only once the new
// name is durable; ERROR with errno otherwise.
int ovuRename(const char* from, const char* to);
