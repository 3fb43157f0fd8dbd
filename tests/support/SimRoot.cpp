#include "support/SimRoot.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace testsupport {

namespace {
std::string gProcessRoot;

// The temporary folder the process started with: removeTree stays below it.
const std::filesystem::path& startTempDir()
{
    static const std::filesystem::path dir = std::filesystem::temp_directory_path();
    return dir;
}
}  // namespace

std::string makeTempDir(const char* tag)
{
    // Called for its effect: the first call fixes the folder that removeTree measures against,
    // while the next line reads the temporary folder afresh and follows later changes.
    startTempDir();
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string("ovu-") + tag + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        abort();
    }
    return tmpl;
}

void removeTree(const std::string& path)
{
    std::error_code ec;
    const auto& tmp = startTempDir();
    // Compares text only: with /tmp as the start folder, /tmp/a/b gives a/b, while /var/x gives
    // ../var/x and is refused.
    auto rel = std::filesystem::path(path).lexically_relative(tmp);
    if (path.empty() || rel.empty() || *rel.begin() == "..") return;  // never outside the temporary folder
    std::filesystem::remove_all(path, ec);
}

const std::string& processRoot() { return gProcessRoot; }

void setProcessRoot(const std::string& p) { gProcessRoot = p; }

ScopedSimRoot::ScopedSimRoot(const SimOptions& options) : m_path(makeTempDir("root"))
{
    simStop();
    if (!simStart(m_path.c_str(), options)) {
        fprintf(stderr, "cannot start the stand-in on %s\n", m_path.c_str());
        abort();
    }
}

ScopedSimRoot::~ScopedSimRoot()
{
    simStop();
    removeTree(m_path);
    if (!gProcessRoot.empty()) simStart(gProcessRoot.c_str());
}

void ScopedSimRoot::restart(const SimOptions& options)
{
    simStop();
    if (!simStart(m_path.c_str(), options)) {
        fprintf(stderr, "cannot restart the stand-in on %s\n", m_path.c_str());
        abort();
    }
}

}  // namespace testsupport
