// Host volume blocks built byte by byte for the hostfs tests, and the traces
// that reading them writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "hostfs/Ext2.h"
#include "hostfs/HfsPlusVolumeHeader.h"
#include "hostfs/Mft.h"
#include "hostfs/PartitionBootSector.h"
#include "util/Trace.h"

namespace fixtures {

// Builds volume blocks by zeroing a block and storing fields at fixed byte offsets, little-endian
// for FAT, NTFS, ext2 and MFT data and big-endian for HFS+. The sector and header builders return
// the finished block by value. An MFT record instead grows through chained calls that append at a
// moving offset, and its update sequence step has to come last because it swaps the block's final
// bytes. A separate helper runs a callback with two traces switched on, returns their text and
// restores the earlier trace states.
inline void putLe(uint8_t* p, uint64_t v, unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline void putBe(uint8_t* p, uint64_t v, unsigned n)
{
    // The lowest byte goes to the highest address: 4096 in four bytes becomes 00 00 10 00 here and
    // 00 10 00 00 in putLe.
    for (unsigned i = 0; i < n; ++i)
        p[n - 1 - i] = uint8_t(v >> (8 * i));
}

// With the defaults the tables end at block 32 + 2 * 15345 = 30722 from the volume start, where
// the clusters begin.
inline Fat32PartitionBootSector fat32(unsigned spc = 8, unsigned reserved = 32, unsigned fats = 2,
                                     uint32_t perFat = 0x3BF1)
{
    Fat32PartitionBootSector s;
    std::memset(s.bytes, 0, sizeof s.bytes);
    std::memcpy(s.bytes + 3, "mkfs.fat", 8);
    s.bytes[13] = uint8_t(spc);
    putLe(s.bytes + 14, reserved, 2);
    s.bytes[16] = uint8_t(fats);
    putLe(s.bytes + 36, perFat, 4);
    std::memcpy(s.bytes + 82, "FAT32   ", 8);
    return s;
}

inline NtfsPartitionBootSector ntfs(unsigned spc = 8, uint64_t mftCluster = 0xC0000)
{
    NtfsPartitionBootSector s;
    std::memset(s.bytes, 0, sizeof s.bytes);
    std::memcpy(s.bytes + 3, "NTFS    ", 8);
    s.bytes[13] = uint8_t(spc);
    putLe(s.bytes + 48, mftCluster, 8);
    s.bytes[510] = 0x55;
    s.bytes[511] = 0xAA;
    return s;
}

// An HFS+ header with these allocation-file extents.
inline HfsPlusVolumeHeader hfsHeader(uint32_t total, std::vector<std::pair<uint32_t, uint32_t>> extents,
                                     uint32_t blockSize = 4096)
{
    HfsPlusVolumeHeader h;
    std::memset(h.bytes, 0, sizeof h.bytes);
    std::memcpy(h.bytes, "H+", 2);
    putBe(h.bytes + 2, 4, 2);
    putBe(h.bytes + 40, blockSize, 4);
    putBe(h.bytes + 44, total, 4);
    // Only eight extents fit: the eighth ends at byte 192, where the next fork's data starts.
    for (unsigned i = 0; i < extents.size(); ++i) {
        putBe(h.bytes + 128 + 8 * i, extents[i].first, 4);
        putBe(h.bytes + 132 + 8 * i, extents[i].second, 4);
    }
    return h;
}

inline Ext2SuperBlock ext2SuperBlock(uint32_t blocks, uint32_t logSize, uint32_t perGroup, uint32_t firstData,
                                     uint16_t reserved = 0)
{
    Ext2SuperBlock s;
    std::memset(s.bytes, 0, sizeof s.bytes);
    putLe(s.bytes + 4, blocks, 4);
    putLe(s.bytes + 20, firstData, 4);
    putLe(s.bytes + 24, logSize, 4);
    putLe(s.bytes + 32, perGroup, 4);
    putLe(s.bytes + 206, reserved, 2);
    putLe(s.bytes + 56, 0xEF53, 2);
    return s;
}

// The update sequence array takes three 2-byte entries, from 48 to 54; 56 is the next multiple of
// eight.
inline constexpr unsigned FirstAttribute = 56;
inline constexpr unsigned UsaOffset = 48;

// The first block of MFT record 6, built attribute by attribute as the host writes it.
struct RecordBuilder
{
    BitmapRecord r;
    // Each attribute call advances this by the length it stored in the attribute's header, so a
    // reader stepping by those lengths meets the next attribute.
    unsigned at = FirstAttribute;

    RecordBuilder()
    {
        std::memset(r.bytes, 0, sizeof r.bytes);
        std::memcpy(r.bytes, "FILE", 4);
        putLe(r.bytes + 4, UsaOffset, 2);
        putLe(r.bytes + 6, 3, 2);
        putLe(r.bytes + 20, FirstAttribute, 2);
        putLe(r.bytes + 24, 512, 4);
    }
    RecordBuilder& other(uint32_t type = 0x10)
    {
        putLe(r.bytes + at, type, 4);
        putLe(r.bytes + at + 4, 24, 4);
        at += 24;
        return *this;
    }
    RecordBuilder& name(const char* text = "$Bitmap", uint32_t valueLength = 80)
    {
        putLe(r.bytes + at, 0x30, 4);
        putLe(r.bytes + at + 4, 112, 4);
        // The default 80 is the 66 bytes before the name plus seven UTF-16 characters; longer text
        // is cut at seven.
        putLe(r.bytes + at + 16, valueLength, 4);
        putLe(r.bytes + at + 20, 24, 2);
        for (unsigned i = 0; text[i] != 0 && i < 7; ++i)
            putLe(r.bytes + at + 24 + 66 + 2 * i, uint8_t(text[i]), 2);
        at += 112;
        return *this;
    }
    // The data attribute with its run list; the list may reach the sector end.
    RecordBuilder& data(const std::vector<uint8_t>& runs, unsigned listOffset = 64)
    {
        putLe(r.bytes + at, 0x80, 4);
        putLe(r.bytes + at + 4, listOffset + unsigned(runs.size()) + 8, 4);
        putLe(r.bytes + at + 32, listOffset, 2);
        // A long list is cut at byte 512 while the stored length still counts all of it. After one
        // name(), at is 168 and the default list starts at 232, leaving room for 280 bytes.
        for (unsigned i = 0; i < runs.size() && at + listOffset + i < 512; ++i)
            r.bytes[at + listOffset + i] = runs[i];
        at += listOffset + unsigned(runs.size()) + 8;
        return *this;
    }
    // What the host writes: the bytes at 510-511 saved in the array, the
    // sequence number in their place.
    RecordBuilder& protect(uint16_t sequence = 0x0007)
    {
        putLe(r.bytes + UsaOffset, sequence, 2);
        // Saving comes before the overwrite below, and after data(), whose run list may have
        // filled these two bytes.
        r.bytes[UsaOffset + 2] = r.bytes[510];
        r.bytes[UsaOffset + 3] = r.bytes[511];
        putLe(r.bytes + 510, sequence, 2);
        return *this;
    }
};

// What the "scavenger" traces (error and verbose flow) write while fn runs.
inline std::string traced(const std::function<void()>& fn)
{
    const bool enabled = Trace::IsEnabled();
    const bool error = csTraceAllError.IsTracing();
    const bool flow = csTraceVrbmFlow.IsTracing();
    Trace::SetEnabled(true);
    csTraceAllError.SetTracing(true);
    csTraceVrbmFlow.SetTracing(true);
    testing::internal::CaptureStdout();
    fn();
    // Flushed while the capture is still on, so buffered text lands in the result.
    csTraceAllError << std::flush;
    csTraceVrbmFlow << std::flush;
    std::string out = testing::internal::GetCapturedStdout();
    csTraceAllError.SetTracing(error);
    csTraceVrbmFlow.SetTracing(flow);
    Trace::SetEnabled(enabled);
    return out;
}

}  // namespace fixtures
