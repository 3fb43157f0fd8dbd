#ifndef OVU_ZONE_STRIPEGEOMETRY_H
#define OVU_ZONE_STRIPEGEOMETRY_H

// How one redundancy type lays zone data over the regions of a region row:
// its columns, the padding of the dual-parity stripes, the span of one line,
// and where a zone offset lands inside its column's region. Every reader,
// writer, rebuilder, locker and checker of zone data asks this one table, so
// that they cannot disagree on where a block lives.
//
// Striped types deal 4096-byte blocks to their d data columns in turn; P (and
// Q) follow the data columns. The dual-parity stripes are padded with zero
// columns, never stored, to W columns with W - 1 prime; a parity group of
// theirs is W - 2 lines (a super-stripe line).

#include <cstdint>
#include <vector>

class DataWindow;

struct StripeGeometry
{
    static constexpr uint32_t BlockSize = 4096;
    // The widest stripes, HStripe9 and DRStripe10, have eight data columns.
    static constexpr uint32_t MaxDataColumns = 8;

    // A type value the zone table still knows.
    bool supported = false;
    // Data dealt out in blocks to the columns (the parity types).
    bool striped = false;
    // Row and diagonal parity, P and Q.
    bool dual = false;
    // Region columns w of a row; 0 for None.
    uint32_t width = 0;
    // Data columns d; 1 for the mirrored types.
    uint32_t dataColumns = 0;
    // Copies of the data (the non-striped types); 1 for a striped type.
    uint32_t copies = 0;
    // W of the padded stripe: w but for DRStripe5 (6) and DRStripe10 (12).
    uint32_t paddedWidth = 0;
    // Stripe lines of one parity group: W - 2 for dual parity, else 1.
    uint32_t groupLines = 0;
    // Entries of the stripe-lock array: one per column or mirror copy, none
    // for the types that keep one copy per disk region.
    uint32_t lockEntries = 0;

    uint32_t parityColumns() const { return striped ? (dual ? 2u : 1u) : 0u; }
    // The leading zero columns of the padded dual-parity stripe.
    uint32_t zeroColumns() const { return paddedWidth - width; }
    // Zone bytes of one stripe line.
    uint64_t lineBytes() const { return uint64_t(dataColumns) * BlockSize; }
    // Zone bytes of one parity group: what a write completes a piece to.
    uint64_t unitBytes() const { return lineBytes() * groupLines; }
    // Non-zero for the dual-parity stripes only.
    uint64_t superStripeLine() const { return dual ? unitBytes() : 0; }
    // The data column of a zone offset.
    uint32_t column(uint64_t offset) const { return static_cast<uint32_t>((offset / BlockSize) % dataColumns); }
    // The zone bytes of one region row, B: what no read, write or lock crosses.
    uint64_t regionBoundary(uint64_t regionSize) const;
    // The zone bytes the type can hold: the zone size, but for a dual-parity
    // stripe whose column region is no whole number of super-stripe lines
    // the region rows of B bytes, fewer than the zone size.
    uint64_t storedBytes(uint64_t regionSize, uint64_t zoneSize) const;
    // The byte of its column's region that holds a zone offset, in a row of
    // B bytes (for the non-striped types, with B the region size, the offset
    // inside the region).
    uint32_t regionOffset(uint64_t offset, uint64_t boundary) const
    {
        return static_cast<uint32_t>((offset % boundary) / lineBytes() * BlockSize + offset % BlockSize);
    }

    // Deals the bytes of a window holding zone offsets [offset, offset + its
    // length) onto the data columns as views: whole lines as block-strided
    // windows, the partial lines at either end cut at block boundaries.
    // columns holds dataColumns windows; firstOffset, when given, gets the
    // zone offset of each non-empty column's first byte.
    void dealColumns(DataWindow& window, uint64_t offset, std::vector<DataWindow>& columns,
                     uint64_t* firstOffset = nullptr) const;

    // The geometry of a type value; an unsupported one for any value the
    // table does not know.
    static const StripeGeometry& Of(uint32_t type);
    // The striped geometry of w columns with one parity column, for the
    // rebuild that is handed its width.
    static StripeGeometry SingleParity(uint32_t width);
    // The dual-parity type of w columns; unsupported for any other width.
    static const StripeGeometry& DualParity(uint32_t width);
};

#endif
