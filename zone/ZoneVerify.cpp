// Redundancy verification and zone scrubbing (the checks are filled in next).

#include "zone/ZoneManager.h"

StatusCode ZoneManager::VerifyRedundancy(IOTracker&)
{
    return StatusCode::InternalError;
}

StatusCode ZoneManager::VerifyRedundancy(unsigned long&, IOTracker&)
{
    return StatusCode::InternalError;
}

StatusCode ZoneManager::VerifyRedundancy(unsigned long&, unsigned long, unsigned long, CacheTrackerObject**,
                                         IOTracker&)
{
    return StatusCode::InternalError;
}

StatusCode ZoneManager::LockAndVerifyRedundancy(unsigned long, unsigned long, unsigned long, CacheTrackerObject**,
                                                IOTracker&)
{
    return StatusCode::InternalError;
}

StatusCode ZoneManager::VerifyData(unsigned long&, unsigned long, unsigned long, DataWindow&, IOTracker&)
{
    return StatusCode::InternalError;
}

void ZoneManager::ScrubZone(unsigned long&, JobControlBlock*, unsigned long& errors)
{
    errors = 0;
}
