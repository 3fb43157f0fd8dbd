// The host's own tools run on image files, for the hostfs tests; each test
// skips itself where its tool is not installed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/SimRoot.h"

namespace {

bool haveTool(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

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

}  // namespace
