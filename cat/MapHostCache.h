#pragma once

// The host LBA cache as the map uses it: the ranges and data of the cache's
// base, the read-ahead the read dispatchers run through the CAT manager, and
// the coalesced write set the CAT manager writes back.

#include <cstdint>
#include <ostream>

#include "buffers/CacheRangeTracker.h"
#include "util/DiagnosticHandler.h"
#include "util/Trace.h"

class CacheTrackerObject;
class IOTracker;
struct ClientRequest;
struct WJTAG;
struct _readahead_element;

// A coalesced write set: up to 64 requests whose ranges touch no cluster twice.
struct PostWriteElem
{
    static constexpr uint32_t kMaxTags = 64;

    struct Entry
    {
        uint32_t lun = 0;
        uint64_t lba = 0;
        uint32_t length = 0;  // sectors
        CacheTrackerObject* cto = nullptr;
        ClientRequest* request = nullptr;
        IOTracker* iot = nullptr;
    };

    uint32_t numTags = 0;
    uint8_t inPlace = 0;      // 0: every cluster redirected; else holes only
    uint8_t newClusters = 0;  // set by an in-place write-back that allocated
    WJTAG* firstTag = nullptr;  // head of the set's first stream
    uint32_t tags = 0;                 // journalled writes in the set
    uint32_t totalLength = 0; // sectors
    IOTracker* iot = nullptr;
    Entry entries[kMaxTags];
};

std::ostream& operator<<(std::ostream& out, PostWriteElem& pwe);

// The set being written back, for the diagnostics dump.
class PostWriteElemContext : public DiagnosticContext
{
public:
    explicit PostWriteElemContext(PostWriteElem& pwe);
    ~PostWriteElemContext() override { EndContext(); }
    void DisplayContext(std::ostream& out) override;

private:
    PostWriteElem* mPwe;
};

class MapHostCache : public CacheRangeTracker
{
public:
    using CacheRangeTracker::CacheRangeTracker;

    // Performs a read-ahead element; its length, or 0 when its slot no
    // longer exists.
    virtual uint32_t ReadAheadRange(_readahead_element& element, IOTracker& iot) = 0;
};

// The host LBA cache's error trace (group "hlbatracker"): the map's side of the
// cache's writes and console reads reports there too.
extern Trace HLBATraceError;
