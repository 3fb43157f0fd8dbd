// Until the tag side lands: the few tag operations the writer side calls.
#include "host/J1Tag.h"
#include "util/Trace.h"

Trace J1TraceErrorFlow("j1", "error", "flow", true);

uint32_t J1Tag::numTagsAllocated()
{
    return 0;
}

uint32_t J1Tag::tagSlot(const WJTAG*) const
{
    return MAX_TAGS;
}

ClientRequest* J1Tag::requestOf(const WJTAG*) const
{
    return nullptr;
}

IOTracker* J1Tag::iotOf(const WJTAG*) const
{
    return nullptr;
}
