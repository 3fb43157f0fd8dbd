// Checks inside a death-test child: a failed check says why on the error
// stream and ends the child with status 1, which the parent's EXPECT_EXIT sees.
#pragma once

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "pack/EventLogManager.h"
#include "platform/OSWrappers.h"
#include "system/SystemManager.h"

namespace testsupport {

// Until cond holds, at most `limit` of the stand-in's seconds; false when it never did.
inline bool waitUntil(const std::function<bool()>& cond, double limit)
{
    const unsigned long end = tickGet() + static_cast<unsigned long>(limit * sysClkRateGet());
    while (!cond()) {
        if (tickGet() >= end)
            return false;
        taskDelay(1);
    }
    return true;
}

[[noreturn]] inline void childFail(const std::string& why)
{
    std::cerr << "CHILD FAILED: " << why << std::endl;
    std::_Exit(1);
}

inline void childCheck(bool ok, const std::string& why)
{
    if (!ok)
        childFail(why);
}

// The power goes: nothing more reaches the disks or the battery-backed memory.
[[noreturn]] inline void powerCut()
{
    kill(getpid(), SIGKILL);
    std::_Exit(99);
}

// The texts this process posted to the system event log, whether they still
// wait or were written to a pack meanwhile.
struct PostedTexts
{
    std::mutex lock;
    std::vector<std::string> texts;

    static PostedTexts& get()
    {
        static PostedTexts* posted = new PostedTexts;  // never destroyed: posts may come until exit
        return *posted;
    }
    static void record(const EventLogManager& log, const EventLogManager::Record& r)
    {
        if (&log != SystemManager::GetInstance()->pEventLog)
            return;
        PostedTexts& p = get();
        std::lock_guard<std::mutex> hold(p.lock);
        p.texts.emplace_back(r.text, strnlen(r.text, sizeof r.text));
    }
};
inline const bool postedTextsWatched = (EventLogManager::SetPostObserver(&PostedTexts::record), true);

// How many texts this process posted to the system event log hold the text.
inline size_t postedCount(const std::string& text)
{
    PostedTexts& p = PostedTexts::get();
    std::lock_guard<std::mutex> hold(p.lock);
    size_t n = 0;
    for (const std::string& t : p.texts)
        if (t.find(text) != std::string::npos)
            ++n;
    return n;
}

inline bool postedToEventLog(const std::string& text) { return postedCount(text) != 0; }

}  // namespace testsupport
