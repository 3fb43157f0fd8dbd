// The "ClusterScavenger" diagnostics and the console word "cs" that prints
// them: every model the space reclamation works from, each under a rule, in
// the order a reader follows a host write through them.

#include <ostream>
#include <string>

#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "reclaim/OnDiskMetaIndex.h"

void ClusterScavengerDiags(std::ostream& out)
{
    using Section = void (*)(std::ostream&);
    static const Section sections[] = {
        DisplayPartitions,
        [](std::ostream& o) { FilesystemManager::GetInstance()->DisplayFilesystems(o); },
        DisplayFltDiagnostics,
        DisplayAbubDiagnostics,
        DisplayDstDiagnostics,
        DisplayAstDiagnostics,
        [](std::ostream& o) { ClusterScavenger::GetInstance()->DisplayScavengerStats(o); },
        DisplayAlignmentTable,
        OnDiskIndex::DisplayOnDiskIndex,
    };
    const std::string rule(44, '-');
    out << "These are the diags for the ClusterScavenger" << std::endl;
    for (Section s : sections) {
        out << rule << "\n";
        s(out);
    }
}

int CsCommandHandler(int, char**, std::ostream& out)
{
    ClusterScavengerDiags(out);
    return 0;
}
