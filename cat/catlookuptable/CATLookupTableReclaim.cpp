// Reclaim of the clusters of a LUN's LBA run.

#include "cat/catlookuptable/CATLookupTable.h"

StatusCode CATLookupTable::ClusterRangeReclaim(uint32_t, unsigned long long&, uint32_t, unsigned long&, bool, uint8_t,
                                               unsigned long&)
{
    return StatusCode::InternalError;
}
