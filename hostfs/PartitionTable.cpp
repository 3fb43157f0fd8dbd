/*
 * Writes partition tables (MBR and GPT) and the skeleton of FAT32 file systems onto a LUN. Each
 * creator checks the LUN's maximum LBA, builds its sectors in memory byte by byte, and sends them
 * through WriteThroughCATMCopyBuffer, which copies the data into a pool block and issues it as a
 * write request between two calls of the block updates monitor. Table and file system are separate
 * calls that share fixed partition sizes, so both must choose the same layout for a LUN. The first
 * failed write normally ends a creator, and nothing already written is undone. Two hooks share one
 * mutex: a stub that replaces the three main writers, and a probe that records or answers single
 * writes.
 */
#include "hostfs/PartitionTable.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "buffers/MemoryPool.h"
#include "cat/CATManager.h"
#include "host/HostLbaTracker.h"
#include "host/HostRequest.h"
#include "hostfs/GuidPartitionTable.h"
#include "include/AssertReport.h"
#include "include/SystemState.h"
#include "pack/EventLogManager.h"
#include "platform/OSWrappers.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "util/DebugStream.h"
#include "util/Statistics.h"

namespace {

constexpr uint32_t kSector = 512;
// In bytes: 512 sectors of 512, the most that one call of WriteThroughCATMCopyBuffer accepts,
// because a call fills a single pool block.
constexpr uint32_t kMaxWrite = 262144;  // the format block of the host LBA cache
// The highest maximum LBA that still gets the small layout: 0xC0000000 sectors, or 1.5 TiB.
// CreatePartitionTable and layoutFor both compare with it; if they differed, the MBR entry and the
// FAT32 boot sector would disagree on the partition's length.
constexpr uint64_t kSmallLayoutMaxLba = 0xBFFFFFFF;
constexpr uint64_t kPartitionStart = 63;

// ---- boot code ----
// The MBR's: moves itself to 0x0600, loads the active entry's first sector
// to 0x7C00 and jumps to it, or names what went wrong and halts.
// The 32 GB image's and the mkdosfs image's FAT32 boot code: a message, then
// a key restarts the machine.
constexpr uint8_t kMbrBootCode[] = {
    0x31, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0x8E, 0xD8, 0x8E, 0xC0, 0xFB, 0xFC, 0xBE, 0x00, 0x7C,
    0xBF, 0x00, 0x06, 0xB9, 0x00, 0x01, 0xF3, 0xA5, 0xEA, 0x1D, 0x06, 0x00, 0x00, 0xBE, 0xBE, 0x07,
    0xB9, 0x04, 0x00, 0x80, 0x3C, 0x80, 0x74, 0x0A, 0x83, 0xC6, 0x10, 0xE2, 0xF6, 0xBE, 0x7F, 0x06,
    0xEB, 0x2C, 0x8B, 0x44, 0x08, 0xA3, 0x77, 0x06, 0x8B, 0x44, 0x0A, 0xA3, 0x79, 0x06, 0x89, 0xF5,
    0xBE, 0x6F, 0x06, 0xB4, 0x42, 0xCD, 0x13, 0xBE, 0xA2, 0x06, 0x72, 0x12, 0x81, 0x3E, 0xFE, 0x7D,
    0x55, 0xAA, 0xBE, 0xCA, 0x06, 0x75, 0x07, 0x89, 0xEE, 0xEA, 0x00, 0x7C, 0x00, 0x00, 0xAC, 0x84,
    0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2, 0xF4, 0xEB, 0xFD, 0x10,
    0x00, 0x01, 0x00, 0x00, 0x7C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4E,
    0x6F, 0x20, 0x61, 0x63, 0x74, 0x69, 0x76, 0x65, 0x20, 0x70, 0x61, 0x72, 0x74, 0x69, 0x74, 0x69,
    0x6F, 0x6E, 0x20, 0x69, 0x6E, 0x20, 0x74, 0x68, 0x65, 0x20, 0x74, 0x61, 0x62, 0x6C, 0x65, 0x0D,
    0x0A, 0x00, 0x43, 0x61, 0x6E, 0x6E, 0x6F, 0x74, 0x20, 0x72, 0x65, 0x61, 0x64, 0x20, 0x74, 0x68,
    0x65, 0x20, 0x70, 0x61, 0x72, 0x74, 0x69, 0x74, 0x69, 0x6F, 0x6E, 0x20, 0x62, 0x6F, 0x6F, 0x74,
    0x20, 0x73, 0x65, 0x63, 0x74, 0x6F, 0x72, 0x0D, 0x0A, 0x00, 0x4E, 0x6F, 0x20, 0x6F, 0x70, 0x65,
    0x72, 0x61, 0x74, 0x69, 0x6E, 0x67, 0x20, 0x73, 0x79, 0x73, 0x74, 0x65, 0x6D, 0x20, 0x6F, 0x6E,
    0x20, 0x74, 0x68, 0x65, 0x20, 0x70, 0x61, 0x72, 0x74, 0x69, 0x74, 0x69, 0x6F, 0x6E, 0x0D, 0x0A,
    0x00,
};

// Copied to offset 90 of a boot sector, as is the array after it. The 0x55 0xAA mark is stored at
// 510 afterwards, so the code may take at most 420 bytes before its end is overwritten.
constexpr uint8_t kLoaderBootCode[] = {
    0x31, 0xC0, 0x8E, 0xD8, 0xBE, 0x75, 0x7C, 0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07,
    0x00, 0xCD, 0x10, 0xEB, 0xF2, 0x31, 0xC0, 0xCD, 0x16, 0xCD, 0x19, 0x0D, 0x0A, 0x54, 0x68, 0x69,
    0x73, 0x20, 0x76, 0x6F, 0x6C, 0x75, 0x6D, 0x65, 0x20, 0x68, 0x6F, 0x6C, 0x64, 0x73, 0x20, 0x6E,
    0x6F, 0x20, 0x73, 0x79, 0x73, 0x74, 0x65, 0x6D, 0x20, 0x6C, 0x6F, 0x61, 0x64, 0x65, 0x72, 0x2E,
    0x0D, 0x0A, 0x50, 0x72, 0x65, 0x73, 0x73, 0x20, 0x61, 0x20, 0x6B, 0x65, 0x79, 0x20, 0x74, 0x6F,
    0x20, 0x72, 0x65, 0x73, 0x74, 0x61, 0x72, 0x74, 0x2E, 0x0D, 0x0A, 0x00,
};

constexpr uint8_t kNotBootableCode[] = {
    0x31, 0xC0, 0x8E, 0xD8, 0xBE, 0x75, 0x7C, 0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07,
    0x00, 0xCD, 0x10, 0xEB, 0xF2, 0x31, 0xC0, 0xCD, 0x16, 0xCD, 0x19, 0x0D, 0x0A, 0x54, 0x68, 0x69,
    0x73, 0x20, 0x64, 0x69, 0x73, 0x6B, 0x20, 0x69, 0x73, 0x20, 0x6E, 0x6F, 0x74, 0x20, 0x62, 0x6F,
    0x6F, 0x74, 0x61, 0x62, 0x6C, 0x65, 0x2E, 0x0D, 0x0A, 0x50, 0x72, 0x65, 0x73, 0x73, 0x20, 0x61,
    0x20, 0x6B, 0x65, 0x79, 0x20, 0x74, 0x6F, 0x20, 0x72, 0x65, 0x73, 0x74, 0x61, 0x72, 0x74, 0x2E,
    0x0D, 0x0A, 0x00,
};


// ---- test hooks ----
std::mutex gHookLock;
// gCalls, gStubbed and the three results are read and changed only with gHookLock held.
std::vector<FormatWriterCall> gCalls;
bool gStubbed = false;
StatusCode gMbrResult = StatusCode::Success;
StatusCode gGptResult = StatusCode::Success;
StatusCode gFatResult = StatusCode::Success;

// The state of the write probe, guarded by gHookLock. failFrom is the number of writes let through
// before rc is returned; dry decides whether those writes are merely reported as successful or
// really go to the LUN.
struct WriteProbe
{
    bool dry = false;
    uint32_t failFrom = 0;
    StatusCode rc = StatusCode::Success;
    std::vector<FormatWrite> writes;
    bool keepBytes = false;
    // Start of a buffer owned by the caller. It is used for address comparison only and never read
    // through, so a write from it can be marked instead of copied.
    const uint8_t* shared = nullptr;
    uint32_t sharedLength = 0;
};
WriteProbe gProbe;
// Kept outside the mutex so that ordinary writes pay for one atomic load and no lock while no
// probe is set.
std::atomic<bool> gProbing{false};

// True when the probe answers the write (with rc) in place of the LUN.
bool probed(uint32_t lun, uint64_t lba, const DataBuffer& data, StatusCode& rc)
{
    if (!gProbing.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> g(gHookLock);
    // Recorded before the verdict, so a write that is made to fail appears in the list too.
    FormatWrite& w = gProbe.writes.emplace_back(FormatWrite{lun, lba, data.GetLength() / kSector, {}});
    if (gProbe.keepBytes) {
        const uint8_t* from = data.pData;
        // Holds only when the whole write lies inside the shared buffer; a write that reaches past
        // its end is copied like any other.
        w.fromShared = gProbe.shared != nullptr && from >= gProbe.shared &&
                       from + data.GetLength() <= gProbe.shared + gProbe.sharedLength;
        if (!w.fromShared)
            w.bytes.assign(from, from + data.GetLength());
    }
    // The current write is already counted. With failFrom 2, writes one and two pass and the third
    // finds size 3 > 2 and fails, as does every later one; failFrom 0 fails the first.
    if (gProbe.writes.size() > gProbe.failFrom) {
        rc = gProbe.rc;
        return true;
    }
    rc = StatusCode::Success;
    // Without dry, the caller ignores rc and carries on with the real write.
    return gProbe.dry;
}

// True, with the call recorded and its result, while the writers are stubbed.
bool recordCall(const char* writer, uint32_t lun, uint32_t os, const char* label, const StatusCode& stubbed,
                StatusCode& result)
{
    // The stubbed result comes in by reference, so its value is read here under the lock and not
    // at the call, where setFormatWriterResults could be changing it.
    std::lock_guard<std::mutex> g(gHookLock);
    if (!gStubbed)
        return false;
    gCalls.push_back({writer, lun, os, label != nullptr ? label : ""});
    result = stubbed;
    return true;
}

// ---- little helpers ----
void failure(const char* format, ...) __attribute__((format(printf, 1, 2)));
void failure(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    dbgVPrintf("AutoFormat", false, format, ap);
    va_end(ap);
}

// Stores the low byte first whatever the byte order of the processor, as MBR and FAT require:
// 0x1234 becomes 34 12. put32 does the same for four bytes.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

using Sector = std::array<uint8_t, kSector>;

// The buffer only points at the sector. WriteThroughCATMCopyBuffer puts the bytes in a pool block
// of its own, so the caller may change or drop the sector once this returns.
StatusCode writeSector(Sector& s, uint64_t lba, uint32_t lun)
{
    DataBuffer b{kSector, s.data()};
    return WriteThroughCATMCopyBuffer(b, lba, lun);
}

// The LUN's maximum LBA, from the lookup table's header; false for a LUN
// that does not exist.
bool maxLbaOf(uint32_t lun, uint64_t& maxLba)
{
    CATLookupTable& t = CATManager::GetInstance()->getCATLookupTable();
    // The order counts: the LUN count is asked for only once the pack is loaded and the table has
    // its record.
    if (!t.diskPackLoaded || t.record == nullptr || lun >= t.GetLunCount())
        return false;
    maxLba = t.GetMaxLBA(lun);
    return true;
}

// A layout of fixed size is refused on a LUN that ends inside it: the host's
// writes past the LUN's end would fail later.
StatusCode checkFits(const char* creator, uint32_t lun, uint64_t lastLba)
{
    uint64_t maxLba = 0;
    // Creators whose own maxLbaOf call failed come here with lastLba 0, to get this message and
    // InvalidLun from one place.
    if (!maxLbaOf(lun, maxLba)) {
        failure("%s: LUN %u does not exist\n", creator, lun);
        return StatusCode::InvalidLun;
    }
    // Both values are inclusive, so a partition that ends exactly on the LUN's last block fits.
    if (maxLba < lastLba) {
        failure("%s: partition does not fit the LUN (max LBA 0x%llx, partition end 0x%llx)\n", creator,
                static_cast<unsigned long long>(maxLba), static_cast<unsigned long long>(lastLba));
        return StatusCode::InternalError;
    }
    return StatusCode::Success;
}

// ---- MBR ----
struct MbrEntry
{
    uint8_t status, chsStart[3], type, chsEnd[3];
    uint32_t firstLba, blocks;
};

// Fills the first of the four 16-byte slots, 446 to 461, and leaves the other three as they are.
// Fields are stored one by one, so neither struct padding nor the processor's byte order reaches
// the disk. The mark at 510 makes the sector a valid MBR.
void putEntry(Sector& s, const MbrEntry& e)
{
    uint8_t* p = s.data() + 446;
    p[0] = e.status;
    std::memcpy(p + 1, e.chsStart, 3);
    p[4] = e.type;
    std::memcpy(p + 5, e.chsEnd, 3);
    put32(p + 8, e.firstLba);
    put32(p + 12, e.blocks);
    s[510] = 0x55;
    s[511] = 0xAA;
}

// Partition lengths in blocks. Counted from LBA 63, the small one ends at 0x7FFFD5A9, the large at
// 0xFFFFEA14, the 32 GB one at 0x03E823EF and the Linux one at 0xFFFFFF77; checkFits demands a
// maximum LBA at least that high.
constexpr uint32_t kSmallBlocks = 0x7FFFD56B;
constexpr uint32_t kLargeBlocks = 0xFFFFE9D6;
constexpr uint32_t k32GBlocks = 0x03E823B1;
constexpr uint32_t kLinuxBlocks = 0xFFFFFF39;

// Inclusive end of a partition starting at 63. The 64-bit start keeps the sum from wrapping even
// for counts close to 2^32.
uint64_t lastOf(uint32_t blocks) { return kPartitionStart + blocks - 1; }

// The code has to end before offset 440, where the disk signature is stored over whatever was
// copied.
Sector bootCodeMbr(uint32_t signature, const MbrEntry& e)
{
    Sector s{};
    std::memcpy(s.data(), kMbrBootCode, sizeof kMbrBootCode);
    put32(s.data() + 440, signature);
    putEntry(s, e);
    return s;
}

// ---- FAT32 ----
struct BootFields
{
    uint8_t jump[3];
    const char* oem;  // 8 bytes
    uint8_t sectorsPerCluster;
    uint16_t reserved;
    uint32_t hidden, total, fatSectors;
    uint8_t drive;
    uint32_t serial;
    const char* label;  // 11 bytes
    const uint8_t* code;
    size_t codeBytes;
};

// Fields left at zero matter as well: the 16-bit root entry count, total sectors and FAT size must
// be 0 on FAT32, which sends a reader to the 32-bit fields at 32 and 36. Constant here are two
// FATs, the root directory in cluster 2 and the FSInfo sector at 1, which the creators' placement
// of sectors relies on.
Sector bootSector(const BootFields& f)
{
    Sector s{};
    uint8_t* p = s.data();
    std::memcpy(p, f.jump, 3);
    std::memcpy(p + 3, f.oem, 8);
    put16(p + 11, kSector);
    p[13] = f.sectorsPerCluster;
    put16(p + 14, f.reserved);
    p[16] = 2;
    p[21] = 0xF8;
    put16(p + 24, 63);
    put16(p + 26, 255);
    // Blocks in front of the partition, normally its start LBA.
    put32(p + 28, f.hidden);
    put32(p + 32, f.total);
    put32(p + 36, f.fatSectors);
    put32(p + 44, 2);
    put16(p + 48, 1);
    put16(p + 50, 6);
    p[64] = f.drive;
    p[66] = 0x29;
    put32(p + 67, f.serial);
    std::memcpy(p + 71, f.label, 11);
    std::memcpy(p + 82, "FAT32   ", 8);
    // With no code given, the boot area stays zero.
    if (f.code != nullptr)
        std::memcpy(p + 90, f.code, f.codeBytes);
    p[510] = 0x55;
    p[511] = 0xAA;
    return s;
}

// The FSInfo sector. The search hint at 492 is 3 because cluster 2, the first of the data area,
// belongs to the root directory.
Sector fsInfo(uint32_t freeClusters)
{
    Sector s{};
    std::memcpy(s.data(), "RRaA", 4);
    std::memcpy(s.data() + 484, "rrAa", 4);
    put32(s.data() + 488, freeClusters);
    put32(s.data() + 492, 3);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// Entries 0 and 1 are reserved; entry 0 repeats the media byte 0xF8 of the boot sector. Entry 2
// ends the root directory's chain after one cluster. The other 125 entries of the sector are zero,
// meaning free.
Sector firstFat(uint32_t second)
{
    Sector s{};
    put32(s.data(), 0x0FFFFFF8);
    put32(s.data() + 4, second);
    put32(s.data() + 8, 0x0FFFFFFF);
    return s;
}

// A directory entry with attribute 0x08 is the volume label. The array reference makes the
// compiler insist on exactly 11 characters, so an ordinary terminated string of that length does
// not bind.
void labelEntry(uint8_t* e, const char (&name)[11], uint16_t time, uint16_t date)
{
    std::memcpy(e, name, 11);
    e[11] = 0x08;
    put16(e + 22, time);
    put16(e + 24, date);
}

// These numbers depend on each other. Small layout: 0x7FFFD56B blocks less 32 reserved and 2 *
// 262080 FAT sectors leave 2146948555, or 33546071 whole clusters of 64; one holds the root
// directory, so 33546070 (0x01FFDF56) are free. Changing one value means recomputing the rest,
// including whether a FAT, at 128 entries a sector, still covers all clusters.
struct Fat32Layout
{
    uint32_t partitionBlocks;
    uint32_t fatSectors;  // A
    uint32_t serial;
    uint32_t freeClusters;
};
constexpr Fat32Layout kSmallLayout{kSmallBlocks, 262080, 0x15EE0D17, 0x01FFDF56};
constexpr Fat32Layout kLargeLayout{kLargeBlocks, 524160, 0x1701291A, 0x03FFBFA9};

// Above the limit only the large layout is offered, so a LUN with a maximum LBA from 0xC0000000 to
// 0xFFFFEA13 is then refused by checkFits.
const Fat32Layout& layoutFor(uint64_t maxLba) { return maxLba <= kSmallLayoutMaxLba ? kSmallLayout : kLargeLayout; }

constexpr uint32_t k32GFatSectors = 15995;
constexpr uint32_t kMkDosFsFatSectors = 1048065;
constexpr uint32_t kReservedSectors = 32;
constexpr uint64_t kFirstFat = kPartitionStart + kReservedSectors;  // 95

// The text goes through "%s", so a percent sign in it is not taken as a format.
StatusCode writeOrSay(Sector& s, uint64_t lba, uint32_t lun, const char* message)
{
    const StatusCode rc = writeSector(s, lba, lun);
    if (rc != StatusCode::Success)
        failure("%s", message);
    return rc;
}

// The first FAT sector at 95 and at 95 + fatSectors.
StatusCode writeFats(uint32_t lun, uint32_t second, uint32_t fatSectors)
{
    // Only the first sector of each copy is written, the same bytes twice. The remaining FAT
    // sectors are not touched here; FormatFAT32 zeroes them beforehand.
    Sector fat = firstFat(second);
    StatusCode rc = writeOrSay(fat, kFirstFat, lun, "FormatFAT32: Error writing first FAT sector\n");
    if (rc == StatusCode::Success)
        rc = writeOrSay(fat, kFirstFat + fatSectors, lun, "FormatFAT32: Error writing second FAT sector\n");
    return rc;
}

std::string hex(uint64_t v)
{
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

std::string sizeText(uint64_t maxLba)
{
    std::ostringstream s;
    // The maximum LBA is the last block, hence the + 1: 0xFFFFFFFF gives 2^32 blocks of 512 bytes,
    // 2 TiB.
    SizeDumper((maxLba + 1) * kSector).dump(s, 2);
    return s.str();
}

void postEvent(const std::string& text)
{
    // Without an event log the text is dropped and the creator's result is unaffected.
    if (SystemState::GetInstance()->pEventLog != nullptr)
        SystemState::GetInstance()->pEventLog->PostEvent(text.c_str());
}

}  // namespace

StatusCode WriteThroughCATMCopyBuffer(DataBuffer& dataBuffer, uint64_t lba, uint32_t lun)
{
    OVU_ASSERT_OP(dataBuffer.GetLength(), <=, kMaxWrite);
    // The probe is asked before any global state is used, so a dry probe works even with no disk
    // pack loaded.
    if (StatusCode probe; probed(lun, lba, dataBuffer, probe))
        return probe;
    HostLbaTracker* cache = SystemState::GetInstance()->pHostLbaCacheTracker;
    if (cache == nullptr || cache->FormatMemPool == nullptr)
        return StatusCode::DiskPackNotLoaded;
    DataStore* block = cache->FormatMemPool->GetBlocks(1);
    {
        // The inner scope ends the window before the block is handed to the request.
        DataWindow window(*block, 0, dataBuffer.GetLength());
        window.Write(dataBuffer);
    }
    ClientRequest request;
    request.lba = lba;
    request.lun = lun;
    // Counted in sectors and rounded down, so callers must pass whole multiples of 512 bytes:
    // 262144 bytes give 512.
    request.length = dataBuffer.GetLength() / kSector;
    request.writeData = block;
    BitmapBlockUpdatesMonitor* monitor = BitmapBlockUpdatesMonitor::GetInstance();
    // The monitor sees the request before the write, and again afterwards through AllocBlockCheck,
    // which runs whether or not the write succeeded.
    monitor->PartitionsCheckAndAdjust(request);
    const StatusCode rc = CATManager::GetInstance()->LockAndWriteData(request);
    monitor->AllocBlockCheck(request);
    // A block the cache did not take goes back to the pool here.
    if (request.writeData != nullptr)
        request.writeData->DecRef();
    return rc;
}

// Writes the buffer count times, one copy right after the other, and stops at the first failure
// with the earlier copies left in place. A count of 0 succeeds without writing. The contents are
// not checked for being zero.
StatusCode RepeatWriteZeroUnit(DataBuffer& zeroUnit, uint32_t count, uint64_t lba, uint32_t lun)
{
    const uint64_t step = zeroUnit.GetLength() / kSector;
    for (uint32_t i = 0; i < count; ++i) {
        const StatusCode rc = WriteThroughCATMCopyBuffer(zeroUnit, lba + i * step, lun);
        if (rc != StatusCode::Success) {
            failure("RepeatWriteZeroUnit: Error writing Zeroes\n");
            return rc;
        }
    }
    return StatusCode::Success;
}

StatusCode CreatePartitionTable(uint32_t lun, bool protective)
{
    StatusCode result;
    if (recordCall("mbr", lun, 0, "", gMbrResult, result))
        return result;
    uint64_t maxLba = 0;
    if (!maxLbaOf(lun, maxLba))
        return checkFits("CreatePartitionTable", lun, 0);
    MbrEntry e{0x00, {0x01, 0x01, 0x00}, 0x0C, {0xFE, 0xFF, 0xFF}, uint32_t(kPartitionStart), kLargeBlocks};
    if (maxLba <= kSmallLayoutMaxLba)
        e.blocks = kSmallBlocks;
    // The protective entry starts at LBA 1, right after the MBR, with a fixed length not derived
    // from the LUN, so the fit check applies to the ordinary entry only. That check runs before
    // the first write, leaving a refused LUN unchanged.
    if (protective) {
        e.chsStart[0] = 0x00;
        e.type = 0xEE;
        e.firstLba = 1;
        e.blocks = 0xF7FFFFFF;
    } else if (const StatusCode fits = checkFits("CreatePartitionTable", lun, lastOf(e.blocks));
               fits != StatusCode::Success) {
        return fits;
    }
    // The time fills the upper 24 bits and the LUN is added in the cleared low byte, so LUNs 0 to
    // 255 formatted at the same moment still differ: time 0x12345678 on LUN 3 gives 0x12345603.
    const uint32_t signature = lun + (uint32_t(getTimebase()) & ~0xFFu);
    Sector mbr = bootCodeMbr(signature, e);
    // The zero sector first: the monitor drops the old model before it
    // parses the new table.
    Sector zero{};
    const StatusCode rc = writeSector(zero, 0, lun);
    if (rc != StatusCode::Success)
        return rc;
    return writeSector(mbr, 0, lun);
}

StatusCode CreatePartitionGPT(uint32_t lun, WhichOS os)
{
    StatusCode result;
    if (recordCall("gpt", lun, os, "", gGptResult, result))
        return result;
    uint64_t maxLba = 0;
    if (!maxLbaOf(lun, maxLba))
        return checkFits("CreatePartitionGPT", lun, 0);
    const Guid& type = os == WhichOS_Mac ? GptRecord::HfsPlusGuid : GptRecord::CommonDataGuid;
    // Blocks left free between the partition and the backup tables; 262144 are 128 MiB.
    const uint64_t reserve = os == WhichOS_Windows ? 262144 : os == WhichOS_Linux ? 8 : 0;
    const char* osText = os == WhichOS_Windows ? " Windows " : os == WhichOS_Linux ? " Linux " : " Mac ";
    constexpr uint64_t first = 40;
    // A LUN too small for one 8-block unit after the tables and the reserve
    // would get a partition that wraps round; refused before anything is written.
    if (maxLba < 33 + reserve + first + 8 - 1)
        return checkFits("CreatePartitionGPT", lun, 33 + reserve + first + 8 - 1);
    // From here on the LUN has lost its old MBR, even if a later step fails.
    StatusCode rc = CreatePartitionTable(lun, true);
    if (rc != StatusCode::Success) {
        failure("CreatePartitionGPT: Error from protective MBR creation\n");
        return rc;
    }
    Sector zero{};
    std::vector<uint8_t> entries(GptHeader::ExpectedNumRecords * sizeof(GptRecord), 0);
    // The 33 blocks at the end are for the backup array and header. Linux with maximum LBA 1003:
    // 1003 - 33 - 8 - 40 + 1 = 923, rounded down to 920, so the partition runs from 40 to 959.
    const uint64_t blocks = ((maxLba - 33 - reserve) - first + 1) & ~uint64_t(7);
    const uint64_t last = first + blocks - 1;
    const GptRecord record(type, LE64(first), LE64(last), u"ZENTA GPT PARTITION");
    rc = record.BuildGuidSector(entries.data(), static_cast<unsigned long>(entries.size()));
    if (rc != StatusCode::Success) {
        failure("CreatePartitionGPT: Error building GPT record sector\n");
        return rc;
    }
    // Built after the record is in the array, because a GPT header carries a checksum of all the
    // entries. The secondary header is then derived from this one.
    const GptHeader primary(LE64(maxLba), entries.data(), static_cast<unsigned long>(entries.size()));
    GptHeader secondary;
    secondary.ConstructSecondaryHeader(primary);

    DataBuffer array{uint32_t(entries.size()), entries.data()};
    Sector primarySector{}, secondarySector{};
    // The backup copy is mirrored: its array sits directly below the header, which takes the LUN's
    // last block.
    const uint64_t backupArray = maxLba - GptHeader::NumBlocksInTable;
    const char* message = nullptr;
    // Both old arrays are cleared before new headers or records go out. Each step from here runs
    // only while rc is Success, and each failing step sets message, so message is not null when it
    // is printed below.
    for (uint64_t lba = 2; lba < 2 + GptHeader::NumBlocksInTable && rc == StatusCode::Success; ++lba)
        if ((rc = writeSector(zero, lba, lun)) != StatusCode::Success)
            message = "CreatePartitionGPT: Error zeroing primary GPT\n";
    for (uint64_t lba = backupArray; lba < maxLba && rc == StatusCode::Success; ++lba)
        if ((rc = writeSector(zero, lba, lun)) != StatusCode::Success)
            message = "CreatePartitionGPT: Error zeroing secondary GPT\n";
    if (rc == StatusCode::Success && (rc = primary.BuildHeaderSector(primarySector.data(), kSector)) != StatusCode::Success)
        message = "CreatePartitionGPT: Error building GPT header sector\n";
    if (rc == StatusCode::Success && (rc = secondary.BuildHeaderSector(secondarySector.data(), kSector)) != StatusCode::Success)
        message = "CreatePartitionGPT: Error building GPT header sector\n";
    if (rc == StatusCode::Success && (rc = writeSector(primarySector, 1, lun)) != StatusCode::Success)
        message = "CreatePartitionGPT: Error writing primary GPT header\n";
    if (rc == StatusCode::Success && (rc = WriteThroughCATMCopyBuffer(array, 2, lun)) != StatusCode::Success)
        message = "CreatePartitionGPT: Error writing primary GPT record\n";
    if (rc == StatusCode::Success && (rc = writeSector(secondarySector, maxLba, lun)) != StatusCode::Success)
        message = "CreatePartitionGPT: Error writing secondary GPT header\n";
    if (rc == StatusCode::Success && (rc = WriteThroughCATMCopyBuffer(array, backupArray, lun)) != StatusCode::Success)
        message = "CreatePartitionGPT: Error writing secondary GPT record\n";
    if (rc != StatusCode::Success) {
        failure("%s", message);
        // Only failures of the steps above post an event; the earlier returns just log.
        postEvent("Creation of GPT partition FAILED with max LBA = 0x" + hex(maxLba) + " (~" + sizeText(maxLba) + ")");
        return rc;
    }
    postEvent(std::string("Creation of") + osText + "GPT partition SUCCESSFUL with max LBA = 0x" + hex(maxLba) +
              " (~" + sizeText(maxLba) + "), start = 0x" + hex(first) + ", end = 0x" + hex(last));
    return StatusCode::Success;
}

StatusCode FormatFAT32(uint32_t lun, DataBuffer& zero, const char* label)
{
    StatusCode result;
    if (recordCall("fat32", lun, 0, label, gFatResult, result))
        return result;
    // An empty buffer would divide by zero below, and a larger one would fail the assertion in
    // WriteThroughCATMCopyBuffer.
    OVU_ASSERT(zero.GetLength() != 0 && zero.GetLength() % kSector == 0 && zero.GetLength() <= kMaxWrite);
    uint64_t maxLba = 0;
    if (!maxLbaOf(lun, maxLba))
        return checkFits("FormatFAT32", lun, 0);
    const Fat32Layout& layout = layoutFor(maxLba);
    StatusCode rc = checkFits("FormatFAT32", lun, lastOf(layout.partitionBlocks));
    if (rc != StatusCode::Success)
        return rc;
    const uint32_t a = layout.fatSectors;
    const uint32_t z = zero.GetLength() / kSector;
    // Covers the reserved sectors and both FATs. Small layout with a 512-sector buffer: 524192 =
    // 416 + 1023 * 512, so 416 single sectors go to LBA 63 to 478 and 1023 buffers to 479 to
    // 524254. The root directory follows at 524255.
    const uint32_t c = kReservedSectors + 2 * a;

    // The remainder in single sectors, then whole zero buffers.
    DataBuffer one{kSector, zero.pData};
    if ((rc = RepeatWriteZeroUnit(one, c % z, kPartitionStart, lun)) != StatusCode::Success) {
        failure("FormatFAT32: Error zeroing beginning of FAT32 fs with sector writes\n");
        return rc;
    }
    if ((rc = RepeatWriteZeroUnit(zero, c / z, kPartitionStart + c % z, lun)) != StatusCode::Success) {
        failure("FormatFAT32: Error zeroing out first copy of FAT using zero buffer sector\n");
        return rc;
    }
    if ((rc = writeFats(lun, 0x0FFFFFFF, a)) != StatusCode::Success)
        return rc;

    // A whole cluster of 64 sectors, so that the zeros behind the label entry end the directory
    // whatever the LUN held before.
    std::vector<uint8_t> root(64 * kSector, 0);
    char name[11];
    std::memset(name, ' ', sizeof name);
    // Padded with blanks to 11 characters and cut there: "DATA" gets seven blanks. A null label
    // yields an entry of blanks only.
    if (label != nullptr)
        std::memcpy(name, label, strnlen(label, sizeof name));
    labelEntry(root.data(), name, 0x5512, 0x3683);
    DataBuffer rootBuffer{uint32_t(root.size()), root.data()};
    if ((rc = WriteThroughCATMCopyBuffer(rootBuffer, kFirstFat + 2 * uint64_t(a), lun)) != StatusCode::Success) {
        failure("FormatFAT32: Error writing first cluster\n");
        return rc;
    }
    // Written after the FATs and the root directory. The zeroing above has already erased the old
    // boot sector, so a format that fails before this point leaves none that a host could mount.
    // The boot sector says "NO NAME" whatever the label; the label itself is in the root
    // directory.
    Sector boot = bootSector({{0xEB, 0x5A, 0x90}, "MSWIN4.1", 64, kReservedSectors, uint32_t(kPartitionStart),
                              layout.partitionBlocks, a, 0x80, layout.serial, "NO NAME    ", nullptr, 0});
    if ((rc = writeOrSay(boot, kPartitionStart, lun, "FormatFAT32: Error writing first sector\n")) != StatusCode::Success)
        return rc;
    // The file system is usable without it: a host recounts the free space.
    Sector info = fsInfo(layout.freeClusters);
    (void)writeOrSay(info, kPartitionStart + 1, lun, "FormatFAT32: Error writing second sector ... CONTINUING ANYWAY!\n");
    return StatusCode::Success;
}

StatusCode Create32GPartitionTable(uint32_t lun)
{
    const StatusCode fits = checkFits("Create32GPartitionTable", lun, lastOf(k32GBlocks));
    if (fits != StatusCode::Success)
        return fits;
    // The signature is fixed, so every LUN given this table carries the same one. Unlike
    // CreatePartitionTable, this writes no zero sector first and does not consult the stub.
    Sector mbr = bootCodeMbr(0x9E7CE04B, {0x00, {0x01, 0x01, 0x00}, 0x0C, {0xFE, 0xFF, 0xFF},
                                          uint32_t(kPartitionStart), k32GBlocks});
    return writeSector(mbr, 0, lun);
}

// Writes five sectors: boot sector, FSInfo, the first of each FAT and the first of the root
// directory, at 95 + 2 * 15995 = 32085. Nothing is zeroed, so the rest of the FATs and of the root
// cluster keeps what the LUN held. A failed FSInfo write ends the call here, whereas FormatFAT32
// goes on.
StatusCode Create32GFat32Image(uint32_t lun)
{
    StatusCode rc = checkFits("Create32GFat32Image", lun, lastOf(k32GBlocks));
    if (rc != StatusCode::Success)
        return rc;
    // 32 reserved sectors, where the FATs and the root directory are placed.
    Sector boot = bootSector({{0xEB, 0x58, 0x90}, "MSDOS5.0", 32, kReservedSectors, uint32_t(kPartitionStart),
                              k32GBlocks, k32GFatSectors, 0x80, 0x4CF02E81, "NO NAME    ", kLoaderBootCode,
                              sizeof kLoaderBootCode});
    if ((rc = writeOrSay(boot, kPartitionStart, lun, "FormatFAT32: Error writing first sector\n")) != StatusCode::Success)
        return rc;
    Sector info = fsInfo(0x001F3D33);
    if ((rc = writeOrSay(info, kPartitionStart + 1, lun, "FormatFAT32: Error writing second sector\n")) !=
        StatusCode::Success)
        return rc;
    if ((rc = writeFats(lun, 0xFFFFFFFF, k32GFatSectors)) != StatusCode::Success)
        return rc;
    Sector root{};
    labelEntry(root.data(), {'N', 'E', 'W', ' ', 'V', 'O', 'L', 'U', 'M', 'E', ' '}, 0x798C, 0x3701);
    return writeOrSay(root, kFirstFat + 2 * k32GFatSectors, lun, "FormatFAT32: Error writing first cluster\n");
}

StatusCode CreateLinuxPartitionTable(uint32_t lun)
{
    const StatusCode fits = checkFits("CreateLinuxPartitionTable", lun, lastOf(kLinuxBlocks));
    if (fits != StatusCode::Success)
        return fits;
    // No boot code and no disk signature; only the entry and the end mark are set.
    Sector mbr{};
    putEntry(mbr, {0x00, {0x01, 0x01, 0x00}, 0x0B, {0xFE, 0xFF, 0xFF}, uint32_t(kPartitionStart), kLinuxBlocks});
    return writeSector(mbr, 0, lun);
}

StatusCode CreateMkDosFsImage(uint32_t lun)
{
    StatusCode rc = checkFits("CreateMkDosFsImage", lun, lastOf(kLinuxBlocks));
    if (rc != StatusCode::Success)
        return rc;
    // Records 0 hidden sectors although the partition starts at 63, and a total one block below
    // the partition's 0xFFFFFF39. Besides this sector only the first sector of each FAT is
    // written, at 95 and 1048160; FSInfo and root directory are left alone.
    Sector boot = bootSector({{0xEB, 0x58, 0x90}, "mkdosfs\0", 32, kReservedSectors, 0, 0xFFFFFF38,
                              kMkDosFsFatSectors, 0x00, 0x46308452, "           ", kNotBootableCode,
                              sizeof kNotBootableCode});
    if ((rc = writeOrSay(boot, kPartitionStart, lun, "FormatFAT32: Error writing first sector\n")) != StatusCode::Success)
        return rc;
    return writeFats(lun, 0xFFFFFFFF, kMkDosFsFatSectors);
}

std::vector<FormatWriterCall> formatWriterCalls()
{
    // Returns a copy made under the lock, so the caller can go through it while writers keep
    // recording.
    std::lock_guard<std::mutex> g(gHookLock);
    return gCalls;
}

// From here until clearFormatWriterResults, CreatePartitionTable, CreatePartitionGPT and
// FormatFAT32 return these results at once and write nothing. The list of calls starts empty
// again.
void setFormatWriterResults(StatusCode mbr, StatusCode gpt, StatusCode fat32)
{
    std::lock_guard<std::mutex> g(gHookLock);
    gStubbed = true;
    gMbrResult = mbr;
    gGptResult = gpt;
    gFatResult = fat32;
    gCalls.clear();
}

void clearFormatWriterResults()
{
    std::lock_guard<std::mutex> g(gHookLock);
    gStubbed = false;
    gCalls.clear();
}

void setFormatWriteProbe(uint32_t failFrom, StatusCode rc, bool dry)
{
    std::lock_guard<std::mutex> g(gHookLock);
    gProbe.dry = dry;
    gProbe.failFrom = failFrom;
    gProbe.rc = rc;
    gProbe.writes.clear();
    // Byte keeping is switched off by each new probe, so keepFormatWriteBytes has to be called
    // after this function.
    gProbe.keepBytes = false;
    gProbe.shared = nullptr;
    // Set last and still under the lock: a writer that sees the flag must take the mutex first and
    // so finds the probe completely set up.
    gProbing.store(true);
}

void keepFormatWriteBytes(const DataBuffer& shared)
{
    std::lock_guard<std::mutex> g(gHookLock);
    gProbe.keepBytes = true;
    // Only the address is kept; ownership stays with the caller. With a null pData no write counts
    // as shared, and all bytes are copied.
    gProbe.shared = shared.pData;
    gProbe.sharedLength = shared.GetLength();
}

std::vector<FormatWrite> formatWrites()
{
    std::lock_guard<std::mutex> g(gHookLock);
    return gProbe.writes;
}

// Discards the recorded writes, so formatWrites has to be called before this.
void clearFormatWriteProbe()
{
    std::lock_guard<std::mutex> g(gHookLock);
    gProbing.store(false);
    gProbe.writes.clear();
    gProbe.keepBytes = false;
    gProbe.shared = nullptr;
}
