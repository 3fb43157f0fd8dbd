/*
 * Walks a window segment by segment and examines or marks the bytes in place, without copying the
 * data out first. One template does the walking and hands its callback a pointer, the segment's
 * length, a usable length and a window offset; a callback that returns false ends the walk early.
 * The stamp check takes its expected name and starting number from the window's first sector and
 * holds the later sectors against them. Markers are planted by one function and looked for by
 * another with the same loop bounds, so planting has to come before the data is due to be
 * overwritten and checking after it.
 */
#include "buffers/DataChecks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "util/HexDump.h"

namespace {
// A stamp spans the sector: ':' at byte 0 and byte 511, the name at 1 to 41, the number at 43 to
// 50 and its copy at 503 to 510, right before the closing ':'.
constexpr uint32_t kSector = 512;
constexpr uint32_t kNameAt = 1;
constexpr uint32_t kNameBytes = 41;
constexpr uint32_t kNumberAt = 43;
constexpr uint32_t kNumberCopyAt = 503;
constexpr uint32_t kNumberBytes = 8;

// Copies four bytes instead of casting the pointer, because a caller's offset need not be 4-byte
// aligned.
uint32_t LoadWord(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

unsigned long ParseSectorNumber(const uint8_t* sector)
{
    // The field carries no terminator, so it is copied and closed before strtoul reads it.
    // "0000001F" gives 31; text that strtoul cannot read as hex gives 0.
    char text[kNumberBytes + 1];
    std::memcpy(text, sector + kNumberAt, kNumberBytes);
    text[kNumberBytes] = '\0';
    return std::strtoul(text, nullptr, 16);
}

std::string Bytes(const uint8_t* p, uint32_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Calls f(segment data, usable length, window offset of the segment) for each
// segment, the length cut to what is left of the window.
template <class F>
void ForEachSegment(DataWindow& window, F&& f)
{
    uint8_t* data = nullptr;
    uint32_t len = 0;
    uint32_t done = 0;
    const uint32_t total = window.GetLength();
    for (DataWindow::iterator it = window.begin(data, len), e = window.end();
         it != e && done < total; it.GetNext(data, len)) {
        // The cut keeps done from passing total: with 100 bytes left, a 512-byte segment is handed
        // on with a usable length of 100 and the walk ends.
        const uint32_t usable = std::min(len, total - done);
        if (data != nullptr && usable > 0 && !f(data, len, usable, done))
            return;
        done += usable;
    }
}
}

StatusCode CheckSectorStamps(DataWindow& window)
{
    uint8_t* first = nullptr;
    uint32_t firstLen = 0;
    window.begin(first, firstLen);
    // Too short to hold a stamped sector is as good as unstamped.
    if (first == nullptr || firstLen < kSector || window.GetLength() < kSector)
        return StatusCode::Success;
    // One ':' at either end is enough to count as stamped, so a sector that lost one of the two is
    // still checked.
    if (first[0] != ':' && first[kSector - 1] != ':')
        return StatusCode::Success;

    const std::string expectedName = Bytes(first + kNameAt, kNameBytes);
    const unsigned long firstNumber = ParseSectorNumber(first);

    bool fault = false;
    // k runs on across segments and is not reset between them: with a first number of 0x10, the
    // third whole sector has to carry 0x12.
    uint64_t k = 0;
    ForEachSegment(window, [&](uint8_t* data, uint32_t, uint32_t usable, uint32_t) {
        // Whole sectors only: a sector cut by the segment's end is not read past it.
        for (uint32_t off = 0; off + kSector <= usable; off += kSector, ++k) {
            const uint8_t* sector = data + off;
            if (std::memcmp(sector + kNumberAt, sector + kNumberCopyAt, kNumberBytes) != 0) {
                fault = true;
                std::cout << "*** MISMATCHED SECTOR NUMBERS FOUND ***" << std::endl
                          << "First sector number  = '" << Bytes(sector + kNumberAt, kNumberBytes)
                          << "'" << std::endl
                          << "Second sector number = '"
                          << Bytes(sector + kNumberCopyAt, kNumberBytes) << "'" << std::endl;
            }
            if (std::memcmp(sector + kNameAt, expectedName.data(), kNameBytes) != 0) {
                fault = true;
                std::cout << "*** WRONG FILENAME FOUND ***" << std::endl
                          << "Expected filename = '" << expectedName << "'" << std::endl
                          << "Actual filename   = '" << Bytes(sector + kNameAt, kNameBytes) << "'"
                          << std::endl;
            }
            const unsigned long number = ParseSectorNumber(sector);
            if (number != firstNumber + k) {
                fault = true;
                std::cout << "*** BAD SECTOR NUMBER SEQUENCE FOUND ***" << std::endl
                          << "Expected sectornumber = " << HexPrint(firstNumber + k, 2) << std::endl
                          << "Actual sectornumber   = " << HexPrint(number, 2) << std::endl
                          << "Raw sectornumber      = '" << Bytes(sector + kNumberAt, kNumberBytes)
                          << "'" << std::endl;
            }
        }
        return true;
    });
    return fault ? StatusCode::InternalError : StatusCode::Success;
}

void ReportSuspectValue(DataWindow& window, uint32_t low, uint32_t high, uint32_t step,
                        uint32_t data1, uint32_t data2)
{
    // A zero step would leave off at 0 and the loop below would not end.
    if (step == 0 || low > high)
        return;
    unsigned long reports = 0;
    ForEachSegment(window, [&](uint8_t* data, uint32_t, uint32_t usable, uint32_t at) {
        // off is 64 bits wide, so a large step cannot wrap it back below usable. With 10 usable
        // bytes and a step of 4, the words at 0 and 4 are read and 8 + 4 passes the end. Offsets
        // start again at 0 in the next segment.
        for (uint64_t off = 0; off + 4 <= usable; off += step) {
            const uint32_t v = LoadWord(data + off);
            if (v < low || v > high)
                continue;
            std::cout << " [" << ++reports << "] " << std::hex << "Suspect value=0x" << v
                      << " offset=0x" << at + off << " length=0x" << window.GetLength()
                      << " data1=0x" << data1 << " data2=0x" << data2 << std::dec << std::endl;
        }
        return true;
    });
}

void PlantMagicMarkers(DataWindow& window)
{
    ForEachSegment(window, [&](uint8_t* data, uint32_t, uint32_t usable, uint32_t) {
        // With 1536 usable bytes the markers land at 508 and 1020; end = 1536 fails the strict
        // test, which leaves the last sector alone. A segment of 512 bytes or less gets no marker.
        for (uint32_t end = kSector; end < usable; end += kSector)
            std::memcpy(data + end - 4, &kMagicMarker, 4);
        return true;
    });
}

StatusCode CheckMagicMarkers(DataWindow& window)
{
    StatusCode result = StatusCode::Success;
    ForEachSegment(window, [&](uint8_t* data, uint32_t len, uint32_t usable, uint32_t at) {
        // These bounds have to stay the same as in PlantMagicMarkers, or the check would read
        // words that were not planted.
        for (uint32_t end = kSector; end < usable; end += kSector) {
            if (LoadWord(data + end - 4) != kMagicMarker)
                continue;
            std::printf("!! DataWindow still contains magic marker 0xBEEFCAFE @ 0x%8.8lx %lu\n",
                        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data)),
                        static_cast<unsigned long>(len));
            std::printf("!! DataWindow length=%lu marker offset in window=%lu\n",
                        static_cast<unsigned long>(window.GetLength()),
                        static_cast<unsigned long>(at + end - 4));
            std::fflush(stdout);
            result = StatusCode::InternalError;
            // Ends the whole walk, so a call reports one marker at most.
            return false;
        }
        return true;
    });
    return result;
}
