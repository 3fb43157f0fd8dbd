#include <gtest/gtest.h>

#include "support/SimRoot.h"

#include <cstdlib>
#include <unistd.h>

namespace testsupport {
void setProcessRoot(const std::string& p);
}

namespace {

std::string gRoot;
pid_t gRootOwner = 0;

// Death-test children end by exit() or through the error facility: the one that made the root removes it,
// a forked child (which shares its parent's root) leaves it alone.
void removeOwnRoot()
{
    if (getpid() == gRootOwner)
        testsupport::removeTree(gRoot);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Every test runs on a started stand-in with a root of this process's own.
    gRoot = testsupport::makeTempDir("proc");
    gRootOwner = getpid();
    std::atexit(removeOwnRoot);
    simSetFatalExitHook(removeOwnRoot);
    testsupport::setProcessRoot(gRoot);
    if (!simStart(gRoot.c_str())) return 2;
    int rc = RUN_ALL_TESTS();
    simStop();
    return rc;
}
