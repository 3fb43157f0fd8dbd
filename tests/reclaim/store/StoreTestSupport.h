// The store's cases run each start as a child process on one root shared
// through the environment, so that a restart is a new child on the same
// images. Store bytes are read and planted past the code under test, through
// the zone-0 info table and the zone metadata cache.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cat/CATTestSupport.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/OnDiskStore.h"

namespace storetest {

using cattest::childCheck;
using cattest::z0it;
using cattest::zmdt;

// The store loads with the host path, after the map.
inline void boot(bool clearDisk)
{
    // The records these cases make belong to no volume: the load leaves the store alone.
    AbubContainer::setLeaveStoreForTest(true);
    packtest::withMap = true;
    cattest::boot(clearDisk);
}

inline OnDiskStore& ods() { return *OnDiskStore::GetInstance(); }

inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) { return cattest::le32(b, at); }
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { cattest::put32(b, at, v); }
inline void put64(std::vector<uint8_t>& b, size_t at, uint64_t v)
{
    put32(b, at, uint32_t(v));
    put32(b, at + 4, uint32_t(v >> 32));
}
inline uint64_t le64(const std::vector<uint8_t>& b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }

// Each call commits the transaction of the call before and hands out a new
// one: a transaction holds the cache's sectors it wrote until it commits.
struct Transactions
{
    std::unique_ptr<IOTracker> t;
    IOTracker& operator()()
    {
        if (t)
            t->commit();
        t = std::make_unique<IOTracker>(IOTracker::RW);
        return *t;
    }
    void flush()
    {
        if (t)
            t->commit();
        t.reset();
    }
    ~Transactions() { flush(); }
};

// The cases' transactions; the reads and plants below past the store commit them first.
inline Transactions tx;

// The store's load again, the cases' writes committed first.
inline StatusCode reload()
{
    tx.flush();
    return OnDiskStore::GetInstance()->LoadDiskPack();
}

// Blocks of the store (entry 7) as they stand, from block `from`.
inline std::vector<uint8_t> storeBlocks(uint32_t from, uint32_t blocks)
{
    const Zone0InfoTable::Zone0Entry* e = z0it().GetEntry(Zone0InfoTable::AllocationStoreId);
    tx.flush();
    std::vector<uint8_t> out(size_t(blocks) * 512);
    IOTracker ro(IOTracker::READ_ONLY);
    childCheck(zmdt().ReadThroughCache(out.data(), blocks, e->zone, e->startOffset + from * 512, ro) ==
                   StatusCode::Success,
               "store blocks read");
    return out;
}

inline void plantBlocks(unsigned long id, uint32_t from, std::vector<uint8_t> bytes)
{
    tx.flush();
    const Zone0InfoTable::Zone0Entry* e = z0it().GetEntry(id);
    IOTracker rw(IOTracker::RW);
    childCheck(zmdt().WriteThroughCache(bytes.data(), uint32_t(bytes.size() / 512), e->zone,
                                        e->startOffset + from * 512, rw) == StatusCode::Success,
               "store blocks written");
    rw.commit();
}

inline void plantStoreBlocks(uint32_t from, const std::vector<uint8_t>& bytes)
{
    plantBlocks(Zone0InfoTable::AllocationStoreId, from, bytes);
}

inline bool isStoreEntry(const Zone0InfoTable::Zone0Entry& e)
{
    return e.version == 1 && e.length == 0x400000 &&
           std::memcmp(e.userSignature, OnDiskStore::Zone0Signature, 8) == 0;
}

class StoreTest : public packtest::SharedRootTest
{
protected:
    StoreTest() : SharedRootTest(cattest::kRootVariable, "store") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0, 1}, cattest::kDiskBytes);
    }
};

}  // namespace storetest
