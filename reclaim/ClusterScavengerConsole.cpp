// The scavenger's console word "scavenger" and its status display.

#include <iomanip>
#include <ostream>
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

void ClusterScavenger::DisplayScavengerStats(std::ostream& out)
{
    const std::ios_base::fmtflags flags = out.flags();
    const char fill = out.fill(' ');
    out << std::dec;
    out << "showing current scavenger status:\n";
    out << "scavenger has " << (started.load(std::memory_order_acquire) ? "started" : "not started") << std::endl;
    int32_t stops = 0;
    {
        LockObject::SharedLockInstance hold(&lSvgrStopLock);
        stops = numStopRequests.load(std::memory_order_acquire);
    }
    out << "scavenger is " << (stops <= 0 ? "active" : "suspended") << std::endl;
    if (stops > 0)
        out << "scavenger stop count is " << stops << std::endl;
    auto line = [&out](const char* label, uint64_t value) {
        out << std::left << std::setw(80) << label << std::right << std::setw(12) << value << std::endl;
    };
    ScavengerTicker* ticker = ScavengerTicker::GetInstance();
    line("current tick32 is ", ticker->tick32());
    line("current tick8 is ", ticker->tick8());
    out << std::left << std::setw(73) << "write path is " << std::right << std::setw(19)
        << ticker->GetWritePathRecordedStatusStr() << std::endl;
    for (unsigned i = 0; i < NumBootStats; ++i)
        line(kBootStatLabels[i], bootStats[i].load(std::memory_order_relaxed));
    out.flags(flags);
    out.fill(fill);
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
