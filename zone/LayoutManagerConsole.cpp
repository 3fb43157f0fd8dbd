// The layout manager's console words: "lmKick", "relayout" and "lmPriority".

#include <ostream>

#include "util/ConsoleCommand.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneConsole.h"

namespace {

int lmPriorityCommandHandler(int argc, char** argv, std::ostream& out)
{
    unsigned long priority = 0;
    // Beyond 4 the chunk would reach gigabytes and wrap to nothing.
    if (argc != 2 || !parseZoneConsoleNumber(argv[1], 10, priority) ||
        priority > LayoutManager::MaxPriorityOverride) {
        out << "Syntax: lmPriority <priority>" << std::endl;
        return -1;
    }
    LayoutManager::setPriorityOverride(static_cast<uint32_t>(priority));
    return 0;
}

int relayoutCommandHandler(int argc, char** argv, std::ostream& out)
{
    unsigned long zone = 0;
    // A word that is no number must not give up a region of zone 0.
    if (argc != 2 || !parseZoneConsoleNumber(argv[1], 10, zone) || zone > 0xFFFFFFFFul) {
        out << "Syntax: relayout <ZoneNumber>" << std::endl;
        return -1;
    }
    IOTracker tracker(IOTracker::RW);
    LayoutManager::GetInstance()->InitiateBackgroundPatch(zone, 0, 0, tracker);
    tracker.commit();
    return 0;
}

int lmKickCommandHandler(int, char**, std::ostream&)
{
    LayoutManager::GetInstance()->InitiateBackgroundRepair();
    return 0;
}

ConsoleCommand lmPriorityCommand(
    "lmPriority", "Overrides the LayoutManager priority to be fixed at the specified value, 0 == automatic",
    lmPriorityCommandHandler);
ConsoleCommand relayoutCommand("relayout", "Performs an immediate relayout of the specified Zone",
                               relayoutCommandHandler);
ConsoleCommand lmKickCommand("lmKick", "Kicks the LayoutManager background thread into action",
                             lmKickCommandHandler);

}  // namespace
