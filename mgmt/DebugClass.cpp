#include "mgmt/DebugClass.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "include/AssertReport.h"
#include "mgmt/DebugMessages.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/LockObject.h"

using namespace debugmsg;

namespace {

// Set once the singleton exists, so that hooks never build it from inside a
// task creation.
DebugClass* s_instance = nullptr;

constexpr int kDebugTaskPriority = 90;
constexpr size_t kDebugTaskStack = 64 * 1024;
// The parse fails when a store brings the count to this.
constexpr int kArgumentSlots = 100;

// Messages of the server go to the console with the module's prefix.
void debugPrint(const char* format, int value)
{
    std::printf("%s: ", "Debug");
    std::printf(format, value);
    std::fflush(stdout);
}

int debugMsgHandler(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                    _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t)
{
    DebugClass::GetInstance()->RequestHandler();
    reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, "debugMsgHandler", "0");
}

} // namespace

DebugClass* DebugClass::GetInstance()
{
    static DebugClass instance;
    return &instance;
}

DebugClass::DebugClass()
{
    m_tasks.reserve(256);
    taskRtpLock();
    s_instance = this;
    taskRtpUnlock();
}

DebugClass::~DebugClass()
{
    taskCreateHookDelete(&DebugClass::TaskCreated);
    taskDeleteHookDelete(&DebugClass::TaskDeleted);
    taskRtpLock();
    s_instance = nullptr;
    taskRtpUnlock();
}

void DebugClass::Initialize()
{
    TaskCreated(taskIdSelf());
    if (taskCreateHookAdd(&DebugClass::TaskCreated) != OK) {
        debugPrint("Failed to setup taskCreateHook in debug thread error = %d\n", errno);
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, "Initialize", "0");
    }
    if (taskDeleteHookAdd(&DebugClass::TaskDeleted) != OK) {
        debugPrint("Failed to setup taskDeleteHook in debug thread error = %d\n", errno);
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, "Initialize", "0");
    }
    // Start-up goes on without the server when it cannot run.
    if (taskSpawn("tDebug", kDebugTaskPriority, VX_FP_TASK, kDebugTaskStack, debugMsgHandler) == TASK_ID(ERROR))
        debugPrint("DebugInterface: Fatal error spawning debug task, errno=%d\n", errno);
}

void DebugClass::RequestHandler()
{
    // Opened by name, made anew when a task has deleted it.
    const auto openRequests = [] {
        MSG_Q_ID q = msgQOpen(RequestQueue, QueueDepth, sizeof(DebugRequest), MSG_Q_FIFO, OM_CREATE);
        if (q == nullptr)
            debugPrint("DebugInterface: failed to open msgQIn %x\n", errno);
        return q;
    };
    MSG_Q_ID in = openRequests();
    if (in == nullptr)
        return;
    MSG_Q_ID out = msgQOpen(ReplyQueue, QueueDepth, sizeof(DebugReply), MSG_Q_FIFO, OM_CREATE);
    bool replyUsable = out != nullptr;
    if (!replyUsable)
        debugPrint("DebugInterface: failed to open msgQOut %x\n", errno);

    auto request = std::make_unique<DebugRequest>();
    for (;;) {
        std::ostringstream collected;
        *request = DebugRequest{};
        if (msgQReceive(in, reinterpret_cast<char*>(request.get()), sizeof *request, WAIT_FOREVER) == ERROR) {
            debugPrint("DebugInterface: failed to read msgQIn %d\n", errno);
            // A deleted queue's id is dangling: only its name is used again.
            in = openRequests();
            if (in == nullptr)
                return;
            continue;
        }
        const uint32_t mode = request->outputMode;
        std::ostream command(mode == ToConsoleLive ? std::cout.rdbuf() : collected.rdbuf());
        if (mode == ToConsoleLive)
            command.copyfmt(std::cout);
        if (request->requestType == CommandLineRequest) {
            request->commandLine[CommandLineBytes - 1] = '\0';
            ovuPassthroughCommand(command, request->commandLine);
        } else {
            command << "Unknown debug message request " << std::dec << request->requestType << "\n";
        }
        command.flush();

        const std::string text = collected.str();
        if (mode == ToConsoleAfter || !replyUsable) {
            std::cout << text;
            std::cout.flush();
        } else if (mode == AsReplies) {
            SendReplies(out, text, replyUsable);
        }
    }
}

void DebugClass::SendReplies(MSG_Q_ID queue, const std::string& text, bool& usable)
{
    auto reply = std::make_unique<DebugReply>();
    size_t remaining = text.size();
    size_t offset = 0;
    for (;;) {
        const size_t piece = std::min(remaining, ReplyDataBytes);
        reply->moreFollows = remaining > ReplyDataBytes ? 1 : 0;
        reply->errorFlag = 0;
        reply->length = static_cast<uint32_t>(piece);
        std::memcpy(reply->data, text.data() + offset, piece);
        if (msgQSend(queue, reinterpret_cast<const char*>(reply.get()), sizeof *reply, WAIT_FOREVER,
                     MSG_PRI_NORMAL) != OK) {
            debugPrint("DebugInterface: failed to write msgQOut %d\n", errno);
            usable = false;
            return;
        }
        remaining -= piece;
        if (remaining == 0)
            return;
        offset += piece;
    }
}

void DebugClass::ovuPassthroughCommand(std::ostream& out, char* line)
{
    char* argv[kArgumentSlots] = {};
    int argc = 0;
    if (!parseCommandLine(line, argc, argv)) {
        out << "An error occurred parsing the command line" << "\n";
    } else {
        // In standby the standby keeps the managers' locks: a command other
        // than the one that ends it would wait on them for ever.
        const bool bypass = SystemManager::GetInstance()->inStandby.load() &&
                            !(argc > 0 && std::strcmp(argv[0], "resume") == 0);
        int result;
        if (bypass) {
            LockObjectBase::bypass.store(true);
            result = ConsoleCommand::ExecuteCommand(argc, argv, out);
            LockObjectBase::bypass.store(false);
        } else {
            result = ConsoleCommand::ExecuteCommand(argc, argv, out);
        }
        if (result != 0)
            out << "An error occurred executing the specified command" << "\n";
    }
    for (int i = argc; i-- > 0;)
        delete[] argv[i];
}

bool parseCommandLine(char* line, int& argc, char** argv)
{
    argc = 0;
    std::vector<CommandLineWord> words;
    const bool closed = SplitCommandLine(line, words);
    for (const CommandLineWord& w : words) {
        char* word = new char[w.end - w.begin + 1];
        std::memcpy(word, line + w.begin, w.end - w.begin);
        word[w.end - w.begin] = '\0';
        argv[argc++] = word;
        if (argc == kArgumentSlots)
            return false;
    }
    return closed;
}

int DebugClass::TaskCreated(TASK_ID tid)
{
    taskRtpLock();
    if (s_instance != nullptr &&
        std::find(s_instance->m_tasks.begin(), s_instance->m_tasks.end(), tid) ==
            s_instance->m_tasks.end())
        s_instance->m_tasks.push_back(tid);
    taskRtpUnlock();
    return 0;
}

int DebugClass::TaskDeleted(TASK_ID tid)
{
    taskRtpLock();
    if (s_instance != nullptr) {
        auto& tasks = s_instance->m_tasks;
        tasks.erase(std::remove(tasks.begin(), tasks.end(), tid), tasks.end());
    }
    taskRtpUnlock();
    return 0;
}

std::vector<TASK_ID> DebugClass::RecordedTasks()
{
    taskRtpLock();
    std::vector<TASK_ID> copy = m_tasks;
    taskRtpUnlock();
    return copy;
}

void DebugClass::ListRunningTasks()
{
    // The ids and their state first, printed after the lock is given back.
    std::vector<std::pair<TASK_ID, bool>> tasks;
    taskRtpLock();
    for (TASK_ID tid : m_tasks)
        tasks.emplace_back(tid, taskIsReady(tid) != 0);
    taskRtpUnlock();

    std::printf("Listing all tasks which are ready to run\n");
    for (const auto& [tid, ready] : tasks) {
        if (!ready)
            continue;
        const char* name = taskName(tid);
        std::printf("Task 0x%8.8lx (%s) is ready to run\n", static_cast<unsigned long>(static_cast<unsigned>(tid)),
                    name != nullptr ? name : "");
    }
    std::fflush(stdout);
}

void DebugClass::HaltAllTasks()
{
    const TASK_ID self = taskIdSelf();
    std::vector<TASK_ID> tasks;

    taskRtpLock();
    for (TASK_ID tid : m_tasks)
        if (tid != self && !taskIsSuspended(tid))
            taskSuspend(tid);
    // Also parks threads no hook saw, and keeps every task parked for good.
    taskHaltOthers();
    tasks = m_tasks;
    taskRtpUnlock();

    for (TASK_ID tid : tasks) {
        const char* name = taskName(tid);
        std::printf(tid == self ? "NOT Suspending task 0x%8.8lx (%s)\n"
                                : "Suspending task 0x%8.8lx (%s)\n",
                    static_cast<unsigned long>(static_cast<unsigned>(tid)),
                    name != nullptr ? name : "");
    }
}
