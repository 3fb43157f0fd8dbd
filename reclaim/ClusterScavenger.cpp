#include "reclaim/ClusterScavenger.h"

#include <string>

#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"

ClusterScavenger* ClusterScavenger::GetInstance()
{
    static ClusterScavenger instance;
    return &instance;
}

ClusterScavenger* ClusterScavenger::Stop()
{
    ClusterScavenger* s = GetInstance();
    s->mStops.fetch_add(1, std::memory_order_relaxed);
    return s;
}

void ClusterScavenger::Resume() { mResumes.fetch_add(1, std::memory_order_relaxed); }

void ClusterScavenger::PerfInfo(std::ostream& out, bool brief, bool reset)
{
    BitmapBlockUpdatesMonitor::GetInstance()->DumpPerfStats(out, brief, reset);
}

void ClusterScavengerDiags(std::ostream& out)
{
    const std::string rule(44, '-');
    out << "These are the diags for the ClusterScavenger" << std::endl;
    out << rule << "\n";
    DisplayPartitions(out);
    out << rule << "\n";
    FilesystemManager::GetInstance()->DisplayFilesystems(out);
    out << rule << "\n";
    DisplayFltDiagnostics(out);
    out << rule << "\n";
    DisplayAbubDiagnostics(out);
    out << rule << "\n";
    DisplayAlignmentTable(out);
}
