#include "zone/StripeGeometry.h"

#include <algorithm>
#include <iterator>

#include "buffers/DataWindow.h"

namespace {

using G = StripeGeometry;

// Indexed by redundancy type: supported, striped, dual, w, d, copies, W,
// lines per parity group, stripe-lock entries.
constexpr G kGeometries[] = {
    {true, false, false, 0, 1, 1, 0, 1, 0},     // None
    {true, false, false, 1, 1, 2, 1, 1, 0},     // SelfMirrored
    {true, false, false, 2, 1, 2, 2, 1, 2},     // Mirrored
    {},                                         // 3-6: no longer supported
    {},
    {},
    {},
    {true, true, false, 3, 2, 1, 3, 1, 3},      // HStripe3
    {true, true, false, 4, 3, 1, 4, 1, 4},      // HStripe4
    {true, true, false, 5, 4, 1, 5, 1, 5},      // HStripe5
    {true, true, false, 7, 6, 1, 7, 1, 7},      // HStripe7
    {true, true, false, 9, 8, 1, 9, 1, 9},      // HStripe9
    {true, false, false, 3, 1, 3, 3, 1, 3},     // Mirrored3
    {true, true, true, 4, 2, 1, 4, 2, 4},       // DRStripe4: 2 x 2 blocks a super-stripe line
    {true, true, true, 5, 3, 1, 6, 4, 5},       // DRStripe5: 3 x 4, one zero column
    {true, true, true, 6, 4, 1, 6, 4, 6},       // DRStripe6: 4 x 4
    {true, true, true, 8, 6, 1, 8, 6, 8},       // DRStripe8: 6 x 6
    {true, true, true, 10, 8, 1, 12, 10, 10},   // DRStripe10: 8 x 10, two zero columns
};

constexpr uint32_t kFirstDual = 13;
constexpr G kUnsupported{};

} // namespace

const StripeGeometry& StripeGeometry::Of(uint32_t type)
{
    return type < std::size(kGeometries) ? kGeometries[type] : kUnsupported;
}

StripeGeometry StripeGeometry::SingleParity(uint32_t width)
{
    return {true, true, false, width, width - 1, 1, width, 1, width};
}

const StripeGeometry& StripeGeometry::DualParity(uint32_t width)
{
    for (uint32_t t = kFirstDual; t < std::size(kGeometries); ++t)
        if (kGeometries[t].width == width)
            return kGeometries[t];
    return kUnsupported;
}

uint64_t StripeGeometry::regionBoundary(uint64_t regionSize) const
{
    if (!supported)
        return 0;
    if (!striped)
        return regionSize;
    const uint64_t row = regionSize * dataColumns;
    // The dual-parity code works in whole super-stripe lines.
    return dual ? row / unitBytes() * unitBytes() : row;
}

uint64_t StripeGeometry::storedBytes(uint64_t regionSize, uint64_t zoneSize) const
{
    if (!striped || regionSize == 0)
        return zoneSize;
    // A column has one region slot a row: its share of the zone's slots.
    const uint64_t rows = zoneSize / (regionSize * dataColumns);
    return std::min(zoneSize, rows * regionBoundary(regionSize));
}

void StripeGeometry::dealColumns(DataWindow& window, uint64_t offset, std::vector<DataWindow>& columns,
                                 uint64_t* firstOffset) const
{
    const uint64_t line = lineBytes();
    const uint64_t end = offset + window.GetLength();
    const uint64_t firstFull = (offset + line - 1) / line * line;
    const uint64_t lastFull = end / line * line;
    bool seen[MaxDataColumns] = {};
    auto first = [&](uint32_t c, uint64_t at) {
        if (firstOffset != nullptr && !seen[c])
            firstOffset[c] = at;
        seen[c] = true;
    };
    // Bytes [from, to) cut at every block boundary, each piece to its column.
    auto cut = [&](uint64_t from, uint64_t to) {
        while (from < to) {
            const uint64_t next = std::min(to, (from / BlockSize + 1) * BlockSize);
            DataWindow piece(window, static_cast<uint32_t>(from - offset), static_cast<uint32_t>(next - from));
            const uint32_t c = column(from);
            columns[c].add(piece);
            first(c, from);
            from = next;
        }
    };
    cut(offset, std::min(end, firstFull));
    if (firstFull < lastFull) {
        window.buildStripeWindows(static_cast<uint32_t>(firstFull - offset), BlockSize,
                                  static_cast<uint32_t>((lastFull - firstFull) / BlockSize), columns, dataColumns, 0);
        for (uint32_t c = 0; c < dataColumns; ++c)
            first(c, firstFull + uint64_t(c) * BlockSize);
    }
    cut(std::max(lastFull, firstFull), end);
}
