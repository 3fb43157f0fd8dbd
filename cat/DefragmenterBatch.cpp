// The scan's and the count's reading of one batch of CAT entries.

#include "cat/DefragmenterBatch.h"

#include <algorithm>

#include "cat/Defragmenter.h"
#include "cat/catlookuptable/CATEntry.h"

namespace defrag {

// Source runs counted while a run is extended, the limit checked before each
// entry: a run holds at most maxRuns + 1 source runs, the last one cut to its
// first entry.
namespace {
// Reduces a batch of CAT entries to a decision or a count, working from its arguments alone and
// leaving the entries untouched. The two Choose functions find a first qualifying entry, then
// share this extension loop, to which each passes its own membership test. The count walks a loop
// of its own, as it has no limit on source runs. In the results, consumed says how far to advance;
// it equals n when the batch holds no candidate.
template <class Member>
void extendRun(const CATEntry* e, uint32_t n, uint32_t maxRuns, BatchChoice& c, Member member)
{
    c.length = 1;
    c.sourceRuns = 1;
    for (uint32_t j = c.start + 1; j < n; ++j) {
        if (!member(e[j]))
            break;
        // With maxRuns 1 and clusters 5, 6, 20, 21 of one zone, the run ends at length 3 with 2
        // source runs. Cluster 21 is left for the next batch, since consumed stops before it.
        if (c.sourceRuns > maxRuns) {
            c.truncated = true;
            break;
        }
        if (!e[j - 1].IsContiguous(e[j]))
            ++c.sourceRuns;
        ++c.length;
    }
}
}  // namespace

BatchChoice ChooseDefragmentRun(const CATEntry* e, uint32_t n, uint32_t maxRuns)
{
    BatchChoice c;
    const uint32_t searched = std::min(n, Defragmenter::kStartSearchEntries);
    uint32_t s = 0;
    while (s < searched && e[s].MapsNothing())
        ++s;
    if (s == searched) {
        uint32_t rest = searched;
        while (rest < n && e[rest].MapsNothing())
            ++rest;
        if (rest == n) {
            c.consumed = n;
        } else {
            c.noStart = true;
            c.consumed = Defragmenter::kStartSearchEntries;
        }
        return c;
    }
    c.start = s;
    extendRun(e, n, maxRuns, c, [](const CATEntry& x) { return !x.MapsNothing(); });
    // Two source runs over 511 clusters qualify, over 512 they do not. The 64-bit product cannot
    // wrap.
    c.relocate = c.sourceRuns >= 2 && uint64_t(c.length) < uint64_t(Defragmenter::kFragmentationRun) * c.sourceRuns;
    c.consumed = s + c.length;
    return c;
}

BatchChoice ChooseCompactionRun(const CATEntry* e, uint32_t n, uint32_t maxRuns, uint32_t maxZone)
{
    BatchChoice c;
    auto high = [maxZone](const CATEntry& x) { return x.GetZoneNumber() != 0 && x.GetZoneNumber() > maxZone; };
    uint32_t i = 0;
    while (i < n && !high(e[i]))
        ++i;
    if (i == n) {
        c.consumed = n;
        return c;
    }
    c.start = i;
    extendRun(e, n, maxRuns, c, high);
    c.relocate = true;
    c.consumed = i + c.length;
    return c;
}

BatchCount CountBatchRun(const CATEntry* e, uint32_t n)
{
    BatchCount c;
    uint32_t s = 0;
    while (s < n && e[s].MapsNothing())
        ++s;
    if (s == n) {
        c.consumed = n;
        return c;
    }
    c.length = 1;
    c.sourceRuns = 1;
    uint32_t j = s + 1;
    for (; j < n && !e[j].MapsNothing(); ++j) {
        if (!e[j - 1].IsContiguous(e[j]))
            ++c.sourceRuns;
        ++c.length;
    }
    // A run that reaches the end of the batch leaves this false, because it may go on in the next
    // one.
    c.hostRunEnded = j < n;
    c.consumed = s + c.length;
    return c;
}

}  // namespace defrag
