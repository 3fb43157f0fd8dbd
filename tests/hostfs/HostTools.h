// The host's own tools run on image files, for the hostfs tests; each test
// skips itself where its tool is not installed.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/ConsoleText.h"
#include "support/HostLun.h"

#include "support/SimRoot.h"

namespace {

// Under the sanitizers the firmware process runs several times slower: the
// cases that drive it run in the plain build, on the same code.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

inline bool haveTool(const char* name) { return testsupport::haveProgram(name); }

// The command's output, standard error included; "(exit N)" appended on failure.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return "(popen failed)";
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p) != nullptr)
        out += buffer;
    const int rc = pclose(p);
    if (rc != 0)
        out += "\n(exit " + std::to_string(rc) + ")";
    return out;
}

// The blank-separated words of a line.
inline std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    return w;
}

struct ToolPartition
{
    uint64_t start;
    uint64_t size;
};

// "<image>N : start=S, size=C, type=T" lines of "sfdisk -d", by N.
inline std::map<int, ToolPartition> sfdiskDump(const std::string& text)
{
    std::map<int, ToolPartition> parts;
    for (const std::string& l : testsupport::lines(text)) {
        const size_t colon = l.find(" : start=");
        if (colon == std::string::npos)
            continue;
        size_t digits = colon;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(l[digits - 1])))
            --digits;
        unsigned long long start = 0;
        unsigned long long size = 0;
        if (digits < colon && std::sscanf(l.c_str() + colon, " : start=%llu, size=%llu", &start, &size) == 2)
            parts[std::stoi(l.substr(digits, colon - digits))] = {start, size};
    }
    return parts;
}

// A blank (sparse) image file of the size; "" when made.
inline std::string makeImage(const std::string& path, uint64_t bytes)
{
    std::error_code ec;
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, bytes, ec);
    return ec ? path + ": " + ec.message() : "";
}

// The image partitioned by sfdisk from the script; "" when that worked, else its words.
inline std::string sfdisk(const std::string& image, const std::string& script)
{
    std::ofstream(image + ".sfdisk") << script;
    const std::string out = run("sfdisk --no-reread --no-tell-kernel -q '" + image + "' < '" + image + ".sfdisk'");
    std::filesystem::remove(image + ".sfdisk");
    return out.find("(exit") == std::string::npos ? "" : out;
}

// sgdisk run with the arguments on the image; "" when that worked, else its words.
inline std::string sgdisk(const std::string& image, const std::string& arguments)
{
    const std::string out = run("sgdisk " + arguments + " '" + image + "'");
    return out.find("(exit") == std::string::npos ? "" : out;
}

// The file systems the cases make, each with the options the monitor's checks
// take: FAT32 of 4 KiB clusters, NTFS quick-formatted, Ext3 of 4 KiB blocks.
enum class Volume { Fat32, Ntfs, Ext3 };

// The program that formats the kind.
inline const char* formatter(Volume v)
{
    return v == Volume::Fat32 ? "mkfs.vfat" : v == Volume::Ntfs ? "mkntfs" : "mkfs.ext3";
}

// A volume made by the kind's tool on an image file of its own of `blocks`,
// for a partition at block start of its LUN; FAT32 clusters of fatBlocks
// blocks. "" when that worked, else the tool's words.
inline std::string makeVolume(const std::string& part, uint64_t start, uint64_t blocks, Volume kind,
                              unsigned fatBlocks = 8)
{
    std::filesystem::remove(part);
    {
        std::error_code ec;
        std::ofstream(part, std::ios::binary).close();
        std::filesystem::resize_file(part, blocks * 512, ec);
        if (ec)
            return part + ": " + ec.message();
    }
    const std::string s = std::to_string(start);
    std::string made;
    switch (kind) {
    case Volume::Fat32:
        made = run("mkfs.vfat -F 32 -s " + std::to_string(fatBlocks) + " -h " + s + " '" + part + "'");
        break;
    case Volume::Ntfs:
        made = run("mkntfs -F -Q -q -p " + s + " -H 255 -S 63 '" + part + "'");
        break;
    case Volume::Ext3:
        made = run("mkfs.ext3 -F -q -b 4096 '" + part + "'");
        break;
    }
    return made.find("(exit") == std::string::npos ? "" : made;
}

// The partition's image put into the LUN's image at block start; over an
// image of zeros the zero blocks are skipped, never over one written before.
inline std::string placeVolume(const std::string& image, const std::string& part, uint64_t start, bool overZeros = true)
{
    const std::string out = run("dd if='" + part + "' of='" + image + "' bs=512 seek=" + std::to_string(start) +
                                (overZeros ? " conv=notrunc,sparse" : " conv=notrunc") + " status=none");
    return out.find("(exit") == std::string::npos ? "" : out;
}

// A volume made on an image of the partition's own and put into the image
// with dd at block start; "" when that worked, else the tools' words.
inline std::string formatPartition(const std::string& image, uint64_t start, uint64_t blocks, Volume kind)
{
    const std::string part = image + ".part";
    std::string made = makeVolume(part, start, blocks, kind);
    if (made.empty())
        made = placeVolume(image, part, start);
    std::filesystem::remove(part);
    return made;
}

class Image
{
public:
    Image(const char* name, uint64_t bytes) : m_path(testsupport::makeTempDir("hostfs") + "/" + name)
    {
        std::ofstream(m_path, std::ios::binary).close();
        std::filesystem::resize_file(m_path, bytes);
    }
    ~Image() { std::filesystem::remove(m_path); }
    const std::string& path() const { return m_path; }

    template <class T>
    T read(uint64_t lba) const
    {
        static_assert(sizeof(T) % 512 == 0);
        T value;
        std::ifstream in(m_path, std::ios::binary);
        in.seekg(std::streamoff(lba * 512));
        in.read(reinterpret_cast<char*>(&value), sizeof value);
        EXPECT_TRUE(in.good()) << "block " << lba;
        return value;
    }
    void write(uint64_t lba, const void* data, size_t bytes)
    {
        std::fstream out(m_path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(std::streamoff(lba * 512));
        out.write(static_cast<const char*>(data), std::streamsize(bytes));
        ASSERT_TRUE(out.good()) << "block " << lba;
    }

private:
    std::string m_path;
};

// ---- what the running process's console words show ----

// The number after the first occurrence of key in text (decimal, or hex
// with 0x); ~0 when the key is not there.
inline uint64_t numberAfter(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return ~0ull;
    size_t from = at + key.size();
    while (from < text.size() && (text[from] == ' ' || text[from] == '\t'))
        ++from;
    return std::strtoull(text.c_str() + from, nullptr, 0);
}

// The partition's blocks copied out of the image, for the tools that read a volume from its start.
inline std::string partitionCopy(const std::string& image, uint64_t start, uint64_t blocks)
{
    const std::string copy = image + ".at" + std::to_string(start);
    const std::string out = run("dd if='" + image + "' of='" + copy + "' bs=512 skip=" + std::to_string(start) +
                                " count=" + std::to_string(blocks) + " status=none");
    EXPECT_EQ(out, "");
    return copy;
}

// "capacity now"'s used figure in bytes, and the size of its last shown digit.
struct Used
{
    double bytes;
    double step;
};

inline Used usedCapacity(testsupport::HostLun& lun)
{
    const std::string out = lun.console("capacity now");
    const std::string key = "User Capacity Used         = ";
    const size_t at = out.find(key);
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos)
        return {0, 0};
    char* end = nullptr;
    const double value = std::strtod(out.c_str() + at + key.size(), &end);
    const std::string unit(end, std::strcspn(end, " ("));
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double scale = 1;
    for (const char* u : units) {
        if (unit == u)
            return {value * scale, unit == "B" ? 1 : scale / 100};
        scale *= 1024;
    }
    ADD_FAILURE() << "no unit in " << out;
    return {0, 0};
}

inline uint64_t reclaimedSinceBoot(testsupport::HostLun& lun)
{
    const std::string out = lun.console("scavenger");
    const uint64_t n = numberAfter(out, "clusters reclaimed since boot");
    EXPECT_NE(n, ~0ull) << out;
    return n;
}

}  // namespace
