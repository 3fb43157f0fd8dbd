// Named shared-data regions: files under <root>/nvram/ mapped MAP_SHARED at a
// fixed low address that a small table under <root>/kernel/regions keeps per
// name, so that a region comes back at the same address after a restart.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "sim/SimControl.h"
#include "sim/SimInternal.h"

struct ovuSharedData {
    static constexpr uint32_t kMagic = 0x53445231;  // "SDR1"
    std::atomic<uint32_t> magic{kMagic};
    std::string name;
    uintptr_t addr = 0;
    size_t size = 0;
    size_t mapLen = 0;
    int fd = -1;
    int options = 0;
    int64_t physAddr = 0;
    MMU_ATTR attr = 0;
    int clients = 0;
};

namespace {

// Regions live in [kRegionBase, kRegionLimit), below the low arena in every build.
constexpr uintptr_t kRegionBase = 0x10000000;
constexpr uintptr_t kRegionLimit = 0x60000000;
constexpr size_t kSlotGrain = 2u << 20;
constexpr size_t kMaxName = 63;

struct Slot {
    uintptr_t addr;
    size_t capacity;
};

struct Regions {
    std::mutex m;
    std::map<std::string, Slot> table;          // persistent, per root
    std::map<std::string, ovuSharedData*> open;  // mapped in this process
};

Regions& regs()
{
    static Regions* r = new Regions;
    return *r;
}

size_t roundUp(size_t n, size_t g) { return (n + g - 1) / g * g; }

// Region name -> file name: letters, digits, '_' and '-' stay; every other byte
// becomes %XX, so no name can reach outside nvram/ and two names never share a file.
bool encodeName(const char* name, std::string& out)
{
    if (!name || !*name || strlen(name) > kMaxName) return false;
    out.clear();
    const char* p = name;
    if (*p == '/') ++p;  // the usual leading slash of a public name
    if (!*p) return false;
    for (; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (isalnum(c) || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return true;
}

std::string tablePath() { return sim::root() + "/kernel/regions"; }

std::string filePath(const std::string& enc) { return sim::root() + "/nvram/" + enc + ".region"; }

void loadTable(Regions& r)
{
    r.table.clear();
    std::string data;
    if (!sim::readFile(tablePath(), data)) return;
    std::istringstream in(data);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long addr = 0, cap = 0;
        char name[kMaxName * 3 + 2];
        if (sscanf(line.c_str(), "%lx %lx %190s", &addr, &cap, name) != 3) continue;
        // Compared without adding, so that a size near the top of the range cannot wrap past the limit.
        if (addr < kRegionBase || addr >= kRegionLimit || cap == 0 || cap > kRegionLimit - addr ||
            addr % kSlotGrain)
            continue;
        r.table[name] = Slot{addr, cap};
    }
}

bool saveTable(Regions& r)
{
    std::string out;
    char line[256];
    for (auto& [enc, s] : r.table) {
        snprintf(line, sizeof line, "%#010lx %#lx %s\n", static_cast<unsigned long>(s.addr),
                 static_cast<unsigned long>(s.capacity), enc.c_str());
        out += line;
    }
    return sim::writeFileAtomic(tablePath(), out);
}

// First gap of the table that holds capacity bytes.
bool allocateSlot(Regions& r, size_t capacity, uintptr_t& addr)
{
    std::vector<Slot> slots;
    for (auto& [n, s] : r.table) slots.push_back(s);
    std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.addr < b.addr; });
    uintptr_t at = kRegionBase;
    for (const Slot& s : slots) {
        if (s.addr >= at + capacity) break;
        at = std::max(at, s.addr + s.capacity);
    }
    if (at + capacity > kRegionLimit) return false;
    addr = at;
    return true;
}

bool validRegion(SD_ID id)
{
    if (!id || id->magic.load(std::memory_order_acquire) != ovuSharedData::kMagic) {
        errno = S_objLib_OBJ_ID_ERROR;
        return false;
    }
    return true;
}

bool fillFile(int fd, size_t size, uint8_t value)
{
    std::vector<uint8_t> buf(1u << 20, value);
    size_t done = 0;
    while (done < size) {
        size_t n = std::min(buf.size(), size - done);
        ssize_t w = pwrite(fd, buf.data(), n, static_cast<off_t>(done));
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

namespace sim {

void regionsStart()
{
    std::lock_guard<std::mutex> g(regs().m);
    loadTable(regs());
}

void regionsStop()
{
    std::lock_guard<std::mutex> g(regs().m);
    for (auto& [n, r] : regs().open) {
        munmap(reinterpret_cast<void*>(r->addr), r->mapLen);
        close(r->fd);
        r->magic.store(0);
        delete r;
    }
    regs().open.clear();
    regs().table.clear();
}

// The region's backing file, made when absent, with exactly size bytes
// (exact) or at least size bytes.
bool sizeRegionFile(const char* regionName, size_t size, bool exact)
{
    std::string p = simRegionPath(regionName);
    if (p.empty() || size == 0) return false;
    std::lock_guard<std::mutex> g(regs().m);
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && ((!exact && static_cast<size_t>(st.st_size) >= size) ||
                                      ftruncate(fd, static_cast<off_t>(size)) == 0);
    close(fd);
    return ok;
}

bool regionSetSize(const char* regionName, size_t size) { return sizeRegionFile(regionName, size, true); }

bool regionMapped(uint64_t address, uint64_t length)
{
    std::lock_guard<std::mutex> g(regs().m);
    for (auto& [n, r] : regs().open)
        if (address >= r->addr && address - r->addr <= r->size && length <= r->size - (address - r->addr))
            return true;
    return false;
}

}  // namespace sim

SD_ID sdOpen(const char* name, int options, int mode, size_t size, int64_t physAddress, MMU_ATTR attr,
             void** pVirtAddress)
{
    std::string enc;
    if (!encodeName(name, enc)) {
        errno = S_objLib_OBJ_INVALID_ARGUMENT;
        return nullptr;
    }
    if (sim::warnIfNotStarted("sdOpen")) return nullptr;
    Regions& r = regs();
    std::lock_guard<std::mutex> g(r.m);
    bool create = mode & OM_CREATE, excl = create && (mode & OM_EXCL);

    auto it = r.open.find(enc);
    if (it != r.open.end()) {
        ovuSharedData* d = it->second;
        if (excl) {
            errno = S_objLib_OBJ_NAME_CLASH;
            return nullptr;
        }
        if (create && size > d->size) {  // a live mapping cannot grow under its users
            errno = S_sdLib_INVALID_SIZE;
            return nullptr;
        }
        ++d->clients;
        if (pVirtAddress) *pVirtAddress = reinterpret_cast<void*>(d->addr);
        return d;
    }

    std::string path = filePath(enc);
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    if (!exists && !create) {
        errno = S_sdLib_NOT_FOUND;
        return nullptr;
    }
    if (exists && excl) {
        errno = S_objLib_OBJ_NAME_CLASH;
        return nullptr;
    }
    if (!exists && size == 0) {
        errno = S_sdLib_INVALID_SIZE;
        return nullptr;
    }
    if (size > kRegionLimit - kRegionBase) {
        errno = S_sdLib_INVALID_SIZE;
        return nullptr;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;  // the host's reason, for the caller to report
    size_t have = exists ? static_cast<size_t>(st.st_size) : 0;
    size_t want = have;
    if (create && size > have) want = size;
    if (want == 0) {
        close(fd);
        errno = S_sdLib_INVALID_SIZE;
        return nullptr;
    }
    if (want != have && ftruncate(fd, static_cast<off_t>(want)) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }

    size_t mapLen = roundUp(want, 4096);
    auto slot = r.table.find(enc);
    if (slot == r.table.end() || slot->second.capacity < mapLen) {
        // New, or grown past its slot: it moves to a new fixed address.
        if (slot != r.table.end()) r.table.erase(slot);
        size_t capacity = roundUp(mapLen, kSlotGrain);
        uintptr_t addr;
        if (!allocateSlot(r, capacity, addr)) {
            close(fd);
            fprintf(stderr, "sim: no room below %#lx for region %s of %zu bytes\n",
                    static_cast<unsigned long>(kRegionLimit), name, want);
            errno = S_sdLib_INVALID_SIZE;
            return nullptr;
        }
        r.table[enc] = Slot{addr, capacity};
        saveTable(r);
    }
    uintptr_t addr = r.table[enc].addr;
    void* p = mmap(reinterpret_cast<void*>(addr), mapLen, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    if (p == MAP_FAILED || reinterpret_cast<uintptr_t>(p) != addr) {
        fprintf(stderr, "sim: cannot map region %s at %#lx: %s\n", name, static_cast<unsigned long>(addr),
                p == MAP_FAILED ? strerror(errno) : "moved");
        if (p != MAP_FAILED) munmap(p, mapLen);
        close(fd);
        errno = S_sdLib_MAP_FAILED;
        return nullptr;
    }
    auto* d = new ovuSharedData;
    d->name = name;
    d->addr = addr;
    d->size = want;
    d->mapLen = mapLen;
    d->fd = fd;
    d->options = options;
    d->physAddr = physAddress;
    d->attr = attr;
    d->clients = 1;
    r.open[enc] = d;
    if (pVirtAddress) *pVirtAddress = p;
    return d;
}

STATUS sdInfoGet(SD_ID id, SD_DESC* desc)
{
    std::lock_guard<std::mutex> g(regs().m);
    if (!validRegion(id) || !desc) return ERROR;
    memset(desc, 0, sizeof *desc);
    snprintf(desc->name, sizeof desc->name, "%s", id->name.c_str());
    desc->options = id->options;
    desc->size = id->size;
    desc->virtAddr = reinterpret_cast<void*>(id->addr);
    desc->physAddr = id->physAddr;
    desc->attr = id->attr;
    desc->clientCount = id->clients;
    return OK;
}

STATUS sdDelete(SD_ID id, int options)
{
    Regions& r = regs();
    std::lock_guard<std::mutex> g(r.m);
    if (!validRegion(id)) return ERROR;
    std::string enc;
    encodeName(id->name.c_str(), enc);
    munmap(reinterpret_cast<void*>(id->addr), id->mapLen);
    close(id->fd);
    unlink(filePath(enc).c_str());
    r.open.erase(enc);
    r.table.erase(enc);
    saveTable(r);
    id->magic.store(0);
    delete id;
    return OK;
}

std::string simRegionPath(const char* regionName)
{
    std::string enc;
    if (!encodeName(regionName, enc) || !sim::started()) return {};
    return filePath(enc);
}

bool simRegionExists(const char* regionName)
{
    std::string p = simRegionPath(regionName);
    struct stat st;
    return !p.empty() && stat(p.c_str(), &st) == 0;
}

bool simCreateRegion(const char* regionName, size_t size) { return sim::sizeRegionFile(regionName, size, false); }

bool simFillRegion(const char* regionName, uint8_t value)
{
    std::string p = simRegionPath(regionName);
    if (p.empty()) return false;
    std::lock_guard<std::mutex> g(regs().m);
    int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && fillFile(fd, static_cast<size_t>(st.st_size), value);
    close(fd);
    return ok;
}

uintptr_t simRegionAddress(const char* regionName)
{
    std::string enc;
    if (!encodeName(regionName, enc)) return 0;
    std::lock_guard<std::mutex> g(regs().m);
    auto it = regs().table.find(enc);
    return it == regs().table.end() ? 0 : it->second.addr;
}
