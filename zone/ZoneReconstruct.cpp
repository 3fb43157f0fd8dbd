// Reads rebuilt from a zone's redundancy: the other mirror copy, or the XOR of
// the other columns of a single-parity stripe line.

#include "zone/ZoneManager.h"

StatusCode ZoneManager::ReadReconstructedData(unsigned long&, unsigned long&, DataWindow&, IOTracker&) const
{
    return StatusCode::UnsupportedZoneType;
}

StatusCode ZoneManager::RecoverHStripeBlock(DataWindow&, unsigned int, ZoneTable::ZoneTableEntry&, unsigned long,
                                            IOTracker&) const
{
    return StatusCode::InternalError;
}
