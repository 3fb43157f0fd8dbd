// Clusters for host writes: a redirect set gets new clusters for all it
// touches, an in-place range only for its holes.

#include "cat/catlookuptable/CATLookupTable.h"

StatusCode CATLookupTable::ClusterRangePopulate(ClusterPlan&)
{
    return StatusCode::InternalError;
}

StatusCode CATLookupTable::ClusterRangeCheck(ClusterPlan&)
{
    return StatusCode::InternalError;
}

StatusCode CATLookupTable::ClusterRangeMap(ClusterPlan&)
{
    return StatusCode::InternalError;
}

void CATLookupTable::ClusterRangeAbandon(ClusterPlan&) {}
