// The SCSI layer of the stand-in's target driver: how CDBs are sorted and
// bounded, the answers it gives itself, and (with a small stand-in for the
// process's end of the rings and queues) what it passes to the process.
#include "sim/iscsi/ScsiCommands.h"
#include "sim/iscsi/ScsiTarget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sim/HostLink.h"
#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/SimRoot.h"

namespace {

using namespace sim::iscsi;

ScsiTask task(std::initializer_list<uint8_t> cdb, uint32_t expected = 0, bool read = false, bool write = false)
{
    ScsiTask t;
    std::copy(cdb.begin(), cdb.end(), t.cdb);
    t.cdbLength = uint8_t(cdb.size());
    t.expectedLength = expected;
    t.read = read;
    t.write = write;
    if (write) t.dataOut.assign(expected, 0x5A);
    return t;
}

// A LUN of 0x10000 blocks whose last LBA is 0xFFFF.
LunView lun0()
{
    LunView v;
    v.declared = true;
    v.maxLba = 0xFFFF;
    v.mediaAccessible = true;
    v.serial = "SN1234";
    v.declaredLuns = 0x5;  // LUNs 0 and 2
    return v;
}

uint32_t be32(const std::vector<uint8_t>& d, size_t at)
{
    return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}

uint64_t be64(const std::vector<uint8_t>& d, size_t at) { return uint64_t(be32(d, at)) << 32 | be32(d, at + 4); }

TEST(ScsiCommands, ReadsAndWritesAreBoundedBeforeTheProcessSeesThem)
{
    struct Case {
        const char* what;
        ScsiTask t;
        CommandClass cls;
        Sense refusal;
    };
    const Sense none{};
    LunView notReady = lun0();
    notReady.mediaAccessible = false;
    const Case cases[] = {
        {"READ 10 of the last block", task({0x28, 0, 0, 0, 0xFF, 0xFF, 0, 0, 1, 0}, 512, true), CommandClass::FastRead, none},
        {"READ 10 one past the end", task({0x28, 0, 0, 1, 0, 0, 0, 0, 1, 0}, 512, true), CommandClass::Refused, kLbaOutOfRange},
        {"READ 16 running over the end", task({0x88, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0}, 1024, true),
         CommandClass::Refused, kLbaOutOfRange},
        {"READ 16 whose LBA wraps", task({0x88, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0}, 1024, true),
         CommandClass::Refused, kLbaOutOfRange},
        {"READ 12 of 1024 blocks", task({0xA8, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}, 1024 * 512, true), CommandClass::FastRead, none},
        {"READ 12 of 1025 blocks", task({0xA8, 0, 0, 0, 0, 0, 0, 0, 4, 1, 0, 0}, 1025 * 512, true), CommandClass::Refused,
         kInvalidField},
        {"READ 6 of 0 blocks is 256", task({0x08, 0, 0, 0, 0, 0}, 256 * 512, true), CommandClass::FastRead, none},
        {"READ 6 of 256 blocks with room for 1: an overflow", task({0x08, 0, 0, 0, 0, 0}, 512, true), CommandClass::FastRead,
         none},
        {"READ 10 with an expected length of 0", task({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0), CommandClass::FastRead, none},
        {"READ 10 with protection asked", task({0x28, 0x20, 0, 0, 0, 0, 0, 0, 1, 0}, 512, true), CommandClass::Refused,
         kInvalidField},
        {"READ 10 with more expected than moved", task({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 4096, true), CommandClass::FastRead,
         none},
        {"WRITE 10 of 8 blocks", task({0x2A, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 4096, false, true), CommandClass::FastWrite, none},
        {"WRITE 10 flagged as a read", task({0x2A, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 4096, true), CommandClass::Refused, kInvalidField},
        {"WRITE 16 past the end", task({0x8A, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0}, 512, false, true),
         CommandClass::Refused, kLbaOutOfRange},
        {"WRITE 12 of 0 blocks", task({0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false, false), CommandClass::FastWrite, none},
        {"a READ 10 CDB cut short", task({0x28, 0, 0, 0, 0, 0}, 512, true), CommandClass::Refused, kInvalidField},
        {"SYNCHRONIZE CACHE 10 of the whole LUN", task({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}), CommandClass::CacheSync, none},
        {"SYNCHRONIZE CACHE 16 past the end", task({0x91, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0}),
         CommandClass::Refused, kLbaOutOfRange},
        {"MODE SENSE 10 of a management page", task({0x5A, 0, 0, 0x05, 0, 0, 0, 4, 0, 0}, 1024, true),
         CommandClass::Management, none},
        {"MODE SENSE 10 of the caching page", task({0x5A, 0, 0x08, 0, 0, 0, 0, 0, 0xFF, 0}, 255, true), CommandClass::Local,
         none},
        {"MODE SELECT 10 of a management page", task({0x55, 0x10, 0, 0x30, 0, 0, 0, 0, 16, 0}, 16, false, true),
         CommandClass::Management, none},
        {"MODE SELECT 10 of another page", task({0x55, 0x10, 0, 0x00, 0, 0, 0, 0, 16, 0}, 16, false, true),
         CommandClass::Refused, kInvalidField},
        {"MODE SELECT 6", task({0x15, 0x10, 0, 0, 12, 0}, 12, false, true), CommandClass::Refused, kInvalidOpcode},
        {"opcode 0xEA", task({0xEA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 512, true), CommandClass::Management,
         none},
        {"WRITE SAME 16", task({0x93, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 512, false, true), CommandClass::Refused,
         kInvalidOpcode},
        {"UNMAP", task({0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, 24, false, true), CommandClass::Refused, kInvalidOpcode},
        {"an empty CDB", task({}), CommandClass::Refused, kInvalidField},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode(c.t, lun0(), true);
        EXPECT_EQ(d.cls, c.cls);
        if (c.cls == CommandClass::Refused) {
            EXPECT_EQ(d.refusal.key, c.refusal.key);
            EXPECT_EQ(d.refusal.asc, c.refusal.asc);
        }
    }
    // Data short of the CDB's transfer: a write takes the whole blocks it
    // brought and tells the CDB's bytes back; a read nobody expects data of moves none.
    const struct {
        const char* what;
        ScsiTask t;
        CommandClass cls;
        uint32_t blocks;
        uint32_t cdbBytes;
    } short_[] = {
        {"WRITE 10 of 8 blocks with room for 1", task({0x2A, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 512, false, true),
         CommandClass::FastWrite, 1, 4096},
        {"WRITE 10 of 1 block with room for 200 bytes", task({0x2A, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 200, false, true),
         CommandClass::FastWrite, 0, 512},
        {"WRITE 10 of 1 block with an expected length of 0", task({0x2A, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 0), CommandClass::FastWrite,
         0, 512},
        {"WRITE 6 of 2 blocks without the write flag", task({0x0A, 0, 0, 0, 2, 0}, 1024), CommandClass::FastWrite, 0, 1024},
        {"WRITE 10 of 1 block with room for 10000 bytes", task({0x2A, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 10000, false, true),
         CommandClass::FastWrite, 1, 512},
        {"READ 10 flagged as a write", task({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, false, true), CommandClass::FastRead, 0,
         512},
        {"READ 10 of 1 block with an expected length of 0", task({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0), CommandClass::FastRead,
         0, 512},
        {"READ 10 of 2 blocks with room for 1", task({0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 512, true), CommandClass::FastRead, 2,
         1024},
    };
    for (const auto& c : short_) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode(c.t, lun0(), true);
        EXPECT_EQ(d.cls, c.cls);
        EXPECT_EQ(d.blocks, c.blocks);
        EXPECT_EQ(d.cdbBytes, c.cdbBytes);
    }

    // Before its data is solicited a write is sorted on its CDB alone.
    ScsiTask noData = task({0x0A, 0, 0, 0, 2, 0}, 1024, false, true);
    noData.dataOut.clear();
    EXPECT_EQ(decode(noData, lun0(), false).cls, CommandClass::FastWrite);
    EXPECT_EQ(decode(noData, lun0(), true).cls, CommandClass::Refused);

    // While the media is not accessible, and on a LUN never declared.
    LunView absent = lun0();
    absent.declared = false;
    for (const ScsiTask& t : {task({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, true), task({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                              task({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, false, true)}) {
        SCOPED_TRACE(int(t.cdb[0]));
        const Decoded n = decode(t, notReady, true);
        EXPECT_EQ(n.cls, CommandClass::Refused);
        EXPECT_EQ(n.refusal.key, kSenseNotReady);
        const Decoded a = decode(t, absent, true);
        EXPECT_EQ(a.cls, CommandClass::Refused);
        EXPECT_EQ(a.refusal.asc, kLunNotSupported.asc);
    }
}

TEST(ScsiCommands, TheKernelSideAnswersItsOwnCommands)
{
    const LunView v = lun0();
    auto answer = [&](const ScsiTask& t, const LunView& view) {
        EXPECT_EQ(decode(t, view, true).cls, CommandClass::Local);
        return answerLocal(t, view);
    };

    // Standard INQUIRY: a block device, cut to the allocation length.
    ScsiResult r = answer(task({0x12, 0, 0, 0, 36, 0}, 36, true), v);
    ASSERT_EQ(r.status, kScsiGood);
    ASSERT_EQ(r.dataIn.size(), 36u);
    EXPECT_EQ(r.dataIn[0], 0x00);
    EXPECT_EQ(r.dataIn[4], 91) << "the whole standard page is 96 bytes";
    EXPECT_EQ(answer(task({0x12, 0, 0, 0, 5, 0}, 255, true), v).dataIn.size(), 5u);
    EXPECT_EQ(answer(task({0x12, 0, 0, 0, 255, 0}, 8, true), v).dataIn.size(), 8u) << "cut to the expected length";
    LunView absent = v;
    absent.declared = false;
    EXPECT_EQ(answer(task({0x12, 0, 0, 0, 36, 0}, 36, true), absent).dataIn[0], 0x7F) << "no LUN here";
    EXPECT_EQ(answer(task({0x12, 0, 0x80, 0, 36, 0}, 36, true), v).status, kScsiCheckCondition) << "a page without EVPD";

    // Vital product data pages.
    r = answer(task({0x12, 1, 0x00, 0, 255, 0}, 255, true), v);
    EXPECT_EQ(r.dataIn, (std::vector<uint8_t>{0, 0, 0, 4, 0x00, 0x80, 0x83, 0xB0}));
    r = answer(task({0x12, 1, 0x80, 0, 255, 0}, 255, true), v);
    ASSERT_EQ(r.dataIn.size(), 10u);
    EXPECT_EQ(std::string(r.dataIn.begin() + 4, r.dataIn.end()), "SN1234");
    r = answer(task({0x12, 1, 0x83, 0, 255, 0}, 255, true), v);
    ASSERT_GE(r.dataIn.size(), 16u);
    EXPECT_EQ(r.dataIn[4] & 0x0F, 1) << "binary code set";
    EXPECT_EQ(r.dataIn[5] & 0x3F, 3) << "an NAA designator of the LUN";
    EXPECT_EQ(r.dataIn[8] >> 4, 3) << "locally assigned";
    ScsiTask lun2 = task({0x12, 1, 0x83, 0, 255, 0}, 255, true);
    lun2.lun = 2;
    EXPECT_NE(answer(lun2, v).dataIn, r.dataIn) << "each LUN its own identity";
    r = answer(task({0x12, 1, 0xB0, 0, 255, 0}, 255, true), v);
    ASSERT_EQ(r.dataIn.size(), 64u);
    EXPECT_EQ(be32(r.dataIn, 8), 1024u) << "maximum transfer length";
    EXPECT_EQ(answer(task({0x12, 1, 0xB1, 0, 255, 0}, 255, true), v).status, kScsiCheckCondition);

    // READ CAPACITY: the last LBA the process published; 10 saturates.
    r = answer(task({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, true), v);
    ASSERT_EQ(r.dataIn.size(), 32u);
    EXPECT_EQ(be64(r.dataIn, 0), 0xFFFFu);
    EXPECT_EQ(be32(r.dataIn, 8), 512u);
    LunView big = v;
    big.maxLba = 4294967159ull + 0x100000000ull;
    EXPECT_EQ(be32(answer(task({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true), big).dataIn, 0), 0xFFFFFFFFu);
    big.maxLba = 4294967159ull;
    EXPECT_EQ(be32(answer(task({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true), big).dataIn, 0), 4294967159u);
    EXPECT_EQ(answer(task({0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, true), v).status,
              kScsiCheckCondition)
        << "another service action";

    // REPORT LUNS: the declared ones, whichever LUN asks.
    r = answer(task({0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 256, true), absent);
    ASSERT_EQ(r.dataIn.size(), 24u);
    EXPECT_EQ(be32(r.dataIn, 0), 16u);
    EXPECT_EQ(r.dataIn[9], 0);
    EXPECT_EQ(r.dataIn[17], 2);
    EXPECT_EQ(answer(task({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 8, true), v).status, kScsiCheckCondition)
        << "allocation length under 16";

    // TEST UNIT READY and REQUEST SENSE follow the media.
    LunView notReady = v;
    notReady.mediaAccessible = false;
    EXPECT_EQ(answer(task({0x00, 0, 0, 0, 0, 0}), v).status, kScsiGood);
    r = answer(task({0x00, 0, 0, 0, 0, 0}), notReady);
    ASSERT_EQ(r.status, kScsiCheckCondition);
    EXPECT_EQ(r.sense[2], kSenseNotReady);
    r = answer(task({0x03, 0, 0, 0, 18, 0}, 18, true), notReady);
    ASSERT_EQ(r.status, kScsiGood);
    EXPECT_EQ(r.dataIn[2], kSenseNotReady);
    EXPECT_EQ(answer(task({0x03, 0, 0, 0, 18, 0}, 18, true), v).dataIn[2], kSenseNoSense);
    EXPECT_EQ(answer(task({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true), notReady).sense[2], kSenseNotReady);
    EXPECT_EQ(answer(task({0x1B, 0, 0, 0, 1, 0}), v).status, kScsiGood) << "START STOP UNIT";

    // MODE SENSE: header, block descriptor and the pages asked for.
    r = answer(task({0x1A, 0, 0x3F, 0, 255, 0}, 255, true), v);
    ASSERT_EQ(r.status, kScsiGood);
    EXPECT_EQ(r.dataIn[0], r.dataIn.size() - 1);
    EXPECT_EQ(r.dataIn[2], 0x10) << "DPO and FUA taken";
    EXPECT_EQ(r.dataIn[3], 8) << "block descriptor";
    EXPECT_EQ(be32(r.dataIn, 4), 0x10000u);
    EXPECT_EQ(r.dataIn[12], 0x08) << "the caching page first";
    EXPECT_EQ(r.dataIn[14] & 0x04, 0x04) << "write cache on: hosts send cache syncs";
    r = answer(task({0x5A, 0x08, 0x0A, 0, 0, 0, 0, 0, 255, 0}, 255, true), v);
    ASSERT_EQ(r.status, kScsiGood);
    ASSERT_EQ(r.dataIn.size(), 8u + 12u);
    EXPECT_EQ(r.dataIn[8], 0x0A);
    EXPECT_EQ(r.dataIn[7], 0) << "no block descriptor with DBD";
    for (const ScsiTask& t : {task({0x1A, 0, 0x19, 0, 255, 0}, 255, true), task({0x1A, 0, 0xC8, 0, 255, 0}, 255, true),
                              task({0x1A, 0, 0x08, 0x01, 255, 0}, 255, true)}) {
        SCOPED_TRACE(int(t.cdb[2]));
        EXPECT_EQ(answerLocal(t, v).status, kScsiCheckCondition);
    }

    // Any other command on an undeclared LUN.
    EXPECT_EQ(answer(task({0x00, 0, 0, 0, 0, 0}), absent).sense[12], kLunNotSupported.asc);
}

TEST(ScsiCommands, ProcessStatusesBecomeSense)
{
    struct Case {
        uint32_t status;
        uint8_t scsi;
        uint8_t key;
    };
    for (const Case c : {Case{0x00, kScsiGood, 0}, Case{0x02, kScsiCheckCondition, kSenseMediumError},
                         Case{0x0F, kScsiCheckCondition, kSenseDataProtect},
                         Case{0x01, kScsiCheckCondition, kSenseHardwareError},
                         Case{0x10, kScsiCheckCondition, kSenseHardwareError},
                         Case{0xFFFFFFFF, kScsiCheckCondition, kSenseHardwareError}}) {
        SCOPED_TRACE(c.status);
        const ScsiResult r = fromProcessStatus(c.status);
        EXPECT_EQ(r.status, c.scsi);
        if (c.scsi != kScsiGood) {
            EXPECT_EQ(r.sense[2], c.key);
        }
    }
}


// ---------------------------------------------------------------------------
// The SCSI layer against a stand-in of the process's end: it takes the fast
// path's commands and the slow path's messages, answers reads through the
// scatter-gather list with bytes that name their LBA, checks and frees write
// buffers, and answers cache syncs and management commands with the status
// and reply the case sets.

uint8_t patternByte(uint64_t lba, uint32_t i) { return uint8_t(lba * 7 + i / 512 * 13 + i); }

struct Received {
    uint32_t flags;
    uint8_t lun;
};

class FakeProcess
{
public:
    FakeProcess()
    {
        m_partition = static_cast<uint8_t*>(ovuMemalign(512, kPartitionBytes));
        WbAllocatorRegion* r = simHostAllocatorRegion();
        r->partition = ovuAddr32(m_partition);
        r->size = kPartitionBytes;
        r->otherSide = 0;
        wbFormat(m_partition, kPartitionBytes);
        m_readData = static_cast<uint8_t*>(ovuMemalign(64, kScsiMaxTransferBlocks * kScsiBlockBytes));
        m_managementData = static_cast<uint8_t*>(ovuMemalign(64, 1024));
        m_fast = std::thread([this] { fastLoop(); });
        m_slow = std::thread([this] { slowLoop(); });
    }
    ~FakeProcess()
    {
        m_stop = true;
        m_fast.join();
        m_slow.join();
        ovuFree(m_managementData);
        ovuFree(m_readData);
        ovuFree(m_partition);
    }

    std::atomic<uint32_t> syncStatus{0};
    std::atomic<uint32_t> writeStatus{0};
    std::atomic<bool> holdReads{false};  // a read taken stays unanswered (its list published) while set
    std::atomic<bool> holdManagement{false};  // a management command taken stays unanswered while set
    // Not 0: management commands are answered with it, as the process answers
    // an error: the payload word set, but no list and no notice.
    std::atomic<uint32_t> managementStatus{0};
    std::vector<uint8_t> managementReply{1, 2, 3, 4, 5, 6, 7, 8};

    // What reached the process.
    std::vector<Received> slowCommands()
    {
        std::lock_guard<std::mutex> g(m_m);
        return m_slowCommands;
    }
    std::vector<std::vector<uint8_t>> managementMessages()
    {
        std::lock_guard<std::mutex> g(m_m);
        return m_managementMessages;
    }
    uint32_t fastCommands() const { return m_fastCommands; }
    uint32_t readsPublished() const { return m_readsPublished; }
    uint32_t managementTaken() const { return m_managementTaken; }
    uint32_t lastWriteBlocks() const { return m_lastWriteBlocks; }
    uint32_t badWrites() const { return m_badWrites; }
    // A read or management command that came while the last one's reply was not yet copied out.
    uint32_t earlyReplies() const { return m_earlyReplies; }

private:
    static constexpr uint32_t kPartitionBytes = 512 + 2048 * 512;

    static uint32_t load(uint32_t& w) { return std::atomic_ref<uint32_t>(w).load(std::memory_order_acquire); }
    static void store(uint32_t& w, uint32_t v) { std::atomic_ref<uint32_t>(w).store(v, std::memory_order_release); }

    void respond(const SimTdCommand& c, uint32_t status)
    {
        SimResponseRing& ring = *simHostResponseRing();
        SimTdResponse r{};
        r.status = status;
        r.error = status ? 0xFFFFFFFF : 0;
        r.transId = c.transId;
        const uint32_t insert = ring.insert;
        while ((insert + 1) % kSimRingSlots == load(ring.remove)) std::this_thread::yield();
        ring.slots[insert] = r;
        ring.lengths[insert] = sizeof r;
        store(ring.insert, (insert + 1) % kSimRingSlots);
        semGive(semOpen(kSimResponseSemName, SEM_TYPE_BINARY, 0, 0, 0));
    }

    // A reply goes out with the list; the next one may come only once it was copied.
    void noteReplyCommand()
    {
        if (m_repliesSent != simScsiTargetCounters().repliesCopied) ++m_earlyReplies;
        ++m_repliesSent;
    }

    void publishList(const uint8_t* data, uint32_t bytes)
    {
        SimSgList& sg = *simHostSgList();
        sg.elements[0] = {bytes, ovuAddr32(data)};
        store(sg.count, 1);
    }

    void fastLoop()
    {
        SimCommandRing& ring = *simHostCommandRing();
        SEM_ID commandSem = semOpen(kSimCommandSemName, SEM_TYPE_BINARY, 0, 0, 0);
        while (!m_stop) {
            if (load(ring.insert) == ring.remove) {
                semTake(commandSem, 1);
                continue;
            }
            const SimTdCommand c = ring.slots[ring.remove];
            store(ring.remove, (ring.remove + 1) % kSimRingSlots);
            ++m_fastCommands;
            if (c.flags == kSimTdRead) {
                noteReplyCommand();
                for (uint32_t i = 0; i < c.dataLen; ++i) m_readData[i] = patternByte(c.lba, i);
                publishList(m_readData, c.dataLen);
                ++m_readsPublished;
                while (holdReads && !m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                respond(c, 0);
            } else if (c.flags == kSimTdWrite) {
                m_lastWriteBlocks = c.numBlks;
                uint8_t* data = simHostWriteBufferData(c.buffer);
                bool ok = data != nullptr && c.dataLen == c.numBlks * 512;
                for (uint32_t i = 0; ok && i < c.dataLen; ++i) ok = data[i] == patternByte(c.lba, i);
                if (!ok) ++m_badWrites;
                ovuSyscall(OVU_SYSCALL_FREE_WRITE_BUFFER, c.buffer, c.dataLen);
                respond(c, writeStatus);
            }
        }
    }

    void slowLoop()
    {
        MSG_Q_ID to = msgQOpen(kSimToRtpQName, 0, 0, 0, 0);
        MSG_Q_ID from = msgQOpen(kSimFromRtpQName, 0, 0, 0, 0);
        std::vector<char> buf(kSimRtpQMaxMsgLen);
        auto send = [&](const void* p, size_t n) {
            msgQSend(from, static_cast<const char*>(p), n, WAIT_FOREVER, MSG_PRI_NORMAL);
        };
        while (!m_stop) {
            const long n = msgQReceive(to, buf.data(), buf.size(), 1);
            if (n != long(sizeof(SimTdCommand))) continue;
            SimTdCommand c;
            std::memcpy(&c, buf.data(), sizeof c);
            {
                std::lock_guard<std::mutex> g(m_m);
                m_slowCommands.push_back({c.flags, c.lun});
            }
            SimTdResponse r{};
            r.transId = c.transId;
            if (c.flags == kSimTdSync) {
                r.status = syncStatus;
                send(&r, sizeof r);
            } else if (c.flags & kSimTdManagement) {
                noteReplyCommand();
                std::vector<uint8_t> got;
                const long cdb = msgQReceive(to, buf.data(), buf.size(), 600);
                got.assign(buf.begin(), buf.begin() + std::max(cdb, 0L));
                if (!(c.flags & kSimTdNoPayload)) {
                    const long payload = msgQReceive(to, buf.data(), buf.size(), 600);
                    got.insert(got.end(), buf.begin(), buf.begin() + std::max(payload, 0L));
                }
                {
                    std::lock_guard<std::mutex> g(m_m);
                    m_managementMessages.push_back(got);
                }
                ++m_managementTaken;
                while (holdManagement && !m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                r.payload = 1;
                if (managementStatus != 0) {
                    r.status = managementStatus;
                    r.error = 0xFFFFFFFF;
                    send(&r, sizeof r);
                    continue;
                }
                std::memcpy(m_managementData, managementReply.data(), managementReply.size());
                publishList(m_managementData, uint32_t(managementReply.size()));
                send(&r, sizeof r);
                const uint32_t notice = 1;
                send(&notice, sizeof notice);
            }
        }
    }

    uint8_t* m_partition = nullptr;
    uint8_t* m_readData = nullptr;
    uint8_t* m_managementData = nullptr;  // the process's reply blocks are not a read's buffers
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_readsPublished{0};
    std::atomic<uint32_t> m_managementTaken{0};
    std::atomic<uint32_t> m_fastCommands{0};
    std::atomic<uint32_t> m_lastWriteBlocks{0};
    std::atomic<uint32_t> m_badWrites{0};
    std::atomic<uint32_t> m_earlyReplies{0};
    uint32_t m_repliesSent = 0;  // both loops: only one reply is out at a time when the rule holds
    std::mutex m_m;
    std::vector<Received> m_slowCommands;
    std::vector<std::vector<uint8_t>> m_managementMessages;
    std::thread m_fast;
    std::thread m_slow;
};

class ScsiTarget : public testsupport::SimRootTest
{
protected:
    void SetUp() override
    {
        SimRootTest::SetUp();
        // LUNs 0 and 2 of 0x10000 blocks, the media accessible.
        for (int n : {0, 2}) {
            ASSERT_EQ(ovuSyscall(OVU_SYSCALL_SET_MAX_LUN, n), OK);
            ASSERT_EQ(ovuSyscall(OVU_SYSCALL_SET_MAX_LBA, n, 0, 0xFFFF), OK);
        }
        ASSERT_EQ(ovuSyscall(OVU_SYSCALL_RTP_STATE, 3, 0), OK);
        // Installed before main; a test of the session layer may have put another in since.
        setScsiTaskHandler(&simScsiTarget());
    }

    ScsiTaskHandler& target() { return simScsiTarget(); }

    // Runs a task to its answer, through check and execute as a session does.
    ScsiResult run(ScsiTask t)
    {
        if (std::optional<ScsiResult> early = target().check(t)) return std::move(*early);
        std::promise<ScsiResult> answered;
        target().execute(std::make_shared<ScsiTask>(std::move(t)), [&](ScsiResult&& r) {
            answered.set_value(std::move(r));
        });
        auto f = answered.get_future();
        EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return f.get();
    }
};

ScsiTask read16(uint64_t lba, uint32_t blocks)
{
    ScsiTask t = task({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, blocks * 512, true);
    for (int i = 0; i < 8; ++i) t.cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) t.cdb[10 + i] = uint8_t(blocks >> (24 - 8 * i));
    return t;
}

ScsiTask onSession(ScsiTask t, uint32_t session)
{
    t.session = session;
    return t;
}

ScsiTask write10(uint32_t lba, uint16_t blocks)
{
    ScsiTask t = task({0x2A, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
                       uint8_t(blocks >> 8), uint8_t(blocks), 0},
                      blocks * 512u, false, true);
    for (uint32_t i = 0; i < t.dataOut.size(); ++i) t.dataOut[i] = patternByte(lba, i);
    return t;
}

TEST_F(ScsiTarget, EachLinkChangeReachesTheProcessOnce)
{
    FakeProcess process;
    using V = std::vector<std::pair<uint32_t, int>>;
    auto flagsOf = [&](size_t count) {
        for (int i = 0; i < 6000 && process.slowCommands().size() < count; ++i) taskDelay(1);
        taskDelay(2);  // nothing more on its way
        V out;
        for (const Received& r : process.slowCommands()) out.push_back({r.flags, r.lun});
        return out;
    };
    const V connected{{0x48, 4}}, logins{{0x100, 0}, {0x100, 2}}, logouts{{0x200, 0}, {0x200, 2}},
        disconnected{{0x88, 4}};
    auto join = [](std::initializer_list<V> parts) {
        V all;
        for (const V& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    target().sessionStarted(1);
    target().sessionStarted(2);
    target().sessionStarted(2);  // told twice, counted once
    EXPECT_EQ(flagsOf(5), join({connected, logins, logins})) << "connected at the first, logins at each session";
    target().sessionEnded(1);
    target().sessionEnded(7);    // never started
    EXPECT_EQ(flagsOf(7), join({connected, logins, logins, logouts})) << "a session's end: its logouts";
    target().sessionEnded(2);
    EXPECT_EQ(flagsOf(10), join({connected, logins, logins, logouts, logouts, disconnected}))
        << "the last one's end: its logouts, then disconnected";
    target().sessionStarted(3);
    EXPECT_EQ(flagsOf(13).size(), 13u) << "a new first session connects again";
    target().sessionEnded(3);
    EXPECT_EQ(flagsOf(16).size(), 16u);
}

// A process that keeps the list with one read's reply: the next read waits a
// bounded time on the tick clock, is answered busy without reaching the
// process, and the held one still ends with its data.
TEST_F(ScsiTarget, AReplyHeldTooLongLetsTheNextOneEndBusy)
{
    FakeProcess process;
    process.holdReads = true;
    std::promise<ScsiResult> held;
    target().execute(std::make_shared<ScsiTask>(read16(8, 2)), [&](ScsiResult&& r) { held.set_value(std::move(r)); });
    for (int i = 0; i < 6000 && process.fastCommands() < 1; ++i) taskDelay(1);
    ASSERT_EQ(process.fastCommands(), 1u);
    const uint32_t expired = simScsiTargetCounters().replyWaitsExpired;
    simSetClockSpeed(200);  // the 30-s bound passes in a fraction of a second
    const ScsiResult next = run(read16(16, 1));
    simSetClockSpeed(1);
    EXPECT_EQ(next.status, kScsiBusy);
    EXPECT_EQ(simScsiTargetCounters().replyWaitsExpired, expired + 1);
    EXPECT_EQ(process.fastCommands(), 1u) << "the busy read never reached the process";
    process.holdReads = false;
    auto f = held.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const ScsiResult r = f.get();
    EXPECT_EQ(r.status, kScsiGood);
    EXPECT_EQ(r.dataIn.size(), 1024u);
    EXPECT_EQ(run(read16(16, 1)).status, kScsiGood) << "the list free again";
}

TEST_F(ScsiTarget, ReadsAndWritesTravelTheFastPathOneReplyAtATime)
{
    FakeProcess process;
    // Writes of several sizes from four initiator threads, and reads among them.
    std::atomic<uint32_t> wrong{0};
    auto worker = [&](uint32_t w) {
        for (uint32_t i = 0; i < 40; ++i) {
            const uint32_t lba = w * 4096 + i * 64;
            const uint16_t blocks = uint16_t(1 + (i * 7 + w) % 64);
            if (run(write10(lba, blocks)).status != kScsiGood) ++wrong;
            const ScsiResult r = run(read16(lba, blocks));
            bool ok = r.status == kScsiGood && r.dataIn.size() == blocks * 512u;
            for (uint32_t b = 0; ok && b < r.dataIn.size(); ++b) ok = r.dataIn[b] == patternByte(lba, b);
            if (!ok) ++wrong;
        }
    };
    std::vector<std::thread> workers;
    for (uint32_t w = 0; w < 4; ++w) workers.emplace_back(worker, w);
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(process.badWrites(), 0u) << "write data in the partition as the CDB says";
    EXPECT_EQ(process.earlyReplies(), 0u) << "a read sent before the last one's data was copied";
    EXPECT_EQ(process.fastCommands(), 320u);

    // Refused before the process: nothing more reaches it.
    EXPECT_EQ(run(read16(0xFFFF, 2)).sense[12], kLbaOutOfRange.asc);
    EXPECT_EQ(run(read16(0, 1025)).sense[12], kInvalidField.asc);
    ScsiTask otherLun = read16(0, 1);
    otherLun.lun = 1;
    EXPECT_EQ(run(otherLun).sense[12], kLunNotSupported.asc);
    EXPECT_EQ(process.fastCommands(), 320u);

    // A write whose expected length holds more than its blocks: what it took is told.
    ScsiTask longer = write10(64, 8);
    longer.expectedLength = 8192;
    longer.dataOut.resize(8192, 0);
    const ScsiResult taken = run(longer);
    EXPECT_EQ(taken.status, kScsiGood);
    EXPECT_EQ(taken.dataOutUsed, std::optional<uint32_t>(4096));
    EXPECT_EQ(process.badWrites(), 0u);

    // Data short of the CDB's blocks: the whole blocks brought reach the
    // process, the CDB's bytes are told (an overflow), less than a block moves nothing.
    const uint32_t before = process.fastCommands();
    ScsiTask shorter = write10(128, 8);
    shorter.expectedLength = 3 * 512 + 100;
    shorter.dataOut.resize(shorter.expectedLength);
    const ScsiResult part = run(shorter);
    EXPECT_EQ(part.status, kScsiGood);
    EXPECT_EQ(part.dataOutUsed, std::optional<uint32_t>(4096));
    EXPECT_EQ(process.fastCommands(), before + 1);
    EXPECT_EQ(process.lastWriteBlocks(), 3u);
    ScsiTask tiny = write10(128, 1);
    tiny.expectedLength = 200;
    tiny.dataOut.resize(200);
    const ScsiResult none = run(tiny);
    EXPECT_EQ(none.status, kScsiGood);
    EXPECT_EQ(none.dataOutUsed, std::optional<uint32_t>(512));
    EXPECT_EQ(process.fastCommands(), before + 1) << "nothing to write reaches no one";
    EXPECT_EQ(process.badWrites(), 0u);
    // A read with no data expected either way: its CDB's bytes are an overflow.
    ScsiTask noRead = read16(0, 1);
    noRead.read = false;
    noRead.expectedLength = 0;
    const ScsiResult unread = run(noRead);
    EXPECT_EQ(unread.status, kScsiGood);
    EXPECT_TRUE(unread.dataIn.empty());
    EXPECT_EQ(unread.dataOutUsed, std::optional<uint32_t>(512));
    EXPECT_EQ(process.fastCommands(), before + 1) << "nothing to read reaches no one";

    // A write the process fails: its status as sense.
    process.writeStatus = 0x0F;
    const ScsiResult full = run(write10(0, 8));
    ASSERT_EQ(full.status, kScsiCheckCondition);
    EXPECT_EQ(full.sense[2], kSenseDataProtect);
    EXPECT_EQ(simScsiTargetCounters().strayAnswers, 0u);
    EXPECT_EQ(simScsiTargetCounters().pending, 0u);

    // Media no longer accessible: NOT READY, nothing sent.
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_RTP_STATE, 4, 0), OK);
    EXPECT_EQ(run(read16(0, 1)).sense[2], kSenseNotReady);
    EXPECT_EQ(process.fastCommands(), 323u);
}

TEST_F(ScsiTarget, CacheSyncsAndManagementCommandsTravelTheSlowPath)
{
    FakeProcess process;
    struct Case {
        uint32_t status;
        uint8_t scsi;
        uint8_t key;
    };
    for (const Case c : {Case{0, kScsiGood, 0}, Case{0x02, kScsiCheckCondition, kSenseMediumError},
                         Case{0x10, kScsiCheckCondition, kSenseHardwareError}}) {
        SCOPED_TRACE(c.status);
        process.syncStatus = c.status;
        const ScsiResult r = run(task({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(r.status, c.scsi);
        if (c.scsi != kScsiGood) {
            EXPECT_EQ(r.sense[2], c.key);
        }
    }
    ASSERT_EQ(process.slowCommands().size(), 3u);
    EXPECT_EQ(process.slowCommands()[0].flags, 0x010u);

    // A management sense page: the CDB goes out alone, the reply is cut to the expected length.
    ScsiResult r = run(task({0x5A, 0, 0, 0x05, 0, 0, 0, 0, 6, 0}, 6, true));
    ASSERT_EQ(r.status, kScsiGood);
    EXPECT_EQ(r.dataIn, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    // A management select page: the CDB, then its payload.
    ScsiTask select = task({0x55, 0x10, 0, 0x30, 0, 0, 0, 0, 4, 0}, 4, false, true);
    select.dataOut = {9, 8, 7, 6};
    EXPECT_EQ(run(select).status, kScsiGood);
    const auto messages = process.managementMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], (std::vector<uint8_t>{0x5A, 0, 0, 0x05, 0, 0, 0, 0, 6, 0}));
    EXPECT_EQ(messages[1], (std::vector<uint8_t>{0x55, 0x10, 0, 0x30, 0, 0, 0, 0, 4, 0, 9, 8, 7, 6}));
    const auto slow = process.slowCommands();
    EXPECT_EQ(slow[3].flags, kSimTdManagement | kSimTdNoPayload);
    EXPECT_EQ(slow[4].flags, kSimTdManagement);
    EXPECT_EQ(process.earlyReplies(), 0u);
}

// A management command the process keeps: its session's end, or its reply
// not coming within its bound, frees the list, and another session's read is
// answered with its own data. The late answer then finds the list taken since
// and is refused, not passed on with the read's bytes.
TEST_F(ScsiTarget, AManagementReplyKeepsTheListOnlyAShortBoundedTime)
{
    struct Case {
        const char* what;
        std::function<void()> free;
    };
    const Case cases[] = {
        {"its session ends", [this] { target().sessionEnded(1); }},
        {"its reply does not come", [] { simSetClockSpeed(200); }},  // the bound passes in a moment
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProcess process;
        target().sessionStarted(1);
        target().sessionStarted(2);
        process.holdManagement = true;
        const ScsiTargetCounters before = simScsiTargetCounters();
        std::promise<ScsiResult> held;
        target().execute(std::make_shared<ScsiTask>(onSession(task({0x5A, 0, 0, 0x05, 0, 0, 0, 0, 6, 0}, 6, true), 1)),
                         [&](ScsiResult&& r) { held.set_value(std::move(r)); });
        for (int i = 0; i < 6000 && process.managementTaken() < 1; ++i) taskDelay(1);
        ASSERT_EQ(process.managementTaken(), 1u);
        c.free();
        const ScsiResult read = run(onSession(read16(8, 2), 2));
        simSetClockSpeed(1);
        ASSERT_EQ(read.status, kScsiGood);
        ASSERT_EQ(read.dataIn.size(), 1024u);
        for (uint32_t i = 0; i < read.dataIn.size(); ++i) ASSERT_EQ(read.dataIn[i], patternByte(8, i)) << i;
        EXPECT_EQ(simScsiTargetCounters().managementListsFreed, before.managementListsFreed + 1);
        EXPECT_EQ(simScsiTargetCounters().replyWaitsExpired, before.replyWaitsExpired) << "the read did not wait out";

        process.holdManagement = false;
        auto f = held.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const ScsiResult late = f.get();
        EXPECT_EQ(late.status, kScsiCheckCondition) << "the list served a read meanwhile";
        EXPECT_TRUE(late.dataIn.empty());
        EXPECT_EQ(simScsiTargetCounters().repliesDistrusted, before.repliesDistrusted + 1);
        EXPECT_EQ(run(onSession(read16(16, 1), 2)).status, kScsiGood);
        target().sessionEnded(2);
        target().sessionEnded(1);
    }
}

TEST_F(ScsiTarget, ALateManagementAnswerNeverPassesAsAnotherRepliesData)
{
    FakeProcess process;
    const std::vector<uint8_t> page{1, 2, 3, 4, 5, 6};
    // Another session stays, so the held one's end sends only its logouts,
    // which the queue keeps while the process holds the command.
    target().sessionStarted(2);
    auto hold = [&](std::promise<ScsiResult>& answer) {
        target().sessionStarted(1);
        process.holdManagement = true;
        const uint32_t taken = process.managementTaken();
        target().execute(std::make_shared<ScsiTask>(onSession(task({0x5A, 0, 0, 0x05, 0, 0, 0, 0, 6, 0}, 6, true), 1)),
                         [&](ScsiResult&& r) { answer.set_value(std::move(r)); });
        for (int i = 0; i < 6000 && process.managementTaken() == taken; ++i) taskDelay(1);
        ASSERT_GT(process.managementTaken(), taken);
        target().sessionEnded(1);  // the list is free
    };
    auto await = [](std::promise<ScsiResult>& answer) {
        auto f = answer.get_future();
        EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return f.get();
    };

    // No reply took the list since: the late answer's data is its own.
    {
        std::promise<ScsiResult> answer;
        ASSERT_NO_FATAL_FAILURE(hold(answer));
        process.holdManagement = false;
        const ScsiResult r = await(answer);
        EXPECT_EQ(r.status, kScsiGood);
        EXPECT_EQ(r.dataIn, page);
    }

    // A read whose list was published when the late answer rewrote it: the
    // read is asked again, the management answer refused.
    {
        std::promise<ScsiResult> answer, read;
        ASSERT_NO_FATAL_FAILURE(hold(answer));
        process.holdReads = true;
        const uint32_t published = process.readsPublished();
        target().execute(std::make_shared<ScsiTask>(onSession(read16(32, 1), 2)),
                         [&](ScsiResult&& r) { read.set_value(std::move(r)); });
        for (int i = 0; i < 6000 && process.readsPublished() == published; ++i) taskDelay(1);
        ASSERT_GT(process.readsPublished(), published);
        process.holdManagement = false;
        EXPECT_EQ(await(answer).status, kScsiCheckCondition);
        process.holdReads = false;
        const ScsiResult r = await(read);
        EXPECT_EQ(r.status, kScsiBusy) << "the list held the management page, not the read's blocks";
        EXPECT_TRUE(r.dataIn.empty());
        EXPECT_EQ(run(read16(32, 1)).dataIn.size(), 512u) << "asked again, it reads";
    }
    target().sessionEnded(2);
}

// An error answer carries the payload word but no list and no notice: the
// next answer on the slow path is not taken for one.
TEST_F(ScsiTarget, AManagementErrorIsAnsweredWithoutWaitingForAList)
{
    FakeProcess process;
    process.managementStatus = 0x11;
    const ScsiResult r = run(task({0x5A, 0, 0, 0x05, 0, 0, 0, 0, 6, 0}, 6, true));
    EXPECT_EQ(r.status, kScsiCheckCondition);
    EXPECT_TRUE(r.dataIn.empty());
    EXPECT_EQ(run(task({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0})).status, kScsiGood);
    EXPECT_EQ(run(read16(0, 1)).status, kScsiGood);
    EXPECT_EQ(simScsiTargetCounters().strayAnswers, 0u);
}

}  // namespace
