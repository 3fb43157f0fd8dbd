// A stand-in root in /dev/shm for the benchmarks, and a filled disk image,
// so that neither side of a comparison reads holes or allocates pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace benchroot {

// A fresh, empty root named after the benchmark and this process.
inline std::string makeShmRoot(const char* area)
{
    const std::string root = std::string("/dev/shm/ovu-bench-") + area + "-" + std::to_string(::getpid());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    return root;
}

// Writes every byte of an open image; false on a short write.
inline bool fillImage(int fd, uint64_t bytes)
{
    std::vector<unsigned char> chunk(1 << 20, 0xA5);
    for (uint64_t at = 0; at < bytes; at += chunk.size())
        if (::pwrite(fd, chunk.data(), chunk.size(), off_t(at)) != ssize_t(chunk.size()))
            return false;
    return true;
}

}  // namespace benchroot
