// Test support for the platform stand-in. Every test binary runs its tests on a
// stand-in started by main() on a temporary root of its own (removed at exit).
// A test that needs a fresh, empty root derives its fixture from SimRootTest
// (or uses ScopedSimRoot): the stand-in is restarted on a new temporary root for
// the test and back on the process's root afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim/SimControl.h"

namespace testsupport {

// Makes an empty temporary folder; aborts the test binary when it cannot. main()
// points $TMPDIR into a folder of the process's own, removed when it ends, so
// what a test leaves (a death test's child cannot clean up) goes with it.
std::string makeTempDir(const char* tag);
// Removes a folder tree (only below the temporary folder the process started with).
void removeTree(const std::string& path);

// The root main() started the stand-in on.
const std::string& processRoot();

// Restarts the stand-in on a fresh temporary root for its lifetime.
class ScopedSimRoot {
public:
    explicit ScopedSimRoot(const SimOptions& options = SimOptions());
    ~ScopedSimRoot();
    ScopedSimRoot(const ScopedSimRoot&) = delete;
    ScopedSimRoot& operator=(const ScopedSimRoot&) = delete;

    const std::string& path() const { return m_path; }
    // Stops and starts the stand-in again on the same root, as a process restart would.
    void restart(const SimOptions& options = SimOptions());

private:
    std::string m_path;
};

class SimRootTest : public ::testing::Test {
protected:
    void SetUp() override { m_root = std::make_unique<ScopedSimRoot>(options()); }
    void TearDown() override { m_root.reset(); }
    virtual SimOptions options() const { return SimOptions(); }
    const std::string& rootPath() const { return m_root->path(); }
    void restartSim(const SimOptions& o = SimOptions()) { m_root->restart(o); }

private:
    std::unique_ptr<ScopedSimRoot> m_root;
};

}  // namespace testsupport
