// Dual-parity recovery: row parity first, then row-diagonal parity over whole
// super-stripe lines when two columns are gone.

#include "zone/ZoneManager.h"

StatusCode ZoneManager::RecoverDRStripeBlockPrimary(DataWindow&, unsigned int, ZoneTable::ZoneTableEntry&,
                                                    unsigned long, IOTracker&) const
{
    return StatusCode::InternalError;
}

StatusCode ZoneManager::RecoverDRStripeBlockSecondary(DataWindow&, unsigned int, ZoneTable::ZoneTableEntry&,
                                                      unsigned long, IOTracker&) const
{
    return StatusCode::InternalError;
}

StatusCode ZoneManager::TestDRStripeRecovery(unsigned int, unsigned int, unsigned int)
{
    return StatusCode::InternalError;
}
