#ifndef OVU_CAT_DEFRAGMENTERBATCH_H
#define OVU_CAT_DEFRAGMENTERBATCH_H

// What the defragmenter makes of one batch of CAT entries: the run it would
// move (or how far it skips), and the counts "count" adds up. Pure functions
// of the entries, so the scan, the count and their tests share one reading.

#include <cstdint>

#include "util/Trace.h"

class CATEntry;

// The defragmenter's traces, group "defragmenter"; only "error" is on from the start.
extern Trace DefragTraceVRBHFlow;
extern Trace DefragTraceVRBMFlow;
extern Trace DefragTraceVRBLFlow;
extern Trace DefragTraceWarnFlow;
extern Trace DefragTraceErrorFlow;

namespace defrag {

// The scan's choice in one batch.
struct BatchChoice
{
    uint32_t consumed = 0;     // entries the scan moves past
    bool relocate = false;     // the run [start, start + length) is to be moved
    uint32_t start = 0;        // first entry of the candidate run
    uint32_t length = 0;       // 0: no candidate run in the batch
    uint32_t sourceRuns = 0;   // stretches of consecutive clusters in one zone
    bool truncated = false;    // cut short at maxRuns + 1 source runs
    bool noStart = false;      // defragment: the first 257 entries map nothing
};

// The defragment pass: the first mapped entry among the first 257, the run
// of mapped entries from it, moved when it has 2 source runs or more and
// averages fewer than 256 clusters per source run.
BatchChoice ChooseDefragmentRun(const CATEntry* entries, uint32_t n, uint32_t maxRuns);

// Compaction: the first entry in a zone above maxZone and the run of such
// entries from it; every such run is moved.
BatchChoice ChooseCompactionRun(const CATEntry* entries, uint32_t n, uint32_t maxRuns, uint32_t maxZone);

// One batch as "count" sees it: the first mapped entry, the run of mapped
// entries from it (no limit on its source runs), and whether an unmapped
// entry inside the batch ended that run.
struct BatchCount
{
    uint32_t consumed = 0;
    uint32_t length = 0;       // clusters of the run, 0 when the batch maps nothing
    uint32_t sourceRuns = 0;
    bool hostRunEnded = false;
};
BatchCount CountBatchRun(const CATEntry* entries, uint32_t n);

}  // namespace defrag

#endif
