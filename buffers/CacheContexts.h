#pragma once

// Activity contexts of the range caches: each lives on the stack of one cache
// operation and, for that long, lets a diagnostics dump show which task is in
// which operation on which range.

#include <cstdint>
#include <ostream>

#include "buffers/CacheRangeTracker.h"
#include "buffers/CacheTrackerObject.h"
#include "util/DiagnosticHandler.h"

class CROContext : public DiagnosticContext
{
public:
    CROContext(const char* name, CacheRangeTracker::CacheRangeObject& cro,
               CacheRangeTracker* tracker);
    ~CROContext() override { EndContext(); }
    void DisplayContext(std::ostream& out) override;

private:
    const char* mName;
    CacheRangeTracker::CacheRangeObject* mCRO;
    CacheRangeTracker* mTracker;
};

class CTOContext : public DiagnosticContext
{
public:
    CTOContext(const char* name, CacheTrackerObject& cto, CacheRangeTracker* tracker);
    ~CTOContext() override { EndContext(); }
    void DisplayContext(std::ostream& out) override;

private:
    const char* mName;
    CacheTrackerObject* mCTO;
    CacheRangeTracker* mTracker;
};

class CTO2Context : public DiagnosticContext
{
public:
    CTO2Context(const char* name, CacheTrackerObject& cto);
    ~CTO2Context() override { EndContext(); }
    void DisplayContext(std::ostream& out) override;

private:
    const char* mName;
    CacheTrackerObject* mCTO;
};

class CRTRangeContext : public DiagnosticContext
{
public:
    CRTRangeContext(const char* name, uint32_t set, uint64_t base, uint32_t length,
                    DataStore* store, CacheRangeTracker* tracker, IOTracker& iot);
    ~CRTRangeContext() override { EndContext(); }
    void DisplayContext(std::ostream& out) override;

private:
    const char* mName;
    uint32_t mSet;
    uint64_t mBase;
    uint32_t mLength;
    DataStore* mStore;
    CacheRangeTracker* mTracker;
    IOTracker* mIOT;
};
