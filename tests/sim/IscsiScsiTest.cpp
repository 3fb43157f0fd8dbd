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
#include "FakeTargetProcess.h"

namespace {

using namespace sim::iscsi;
using testsupport::FakeProcess;
using testsupport::patternByte;
using testsupport::Received;

// Builds one command as the target would receive it. The list's length becomes cdbLength, so a
// short list stands for a truncated CDB; it must fit the cdb array, as the copy has no bound of
// its own. Leaving both flags false with an expected length of 0 gives a command for which no data
// is expected either way.
ScsiTask task(std::initializer_list<uint8_t> cdb, uint32_t expected = 0, bool read = false, bool write = false)
{
    ScsiTask t;
    std::copy(cdb.begin(), cdb.end(), t.cdb);
    t.cdbLength = uint8_t(cdb.size());
    t.expectedLength = expected;
    t.read = read;
    t.write = write;
    // A write starts with exactly the bytes it announced, so the length checks on its data pass.
    // Tests of short or missing data change dataOut or expectedLength afterwards.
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

// Reads four bytes, most significant first. Each byte is widened to uint32_t before its shift, so
// one of 0x80 or more never lands in the sign bit of an int. The index is not checked: at + 3 must
// lie inside d, which is why many callers assert the size first.
uint32_t be32(const std::vector<uint8_t>& d, size_t at)
{
    return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}

// The high half is widened to 64 bits before the shift; shifting the 32-bit value by 32 would be
// undefined.
uint64_t be64(const std::vector<uint8_t>& d, size_t at) { return uint64_t(be32(d, at)) << 32 | be32(d, at + 4); }

TEST(ScsiCommands, ReadsAndWritesAreBoundedBeforeTheProcessSeesThem)
{
    // One row of the table: a command, the class decode must give it and, for a refusal only, the
    // sense it must carry.
    struct Case {
        const char* what;
        ScsiTask t;
        CommandClass cls;
        Sense refusal;
    };
    // Filler for rows that are not refused; the loop below never compares it.
    const Sense none{};
    LunView notReady = lun0();
    notReady.mediaAccessible = false;
    // The last LBA is 0xFFFF, so a transfer may end at block 0x10000 but not beyond. READ 10 at
    // 0xFFFF for 1 block ends just there and passes; READ 16 at 0xFFFF for 2 blocks ends at
    // 0x10001 and is refused. The wrapping row starts at the highest 64-bit LBA: adding 2 blocks
    // gives 1, so a check that compared only the wrapped sum would let it through. The 1024 and
    // 1025 block rows sit on both sides of the transfer limit.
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
        // The last argument says that the write's data has arrived, so its length is checked along
        // with the CDB.
        const Decoded d = decode(c.t, lun0(), true);
        EXPECT_EQ(d.cls, c.cls);
        // Sense is meaningful only for a refusal. Key and additional code are compared separately,
        // since several refusals could share a key and differ in the code.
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
        // Blocks that will really move, after the cut to the data at hand.
        uint32_t blocks;
        // Bytes the CDB itself asks for, whatever the initiator expected. The two differ when a
        // transfer is short: 8 blocks with room for 1 give blocks 1 and cdbBytes 8 * 512 = 4096.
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
    // For writes, blocks is the smaller of the CDB's count and the whole blocks in the data: 200 /
    // 512 gives 0, and 10000 bytes for a 1-block CDB still give 1. Reads are not cut this way: 2
    // blocks with room for 1 stay at 2. A read drops to 0 blocks only where it has no read flag or
    // expects no data.
    for (const auto& c : short_) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode(c.t, lun0(), true);
        EXPECT_EQ(d.cls, c.cls);
        EXPECT_EQ(d.blocks, c.blocks);
        EXPECT_EQ(d.cdbBytes, c.cdbBytes);
    }

    // Before its data is solicited a write is sorted on its CDB alone.
    ScsiTask noData = task({0x0A, 0, 0, 0, 2, 0}, 1024, false, true);
    // The write flag and the expected 1024 bytes stay while the buffer is emptied. This is the
    // state of a write whose data is still to be asked for.
    noData.dataOut.clear();
    EXPECT_EQ(decode(noData, lun0(), false).cls, CommandClass::FastWrite);
    // Once the data is said to be there, an empty buffer no longer matches the expected 1024
    // bytes, and the same task is refused.
    EXPECT_EQ(decode(noData, lun0(), true).cls, CommandClass::Refused);

    // While the media is not accessible, and on a LUN never declared.
    LunView absent = lun0();
    absent.declared = false;
    // A read, a cache sync and a write, all in range, so the state of the LUN is the one reason
    // left for refusing them.
    for (const ScsiTask& t : {task({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, true), task({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                              task({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, false, true)}) {
        SCOPED_TRACE(int(t.cdb[0]));
        const Decoded n = decode(t, notReady, true);
        EXPECT_EQ(n.cls, CommandClass::Refused);
        EXPECT_EQ(n.refusal.key, kSenseNotReady);
        // This view still has accessible media, so the answer must come from the missing
        // declaration and not from readiness.
        const Decoded a = decode(t, absent, true);
        EXPECT_EQ(a.cls, CommandClass::Refused);
        EXPECT_EQ(a.refusal.asc, kLunNotSupported.asc);
    }
}

// Covers the commands answered without the process. Each answer is computed from the task and the
// LUN's view alone, so the test needs no target, rings or fake process.
TEST(ScsiCommands, TheKernelSideAnswersItsOwnCommands)
{
    const LunView v = lun0();
    // Checks that decode would send the command to answerLocal before calling it, so an answer
    // that the real path could never reach does not pass unnoticed.
    auto answer = [&](const ScsiTask& t, const LunView& view) {
        EXPECT_EQ(decode(t, view, true).cls, CommandClass::Local);
        return answerLocal(t, view);
    };

    // Standard INQUIRY: a block device, cut to the allocation length.
    ScsiResult r = answer(task({0x12, 0, 0, 0, 36, 0}, 36, true), v);
    ASSERT_EQ(r.status, kScsiGood);
    ASSERT_EQ(r.dataIn.size(), 36u);
    EXPECT_EQ(r.dataIn[0], 0x00);
    // The additional length counts what follows byte 4, so 96 - 5 = 91. It keeps describing the
    // full page although only 36 bytes were returned, which lets a host ask again with a larger
    // buffer.
    EXPECT_EQ(r.dataIn[4], 91) << "the whole standard page is 96 bytes";
    EXPECT_EQ(answer(task({0x12, 0, 0, 0, 5, 0}, 255, true), v).dataIn.size(), 5u);
    // Two limits apply and the smaller wins: the CDB allows 255 bytes here, the initiator expects
    // 8.
    EXPECT_EQ(answer(task({0x12, 0, 0, 0, 255, 0}, 8, true), v).dataIn.size(), 8u) << "cut to the expected length";
    LunView absent = v;
    absent.declared = false;
    // INQUIRY is still answered with data on an undeclared LUN. Its first byte joins qualifier 3
    // in the top three bits with device type 0x1F, giving 0x7F.
    EXPECT_EQ(answer(task({0x12, 0, 0, 0, 36, 0}, 36, true), absent).dataIn[0], 0x7F) << "no LUN here";
    EXPECT_EQ(answer(task({0x12, 0, 0x80, 0, 36, 0}, 36, true), v).status, kScsiCheckCondition) << "a page without EVPD";

    // Vital product data pages.
    r = answer(task({0x12, 1, 0x00, 0, 255, 0}, 255, true), v);
    // Four header bytes, whose last two hold the length 4, then the supported page codes in
    // ascending order. A page added to the target has to show up here too.
    EXPECT_EQ(r.dataIn, (std::vector<uint8_t>{0, 0, 0, 4, 0x00, 0x80, 0x83, 0xB0}));
    r = answer(task({0x12, 1, 0x80, 0, 255, 0}, 255, true), v);
    // A 4-byte header and the six characters of the serial, with no padding.
    ASSERT_EQ(r.dataIn.size(), 10u);
    EXPECT_EQ(std::string(r.dataIn.begin() + 4, r.dataIn.end()), "SN1234");
    r = answer(task({0x12, 1, 0x83, 0, 255, 0}, 255, true), v);
    ASSERT_GE(r.dataIn.size(), 16u);
    // The designator starts after the 4-byte page header: code set in the low half of byte 4, type
    // in the low bits of byte 5, and its value from byte 8, where the top half of the first byte
    // names the NAA format.
    EXPECT_EQ(r.dataIn[4] & 0x0F, 1) << "binary code set";
    EXPECT_EQ(r.dataIn[5] & 0x3F, 3) << "an NAA designator of the LUN";
    EXPECT_EQ(r.dataIn[8] >> 4, 3) << "locally assigned";
    ScsiTask lun2 = task({0x12, 1, 0x83, 0, 255, 0}, 255, true);
    lun2.lun = 2;
    // Both tasks see the same view and serial; only the task's LUN differs. With equal identities
    // a multipath host could take two LUNs for one disk.
    EXPECT_NE(answer(lun2, v).dataIn, r.dataIn) << "each LUN its own identity";
    r = answer(task({0x12, 1, 0xB0, 0, 255, 0}, 255, true), v);
    ASSERT_EQ(r.dataIn.size(), 64u);
    // The same bound that decode enforces: a READ 12 of 1024 blocks passes and one of 1025 is
    // refused. The two must change together, or hosts would send transfers that are then refused.
    EXPECT_EQ(be32(r.dataIn, 8), 1024u) << "maximum transfer length";
    // Page 0xB1 is not in the list returned by page 0x00, and asking for it is an error rather
    // than an empty page.
    EXPECT_EQ(answer(task({0x12, 1, 0xB1, 0, 255, 0}, 255, true), v).status, kScsiCheckCondition);

    // READ CAPACITY: the last LBA the process published; 10 saturates.
    r = answer(task({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, true), v);
    ASSERT_EQ(r.dataIn.size(), 32u);
    EXPECT_EQ(be64(r.dataIn, 0), 0xFFFFu);
    EXPECT_EQ(be32(r.dataIn, 8), 512u);
    LunView big = v;
    // This last LBA needs more than 32 bits. READ CAPACITY 10 then answers 0xFFFFFFFF, which tells
    // a host to use the 16-byte form.
    big.maxLba = 4294967159ull + 0x100000000ull;
    EXPECT_EQ(be32(answer(task({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true), big).dataIn, 0), 0xFFFFFFFFu);
    // Just below the 32-bit limit the value must come back exact, which shows that saturation does
    // not set in early.
    big.maxLba = 4294967159ull;
    EXPECT_EQ(be32(answer(task({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true), big).dataIn, 0), 4294967159u);
    EXPECT_EQ(answer(task({0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, true), v).status,
              kScsiCheckCondition)
        << "another service action";

    // REPORT LUNS: the declared ones, whichever LUN asks.
    r = answer(task({0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 256, true), absent);
    // An 8-byte header and 8 bytes for each of the two LUNs make 24; the length field counts only
    // the entries, 16. The LUN number sits in the second byte of its entry, hence offsets 9 and
    // 17. The view is undeclared but keeps its copy of declaredLuns.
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
    // Byte 2 of the fixed-format sense holds the key; the checks on byte 12 elsewhere read the
    // additional code.
    EXPECT_EQ(r.sense[2], kSenseNotReady);
    // REQUEST SENSE itself succeeds while the media is away: the not-ready state comes back as its
    // data, not as a failed status.
    r = answer(task({0x03, 0, 0, 0, 18, 0}, 18, true), notReady);
    ASSERT_EQ(r.status, kScsiGood);
    EXPECT_EQ(r.dataIn[2], kSenseNotReady);
    EXPECT_EQ(answer(task({0x03, 0, 0, 0, 18, 0}, 18, true), v).dataIn[2], kSenseNoSense);
    EXPECT_EQ(answer(task({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true), notReady).sense[2], kSenseNotReady);
    EXPECT_EQ(answer(task({0x1B, 0, 0, 0, 1, 0}), v).status, kScsiGood) << "START STOP UNIT";

    // MODE SENSE: header, block descriptor and the pages asked for.
    r = answer(task({0x1A, 0, 0x3F, 0, 255, 0}, 255, true), v);
    ASSERT_EQ(r.status, kScsiGood);
    // In the 6-byte form the length byte does not count itself, so it is one less than the data
    // returned.
    EXPECT_EQ(r.dataIn[0], r.dataIn.size() - 1);
    EXPECT_EQ(r.dataIn[2], 0x10) << "DPO and FUA taken";
    EXPECT_EQ(r.dataIn[3], 8) << "block descriptor";
    // The descriptor holds a count of blocks, one more than the last LBA 0xFFFF. It fills bytes 4
    // to 11, so the first page starts at 12 and its flags are at 14.
    EXPECT_EQ(be32(r.dataIn, 4), 0x10000u);
    EXPECT_EQ(r.dataIn[12], 0x08) << "the caching page first";
    EXPECT_EQ(r.dataIn[14] & 0x04, 0x04) << "write cache on: hosts send cache syncs";
    r = answer(task({0x5A, 0x08, 0x0A, 0, 0, 0, 0, 0, 255, 0}, 255, true), v);
    ASSERT_EQ(r.status, kScsiGood);
    // The 10-byte form has an 8-byte header. With the descriptor disabled, the 12-byte page
    // follows at once, which is why its code is read at byte 8.
    ASSERT_EQ(r.dataIn.size(), 8u + 12u);
    EXPECT_EQ(r.dataIn[8], 0x0A);
    EXPECT_EQ(r.dataIn[7], 0) << "no block descriptor with DBD";
    // A page that is not offered, the caching page with page control 3 (0xC8 is 0xC0 plus 0x08),
    // which asks for saved values, and the caching page with a subpage. They go to answerLocal
    // directly, so only the answer is checked here, not the class.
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
    // Two statuses have a sense of their own, 0x02 and 0x0F. The other non-zero ones tried, up to
    // 0xFFFFFFFF, end as a hardware error, so an unfamiliar status is never taken for success.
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


// Fixture for the target with its rings and queues. Each test makes its own FakeProcess for the
// other end, while the target under test is the one object that simScsiTarget returns, so its
// counters are best compared with a snapshot taken first.
class ScsiTarget : public testsupport::SimRootTest
{
protected:
    void SetUp() override
    {
        SimRootTest::SetUp();
        // LUNs 0 and 2 of 0x10000 blocks, the media accessible.
        for (int n : {0, 2}) {
            // ASSERT leaves only this function when it fails, but a fatal failure in SetUp also
            // keeps the test body from running.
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
        // An answer from check means that the command ends here and execute is never called.
        // Refused and locally answered commands therefore never reach the process.
        if (std::optional<ScsiResult> early = target().check(t)) return std::move(*early);
        std::promise<ScsiResult> answered;
        // The callback may run on another thread and refers to the promise on this stack frame, so
        // run must not return before the answer has come.
        target().execute(std::make_shared<ScsiTask>(std::move(t)), [&](ScsiResult&& r) {
            answered.set_value(std::move(r));
        });
        auto f = answered.get_future();
        // A timeout is reported but does not return: get below goes on waiting, which keeps the
        // promise alive for a callback that is merely late.
        EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return f.get();
    }
};

ScsiTask read16(uint64_t lba, uint32_t blocks)
{
    ScsiTask t = task({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, blocks * 512, true);
    // Big-endian LBA in bytes 2 to 9, block count in bytes 10 to 13. For LBA 0xFFFF, i = 6 shifts
    // by 8 and i = 7 by 0, so bytes 8 and 9 become 0xFF.
    for (int i = 0; i < 8; ++i) t.cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) t.cdb[10 + i] = uint8_t(blocks >> (24 - 8 * i));
    return t;
}

// Ties a command to a session, which matters when that session's end has to release what the
// command holds.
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
    // Replaces the constant fill with bytes that depend on the LBA and the offset, so data that
    // lands in the wrong place or belongs to another command can be told apart.
    for (uint32_t i = 0; i < t.dataOut.size(); ++i) t.dataOut[i] = patternByte(lba, i);
    return t;
}

TEST_F(ScsiTarget, EachLinkChangeReachesTheProcessOnce)
{
    FakeProcess process;
    using V = std::vector<std::pair<uint32_t, int>>;
    // Waits until at least count commands have arrived, then two ticks more so that a surplus one
    // would show. It returns the whole history since the process was made, so the expected lists
    // below grow from step to step.
    auto flagsOf = [&](size_t count) {
        for (int i = 0; i < 6000 && process.slowCommands().size() < count; ++i) taskDelay(1);
        taskDelay(2);  // nothing more on its way
        V out;
        for (const Received& r : process.slowCommands()) out.push_back({r.flags, r.lun});
        return out;
    };
    // Connecting and disconnecting are one command each, logins and logouts one for each declared
    // LUN. The totals follow: 1 + 2 + 2 = 5, then 7 after a logout pair, then 7 + 2 + 1 = 10.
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
    // Starting from none costs 1 + 2 commands again, 10 to 13, and ending the only session 2 + 1,
    // up to 16.
    EXPECT_EQ(flagsOf(13).size(), 13u) << "a new first session connects again";
    target().sessionEnded(3);
    EXPECT_EQ(flagsOf(16).size(), 16u);
}

// Reads are with the process together: one it keeps holds up neither the
// reads nor the writes after it, and two answered back to back, the list
// rewritten between them, each come with their own data. A management command
// waits for the reads out, off the caller's thread and for a bounded time.
TEST_F(ScsiTarget, ReadsAreWithTheProcessTogether)
{
    FakeProcess process;
    // Uses ASSERT, so it must return void, and a failure leaves only the lambda. Callers wrap it
    // in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    auto expectPattern = [](const ScsiResult& r, uint64_t lba, uint32_t blocks) {
        ASSERT_EQ(r.status, kScsiGood);
        ASSERT_EQ(r.dataIn.size(), blocks * 512u);
        for (uint32_t i = 0; i < r.dataIn.size(); ++i) ASSERT_EQ(r.dataIn[i], patternByte(lba, i)) << i;
    };
    auto await = [](std::future<ScsiResult>& f) {
        EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return f.get();
    };
    // Goes straight to execute and returns without waiting, unlike run. The callback keeps a
    // reference to p, so the promise has to outlive the answer.
    auto start = [&](ScsiTask t, std::promise<ScsiResult>& p) {
        target().execute(std::make_shared<ScsiTask>(std::move(t)), [&p](ScsiResult&& r) { p.set_value(std::move(r)); });
    };

    process.holdLba = 8;
    std::promise<ScsiResult> held;
    start(read16(8, 2), held);
    // Waits until the process really has the read; without this the next read could overtake it
    // and nothing would be held yet.
    for (int i = 0; i < 6000 && process.readsTaken() < 1; ++i) taskDelay(1);
    ASSERT_EQ(process.readsTaken(), 1u);
    ASSERT_NO_FATAL_FAILURE(expectPattern(run(read16(16, 1)), 16, 1)) << "a read sent while another is with the process";
    EXPECT_EQ(run(write10(64, 4)).status, kScsiGood);
    // Only the held read is still out: the read of LBA 16 and the write have both been answered.
    EXPECT_EQ(simScsiTargetCounters().readsOut, 1u);

    // A management command waits for the held read, and the reads after it
    // wait behind it, none of them holding up its caller.
    const ScsiTargetCounters before = simScsiTargetCounters();
    std::promise<ScsiResult> page, behind;
    // The order matters: the management command must be queued before the read of LBA 24, so that
    // the read has something to wait behind.
    start(task({0x5A, 0, 0, 0x05, 0, 0, 0, 0, 6, 0}, 6, true), page);
    start(read16(24, 1), behind);
    simSetClockSpeed(200);  // the 30-s bound passes in a fraction of a second
    auto pageAnswer = page.get_future();
    const ScsiResult busy = await(pageAnswer);
    // Back to normal speed before anything is checked, so that later waits in this test keep their
    // usual length.
    simSetClockSpeed(1);
    EXPECT_EQ(busy.status, kScsiBusy);
    EXPECT_EQ(simScsiTargetCounters().replyWaitsExpired, before.replyWaitsExpired + 1);
    EXPECT_EQ(process.managementTaken(), 0u) << "the list was never free for it";
    auto behindAnswer = behind.get_future();
    ASSERT_NO_FATAL_FAILURE(expectPattern(await(behindAnswer), 24, 1)) << "the read behind it goes once it gave up";

    // A value that no read in this test uses as its LBA, so nothing matches any more and the held
    // read is let go.
    process.holdLba = ~0ull;
    auto heldAnswer = held.get_future();
    ASSERT_NO_FATAL_FAILURE(expectPattern(await(heldAnswer), 8, 2));

    // Two reads answered one after the other into the same buffer.
    process.holdReads = true;
    std::promise<ScsiResult> first, second;
    start(read16(100, 4), first);
    start(read16(200, 3), second);
    // Reads of LBA 8, 16 and 24 were taken earlier, so these two bring the count to 5. Both must
    // be with the process before either is answered, or they would not compete for the list.
    for (int i = 0; i < 6000 && process.readsTaken() < 5; ++i) taskDelay(1);
    ASSERT_EQ(process.readsTaken(), 5u);
    EXPECT_EQ(simScsiTargetCounters().readsOut, 2u);
    process.holdReads = false;
    auto f1 = first.get_future(), f2 = second.get_future();
    ASSERT_NO_FATAL_FAILURE(expectPattern(await(f1), 100, 4));
    ASSERT_NO_FATAL_FAILURE(expectPattern(await(f2), 200, 3));
    // A high-water mark, so it is compared with at least: it may have been higher at another
    // moment.
    EXPECT_GE(simScsiTargetCounters().mostReadsOut, 2u);

    const ScsiResult pageNow = run(task({0x5A, 0, 0, 0x05, 0, 0, 0, 0, 6, 0}, 6, true));
    EXPECT_EQ(pageNow.status, kScsiGood) << "the list free again";
    EXPECT_EQ(pageNow.dataIn, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(process.earlyReplies(), 0u);
    EXPECT_EQ(simScsiTargetCounters().readsOut, 0u);
}

TEST_F(ScsiTarget, ReadsAndWritesTravelTheFastPath)
{
    FakeProcess process;
    // Writes of several sizes from four initiator threads, and reads among them.
    std::atomic<uint32_t> wrong{0};
    auto worker = [&](uint32_t w) {
        for (uint32_t i = 0; i < 40; ++i) {
            // Each command gets its own window of 64 blocks, and each thread its own 4096. The
            // sizes run from 1 to 64 blocks, so no write touches another's data: for w = 0, i = 9
            // the size is 1 + 63 % 64 = 64, a full window.
            const uint32_t lba = w * 4096 + i * 64;
            const uint16_t blocks = uint16_t(1 + (i * 7 + w) % 64);
            if (run(write10(lba, blocks)).status != kScsiGood) ++wrong;
            // Reads back what this thread has just written. The size is checked before the bytes,
            // since a short answer would otherwise be indexed past its end.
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
    EXPECT_EQ(process.earlyReplies(), 0u) << "a management command sent before a reply was copied";
    // Four threads with 40 rounds of one write and one read: 4 * 40 * 2 = 320.
    EXPECT_EQ(process.fastCommands(), 320u);

    // Refused before the process: nothing more reaches it.
    EXPECT_EQ(run(read16(0xFFFF, 2)).sense[12], kLbaOutOfRange.asc);
    EXPECT_EQ(run(read16(0, 1025)).sense[12], kInvalidField.asc);
    ScsiTask otherLun = read16(0, 1);
    // LUN 1 lies between the two declared ones, so this also shows that a number below the highest
    // LUN is not enough.
    otherLun.lun = 1;
    EXPECT_EQ(run(otherLun).sense[12], kLunNotSupported.asc);
    EXPECT_EQ(process.fastCommands(), 320u);

    // A write whose expected length holds more than its blocks: what it took is told.
    ScsiTask longer = write10(64, 8);
    longer.expectedLength = 8192;
    longer.dataOut.resize(8192, 0);
    const ScsiResult taken = run(longer);
    EXPECT_EQ(taken.status, kScsiGood);
    // The CDB moves 8 * 512 = 4096 bytes of the 8192 offered. The session needs this figure to
    // report the rest as not used.
    EXPECT_EQ(taken.dataOutUsed, std::optional<uint32_t>(4096));
    EXPECT_EQ(process.badWrites(), 0u);

    // Data short of the CDB's blocks: the whole blocks brought reach the
    // process, the CDB's bytes are told (an overflow), less than a block moves nothing.
    const uint32_t before = process.fastCommands();
    ScsiTask shorter = write10(128, 8);
    // Comes to 1636 bytes, three whole blocks and 100 bytes over. The process gets 3 blocks, while
    // dataOutUsed still tells the CDB's 4096, more than was expected, which marks the overflow.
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
    // Without the read flag and with nothing expected, there is nowhere to put data. The command
    // succeeds, but its 512 bytes are told through dataOutUsed since dataIn has to stay empty.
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
    // Failed and shortened commands must release their entries as well; one left over would show
    // here.
    EXPECT_EQ(simScsiTargetCounters().pending, 0u);

    // Media no longer accessible: NOT READY, nothing sent.
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_RTP_STATE, 4, 0), OK);
    EXPECT_EQ(run(read16(0, 1)).sense[2], kSenseNotReady);
    // 320 from the threads, then the long write, the shortened one and the one that failed. The
    // refused commands and those that move no whole block add nothing.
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
        // Set before the command is sent, because the process answers with whatever status it
        // finds then.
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
    // Four distinct bytes in place of the constant fill, so a wrong order or offset in the message
    // would be seen.
    select.dataOut = {9, 8, 7, 6};
    EXPECT_EQ(run(select).status, kScsiGood);
    const auto messages = process.managementMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], (std::vector<uint8_t>{0x5A, 0, 0, 0x05, 0, 0, 0, 0, 6, 0}));
    // CDB and payload travel as one message, 10 + 4 = 14 bytes, with nothing between them.
    EXPECT_EQ(messages[1], (std::vector<uint8_t>{0x55, 0x10, 0, 0x30, 0, 0, 0, 0, 4, 0, 9, 8, 7, 6}));
    const auto slow = process.slowCommands();
    // Entries 0 to 2 are the cache syncs above, so the sense page is entry 3 and the select page
    // entry 4. The flag for no payload is set only on the one that sends its CDB alone.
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
        // The event that makes the target take the list back from the held command.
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
        // From here the list can be taken back although the process still has the command. The
        // read that follows belongs to the other session, which must not suffer for it.
        c.free();
        const ScsiResult read = run(onSession(read16(8, 2), 2));
        // Restored before the ASSERT lines, since a failing one leaves the test at once and would
        // skip it.
        simSetClockSpeed(1);
        ASSERT_EQ(read.status, kScsiGood);
        ASSERT_EQ(read.dataIn.size(), 1024u);
        for (uint32_t i = 0; i < read.dataIn.size(); ++i) ASSERT_EQ(read.dataIn[i], patternByte(8, i)) << i;
        EXPECT_EQ(simScsiTargetCounters().managementListsFreed, before.managementListsFreed + 1);
        // The read went on because the list was freed, not because its own wait ran out; the two
        // cases are counted apart.
        EXPECT_EQ(simScsiTargetCounters().replyWaitsExpired, before.replyWaitsExpired) << "the read did not wait out";

        process.holdManagement = false;
        // The callback refers to held, so its answer has to be collected before this round of the
        // loop ends.
        auto f = held.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const ScsiResult late = f.get();
        EXPECT_EQ(late.status, kScsiCheckCondition) << "the list served a read meanwhile";
        EXPECT_TRUE(late.dataIn.empty());
        EXPECT_EQ(simScsiTargetCounters().repliesDistrusted, before.repliesDistrusted + 1);
        EXPECT_EQ(run(onSession(read16(16, 1), 2)).status, kScsiGood);
        // Ends both sessions so that the next round starts from none. In the first case session 1
        // has already ended, and ending it again has no effect.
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
    // Leaves a management command with the process after its session has ended, so its reply is
    // still to come but no longer owns the list. Each caller then decides what happens to the list
    // before that answer arrives.
    auto hold = [&](std::promise<ScsiResult>& answer) {
        target().sessionStarted(1);
        process.holdManagement = true;
        // Compared with the count at the start, as hold runs twice against the same process.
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
        // Nothing has used the list since it was freed, so its content can only be this command's
        // reply, and the late answer is accepted in full.
        process.holdManagement = false;
        const ScsiResult r = await(answer);
        EXPECT_EQ(r.status, kScsiGood);
        EXPECT_EQ(r.dataIn, page);
    }

    // A read that took the list after the management reply lost it: the
    // late answer is refused, and the read, whose list is written at its
    // answer, keeps its own data.
    {
        std::promise<ScsiResult> answer, read;
        ASSERT_NO_FATAL_FAILURE(hold(answer));
        // Set only after the management command is held. The read is then taken by the process but
        // not answered, so it has a claim on the list without having written to it.
        process.holdReads = true;
        const uint32_t taken = process.readsTaken();
        target().execute(std::make_shared<ScsiTask>(onSession(read16(32, 1), 2)),
                         [&](ScsiResult&& r) { read.set_value(std::move(r)); });
        for (int i = 0; i < 6000 && process.readsTaken() == taken; ++i) taskDelay(1);
        ASSERT_GT(process.readsTaken(), taken);
        // The management answer is let go first, while the read is still held. It must be refused
        // because the list has been claimed since, even though no read data has arrived yet.
        process.holdManagement = false;
        EXPECT_EQ(await(answer).status, kScsiCheckCondition);
        // Only now is the read answered. Its bytes show that the refused reply left nothing behind
        // in its data.
        process.holdReads = false;
        const ScsiResult r = await(read);
        ASSERT_EQ(r.status, kScsiGood);
        ASSERT_EQ(r.dataIn.size(), 512u);
        for (uint32_t i = 0; i < r.dataIn.size(); ++i) ASSERT_EQ(r.dataIn[i], patternByte(32, i)) << i;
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
    // This sync is the next answer on the slow path. If the target were still waiting for the
    // failed command's list, it could swallow this answer; a good status shows that it does not.
    EXPECT_EQ(run(task({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0})).status, kScsiGood);
    // A read needs the list, so its success shows that the failed command did not keep it.
    EXPECT_EQ(run(read16(0, 1)).status, kScsiGood);
    EXPECT_EQ(simScsiTargetCounters().strayAnswers, 0u);
}

}  // namespace
