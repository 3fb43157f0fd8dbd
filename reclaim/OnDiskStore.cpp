/*
 * Keeps one in-memory index image and moves whole 512-byte blocks between callers and the zone
 * cache. LoadDiskPack comes first: it fills mEntry and mIndex and creates mReader, without which
 * the table calls return InitFailed. After that a table request takes mMutex to look up its place
 * in the index, lets it go and does its I/O through mReader, while bitmap blocks go through
 * segmentPlace and then readBlocks or writeBlocks. A change of the index edits the image first and
 * then sends it out through writeBack. Apart from the load and SetTick, writes join the caller's
 * IOTracker, which the caller commits.
 */
#include "reclaim/OnDiskStore.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/HexDump.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

// Eight raw bytes with no terminator. The leading zero makes string functions see an empty string,
// so loadLocked compares the bytes with std::equal.
const unsigned char OnDiskStore::Zone0Signature[8] = {0, 'T', 'I', '0', 'Z', '-', 'S', 'C'};
const unsigned char OnDiskStore::TempZone0Signature[8] = {'C', 'S', '-', 'T', 'M', 'P', 0, 0};

namespace {

constexpr uint32_t kBlock = OnDiskStore::BlockBytes;
// The most blocks one call to the zone cache moves.
constexpr uint32_t kChunkBlocks = 1024;

// Builds the value from the highest byte down, so the stored form is little-endian whatever the
// host's byte order, and p needs no alignment. Bytes 01 02 followed by six zeros give 0x0201.
uint64_t get64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

uint32_t get32(const uint8_t* p)
{
    // Each byte is widened before its shift: left as an int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The inverse of get64: byte i takes bits 8i to 8i+7, lowest first.
void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Asked before a trace line is put together, so that a quiet trace costs no formatting.
bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

int csodsCommandHandler(int, char**, std::ostream& out)
{
    OnDiskStore::GetInstance()->Dump(out);
    return 0;
}

// One codec for both forms: they differ in the width of the fields and the blocks of a table.
struct TableForm
{
    const char* writeTrace;
    const char* readTrace;
    uint32_t fieldBytes;
    // A table has 64 records of two fields: 64 * 2 * 8 is 1024 bytes or two blocks, and 64 * 2 * 4
    // is 512 bytes or one.
    uint32_t blocks() const { return fieldBytes == 8 ? 2 : 1; }
};

constexpr TableForm kDefaultForm{"ODS::Def::", "ODS::DefRdr::", 8};
constexpr TableForm kV2Form{"ODS::v2::", "ODS::V2Rdr::", 4};


}  // namespace

OnDiskStore* OnDiskStore::GetInstance()
{
    // Built on the first call, and only once even if several threads arrive together.
    static OnDiskStore instance;
    return &instance;
}

OnDiskStore::OnDiskStore() : mZone0(Zone0InfoTable::GetInstance()), eCSDiskStoreLock("eCSDiskStoreLock")
{
    // The index code gets a pointer to this object's mutex, so the destructor has to take it back.
    OnDiskIndex::SetConsoleGuard(&mMutex);
    static ConsoleCommand command("csods", "show the CS Metadata Store", csodsCommandHandler);
}

// The body runs before the members are destroyed, so the guard is withdrawn while the mutex still
// exists.
OnDiskStore::~OnDiskStore() { OnDiskIndex::SetConsoleGuard(nullptr); }

// Looked up anew on each call and possibly null; writeBlocks, readBlocks and the load turn a null
// into InitFailed. A table reader instead keeps the pointer it was given when it was made.
ZoneMetaDataTracker* OnDiskStore::cache() const { return SystemManager::GetInstance()->pZoneMetaDataTracker; }

void OnDiskStore::setFaultHook(FaultHook hook)
{
    std::lock_guard<std::mutex> g(mHookMutex);
    mFaultHook = std::move(hook);
}

bool OnDiskStore::faultAt(const char* point) const
{
    // The hook runs with mHookMutex held, so it must not call setFaultHook. With no hook set,
    // nothing ever fails here.
    std::lock_guard<std::mutex> g(mHookMutex);
    return mFaultHook && !mFaultHook(point);
}

bool OnDiskStore::tableFault(bool dst, uint32_t lun) const
{
    {
        // This lock ends before faultAt takes the same mutex, which is not recursive. The early
        // return also saves building the name on every table write when no hook is set.
        std::lock_guard<std::mutex> g(mHookMutex);
        if (!mFaultHook)
            return false;
    }
    return faultAt(((dst ? "dst." : "asb.") + std::to_string(lun)).c_str());
}

// The block number counts from the start of the zone, and the byte offset is formed in 32 bits, so
// a run has to end within the zone's first 4 GiB. The first failing piece ends the write, with the
// earlier pieces already handed to the cache.
StatusCode OnDiskStore::writeBlocks(uint32_t zone, uint32_t block, const void* data, uint32_t blocks, IOTracker& iot)
{
    ZoneMetaDataTracker* zmdt = cache();
    if (zmdt == nullptr)
        return StatusCode::InitFailed;
    iot.setRW();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (uint32_t done = 0; done < blocks;) {
        // A run of 2500 blocks goes out as 1024, 1024 and 452.
        const uint32_t n = std::min(kChunkBlocks, blocks - done);
        // Counted before the call, so a write that fails is counted too, and a long run counts
        // once per piece.
        mZoneWrites.fetch_add(1, std::memory_order_relaxed);
        const StatusCode rc = zmdt->WriteThroughCache(const_cast<uint8_t*>(p + uint64_t(done) * kBlock), n, zone,
                                                      (block + done) * kBlock, iot);
        if (rc != StatusCode::Success)
            return rc;
        done += n;
    }
    return StatusCode::Success;
}

// Mirrors writeBlocks but leaves the tracker's mode and the write count alone. After a failure the
// buffer may already hold the pieces read before it.
StatusCode OnDiskStore::readBlocks(uint32_t zone, uint32_t block, void* data, uint32_t blocks, IOTracker& iot) const
{
    ZoneMetaDataTracker* zmdt = cache();
    if (zmdt == nullptr)
        return StatusCode::InitFailed;
    uint8_t* p = static_cast<uint8_t*>(data);
    for (uint32_t done = 0; done < blocks;) {
        const uint32_t n = std::min(kChunkBlocks, blocks - done);
        const StatusCode rc = zmdt->ReadThroughCache(p + uint64_t(done) * kBlock, n, zone, (block + done) * kBlock, iot);
        if (rc != StatusCode::Success)
            return rc;
        done += n;
    }
    return StatusCode::Success;
}

StatusCode OnDiskStore::writeIndexLocked(IOTracker& iot, uint32_t blocks)
{
    // Writes straight from the live image, which is why the mutex has to stay held throughout. The
    // load uses it, and so does writeBack for its second write.
    return writeBlocks(mEntry.zone, mEntry.startOffset / kBlock, mIndex.Image(), blocks, iot);
}

// The index blocks stay locked to a transaction that wrote them until it
// commits, so the write of another transaction's image waits there: it is
// made from a copy, without the mutex, and the mutex is held only to edit.
// A copy that reaches the cache after a newer image is followed by the image
// as it now stands, written while this transaction holds the blocks.
StatusCode OnDiskStore::writeBack(std::unique_lock<std::mutex>& hold, IOTracker& iot)
{
    // The number and the copy are taken under one hold of the mutex, so versions rank the copies
    // in the order of their edits.
    const uint64_t version = ++mImageVersion;
    alignas(8) uint8_t copy[OnDiskIndex::ImageBytes];
    std::memcpy(copy, mIndex.Image(), sizeof copy);
    // The place is copied too, since mEntry may only be read under the mutex.
    const uint32_t zone = mEntry.zone;
    const uint32_t block = mEntry.startOffset / kBlock;
    hold.unlock();
    StatusCode rc = writeBlocks(zone, block, copy, 2, iot);
    hold.lock();
    // The edit stays in the image after a failed write, and mWrittenVersion does not move; the
    // next write-back carries both edits.
    if (rc != StatusCode::Success)
        return rc;
    // Say this edit is version 5 and another caller's version 6 was recorded first. Version 5 has
    // now landed on top of it, so the current image, which holds both edits, is written again.
    if (mWrittenVersion > version) {
        // The mutex is held from here to the end of the second write, so this number matches
        // exactly the image that goes out.
        const uint64_t now = mImageVersion;
        rc = writeIndexLocked(iot);
        if (rc == StatusCode::Success)
            mWrittenVersion = now;
    } else {
        mWrittenVersion = version;
    }
    return rc;
}

// The table codecs

namespace {

// Encodes the ranges into a zeroed buffer and writes the whole table in one call. Records past the
// end of the list keep a count of zero, which readTable skips, so an empty list clears the table.
StatusCode writeTable(const TableForm& form, ZoneMetaDataTracker* zmdt, uint32_t zone, uint32_t position,
                      const OnDiskStore::RangeList& ranges, IOTracker& iot)
{
    // Refused before any encoding, since a 65th record would lie beyond the table's blocks.
    if (ranges.size() > OnDiskStore::NumRecordsPerLun) {
        if (tracing(csTraceAllError))
            csTraceAllError << form.writeTrace << "WriteTableToStore" << " refusing " << ranges.size()
                            << " ranges: a table holds " << OnDiskStore::NumRecordsPerLun << "\n" << std::flush;
        return StatusCode::InternalError;
    }
    if (tracing(csTraceVrbmFlow)) {
        csTraceVrbmFlow << form.writeTrace << "WriteTableToStore" << " zone num " << zone << " block offs ";
        if (form.fieldBytes == 8)
            csTraceVrbmFlow << std::hex << position << std::dec;
        else
            csTraceVrbmFlow << position;
        csTraceVrbmFlow << "\n" << std::flush;
    }
    alignas(8) uint8_t image[2 * kBlock] = {};
    uint8_t* at = image;
    for (const LbaRange& r : ranges) {
        if (form.fieldBytes == 8) {
            put64(at, r.start);
            put64(at + 8, r.numBlocks);
        } else {
            // The casts drop the high halves; TableV2Reader turns away larger values before it
            // gets here.
            put32(at, uint32_t(r.start));
            put32(at + 4, uint32_t(r.numBlocks));
        }
        // The step is 16 bytes in the default form and 8 in the older one, matching the offsets
        // readTable computes.
        at += 2 * form.fieldBytes;
    }
    if (zmdt == nullptr)
        return StatusCode::InitFailed;
    iot.setRW();
    // The older form sends only the first block of the buffer.
    return zmdt->WriteThroughCache(image, form.blocks(), zone, position * kBlock, iot);
}

// Visits all 64 records instead of stopping at the first empty one, so gaps in a table do no harm.
// The list is touched only after the read has succeeded.
StatusCode readTable(const TableForm& form, ZoneMetaDataTracker* zmdt, uint32_t zone, uint32_t position,
                     OnDiskStore::RangeList& ranges, IOTracker& iot)
{
    alignas(8) uint8_t image[2 * kBlock];
    const StatusCode rc = zmdt == nullptr ? StatusCode::InitFailed
                                          : zmdt->ReadThroughCache(image, form.blocks(), zone, position * kBlock, iot);
    if (rc != StatusCode::Success) {
        if (tracing(csTraceAllError))
            csTraceAllError << form.readTrace << "ReadTableFromStore" << " error reading from disk: " << rc << "\n"
                            << std::flush;
        return rc;
    }
    for (uint32_t i = 0; i < OnDiskStore::NumRecordsPerLun; ++i) {
        // Record 3 starts at byte 48 in the default form and at byte 24 in the older one.
        const uint8_t* at = image + i * 2 * form.fieldBytes;
        const uint64_t start = form.fieldBytes == 8 ? get64(at) : get32(at);
        const uint64_t blocks = form.fieldBytes == 8 ? get64(at + 8) : get32(at + 4);
        if (blocks != 0)
            ranges.emplace_back(start, blocks);
    }
    return rc;
}

}  // namespace

StatusCode OnDiskStore::TableDefaultReader::WriteTableToStore(uint32_t position, const RangeList& ranges,
                                                              IOTracker& iot)
{
    return writeTable(kDefaultForm, mCache, mZone, position, ranges, iot);
}

StatusCode OnDiskStore::TableDefaultReader::ReadTableFromStore(uint32_t position, RangeList& ranges, IOTracker& iot)
{
    return readTable(kDefaultForm, mCache, mZone, position, ranges, iot);
}

StatusCode OnDiskStore::TableDefaultReader::ResetTableInStore(uint32_t position, IOTracker& iot)
{
    // An empty list encodes as all zeros, so the reset overwrites every record of the table.
    return writeTable(kDefaultForm, mCache, mZone, position, RangeList(), iot);
}

StatusCode OnDiskStore::TableV2Reader::WriteTableToStore(uint32_t position, const RangeList& ranges, IOTracker& iot)
{
    // All ranges are checked before anything is written, so one value too wide for 32 bits leaves
    // the stored table as it was.
    for (const LbaRange& r : ranges)
        if (r.start > 0xFFFFFFFFull || r.numBlocks > 0xFFFFFFFFull)
            return StatusCode::InternalError;
    return writeTable(kV2Form, mCache, mZone, position, ranges, iot);
}

StatusCode OnDiskStore::TableV2Reader::ReadTableFromStore(uint32_t position, RangeList& ranges, IOTracker& iot)
{
    return readTable(kV2Form, mCache, mZone, position, ranges, iot);
}

StatusCode OnDiskStore::TableV2Reader::ResetTableInStore(uint32_t position, IOTracker& iot)
{
    return writeTable(kV2Form, mCache, mZone, position, RangeList(), iot);
}

// The load

StatusCode OnDiskStore::LoadDiskPack()
{
    mLoads.fetch_add(1, std::memory_order_relaxed);
    // Held for the whole load, index reads and writes included. Code below this point must
    // therefore use writeIndexLocked and not the public methods, which take the same mutex.
    std::lock_guard<std::mutex> hold(mMutex);
    mEntry = *mZone0->GetEntry(Zone0InfoTable::AllocationStoreId);
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "OnDiskStore::LDP: start @" << " byte " << mEntry.startOffset << " block "
                        << mEntry.startOffset / kBlock << " len " << mEntry.length << " expected " << StoreBytes << "\n"
                        << std::flush;
    if (cache() == nullptr)
        return StatusCode::InitFailed;
    // Starts read-only; the paths that write switch it with setRW.
    IOTracker iot(IOTracker::READ_ONLY);
    ExtendingLockObject::ExtendingExclusiveLockInstance lock(&eCSDiskStoreLock, iot);
    const StatusCode result = loadLocked(iot);
    // Reached on failure as well as success. The path that writes a fresh index has already
    // committed by then.
    iot.commitIfDirty();
    return result;
}

// Every place the header names lies inside entry 7: a corrupt header must
// not send table or bitmap writes over other records of zone 0.
bool OnDiskStore::headerFitsEntry() const
{
    // The entry's bounds in blocks of the zone: an entry of 4 MiB at byte offset 1 MiB covers
    // blocks 2048 up to but not including 10240.
    const uint64_t entryFirst = mEntry.startOffset / kBlock;
    const uint64_t entryEnd = entryFirst + mEntry.length / kBlock;
    const uint64_t offset = mIndex.GetZoneOffsetOfMainData();
    const uint64_t size = mIndex.GetSizeOfStore();
    if (mIndex.GetZoneNumberOfMainData() != mEntry.zone || offset < entryFirst || offset + size > entryEnd)
        return false;
    // Places inside the store count from its own start, so they are held against its size alone. A
    // run that ends exactly at the size still fits.
    auto inside = [size](uint64_t first, uint64_t blocks) { return first + blocks <= size; };
    using I = OnDiskIndex;
    const uint64_t area = mIndex.Field(I::HdrFirstAbub);
    const uint64_t areaBlocks = mIndex.Field(I::HdrAbubBlocks);
    if (!inside(area, areaBlocks) || !inside(mIndex.Field(I::HdrFirstAsb), mIndex.Field(I::HdrAsbBlocks)) ||
        !inside(mIndex.Field(I::HdrFirstDst), mIndex.Field(I::HdrDstBlocks)))
        return false;
    const uint32_t count = mIndex.GetNumAbubRecords();
    // Checked before the loop so that the loop asks only for records the index has room for.
    if (count > I::NumAbubRecords)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        const I::AbubRecord r = mIndex.GetRecord(i);
        // A record's first block and the start of the bitmap area both count from the start of the
        // store, so they compare directly.
        if (r.first < area || uint64_t(r.first) + r.blocks > area + areaBlocks)
            return false;
    }
    return true;
}

StatusCode OnDiskStore::loadLocked(IOTracker& iot)
{
    // Both the signature and the entry version must match; otherwise the entry is made anew
    // further down.
    const bool recognised = std::equal(std::begin(Zone0Signature), std::end(Zone0Signature), mEntry.userSignature) &&
                            mEntry.version == Zone0EntryVersion;
    if (recognised) {
        if (tracing(csTraceVrbmFlow))
            csTraceVrbmFlow << " zone0 signature recognised: reading from disk\n" << std::flush;
        StatusCode rc = readBlocks(mEntry.zone, mEntry.startOffset / kBlock, mIndex.Image(), 2, iot);
        if (rc != StatusCode::Success) {
            if (tracing(csTraceAllError))
                csTraceAllError << "error reading on disk index: code " << rc << "\n" << std::flush;
            return rc;
        }
        // A recognised entry whose index has no valid signature drops out of this branch, and a
        // fresh index is written into the same entry.
        if (mIndex.IsSignatureValid()) {
            if (tracing(csTraceVrbmFlow))
                csTraceVrbmFlow << " ODI signature recognised, ver " << mIndex.GetVersion() << "\n" << std::flush;
            if (mIndex.GetVersion() == 2) {
                if (tracing(csTraceVrbmFlow))
                    csTraceVrbmFlow << " v2 metadata found on disk, converting to v3\n" << std::flush;
                rc = MigrateV2Meta2V3Meta();
                if (rc != StatusCode::Success)
                    return rc;
            }
            // Read after the conversion, so an index still at version 2 is refused here along with
            // the unknown ones.
            const uint32_t version = mIndex.GetVersion();
            if (version < 3 || version > 5) {
                if (tracing(csTraceAllError))
                    csTraceAllError << "OnDiskStore::LDP: index version " << version << " is not supported\n"
                                    << std::flush;
                return StatusCode::BadMetadata;
            }
            // Called for versions 3, 4 and 5 alike, so it must also accept an index that is
            // already at version 5.
            rc = MigrateToV5Meta();
            if (rc != StatusCode::Success)
                return rc;
            // Checked after the migrations because this is the header that later table and bitmap
            // I/O will follow.
            if (!headerFitsEntry()) {
                if (tracing(csTraceAllError))
                    csTraceAllError << "OnDiskStore::LDP: index header places the store outside its entry\n"
                                    << std::flush;
                // A reader left from an earlier load would let table calls work from the rejected
                // header; without one they return InitFailed.
                mReader.reset();
                return StatusCode::BadMetadata;
            }
            mReader = std::make_unique<TableDefaultReader>(cache(), mIndex.GetZoneNumberOfMainData());
            return StatusCode::Success;
        }
        if (tracing(csTraceVrbmFlow))
            csTraceVrbmFlow << " ODI signature not recognised\n" << std::flush;
    } else {
        if (tracing(csTraceVrbmFlow))
            csTraceVrbmFlow << " zone0 signature not recognised: creating fresh\n" << std::flush;
        iot.setRW();
        // An entry in use is handed back unchanged by a plain create: one that
        // is not ours would stay unrecognised, and every load would start afresh.
        const Zone0InfoTable::Zone0Entry* e =
            mEntry.length == 0
                ? mZone0->CreateEntry(Zone0InfoTable::AllocationStoreId, Zone0EntryVersion, StoreBytes, Zone0Signature,
                                      iot)
                : mZone0->RecreateEntry(Zone0InfoTable::AllocationStoreId, Zone0EntryVersion, StoreBytes,
                                        Zone0Signature, iot);
        // Taken over before the index is configured, since zone, offset and length below must be
        // those of the new entry.
        mEntry = *e;
    }
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << " writing new index\n" << std::flush;
    // Needed for the recognised entry without a valid index, which arrives here with the tracker
    // still read-only.
    iot.setRW();
    // A fresh index has no records: its record block goes out unused.
    std::memset(mIndex.Image() + kBlock, 0xFF, kBlock);
    // Offset and length are passed in blocks: a 4 MiB entry gives 8192.
    mIndex.Configure(mEntry.zone, mEntry.startOffset / kBlock, mEntry.length / kBlock);
    mReader = std::make_unique<TableDefaultReader>(cache(), mEntry.zone);
    const StatusCode rc = writeIndexLocked(iot);
    // Comes before the check of rc, so the tracker that may also have made the entry is finished
    // on either outcome.
    iot.commit();
    if (rc != StatusCode::Success) {
        if (tracing(csTraceAllError))
            csTraceAllError << "CS::OnDiskMetaStore::" << "LoadDiskPack" << " error writing out disk index: code " << rc
                            << "\n" << std::flush;
        return rc;
    }
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "zone0info is offset " << mEntry.startOffset << " length " << mEntry.length << " zone "
                        << mEntry.zone << "\n" << std::flush;
    return StatusCode::Success;
}

// The tick

uint32_t OnDiskStore::GetTick() const
{
    std::lock_guard<std::mutex> g(mMutex);
    return mIndex.GetTick();
}

StatusCode OnDiskStore::SetTick(uint32_t tick)
{
    // The tick has a transaction of its own, begun and committed here, so its callers need no
    // tracker.
    IOTracker iot(IOTracker::RW);
    std::unique_lock<std::mutex> g(mMutex);
    mIndex.SetTick(tick);
    const StatusCode rc = writeBack(g, iot);
    // Let go before the commit, so nobody waits for the mutex while the commit runs.
    g.unlock();
    iot.commit();
    return rc;
}

// The space tables

StatusCode OnDiskStore::tableIo(bool dst, bool write, uint32_t lun, RangeList* in, const RangeList* out, IOTracker& iot)
{
    uint32_t position = 0;
    TableReaderBase* reader = nullptr;
    {
        // Only the lookup is under the mutex, since the I/O may wait. The plain reader pointer
        // stays good only as long as no load replaces mReader meanwhile.
        std::lock_guard<std::mutex> g(mMutex);
        reader = mReader.get();
        if (reader == nullptr)
            return StatusCode::InitFailed;
        // The number is checked before it is used to compute a table's place.
        if (lun >= OnDiskIndex::MaxNumSupportedDsts())
            return StatusCode::InternalError;
        position = dst ? mIndex.GetLocationOfDst(lun) : mIndex.GetLocationOfAsb(lun);
    }
    // A read uses only in and a write only out; the wrappers below pass null for the other.
    if (!write)
        return reader->ReadTableFromStore(position, *in, iot);
    if (tableFault(dst, lun))
        return StatusCode::WriteError;
    // The codecs call the cache themselves and bypass writeBlocks, so their writes are counted
    // here.
    mZoneWrites.fetch_add(1, std::memory_order_relaxed);
    return reader->WriteTableToStore(position, *out, iot);
}

StatusCode OnDiskStore::ReadDstFromStore(uint32_t lun, RangeList& ranges, IOTracker& iot)
{
    return tableIo(true, false, lun, &ranges, nullptr, iot);
}

StatusCode OnDiskStore::ReadAsbFromStore(uint32_t lun, RangeList& ranges, IOTracker& iot)
{
    return tableIo(false, false, lun, &ranges, nullptr, iot);
}

// Replaces the whole table: writing 2 ranges over 5 leaves records 2 to 63 empty.
StatusCode OnDiskStore::WriteDstToStore(uint32_t lun, const RangeList& ranges, IOTracker& iot)
{
    return tableIo(true, true, lun, nullptr, &ranges, iot);
}

StatusCode OnDiskStore::WriteAsbToStore(uint32_t lun, const RangeList& ranges, IOTracker& iot)
{
    return tableIo(false, true, lun, nullptr, &ranges, iot);
}

// Marks the table in the index first and then clears its blocks, both under the caller's tracker,
// so that ranges left by an earlier use are not read as the new table's.
StatusCode OnDiskStore::addTable(bool dst, uint32_t lun, IOTracker& iot)
{
    const char* what = dst ? "AddDst" : "AddAsb";
    uint32_t position = 0;
    TableReaderBase* reader = nullptr;
    {
        std::unique_lock<std::mutex> g(mMutex);
        if (mReader == nullptr)
            return StatusCode::InitFailed;
        // Any status other than failed goes on, so a report of no change still leads to the index
        // write and the reset.
        if ((dst ? mIndex.AddDst(lun) : mIndex.AddAsb(lun)) == OnDiskIndex::ChangeStatusFailed)
            return StatusCode::InternalError;
        const StatusCode rc = writeBack(g, iot);
        if (rc != StatusCode::Success) {
            if (tracing(csTraceAllError))
                csTraceAllError << "ODS::" << what << " error modifying header: " << rc << "\n" << std::flush;
            return rc;
        }
        reader = mReader.get();
        // writeBack has taken the mutex again by the time it returns, so mReader and the index may
        // be read here.
        position = dst ? mIndex.GetLocationOfDst(lun) : mIndex.GetLocationOfAsb(lun);
    }
    // This value stands when a fault hook stops the reset.
    StatusCode rc = StatusCode::WriteError;
    if (!tableFault(dst, lun)) {
        mZoneWrites.fetch_add(1, std::memory_order_relaxed);
        rc = reader->ResetTableInStore(position, iot);
    }
    if (rc != StatusCode::Success && tracing(csTraceAllError))
        csTraceAllError << "ODS::" << what << (dst ? " error resetting DST on lun " : " error resetting ASB on lun ")
                        << lun << ": " << rc << "\n" << std::flush;
    return rc;
}

StatusCode OnDiskStore::AddDst(uint32_t lun, IOTracker& iot) { return addTable(true, lun, iot); }

StatusCode OnDiskStore::AddAsb(uint32_t lun, IOTracker& iot) { return addTable(false, lun, iot); }

StatusCode OnDiskStore::RemoveDst(uint32_t lun, IOTracker& iot)
{
    std::unique_lock<std::mutex> g(mMutex);
    // Only the index changes here. The table's blocks keep their contents until AddDst resets
    // them.
    if (mIndex.RemoveDst(lun) == OnDiskIndex::ChangeStatusFailed)
        return StatusCode::InternalError;
    return writeBack(g, iot);
}

// The update bitmaps' records

StatusCode OnDiskStore::AddAbub(uint32_t lun, uint32_t partition, uint32_t blocks, uint32_t& first, IOTracker& iot)
{
    std::unique_lock<std::mutex> g(mMutex);
    // Stricter than addTable: a status of no change is an error here too, and nothing is written.
    if (mIndex.AddAbub(lun, partition, blocks, first) != OnDiskIndex::ChangeStatusRecordChanged)
        return StatusCode::InternalError;
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "AddAbub" << " writing the index back to disk: lun " << lun << " partitionNum " << partition
                        << " numBlocks " << blocks << "\n" << std::flush;
    const StatusCode rc = writeBack(g, iot);
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "AddAbub" << " writing the index is done: code " << rc << "\n" << std::flush;
    return rc;
}

StatusCode OnDiskStore::ExtendAbub(uint32_t lun, uint32_t partition, uint32_t blocks, uint32_t& newFirst,
                                   IOTracker& iot)
{
    std::unique_lock<std::mutex> g(mMutex);
    uint32_t oldFirst = 0;
    // A local result, so newFirst keeps its value when the index refuses. Once the index agrees,
    // newFirst is set even if the write after it fails.
    uint32_t placed = 0;
    if (mIndex.ExtendAbub(lun, partition, blocks, oldFirst, placed) != OnDiskIndex::ChangeStatusRecordChanged)
        return StatusCode::InternalError;
    newFirst = placed;
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "ExtendAbub" << " writing the index back to disk: lun " << lun << " partitionNum "
                        << partition << " numBlocks " << blocks << "\n" << std::flush;
    const StatusCode rc = writeBack(g, iot);
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "ExtendAbub" << " writing the index is done: code " << rc << "\n" << std::flush;
    return rc;
}

StatusCode OnDiskStore::RemapAbub(uint32_t lun, uint32_t partition, uint32_t newPartition, IOTracker& iot)
{
    std::unique_lock<std::mutex> g(mMutex);
    if (mIndex.RemapAbub(lun, partition, newPartition) != OnDiskIndex::ChangeStatusRecordChanged)
        return StatusCode::InternalError;
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "RemapAbub" << " writing the index back to disk: lun " << lun << " oldPartitionNum "
                        << partition << " newPartitionNum " << newPartition << "\n" << std::flush;
    const StatusCode rc = writeBack(g, iot);
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "RemapAbub" << " writing the index is done: code " << rc << "\n" << std::flush;
    return rc;
}

StatusCode OnDiskStore::RemoveAbub(uint32_t lun, uint32_t partition, IOTracker& iot)
{
    std::unique_lock<std::mutex> g(mMutex);
    switch (mIndex.RemoveAbub(lun, partition)) {
    case OnDiskIndex::ChangeStatusRecordChanged:
        return writeBack(g, iot);
    // Nothing was altered, so the call succeeds without a write.
    case OnDiskIndex::ChangeStatusNoChangeRequired:
        return StatusCode::Success;
    default:
        return StatusCode::InternalError;
    }
}

uint32_t OnDiskStore::GetLocationOfAbub(uint32_t lun, uint32_t partition, uint32_t& first, uint32_t& blocks) const
{
    // The place is only as fresh as this call: another caller may extend or remove the bitmap once
    // the mutex is released, so a caller about to do I/O there has to rule that out itself.
    std::lock_guard<std::mutex> g(mMutex);
    return mIndex.GetLocationOfAbub(lun, partition, first, blocks);
}

bool OnDiskStore::segmentPlace(uint32_t first, uint32_t blocks, uint32_t& zone, uint32_t& block) const
{
    std::lock_guard<std::mutex> g(mMutex);
    // Only inside the store and its entry: a bad block number must not reach
    // another record of zone 0.
    const uint64_t end = uint64_t(mIndex.GetZoneOffsetOfMainData()) + first + blocks;
    // The sums are made in 64 bits: first 0xFFFFFFFF plus 1 block would wrap to 0 in 32 bits and
    // pass as inside. The run must fit both the size the index gives and the length of the entry.
    if (uint64_t(first) + blocks > mIndex.GetSizeOfStore() || mIndex.GetZoneNumberOfMainData() != mEntry.zone ||
        mIndex.GetZoneOffsetOfMainData() < mEntry.startOffset / kBlock ||
        end > (uint64_t(mEntry.startOffset) + mEntry.length) / kBlock)
        return false;
    zone = mEntry.zone;
    // With the store at block 2048 of the zone, first 100 becomes block 2148. The outputs are set
    // only on this path.
    block = mIndex.GetZoneOffsetOfMainData() + first;
    return true;
}

// The data must hold 128 words for each block. The whole run is checked before its first block is
// written.
StatusCode OnDiskStore::WriteAbubSegmentsToStore(uint32_t first, const uint32_t* data, const uint32_t& blocks,
                                                 IOTracker& iot)
{
    uint32_t zone = 0;
    uint32_t block = 0;
    if (!segmentPlace(first, blocks, zone, block)) {
        if (tracing(csTraceAllError))
            csTraceAllError << "WriteAbubSegmentsToStore" << " blocks " << first << "+" << blocks
                            << " lie outside the store\n" << std::flush;
        return StatusCode::InternalError;
    }
    return writeBlocks(zone, block, data, blocks, iot);
}

StatusCode OnDiskStore::ReadAbubFromStore(uint32_t first, uint32_t* data, const uint32_t& blocks, IOTracker& iot) const
{
    uint32_t zone = 0;
    uint32_t block = 0;
    if (!segmentPlace(first, blocks, zone, block)) {
        if (tracing(csTraceAllError))
            csTraceAllError << "ReadAbubFromStore" << " blocks " << first << "+" << blocks << " lie outside the store\n"
                            << std::flush;
        return StatusCode::InternalError;
    }
    return readBlocks(zone, block, data, blocks, iot);
}

// A segment is two blocks, or 8192 bits. The answer is also 0 when there is no such bitmap or the
// segment lies past its end, so 0 alone does not show that a segment was read and found empty.
uint32_t OnDiskStore::GetAbubSegmentCount(uint32_t lun, uint32_t partition, uint32_t segment, IOTracker& iot) const
{
    uint32_t first = 0;
    uint32_t blocks = 0;
    if (GetLocationOfAbub(lun, partition, first, blocks) != 1)
        return 0;
    // A last segment of one block: the block after it may be another bitmap's.
    if (uint64_t(2) * segment >= blocks)
        return 0;
    // A bitmap of 5 blocks has segments 0 to 2; segment 2 starts at block 4 and gets min(2, 5 -
    // 4), one block. The check above keeps the subtraction from going below zero.
    const uint32_t segmentBlocks = std::min<uint32_t>(2, blocks - 2 * segment);
    // Zeroed so that the half not read for a one-block segment adds nothing to the count.
    alignas(8) uint32_t words[2 * kBlock / 4] = {};
    const StatusCode rc = ReadAbubFromStore(first + 2 * segment, words, segmentBlocks, iot);
    if (rc != StatusCode::Success) {
        if (tracing(csTraceAllError))
            csTraceAllError << "couldnt read ABUB: code " << rc << "\n" << std::flush;
        return 0;
    }
    uint32_t count = 0;
    // The number of set bits does not depend on byte order, so the words are counted as they were
    // read.
    for (uint32_t w : words)
        count += uint32_t(std::popcount(w));
    return count;
}

StatusCode OnDiskStore::ClearBug3708Flag(IOTracker& iot)
{
    iot.setRW();
    std::unique_lock<std::mutex> g(mMutex);
    mIndex.ClearBug3708Flag();
    const StatusCode rc = writeBack(g, iot);
    if (rc != StatusCode::Success && tracing(csTraceAllError))
        csTraceAllError << "ClearBug3708Flag" << " error writing header after adjusting DST location, code " << rc
                        << "\n" << std::flush;
    return rc;
}

bool OnDiskStore::AbubIsInUse(uint32_t lun, uint32_t partition) const
{
    std::lock_guard<std::mutex> g(mMutex);
    return mIndex.AbubIsInUse(lun, partition);
}

bool OnDiskStore::GetNextAbub(uint32_t& slot, uint32_t& lun, uint32_t& partition) const
{
    // The mutex covers a single step, so a walk over several calls may see edits made in between;
    // GetIndexCopy gives a steady view.
    std::lock_guard<std::mutex> g(mMutex);
    return mIndex.GetNextAbub(slot, lun, partition);
}

bool OnDiskStore::IsBug3708FlagSet() const
{
    std::lock_guard<std::mutex> g(mMutex);
    return mIndex.IsBug3708FlagSet();
}

bool OnDiskStore::AsbIsInUse(uint32_t lun) const
{
    std::lock_guard<std::mutex> g(mMutex);
    return mIndex.AsbIsInUse(lun);
}

bool OnDiskStore::DstIsInUse(uint32_t lun) const
{
    std::lock_guard<std::mutex> g(mMutex);
    return mIndex.DstIsInUse(lun);
}

OnDiskIndex OnDiskStore::GetIndexCopy() const
{
    std::lock_guard<std::mutex> g(mMutex);
    // The copy is finished before the guard is destroyed, so it cannot hold a half-made edit.
    return mIndex;
}

// The dump

void OnDiskStore::Dump(std::ostream& out)
{
    // Saved because the dump changes the number base of a stream that belongs to the caller; both
    // settings go back at the end.
    const std::ios_base::fmtflags flags = out.flags();
    const char fill = out.fill();
    // One copy serves the whole dump, so its in-use flags and bitmap records agree with each
    // other. The tables and bitmaps themselves are read as they stand at the time.
    const OnDiskIndex index = GetIndexCopy();
    const uint32_t luns = std::min<uint32_t>(32, CATManager::GetInstance()->getCATLookupTable().GetLunCount());
    IOTracker iot(IOTracker::READ_ONLY);
    auto ranges = [&out](const RangeList& list) {
        for (const LbaRange& r : list)
            out << "lba " << r.start << " num blocks " << r.numBlocks << "\n";
    };
    out << std::dec << "dumping out the AST\n";
    for (uint32_t lun = 0; lun < luns; ++lun) {
        RangeList list;
        out << "reading ASB " << lun << " from disk\n";
        // Read for every LUN in the range, whereas the loop below skips LUNs without a DST. A
        // failed read is reported and the dump goes on.
        const StatusCode rc = ReadAsbFromStore(lun, list, iot);
        if (rc == StatusCode::Success)
            ranges(list);
        else
            out << "couldnt read ASB " << lun << " code " << rc << "\n";
    }
    out << "dumping out the DSTs\n";
    for (uint32_t lun = 0; lun < luns; ++lun) {
        if (!index.DstIsInUse(lun))
            continue;
        RangeList list;
        out << "reading DST " << lun << " from disk\n";
        const StatusCode rc = ReadDstFromStore(lun, list, iot);
        if (rc == StatusCode::Success)
            ranges(list);
        else
            out << "couldnt read DST: code " << rc << "\n";
    }
    out << "dumping out the ABUBs\n";
    for (uint32_t slot = 0; slot < index.GetNumAbubRecords() && slot < OnDiskIndex::NumAbubRecords; ++slot) {
        const OnDiskIndex::AbubRecord r = index.GetRecord(slot);
        out << std::dec << "reading ABUB of lun " << r.lun << " partition " << r.partition << " from disk\n";
        // A bitmap of 3 blocks needs 3 * 512 / 4, or 384 words.
        std::vector<uint32_t> words(size_t(r.blocks) * kBlock / 4);
        // An unused slot is given an error code without any read, so it is reported like a failed
        // one.
        const StatusCode rc = r.IsUnused() ? StatusCode::InternalError
                                           : ReadAbubFromStore(r.first, words.data(), r.blocks, iot);
        if (rc != StatusCode::Success) {
            out << "couldnt read ABUB: code " << rc << "\n";
            continue;
        }
        out << "dumping the " << r.blocks << " blocks of ABUB, as segments\n";
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(words.data());
        // With 5 blocks, k 0 and 1 print 1024 bytes each; at k 2 only block 4 is left, so 512
        // bytes from offset 2048 are printed and the dump stays inside the buffer.
        for (uint32_t k = 0; 2 * k < r.blocks; ++k) {
            if (2 * k + 1 == r.blocks) {
                out << "last block\n";
                byteDump(bytes + size_t(k) * 2 * kBlock, kBlock, out);
            } else {
                out << std::dec << "segment " << k << ":\n";
                byteDump(bytes + size_t(k) * 2 * kBlock, 2 * kBlock, out);
            }
        }
    }
    out.flags(flags);
    out.fill(fill);
}
