#include <gtest/gtest.h>

#include "support/ConsoleText.h"
#include "support/SimRoot.h"
#include "system/DiskUtilizationDaemon.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace testsupport {
void setProcessRoot(const std::string& p);
}

namespace {

std::string gArea;
pid_t gAreaOwner = 0;

// Death-test children end by exit() or through the error facility: the process that made the area removes
// it, a forked child (which shares its parent's area) leaves it alone.
void removeOwnArea()
{
    if (getpid() == gAreaOwner)
        testsupport::removeTree(gArea);
}

// A fatal error's report may have gone into a console capture: shown first.
void fatalExit()
{
    testsupport::spillConsoleCaptures();
    removeOwnArea();
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The cases' own buffers share the heap with the firmware's.
    DiskUtilizationDaemon::sHeapCheckOn.store(false);
    // The process's own area: the root every test runs on, and the temporary
    // folder for everything the process and its children (death tests, ovu
    // processes) make. A child that dies before it cleans up leaves its
    // folders here, and they go when this process ends.
    gArea = testsupport::makeTempDir("proc");
    gAreaOwner = getpid();
    std::atexit(removeOwnArea);
    simSetFatalExitHook(fatalExit);
    const std::string root = gArea + "/root";
    const std::string tmp = gArea + "/tmp";
    std::error_code ec;
    if (!std::filesystem::create_directory(root, ec) || !std::filesystem::create_directory(tmp, ec))
        return 2;
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("TEST_TMPDIR", tmp.c_str(), 1);   // gtest's own temporary files
    testsupport::setProcessRoot(root);
    if (!simStart(root.c_str())) return 2;
    int rc = RUN_ALL_TESTS();
    simStop();
    // The sim's tasks may still be running and tracing: the process ends
    // here, before the statics they use are destroyed.
    removeOwnArea();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}
