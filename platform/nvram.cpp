/*
 * Maps the two named battery-backed regions into NVRamRegions, settles the header at the start of
 * each and turns buffer ids into addresses. nvram::Initialize drives the start-up: it maps through
 * NVRAMInitialize, then for each mapped region clears it, keeps a signed header and tops up its
 * directory, or builds a new header from npi. Lookups go through findEntry, which reads the
 * directory in the region itself, so nothing about buffers is cached. TakeUpNvramRecord sits on
 * top and prepares a record inside one buffer. Initialize has to run before any lookup, since the
 * region count stays 0 until then.
 */
#include "platform/nvram.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <ios>
#include <ostream>

#include "include/SystemState.h"
#include "util/Assert.h"
#include "util/Trace.h"

Trace NVTraceVRBHFlow("nvram", "vrbh", "flow", false);
Trace NVTraceVRBMFlow("nvram", "vrbm", "flow", false);
Trace NVTraceVRBLFlow("nvram", "vrbl", "flow", false);
Trace NVTraceAllInfo("nvram", "info", "flow", true);
Trace NVTraceErrorFlow("nvram", "error", "flow", true);

NVRamRegion NVRamRegions[NVRAM_REGIONS];

// Row order and sizes decide the offsets in a newly built header. Region 0 comes out as 0x40,
// 0x1700240, 0x1780440 and 0x1783450, ending at 0x17834E0; region 1 ends at 0x3FFC50. A header
// that is already signed keeps its old offsets and sizes, so changing a row here does not move or
// resize a buffer it already lists.
const NVRAMPartitionInfo npi[NVRAM_REGIONS][NVRAM_DIRECTORY_ENTRIES] = {
    {{NVRAM_ID_WJ_PRIMARY, 0x1700200}, {NVRAM_ID_J1_HEADER_NORMAL, 0x80200}, {NVRAM_ID_UNREADABLE_LINES, 0x3010},
     {NVRAM_ID_MISSED_WRITES, 0x90}},
    {{NVRAM_ID_J2_JOURNAL, 0x2FAA00}, {NVRAM_ID_WJ_SECONDARY, 0x100000}, {NVRAM_ID_J1_HEADER_SAFE, 0x4A00},
     {NVRAM_ID_STRIPE_LINES, 0x810}},
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
    {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
};

namespace {

// Start-up messages go to the default error trace, prefixed with where they come from.
constexpr const char* kSource = "nvram";
// The format has to be a string literal, because it is pasted onto the "%s:%u " prefix; the ##
// drops the comma when there are no further arguments.
#define NV_START_TRACE(format, ...) \
    tracef(defaultTraceErrorFlow, "%s:%u " format, kSource, static_cast<unsigned>(__LINE__), ##__VA_ARGS__)

const char* const kRegionNames[2] = {"/nvramDRAMSim", "/nvramPSRAM"};
constexpr int kSdOptions = 1;
constexpr MMU_ATTR kSdAttributes = 0x1DB;

void plainFill(unsigned char* start, unsigned long length, unsigned char value) { std::memset(start, value, length); }

// Never null: SetNVRAMFillFunction stores plainFill in place of null, so fill can call it without
// a check.
std::atomic<NVRAMFillFunction> gFill{plainFill};

void fill(unsigned char* start, unsigned long length, unsigned char value)
{
    gFill.load(std::memory_order_acquire)(start, length, value);
}

// The region's first word as the memory holds it now, not as the compiler remembers it.
uint32_t firstWord(const unsigned char* start)
{
    const uint32_t raw = *reinterpret_cast<const volatile uint32_t*>(start);
    // Stored words are little-endian, so a big-endian host swaps them to get the number that was
    // written.
    if constexpr (std::endian::native == std::endian::big)
        return __builtin_bswap32(raw);
    return raw;
}

// The platform's reason for a region that did not open.
const char* regionError(int err)
{
    switch (err) {
    case S_sdLib_NOT_FOUND: return "no such shared-data region";
    case S_sdLib_INVALID_SIZE: return "bad region size";
    case S_sdLib_MAP_FAILED: return "cannot map the region";
    default: return std::strerror(err);
    }
}

const NVRAMRegionHeader* headerOf(const unsigned char* start)
{
    return reinterpret_cast<const NVRAMRegionHeader*>(start);
}

} // namespace

NVRAMFillFunction SetNVRAMFillFunction(NVRAMFillFunction f)
{
    return gFill.exchange(f ? f : plainFill, std::memory_order_acq_rel);
}

int NVRAMInitialize(std::string* why)
{
    // Rows 2 and 3 stay zero after this, which is how the rest of the code knows they are
    // unmapped.
    std::memset(NVRamRegions, 0, sizeof NVRamRegions);
    for (unsigned r = 0; r < 2; ++r) {
        void* start = nullptr;
        // Mode 0: only the kernel's own region, never a new empty one.
        SD_ID id = sdOpen(kRegionNames[r], kSdOptions, 0, 0, 0, kSdAttributes, &start);
        // Read before sdInfoGet runs, which may set errno itself and hide why the open failed.
        const int openError = errnoGet();
        NVRamRegions[r].id = id;
        NVRamRegions[r].start = id ? static_cast<unsigned char*>(start) : nullptr;
        SD_DESC desc;
        if (sdInfoGet(id, &desc) != OK) {
            // With a null id the open is what failed, so its saved errno is reported; otherwise
            // the errno of sdInfoGet is.
            if (why)
                *why = std::string(kRegionNames[r]) + ": " + regionError(id ? errnoGet() : openError);
            return -1;
        }
        NVRamRegions[r].size = desc.size;
    }
    return 0;
}

// Once the rows are zero GetNVRAMRegionStart gives null, so lookups by id fail as well, although
// nvram's own region count is not reset. Pointers handed out earlier are not tracked here.
void NVRAMShutdown()
{
    // The regions belong to the kernel and must outlive us: deleting them here
    // would take the journals with them. Only our view of them goes.
    for (NVRamRegion& r : NVRamRegions)
        if (r.start)
            r = NVRamRegion{};
}

unsigned char* GetNVRAMRegionStart(unsigned long region)
{
    return region < NVRAM_REGIONS ? NVRamRegions[region].start : nullptr;
}

unsigned long GetNVRAMRegionSize(unsigned long region)
{
    return region < NVRAM_REGIONS ? NVRamRegions[region].size : 0;
}

// Leaves the regions without headers. The next nvram::Initialize finds a first word of 0, which is
// neither the signature nor the wiped pattern, and builds new ones.
void WipeNvram()
{
    for (unsigned long r = 0; r < NVRAM_REGIONS; ++r) {
        unsigned char* start = GetNVRAMRegionStart(r);
        if (!start)
            continue;
        NV_START_TRACE("NVRAM being cleared for region %lu\n", r);
        fill(start, GetNVRAMRegionSize(r), 0);
        if (firstWord(start) != 0) {
            NV_START_TRACE("NVRAM Initialize: ERROR: Clearing NVRAM FAILED - rebooting\n");
            SystemState::GetInstance()->Reboot("Wiping NVRAM FAILED");
            // Reached only if Reboot returns.
            reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, "WipeNvram", "false");
        }
    }
}

nvram* nvram::GetInstance()
{
    // Built on the first call; its destructor drops the mappings at process exit.
    static nvram instance;
    return &instance;
}

nvram::~nvram() { NVRAMShutdown(); }

void nvram::BuildHeader(unsigned char* start, unsigned long size,
                        const NVRAMPartitionInfo rows[NVRAM_DIRECTORY_ENTRIES])
{
    NVRAMRegionHeader h;
    std::memset(&h, 0, sizeof h);
    h.format = NVRAM_REGION_FORMAT;
    h.regionSize = static_cast<uint32_t>(size);
    h.reserved = 0;
    // An id of 0 in the first row gives a signed header with an empty directory.
    if (rows[0].id != 0) {
        uint32_t offset = sizeof(NVRAMRegionHeader);
        for (unsigned k = 0;; ++k) {
            // Rounds up to a multiple of 4, so 0x91 becomes 0x94. The sum is made in 64 bits so
            // that adding 3 cannot wrap.
            const uint32_t rounded = static_cast<uint32_t>((static_cast<uint64_t>(rows[k].size) + 3) & ~3ull);
            h.entries[k].id = rows[k].id;
            h.entries[k].offset = offset;
            h.entries[k].size = rounded;
            // Buffers lie back to back after the 64-byte header. The running offset is not
            // compared with the region size here; findEntry turns away an entry that reaches past
            // the end.
            offset += rounded;
            if (k + 1 >= NVRAM_DIRECTORY_ENTRIES || rows[k + 1].id == 0)
                break;
        }
    }
    // Everything but the signature first: a header cut short by a power loss
    // carries no signature and is built again at the next start.
    std::memcpy(start, &h, sizeof h);
    // Keeps the compiler from moving the signature store ahead of the header copy or folding the
    // two together. The copy itself carries signature 0, so the region does not count as signed
    // before the last store.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    LE32 signature = NVRAM_REGION_SIGNATURE;
    std::memcpy(start, &signature, sizeof signature);
}

void nvram::AddMissingEntries(unsigned char* start, unsigned long size,
                              const NVRAMPartitionInfo rows[NVRAM_DIRECTORY_ENTRIES])
{
    NVRAMRegionHeader* h = reinterpret_cast<NVRAMRegionHeader*>(start);
    // The directory is scanned again for each row, because the row before may have just taken a
    // free entry and moved the end.
    for (unsigned k = 0; k < NVRAM_DIRECTORY_ENTRIES && rows[k].id != 0; ++k) {
        uint64_t end = sizeof(NVRAMRegionHeader);
        NVRAMDirectoryEntry* free = nullptr;
        bool listed = false;
        for (NVRAMDirectoryEntry& e : h->entries) {
            if (e.id.get() == 0) {
                if (!free)
                    free = &e;
                continue;
            }
            listed = listed || e.id.get() == rows[k].id;
            // The new buffer goes after the highest end found, whatever order the entries are in.
            // The 64-bit sum keeps a damaged offset and size from wrapping to a small number.
            end = std::max<uint64_t>(end, uint64_t(e.offset.get()) + e.size.get());
        }
        const uint32_t rounded = static_cast<uint32_t>((static_cast<uint64_t>(rows[k].size) + 3) & ~3ull);
        // A row that finds no free entry or no room is skipped without a trace, and GetBuffer then
        // returns null for its id. Ending exactly at the region's end is allowed: with the first
        // three buffers of region 0 listed, the fourth goes to 0x1783450 and needs a region of at
        // least 0x17834E0 bytes.
        if (listed || !free || end + rounded > size)
            continue;
        // Zeroed before the entry is published, so that whoever looks the id up never finds
        // leftover bytes in the buffer.
        fill(start + end, rounded, 0);
        // The id last: an entry cut short by a power loss stays unused.
        free->offset = static_cast<uint32_t>(end);
        free->size = rounded;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        free->id = rows[k].id;
        NV_START_TRACE("NVRAM buffer 0x%X added at offset 0x%llX\n", unsigned(rows[k].id),
                       static_cast<unsigned long long>(end));
    }
}

StatusCode nvram::Initialize(bool clear)
{
    m_failure.clear();
    if (NVRAMInitialize(&m_failure) != 0)
        return StatusCode::InitFailed;

    m_regionCount = 0;
    for (unsigned long r = 0; r < NVRAM_REGIONS; ++r) {
        unsigned char* start = GetNVRAMRegionStart(r);
        if (!start)
            continue;
        ++m_regionCount;
        const unsigned long size = GetNVRAMRegionSize(r);
        if (size < sizeof(NVRAMRegionHeader)) {
            NV_START_TRACE("NVRAM region %lu holds %lu bytes, too few for its header\n", r, size);
            // The index is clamped because kRegionNames has just two names.
            m_failure = std::string(kRegionNames[r < 2 ? r : 0]) + ": " + std::to_string(size) +
                        " bytes, too few for its header";
            return StatusCode::InitFailed;
        }

        if (clear) {
            NV_START_TRACE("Cleardisk invoked - NVRAM being cleared for region %lu\n", r);
            fill(start, size, 0);
            if (firstWord(start) != 0) {
                NV_START_TRACE("NVRAM Initialize: ERROR: Clearing NVRAM FAILED - rebooting\n");
                SystemState::GetInstance()->Reboot("Clearing NVRAM FAILED");
                reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, "Initialize", "false");
            }
            // The test above read one word; this goes over the whole region and fills it again if
            // a byte differs. The result is not used, as the header is built either way.
            checkRangeForValue(start, size, 0);
            BuildHeader(start, size, npi[r]);
            continue;
        }

        const uint32_t signature = firstWord(start);
        if (signature == NVRAM_REGION_SIGNATURE) {
            // The journals' buffers are where the directory says.
            AddMissingEntries(start, size, npi[r]);
            continue;
        }
        if (signature == NVRAM_WIPED_PATTERN) {
            // Logs the first byte that is not 0x55, if there is one, and then sets the whole
            // region to 0x55.
            checkRangeForValue(start, size, 0x55);
            NV_START_TRACE("NVRAM was wiped, initializing region %lu\n", r);
        } else {
            NV_START_TRACE("NVRAM region sig CORRUPT for region %lu, got sig = 0x%X, expected = 0x%X\n", r,
                           signature, NVRAM_REGION_SIGNATURE);
        }
        // Rewrites just the 64 header bytes. The buffers keep what they held, 0x55 after a wipe or
        // old data under a bad signature, so their users must check their own contents, as
        // TakeUpNvramRecord does.
        BuildHeader(start, size, npi[r]);
    }
    return StatusCode::Success;
}

const NVRAMDirectoryEntry* nvram::findEntry(unsigned long id, unsigned long& region) const
{
    // Id 0 marks an unused entry, so a search for it would match an empty slot.
    if (m_regionCount == 0 || id == 0)
        return nullptr;
    const NVRAMDirectoryEntry* found = nullptr;
    // Using the count as an upper index works because regions 0 and 1 are either both mapped or
    // Initialize has failed.
    for (unsigned long r = 0; r < m_regionCount && r < NVRAM_REGIONS; ++r) {
        const unsigned char* start = GetNVRAMRegionStart(r);
        if (!start)
            continue;
        const NVRAMRegionHeader* h = headerOf(start);
        for (const NVRAMDirectoryEntry& e : h->entries) {
            if (e.id.get() == id) {
                // The scan does not stop at a match, so with a duplicated id the last one wins. If
                // that one fails the bounds check below, an earlier one is not tried.
                found = &e;
                region = r;
            }
        }
    }
    if (!found)
        return nullptr;

    // A good signature vouches for the header, not for what it points at: a
    // buffer handed out past the region's end would let a journal write over
    // whatever lies behind it.
    const uint64_t offset = found->offset.get();
    const uint64_t size = found->size.get();
    const uint64_t regionSize = GetNVRAMRegionSize(region);
    // An offset below 64 would overlap the header. A buffer may end exactly at the region's end,
    // and the 64-bit sum cannot wrap.
    if (offset < sizeof(NVRAMRegionHeader) || offset + size > regionSize) {
        if (Trace::IsEnabled() && NVTraceErrorFlow.IsTracing())
            tracef(NVTraceErrorFlow,
                   "NVRAM: buffer 0x%lX of region %lu lies outside it: offset 0x%llX, size 0x%llX, region size "
                   "0x%llX\n",
                   id, region, static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(regionSize));
        return nullptr;
    }
    return found;
}

unsigned char* nvram::GetBuffer(unsigned long id)
{
    unsigned long region = 0;
    const NVRAMDirectoryEntry* e = findEntry(id, region);
    return e ? GetNVRAMRegionStart(region) + e->offset.get() : nullptr;
}

unsigned long nvram::GetBufferSize(unsigned long id)
{
    unsigned long region = 0;
    const NVRAMDirectoryEntry* e = findEntry(id, region);
    return e ? e->size.get() : 0;
}

bool nvram::checkRangeForValue(unsigned char* start, unsigned long length, unsigned char value) const
{
    for (unsigned long i = 0; i < length; ++i) {
        if (start[i] == value)
            continue;
        if (Trace::IsEnabled() && NVTraceAllInfo.IsTracing())
            NVTraceAllInfo << "NVRAM: detected NVRAM wipe failure at 0x" << std::hex
                           << reinterpret_cast<uintptr_t>(start + i) << std::dec << " read ["
                           << static_cast<char>(start[i]) << "] expected " << static_cast<char>(value)
                           << std::endl;
        // The refill is not read back, so false means that the range did differ, not that it still
        // does.
        fill(start, length, value);
        return false;
    }
    return true;
}

unsigned char* TakeUpNvramRecord(uint32_t id, uint32_t bytes, uint32_t signature, uint32_t version, uint32_t slots,
                                 size_t slotBytes, uint64_t pack, bool fresh)
{
    nvram* nv = nvram::GetInstance();
    unsigned char* buffer = nv->GetBuffer(id);
    // The caller must pass bytes large enough for the 16-byte header and all slots; slots *
    // slotBytes is not checked against it here. A listed buffer larger than asked for is accepted.
    if (buffer == nullptr || nv->GetBufferSize(id) < bytes)
        return nullptr;
    auto* h = reinterpret_cast<NvramRecordHeader*>(buffer);
    unsigned char* first = buffer + sizeof(NvramRecordHeader);
    // Version 1 with 64 slots gives 0x00010040. The slot count has to stay below 0x10000 or it
    // would spill into the version.
    const uint32_t layout = version << 16 | slots;
    const uint32_t pack0 = static_cast<uint32_t>(pack);
    const uint32_t pack1 = static_cast<uint32_t>(pack >> 32);
    if (fresh || LoadNvramWord(h->signature) != signature || LoadNvramWord(h->layout) != layout ||
        LoadNvramWord(h->packId[0]) != pack0 || LoadNvramWord(h->packId[1]) != pack1) {
        // Everything but the signature first: a layout cut short is laid out again.
        StoreNvramWord(h->signature, 0);
        // Clears the first word of each slot and leaves the rest of its bytes as they were. The
        // signature is already 0 by now, so a power cut in this loop leads to a new layout and not
        // to a half-cleared record that looks good.
        for (uint32_t i = 0; i < slots; ++i)
            StoreNvramWord(*reinterpret_cast<LE32*>(first + i * slotBytes), 0);
        StoreNvramWord(h->layout, layout);
        StoreNvramWord(h->packId[0], pack0);
        StoreNvramWord(h->packId[1], pack1);
        StoreNvramWord(h->signature, signature);
    }
    return first;
}
