// The rules of the shared journal-buffer partition. The partition lives in
// memory the other side writes too, so every address read from it is checked
// before it is followed: a free list that leaves the data area, runs backwards
// or overlaps itself ends the walk.
#include "sim/WriteBufferFormat.h"

#include <algorithm>

#include "sim/platform.h"

namespace {

WbControlHeader* control(uint8_t* partition) { return reinterpret_cast<WbControlHeader*>(partition); }
const WbControlHeader* control(const uint8_t* partition) { return reinterpret_cast<const WbControlHeader*>(partition); }
// Addresses inside the partition are 32-bit values, so each one is turned back into a pointer
// here; callers check the address first.
WbBlockHeader* block(uint32_t address) { return ovuPtr32As<WbBlockHeader>(address); }

// The data area's bounds, when the control header is one the format wrote.
struct Area {
    // 64-bit bounds let end reach exactly 4 GiB, which would wrap to 0 in 32 bits.
    uint64_t first = 0;
    uint64_t end = 0;  // first + units * 512
};

bool area(const uint8_t* partition, Area& a)
{
    const WbControlHeader* c = control(partition);
    const uint64_t base = ovuAddr32(partition);
    // The totalSize test comes before the subtraction, so totalSize - kWbControlSize cannot wrap.
    // A size of 5000 gives 4488 data bytes and 8 units; the last 392 bytes belong to no block.
    if (c->firstBlock != base + kWbControlSize || c->totalSize < 2 * kWbUnit ||
        c->dataSize != c->totalSize - kWbControlSize || c->units != c->dataSize / kWbUnit)
        return false;
    a.first = c->firstBlock;
    a.end = a.first + uint64_t(c->units) * kWbUnit;
    return a.end <= 0x100000000ull;
}

bool onUnit(const Area& a, uint64_t address)
{
    // The lower bound is tested first, since address - a.first would wrap for a smaller address.
    return address >= a.first && address < a.end && (address - a.first) % kWbUnit == 0;
}

uint64_t blockEnd(uint64_t address, const WbBlockHeader* h) { return address + uint64_t(h->units) * kWbUnit; }

// A free block of the list, reached after `from` (the end of the one before):
// inside the area, after its predecessor, marked free, of at least one unit.
bool soundFree(const Area& a, uint64_t address, uint64_t from)
{
    // The address is checked before block() reads through it. Requiring address >= from, together
    // with units >= 1, makes every step of a walk move upwards, so a list that loops cannot keep
    // it running.
    if (!onUnit(a, address) || address < from) return false;
    const WbBlockHeader* h = block(static_cast<uint32_t>(address));
    return h->allocated == 0 && h->units >= 1 && blockEnd(address, h) <= a.end;
}

}  // namespace

void wbFormat(uint8_t* partition, uint32_t size)
{
    WbControlHeader* c = control(partition);
    const uint32_t first = ovuAddr32(partition) + kWbControlSize;
    const uint32_t data = size > kWbControlSize ? size - kWbControlSize : 0;
    const uint32_t units = data / kWbUnit;
    c->firstBlock = first;
    c->totalSize = size;
    c->dataSize = data;
    c->units = units;
    c->unitsInUse = 0;
    c->failedAllocations = 0;
    // With no room for even one unit no block header is written, as it would lie past the
    // partition; area() then refuses such a header because totalSize is below 1024.
    if (units == 0) {
        c->freeHead = 0;
        return;
    }
    c->freeHead = first;
    WbBlockHeader* h = block(first);
    h->bytes = 0;
    h->units = units;
    h->next = 0;
    h->allocated = 0;
}

bool wbFormatted(const uint8_t* partition, uint32_t size)
{
    Area a;
    // Only the control header is examined here; the free list is checked block by block when it is
    // walked.
    return partition && area(partition, a) && control(partition)->totalSize == size;
}

uint8_t* wbAllocate(uint8_t* partition, uint32_t bytes)
{
    Area a;
    if (bytes == 0 || !area(partition, a)) return nullptr;
    WbControlHeader* c = control(partition);
    // Computed in 64 bits so that a size near 4 GiB does not wrap to a tiny need. For 1000 bytes
    // this is 1511 / 512 = 2 data units, plus 1 for the header, 3 in all.
    const uint64_t need = (uint64_t(bytes) + kWbUnit - 1) / kWbUnit + 1;
    // Points at the field that leads to the current block, freeHead or a predecessor's next, so
    // unlinking is the same store in both cases.
    uint32_t* link = &c->freeHead;
    uint64_t from = a.first;
    for (uint64_t at = c->freeHead; at != 0; at = *link) {
        if (!soundFree(a, at, from)) return nullptr;
        WbBlockHeader* h = block(static_cast<uint32_t>(at));
        if (h->units >= need) {
            uint64_t taken = at;
            if (h->units == need) {
                *link = h->next;
            } else {
                // Cut from the end: the free block keeps its place in the list.
                h->units -= static_cast<uint32_t>(need);
                // Relies on units being reduced already: the shrunken block's end is where the
                // taken one starts. Taking 3 units from a block of 10 leaves 7, and the new header
                // sits 3584 bytes after the old one.
                taken = blockEnd(at, h);
            }
            WbBlockHeader* t = block(static_cast<uint32_t>(taken));
            t->bytes = bytes;
            t->units = static_cast<uint32_t>(need);
            t->next = 0;
            t->allocated = 1;
            c->unitsInUse += static_cast<uint32_t>(need);
            // The data starts one unit past the header; wbFree steps back by the same unit to find
            // it.
            return reinterpret_cast<uint8_t*>(t) + kWbUnit;
        }
        from = blockEnd(at, h);
        link = &h->next;
    }
    return nullptr;
}

bool wbFree(uint8_t* partition, uint8_t* buffer, uint32_t bytes, WbFreeRefusal* why)
{
    Area a;
    const bool formatted = area(partition, a);
    const uint64_t header = buffer ? uint64_t(ovuAddr32(buffer)) - kWbUnit : 0;
    const bool inside = formatted && buffer && ovuAddr32(buffer) >= kWbUnit && onUnit(a, header);
    WbBlockHeader* h = inside ? block(static_cast<uint32_t>(header)) : nullptr;
    // Filled before the verdict, so it also holds the header's values when the free succeeds.
    if (why) {
        *why = WbFreeRefusal();
        why->header = static_cast<uint32_t>(header);
        if (h) {
            why->headerUnits = h->units;
            why->headerBytes = h->bytes;
            why->headerAllocated = h->allocated;
        }
        why->sharedStart = static_cast<uint32_t>(a.first);
        why->sharedEnd = static_cast<uint32_t>(a.end);
    }
    // A freed block has allocated 0, so freeing the same buffer twice is refused here.
    if (!h || h->bytes != bytes || h->allocated != 1 || h->units < 1 || blockEnd(header, h) > a.end) return false;

    // Its neighbours on the free list; the block must lie between them.
    WbControlHeader* c = control(partition);
    uint32_t* link = &c->freeHead;
    WbBlockHeader* prev = nullptr;
    uint64_t prevAt = 0;
    uint64_t from = a.first;
    uint64_t next = c->freeHead;
    // Stops at the first free block at or above the header, leaving prev, link and next as its
    // neighbours. Nothing is written until all of them have been checked.
    while (next != 0 && next < header) {
        if (!soundFree(a, next, from)) return false;
        prev = block(static_cast<uint32_t>(next));
        prevAt = next;
        from = blockEnd(next, prev);
        link = &prev->next;
        next = prev->next;
    }
    if (next != 0 && !soundFree(a, next, from)) return false;
    if (from > header || (next != 0 && blockEnd(header, h) > next)) return false;

    // Kept before merging, because h->units may grow by the next block's units, which were not in
    // use.
    const uint32_t units = h->units;
    h->bytes = 0;
    h->allocated = 0;
    h->next = static_cast<uint32_t>(next);
    // Merging upwards first lets the merge below take the combined size: with 4 free units before,
    // 3 freed and 5 free after, h becomes 8 and prev becomes 12.
    if (next != 0 && blockEnd(header, h) == next) {
        WbBlockHeader* n = block(static_cast<uint32_t>(next));
        h->units += n->units;
        h->next = n->next;
    }
    if (prev && blockEnd(prevAt, prev) == header) {
        prev->units += h->units;
        prev->next = h->next;
    } else {
        *link = static_cast<uint32_t>(header);
    }
    // Clamped so that a counter lower than the block's units ends at 0 instead of wrapping.
    c->unitsInUse -= std::min(units, c->unitsInUse);
    return true;
}

bool wbCanAllocate(const uint8_t* partition, uint32_t count, uint32_t bytes)
{
    Area a;
    const WbControlHeader* c = control(partition);
    if (!area(partition, a) || c->freeHead == 0) return false;
    // For 1024 bytes u is 3: a free block of 4 to 6 units counts one and a block of 7 or more
    // counts two, however large. One of exactly 3 counts nothing, although wbAllocate would accept
    // it.
    const uint64_t u = uint64_t(bytes) / kWbUnit + 1;
    uint64_t found = 0;
    uint64_t from = a.first;
    for (uint64_t at = c->freeHead; at != 0 && found < count;) {
        if (!soundFree(a, at, from)) break;
        const WbBlockHeader* h = block(static_cast<uint32_t>(at));
        if (h->units > 2 * u)
            found += 2;
        else if (h->units > u)
            found += 1;
        from = blockEnd(at, h);
        at = h->next;
    }
    return found >= count;
}
