// File status and atomic replacement on the flash file system.
#include "sim/FlashFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "sim/platform.h"

int ovuStat(const char* path, OVU_FILE_STAT* st)
{
    char host[4096];
    if (!st || !ovuMapPath(path, host, sizeof host)) return ERROR;
    struct stat s;
    if (stat(host, &s) != 0) return ERROR;
    st->size = static_cast<int64_t>(s.st_size);
    st->mtime = static_cast<int64_t>(s.st_mtim.tv_sec);
    st->mtimeNsec = static_cast<uint32_t>(s.st_mtim.tv_nsec);
    return OK;
}

int ovuRename(const char* from, const char* to)
{
    char hostFrom[4096], hostTo[4096];
    if (!ovuMapPath(from, hostFrom, sizeof hostFrom) || !ovuMapPath(to, hostTo, sizeof hostTo)) return ERROR;
    if (rename(hostFrom, hostTo) != 0) return ERROR;
    // The new name lives in the folder: sync it, or a power cut may bring the old one back.
    std::string dir = hostTo;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos || slash == 0 ? std::string("/") : dir.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ERROR;
    int rc = fsync(fd);
    int saved = errno;
    close(fd);
    errno = saved;
    return rc == 0 ? OK : ERROR;
}
