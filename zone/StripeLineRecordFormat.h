#ifndef OVU_ZONE_STRIPELINERECORDFORMAT_H
#define OVU_ZONE_STRIPELINERECORDFORMAT_H

// The record of stripe lines in flight, in battery-backed memory: a header,
// then a fixed array of slots. A slot names the lines of one stripe-line
// write from before its first column is written until after its last one, so
// that after a power cut the lines whose columns may disagree are known.
// Words are in the processor's own (little-endian) order.

#include <cstddef>
#include <cstdint>

#include "include/EndianTypes.h"
#include "platform/nvram.h"

constexpr uint32_t STRIPE_LINE_RECORD_SIGNATURE = 0x464C4C53;  // "SLLF"
constexpr uint32_t STRIPE_LINE_RECORD_VERSION = 2;
constexpr uint32_t STRIPE_LINE_RECORD_SLOTS = 128;

#pragma pack(push, 1)
struct StripeLineSlot
{
    LE32 zonePlusOne;  // 0: free; stored last when set, first when cleared
    LE32 start;        // zone offset of the first line
    LE32 length;       // bytes of whole lines (parity groups)
    LE32 check;        // StripeLineSlotCheck of the three words above
};

// The slots name zones of the pack whose id the header carries: another
// pack's disks, or a pack made anew, find the record laid out afresh.
using StripeLineRecordHeader = NvramRecordHeader;
#pragma pack(pop)

static_assert(sizeof(StripeLineSlot) == 16, "a slot is 16 bytes");
static_assert(sizeof(StripeLineRecordHeader) == 16, "the header is 16 bytes");

constexpr uint32_t STRIPE_LINE_RECORD_BYTES =
    sizeof(StripeLineRecordHeader) + STRIPE_LINE_RECORD_SLOTS * sizeof(StripeLineSlot);

// Memory that lost its contents, or a slot torn by a cut, does not pass.
constexpr uint32_t StripeLineSlotCheck(uint32_t zonePlusOne, uint32_t start, uint32_t length)
{
    uint32_t h = 0x9E3779B9u ^ zonePlusOne;
    h = (h ^ start) * 0x85EBCA6Bu;
    h = (h ^ length) * 0xC2B2AE35u;
    return h ^ (h >> 16);
}

// The lines that lost their redundancy: a write left more of their columns
// unwritten than the parity can stand in for. A block of the zone is
// unreadable while a slot names it: from <= offset < to and its column
// ((offset - base) mod lineBlocks x 4096) / 4096 is set in the slot's mask.
// In battery-backed memory too, as a disk keeps its bad sectors' marks: a
// header like the one above, then the slots.
constexpr uint32_t UNREADABLE_LINE_RECORD_SIGNATURE = 0x4C525255;  // "URRL"
constexpr uint32_t UNREADABLE_LINE_RECORD_VERSION = 2;
constexpr uint32_t UNREADABLE_LINE_RECORD_SLOTS = 512;

#pragma pack(push, 1)
struct UnreadableLineSlot
{
    LE32 zonePlusOne;  // 0: free; stored last when set, first when cleared
    LE32 base;         // zone offset of a line start; columns count from it
    LE32 from;
    LE32 to;
    LE32 shape;        // blocks of one line << 16 | mask of the lost columns
    LE32 check;        // UnreadableLineSlotCheck of the five words above
};
#pragma pack(pop)

static_assert(sizeof(UnreadableLineSlot) == 24, "a slot is 24 bytes");

constexpr uint32_t UNREADABLE_LINE_RECORD_BYTES =
    sizeof(StripeLineRecordHeader) + UNREADABLE_LINE_RECORD_SLOTS * sizeof(UnreadableLineSlot);

constexpr uint32_t UnreadableLineSlotCheck(uint32_t zonePlusOne, uint32_t base, uint32_t from, uint32_t to,
                                           uint32_t shape)
{
    return StripeLineSlotCheck(StripeLineSlotCheck(zonePlusOne, base, from), to, shape);
}

#endif
