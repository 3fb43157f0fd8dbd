/*
 * Keeps the index as raw bytes and works on them in place, so the image can go to the store
 * without a conversion step. Header fields go through Field and SetField by byte offset, bitmap
 * records through GetRecord and SetRecord by slot. The record operations rest on two rules that
 * placeAbub, insertAt and removeAt keep together: the first HdrAbubCount slots are filled without
 * holes, and they are sorted by first block. Two file-wide pointers let the console command find
 * the shown index and the mutex to hold while it looks or edits.
 */
#include "reclaim/OnDiskMetaIndex.h"

#include <atomic>
#include <cstring>
#include <iomanip>
#include <mutex>
#include <ostream>
#include <string>

#include "mgmt/ConsoleNumber.h"
#include "util/ConsoleCommand.h"
#include "util/Trace.h"

// Seven letters and the NUL fill the eight bytes of the field exactly.
const char OnDiskIndex::Header::CorrectSignature[8] = {'C', 'S', '-', 'O', 'D', 'I', 'H', 0};

namespace {

// Neither pointer owns its target. A null index means there is nothing to show, a null guard that
// the console works without locking.
std::atomic<OnDiskIndex*> gShown{nullptr};
std::atomic<std::mutex*> gShownGuard{nullptr};

// Built byte by byte because the packed header puts fields at odd offsets, such as HdrFirstDst at
// 37, and the stored order is little-endian whatever the host's is. The widening comes before the
// shift: a byte promoted to int and shifted by 24 could run into the sign bit.
uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Records begin right after the header block: slot 2 is at byte 512 + 2 * 16 = 544. The 32 slots
// of 16 bytes fill the second block exactly, so a slot of 32 or more would point past the image;
// callers check the range first.
uint8_t* slotAt(uint8_t* image, uint32_t slot) { return image + OnDiskIndex::BlockBytes + OnDiskIndex::RecordBytes * slot; }
const uint8_t* slotAt(const uint8_t* image, uint32_t slot)
{
    return image + OnDiskIndex::BlockBytes + OnDiskIndex::RecordBytes * slot;
}

}  // namespace

// Leaves a zeroed header, whose signature is not valid until Configure runs or a stored image is
// loaded, and records of 0xFF bytes, which read back as Unused in every field. The index
// constructed this way last is the one the console shows.
OnDiskIndex::OnDiskIndex()
{
    std::memset(mImage, 0, BlockBytes);
    std::memset(mImage + BlockBytes, 0xFF, BlockBytes);
    gShown.store(this);
    // A function-local static, so the command is registered once however many indexes are
    // constructed.
    static ConsoleCommand command("csodi", "show the CS Metadata Index", OnDiskIndexCommandHandler);
}

// A copy is a snapshot: the console keeps showing the original.
OnDiskIndex::OnDiskIndex(const OnDiskIndex& other) { std::memcpy(mImage, other.mImage, ImageBytes); }

// Copies the bytes alone; which index the console shows does not change.
OnDiskIndex& OnDiskIndex::operator=(const OnDiskIndex& other)
{
    if (this != &other)
        std::memcpy(mImage, other.mImage, ImageBytes);
    return *this;
}

OnDiskIndex::~OnDiskIndex()
{
    // The exchange needs a modifiable variable for the expected value. It clears the pointer only
    // if this index is still the shown one, so destroying a snapshot leaves the original on
    // display.
    OnDiskIndex* self = this;
    gShown.compare_exchange_strong(self, nullptr);
}

// The mutex is kept by address and has to outlive its use here, or be replaced by a null pointer
// first.
void OnDiskIndex::SetConsoleGuard(std::mutex* guard) { gShownGuard.store(guard); }

uint32_t OnDiskIndex::Field(uint32_t offset) const { return get32(mImage + offset); }

void OnDiskIndex::SetField(uint32_t offset, uint32_t value) { put32(mImage + offset, value); }

// Wipes the whole header block first, so the flags, the in-use bits, the tick and the record count
// all become 0. The record block is not touched; with a count of 0 its old contents are out of
// reach and are overwritten as records are added.
void OnDiskIndex::Configure(uint32_t zone, uint32_t offset, uint32_t size)
{
    std::memset(mImage, 0, BlockBytes);
    std::memcpy(mImage + HdrSignature, Header::CorrectSignature, sizeof Header::CorrectSignature);
    SetField(HdrVersion, CurrentVersion);
    SetField(HdrOffset, offset);
    SetField(HdrSize, size);
    SetField(HdrZone, zone);
    SetField(HdrReserved, 4);
    SetField(HdrFirstAsb, FreshFirstAsb);
    SetField(HdrAsbBlocks, FreshTableBlocks);
    SetField(HdrFirstDst, FreshFirstDst);
    SetField(HdrDstBlocks, FreshTableBlocks);
    SetField(HdrFirstAbub, FreshFirstAbub);
    // The bitmap area takes what is left behind the tables: a store of 1000 blocks gives 1000 -
    // 133 = 867. One of 133 blocks or fewer gives 0 instead of wrapping round.
    SetField(HdrAbubBlocks, size > FreshFirstAbub ? size - FreshFirstAbub : 0);
}

bool OnDiskIndex::IsSignatureValid() const
{
    // The comparison would stop at a NUL, but the expected one is the eighth byte, so a match
    // means that all eight bytes agree.
    return std::strncmp(reinterpret_cast<const char*>(mImage), Header::CorrectSignature, 8) == 0;
}

void OnDiskIndex::SetOffsetAndSizeOfStore(uint32_t offset, uint32_t size)
{
    SetField(HdrOffset, offset);
    SetField(HdrSize, size);
    SetField(HdrAbubBlocks, size - Field(HdrFirstAbub));
}

// n is the size of one LUN's table, while the header holds the total for 32 tables: n = 2 is
// stored as 64, and the getter shifts it back by 5.
OnDiskIndex::ChangeStatus OnDiskIndex::SetNumBlocksInAsb(uint32_t n)
{
    if (Field(HdrAsbBlocks) == 32 * n)
        return ChangeStatusNoChangeRequired;
    SetField(HdrAsbBlocks, 32 * n);
    return ChangeStatusRecordChanged;
}

OnDiskIndex::ChangeStatus OnDiskIndex::SetNumBlocksInDst(uint32_t n)
{
    if (Field(HdrDstBlocks) == 32 * n)
        return ChangeStatusNoChangeRequired;
    SetField(HdrDstBlocks, 32 * n);
    return ChangeStatusRecordChanged;
}

OnDiskIndex::ChangeStatus OnDiskIndex::MoveDsts(uint32_t first)
{
    if (Field(HdrFirstDst) == first)
        return ChangeStatusNoChangeRequired;
    SetField(HdrFirstDst, first);
    return ChangeStatusRecordChanged;
}

// With the fresh layout a table has 64 >> 5 = 2 blocks, so LUN 3 lies at the store's offset + 5 +
// 3 * 2, that is 11 blocks in. The LUN is not checked here.
uint32_t OnDiskIndex::GetLocationOfAsb(uint32_t lun) const
{
    return Field(HdrOffset) + Field(HdrFirstAsb) + lun * (Field(HdrAsbBlocks) >> 5);
}

uint32_t OnDiskIndex::GetLocationOfDst(uint32_t lun) const
{
    return Field(HdrOffset) + Field(HdrFirstDst) + lun * (Field(HdrDstBlocks) >> 5);
}

// The bound is tested first because shifting a 32-bit value by 32 or more is undefined. A LUN out
// of range simply counts as not in use.
bool OnDiskIndex::AsbIsInUse(uint32_t lun) const { return lun < 32 && (Field(HdrAsbInUse) >> lun & 1) != 0; }

bool OnDiskIndex::DstIsInUse(uint32_t lun) const { return lun < 32 && (Field(HdrDstInUse) >> lun & 1) != 0; }

namespace {

// Compares the word before and after, so that setting a bit already set, or clearing one already
// clear, costs no write. With bits 0101, setting LUN 1 gives 0111 and a changed record; setting
// LUN 2 changes nothing.
OnDiskIndex::ChangeStatus changeBit(OnDiskIndex& index, uint32_t field, uint32_t lun, bool set)
{
    if (lun >= 32)
        return OnDiskIndex::ChangeStatusFailed;
    const uint32_t bits = index.Field(field);
    const uint32_t changed = set ? bits | (1u << lun) : bits & ~(1u << lun);
    if (changed == bits)
        return OnDiskIndex::ChangeStatusNoChangeRequired;
    index.SetField(field, changed);
    return OnDiskIndex::ChangeStatusRecordChanged;
}

}  // namespace

OnDiskIndex::ChangeStatus OnDiskIndex::AddAsb(uint32_t lun) { return changeBit(*this, HdrAsbInUse, lun, true); }

OnDiskIndex::ChangeStatus OnDiskIndex::AddDst(uint32_t lun) { return changeBit(*this, HdrDstInUse, lun, true); }

OnDiskIndex::ChangeStatus OnDiskIndex::RemoveDst(uint32_t lun) { return changeBit(*this, HdrDstInUse, lun, false); }

// The flags are one byte at offset 36 with HdrFirstDst starting at 37, so they are changed as a
// byte: a 32-bit SetField here would overwrite part of the DST location.
void OnDiskIndex::SetMigrationFlag() { mImage[HdrFlags] |= MigrationFlag; }

void OnDiskIndex::ClearMigrationFlag() { mImage[HdrFlags] &= uint8_t(~MigrationFlag); }

bool OnDiskIndex::IsMigrationInProgress() const { return (mImage[HdrFlags] & MigrationFlag) != 0; }

void OnDiskIndex::SetBug3708Flag()
{
    mImage[HdrFlags] |= Bug3708Flag;
    // A count of 3 becomes 0, a count of 4 stays. The record bytes remain, but lookups stop at the
    // count and no longer see them.
    if (Field(HdrAbubCount) % 2 != 0)
        SetField(HdrAbubCount, 0);
}

void OnDiskIndex::ClearBug3708Flag() { mImage[HdrFlags] &= uint8_t(~Bug3708Flag); }

bool OnDiskIndex::IsBug3708FlagSet() const { return (mImage[HdrFlags] & Bug3708Flag) != 0; }

// A slot out of range gives a record with every field Unused, so callers can test IsUnused instead
// of the slot.
OnDiskIndex::AbubRecord OnDiskIndex::GetRecord(uint32_t slot) const
{
    AbubRecord r;
    if (slot >= NumAbubRecords)
        return r;
    const uint8_t* p = slotAt(mImage, slot);
    r.lun = get32(p);
    r.partition = get32(p + 4);
    r.first = get32(p + 8);
    r.blocks = get32(p + 12);
    return r;
}

void OnDiskIndex::SetRecord(uint32_t slot, const AbubRecord& r)
{
    if (slot >= NumAbubRecords)
        return;
    uint8_t* p = slotAt(mImage, slot);
    put32(p, r.lun);
    put32(p + 4, r.partition);
    put32(p + 8, r.first);
    put32(p + 12, r.blocks);
}

// The caller must have made sure that fewer than 32 records exist, since SetRecord silently drops
// a write to slot 32, and must pick the slot that keeps the records sorted.
void OnDiskIndex::insertAt(uint32_t slot, const AbubRecord& r)
{
    const uint32_t count = GetNumAbubRecords();
    // Runs from the top down so that each record is copied before its slot is overwritten.
    for (uint32_t i = count; i > slot; --i)
        SetRecord(i, GetRecord(i - 1));
    SetRecord(slot, r);
    SetField(HdrAbubCount, count + 1);
}

// Needs at least one record, as the count is lowered unconditionally; callers pass a slot they
// have just found. With 5 records, removing slot 2 moves 3 to 2 and 4 to 3, fills slot 4 with 0xFF
// and leaves a count of 4.
void OnDiskIndex::removeAt(uint32_t slot)
{
    const uint32_t count = GetNumAbubRecords();
    for (uint32_t i = slot; i + 1 < count && i + 1 < NumAbubRecords; ++i)
        SetRecord(i, GetRecord(i + 1));
    // A count read from a stored image may exceed the table; the slot to clear is then the last
    // real one, 31, so the fill stays inside the image.
    const uint32_t last = count < NumAbubRecords ? count - 1 : NumAbubRecords - 1;
    std::memset(slotAt(mImage, last), 0xFF, RecordBytes);
    SetField(HdrAbubCount, count - 1);
}

// Tries the gap before the first record, then the gaps between neighbours, then the space behind
// the last record. It does not look for an existing record of the same LUN and partition;
// ExtendAbub relies on that to hold the old and the new record side by side. The output is set on
// success only.
OnDiskIndex::ChangeStatus OnDiskIndex::placeAbub(uint32_t lun, uint32_t partition, uint32_t blocks, uint32_t& first)
{
    const uint32_t count = GetNumAbubRecords();
    if (count >= NumAbubRecords)
        return ChangeStatusFailed;
    // Sums of two 32-bit block numbers are taken in 64 bits, so a large request cannot wrap round
    // and seem to fit.
    const uint64_t areaStart = Field(HdrFirstAbub);
    const uint64_t areaEnd = areaStart + Field(HdrAbubBlocks);
    uint64_t start = areaStart;
    uint32_t slot = count;
    bool found = false;
    if (count > 0 && GetRecord(0).first >= areaStart && GetRecord(0).first - areaStart >= blocks) {
        slot = 0;
        found = true;
    }
    for (uint32_t i = 0; !found && i + 1 < count; ++i) {
        const AbubRecord a = GetRecord(i);
        const AbubRecord b = GetRecord(i + 1);
        const uint64_t end = uint64_t(a.first) + a.blocks;
        // The first test keeps the subtraction from wrapping if stored records overlap. For
        // example, a record at 133 with 10 blocks ends at 143; with the next at 160 the gap is 17,
        // so a request for 12 goes to 143 in slot 1.
        if (b.first >= end && b.first - end >= blocks) {
            start = end;
            slot = i + 1;
            found = true;
        }
    }
    if (!found) {
        if (count > 0) {
            const AbubRecord last = GetRecord(count - 1);
            start = uint64_t(last.first) + last.blocks;
        }
        // Only this case needs the check against the area's end: a gap is already bounded by the
        // record behind it. With no records at all, start is still the area's beginning.
        if (start + blocks > areaEnd)
            return ChangeStatusFailed;
    }
    insertAt(slot, AbubRecord{lun, partition, uint32_t(start), blocks});
    first = uint32_t(start);
    return ChangeStatusRecordChanged;
}

OnDiskIndex::ChangeStatus OnDiskIndex::AddAbub(uint32_t lun, uint32_t partition, uint32_t blocks, uint32_t& first)
{
    return placeAbub(lun, partition, blocks, first);
}

// The block count is the new total, not the growth. The bitmap stays where it is if the space
// behind it suffices, which the caller sees from equal old and new first blocks; otherwise its
// record moves. Only the record changes here, so after a move the bits themselves are still at the
// old place.
OnDiskIndex::ChangeStatus OnDiskIndex::ExtendAbub(uint32_t lun, uint32_t partition, uint32_t blocks, uint32_t& oldFirst,
                                                  uint32_t& newFirst)
{
    uint32_t slot = 0;
    AbubRecord r;
    if (!FindAbubRecord(lun, partition, slot, r)) {
        if (Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << "CSODI::" << "ExtendAbub" << " couldnt find the extending abub record (LUN " << lun
                            << " partition " << partition << ")\n" << std::flush;
        return ChangeStatusFailed;
    }
    const uint64_t wantedEnd = uint64_t(r.first) + blocks;
    // The records are sorted by first block, so the next slot is also the nearest neighbour on
    // disk and the only one that can stand in the way.
    const bool hasNext = slot + 1 < GetNumAbubRecords() && !GetRecord(slot + 1).IsUnused();
    if (!hasNext) {
        oldFirst = newFirst = r.first;
        if (wantedEnd > uint64_t(Field(HdrFirstAbub)) + Field(HdrAbubBlocks)) {
            if (Trace::IsEnabled() && csTraceAllError.IsTracing())
                csTraceAllError << " no room to extend abub!\n" << std::flush;
            return ChangeStatusFailed;
        }
        if (Trace::IsEnabled() && csTraceVrbhFlow.IsTracing())
            csTraceVrbhFlow << " extending abub into free neighbouring space at end\n" << std::flush;
        r.blocks = blocks;
        SetRecord(slot, r);
        return ChangeStatusRecordChanged;
    }
    // With this record at 133 and the next at 160, a total of 27 blocks ends at 160 and still
    // fits; 28 would end at 161 and forces a move.
    if (GetRecord(slot + 1).first >= wantedEnd) {
        if (Trace::IsEnabled() && csTraceVrbhFlow.IsTracing())
            csTraceVrbhFlow << " extending abub into free neighbouring space\n" << std::flush;
        oldFirst = newFirst = r.first;
        r.blocks = blocks;
        SetRecord(slot, r);
        return ChangeStatusRecordChanged;
    }
    if (Trace::IsEnabled() && csTraceVrbhFlow.IsTracing())
        csTraceVrbhFlow << " need to move abub to bigger space\n" << std::flush;
    oldFirst = r.first;
    // Put back as it was when there is no room: a later write of the index
    // must not hand this bitmap's blocks to another one.
    uint8_t saved[ImageBytes];
    std::memcpy(saved, mImage, ImageBytes);
    uint32_t placed = 0;
    // Placed while the old record still holds its blocks, then the old one goes.
    if (placeAbub(lun, partition, blocks, placed) == ChangeStatusRecordChanged) {
        // The new record may have gone in before the old one and shifted it by a slot, so the old
        // slot number cannot be used. LUN and partition now match both records; first block and
        // size tell the old one apart.
        for (uint32_t i = 0; i < GetNumAbubRecords(); ++i) {
            const AbubRecord o = GetRecord(i);
            if (o.lun == lun && o.partition == partition && o.first == r.first && o.blocks == r.blocks) {
                removeAt(i);
                break;
            }
        }
        newFirst = placed;
        return ChangeStatusRecordChanged;
    }
    std::memcpy(mImage, saved, ImageBytes);
    // The second try gives up the old run first, so it can be joined with the gaps around it. Say
    // the old run is 10 blocks at 143, the area starts at 133, the next record is at 160 and 25
    // blocks are wanted: removal opens 27 blocks at 133, which overlap the old run. It also frees
    // a slot when all 32 were taken, which alone makes the first try fail.
    if (blocks <= MaxBlocksOfAnOverlappingMove) {
        removeAt(slot);
        if (placeAbub(lun, partition, blocks, placed) == ChangeStatusRecordChanged) {
            newFirst = placed;
            return ChangeStatusRecordChanged;
        }
        std::memcpy(mImage, saved, ImageBytes);
    }
    if (Trace::IsEnabled() && csTraceAllError.IsTracing())
        csTraceAllError << " no room to move abub!\n" << std::flush;
    return ChangeStatusFailed;
}

// A missing record is traced but answered as no change required, since the state asked for already
// holds; RemapAbub, which needs a record to work on, answers failed.
OnDiskIndex::ChangeStatus OnDiskIndex::RemoveAbub(uint32_t lun, uint32_t partition)
{
    uint32_t slot = 0;
    AbubRecord r;
    if (!FindAbubRecord(lun, partition, slot, r)) {
        if (Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << "CSODI::" << "RemoveAbub" << " failed to find ABUB (LUN " << lun << " partition "
                            << partition << "\n" << std::flush;
        return ChangeStatusNoChangeRequired;
    }
    removeAt(slot);
    return ChangeStatusRecordChanged;
}

OnDiskIndex::ChangeStatus OnDiskIndex::RemapAbub(uint32_t lun, uint32_t partition, uint32_t newPartition)
{
    uint32_t slot = 0;
    AbubRecord r;
    if (!FindAbubRecord(lun, partition, slot, r))
        return ChangeStatusFailed;
    // The order depends on the first block alone, so a new partition number can be written in
    // place.
    r.partition = newPartition;
    SetRecord(slot, r);
    return ChangeStatusRecordChanged;
}

// Gives the match in the lowest slot. The outputs are left untouched when nothing is found. The
// loop is bounded by the table size as well, as the count comes from the stored image.
bool OnDiskIndex::FindAbubRecord(uint32_t lun, uint32_t partition, uint32_t& slot, AbubRecord& record) const
{
    const uint32_t count = GetNumAbubRecords();
    for (uint32_t i = 0; i < count && i < NumAbubRecords; ++i) {
        const AbubRecord r = GetRecord(i);
        if (r.lun == lun && r.partition == partition) {
            if (Trace::IsEnabled() && csTraceVrbhFlow.IsTracing())
                csTraceVrbhFlow << "CSODI::" << "FindAbubRecord" << " found record " << i << "\n" << std::flush;
            slot = i;
            record = r;
            return true;
        }
    }
    return false;
}

bool OnDiskIndex::AbubIsInUse(uint32_t lun, uint32_t partition) const
{
    uint32_t slot = 0;
    AbubRecord r;
    return FindAbubRecord(lun, partition, slot, r);
}

uint32_t OnDiskIndex::GetLocationOfAbub(uint32_t lun, uint32_t partition, uint32_t& first, uint32_t& blocks) const
{
    uint32_t slot = 0;
    AbubRecord r;
    if (!FindAbubRecord(lun, partition, slot, r))
        return 2;
    first = r.first;
    blocks = r.blocks;
    return 1;
}

// Steps to the slot after the given one. To start with the first record, pass 0xFFFFFFFF: adding 1
// wraps to 0. At the end the slot keeps its value, but when an unused record stops the walk it has
// already moved on.
bool OnDiskIndex::GetNextAbub(uint32_t& slot, uint32_t& lun, uint32_t& partition) const
{
    const uint32_t next = slot + 1;
    if (next >= GetNumAbubRecords() || next >= NumAbubRecords)
        return false;
    slot = next;
    const AbubRecord r = GetRecord(next);
    if (r.IsUnused()) {
        if (Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << "CSODI::" << "GetNextAbub" << " unexpectedly found unused record at num " << next << "\n"
                            << std::flush;
        return false;
    }
    lun = r.lun;
    partition = r.partition;
    return true;
}

bool OnDiskIndex::GetPrevAbub(uint32_t& slot, uint32_t& lun, uint32_t& partition) const
{
    // Read as signed, so both slot 0 and the 0xFFFFFFFF that starts a forward walk end the
    // backward one. Passing the record count starts from the last record.
    if (static_cast<int32_t>(slot) <= 0)
        return false;
    --slot;
    const AbubRecord r = GetRecord(slot);
    lun = r.lun;
    partition = r.partition;
    return true;
}

// Rewrites the first block without sorting again, and the old first block passed in is ignored.
// The caller must choose values that keep the records in order and apart, because the first-fit
// search and the neighbour test in ExtendAbub depend on it.
void OnDiskIndex::MoveAbub(uint32_t slot, uint32_t, uint32_t newFirst)
{
    AbubRecord r = GetRecord(slot);
    r.first = newFirst;
    SetRecord(slot, r);
}

void OnDiskIndex::Dump(std::ostream& out) const
{
    const std::ios_base::fmtflags flags = out.flags();
    const char fill = out.fill();
    // The width set last applies just to the next item inserted, so the value has to follow the
    // label directly.
    auto line = [&out](const char* label) -> std::ostream& {
        return out << std::left << std::setw(40) << label << std::right << std::setw(12);
    };
    out << "Dumping OnDiskIndex record --\n" << "Dumping Header -\n";
    // Bounded to eight bytes because a damaged or foreign header may hold no NUL.
    const std::string signature(reinterpret_cast<const char*>(mImage), strnlen(reinterpret_cast<const char*>(mImage), 8));
    line("signature: ") << signature << "\n";
    line("version: ") << std::dec << Field(HdrVersion) << "\n";
    line("zone number of metadata: ") << Field(HdrZone) << "\n";
    line("offset of metadata in zone: ") << std::hex << std::showbase << Field(HdrOffset) << std::dec
                                         << std::noshowbase << "\n";
    line("num blocks in store: ") << Field(HdrSize) << "\n";
    line("offset of first ASB in store: ") << std::hex << std::showbase << Field(HdrFirstAsb) << std::dec
                                           << std::noshowbase << "\n";
    line("num blocks for AST: ") << Field(HdrAsbBlocks) << "\n";
    line("offset of first DST in store: ") << std::hex << std::showbase << Field(HdrFirstDst) << std::dec
                                           << std::noshowbase << "\n";
    line("num blocks for DSTs: ") << Field(HdrDstBlocks) << "\n";
    line("offset of first ABUB in store: ") << std::hex << std::showbase << Field(HdrFirstAbub) << std::dec
                                            << std::noshowbase << "\n";
    line("num blocks for ABUBs: ") << Field(HdrAbubBlocks) << "\n";
    line("num in-use ABUB records: ") << Field(HdrAbubCount) << "\n";
    line("migration flag: ") << (IsMigrationInProgress() ? 1 : 0) << "\n";
    line("bug 3708 flag: ") << (IsBug3708FlagSet() ? 1 : 0) << "\n";
    out << "listing active ABUBs:\n";
    const uint32_t count = GetNumAbubRecords();
    for (uint32_t i = 0; i < count && i < NumAbubRecords; ++i) {
        const AbubRecord r = GetRecord(i);
        out << "ABUB " << std::dec << std::setw(3) << i << " is lun " << std::setw(3) << r.lun << " partition "
            << std::setw(2) << r.partition << " at block " << std::hex << std::setw(8) << r.first << std::dec
            << " num blocks " << std::setw(8) << r.blocks << "\n";
    }
    out << "end of list\n";
    // The stream belongs to the caller, so the alignment and number base changed above are put
    // back.
    out.flags(flags);
    out.fill(fill);
}

// Takes the guard itself, so it must not be called by a thread that already holds it: a std::mutex
// cannot be locked twice. Without a guard the lock object stays empty and the dump runs unlocked.
void OnDiskIndex::DisplayOnDiskIndex(std::ostream& out)
{
    std::mutex* guard = gShownGuard.load();
    std::unique_lock<std::mutex> hold;
    if (guard != nullptr)
        hold = std::unique_lock<std::mutex>(*guard);
    if (OnDiskIndex* index = gShown.load())
        index->Dump(out);
}

// Holds the guard over the whole command, so an edit and its reported status belong together. It
// calls Dump directly, as DisplayOnDiskIndex would try to lock the same mutex again. Edits go to
// the image in memory; no write to the store is made here.
int OnDiskIndexCommandHandler(int argc, char** argv, std::ostream& out)
{
    std::mutex* guard = gShownGuard.load();
    std::unique_lock<std::mutex> hold;
    if (guard != nullptr)
        hold = std::unique_lock<std::mutex>(*guard);
    OnDiskIndex* index = gShown.load();
    if (index == nullptr)
        return 0;
    if (argc <= 1) {
        index->Dump(out);
        return 0;
    }
    const std::string word = argv[1];
    uint32_t n[3] = {};
    const int wanted = word == "remove" ? 2 : 3;
    // The count includes the command and the word: add and extend need 5 arguments, remove needs
    // 4. Once this fails the loop below does not run, so no argument beyond the last is read.
    bool ok = (word == "add" || word == "remove" || word == "extend") && argc == 2 + wanted;
    for (int i = 0; ok && i < wanted; ++i)
        ok = ParseConsoleNumber32(argv[2 + i], n[i]);
    if (!ok) {
        out << "huh?\n";
        return 0;
    }
    out << std::dec;
    if (word == "add") {
        uint32_t first = 0;
        const OnDiskIndex::ChangeStatus s = index->AddAbub(n[0], n[1], n[2], first);
        out << "added abub of " << n[2] << " blocks @ lun " << n[0] << " partitionNum " << n[1] << ": offset "
            << (s == OnDiskIndex::ChangeStatusRecordChanged ? first : 0) << " status " << s << "\n";
    } else if (word == "remove") {
        const OnDiskIndex::ChangeStatus s = index->RemoveAbub(n[0], n[1]);
        out << "removed abub @ lun " << n[0] << " partitionNum " << n[1] << ": status " << s << "\n";
    } else {
        uint32_t oldFirst = 0;
        uint32_t newFirst = 0;
        const OnDiskIndex::ChangeStatus s = index->ExtendAbub(n[0], n[1], n[2], oldFirst, newFirst);
        out << "extended abub of " << n[2] << " blocks @ lun " << n[0] << " partitionNum " << n[1] << ": old offset "
            << oldFirst << " new offset " << newFirst << " status " << s << "\n";
    }
    return 0;
}
