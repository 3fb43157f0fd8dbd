#ifndef OVU_MGMT_DEBUGCLASS_H
#define OVU_MGMT_DEBUGCLASS_H

#include <iosfwd>
#include <vector>

#include "sim/platform.h"

// The debug console's singleton. So far only what the fatal assertion report
// needs: the tasks of the process, recorded through the task hooks, and
// halting all of them but the caller.
class DebugClass {
public:
    static DebugClass* GetInstance();

    DebugClass(const DebugClass&) = delete;
    DebugClass& operator=(const DebugClass&) = delete;

    // Suspends every other task of the process (for good), then lists them.
    void HaltAllTasks();

    // The recorded tasks, in order of creation.
    std::vector<TASK_ID> RecordedTasks();

    // Prints the recorded tasks that are ready to run, in order of creation.
    void ListRunningTasks();

    // ---- consistency checks ----
    // The managers' external checks, all of them (module null) or the one whose
    // key ("dpm", "rm", "zm", "zoit", "cm", "catm") equals module; each prints
    // "Result = ". True when every check that ran passed, or with no pack loaded.
    bool extConsistencyCheck(std::ostream& out, bool skipCatCheck, const char* module);
    // The same frame with the internal checks, the caches' included.
    bool intConsistencyCheck(std::ostream& out, bool verbose, const char* module);
    // ---- end of consistency checks ----

private:
    DebugClass();
    ~DebugClass();

    static int TaskCreated(TASK_ID tid);
    static int TaskDeleted(TASK_ID tid);

    std::vector<TASK_ID> m_tasks;  // guarded by the task lock
};

#endif
