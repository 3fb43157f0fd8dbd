// An update-bitmap store held in memory for the bitmap tests: runs handed out
// first fit, every block write recorded, and failures to order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "reclaim/AbubStore.h"

// Serves bitmap reads and writes from one zeroed byte image, with a map beside it that says which
// blocks belong to which LUN and partition. The two are independent: adding, extending, remapping
// or removing a run changes the map alone, so bytes stay where they were written and a caller that
// wants them at a new offset has to write them there. Tests set the public switches before a call
// and inspect the image, the runs and the write record after it. A switched failure returns before
// the map changes.
class MemoryAbubStore : public AbubStore
{
public:
    static constexpr uint32_t Blocks = 16384;

    struct Run
    {
        uint32_t offset, blocks;
    };

    MemoryAbubStore() : image(size_t(Blocks) * 512, 0) {}

    StatusCode AddAbub(uint32_t lun, uint32_t partition, uint32_t numBlocks, uint32_t& blockOffset,
                       IOTracker&) override
    {
        if (failAdd)
            return StatusCode::InternalError;
        uint32_t at = 0;
        // The pair's own run does not count as taken, so adding a pair twice replaces its run and
        // may reuse the same blocks.
        if (!FirstFit(numBlocks, at, key(lun, partition)))
            return StatusCode::InternalError;
        runs[key(lun, partition)] = {at, numBlocks};
        blockOffset = at;
        return StatusCode::Success;
    }
    StatusCode ExtendAbub(uint32_t lun, uint32_t partition, uint32_t numBlocks, uint32_t& blockOffset,
                          IOTracker&) override
    {
        if (failExtend)
            return StatusCode::InternalError;
        // The pair must already have a run: at() throws otherwise.
        Run& r = runs.at(key(lun, partition));
        uint32_t at = 0;
        // In place when the blocks after it are free, else first fit elsewhere.
        if (!FreeBetween(r.offset + r.blocks, r.offset + numBlocks, key(lun, partition)) || moveOnExtend) {
            // The search starts at the end of the old run, so the new place cannot overlap the old
            // one, and lower gaps are not tried. With this run at 0 for 4 blocks and another at 4
            // for 2, growing to 6 finds block 4 taken and moves the run to 6.
            if (!FirstFit(numBlocks, at, key(lun, partition), r.offset + r.blocks))
                return StatusCode::InternalError;
            r.offset = at;
        }
        r.blocks = numBlocks;
        blockOffset = r.offset;
        return StatusCode::Success;
    }
    StatusCode RemoveAbub(uint32_t lun, uint32_t partition, IOTracker&) override
    {
        if (failRemove)
            return StatusCode::InternalError;
        runs.erase(key(lun, partition));
        return StatusCode::Success;
    }
    StatusCode RemapAbub(uint32_t lun, uint32_t oldPartition, uint32_t newPartition, IOTracker&) override
    {
        if (failRemap)
            return StatusCode::InternalError;
        // Copied by value, because the erase would leave a reference dangling. A run already held
        // by the new partition is replaced.
        const Run r = runs.at(key(lun, oldPartition));
        runs.erase(key(lun, oldPartition));
        runs[key(lun, newPartition)] = r;
        return StatusCode::Success;
    }
    void GetLocationOfAbub(uint32_t lun, uint32_t partition, uint32_t& blockOffset, uint32_t& numBlocks) const override
    {
        const auto it = runs.find(key(lun, partition));
        // Offset 0 is also a valid place for a run, so it is the zero length that says there is
        // none.
        blockOffset = it == runs.end() ? 0 : it->second.offset;
        numBlocks = it == runs.end() ? 0 : it->second.blocks;
    }
    bool AbubIsInUse(uint32_t lun, uint32_t partition) const override { return runs.count(key(lun, partition)) != 0; }
    StatusCode ReadAbubFromStore(uint32_t block, uint32_t* words, const uint32_t& numBlocks,
                                 IOTracker&) const override
    {
        // Counted before the checks, so refused reads count too.
        ++reads;
        if (block + numBlocks > Blocks)
            return StatusCode::ReadError;
        // One listed block fails the whole read, before anything is copied out.
        for (uint32_t b = block; b < block + numBlocks; ++b)
            if (failReadBlocks.count(b) != 0)
                return StatusCode::ReadError;
        std::memcpy(words, image.data() + size_t(block) * 512, size_t(numBlocks) * 512);
        return StatusCode::Success;
    }
    StatusCode WriteAbubSegmentsToStore(uint32_t block, const uint32_t* words, const uint32_t& numBlocks,
                                        IOTracker&) override
    {
        if (block + numBlocks > Blocks)
            return StatusCode::WriteError;
        // Kept in write order and with repeats; a write refused for its range leaves no trace
        // here.
        for (uint32_t b = block; b < block + numBlocks; ++b)
            written.push_back(b);
        std::memcpy(image.data() + size_t(block) * 512, words, size_t(numBlocks) * 512);
        return StatusCode::Success;
    }
    uint32_t GetAbubSegmentCount(uint32_t lun, uint32_t partition, uint32_t segment, IOTracker&) const override
    {
        const auto it = runs.find(key(lun, partition));
        if (it == runs.end())
            return 0;
        uint32_t n = 0;
        // A segment is two blocks, but the last one of an odd run has one: for 5 blocks at 10,
        // segment 2 starts at 14 and min(2, 15 - 14) is 1. The segment must not start past the
        // run's end, as the difference is unsigned.
        const uint32_t blocks = std::min<uint32_t>(2, it->second.offset + it->second.blocks -
                                                          (it->second.offset + 2 * segment));
        for (size_t i = 0; i < size_t(blocks) * 512; ++i)
            n += uint32_t(__builtin_popcount(image[size_t(it->second.offset + 2 * segment) * 512 + i]));
        return n;
    }

    bool GetNextAbub(uint32_t& index, uint32_t& lun, uint32_t& partition) const override
    {
        // A walk starts with index at UINT32_MAX, which wraps to 0 here. Runs come in key order,
        // by LUN and then partition, and adding or removing one during the walk shifts the
        // positions.
        const uint32_t next = index + 1;
        if (next >= runs.size())
            return false;
        index = next;
        const uint32_t k = std::next(runs.begin(), next)->first;
        lun = k >> 16;
        partition = k & 0xFFFF;
        return true;
    }
    bool IsBug3708FlagSet() const override { return rescanFlag; }
    StatusCode ClearBug3708Flag(IOTracker&) override
    {
        rescanFlag = false;
        return StatusCode::Success;
    }

    // The bit of the image at a block and bit number of a run.
    bool bit(uint32_t offset, uint32_t n) const
    {
        // Bits count from the low end of each byte: bit 10 is bit 2 of byte 1.
        return (image[size_t(offset) * 512 + n / 8] >> (n % 8)) & 1;
    }
    std::set<uint32_t> writtenBlocks() const { return {written.begin(), written.end()}; }

    std::vector<uint8_t> image;
    std::vector<uint32_t> written;
    std::map<uint32_t, Run> runs;
    std::set<uint32_t> failReadBlocks;
    mutable uint32_t reads = 0;
    bool failAdd = false, failExtend = false, failRemap = false, moveOnExtend = false;
    bool failRemove = false, rescanFlag = false;

private:
    // LUN 1, partition 2 gives 0x10002. The partition must fit in 16 bits, or it would change the
    // LUN that GetNextAbub unpacks.
    static uint32_t key(uint32_t lun, uint32_t partition) { return lun << 16 | partition; }
    bool FreeBetween(uint32_t from, uint32_t to, uint32_t except) const
    {
        // Both ranges are half-open, so a run that ends at from or starts at to does not clash.
        for (const auto& [k, r] : runs)
            if (k != except && r.offset < to && from < r.offset + r.blocks)
                return false;
        return to <= Blocks;
    }
    bool FirstFit(uint32_t n, uint32_t& at, uint32_t except, uint32_t from = 0) const
    {
        for (uint32_t a = from; a + n <= Blocks; ++a)
            if (FreeBetween(a, a + n, except)) {
                at = a;
                return true;
            }
        return false;
    }
};
