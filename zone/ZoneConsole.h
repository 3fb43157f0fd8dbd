#ifndef OVU_ZONE_ZONECONSOLE_H
#define OVU_ZONE_ZONECONSOLE_H

// What the zone sources share of the zone console: the contexts that say what
// a zone operation is doing, listed under the "ZoneManager" diagnostic handler
// for as long as the operation runs (each lives on the operation's stack), and
// the console's number parser.

#include <cstdint>
#include <ostream>

#include "util/DiagnosticHandler.h"

extern DiagnosticHandler ZoneManagerDiagnosticsHandler;

// The whole word as an unsigned number in the given base (0: with its prefix).
bool parseZoneConsoleNumber(const char* text, int base, unsigned long& value);

// True while a console "verifyRedundancy" or "scrubZone" reads the pack: it
// runs outside the background scheduling, so a standby would power the disks
// down under it.
bool zoneCheckRunning();

// A zone range being read or written.
class ZMRangeContext : public DiagnosticContext
{
public:
    ZMRangeContext(const char* heading, unsigned long zone, unsigned long offset, uint32_t length);
    ~ZMRangeContext() override { EndContext(); }
    void DisplayContext(std::ostream& out) override;

private:
    const char* mHeading;
    uint32_t mZone;
    uint32_t mOffset;
    uint32_t mLength;
};

class ZMReadDataContext : public ZMRangeContext
{
public:
    ZMReadDataContext(unsigned long zone, unsigned long offset, uint32_t length)
        : ZMRangeContext("ZoneManager::ReadData() context", zone, offset, length)
    {
    }
};

class ZMWriteDataContext : public ZMRangeContext
{
public:
    ZMWriteDataContext(unsigned long zone, unsigned long offset, uint32_t length)
        : ZMRangeContext("ZoneManager::WriteData() context", zone, offset, length)
    {
    }
};

class ZMAllocateContext : public DiagnosticContext
{
public:
    ZMAllocateContext();
    ~ZMAllocateContext() override { EndContext(); }
    void DisplayContext(std::ostream& out) override;
};

class ZMDeallocateContext : public DiagnosticContext
{
public:
    explicit ZMDeallocateContext(unsigned long zone);
    ~ZMDeallocateContext() override { EndContext(); }
    void DisplayContext(std::ostream& out) override;

private:
    uint32_t mZone;
};

#endif
