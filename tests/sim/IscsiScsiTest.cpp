// The SCSI layer of the stand-in's target driver: how CDBs are sorted and
// bounded, the answers it gives itself, and (with a small stand-in for the
// process's end of the rings and queues) what it passes to the process.
#include "sim/iscsi/ScsiCommands.h"
#include "sim/iscsi/ScsiTarget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <initializer_list>
#include <mutex>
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
        {"READ 6 of 256 blocks with room for 1", task({0x08, 0, 0, 0, 0, 0}, 512, true), CommandClass::Refused, kInvalidField},
        {"READ 10 without the read bit", task({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512), CommandClass::Refused, kInvalidField},
        {"READ 10 with protection asked", task({0x28, 0x20, 0, 0, 0, 0, 0, 0, 1, 0}, 512, true), CommandClass::Refused,
         kInvalidField},
        {"READ 10 with more expected than moved", task({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 4096, true), CommandClass::FastRead,
         none},
        {"WRITE 10 of 8 blocks", task({0x2A, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 4096, false, true), CommandClass::FastWrite, none},
        {"WRITE 10 flagged as a read", task({0x2A, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 4096, true), CommandClass::Refused, kInvalidField},
        {"WRITE 16 past the end", task({0x8A, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0}, 512, false, true),
         CommandClass::Refused, kLbaOutOfRange},
        {"WRITE 6 short of data", task({0x0A, 0, 0, 0, 2, 0}, 512, false, true), CommandClass::Refused, kInvalidField},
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
    // Before its data is solicited a write is sorted on its CDB alone.
    EXPECT_EQ(decode(task({0x0A, 0, 0, 0, 2, 0}, 1024), lun0(), false).cls, CommandClass::Refused) << "no write bit";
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
    EXPECT_EQ(r.dataIn[4], 31);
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

}  // namespace
