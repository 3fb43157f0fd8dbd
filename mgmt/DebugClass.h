#ifndef OVU_MGMT_DEBUGCLASS_H
#define OVU_MGMT_DEBUGCLASS_H

#include <iosfwd>
#include <string>
#include <vector>

#include "sim/platform.h"

// The debug request server of the process. Its task "tDebug" runs the
// console command lines that arrive on the request queue (mgmt/DebugMessages.h)
// and returns their output as replies or prints it; it keeps the list of the
// process's tasks for the fatal assertion report and the deadlock watchdog,
// and runs the managers' consistency checks.
class DebugClass {
public:
    static DebugClass* GetInstance();

    DebugClass(const DebugClass&) = delete;
    DebugClass& operator=(const DebugClass&) = delete;

    // Once at start-up: lists the calling task, installs the task hooks and
    // spawns "tDebug". A second call adds a second server task.
    void Initialize();

    // The request loop of "tDebug". A failed receive is printed and the
    // request queue opened again by name (made anew when it was deleted);
    // returns only when it cannot be opened.
    void RequestHandler();

    // Parses line and runs it through the console-command registry; its own
    // messages and the command's output go to out.
    void ovuPassthroughCommand(std::ostream& out, char* line);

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

    static int TaskCreated(TASK_ID tid);
    static int TaskDeleted(TASK_ID tid);

private:
    DebugClass();
    ~DebugClass();

    // Sends text as replies of at most a reply's data each, the last with
    // moreFollows 0; an empty text is one empty reply. A failed send clears
    // usable and sends nothing more: a queue that failed is not used again.
    static void SendReplies(MSG_Q_ID queue, const std::string& text, bool& usable);

    std::vector<TASK_ID> m_tasks;  // guarded by the task lock
};

// Splits line into argv[0..argc): blanks (spaces only) separate words, a
// double quote opens a word that the next one closes; at most 99 words. The
// caller gives room for 100 pointers and frees the argc strings stored (array
// delete), also when the result is false: an unterminated quote or a 100th word.
bool parseCommandLine(char* line, int& argc, char** argv);

// The interactive debug menu: numbered requests read from `in`, sent to the
// server, their replies printed on `out`. Returns when a queue cannot be
// opened or when `in` ends.
void DebugViewerMain(std::istream& in, std::ostream& out);

#endif
