// Checks inside a death-test child: a failed check says why on the error
// stream and ends the child with status 1, which the parent's EXPECT_EXIT sees.
#pragma once

#include <cstdlib>
#include <iostream>
#include <string>

#include "pack/EventLogManager.h"
#include "system/SystemManager.h"

namespace testsupport {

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

// A record of the system event log holds the text.
inline bool postedToEventLog(const std::string& text)
{
    EventLogManager* log = SystemManager::GetInstance()->pEventLog;
    if (!log)
        return false;
    for (const EventLogManager::Record& r : log->PendingRecords())
        if (std::string(r.text).find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace testsupport
