/*
 * Journals atomic sets of disk writes in battery-backed PSRAM and plays them out to the disks
 * later. writeData gathers a tracker's writes in a J2set under lJ2BuildList; commit unlinks the
 * set and, under lJ2Soft, copies it into the journalettes of the disks it touches, in the DRAM
 * mirror and PSRAM, setting the record magics last. softSpill, started by the timer, lack of space
 * or a forced flush, passes journalettes to workers whose doSpill merges, writes and flushes.
 * Initialize comes first, then startSoft to replay an earlier run's sets, then LoadDiskPack, which
 * resets every journalette.
 */
#include "pack/J2Manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "buffers/CacheTrackerObject.h"
#include "buffers/DataStore.h"
#include "disk/DiskManager.h"
#include "host/J1Tag.h"
#include "pack/DiskPackManager.h"
#include "pack/ErrorMan.h"
#include "pack/EventLogManager.h"
#include "pack/MissedWrites.h"
#include "platform/OSWrappers.h"
#include "platform/nvram.h"
#include "disk/DiskLBAMetaDataTracker.h"
#include "include/SystemState.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"
#include "util/HexDump.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"

using namespace j2;

Trace j2TraceVrblFlow("J2Manager", "vrbl", "flow", true);
Trace j2TraceVrbmFlow("J2Manager", "vrbm", "flow", false);
Trace j2TraceVrbhFlow("J2Manager", "vrbh", "flow", false);
Trace j2TraceErrorInj("J2Manager", "vrbh", "flow", false);
Trace j2TraceAllWarn("J2Manager", "warn", "flow", false);
Trace j2TraceAllError("J2Manager", "error", "flow", true);
Trace j2TraceAllInfo("J2Manager", "info", "flow", true);

// The streamed arguments are not evaluated while the trace is off, so they must have no side
// effects the code relies on. Base and fill are put back at the end because many messages switch
// to hex.
#define J2_TRACE(t, ...)                                  \
    do {                                                  \
        if (Trace::IsEnabled() && (t).IsTracing())        \
            (t) << __VA_ARGS__ << std::dec << std::setfill(' ') << std::endl; \
    } while (0)

namespace {

constexpr int kThreadPriority = 117;
constexpr size_t kThreadStack = 65536;
// More than the five journalettes one spill can ask for, so the NO_WAIT sends in softSpill have
// room, and so do the workers' answers.
constexpr int kQueueMessages = 16;
constexpr uint32_t kSdAttributes = 0x1DB;
constexpr const char* kMirrorName = "/J2DRAM";
// A copy that keeps failing its verify is a fault of the memory, not something
// to retry for ever.
constexpr unsigned kMaxCopyAttempts = 10;
// Works out at 364262 bytes of the 607104. The product 3642624 is far below the 32-bit limit. A
// set above the mark is reported by makeRoomForSet, not refused.
constexpr uint32_t kLargeSetPayload = j2PayloadSize * 6 / 10;
// Half of j2CtrlSize, 17398 / 2, and on the next line half of j2PayloadSize, 607104 / 2. Both are
// written out as numbers, so they must be changed by hand with the layout.
constexpr uint32_t kHalfCtrl = 8699;
constexpr uint32_t kHalfPayload = 303552;

template <class T>
T* at(unsigned char* base, uint32_t offset)
{
    // The journal's field types may sit at any offset, so no alignment is needed. No range is
    // checked here; the caller keeps the object inside the mirror.
    return reinterpret_cast<T*>(base + offset);
}

uint32_t entrySize(bool previousLayout)
{
    // The distance between write entries in a set record: 12 bytes in the previous layout, whose
    // LBA has 32 bits, and 16 in the current one.
    return previousLayout ? sizeof(J2TransactionV1) : sizeof(J2Transaction);
}

// Where the walk stops: the first position after the committed records.
uint32_t chainEnd(const unsigned char* control, bool previousLayout, uint64_t* lastId, bool* any)
{
    // Stays 0 for an empty journalette, and lastId is then left as the caller set it, so any must
    // be tested first. A single current-layout set with two writes ends at 16 + 2 * 16 = 48.
    uint32_t end = 0;
    *any = false;
    J2Manager::walkJournalette(control, previousLayout, [&](const J2Manager::SetRecord& r) {
        end = r.offset + sizeof(AtomicSetHeader) + entrySize(previousLayout) * r.numTran;
        *lastId = r.id;
        *any = true;
    });
    return end;
}

// Both signatures mean a journal whose sets can be replayed. Just J2signature allows new writes,
// which writeData asserts.
bool isAccepted(uint32_t magic) { return magic == J2signature || magic == J2upgradeSignature; }

} // namespace

std::ostream& operator<<(std::ostream& out, const J2diskHeader& dh)
{
    // Saves the stream's format because the fields below switch between hex and decimal; the
    // caller gets its own settings back at the end.
    std::ios state(nullptr);
    state.copyfmt(out);
    out << "magic       = 0x" << std::hex << dh.magic.get() << std::dec << std::endl;
    out << "diskId      = [" << dh.diskId << "]" << std::endl;
    out << "diskNum     = " << dh.diskNum.get() << std::endl;
    out << "valid       = " << (dh.valid.get() == 1 ? "TRUE" : "FALSE") << std::endl;
    out << "clean       = " << (dh.clean.get() == 1 ? "TRUE" : "FALSE") << std::endl;
    out << "journalette = 0x" << std::hex << dh.journalette.get() << std::endl;
    out << "payload     = 0x" << dh.payload.get() << std::endl;
    out.copyfmt(state);
    return out;
}

// ---------------------------------------------------------------------------
// The extent list of a spill.

J2io::~J2io() { clear(); }

// Frees the list elements but not the sector data, which they merely point to inside the journal
// mirror. The list can be used again afterwards, as doSpill does for a second pass.
void J2io::clear()
{
    while (m_head) {
        elem* e = m_head;
        m_head = e->next;
        delete e;
    }
    m_tail = nullptr;
}

// Inserts e ahead of before, or at the tail when before is null. The four pointer updates also
// cover an empty list, where both head and tail become e.
void J2io::link(elem* e, elem* before)
{
    e->next = before;
    e->prev = before ? before->prev : m_tail;
    if (e->prev)
        e->prev->next = e;
    else
        m_head = e;
    if (before)
        before->prev = e;
    else
        m_tail = e;
}

// Takes e out of the list without deleting it; that is left to the caller. Removing the sole
// element leaves both head and tail null.
void J2io::unlink(elem* e)
{
    if (e->prev)
        e->prev->next = e->next;
    else
        m_head = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        m_tail = e->prev;
}

// Keeps the list sorted by LBA and free of overlaps, with the newest data winning. Sets are
// inserted in journal order, so a sector written twice goes to the disk once, with its last
// contents.
void J2io::insert(uint64_t lba, uint32_t count, uint8_t* data)
{
    if (count == 0)
        return;
    elem* n = new elem;
    n->lba = lba;
    n->count = count;
    n->data = data;
    // Stops at the first extent that starts at or after the new one. An older extent with the same
    // LBA therefore ends up behind the new one and is trimmed by the loop at the end.
    elem* before = m_head;
    while (before && before->lba < lba)
        before = before->next;
    link(n, before);

    // The list held no overlaps before, so just the direct predecessor can reach into the new
    // extent from the left.
    if (elem* p = n->prev; p && p->end() > lba) {
        if (p->end() > n->end()) {
            // The newer extent lies inside the older one: split it around it.
            elem* tail = new elem;
            // Example: old sectors 100 to 109, new 103 to 106. The tail starts at 107 with 3
            // sectors, its data 7 sectors into the old buffer, and the old extent shrinks to 100
            // to 102.
            const uint64_t skip = n->end() - p->lba;
            tail->lba = n->end();
            tail->count = static_cast<uint32_t>(p->end() - n->end());
            tail->data = p->data + skip * j2SectorBytes;
            link(tail, n->next);
        }
        // The predecessor starts strictly below lba, so at least one sector remains and no empty
        // extent is left in the list.
        p->count = static_cast<uint32_t>(lba - p->lba);
    }
    // Older extents that lie wholly under the new one are removed; the first that sticks out is
    // trimmed at its front, and nothing after it can overlap.
    while (elem* q = n->next) {
        if (q->lba >= n->end())
            break;
        if (q->end() <= n->end()) {
            unlink(q);
            delete q;
            continue;
        }
        // Example: new sectors 100 to 107 over old 104 to 111. skip is 4, so the old extent
        // becomes 108 to 111 and its data pointer moves 4 * 512 bytes on.
        const uint64_t skip = n->end() - q->lba;
        q->lba = n->end();
        q->count = static_cast<uint32_t>(q->count - skip);
        q->data += skip * j2SectorBytes;
        break;
    }
}

// ---------------------------------------------------------------------------
// The manager.

J2Manager* J2Manager::GetInstance()
{
    // Built at the first call, which C++ makes thread-safe for a local static. The journal itself
    // is not touched until Initialize.
    static J2Manager instance;
    return &instance;
}

J2Manager::J2Manager()
{
    for (PerfAccumulator* p : {&m_playoutTiming, &m_flushTiming, &m_writeTiming, &m_commitTiming, &m_copyTiming,
                               &m_parseTiming})
        p->Clear();
    // Created empty, so the take in sync blocks until syncDone gives it.
    m_syncSem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
}

// Deletes the tasks without a spill: sets still in the journal stay in PSRAM and are replayed at
// the next start.
J2Manager::~J2Manager()
{
    if (m_syncSem)
        semDelete(m_syncSem);
    if (m_timerThread)
        taskDelete(m_timerThread);
    // startThreads fills the array in order and stops at the first failure, so the first zero
    // marks the end of the threads that exist.
    for (TASK_ID t : m_spillThreads) {
        if (!t)
            break;
        taskDelete(t);
    }
}

bool J2Manager::isReadOnly() const { return SystemState::GetInstance()->diskReadOnly; }

void J2Manager::setReadOnly(bool readOnly) { SystemState::GetInstance()->diskReadOnly = readOnly; }

void J2Manager::post(const std::string& text) const
{
    // Without a system log the text is dropped. Posting does no pack I/O, so this may be called
    // while the journal's locks are held.
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

uint32_t J2Manager::offsetOf(const void* mirrorAddress) const
{
    // The address must lie inside the DRAM mirror. PSRAM has the same layout, so the offset serves
    // for both copies.
    return static_cast<uint32_t>(static_cast<const unsigned char*>(mirrorAddress) - m_dram);
}

// Copies a range of the mirror to the same place in PSRAM. The mirror has to be changed first; a
// field altered there without this call is lost at a power cut.
void J2Manager::toPsram(uint32_t offset, uint32_t bytes)
{
    // The sum is formed in 64 bits, so a huge offset or length cannot wrap round and pass the
    // check.
    OVU_ASSERT_OP(static_cast<uint64_t>(offset) + bytes, <=, J2PARTITIONSZ);
    ovuNvramStore(m_psram + offset, m_dram + offset, bytes);
}

void J2Manager::storeBoth(uint32_t offset, const void* src, uint32_t bytes)
{
    std::memcpy(m_dram + offset, src, bytes);
    toPsram(offset, bytes);
}

template <class Field>
void J2Manager::setBoth(Field& mirrorField, typename Field::value_type value)
{
    // The mirror is written first and is the source of the store. The field must be a member of
    // the mirror itself, since its offset is taken from its address.
    mirrorField = value;
    toPsram(offsetOf(&mirrorField), sizeof(Field));
}

// Empties a journalette in both copies by rewinding the load position, restoring the full space
// and ending the record chain at its start. Called once its sets are on the disk or are given up.
void J2Manager::resetSoftJournalette(int i)
{
    J2_TRACE(j2TraceVrbmFlow, "J2Manager::resetSoftJournalette: "
                                  << "setting soft journal " << i << " with j2CtrlSize = 0x" << std::hex
                                  << j2CtrlSize << " and j2PayloadSize = 0x" << j2PayloadSize << std::dec);
    m_load[i] = m_location[i];
    m_space[i] = Space{j2CtrlSize, j2PayloadSize};
    // A whole zeroed header, not just its magic: a stale record of an earlier
    // run at this place must not look like the next set to the start-up repair.
    const unsigned char zero[sizeof(AtomicSetHeader)] = {};
    storeBoth(m_location[i].ctrl, zero, sizeof zero);
    // The clean flag follows the zeroed header. A cut between the two leaves a dirty journalette
    // with no records, whose replay writes nothing.
    setBoth(m_soft->diskHeaders[i].clean, 1);
}

// ---------------------------------------------------------------------------
// Start-up.

bool J2Manager::nvramQuickTest(void* area, uint32_t bytes, uint32_t loops) const
{
    // Shows up to 256 bytes around the failing offset, shortened at the ends of the area: offset
    // 40 starts the dump at 0, offset 1000 at 872.
    auto dumpAround = [&](uint32_t offset) {
        const uint32_t from = offset > 128 ? offset - 128 : 0;
        const uint32_t length = std::min<uint32_t>(256, bytes - from);
        hexDump(static_cast<unsigned char*>(area) + from, length, std::cout);
    };
    // A destructive test: each pass writes the whole area and then reads it all back, so a store
    // that lands on another address is found as well. The contents are lost, which is why only
    // buildJournal runs it.
    for (uint32_t loop = 0; loop < loops; ++loop) {
        auto* w16 = static_cast<volatile uint16_t*>(area);
        const uint32_t n16 = bytes / 2;
        for (uint32_t i = 0; i < n16; ++i)
            w16[i] = static_cast<uint16_t>(i);
        for (uint32_t i = 0; i < n16; ++i) {
            const uint16_t v = w16[i];
            // The pattern is the word index cut to 16 bits, so it repeats after 65536 words, or
            // 128 KiB. The 32-bit pass below has no repeat within a journalette.
            if (v != static_cast<uint16_t>(i)) {
                std::cout << "nvramQuickTest fails during loop " << loop << " at word 0x" << std::hex << i
                          << " (offset 0x" << i * 2 << ")" << " read 0x" << v << " expected 0x"
                          << static_cast<uint16_t>(i) << std::dec << std::endl;
                dumpAround(i * 2);
                return false;
            }
        }
        auto* w32 = static_cast<volatile uint32_t*>(area);
        // Rounds down. For the 17398 bytes of a control area this gives 4349 double words, and the
        // last two bytes are covered by the 16-bit pass alone.
        const uint32_t n32 = bytes / 4;
        for (uint32_t i = 0; i < n32; ++i)
            w32[i] = i;
        for (uint32_t i = 0; i < n32; ++i) {
            const uint32_t v = w32[i];
            if (v != i) {
                std::cout << "nvramQuickTest fails during loop " << loop << " at dword 0x" << std::hex << i
                          << " (offset 0x" << i * 4 << ") read " << std::dec << v << " expected " << i
                          << std::endl;
                dumpAround(i * 4);
                return false;
            }
        }
    }
    return true;
}

void J2Manager::nvramCorruptMessage() const
{
    static const char* const kBanner[] = {
        "#   #  #   #  ####    ###   #   #      ###    ###   ####   ####   #   #  ####   #####",
        "##  #  #   #  #   #  #   #  ## ##     #   #  #   #  #   #  #   #  #   #  #   #    #  ",
        "# # #  #   #  ####   #####  # # #     #      #   #  ####   ####   #   #  ####     #  ",
        "#  ##   # #   #  #   #   #  #   #     #   #  #   #  #  #   #  #   #   #  #        #  ",
        "#   #    #    #   #  #   #  #   #      ###    ###   #   #  #   #   ###   #        #  ",
    };
    std::cout << std::endl << std::endl << std::endl;
    for (const char* line : kBanner)
        std::cout << line << std::endl;
    std::cout << std::endl << std::endl << std::endl;
}

// Fills the mirror at start-up and compares it with its source. False means that ten copies in a
// row differed, and Initialize then gives up the journal.
bool J2Manager::copyPsramToDram()
{
    unsigned failures = 0;
    for (unsigned attempt = 0; attempt < kMaxCopyAttempts; ++attempt) {
        std::memcpy(m_dram, m_psram, J2PARTITIONSZ);
        if (std::memcmp(m_dram, m_psram, J2PARTITIONSZ) == 0) {
            if (failures == 0)
                J2_TRACE(j2TraceVrblFlow, "J2::copyPsramToDram: completed with no errors");
            else
                post("J2::copyPsramToDram: There were " + std::to_string(failures) +
                     " verify failures during PSRAM copy");
            return true;
        }
        J2_TRACE(j2TraceAllError, "J2::copyPsramToDram: Verify failure - restarting copy");
        ++failures;
    }
    post("J2::copyPsramToDram: There were " + std::to_string(failures) + " verify failures during PSRAM copy");
    return false;
}

// Sets up an empty journal when the signature is not an accepted one. A signature of the same
// family but another version is left untouched and blocks the pack load, because that journal may
// hold writes this layout cannot read.
void J2Manager::buildJournal()
{
    const uint32_t sig = m_soft->magic.get();
    if (sig == 0)
        std::cout << "J2 Signature == 0, array probably started with ClearDisk option" << std::endl;
    std::ostringstream first;
    first << "J2::initialize: J2 signature missing initialising NVRAM for " << maxDisks << " disks.";
    const bool family = (sig & J2versionMask) == J2versionFamily;
    // Zero and the wipe pattern are expected values, so they do not cast doubt on the memory.
    // Anything else outside the family marks the PSRAM suspect and is dumped for diagnosis.
    if (sig != 0 && sig != J2wipedPattern && !family) {
        m_psramSuspect.store(true, std::memory_order_release);
        first << " *** UNKNOWN SIGNATURE ***. j2soft at 0x" << std::hex << reinterpret_cast<uintptr_t>(m_soft);
        post(first.str());
        std::cout << "Unexpected J2 signature - dumping first 512 bytes of J2 NVRAM:" << std::endl;
        hexDump(m_dram, 512, std::cout);
    } else {
        J2_TRACE(j2TraceAllInfo, first.str());
    }
    std::ostringstream second;
    second << "J2::initialize: signature Read from NVRAM: 0x" << std::hex << sig << " signature expected: 0x"
           << J2signature;
    if (sig == J2wipedPattern)
        second << " [CONTROLLED PSRAM WIPE]";
    if (family) {
        std::ostringstream refuse;
        refuse << "J2::initialize: Invalid J2signature, top bytes match, failing pack load " << std::hex << sig;
        post(refuse.str());
        // Initialize returns Success on this flag without starting the threads, startSoft does
        // nothing, and LoadDiskPack reports the assertion.
        m_failLoadInvalidJ2 = true;
        return;
    }
    post(second.str());
    J2_TRACE(j2TraceAllInfo, "J2Manager::initialize: Building NVRAM with ctrl size = 0x"
                                 << std::hex << j2CtrlSize << " and payload size = 0x" << j2PayloadSize
                                 << " and J2PARTITIONSZ size = 0x" << J2PARTITIONSZ << std::dec);

    // Initialize stored maxDisks in this field just before, so a different value means the memory
    // does not hold what is written to it. The lines below probe that with a second value.
    if (m_soft->numDisks.get() != maxDisks) {
        J2_TRACE(j2TraceAllError, "J2Manager::initialize: " << "j2soft->numDisks != MAX_NUMBER_OF_DRIVES!"
                                                             << "maxDisks = " << maxDisks
                                                             << ", MAX_NUMBER_OF_DRIVES = " << maxDisks
                                                             << ", j2soft->numDisks = " << m_soft->numDisks.get());
        J2_TRACE(j2TraceAllError, "J2Manager::initialize: " << "j2soft = 0x" << std::hex
                                                             << reinterpret_cast<uintptr_t>(m_soft));
        m_soft->magic = 0xDEADF00D;
        if (m_soft->magic.get() != 0xDEADF00D)
            J2_TRACE(j2TraceAllError, "J2Manager::initialize: " << "DEADFOOD test failed, read back 0x" << std::hex
                                                                 << m_soft->magic.get());
        std::cout << "64 bytes of NVRAM from j2soft:" << std::endl;
        hexDump(m_dram, 64, std::cout);
        nvramCorruptMessage();
        m_psramSuspect.store(true, std::memory_order_release);
        J2_TRACE(j2TraceAllError, "J2Manager::initialize: "
                                      << "PLEASE TAKE THIS UNIT TO THE HARDWARE GROUP AND SEND THE ABOVE "
                                      << std::endl
                                      << "OUTPUT TO THEM IMMEDIATELY");
        OVU_ASSERT_OP(m_soft->numDisks.get(), ==, maxDisks);
    }

    for (unsigned i = 0; i < maxDisks; ++i) {
        // Tests PSRAM itself, not the mirror, and overwrites both areas of the journalette. The
        // payload comes first; if it fails, the control area is not tested.
        const bool passed = nvramQuickTest(m_psram + payloadOffset(i), j2PayloadSize, 1) &&
                            nvramQuickTest(m_psram + controlOffset(i), j2CtrlSize, 1);
        if (passed) {
            std::cout << "J2::Init: NVRAM quick test PASSED on journal " << i << std::endl;
        } else {
            // A failed test is recorded and posted, but the journalette is still set up and the
            // loop goes on.
            m_psramSuspect.store(true, std::memory_order_release);
            post("**** PSRAM FAILS J2 QUICK TEST on journal " + std::to_string(i) + " ****");
        }
        J2diskHeader& dh = m_soft->diskHeaders[i];
        dh.journalette = controlOffset(i);
        dh.payload = payloadOffset(i);
        dh.diskNum = static_cast<uint16_t>(i);
        // Must be set before resetSoftJournalette, which takes the load position and the place of
        // the zeroed header from m_location.
        m_location[i] = Position{controlOffset(i), payloadOffset(i)};
        resetSoftJournalette(static_cast<int>(i));
        // Not bound to a disk yet: LoadDiskPack sets the flag for the slots that hold one, and
        // writeData refuses the others.
        dh.valid = 0;
        dh.magic = J2signature;
        J2_TRACE(j2TraceVrblFlow, "J2Manager::initialize: initialised disk " << i << " with journalette at 0x"
                                                                            << std::hex
                                                                            << reinterpret_cast<uintptr_t>(
                                                                                   m_dram + controlOffset(i)));
    }
    // Set in the mirror alone. PSRAM keeps its old signature until LoadDiskPack has stored the
    // rest, so a cut before that makes the next start build the journal again.
    m_soft->magic = J2signature;
}

// Completes a set whose commit was cut between the magics of two journalettes. They are set in
// ascending order, so if one journalette holds the set as committed, later ones may hold it
// complete but for the magic.
void J2Manager::repairInterruptedCommits()
{
    unsigned repaired = 0;
    for (unsigned j = 0; j + 1 < maxDisks; ++j) {
        // The last committed set of journalette j. Only that one can have been interrupted, since
        // commits run one at a time under lJ2Soft.
        uint64_t R = 0;
        bool any = false;
        chainEnd(m_dram + controlOffset(j), false, &R, &any);
        if (!any)
            continue;
        for (unsigned k = j + 1; k < maxDisks; ++k) {
            uint64_t lastK = 0;
            bool anyK = false;
            const uint32_t end = chainEnd(m_dram + controlOffset(k), false, &lastK, &anyK);
            if (anyK && lastK >= R)
                continue;
            if (end + sizeof(AtomicSetHeader) > j2CtrlStride)
                continue;
            // The bytes after the last committed record. closeSetHeaders stores id and entries
            // before the magic, so a matching id here means the record is all there. Example: set
            // 9 on disks 0 and 2, cut after disk 0, is found here for k = 2.
            auto* h = at<AtomicSetHeader>(m_dram, controlOffset(k) + end);
            if (h->id.get() != R || h->magic.get() == J2setMagic)
                continue;
            // Changed in the mirror, which is what the replay reads. After another cut before the
            // replay, the same repair is found and made again.
            h->magic = J2setMagic;
            ++repaired;
            J2_TRACE(j2TraceAllInfo, "J2::Init: Repairing transaction ID " << R << " in journalette " << k);
        }
    }
    if (repaired)
        post("J2: Repaired " + std::to_string(repaired) + " broken sub-" + "tranasctions in the journal");
}

StatusCode J2Manager::startThreads()
{
    // Raised before the tasks are spawned and lowered again on the failure paths below.
    m_initialized.store(true, std::memory_order_release);
    // The timer loop does nothing until the pack is loaded, so it can be started before the spill
    // queues exist.
    m_timerThread = taskSpawnFunction("j2timer", kThreadPriority, 0, kThreadStack, [this] { j2flushThread(); });
    if (m_timerThread == ERROR || m_timerThread == 0) {
        m_timerThread = 0;
        J2_TRACE(j2TraceAllError, "J2Manager::initialize: ERROR, failed to create journal flusher thread");
        m_initialized.store(false, std::memory_order_release);
        return StatusCode::InitFailed;
    }
    m_toSpill = msgQCreate(kQueueMessages, sizeof(uint32_t), MSG_Q_PRIORITY);
    m_fromSpill = msgQCreate(kQueueMessages, sizeof(uint32_t), MSG_Q_PRIORITY);
    if (!m_toSpill || !m_fromSpill) {
        J2_TRACE(j2TraceAllError, "J2Manager::initialize: ERROR, failed to create spill thread message queues, to = 0x"
                                      << std::hex << reinterpret_cast<uintptr_t>(m_toSpill) << "from = 0x"
                                      << reinterpret_cast<uintptr_t>(m_fromSpill));
        if (m_toSpill)
            msgQDelete(m_toSpill);
        if (m_fromSpill)
            msgQDelete(m_fromSpill);
        // Nulled after deletion so that no later code uses a queue that is gone.
        m_toSpill = m_fromSpill = nullptr;
        m_initialized.store(false, std::memory_order_release);
        return StatusCode::InitFailed;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "j2spill%c", static_cast<char>('A' + i));
        // The queue id is captured by value, so the worker has its own copy from the start.
        MSG_Q_ID q = m_toSpill;
        const TASK_ID t =
            taskSpawnFunction(name, kThreadPriority, 0, kThreadStack, [this, q, i] { spillWorkerThread(q, i); });
        if (t == ERROR || t == 0) {
            J2_TRACE(j2TraceAllError, "J2Manager::initialize: ERROR, failed to create j2spill" << static_cast<char>('A' + i));
            // One worker is enough, since it can serve the journalettes one after another. Without
            // the first, softSpill would wait for ever for answers, so that failure undoes the
            // start.
            if (i == 0) {
                msgQDelete(m_toSpill);
                msgQDelete(m_fromSpill);
                m_toSpill = m_fromSpill = nullptr;
                m_initialized.store(false, std::memory_order_release);
                return StatusCode::InitFailed;
            }
            J2_TRACE(j2TraceAllError, "J2Manager::initialize: ERROR, continuing since we have at least one spill thread");
            break;
        }
        m_spillThreads[i] = t;
    }
    return StatusCode::Success;
}

// Maps both copies, accepts or builds the journal, checks its headers, repairs an interrupted
// commit and starts the threads. Nothing is written to a disk yet; that is left to startSoft.
StatusCode J2Manager::Initialize()
{
    // m_soft is tested too, because it stays set when an earlier call ended before the threads
    // ran.
    if (m_initialized.load(std::memory_order_acquire) || m_soft) {
        J2_TRACE(j2TraceAllError, "J2Manager::initialize: ERROR, called > 1 times!");
        return StatusCode::InitFailed;
    }
    J2_TRACE(j2TraceVrblFlow, "J2Manager::initialize: header space needed = " << sizeof(j2soft)
                                  << " sizeof (DiskWWN) = " << sizeof(DiskIdentifier) << "sizeof (bool) = "
                                  << sizeof(bool) << "sizeof (J2diskHeader) = " << sizeof(J2diskHeader)
                                  << "sizeof (AtomicSet) = " << sizeof(AtomicSetHeader) + sizeof(J2Transaction)
                                  << "sizeof (J2Transaction) = " << sizeof(J2Transaction) << "maxDisks = "
                                  << maxDisks << "j2CtrlSize = " << j2CtrlSize << "j2TotalCtrlSize = "
                                  << j2TotalCtrlSize << "J2PARTITIIONSZ = " << J2PARTITIONSZ
                                  << "j2PayloadSize = " << j2PayloadSize << "j2JournalHeaders = "
                                  << j2JournalHeaders);

    unsigned char* buffer = nvram::GetInstance()->GetBuffer(NVRAM_ID_J2_JOURNAL);
    // A buffer smaller than the journal would let every store run past its end.
    if (!buffer || nvram::GetInstance()->GetBufferSize(NVRAM_ID_J2_JOURNAL) < J2PARTITIONSZ) {
        J2_TRACE(j2TraceAllError, "J2Manager::initialize: " << "no nvram partition ... can't continue");
        return StatusCode::InitFailed;
    }
    m_psram = buffer;

    void* mirror = nullptr;
    SD_ID sd = sdOpen(kMirrorName, SD_LINGER, OM_CREATE, J2PARTITIONSZ, 0, kSdAttributes, &mirror);
    OVU_ASSERT_PTR(sd, !=, nullptr);
    m_dram = static_cast<unsigned char*>(mirror);
    J2_TRACE(j2TraceVrblFlow, "J2::Initialize: mirroring journal SD region at 0x" << std::hex
                                                                                << reinterpret_cast<uintptr_t>(m_dram));

    if (!copyPsramToDram()) {
        m_psramSuspect.store(true, std::memory_order_release);
        // m_soft is still null at this point, and with it writeData, LoadDiskPack and the dumps
        // turn their callers away.
        m_dram = m_psram = nullptr;
        return StatusCode::InitFailed;
    }
    m_soft = reinterpret_cast<j2soft*>(m_dram);
    // Set in the mirror whatever PSRAM held, so the comparisons with maxDisks further on test
    // whether the memory keeps the value, not what was stored earlier.
    m_soft->numDisks = static_cast<uint16_t>(maxDisks);

    const uint32_t sig = m_soft->magic.get();
    if (isAccepted(sig)) {
        J2_TRACE(j2TraceVrblFlow, "J2Manager::initialize: J2 soft journal signature GOOD! 0x"
                                      << std::hex << sig << std::dec << ", number of disks = " << maxDisks);
        if (sig == J2signature)
            J2_TRACE(j2TraceVrblFlow, "J2Manager::initialize: CURRENT journal location pointers in use");
        else
            J2_TRACE(j2TraceAllInfo, "******* J2 IS UPGRADING, CAUSES A REBOOT *******");
        for (unsigned i = 0; i < maxDisks; ++i) {
            const J2diskHeader& dh = m_soft->diskHeaders[i];
            // Just a warning: startSoft passes over such a header, and LoadDiskPack writes it
            // anew.
            if (!isAccepted(dh.magic.get()))
                J2_TRACE(j2TraceAllWarn, "J2Manager::initialize: Invalid dh->magic: " << std::hex << dh.magic.get());
            m_location[i] = Position{controlOffset(i), payloadOffset(i)};
            m_load[i] = m_location[i];
            // Full space although sets may still lie here. That does no harm, because commit
            // refuses until LoadDiskPack, and by then the sets are replayed or discarded.
            m_space[i] = Space{j2CtrlSize, j2PayloadSize};
        }
    } else {
        buildJournal();
        if (m_failLoadInvalidJ2)
            return StatusCode::Success;
    }
    J2_TRACE(j2TraceVrblFlow, "J2Manager::initialize: j2soft = 0x" << std::hex << reinterpret_cast<uintptr_t>(m_soft)
                                                                    << " first journalette = 0x"
                                                                    << reinterpret_cast<uintptr_t>(
                                                                           m_dram + controlOffset(0)));

    bool corrupt = false;
    if (m_soft->numDisks.get() != maxDisks) {
        J2_TRACE(j2TraceAllError, "J2Manager::initialize: " << "j2soft->numDisks != MAX_NUMBER_OF_DRIVES!"
                                                             << "maxDisks = " << maxDisks
                                                             << ", MAX_NUMBER_OF_DRIVES = " << maxDisks
                                                             << ", j2soft->numDisks = " << m_soft->numDisks.get());
        corrupt = true;
    } else if (!isAccepted(m_soft->magic.get())) {
        J2_TRACE(j2TraceAllError, "J2Manager::initialize: " << "j2soft->magic = 0x" << std::hex
                                                             << m_soft->magic.get() << " is unexpected "
                                                             << " after journal setup/validation");
        corrupt = true;
    } else {
        for (unsigned i = 0; i < maxDisks; ++i) {
            const J2diskHeader& dh = m_soft->diskHeaders[i];
            // diskNum is later used as a slot number for disk writes, so a value of 5 or more is
            // taken as corruption before anything is replayed.
            if (dh.diskNum.get() >= maxDisks) {
                J2_TRACE(j2TraceAllError, "J2Manager::initialize: " << "j2soft->diskHeader [" << i
                                                                     << "].diskNum = " << dh.diskNum.get()
                                                                     << " shdould be < " << maxDisks);
                corrupt = true;
                break;
            }
            // The areas are where the layout puts them; a header that points
            // anywhere else would send the journal's stores outside it.
            if (isAccepted(dh.magic.get()) &&
                (dh.journalette.get() != controlOffset(i) || dh.payload.get() != payloadOffset(i))) {
                J2_TRACE(j2TraceAllError, "J2Manager::initialize: " << "j2soft->diskHeader [" << i
                                                                     << "] areas at 0x" << std::hex
                                                                     << dh.journalette.get() << " and 0x"
                                                                     << dh.payload.get() << " should be at 0x"
                                                                     << controlOffset(i) << " and 0x"
                                                                     << payloadOffset(i));
                corrupt = true;
                break;
            }
        }
    }
    if (corrupt) {
        m_psramSuspect.store(true, std::memory_order_release);
        nvramCorruptMessage();
        return StatusCode::InitFailed;
    }

    // The repair walks records of the current layout, whose entries have 16 bytes; the previous
    // layout's 12-byte entries would be misread.
    if (m_soft->magic.get() == J2signature)
        repairInterruptedCommits();
    return startThreads();
}

// Replays the sets an earlier run left in dirty journalettes. Disks are matched by their
// identifier, not their slot, so a disk that moved still gets its own writes.
StatusCode J2Manager::startSoft()
{
    m_startSoftCalls.fetch_add(1);
    if (!m_soft || m_failLoadInvalidJ2)
        return StatusCode::Success;
    // Works on a copy of the map, with the slot as key; a slot without an identifier is passed
    // over.
    const auto disks = DiskManager::GetInstance()->GetDiskWWNMap();
    for (const auto& [s, W] : disks) {
        if (!W)
            continue;
        J2_TRACE(j2TraceVrblFlow, "J2Manager::startSoft: " << "disk " << s << "=>[" << *W << "]");
        for (unsigned j = 0; j < maxDisks; ++j) {
            bool replayed = false;
            {
                LockObject::ExclusiveLockInstance soft(&lJ2Soft);
                J2diskHeader& dh = m_soft->diskHeaders[j];
                if (!isAccepted(dh.magic.get())) {
                    std::ostringstream msg;
                    msg << "J2::startSoft: " << "bad signature [" << std::hex << dh.magic.get() << "] " << std::dec
                        << "on disk " << j << "NOT checking WWN";
                    post(msg.str());
                    continue;
                }
                if (dh.diskId != *W)
                    continue;
                J2_TRACE(j2TraceVrblFlow, "J2Manager::startSoft: " << "disk " << s << "=>[" << *W << "]"
                                                                   << " matches journalette " << j);
                // doSpill takes the target slot from diskNum, so it must name where the disk is
                // now. Example: journalette 1 whose disk now sits in slot 3 is replayed to slot 3.
                dh.diskNum = s;
                // Needed by doSpill, which resets a journalette after the replay just when it is
                // valid at the end. A disk that fails on the way clears the flag, and its sets are
                // kept.
                dh.valid = 1;
                if (dh.clean.get() == 0) {
                    post("J2::startSoft: journalette [" + std::to_string(j) + "] DIRTY, replaying to disk " +
                         std::to_string(s) + " from journalette " + std::to_string(j));
                    // Taken after lJ2Soft, the same order as in softSpill; the reverse order here
                    // could deadlock with a spill.
                    LockObject::ExclusiveLockInstance flush(&rJ2Flush);
                    if (m_soft->magic.get() == J2upgradeSignature) {
                        J2_TRACE(j2TraceVrblFlow, "startsoft: Play Journalette in dospillUpgrade");
                        doSpillUpgrade(j);
                    } else {
                        // Replay mode ignores the cache references in the records: they are
                        // addresses of the run that wrote them and mean nothing now.
                        doSpill(j, true);
                    }
                    replayed = true;
                } else {
                    J2_TRACE(j2TraceVrblFlow, "J2Manager::startSoft: " << "journalette " << j << " CLEAN");
                }
            }
            // The disk's sectors changed underneath the sector cache. Emptied
            // without the journal's locks: ClearSet waits for ranges in use,
            // and their holders may be waiting to commit.
            DiskLBAMetaDataTracker* cache = SystemState::GetInstance()->pDiskLBAMetaDataTracker;
            // Sectors read before the replay would otherwise be served from the cache with their
            // old contents.
            if (replayed && cache)
                cache->ClearSet(s);
        }
    }
    return StatusCode::Success;
}

// Starts the journal empty and binds journalette n to the disk in slot n. startSoft must have run
// before, because whatever is still dirty is thrown away here.
StatusCode J2Manager::LoadDiskPack()
{
    m_criticalSlots.store(0);
    if (m_failLoadInvalidJ2)
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "failLoadInvalidJ2");
    if (!m_soft) {
        J2_TRACE(j2TraceAllError, "J2Manager::LoadDiskPack: journal not initialised");
        return StatusCode::InitFailed;
    }
    if (m_soft->magic.get() == J2upgradeSignature) {
        J2_TRACE(j2TraceAllInfo, "J2Manager::LoadDiskPack: " << "Zapping journal and rebooting to complete UPGRADE");
        // The sets were replayed by startSoft. With a zero signature in both copies, the next
        // start takes the buildJournal path and creates the current layout.
        setBoth(m_soft->magic, 0);
        SystemState::GetInstance()->Reboot("J2Manager::LoadDiskPack: Rebooting to complete UPGRADE");
    }
    LockObject::ExclusiveLockInstance soft(&lJ2Soft);
    for (unsigned i = 0; i < maxDisks; ++i) {
        J2diskHeader& dh = m_soft->diskHeaders[i];
        // Still dirty means that startSoft found no matching disk or could not finish the replay.
        // Its sets are lost, so the event log is told.
        if (dh.clean.get() == 0) {
            std::ostringstream msg;
            msg << "J2Manager::LDP: INFO:" << "discarding DIRTY journalette for disk " << dh.diskId;
            post(msg.str());
        }
        // Headers are rewritten in full in the mirror and go to PSRAM with the single large store
        // further down.
        dh.magic = J2signature;
        dh.valid = 0;
        m_location[i] = Position{controlOffset(i), payloadOffset(i)};
        dh.journalette = controlOffset(i);
        dh.payload = payloadOffset(i);
        resetSoftJournalette(static_cast<int>(i));
    }
    for (const auto& [s, W] : DiskManager::GetInstance()->GetDiskWWNMap()) {
        // The map is ordered by slot, so the slots after the first one out of range are too high
        // as well.
        if (s >= maxDisks) {
            J2_TRACE(j2TraceAllError, "J2Manager::LoadDiskPack: " << "more disks in WWN container than maxDisks [");
            break;
        }
        if (!W)
            continue;
        J2diskHeader& dh = m_soft->diskHeaders[s];
        dh.diskId = *W;
        dh.diskNum = s;
        dh.valid = 1;
        J2_TRACE(j2TraceVrblFlow, "J2Manager::LoadDiskPack: " << "making soft journalette " << s << " match disk "
                                                              << *W);
    }
    // Everything but the signature first: a cut before it leaves a journal
    // that the next start builds anew.
    toPsram(sizeof(uint32_t), J2PARTITIONSZ - sizeof(uint32_t));
    toPsram(0, sizeof(uint32_t));
    J2_TRACE(j2TraceVrblFlow, "J2Manager::LoadDiskPack: Reset all journalettes free space, ctrl = "
                                  << j2CtrlSize << " bytes, payload = " << j2PayloadSize << " bytes");
    // Last, with release order: a task that sees the flag also sees the finished headers. commit
    // and forceFlush work from here on.
    m_loaded.store(true, std::memory_order_release);
    return StatusCode::Success;
}

StatusCode J2Manager::UnloadDiskPack()
{
    // Must come before the flag is cleared, since forceFlush spills nothing once the pack counts
    // as unloaded.
    forceFlush(false);
    m_loaded.store(false, std::memory_order_release);
    m_criticalSlots.store(0);
    return StatusCode::Success;
}

// Follows a disk being added or removed. On removal the sets stay in the journalette; when the
// same disk returns, they are replayed to its new slot before the slot's journalette is used
// again.
void J2Manager::hotPlug(uint16_t slot, int op)
{
    m_hotPlugCalls.fetch_add(1);
    OVU_ASSERT_OP(slot, <, maxDisks);
    if (op == ADD) {
        if (!isPackLoaded()) {
            // Journalettes are not bound to slots yet at this point, so the start-up search by
            // identifier does the replay.
            J2_TRACE(j2TraceVrblFlow, "J2Manager::hotPlug: " << "hot add before LDP, vectoring through startSoft()");
            startSoft();
            return;
        }
        LockObject::ExclusiveLockInstance soft(&lJ2Soft);
        const auto disks = DiskManager::GetInstance()->GetDiskWWNMap();
        const auto found = disks.find(slot);
        if (found == disks.end() || !found->second)
            return;
        const DiskIdentifier& W = *found->second;
        J2diskHeader* dh = &m_soft->diskHeaders[slot];
        // A second add for a bound slot is accepted if it is the same disk; another disk there
        // breaks the rule that a removal comes first, and the assertion stops it.
        if (dh->valid.get() != 0) {
            J2_TRACE(j2TraceAllError, "J2Manager::hotPlug: " << "Already a disk in slot " << slot);
            if (dh->diskId == W) {
                J2_TRACE(j2TraceAllError, "J2Manager::hotPlug: " << "ALLOWING CONTINUATION, disk is the same!");
                return;
            }
            OVU_ASSERT(!dh->valid);
        }
        // Looks for the journalette the disk used before its removal, which may be this slot's or
        // another's. The first match ends the search.
        for (unsigned j = 0; j < maxDisks; ++j) {
            J2diskHeader* oldDh = &m_soft->diskHeaders[j];
            if (oldDh->diskId != W)
                continue;
            J2_TRACE(j2TraceVrblFlow, "J2Manager::hotPlug: " << "added disk was in slot " << j);
            OVU_ASSERT(!oldDh->valid);
            if (oldDh->clean.get() == 0) {
                post("J2::hotPlug: added disk was DIRTY when removed, replaying from slot " + std::to_string(j) +
                     " to disk " + std::to_string(slot));
                // Pointed at the new slot and made valid just for the replay, so that doSpill
                // writes to the right disk and then empties the journalette.
                oldDh->diskNum = slot;
                oldDh->valid = 1;
                {
                    LockObject::ExclusiveLockInstance flush(&rJ2Flush);
                    // Must be replay mode: cleanseJournalette already released the cache objects
                    // at removal, and a normal spill would release them a second time.
                    doSpill(j, true);
                }
                // The old binding is undone in both copies. Without the Reset a later start would
                // still find this disk's identifier on journalette j.
                setBoth(oldDh->valid, 0);
                oldDh->diskId.Reset();
                toPsram(offsetOf(&oldDh->diskId), sizeof(DiskIdentifier));
            } else {
                J2_TRACE(j2TraceVrblFlow, "J2Manager::hotPlug: " << "added disk was CLEAN when removed, "
                                                                 << "no replay needed");
            }
            break;
        }
        J2_TRACE(j2TraceVrblFlow, "J2Manager::hotPlug: " << "making soft journalette " << slot << " match: disk " << W);
        dh->diskNum = slot;
        dh->diskId = W;
        dh->valid = 1;
        // The binding reaches PSRAM before the journalette is reset and opened for new sets, so a
        // set committed here can be matched to its disk after a cut.
        toPsram(offsetOf(dh), sizeof(J2diskHeader));
        resetSoftJournalette(slot);
        return;
    }
    if (op == REMOVE) {
        if (!isPackLoaded()) {
            post("J2::hotPlug: ignoring remove on slot " + std::to_string(slot) +
                 " because journals are in READ ONLY mode");
            return;
        }
        // Done before lJ2Soft is taken, and before the journalette is touched, because the pack
        // cannot live without this disk.
        rebootIfCritical(slot);
        LockObject::ExclusiveLockInstance soft(&lJ2Soft);
        J2diskHeader& dh = m_soft->diskHeaders[slot];
        const bool dirty = dh.clean.get() == 0;
        J2_TRACE(j2TraceVrblFlow, "J2Manager::hotPlug: " << "REMOVAL of disk from slot " << slot << " with journalette "
                                                         << (dirty ? "DIRTY" : "CLEAN"));
        if (dirty)
            post("J2::hotPlug: REMOVAL of disk from slot " + std::to_string(slot) + " with DIRTY journalette");
        if (dh.valid.get() == 0) {
            J2_TRACE(j2TraceAllError, "J2Manager::hotPlug: " << "REMOVE on ** MISSING ** disk, slot " << slot);
        } else {
            // Cleared first, since cleanseJournalette asserts it. From here on writeData answers
            // DiskNotPresent for the slot and softSpill leaves its journalette out.
            setBoth(dh.valid, 0);
            cleanseJournalette(slot);
        }
        return;
    }
    post("J2::hotPlug: Unknown hotplug op = " + std::to_string(op));
}

void J2Manager::updateCriticalDiskMap(uint32_t bitmap)
{
    J2_TRACE(j2TraceVrblFlow, "J2Manager::updateCriticalSlotsMap: " << "critical slots bitmap = 0x" << std::hex
                                                                    << bitmap);
    // One bit for each slot: 0x5 makes slots 0 and 2 critical. The whole map is replaced, not
    // merged with the earlier one.
    m_criticalSlots.store(bitmap);
}

void J2Manager::rebootIfCritical(uint16_t slot) const
{
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined. With
    // 0x5, slot 2 gives 0x5 >> 2 & 1 = 1 and goes on, slot 1 gives 0 and returns.
    if (slot >= 32 || (m_criticalSlots.load() >> slot & 1) == 0)
        return;
    const std::string text = "J2::rebootIfCritical: slot #" + std::to_string(slot) + " IS CRITICAL AND MISSING REBOOTING";
    post(text);
    J2_TRACE(j2TraceAllInfo, text);
    SystemState::GetInstance()->nonViableDiskPack("J2");
}

// ---------------------------------------------------------------------------
// Transactions.

J2set* J2Manager::findSet(uint64_t id, J2set** prev) const
{
    // The caller holds lJ2BuildList. The predecessor is handed back so that commit can unlink the
    // set without a second walk; it is null for the head, and prev is not written when nothing is
    // found.
    J2set* before = nullptr;
    for (J2set* s = m_sets; s; before = s, s = s->next) {
        if (s->id == id) {
            if (prev)
                *prev = before;
            return s;
        }
    }
    return nullptr;
}

// Queues one write in the tracker's atomic set, creating the set at its first write. Nothing
// reaches the journal or a disk before commit, which then copies the data, so the window has to
// keep its contents until then.
StatusCode J2Manager::writeData(uint16_t drive, DataWindow& win, uint64_t lba, IOTracker& iot)
{
    m_writeDataCalls.fetch_add(1);
    // Before the journal's start-up no journalette is bound to any disk.
    if (!m_soft)
        return StatusCode::DiskNotPresent;
    OVU_ASSERT_OP(signature(), ==, J2signature);
    if (drive >= maxDisks)
        return StatusCode::InternalError;
    // A missing disk fails the write, but if the pack cannot do without the slot, the system goes
    // down here instead.
    if (m_soft->diskHeaders[drive].valid.get() == 0) {
        rebootIfCritical(drive);
        return StatusCode::DiskNotPresent;
    }
    const uint32_t length = win.GetLength();
    // Only whole sectors can be journalled and written back.
    if (length == 0 || length % j2SectorBytes != 0) {
        J2_TRACE(j2TraceAllError, "J2Manager::writeData: refusing a write of " << length << " bytes at LBA 0x"
                                                                               << std::hex << lba);
        return StatusCode::BadIOLength;
    }

    LockObject::ExclusiveLockInstance build(&lJ2BuildList);
    // Shown by Dump; the spill timing does not use it.
    m_lastWrite.store(tick64Get());
    J2set* set = findSet(iot.getID(), nullptr);
    if (!set) {
        set = new J2set;
        set->id = iot.getID();
        // The set header's 16 bytes are counted for all five disks, also for those the set will
        // not write. makeRoomForSet therefore asks for 16 bytes everywhere.
        for (auto& n : set->need)
            n = J2set::Need{sizeof(AtomicSetHeader), 0};
        if (!m_sets) {
            m_sets = set;
        } else {
            // Appended at the tail, so the list keeps the order in which the sets were started.
            J2set* last = m_sets;
            while (last->next)
                last = last->next;
            last->next = set;
        }
        J2_TRACE(j2TraceVrbmFlow, "J2Manager::writeData: making new atomic set for transaction 0x" << std::hex
                                                                                                  << set->id);
    } else {
        J2_TRACE(j2TraceVrbmFlow, "J2Manager::writeData: found set already in progress, set = 0x"
                                      << std::hex << reinterpret_cast<uintptr_t>(set));
    }
    iot.setJ2Set(set);

    J2subTran* t = new J2subTran;
    t->clid = static_cast<CacheTrackerObject*>(iot.getCacheReference());
    t->lba = lba;
    t->drive = drive;
    t->win = win;
    if (iot.injectError()) {
        t->injectError = true;
        J2_TRACE(j2TraceErrorInj, "J2Manager::writeData: " << "active error injection on tran 0x" << std::hex
                                                           << set->id);
    }
    // These totals are what commit checks against the free space and later takes from it, so they
    // must match what copySetEntries and closeSetHeaders write.
    J2set::Need& need = set->need[drive];
    need.ctrl += sizeof(J2Transaction);
    need.payload += length;
    // A set must fit one empty journalette, since no spill can make more room than that. The limit
    // of 607104 bytes allows 1185 whole sectors for one disk.
    if (need.payload > j2PayloadSize) {
        J2_TRACE(j2TraceAllError, "J2Manager::writeData: " << "ATOMIC SET " << set->id
                                                           << "TOO LARGE FOR JOURNAL, needs = " << need.payload
                                                           << " journal = " << j2PayloadSize);
        reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "set->need [dn].payload", need.payload,
                              OVU_ASSERT_RELATION, "<=", "j2PayloadSize", j2PayloadSize);
    }
    // 16 bytes of header and 16 for each write: 1086 writes need 17392 bytes and fit in 17398, one
    // more needs 17408 and does not.
    if (need.ctrl > j2CtrlSize)
        reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "set->need [dn].ctrl", need.ctrl,
                              OVU_ASSERT_RELATION, "<=", "j2CtrlSize", j2CtrlSize);
    // Writes are kept in call order, because a later write to the same sectors must come later in
    // the journal to win in the spill.
    if (!set->first)
        set->first = t;
    else
        set->last->next = t;
    set->last = t;
    // The cached range differs from the disk from now on; commit marks it clean again once the
    // journal holds the data.
    if (t->clid)
        t->clid->MarkRangeDirty();
    return StatusCode::Success;
}

// Finds the tracker's set and passes it to the other commit. A tracker that only read has no set,
// which is no error, whereas a read-write tracker without one gets UnknownTransaction.
StatusCode J2Manager::commit(IOTracker& iot)
{
    if (!isPackLoaded()) {
        J2_TRACE(j2TraceAllError, "J2Manager::commit (IOTracker&): "
                                      << "IGNORING COMMIT ON UNLOADED PACK (THIS IS A BUG SOMEWHERE)");
        return StatusCode::DiskPackNotLoaded;
    }
    iot.addCommitRequest();
    if (isReadOnly()) {
        iot.lockRelease();
        return StatusCode::Success;
    }
    // Taken by hand because the other commit releases it halfway through; the two branches without
    // a set release it themselves.
    lJ2BuildList.LockExclusive();
    m_lastCommit.store(tick64Get());
    J2set* prev = nullptr;
    J2set* set = findSet(iot.getID(), &prev);
    StatusCode result = StatusCode::Success;
    if (set) {
        result = commit(set, prev);
        // The set has been deleted by now, so the tracker must not keep the pointer.
        iot.setJ2Set(nullptr);
    } else if (iot.isRW()) {
        const TASK_ID self = taskIdSelf();
        const char* name = taskName(self);
        J2_TRACE(j2TraceAllError, "J2Manager::commit (IOTracker& ): UNKNOWN TRANSACTION on RW tracker 0x"
                                      << std::hex << reinterpret_cast<uintptr_t>(&iot) << ", " << "trans ID = 0x"
                                      << iot.getID() << " on thread " << self << " (" << (name ? name : "")
                                      << ")");
        lJ2BuildList.LockRelease();
        result = StatusCode::UnknownTransaction;
    } else {
        J2_TRACE(j2TraceAllWarn, "J2Manager::commit (IOTracker &): commit on READ_ONLY tracker 0x"
                                     << std::hex << reinterpret_cast<uintptr_t>(&iot) << ", " << "trans ID = 0x"
                                     << iot.getID());
        lJ2BuildList.LockRelease();
    }
    // The tracker's own locks are held until the set is in the journal, so that others do not see
    // its ranges before the commit is complete.
    iot.lockRelease();
    return result;
}

// Spills until the set fits all five journalettes. Called with lJ2Soft held, so no other set can
// use up the space between this check and the copy.
void J2Manager::makeRoomForSet(J2set* set)
{
    for (unsigned i = 0; i < maxDisks;) {
        const J2set::Need& need = set->need[i];
        if (need.payload > kLargeSetPayload) {
            J2_TRACE(j2TraceAllInfo, "!!!!! ATOMIC SET > 60% OF JOURNAL " << "set payload = " << need.payload
                                                                          << ", max space = " << j2PayloadSize
                                                                          << "!!!!!");
            if (InLabMode() && Trace::IsEnabled() && j2TraceAllInfo.IsTracing())
                DumpTrans(j2TraceAllInfo, set);
        }
        const bool ctrlShort = m_space[i].ctrl < need.ctrl;
        const bool payloadShort = m_space[i].payload < need.payload;
        if (!ctrlShort && !payloadShort) {
            ++i;
            continue;
        }
        J2_TRACE(j2TraceVrblFlow, "J2Manager::commit (J2set *, J2set *): spilling soft J2 because of "
                                      << (ctrlShort ? need.ctrl : need.payload)
                                      << (ctrlShort ? " bytes of control space in journalette "
                                                    : " bytes of payload space in journalette ")
                                      << i << ", payload space = " << m_space[i].payload
                                      << ", ctrl space = " << m_space[i].ctrl);
        // A spill empties the journalettes of all valid disks, not just the one that was short.
        softSpill(false);
        if (m_soft->diskHeaders[i].valid.get() != 0) {
            // Starts again from the first disk, because the spill may have lost another disk and
            // changed what the earlier checks found.
            i = 0;
            continue;
        }
        const std::string why = std::string(ctrlShort ? "J2: no ctrl space and disk missing from slot "
                                                      : "J2: no payload space and disk missing from slot ") +
                                std::to_string(i);
        // The journalette of a missing disk is not emptied by a spill, so waiting would not help.
        // Rebooting keeps its sets in PSRAM for the next start.
        SystemState::GetInstance()->Reboot(why.c_str());
    }
}

// Writes each entry to the mirror and the payload to both copies. The records are not visible yet,
// since their headers have no magic; start stays fixed while m_load moves on behind the payload.
void J2Manager::copySetEntries(J2set* set, const Position (&start)[maxDisks], uint32_t (&entries)[maxDisks])
{
    for (J2subTran* t = set->first; t;) {
        const uint16_t d = t->drive;
        if (t->clid) {
            // Pinned before it is marked clean, so there is no moment at which the object is both
            // clean and free to be evicted. doSpill or cleanseJournalette takes the pin off again.
            t->clid->PreventEviction();
            t->clid->MarkRangeClean();
        }
        // Entries follow the set header: the third write of a set for this disk lies at start + 16
        // + 2 * 16 = start + 48.
        const uint32_t entryAt = start[d].ctrl + sizeof(AtomicSetHeader) + sizeof(J2Transaction) * entries[d];
        OVU_ASSERT_OP(entryAt + sizeof(J2Transaction), <=, m_location[d].ctrl + j2CtrlStride);
        auto* e = at<J2Transaction>(m_dram, entryAt);
        const uint32_t length = t->win.GetLength();
        uint16_t numSecs = static_cast<uint16_t>(length / j2SectorBytes);
        // The sector count shares its field with the inject bit, so it must stay below 0x8000.
        OVU_ASSERT(!(numSecs & 0x8000));
        if (t->injectError) {
            numSecs |= j2InjectErrorBit;
            J2_TRACE(j2TraceErrorInj, "J2Manager::commit: " << "active error inject at LBA = 0x" << std::hex << t->lba);
        }
        e->clid = ovuAddr32(t->clid);
        e->lba = t->lba;
        // Counted in sectors from the control area's start, as doSpill reads it. The first payload
        // of an empty journalette gives 17408 / 512 = 34.
        e->payloadOffset = static_cast<uint16_t>((m_load[d].payload - m_location[d].ctrl) / j2SectorBytes);
        e->numSecs = numSecs;

        uint8_t* data = nullptr;
        uint32_t len = 0;
        // A window may consist of several pieces; they are laid end to end, so that one entry
        // describes them all.
        for (DataWindow::iterator it = t->win.begin(data, len); it != t->win.end(); it.GetNext(data, len)) {
            const uint32_t offset = m_load[d].payload;
            unsigned char* dst = m_dram + offset;
            std::memcpy(dst, data, len);
            // Word stores are asked for only if source, target and length are all multiples of 4.
            const bool words = (reinterpret_cast<uintptr_t>(data) % 4 == 0) &&
                               (reinterpret_cast<uintptr_t>(m_psram + offset) % 4 == 0) && len % 4 == 0;
            ovuNvramStore(m_psram + offset, dst, len, words);
            // Moves on after each piece, so the next one, or the next write to this disk, starts
            // right behind it.
            m_load[d].payload += len;
        }
        ++entries[d];
        J2subTran* next = t->next;
        delete t;
        t = next;
    }
    set->first = set->last = nullptr;
}

// Turns the copied entries into committed records in three steps: headers without magic in the
// mirror, records to PSRAM, magics last. A cut before the first magic leaves no trace of the set;
// a cut after it is completed by repairInterruptedCommits.
void J2Manager::closeSetHeaders(J2set* set, const Position (&start)[maxDisks], const uint32_t (&entries)[maxDisks])
{
    bool first = true;
    for (unsigned d = 0; d < maxDisks; ++d) {
        if (entries[d] == 0)
            continue;
        auto* h = at<AtomicSetHeader>(m_dram, start[d].ctrl);
        h->magic = 0;
        h->id = set->id;
        h->numTran = static_cast<uint16_t>(entries[d]);
        h->extraClids = 0;
        // The extra cache objects belong to the set as a whole, so just the first journalette
        // written carries the list. In the others the reference is 0, and the objects are released
        // once.
        if (first) {
            clidTracker::elem* list = nullptr;
            while (clidTracker::elem* e = set->extraClids) {
                set->extraClids = e->next;
                if (e->clid) {
                    e->clid->PreventEviction();
                    e->clid->MarkRangeClean();
                }
                e->next = list;
                // Elements move from the set to the record, which now owns them; takeExtraClids
                // deletes them. The loop reverses their order, which has no effect on the release.
                list = e;
            }
            h->extraClids = ovuAddr32(list);
            first = false;
        }
        m_load[d].ctrl += sizeof(AtomicSetHeader) + sizeof(J2Transaction) * entries[d];
        // A zeroed header is put behind the record to end the chain. The control space limits the
        // records to 17392 bytes, so the 17408-byte area still has 16 left for it.
        const uint32_t room = m_location[d].ctrl + j2CtrlStride - m_load[d].ctrl;
        std::memset(m_dram + m_load[d].ctrl, 0, std::min<uint32_t>(room, sizeof(AtomicSetHeader)));
        // The dirty mark reaches PSRAM before a magic does. In the other order a cut could leave a
        // committed set in a journalette that startSoft takes for empty and does not replay.
        setBoth(m_soft->diskHeaders[d].clean, 0);
        m_space[d].ctrl -= set->need[d].ctrl;
        m_space[d].payload -= set->need[d].payload;
    }
    // The journalettes the set does not write still counted their 16 bytes in
    // the space check, but only those it writes give them up.
    for (unsigned d = 0; d < maxDisks; ++d) {
        if (entries[d] == 0)
            continue;
        const uint32_t room = m_location[d].ctrl + j2CtrlStride - m_load[d].ctrl;
        // Stores the record and the zeroed header behind it in one go, still with magic 0. For a
        // set with two writes to this disk that is 16 + 32 + 16 = 64 bytes.
        toPsram(start[d].ctrl, m_load[d].ctrl - start[d].ctrl + std::min<uint32_t>(room, sizeof(AtomicSetHeader)));
    }
    for (unsigned d = 0; d < maxDisks; ++d)
        if (entries[d] != 0)
            setBoth(at<AtomicSetHeader>(m_dram, start[d].ctrl)->magic, J2setMagic);
}

// Entered with lJ2BuildList held, and releases it. The set is unlinked first, so from then on it
// belongs to this call alone.
StatusCode J2Manager::commit(J2set* set, J2set* prev)
{
    m_committedSinceTick.store(true);
    if (prev)
        prev->next = set->next;
    else
        m_sets = set->next;
    set->next = nullptr;
    // Released before lJ2Soft is taken, so writers are not held up by a spill. Dump takes the two
    // locks in the opposite order, and holding both here could deadlock with it.
    lJ2BuildList.LockRelease();
    LockObject::ExclusiveLockInstance soft(&lJ2Soft);

    makeRoomForSet(set);
    // The positions before the set is copied. Both helpers need them, since m_load moves while
    // they work.
    const Position start[maxDisks] = {m_load[0], m_load[1], m_load[2], m_load[3], m_load[4]};
    uint32_t entries[maxDisks] = {};
    copySetEntries(set, start, entries);
    closeSetHeaders(set, start, entries);
    // Again now the set is in: a tick may have taken the first mark while the
    // set waited for lJ2Soft behind another caller's spill, whose spilled flag
    // would then keep the timer from ever writing this set out.
    m_committedSinceTick.store(true);

    // The set is already complete in the journal, so the spill requested through flush takes it
    // along with the others.
    if (set->flags & J2set::FLUSH)
        softSpill(false);
    // sync counted the sets that were open when it was called. The last of them to commit wakes
    // it.
    if (m_syncCount != 0 && (set->flags & J2set::SYNC)) {
        J2_TRACE(j2TraceVrbmFlow, "J2Manager::commit (J2set *, J2set *): found a sync I/O, id = 0x" << std::hex
                                                                                                   << set->id);
        if (--m_syncCount == 0)
            syncDone();
    }
    // Normally empty, as closeSetHeaders has moved the elements into a record. Frees what is left
    // if no record was written.
    while (clidTracker::elem* e = set->extraClids) {
        set->extraClids = e->next;
        delete e;
    }
    delete set;
    return StatusCode::Success;
}

// Does not write anything itself: it marks the open set, and commit then spills right after
// journalling it.
StatusCode J2Manager::flush(IOTracker& iot)
{
    LockObject::ExclusiveLockInstance build(&lJ2BuildList);
    J2set* set = findSet(iot.getID(), nullptr);
    if (!set)
        return StatusCode::UnknownTransaction;
    set->flags |= J2set::FLUSH;
    return StatusCode::Success;
}

// Ties one more cache object to the open set, so that it stays pinned from the commit until the
// spill. A null clid stands for the tracker's own cache reference.
StatusCode J2Manager::addClid(IOTracker& iot, void* clid)
{
    LockObject::ExclusiveLockInstance build(&lJ2BuildList);
    J2set* set = findSet(iot.getID(), nullptr);
    if (!set) {
        J2_TRACE(j2TraceAllError, "J2Manager::addClid: NOT FOUND!");
        return StatusCode::UnknownTransaction;
    }
    auto* cto = static_cast<CacheTrackerObject*>(clid ? clid : iot.getCacheReference());
    // There may be no cache object at all; the element is still added, and the places that walk
    // the list test for null.
    if (cto)
        cto->MarkRangeDirty();
    auto* e = new clidTracker::elem;
    e->clid = cto;
    e->next = set->extraClids;
    set->extraClids = e;
    return StatusCode::Success;
}

// Gives the largest payload the set needs on a single disk, not the sum: needs of 4096, 8192 and 0
// bytes give 8192. On NotFound bytes is 0.
StatusCode J2Manager::getMaxPayloadNeeded(const IOTracker& iot, uint32_t& bytes)
{
    bytes = 0;
    LockObject::SharedLockInstance build(&lJ2BuildList);
    J2set* set = findSet(iot.getID(), nullptr);
    if (!set) {
        J2_TRACE(j2TraceAllError, "J2::getMaxPayloadNeeded: transaction " << iot.getID() << " not found");
        return StatusCode::NotFound;
    }
    for (const auto& n : set->need)
        bytes = std::max(bytes, n.payload);
    return StatusCode::Success;
}

// Waits until the sets open at this moment have committed, then spills the journal. Sets started
// later are not waited for.
void J2Manager::sync()
{
    OVU_ASSERT(m_syncCount == 0);
    uint32_t count = 0;
    {
        LockObject::SharedLockInstance build(&lJ2BuildList);
        for (J2set* s = m_sets; s; s = s->next) {
            s->flags |= J2set::SYNC;
            ++count;
        }
        // Set while lJ2BuildList is still held. commit needs that lock exclusively to find its
        // set, so no marked set can be counted down before the count is there.
        m_syncCount = count;
    }
    // With no open set nobody would give the semaphore, so the wait is left out.
    if (count != 0) {
        taskRtpLock();
        const uint64_t id = IOTracker::iotGlobalId;
        taskRtpUnlock();
        J2_TRACE(j2TraceVrblFlow, "J2Manager::sync: sync on ID = 0x" << std::hex << id << std::dec << " for "
                                                                     << count << " atomic sets");
        semTake(m_syncSem, WAIT_FOREVER);
    }
    forceFlush(false);
}

void J2Manager::syncDone()
{
    OVU_ASSERT(m_syncCount == 0);
    semGive(m_syncSem);
}

// ---------------------------------------------------------------------------
// Spills.

void J2Manager::softSpill(bool skippable)
{
    // A skippable spill never waits for the flush lock while it holds lJ2Soft:
    // a relayout copy holding it shared may commit (a read error marks its
    // region) and wait for lJ2Soft in turn.
    if (skippable && (LockObjectBase::bypass.load() || !rJ2Flush.TryLockExclusive())) {
        // Returns without setting m_spilledSinceCommit, so the timer tries again at its next tick.
        J2_TRACE(j2TraceVrbmFlow, "J2Manager::softSpill - skipping spill since flush is inhibited");
        return;
    }
    if (!skippable)
        rJ2Flush.LockExclusive();
    // Only the J1's safe tags released before the spills' first flush may go.
    const J1Tag::FlushStart j1Flush = J1Tag::GetInstance()->StartFlush();
    m_spillFlushFailed.store(false);
    unsigned requests = 0;
    // Missing disks are left out, and their sets stay for a later replay. The workers handle
    // different journalettes, so they can run side by side.
    for (uint32_t j = 0; j < maxDisks; ++j) {
        if (m_soft->diskHeaders[j].valid.get() == 0)
            continue;
        // Just the requests that were really queued are counted. A failed send leaves that
        // journalette dirty for a later spill, and the loop below does not wait for it.
        if (msgQSend(m_toSpill, reinterpret_cast<const char*>(&j), sizeof j, NO_WAIT, MSG_PRI_NORMAL) == OK)
            ++requests;
    }
    // Waits with lJ2Soft and the flush lock held, so no set is added while the workers write. For
    // the same reason a worker must not try to take lJ2Soft.
    for (unsigned r = 0; r < requests; ++r) {
        uint32_t j = 0;
        msgQReceive(m_fromSpill, reinterpret_cast<char*>(&j), sizeof j, WAIT_FOREVER);
    }
    rJ2Flush.LockRelease();
    // If a disk flush failed for good, journalled data may not be on the disk, so the tags are
    // kept for a later spill.
    if (!m_spillFlushFailed.load())
        J1Tag::GetInstance()->FreeFlushedTags(j1Flush);
    m_spilledSinceCommit.store(true);
}

// Takes lJ2Soft and spills if a pack is loaded. Callers that need the data on the disks pass
// false; the timer passes true and may come away without a spill.
void J2Manager::forceFlush(bool skippable)
{
    m_forceFlushCalls.fetch_add(1);
    // The timer does not queue behind a spill that is already running.
    if (skippable && rJ2Flush.isExclusive()) {
        J2_TRACE(j2TraceVrbmFlow, "J2Manager::softSpill - skipping spill since flush is inhibited");
        return;
    }
    LockObject::ExclusiveLockInstance soft(&lJ2Soft);
    if (isPackLoaded() && m_soft)
        softSpill(skippable);
    else
        J2_TRACE(j2TraceAllInfo, "J2::forceFlush: NOT FLUSHING BECAUSE J2 NOT LOADED");
}

// One journalette below half of its free space is enough to spill them all, so the loop ends
// there. Missing disks do not count, as a spill would not empty them.
void J2Manager::flushIfOverHalfFull()
{
    LockObject::ExclusiveLockInstance soft(&lJ2Soft);
    if (!m_soft)
        return;
    for (unsigned j = 0; j < maxDisks; ++j) {
        if (m_soft->diskHeaders[j].valid.get() == 0)
            continue;
        if (m_space[j].ctrl < kHalfCtrl || m_space[j].payload < kHalfPayload) {
            softSpill(false);
            return;
        }
    }
}

// True also before the journal exists, since nothing can be waiting then. A missing disk with
// unwritten sets makes it false.
bool J2Manager::journalsClean()
{
    LockObject::SharedLockInstance soft(&lJ2Soft);
    if (!m_soft)
        return true;
    for (const J2diskHeader& dh : m_soft->diskHeaders)
        if (dh.clean.get() == 0)
            return false;
    return true;
}

void J2Manager::armSpillErrorInjection(uint16_t slot)
{
    // The slot is stored before the flag, so a worker that sees the flag also sees the slot.
    // doSpill clears the flag again, and a single write is failed.
    m_injectSlot.store(slot);
    m_injectArmed.store(true);
}

void J2Manager::diskGone(uint32_t j, uint16_t s)
{
    // The journal's share for the disk is dropped unwritten: marked first,
    // so that a cut in between still finds the disk behind.
    MissedWrites::GetInstance()->MissedOnSlot(s);
    // doSpill resets just valid journalettes, so this keeps the records in place for the day the
    // disk returns. It is stored in both copies at once.
    setBoth(m_soft->diskHeaders[j].valid, 0);
    rebootIfCritical(s);
}

// A disk that has gone is handled apart from one that reports an error. For the latter the error
// policy gets the exact range, with a timeout told apart from a write error.
void J2Manager::writeFailed(uint32_t j, uint16_t s, StatusCode rc, uint64_t lba, uint32_t sectors, const char* who)
{
    J2_TRACE(j2TraceAllError, who << "Error from dm.WriteData " << "\tstatusCode " << rc << " disk = "
                                  << m_soft->diskHeaders[j].diskId << " slot = " << s << " LBA = 0x" << std::hex << lba
                                  << " count = 0x" << sectors);
    if (rc == StatusCode::DiskNotPresent) {
        diskGone(j, s);
        return;
    }
    ErrorPolicy::GetInstance()->blockError(
        rc == StatusCode::DM_DeviceTimeout ? ErrorPolicy::FULL_TIMEOUT : ErrorPolicy::HARD_WRITE, rc, s, lba, sectors,
        0, true);
}

// Collects the objects of a set's extra list and frees its elements. The caller releases the
// objects when it is time to.
void J2Manager::takeExtraClids(AtomicSetHeader& h, std::vector<CacheTrackerObject*>& out)
{
    auto* list = ovuPtr32As<clidTracker::elem>(h.extraClids.get());
    while (list) {
        clidTracker::elem* next = list->next;
        if (list->clid)
            out.push_back(list->clid);
        delete list;
        list = next;
    }
    // Zeroed in both copies so that a second walk over the same record, such as the one after a
    // failed flush, does not follow a list already deleted.
    if (h.extraClids.get() != 0)
        setBoth(h.extraClids, 0);
}

// Returns true if the caller must play the journalette once more. The first failed flush asks for
// that, since the disk may have lost data it had already accepted; a second failure gives the slot
// up.
bool J2Manager::flushAfterSpill(uint32_t j, uint16_t s, bool& replay, bool& retried, const char* who)
{
    StatusCode rc = DiskManager::GetInstance()->Flush(s);
    if (rc == StatusCode::Success)
        return false;
    if (rc == StatusCode::DiskNotPresent) {
        J2_TRACE(j2TraceAllError, who << "DiskNotPresent from dm.flush " << " disk = "
                                      << m_soft->diskHeaders[j].diskId << " slot = " << s);
        diskGone(j, s);
        return false;
    }
    // Gives a disk that timed out two clock ticks before the next attempt.
    if (rc == StatusCode::DM_DeviceTimeout)
        taskDelay(2);
    if (!retried) {
        J2_TRACE(j2TraceAllError, who << "re-executing journalette " << j << " because of " << rc
                                      << " from disk flush");
        retried = true;
        // The second pass must not collect the cache objects again, or each would be released
        // twice.
        replay = true;
        return true;
    }
    m_spillFlushFailed.store(true);
    post(std::string(who == std::string("J2Manager::doSpillUpgrade: ") ? "J2::doSpillUpgrade: " : "J2::doSpill: ") +
         "power cycling slot " + std::to_string(s) + " because too many disk flush failures");
    // Cleared before the power cycle, so new writes are refused and the journalette keeps its sets
    // for the replay when the disk comes back.
    setBoth(m_soft->diskHeaders[j].valid, 0);
    ErrorPolicy::GetInstance()->blockError(ErrorPolicy::SLOT_POWER_CYCLED, rc, s, 0, 0, 0, true);
    rebootIfCritical(s);
    DiskManager::GetInstance()->SlotPowerCycleAsync(s);
    return false;
}

// Writes one journalette to its disk: gathers the sets in an extent list, writes merged runs,
// flushes the disk, then releases the cache objects and resets the journalette. The caller holds
// lJ2Soft and the flush lock.
void J2Manager::doSpill(uint32_t j, bool replay)
{
    m_lastSpill.store(tick64Get());
    J2diskHeader& dh = m_soft->diskHeaders[j];
    const uint16_t s = dh.diskNum.get();
    unsigned char* control = m_dram + m_location[j].ctrl;
    std::vector<CacheTrackerObject*> release;
    bool retried = false;
    J2io io;

    for (;;) {
        io.clear();
        // Walks the sets in commit order, so later data replaces earlier data in the extent list.
        walkJournalette(control, false, [&](const SetRecord& r) {
            auto* h = reinterpret_cast<AtomicSetHeader*>(control + r.offset);
            auto* entries = reinterpret_cast<J2Transaction*>(control + r.offset + sizeof(AtomicSetHeader));
            for (uint16_t k = 0; k < r.numTran; ++k) {
                const J2Transaction& e = entries[k];
                const uint16_t raw = e.numSecs.get();
                const uint32_t count = raw & ~j2InjectErrorBit;
                // The offset counts from the control area's start, so the payload must lie from
                // byte 17408 up to 624512. Unit 34 with 8 sectors covers 17408 to 21503 and
                // passes; unit 33 would point into the control area.
                const uint64_t first = static_cast<uint64_t>(e.payloadOffset.get()) * j2SectorBytes;
                // Data that would not lie in this journalette's payload area is not trusted.
                if (first < j2CtrlStride || first + static_cast<uint64_t>(count) * j2SectorBytes > j2JournaletteStride) {
                    J2_TRACE(j2TraceAllError, "J2Manager::doSpill: skipping entry " << k << " of set ID = 0x"
                                                                                    << std::hex << r.id
                                                                                    << " with payload offset 0x"
                                                                                    << e.payloadOffset.get()
                                                                                    << " and 0x" << count
                                                                                    << " sectors");
                    continue;
                }
                if (raw & j2InjectErrorBit) {
                    J2_TRACE(j2TraceErrorInj, "J2Manager::doSpill: injecting error into block "
                                                  << e.lba.get() << " for " << count << " sectors");
                    // Reports the range as a failed write and leaves it out of the extent list, so
                    // this entry's data does not reach the disk.
                    ErrorPolicy::GetInstance()->blockError(ErrorPolicy::HARD_WRITE, StatusCode::MediaError, s,
                                                           e.lba.get(), count, 0, true);
                } else {
                    io.insert(e.lba.get(), count, control + first);
                }
                // Collected but not released yet: until the flush succeeds, the journal still
                // needs the objects pinned.
                if (!replay && e.clid.get() != 0)
                    release.push_back(ovuPtr32As<CacheTrackerObject>(e.clid.get()));
            }
            if (!replay)
                takeExtraClids(*h, release);
            J2_TRACE(j2TraceVrbmFlow, "J2Manager::doSpill: cleaning atomic set ID = 0x"
                                          << std::hex << r.id << std::dec << ", for disk " << s
                                          << ", from journalette " << j << ", numTran = " << r.numTran
                                          << ", trans = 0x" << std::hex << reinterpret_cast<uintptr_t>(h));
        });

        // Joins extents that follow each other without a gap into one disk write. Example: 100 to
        // 107 and 108 to 111 go out as one write of 12 sectors at 100.
        for (J2io::elem* e = io.head(); e;) {
            DataWindow window;
            const uint64_t lba = e->lba;
            uint64_t sectors = 0;
            uint32_t appended = 0;
            J2io::elem* piece = e;
            for (;;) {
                auto* store = new DataStore(piece->data, piece->count * j2SectorBytes);
                window.add(*store, 0, piece->count * j2SectorBytes);
                store->DecRef();
                sectors += piece->count;
                J2io::elem* next = piece->next;
                // Extents do not overlap, so equality is enough to detect a neighbour. The limit
                // bounds the number of pieces in one window.
                if (!next || next->lba != piece->end() || appended == kMaxMergedPieces)
                    break;
                J2_TRACE(j2TraceVrbhFlow, "J2Manager::doSpill: merging I/O at LBA 0x"
                                              << std::hex << next->lba << ", length 0x" << next->count
                                              << ", with I/O starting at LBA 0x" << lba);
                ++appended;
                piece = next;
            }
            // Goes on behind the last piece taken in, so no extent is written twice.
            e = piece->next;
            J2_TRACE(j2TraceVrbmFlow, "J2Manager::doSpill: executing I/O: " << "disk " << dh.diskId << ", slot " << s
                                                                           << ", LBA 0x" << std::hex << lba
                                                                           << ", sectors 0x" << sectors);
            // The one-shot error armed by armSpillErrorInjection: this write is reported as failed
            // and not made, and the flag is cleared for the rest.
            if (m_injectArmed.load() && m_injectSlot.load() == j) {
                m_injectArmed.store(false);
                ErrorPolicy::GetInstance()->blockError(ErrorPolicy::HARD_WRITE, StatusCode::MediaError, s, lba,
                                                       static_cast<uint32_t>(sectors), 0, true);
                continue;
            }
            const StatusCode rc = DiskManager::GetInstance()->WriteData(s, window, lba, 1);
            if (rc != StatusCode::Success)
                writeFailed(j, s, rc, lba, static_cast<uint32_t>(sectors), "J2Manager::playJournallete: ");
        }

        if (!flushAfterSpill(j, s, replay, retried, "J2Manager::doSpill: "))
            break;
    }

    // After the flush, so a reader who then misses the cache finds the data on the disk.
    for (CacheTrackerObject* cto : release)
        cto->AllowEviction();
    // Not reset if the disk was lost on the way: the records and the dirty mark stay for the
    // replay after its return.
    if (dh.valid.get() != 0)
        resetSoftJournalette(static_cast<int>(j));
    m_lastSpill.store(tick64Get());
}

// Replays a journalette of the previous layout, entry by entry in journal order, so a later write
// to the same sector lands last. It does not reset the journalette: after a cut the replay can run
// again, and LoadDiskPack discards the whole journal.
void J2Manager::doSpillUpgrade(uint32_t j)
{
    J2diskHeader& dh = m_soft->diskHeaders[j];
    const uint16_t s = dh.diskNum.get();
    unsigned char* control = m_dram + m_location[j].ctrl;
    bool retried = false;
    bool replay = true;
    do {
        walkJournalette(control, true, [&](const SetRecord& r) {
            auto* entries = reinterpret_cast<J2TransactionV1*>(control + r.offset + sizeof(AtomicSetHeader));
            for (uint16_t k = 0; k < r.numTran; ++k) {
                const J2TransactionV1& e = entries[k];
                const uint32_t count = e.numSecs.get() & ~j2InjectErrorBit;
                const uint64_t first = static_cast<uint64_t>(e.payloadOffset.get()) * j2SectorBytes;
                // An entry whose data would lie outside the payload area is passed over, as in
                // doSpill; an empty one is too, since it has nothing to write.
                if (count == 0 || first < j2CtrlStride ||
                    first + static_cast<uint64_t>(count) * j2SectorBytes > j2JournaletteStride)
                    continue;
                auto* store = new DataStore(control + first, count * j2SectorBytes);
                DataWindow window(*store, 0, count * j2SectorBytes);
                store->DecRef();
                const StatusCode rc = DiskManager::GetInstance()->WriteData(s, window, e.lba.get(), 1);
                if (rc != StatusCode::Success)
                    writeFailed(j, s, rc, e.lba.get(), count, "J2Manager::doSpillUpgrade: ");
            }
        });
    } while (flushAfterSpill(j, s, replay, retried, "J2Manager::doSpillUpgrade: "));
}

// Releases the cache objects pinned for a removed disk, which would otherwise stay pinned with no
// spill to come. The records and the dirty mark stay, so the writes can be replayed when the disk
// returns.
void J2Manager::cleanseJournalette(uint32_t slot)
{
    J2diskHeader* dh = &m_soft->diskHeaders[slot];
    OVU_ASSERT(!dh->valid);
    if (dh->clean.get() != 0) {
        J2_TRACE(j2TraceVrblFlow, "J2Manager::cleanseJournalette: soft journalette for disk " << slot << " CLEAN");
        return;
    }
    unsigned char* control = m_dram + m_location[slot].ctrl;
    walkJournalette(control, false, [&](const SetRecord& r) {
        auto* h = reinterpret_cast<AtomicSetHeader*>(control + r.offset);
        auto* entries = reinterpret_cast<J2Transaction*>(control + r.offset + sizeof(AtomicSetHeader));
        J2_TRACE(j2TraceVrblFlow, "J2Manager::cleanseJournalette: cleansing atomic set ID = 0x" << std::hex << r.id);
        for (uint16_t k = 0; k < r.numTran; ++k) {
            const J2Transaction& e = entries[k];
            J2_TRACE(j2TraceVrbmFlow, "J2Manager::cleanseJournalette: cleaning subtran "
                                          << k << " from set ID = 0x" << std::hex << r.id << "\tlba = "
                                          << e.lba.get() << "\tnumSecs = " << e.numSecs.get() << "\tclid = 0x"
                                          << e.clid.get());
            if (e.clid.get() != 0)
                ovuPtr32As<CacheTrackerObject>(e.clid.get())->AllowEviction();
        }
        std::vector<CacheTrackerObject*> extra;
        takeExtraClids(*h, extra);
        for (CacheTrackerObject* cto : extra)
            cto->AllowEviction();
    });
}

// Takes journalette numbers from the queue and spills them. It runs under the locks of the waiting
// softSpill and takes neither of them itself.
void J2Manager::spillWorkerThread(MSG_Q_ID queue, uint32_t index)
{
    for (;;) {
        uint32_t j = 0;
        if (msgQReceive(queue, reinterpret_cast<char*>(&j), sizeof j, WAIT_FOREVER) != sizeof j)
            continue;
        const uint32_t sig = m_soft->magic.get();
        if (!isAccepted(sig))
            reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__,
                                 "j2soft->magic == J2signature || j2soft->magic == J2upgradeSignature");
        J2_TRACE(j2TraceVrbmFlow, "J2Manager::spillWorkerShim: j2spill" << static_cast<char>('A' + index)
                                                                       << " spilling journalette " << j);
        if (j < maxDisks)
            doSpill(j, false);
        // An answer is sent for each number received, even one out of range that was not spilled.
        // softSpill counts the answers and would hang if one were left out.
        msgQSend(m_fromSpill, reinterpret_cast<const char*>(&j), sizeof j, WAIT_FOREVER, MSG_PRI_NORMAL);
    }
}

// Spills the journal after a quiet spell. Example: a commit before tick 1 clears both flags there,
// a quiet tick 2 spills, and tick 3 finds the spilled flag set and does nothing.
void J2Manager::j2flushThread()
{
    m_spilledSinceCommit.store(false);
    for (;;) {
        // Two seconds in clock ticks, whatever the clock rate is.
        taskDelay(2 * sysClkRateGet());
        if (!isPackLoaded())
            continue;
        // Reads and clears in one step, so a commit that comes in just after is seen at the next
        // tick. While commits keep coming, the timer does not spill.
        if (m_committedSinceTick.exchange(false)) {
            m_spilledSinceCommit.store(false);
            continue;
        }
        // The spill sets the flag itself: one skipped behind a spill in
        // progress is tried again at the next tick.
        if (!m_spilledSinceCommit.load())
            forceFlush(true);
    }
}

// ---------------------------------------------------------------------------
// Console commands and dumps.

namespace {

int checkJ2Handler(int, char**, std::ostream&)
{
    J2Manager::GetInstance()->checkJ2(false, true);
    return 0;
}

int psramPerfHandler(int argc, char** argv, std::ostream& out)
{
    unsigned long size = 0;
    char* end = nullptr;
    if (argc == 2 && argv[1][0] != '-') {
        errno = 0;
        size = std::strtoul(argv[1], &end, 0);
    }
    if (argc != 2 || end == argv[1] || *end != '\0' || errno != 0 || size == 0 || size > UINT32_MAX) {
        out << "Usage: 'psramPerf <transfer size in bytes>'  WARNING: Will corrupt the J2!" << std::endl;
        return -1;
    }
    return J2Manager::GetInstance()->measurePSRAMPerf(static_cast<uint32_t>(size), out) ? 0 : -1;
}

void j2ManagerDiags(std::ostream& out)
{
    out << "These are the diags for the J2Manager" << std::endl << std::endl;
    J2Manager::GetInstance()->Dump(out, true);
}

ConsoleCommand checkJ2Command("checkJ2", "Compares the DRAM and PSRAM copies of the J2", checkJ2Handler);
ConsoleCommand psramPerfCommand("psramPerf",
                                "Measures the raw write performance of the PSRAM. WARNING: Will corrupt the J2!",
                                psramPerfHandler);
DiagnosticHandler j2Diagnostics(j2ManagerDiags, "J2Manager", 5);

void printAgo(std::ostream& out, const char* title, uint64_t then)
{
    // A time of 0 means that the event has not happened and prints as zero. Example: 90061 seconds
    // come out as 1 day, 1 hour, 1 minute and 1 second.
    const uint64_t rate = static_cast<uint64_t>(sysClkRateGet());
    const uint64_t us = then == 0 ? 0 : (tick64Get() - then) * 1000000 / rate;
    out << title << "(" << us / 86400000000ull << " days, " << us / 3600000000ull % 24 << " hours, "
        << us / 60000000 % 60 << " minutes, " << us / 1000000 % 60 << " seconds, " << us / 1000 % 1000
        << " milliseconds, " << us % 1000 << " microseconds" << " ago)" << std::endl;
}

} // namespace

// Compares the two copies byte by byte and reports each difference. lock is false for a caller
// that already holds lJ2Soft; without the lock, a commit in progress can show up as a difference.
bool J2Manager::checkJ2(bool quiet, bool lock)
{
    if (!m_soft) {
        J2_TRACE(j2TraceAllError, "NVRAM NOT INITIALISED!");
        return false;
    }
    if (lock)
        lJ2Soft.LockExclusive();
    if (!quiet)
        J2_TRACE(j2TraceAllInfo, "J2::checkJ2: verifying from PSRAM 0x" << std::hex
                                                                        << reinterpret_cast<uintptr_t>(m_psram)
                                                                        << " to DRAM 0x"
                                                                        << reinterpret_cast<uintptr_t>(m_dram));
    uint32_t errors = 0;
    for (uint32_t i = 0; i < J2PARTITIONSZ; ++i) {
        if (m_psram[i] == m_dram[i])
            continue;
        ++errors;
        J2_TRACE(j2TraceAllError, "J2::checkJ2: compare between PSRAM @ "
                                      << HexPrint(reinterpret_cast<uintptr_t>(m_psram + i), 3) << " and DRAM @ "
                                      << HexPrint(reinterpret_cast<uintptr_t>(m_dram + i), 3) << " : "
                                      << std::hex << std::setw(2) << std::setfill('0')
                                      << static_cast<unsigned>(m_psram[i]) << " != " << std::setw(2)
                                      << static_cast<unsigned>(m_dram[i]));
    }
    if (errors == 0)
        J2_TRACE(j2TraceAllInfo, "J2::checkJ2: compare passed with no errors");
    else
        J2_TRACE(j2TraceAllError, "J2::checkJ2: compare FAILED with " << errors << " errors out of " << J2PARTITIONSZ
                                                                      << " checks");
    if (lock)
        lJ2Soft.LockRelease();
    return errors == 0;
}

// Times one store to PSRAM under lJ2Soft, so no commit or spill disturbs it. It writes behind the
// payload in use and does not move m_load, so the next set for journalette 0 overwrites the
// pattern.
bool J2Manager::measurePSRAMPerf(uint32_t bytes, std::ostream& out)
{
    if (!m_soft) {
        out << "NVRAM NOT INITIALISED!" << std::endl;
        return false;
    }
    LockObject::ExclusiveLockInstance soft(&lJ2Soft);
    // Only the free payload of journalette 0: beyond it lie its committed sets'
    // neighbours and the next journalette.
    if (bytes > m_space[0].payload) {
        out << "psramPerf: " << bytes << " bytes do not fit the " << m_space[0].payload
            << " free payload bytes of journalette 0" << std::endl;
        return false;
    }
    // Rounded up to whole words, so the copy below does not read past the source: 5 bytes take 2
    // words.
    std::vector<uint32_t> source((bytes + 3) / 4);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint32_t>(i * 2654435761u);
    const uint32_t offset = m_load[0].payload;
    const uint64_t t0 = getTimebase();
    std::memcpy(m_dram + offset, source.data(), bytes);
    ovuNvramStore(m_psram + offset, m_dram + offset, bytes, bytes % 4 == 0);
    const uint64_t perUs = timebase_us();
    uint64_t us = perUs == 0 ? 0 : (getTimebase() - t0) / perUs;
    // A short store may take less than a microsecond; one is assumed then, to avoid dividing by
    // zero.
    if (us == 0)
        us = 1;
    char line[128];
    std::snprintf(line, sizeof line, "PSRAM write speed for %lu Byte write = %lluKiB/s\n",
                  static_cast<unsigned long>(bytes), static_cast<unsigned long long>(uint64_t(bytes) * 1000 / us));
    out << line;
    return true;
}

// Prints the writes of a set that is still a list in memory. It must run before copySetEntries,
// which deletes them, and makeRoomForSet calls it at that point.
void J2Manager::DumpTrans(std::ostream& out, J2set* set)
{
    out << "Atomic set ID = 0x" << std::hex << set->id << std::dec << std::endl;
    for (J2subTran* t = set->first; t; t = t->next) {
        out << "\t  ==> : subtran \t: 0x" << std::hex << reinterpret_cast<uintptr_t>(t) << std::endl;
        out << "\t  ==> : next \t\t: 0x" << reinterpret_cast<uintptr_t>(t->next) << std::endl;
        out << "\t  ==> : DataWindow \t: 0x" << reinterpret_cast<uintptr_t>(&t->win) << std::endl;
        out << "\t  ==> : clid \t\t: 0x" << reinterpret_cast<uintptr_t>(t->clid) << std::dec << std::endl;
        out << "\t  ==> : num secs \t: " << t->win.GetLength() / j2SectorBytes << std::endl;
        out << "\t  ==> : LBA \t\t: 0x" << std::hex << t->lba << std::dec << std::endl;
        out << "\t  ==> : Drive \t\t: " << t->drive << std::endl;
        decodeWrite(t->drive, t->lba);
        out << std::endl;
    }
}

// Helps a reader place an LBA: it finds the logical disk, then the region and sector, and has the
// zone manager print them. A lookup that fails prints nothing.
void J2Manager::decodeWrite(uint32_t slot, uint64_t lba)
{
    uint16_t ld = 0;
    if (DiskPackManager::GetInstance()->getLdNumNoLock(static_cast<uint16_t>(slot), ld) != StatusCode::Success)
        return;
    IOTracker iot(IOTracker::READ_ONLY);
    uint32_t region = 0;
    uint32_t sector = 0;
    if (RegionManager::GetInstance()->getRegionNumber(ld, lba, region, sector, &iot) == StatusCode::Success)
        ZoneManager::GetInstance()->DecodeRegion(ld, region, sector);
}

// Lists the open sets under lJ2BuildList, then the committed ones from the mirror. Dump calls it
// with lJ2Soft held, which keeps the journal still, and after testing m_soft, which is used here
// unchecked.
void J2Manager::dumpSets(std::ostream& out)
{
    out << "Sets in progress:" << std::endl;
    {
        LockObject::SharedLockInstance build(&lJ2BuildList);
        for (J2set* s = m_sets; s; s = s->next) {
            out << "    set ID = 0x" << std::hex << s->id << std::dec << std::endl;
            if (s->flags & J2set::FLUSH)
                out << "      FLUSH FLAG" << std::endl;
            if (s->flags & J2set::SYNC)
                out << "      SYNC FLAG" << std::endl;
            if (!s->extraClids)
                out << "      NO EXTRA CLIDS" << std::endl;
            for (clidTracker::elem* e = s->extraClids; e; e = e->next)
                out << "      extra clid = 0x" << std::hex << reinterpret_cast<uintptr_t>(e->clid) << std::dec
                    << std::endl;
            for (unsigned d = 0; d < maxDisks; ++d)
                out << "    need->ctrl = " << s->need[d].ctrl << "    need->payload = " << s->need[d].payload
                    << std::endl;
            for (J2subTran* t = s->first; t; t = t->next)
                out << "      ==> : subtran    : 0x" << std::hex << reinterpret_cast<uintptr_t>(t) << std::dec
                    << "      ==> : Drive      : " << t->drive << std::endl;
        }
    }
    out << "Sets in NVRAM:" << std::endl;
    // The entries of the two layouts differ in size, so the version decides both how the chain is
    // walked and how an entry is read.
    const bool previous = m_soft->magic.get() == J2upgradeSignature;
    for (unsigned i = 0; i < maxDisks; ++i) {
        out << "Checking for disk " << i << " of " << maxDisks << std::endl;
        unsigned char* control = m_dram + controlOffset(i);
        walkJournalette(control, previous, [&](const SetRecord& r) {
            const auto* h = reinterpret_cast<const AtomicSetHeader*>(control + r.offset);
            out << "Atomic set ID = 0x" << std::hex << r.id << std::dec << ", for disk "
                << m_soft->diskHeaders[i].diskNum.get() << ", numTran = " << r.numTran << ", trans = 0x"
                << std::hex << reinterpret_cast<uintptr_t>(h) << ", extra clids = 0x" << h->extraClids.get()
                << std::dec << std::endl;
            for (uint16_t k = 0; k < r.numTran; ++k) {
                uint64_t lba;
                uint32_t clid;
                uint16_t secs, payload;
                if (previous) {
                    const auto* e = reinterpret_cast<const J2TransactionV1*>(control + r.offset + 16) + k;
                    lba = e->lba.get(), clid = e->clid.get(), secs = e->numSecs.get(), payload = e->payloadOffset.get();
                } else {
                    const auto* e = reinterpret_cast<const J2Transaction*>(control + r.offset + 16) + k;
                    lba = e->lba.get(), clid = e->clid.get(), secs = e->numSecs.get(), payload = e->payloadOffset.get();
                }
                // The sector count is printed as stored: an 8-sector write with an injected error
                // shows as 0x8008.
                out << " => lba = 0x" << std::hex << lba << " : numSecs = 0x" << secs << " : payload = 0x" << payload
                    << " : clid = 0x" << clid << std::dec << std::endl;
            }
        });
    }
}

// Holds lJ2Soft for the whole listing, so the headers, positions and sets belong together. Commits
// wait meanwhile.
void J2Manager::Dump(std::ostream& out, bool detailed)
{
    std::ios state(nullptr);
    state.copyfmt(out);
    if (!m_soft) {
        out << "NVRAM NOT INITIALISED!" << std::endl;
        return;
    }
    out << "J2 is MIRRORED into DRAM. This content is from DRAM" << std::endl;
    out << "DRAM journal at 0x" << std::hex << reinterpret_cast<uintptr_t>(m_dram) << std::endl;
    out << "PSRAM journal at 0x" << reinterpret_cast<uintptr_t>(m_psram) << std::dec << std::endl;
    if (psramSuspect())
        out << "*** J2 THINKS PSRAM MIGHT BE BAD, CHECK WITH SM TO BE SURE ***" << std::endl;
    LockObject::ExclusiveLockInstance soft(&lJ2Soft);
    const uint32_t sig = m_soft->magic.get();
    out << "journal version = 0x" << std::hex << sig << std::dec << (sig == J2signature ? " (CURRENT)" : " (LEGACY)")
        << std::endl;
    printAgo(out, "Last spill time  : ", m_lastSpill.load());
    printAgo(out, "Last write time  : ", m_lastWrite.load());
    printAgo(out, "Last commit time : ", m_lastCommit.load());
    for (unsigned n = 0; n < maxDisks; ++n) {
        const J2diskHeader& dh = m_soft->diskHeaders[n];
        // The test is for the current signature alone, so journalettes of a journal awaiting its
        // upgrade are listed as not in the journal.
        if (dh.magic.get() != J2signature) {
            out << "Disk " << n << " is not in soft journal" << std::endl;
            continue;
        }
        out << "Disk " << n << (dh.valid.get() ? " PRESENT " : " MISSING ") << (dh.clean.get() ? "CLEAN " : "DIRTY ")
            << ((m_criticalSlots.load() >> n & 1) ? "CRITICAL " : "") << std::endl;
        out << "    ctrl space = " << m_space[n].ctrl << ", payload space = " << m_space[n].payload
            << ", journalette sig = 0x" << std::hex << at<AtomicSetHeader>(m_dram, m_location[n].ctrl)->magic.get()
            << std::endl;
        // REL is the payload in use: the load position less the area's start, 0 right after a
        // reset.
        out << "    payload ABS = 0x" << reinterpret_cast<uintptr_t>(m_dram + m_load[n].payload) << ", REL = 0x"
            << m_load[n].payload - m_location[n].payload << ", ctrl ABS = 0x"
            << reinterpret_cast<uintptr_t>(m_dram + m_load[n].ctrl) << std::dec << std::endl;
    }
    if (detailed) {
        out << "Disk Headers (including invalid ones):" << std::endl;
        for (const J2diskHeader& dh : m_soft->diskHeaders)
            out << "------------------------------------------------" << std::endl
                << dh << "------------------------------------------------" << std::endl;
        out << "Location array:" << std::endl;
        for (const Position& p : m_location)
            out << "    ctrl = 0x" << std::hex << p.ctrl << ", payload = 0x" << p.payload << std::dec << std::endl;
        out << "Load array:" << std::endl;
        for (const Position& p : m_load)
            out << "    ctrl = 0x" << std::hex << p.ctrl << ", payload = 0x" << p.payload << std::dec << std::endl;
        out << "Space array:" << std::endl;
        for (const Space& s : m_space)
            out << "    ctrl = " << s.ctrl << ", payload = " << s.payload << std::endl;
    }
    // Keeps other tasks from advancing the global id while it is read.
    taskRtpLock();
    const uint64_t id = IOTracker::iotGlobalId;
    taskRtpUnlock();
    out << "Global transaction ID = 0x" << std::hex << id << std::dec << std::endl;
    out << "syncCount = " << m_syncCount.load() << std::endl;
    dumpSets(out);
    out.copyfmt(state);
}

// With reset it clears the timings and prints nothing; otherwise it prints them and leaves them as
// they are.
void J2Manager::PerfInfo(std::ostream& out, bool, bool reset)
{
    const std::pair<const char*, PerfAccumulator*> sections[] = {
        {"J2Manager Playout timings:", &m_playoutTiming},     {"J2Manager disk flushes:", &m_flushTiming},
        {"J2Manager write timings:", &m_writeTiming},         {"J2Manager commit timings:", &m_commitTiming},
        {"J2Manager copy to NVRAM timings:", &m_copyTiming}, {"J2Manager journal parse timings:", &m_parseTiming},
    };
    for (const auto& [title, acc] : sections) {
        if (reset) {
            acc->Clear();
            continue;
        }
        out << title << std::endl;
        acc->Dump(out, false, 4);
    }
}
