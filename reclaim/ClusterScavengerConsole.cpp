// The scavenger's console word "scavenger" and its status display.

#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>

#include "reclaim/ClusterScavenger.h"
#include "reclaim/ScavengerTicker.h"

namespace {

const char* const kBootStatLabels[ClusterScavenger::NumBootStats] = {
    "cluster allocation blocks checked since boot ",
    "cluster allocation units (bits or FAT entries) checked since boot ",
    "cluster allocation units found free since boot ",
    "cluster allocation units found free in FS but allocated in CAT, since boot ",
    "DST clusters checked against CAT ",
    "DST clusters allocated in CAT ",
    "reclaimable clusters found since boot ",
    "clusters reclaimed since boot ",
    "clusters not reclaimed due to timestamp, since boot ",
};

void printPriority(std::ostream& out, ClusterScavenger& cs)
{
    out << "scavenger priority is " << JobControlBlock::stringFromPri(cs.GetPriority()) << std::endl;
}

void printSyntax(std::ostream& out)
{
    out << "error in syntax:\n"
        << "scavenger [ resume | stop | pri [ min | red | rel | nor | ele | cri ] ]\n";
}

}  // namespace

// Written in one insertion: other tasks trace to the same stream, and a
// reader of the figures must not find their text inside a line.
void ClusterScavenger::DisplayScavengerStats(std::ostream& out)
{
    std::ostringstream text;
    text << "showing current scavenger status:\n";
    text << "scavenger has " << (started.load(std::memory_order_acquire) ? "started" : "not started") << '\n';
    int32_t stops = 0;
    {
        LockObject::SharedLockInstance hold(&lSvgrStopLock);
        stops = numStopRequests.load(std::memory_order_acquire);
    }
    text << "scavenger is " << (stops <= 0 ? "active" : "suspended") << '\n';
    if (stops > 0)
        text << "scavenger stop count is " << stops << '\n';
    auto line = [&text](const char* label, uint64_t value) {
        text << std::left << std::setw(80) << label << std::right << std::setw(12) << value << '\n';
    };
    ScavengerTicker* ticker = ScavengerTicker::GetInstance();
    line("current tick32 is ", ticker->tick32());
    line("current tick8 is ", ticker->tick8());
    text << std::left << std::setw(73) << "write path is " << std::right << std::setw(19)
         << ticker->GetWritePathRecordedStatusStr() << '\n';
    for (unsigned i = 0; i < NumBootStats; ++i)
        line(kBootStatLabels[i], bootStats[i].load(std::memory_order_relaxed));
    out << text.str() << std::flush;
}

int ShowScavengerStatusCommandHandler(int argc, char** argv, std::ostream& out)
{
    ClusterScavenger& cs = *ClusterScavenger::GetInstance();
    if (argc <= 1) {
        cs.DisplayScavengerStats(out);
        return 0;
    }
    const std::string word = argv[1];
    if (argc == 2 && word == "resume") {
        out << (cs.ResumeIfStopped() ? "scavenger is resumed\n" : "scavenger is not stopped\n");
        return 0;
    }
    if (argc == 2 && word == "stop") {
        cs.Stop();
        out << "scavenger is stopped\n";
        return 0;
    }
    if (word.rfind("pri", 0) == 0 && argc <= 3) {
        if (argc == 3) {
            const JobControlBlock::Priority p = JobControlBlock::priFromString(argv[2]);
            if (p == JobControlBlock::NO_PRIORITY) {
                out << "specified priority is unrecognised\n";
                return 0;
            }
            cs.SetPriority(p);
        }
        printPriority(out, cs);
        return 0;
    }
    printSyntax(out);
    return 0;
}
