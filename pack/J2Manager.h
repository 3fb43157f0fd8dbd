#pragma once

// The J2 metadata journal. The journalled disk writes of a transaction gather
// in memory as its atomic set; the commit copies the set into the journalettes
// of the disks it writes (pack/J2Format.h) in the battery-backed buffer and its
// DRAM mirror so that a power cut at any store leaves either all of it or none;
// spills write the journalettes to their disks, merged by LBA. At start-up the
// journal is checked, repaired and replayed to the disks it belongs to.
//
// Locks: lJ2BuildList guards the sets in progress; lJ2Soft the journalettes
// (records, space, load, disk headers) and serialises commits, spills, replay,
// hot plug and dumps; rJ2Flush is held while every journalette is spilled once.
// A task holds at most one of lJ2BuildList and lJ2Soft; rJ2Flush always after lJ2Soft.

#include <atomic>
#include <cstdint>
#include <ostream>
#include <vector>

#include "buffers/DataWindow.h"
#include "include/ObjectPool.h"
#include "include/StatusCode.h"
#include "pack/J2Format.h"
#include "sim/platform.h"
#include "util/LockObject.h"
#include "util/ManagerBase.h"
#include "util/Statistics.h"
#include "util/Trace.h"

class IOTracker;
class CacheTrackerObject;

extern Trace j2TraceVrblFlow;
extern Trace j2TraceVrbmFlow;
extern Trace j2TraceVrbhFlow;
extern Trace j2TraceErrorInj;
extern Trace j2TraceAllWarn;
extern Trace j2TraceAllError;
extern Trace j2TraceAllInfo;

std::ostream& operator<<(std::ostream& out, const j2::J2diskHeader& dh);

// The extra cache objects of a set.
struct clidTracker
{
    struct elem : public ObjectPool<elem>
    {
        virtual ~elem() = default;
        elem* next = nullptr;
        CacheTrackerObject* clid = nullptr;
    };
};

// One journalled write: the caller's window is referenced until the commit.
class J2subTran : public ObjectPool<J2subTran>
{
public:
    virtual ~J2subTran() = default;
    J2subTran* next = nullptr;
    CacheTrackerObject* clid = nullptr;
    uint64_t lba = 0;
    uint16_t drive = 0;
    DataWindow win;
    bool injectError = false;
};

// The atomic set of one transaction, from its first journalled write to its commit.
class J2set : public ObjectPool<J2set>
{
public:
    static constexpr uint8_t FLUSH = 1;
    static constexpr uint8_t SYNC = 2;

    virtual ~J2set() = default;
    J2set* next = nullptr;
    uint64_t id = 0;
    J2subTran* first = nullptr;
    J2subTran* last = nullptr;
    clidTracker::elem* extraClids = nullptr;
    uint8_t flags = 0;
    struct Need
    {
        uint32_t ctrl;
        uint32_t payload;
    } need[j2::maxDisks];
};

// Extent list of one spill: sorted by LBA, disjoint, a later insert wins.
class J2io
{
public:
    struct elem : public ObjectPool<elem>
    {
        virtual ~elem() = default;
        elem* next = nullptr;
        elem* prev = nullptr;
        uint64_t lba = 0;
        uint32_t count = 0;
        uint8_t* data = nullptr;
        uint64_t end() const { return lba + count; }
    };

    J2io() = default;
    J2io(const J2io&) = delete;
    J2io& operator=(const J2io&) = delete;
    virtual ~J2io();

    void insert(uint64_t lba, uint32_t count, uint8_t* data);
    elem* head() const { return m_head; }
    void clear();

private:
    void link(elem* e, elem* before);
    void unlink(elem* e);

    elem* m_head = nullptr;
    elem* m_tail = nullptr;
};

class J2Manager : public ManagerBase
{
public:
    enum hotOperation : int { ADD = 0, REMOVE = 1 };

    static J2Manager* GetInstance();

    J2Manager(const J2Manager&) = delete;
    J2Manager& operator=(const J2Manager&) = delete;

    // Once at start-up, after the battery-backed regions.
    StatusCode Initialize() override;
    // Binds journalette n to the disk in slot n and puts the journal in service.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;
    // After the disks opened: journalettes matched to the ready disks by
    // identity, dirty ones replayed to them.
    StatusCode startSoft();
    // A disk came (ADD) or went (REMOVE).
    void hotPlug(uint16_t slot, int op);

    // Transactions.
    StatusCode writeData(uint16_t drive, DataWindow& win, uint64_t lba, IOTracker& iot);
    StatusCode commit(IOTracker& iot);
    StatusCode flush(IOTracker& iot);
    StatusCode addClid(IOTracker& iot, void* clid);
    StatusCode getMaxPayloadNeeded(const IOTracker& iot, uint32_t& bytes);
    // Waits for every set in progress to commit, then writes the journal out.
    // One caller at a time.
    void sync();
    void syncDone();

    // Spills.
    void softSpill(bool skippable);  // lJ2Soft held
    void forceFlush(bool skippable);
    void flushIfOverHalfFull();
    // Held shared by a layout copy around each chunk, so no spill of every
    // journalette runs between its read and its write.
    LockObject& flushLock() { return rJ2Flush; }
    // Held shared by a completed standby until resume: no set commits meanwhile.
    LockObject& buildListLock() { return lJ2BuildList; }
    bool journalsClean();
    void doSpill(uint32_t journalette, bool replay);  // lJ2Soft and rJ2Flush held, or a spill thread
    void cleanseJournalette(uint32_t slot);           // lJ2Soft held
    // The console's spill error injection: the next spill of the slot's
    // journalette fails one merged write.
    void armSpillErrorInjection(uint16_t slot);

    void updateCriticalDiskMap(uint32_t bitmap);
    void rebootIfCritical(uint16_t slot) const;
    bool nvramQuickTest(void* area, uint32_t bytes, uint32_t loops) const;
    void nvramCorruptMessage() const;

    // Console and dumps.
    bool checkJ2(bool quiet, bool lock);
    // False when the size does not fit journalette 0's free payload.
    bool measurePSRAMPerf(uint32_t bytes, std::ostream& out);
    void Dump(std::ostream& out, bool detailed);
    void DumpTrans(std::ostream& out, J2set* set);
    // What the zones keep at the write's place, when the slot holds a logical disk.
    void decodeWrite(uint32_t slot, uint64_t lba);
    void PerfInfo(std::ostream& out, bool, bool reset);

    // What the disk manager asked, for its tests.
    uint32_t startSoftCalls() const { return m_startSoftCalls.load(); }
    uint32_t hotPlugCalls() const { return m_hotPlugCalls.load(); }
    uint32_t writeDataCalls() const { return m_writeDataCalls.load(); }
    uint32_t forceFlushCalls() const { return m_forceFlushCalls.load(); }

    // State.
    bool isPackLoaded() const { return m_loaded.load(std::memory_order_acquire); }
    // For tests without a journal (lock and cache tests).
    void setPackLoaded(bool loaded) { m_loaded.store(loaded, std::memory_order_release); }
    // The system's disk read-only mode: commits journal nothing.
    bool isReadOnly() const;
    void setReadOnly(bool readOnly);
    bool isInitialized() const { return m_initialized.load(std::memory_order_acquire); }
    bool psramSuspect() const { return m_psramSuspect.load(std::memory_order_acquire); }
    bool failLoadInvalidJ2() const { return m_failLoadInvalidJ2; }
    uint32_t signature() const { return m_soft ? m_soft->magic.get() : 0; }

    // Layout, for the tests and the console.
    unsigned char* mirror() const { return m_dram; }
    unsigned char* psram() const { return m_psram; }
    uint32_t freeCtrl(unsigned j) const { return m_space[j].ctrl; }
    uint32_t freePayload(unsigned j) const { return m_space[j].payload; }
    const j2::J2diskHeader& diskHeader(unsigned j) const { return m_soft->diskHeaders[j]; }
    // The committed set records of journalette j of a journal image, oldest first.
    struct SetRecord
    {
        uint32_t offset;  // from the start of the control area
        uint64_t id;
        uint16_t numTran;
    };
    template <class Visit>
    static void walkJournalette(const unsigned char* control, bool previousLayout, Visit visit);

private:
    J2Manager();
    ~J2Manager() override;

    struct Space
    {
        uint32_t ctrl;
        uint32_t payload;
    };
    struct Position
    {
        uint32_t ctrl;     // offsets from the start of the buffer
        uint32_t payload;
    };

    // Both copies at one offset: the mirror first, then the battery-backed buffer.
    void storeBoth(uint32_t offset, const void* src, uint32_t bytes);
    void toPsram(uint32_t offset, uint32_t bytes);
    template <class Field>
    void setBoth(Field& mirrorField, typename Field::value_type value);
    uint32_t offsetOf(const void* mirrorAddress) const;

    void resetSoftJournalette(int i);
    StatusCode commit(J2set* set, J2set* prev);
    // commit's steps, lJ2Soft held: room for the set in every journalette
    // it needs (spilling the soft journal, rebooting when a disk is missing),
    // its sub-transactions' entries and payload copied in from `start`, and
    // the headers that close the set on each journalette it writes.
    void makeRoomForSet(J2set* set);
    void copySetEntries(J2set* set, const Position (&start)[j2::maxDisks], uint32_t (&entries)[j2::maxDisks]);
    void closeSetHeaders(J2set* set, const Position (&start)[j2::maxDisks], const uint32_t (&entries)[j2::maxDisks]);
    J2set* findSet(uint64_t id, J2set** prev) const;
    // False when the copy would not verify after a few attempts.
    bool copyPsramToDram();
    void buildJournal();
    void repairInterruptedCommits();
    StatusCode startThreads();
    void doSpillUpgrade(uint32_t j);
    // Flushes slot s after a spill: true when the journalette is to be written again.
    bool flushAfterSpill(uint32_t j, uint16_t s, bool& replay, bool& retried, const char* who);
    void diskGone(uint32_t j, uint16_t s);
    // A spill's failed disk write: a missing disk unbinds the journalette, any
    // other failure goes to the error policy.
    void writeFailed(uint32_t j, uint16_t s, StatusCode rc, uint64_t lba, uint32_t sectors, const char* who);
    // Moves a set record's extra cache objects to out and clears its reference.
    void takeExtraClids(j2::AtomicSetHeader& h, std::vector<CacheTrackerObject*>& out);
    void spillWorkerThread(MSG_Q_ID queue, uint32_t index);
    void j2flushThread();
    void post(const std::string& text) const;
    void dumpSets(std::ostream& out);

    static constexpr uint32_t kMaxMergedPieces = 320;

    std::atomic<uint32_t> m_syncCount{0};  // written under lJ2BuildList, lowered under lJ2Soft
    SEM_ID m_syncSem = nullptr;
    Space m_space[j2::maxDisks] = {};
    Position m_load[j2::maxDisks] = {};
    Position m_location[j2::maxDisks] = {};
    J2set* m_sets = nullptr;      // in progress, oldest first; under lJ2BuildList
    j2::j2soft* m_soft = nullptr; // the header in the mirror
    unsigned char* m_dram = nullptr;
    unsigned char* m_psram = nullptr;
    LockObject lJ2BuildList{"lJ2BuildList", 37};
    LockObject lJ2Soft{"lJ2Soft", 38};
    LockObject rJ2Flush{"rJ2Flush", 0};
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_loaded{false};
    std::atomic<bool> m_committedSinceTick{false};
    std::atomic<bool> m_spilledSinceCommit{false};
    // A spill's disk flush gave up on a slot: the J1's safe tags stay.
    std::atomic<bool> m_spillFlushFailed{false};
    std::atomic<bool> m_psramSuspect{false};
    bool m_failLoadInvalidJ2 = false;
    TASK_ID m_timerThread = 0;
    TASK_ID m_spillThreads[4] = {};
    MSG_Q_ID m_toSpill = nullptr;
    MSG_Q_ID m_fromSpill = nullptr;
    std::atomic<uint32_t> m_criticalSlots{0};
    PerfAccumulator m_playoutTiming;
    PerfAccumulator m_flushTiming;
    PerfAccumulator m_writeTiming;
    PerfAccumulator m_commitTiming;
    PerfAccumulator m_copyTiming;
    PerfAccumulator m_parseTiming;
    std::atomic<uint64_t> m_lastSpill{0};
    std::atomic<uint64_t> m_lastWrite{0};
    std::atomic<uint64_t> m_lastCommit{0};
    std::atomic<uint16_t> m_injectSlot{0};
    std::atomic<bool> m_injectArmed{false};
    std::atomic<uint32_t> m_startSoftCalls{0};
    std::atomic<uint32_t> m_hotPlugCalls{0};
    std::atomic<uint32_t> m_writeDataCalls{0};
    std::atomic<uint32_t> m_forceFlushCalls{0};
};

template <class Visit>
void J2Manager::walkJournalette(const unsigned char* control, bool previousLayout, Visit visit)
{
    const uint32_t entry = previousLayout ? sizeof(j2::J2TransactionV1) : sizeof(j2::J2Transaction);
    uint32_t at = 0;
    // A damaged chain must not lead the walk out of the control area.
    while (at + sizeof(j2::AtomicSetHeader) <= j2::j2CtrlStride) {
        const auto* h = reinterpret_cast<const j2::AtomicSetHeader*>(control + at);
        if (h->magic.get() != j2::J2setMagic)
            break;
        const uint32_t size = sizeof(j2::AtomicSetHeader) + entry * h->numTran.get();
        if (at + size > j2::j2CtrlStride)
            break;
        visit(SetRecord{at, h->id.get(), h->numTran.get()});
        at += size;
    }
}
