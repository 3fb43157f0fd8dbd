// Shared helpers of the buffer-layer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <unistd.h>
#include <mutex>
#include <vector>

#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "buffers/MemoryBlock.h"

namespace buftest {

// Small slot pools, so that tests run through both the slots and the heap
// fallback. Pools live as long as the process, so this runs once.
inline void EnsurePools()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ObjectPool<MemoryBlock>::CreatePool(4, nullptr);
        ObjectPool<DataStore>::CreatePool(64, nullptr);
        ObjectPool<DataWindow::DataPane>::CreatePool(64, nullptr);
    });
}

// Death tests fork a process that runs the full assertion report.
inline void UseThreadsafeDeathTests()
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

// The report prints on the standard output; a death test reads the error output.
inline void StdoutToStderr()
{
    std::fflush(stdout);
    ::dup2(2, 1);
}

struct Segment {
    uint8_t* data;
    uint32_t len;
    bool operator==(const Segment& o) const { return data == o.data && len == o.len; }
};

inline std::vector<Segment> Segments(DataWindow& w)
{
    std::vector<Segment> out;
    uint8_t* data = nullptr;
    uint32_t len = 0;
    for (DataWindow::iterator it = w.begin(data, len), e = w.end(); it != e; it.GetNext(data, len))
        out.push_back({data, len});
    return out;
}

// The (store, offset, length) of every pane, in order.
struct PaneView {
    DataStore* store;
    uint32_t offset;
    uint32_t length;
    bool operator==(const PaneView& o) const
    {
        return store == o.store && offset == o.offset && length == o.length;
    }
};

inline std::vector<PaneView> Panes(DataWindow& w)
{
    std::vector<PaneView> out;
    for (DataWindow::PaneList::iterator p = w.GetPanes().begin(); p.node() != nullptr; ++p)
        out.push_back({p->pStore, p->mPaneOffset, p->mPaneLength});
    return out;
}

inline std::vector<uint8_t> Bytes(DataWindow& w)
{
    std::vector<uint8_t> out(w.GetLength());
    DataBuffer buf{static_cast<uint32_t>(out.size()), out.data()};
    w.Read(buf);
    return out;
}

inline uint8_t* BlockData(DataStore& s, size_t index)
{
    auto it = s.mStore.begin();
    std::advance(it, index);
    return it->pValue->pBlock;
}

inline std::ostream& operator<<(std::ostream& os, const PaneView& p)
{
    return os << "{" << static_cast<const void*>(p.store) << ", " << p.offset << ", " << p.length
              << "}";
}
inline std::ostream& operator<<(std::ostream& os, const Segment& s)
{
    return os << "{" << static_cast<const void*>(s.data) << ", " << s.len << "}";
}

}  // namespace buftest

// Runs statement in a child that must end in the fatal report whose output matches regex.
#define EXPECT_REPORT(statement, regex) \
    EXPECT_DEATH(                       \
        {                               \
            buftest::StdoutToStderr();  \
            statement;                  \
        },                              \
        regex)
