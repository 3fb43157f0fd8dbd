// The CAT manager's and the lookup table's cases: every start is a child
// process (a fresh copy of this binary) on one root shared through the
// environment, so that a restart is a new child on the same disk images.
// Records are read and damaged past the code under test, through the zone-0
// info table and the zone metadata cache.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cat/CATManager.h"
#include "include/DrivePackInfo.h"
#include "pack/J2Manager.h"
#include "pack/PackRestartSupport.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/CRC.h"
#include "sim/platform.h"
#include "support/ChildCheck.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"
#include "zone/RegionTestSupport.h"

namespace cattest {

constexpr uint64_t kDiskBytes = 4ull << 30;
constexpr const char* kRootVariable = "OVU_CAT_TEST_ROOT";

using testsupport::childCheck;
using testsupport::childFail;
using Entry = Zone0InfoTable::Zone0Entry;

inline void boot(bool clearDisk)
{
    packtest::bootOnRoot(std::getenv(kRootVariable), clearDisk);
    childCheck(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
}

inline CATManager& catm() { return *CATManager::GetInstance(); }
inline CATLookupTable& clt() { return CATManager::GetInstance()->getCATLookupTable(); }
inline Zone0InfoTable& z0it() { return *Zone0InfoTable::GetInstance(); }
inline ZoneMetaDataTracker& zmdt() { return *SystemManager::GetInstance()->pZoneMetaDataTracker; }
inline const unsigned char* sig(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

using regiontest::settle;

// The bytes of a zone-0 record as they stand, or bytes of it.
inline std::vector<uint8_t> readRecord(unsigned long id, uint32_t bytes = 0)
{
    const Entry* e = z0it().GetEntry(id);
    childCheck(e->length != 0, "entry " + std::to_string(id) + " in use");
    if (bytes == 0)
        bytes = e->length;
    std::vector<uint8_t> out(bytes);
    IOTracker ro(IOTracker::READ_ONLY);
    childCheck(zmdt().ReadThroughCache(out.data(), bytes / 512, e->zone, e->startOffset, ro) == StatusCode::Success,
               "record read");
    return out;
}

inline void writeRecord(unsigned long id, std::vector<uint8_t>& bytes, uint32_t at = 0)
{
    const Entry* e = z0it().GetEntry(id);
    IOTracker rw(IOTracker::RW);
    childCheck(zmdt().WriteThroughCache(bytes.data(), uint32_t(bytes.size() / 512), e->zone, e->startOffset + at,
                                        rw) == StatusCode::Success,
               "record written");
    rw.commit();
}

// Little-endian fields of a record, as the region cases read them.
using regiontest::get16;
using regiontest::get32;
using regiontest::put16;
using regiontest::put32;
inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) { return get32(b, at); }
inline uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return get16(b, at); }

// The CRC of `length` bytes with the 4-byte field at crcAt taken as 0.
inline uint32_t crcWithout(std::vector<uint8_t> b, uint32_t length, size_t crcAt)
{
    InitCRC();
    put32(b, crcAt, 0);
    return GetCRC(b.data(), length);
}

class CATTest : public packtest::SharedRootTest
{
protected:
    CATTest() : SharedRootTest(kRootVariable, "cat") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0, 1}, kDiskBytes);
    }
};

}  // namespace cattest
