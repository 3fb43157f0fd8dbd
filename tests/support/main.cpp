#include <gtest/gtest.h>

#include "support/SimRoot.h"

namespace testsupport {
void setProcessRoot(const std::string& p);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Every test runs on a started stand-in with a root of this process's own.
    std::string root = testsupport::makeTempDir("proc");
    testsupport::setProcessRoot(root);
    if (!simStart(root.c_str())) return 2;
    int rc = RUN_ALL_TESTS();
    simStop();
    testsupport::removeTree(root);
    return rc;
}
