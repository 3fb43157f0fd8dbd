// The names the host gave its volumes, read from the LUN of a loaded pack:
// volumes registered by hand over partitions of an MBR, their blocks put on
// the LUN built byte by byte or made by the host's formatting tools.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "HostTools.h"
#include "VolumeFixtures.h"
#include "cat/MapWriteSupport.h"
#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "support/ChildCheck.h"

namespace {

using fixtures::putBe;
using fixtures::putLe;
using fixtures::traced;
using mapwrite::bootWithLun;
using mapwrite::kLun;
using testsupport::childCheck;

using Block = std::vector<uint8_t>;

FilesystemManager& fsm() { return *FilesystemManager::GetInstance(); }

// Partition n (0 to 3) starts at kStart[n]; 3 is the last.
constexpr uint32_t kStart[4] = {2048, 65536, 131072, 196608};
// The partitions leave gaps: partition 0 ends at 2048 + 60000 = 62048, short of 65536 where the
// next begins. A 16 MiB image is 32768 blocks, so it fits as well.
constexpr uint32_t kBlocks = 60000;

// Writes the bytes in pieces of at most 262144, which is 512 blocks, so the second piece of a 16
// MiB image goes to lba + 512 and the image takes 64 writes. The callers pass whole multiples of
// 512 bytes, since positions are counted in blocks. The const_cast is there because DataBuffer is
// given a writable pointer.
void putOnLun(uint64_t lba, const Block& b)
{
    for (size_t at = 0; at < b.size(); at += 262144) {
        const uint32_t n = uint32_t(std::min<size_t>(262144, b.size() - at));
        childCheck(LuAccessor(kLun).Write(DataBuffer{n, const_cast<uint8_t*>(b.data()) + at}, lba + at / 512) ==
                       StatusCode::Success,
                   "written to the LUN");
    }
}

// A pack whose LUN holds four primary partitions and no volume.
void fourPartitions()
{
    bootWithLun(true);
    childCheck(PartitionManager::GetInstance()->LoadLuns(1) == StatusCode::Success, "partition manager loaded");
    FltContainer::GetInstance()->LockAndAddFlt(kLun);
    IOTracker iot(IOTracker::RW);
    childCheck(AlignmentManager::GetInstance()->LockAndRemoveAllRanges(kLun, iot) == StatusCode::Success, "alignment");
    iot.commit();
    // The table is built in memory and handed straight to the monitor's parser, so block 0 of the
    // LUN is not written here.
    Block mbr(512, 0);
    for (unsigned n = 0; n < 4; ++n) {
        const MptRecord r(0x07, kStart[n], kBlocks);
        std::memcpy(mbr.data() + MasterBootRecord::BootCodeBytes + 16 * n, &r, sizeof r);
    }
    // The two signature bytes that end a master boot record, at offsets 510 and 511.
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    BitmapBlockUpdatesMonitor& mon = *BitmapBlockUpdatesMonitor::GetInstance();
    // Held exclusively from before the parse to the end of the function.
    LockObject::ExclusiveLockInstance hold(&mon.SerialisingLock());
    IOTracker parse(IOTracker::READ_ONLY);
    uint64_t lba = 0;
    mon.ParseBlock0Update(kLun, lba, mbr.data(), uint32_t(mbr.size()), parse);
    parse.commit();
    // Asking for the last partition's start shows that the parser took the table down to its
    // fourth record.
    childCheck(PartitionManager::GetInstance()->GetFirstBlockOfPartition(kLun, 3) == kStart[3], "four partitions");
}

struct Named
{
    // Set by the reader's return value; the Success that named() starts with is a placeholder.
    StatusCode rc;
    std::string name;  // the bytes copied
    // Goes in as the room offered and comes out as whatever the reader left there, so a failure
    // can be checked for leaving it alone.
    unsigned long length;
    std::string trace;
};

// Runs one reader against a buffer that is 16 bytes larger than the reader is told. With a length
// of 10 the buffer has 26 bytes, and byte 10 must still be 'z' afterwards.
Named named(const std::function<StatusCode(char*, unsigned long&)>& read, unsigned long length)
{
    std::vector<char> buffer(length + 16, 'z');
    Named out{StatusCode::Success, "", length, ""};
    out.trace = traced([&] { out.rc = read(buffer.data(), out.length); });
    // After a success the name is as long as the reader says, zero bytes included. After a failure
    // there is no such length, so up to 24 bytes of the offered room are kept instead.
    out.name.assign(buffer.data(), out.rc == StatusCode::Success ? out.length : std::min<unsigned long>(length, 24));
    childCheck(buffer[length] == 'z', "nothing written past the buffer");
    return out;
}

// One reading of a name: what is put on the LUN first, the buffer's size,
// and the result, name and trace expected (a failure's trace: "" for none).
template <class Input>
struct NameCase
{
    const char* what;
    Input input;
    unsigned long length;
    StatusCode rc;
    std::string name;
    const char* trace;
};

// Runs the cases in order on one LUN: put the input, read the name, compare. A success is judged
// by the bytes and their count, and its trace is not looked at. A failure must leave the length as
// it was, and must either trace nothing or contain traceHead followed by the case's text.
template <class Input, size_t N>
void checkNames(const NameCase<Input> (&cases)[N], const std::function<void(const Input&)>& put,
                const std::function<StatusCode(char*, unsigned long&)>& read, const std::string& traceHead)
{
    for (const NameCase<Input>& c : cases) {
        // Comes before the read in each round, because it replaces what the previous case left on
        // the LUN.
        put(c.input);
        const Named got = named(read, c.length);
        childCheck(got.rc == c.rc, std::string(c.what) + ": " + got.rc.Dump());
        if (c.rc == StatusCode::Success)
            childCheck(got.name == c.name && got.length == c.name.size(),
                       std::string(c.what) + ": length " + std::to_string(got.length));
        else
            childCheck(got.length == c.length && (*c.trace == '\0' ? got.trace.empty()
                                                                   : got.trace.find(traceHead + c.trace) !=
                                                                         std::string::npos),
                       std::string(c.what) + ": " + got.trace);
    }
}

// Follows each character with a zero byte, which is right for ASCII text only. "WIN" becomes 6
// bytes.
std::string utf16le(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += std::string{c, '\0'};
    return out;
}

// ---- NTFS ----

constexpr uint32_t kMftCluster = 4;  // 8 blocks a cluster: the MFT at block 32, record 3 at 38

// Record 3 with a standard-information attribute, then (at 152) the name
// attribute, then the end.
Block volumeRecord(const std::string& value, uint32_t firstAttribute = 56, uint32_t firstLength = 0x60,
                   uint32_t valueLength = ~0u)
{
    // The defaults give a well-formed record, and each parameter after the value spoils one field.
    // The name attribute stays at 152 whatever firstAttribute and firstLength claim, so a reader
    // that follows the spoiled field misses it.
    Block r(1024, 0);
    std::memcpy(r.data(), "FILE", 4);
    putLe(r.data() + 20, firstAttribute, 2);
    putLe(r.data() + 56, 0x10, 4);
    putLe(r.data() + 60, firstLength, 4);
    const uint32_t at = 56 + 0x60;
    putLe(r.data() + at, 0x60, 4);
    // The 24-byte attribute header plus the value rounded up to 8 bytes. For 22 bytes that is 24 +
    // 24 = 48, which puts the end marker at 152 + 48 = 200.
    putLe(r.data() + at + 4, 24 + ((value.size() + 7) & ~size_t(7)), 4);
    // ~0u stands for the value's true size; any other number is stored as it is, even if the
    // record cannot hold that much.
    putLe(r.data() + at + 16, valueLength == ~0u ? value.size() : valueLength, 4);
    std::memcpy(r.data() + at + 24, value.data(), value.size());
    putLe(r.data() + at + 24 + ((value.size() + 7) & ~size_t(7)), 0xFFFFFFFF, 4);
    return r;
}

void ntfsChild()
{
    fourPartitions();
    // The boot sector is handed to the manager and not written to the LUN; what the cases write
    // there is the volume record.
    fsm().AddNtfsPartitionBootSector(kLun, 1, fixtures::ntfs(8, kMftCluster));
    // A record is 1024 bytes, or two blocks, so records 0 to 2 take 6 blocks: 65536 + 32 + 6 =
    // 65574.
    const uint64_t record = kStart[1] + 32 + 6;
    auto read = [](char* n, unsigned long& l) { return fsm().GetNTFSVolName(kLun, 1, n, l); };
    const std::string eleven = utf16le("ELEVENCHARS");  // 22 bytes
    // Kept in a variable because its own tail, from byte 176 on, is the expected name: the 22
    // bytes, the padding, the end marker and the zeros after it, 848 bytes in all.
    const Block tooLong = volumeRecord(eleven, 56, 0x60, 5000);
    // A short buffer is a success with a cut name: room for 10 gives the first five characters and
    // a length of 10. The spoiled records must end the search: a length of 0 would never move it
    // forward, an offset of 1024 is just past the record, and 56 + 2000 lies well outside it.
    const NameCase<Block> cases[] = {
        {"22 bytes, room for 64", volumeRecord(eleven), 64, StatusCode::Success, eleven, ""},
        {"22 bytes, room for 10", volumeRecord(eleven), 10, StatusCode::Success, eleven.substr(0, 10), ""},
        {"a zero attribute length", volumeRecord(eleven, 56, 0), 64, StatusCode::NotFound, "",
         ": can't find $VOLUME_NAME"},
        {"the first attribute past the record", volumeRecord(eleven, 1024), 64, StatusCode::NotFound, "",
         ": can't find any attributes in $Volume!"},
        {"a length that leaves the record", volumeRecord(eleven, 56, 2000), 64, StatusCode::NotFound, "",
         ": can't find $VOLUME_NAME"},
        // 1024 - (152 + 24) bytes are the value's, whatever it claims.
        {"a value longer than the record", tooLong, 4096, StatusCode::Success,
         std::string(tooLong.begin() + 176, tooLong.end()), ""},
    };
    checkNames<Block>(cases, [&](const Block& b) { putOnLun(record, b); }, read,
                      "FilesystemManager:GetNTFSVolName lun 0 partition 1 ");
    // Another kind of reader on it: not found, without a trace.
    const Named other = named([](char* n, unsigned long& l) { return fsm().GetHfsPlusVolName(kLun, 1, n, l); }, 64);
    childCheck(other.rc == StatusCode::NotFound && other.trace.empty(), "the HFS+ reader on NTFS");
    // Ends the child at once, without running static destructors, with the status that the test's
    // EXPECT_EXIT waits for. A failed check must end it differently to be noticed.
    std::_Exit(0);
}

// ---- HFS+ ----

struct Catalog
{
    // First block and block count of each piece of the catalog file, in the volume's allocation
    // blocks, not in 512-byte ones. The header has room for eight.
    std::vector<std::pair<uint32_t, uint32_t>> extents;
    // A node number, so its byte offset in the file is this times nodeSize.
    uint32_t firstLeaf;
    uint16_t nodeSize;
    // 1 marks the root folder's record, which is the one that carries the volume's name; the case
    // with 7 must not be found.
    uint32_t parent;
    // In UTF-16 units, and only what the record claims: the letters fill the rest of the node
    // whatever this says.
    uint16_t nameLength;
    uint32_t blockSize = 4096;
};

// The header node at the first extent's first block, the first leaf where
// the extents put it; the name's units are 'a' + i % 26, big-endian.
void putCatalog(uint32_t partition, const Catalog& c)
{
    // Starts from the fixture's header and then overwrites the extents from offset 288 on, 8 bytes
    // each, so that the eighth is at 344.
    HfsPlusVolumeHeader h = fixtures::hfsHeader(kBlocks / 8, {{1, 1}}, c.blockSize);
    for (unsigned i = 0; i < c.extents.size(); ++i) {
        putBe(h.bytes + 288 + 8 * i, c.extents[i].first, 4);
        putBe(h.bytes + 292 + 8 * i, c.extents[i].second, 4);
    }
    // Takes away the volume of the previous case first, so that the header added next is the one
    // the reader works from.
    fsm().Remove(kLun, partition);
    fsm().AddHfsPlusVolumeHeader(kLun, partition, h);
    // 8 for blocks of 4096 bytes. For the block size of 1000 it rounds down to 1, which merely
    // gives the blocks a place, as that case expects no name.
    const uint64_t perBlock = c.blockSize / 512;
    Block header(1024, 0);
    putBe(header.data() + 24, c.firstLeaf, 4);
    putBe(header.data() + 32, c.nodeSize, 2);
    putOnLun(kStart[partition] + perBlock * c.extents[0].first, header);
    // Without a node size the leaf has no position, so only the header node is put on the LUN.
    if (c.nodeSize == 0)
        return;
    // Index of the leaf's block within the catalog file, which the loop turns into a block of the
    // volume. With leaf 3, nodes of 4096 bytes and extents {10, 2} and {30, 4}, t is 3; the first
    // extent takes off 2, and 1 lies in the second, so the leaf goes to block 31.
    uint32_t t = c.firstLeaf * c.nodeSize / c.blockSize;
    for (const auto& [first, count] : c.extents) {
        if (t < count) {
            Block leaf(1024, 0);
            putBe(leaf.data() + 16, c.parent, 4);
            putBe(leaf.data() + 20, c.nameLength, 2);
            // Sets the low byte of each unit up to the end of the 1024 bytes, (1024 - 22) / 2 =
            // 501 units. This is where the 501 expected for a length of 0xFFFF comes from.
            for (uint32_t i = 0; 22 + 2 * i + 1 < leaf.size(); ++i)
                leaf[22 + 2 * i + 1] = uint8_t('a' + i % 26);
            putOnLun(kStart[partition] + perBlock * (first + t), leaf);
            return;
        }
        // When the extents run out before t is used up, no leaf is written. That happens in the
        // cases of leaf 9 over eight one-block extents and of an extent with a count of 0.
        t -= count;
    }
}

// The name as the reader should copy it, high byte first: 2 units give 0, 'a', 0, 'b'.
std::string hfsName(uint32_t units)
{
    std::string out;
    for (uint32_t i = 0; i < units; ++i)
        out += std::string{'\0', char('a' + i % 26)};
    return out;
}

void hfsChild()
{
    fourPartitions();
    auto read = [](char* n, unsigned long& l) { return fsm().GetHfsPlusVolName(kLun, 3, n, l); };
    const std::vector<std::pair<uint32_t, uint32_t>> eight = {{10, 1}, {12, 1}, {14, 1}, {16, 1},
                                                               {18, 1}, {20, 1}, {22, 1}, {24, 1}};
    // The buffer cuts by bytes and not by units: 7 bytes hold three letters and the zero high byte
    // of the fourth. Only the wrong parent is expected to leave a trace; for the other failures
    // the empty text demands none.
    const NameCase<Catalog> cases[] = {
        {"200 units in the first extent", {{{10, 4}}, 2, 4096, 1, 200}, 512, StatusCode::Success, hfsName(200), ""},
        {"the first leaf in the second extent", {{{10, 2}, {30, 4}}, 3, 4096, 1, 5}, 512, StatusCode::Success,
         hfsName(5), ""},
        {"a node inside a block", {{{10, 4}}, 3, 2048, 1, 6}, 512, StatusCode::Success, hfsName(6), ""},
        {"cut to the buffer", {{{10, 4}}, 1, 4096, 1, 200}, 7, StatusCode::Success, hfsName(4).substr(0, 7), ""},
        {"beyond eight extents", {eight, 9, 4096, 1, 5}, 512, StatusCode::NotFound, "", ""},
        {"a zero block count", {{{10, 2}, {30, 0}}, 3, 4096, 1, 5}, 512, StatusCode::NotFound, "", ""},
        {"not the root folder", {{{10, 4}}, 1, 4096, 7, 5}, 512, StatusCode::NotFound, "", ": didn't find POR"},
        // The name ends with the node's 1024 bytes, whatever its length says.
        {"a name length of 0xFFFF", {{{10, 4}}, 1, 4096, 1, 0xFFFF}, 4096, StatusCode::Success, hfsName(501), ""},
        {"a node size of 0", {{{10, 4}}, 1, 0, 1, 5}, 512, StatusCode::NotFound, "", ""},
        {"a block size of 1000", {{{10, 4}}, 1, 4096, 1, 5, 1000}, 512, StatusCode::NotFound, "", ""},
    };
    checkNames<Catalog>(cases, [](const Catalog& c) { putCatalog(3, c); }, read,
                        "FilesystemManager:GetHfsPlusVolName lun 0 partition 3 ");
    std::_Exit(0);
}

// ---- the n-th volume ----

void fsNameChild()
{
    fourPartitions();
    char buffer[64];
    auto fsName = [&](uint32_t lun, uint32_t instance) {
        // Filled afresh before each call, so that zeros found afterwards were written by
        // GetFsName.
        std::memset(buffer, 'z', sizeof buffer);
        unsigned long length = sizeof buffer;
        Named out{StatusCode::Success, "", 0, ""};
        out.trace = traced([&] { out.rc = fsm().GetFsName(lun, instance, buffer, length); });
        out.length = length;
        // On failure the whole buffer is kept, which lets the checks below compare all 64 bytes
        // with zeros.
        out.name.assign(buffer, out.rc == StatusCode::Success ? length : sizeof buffer);
        return out;
    };
    const std::string zeros(sizeof buffer, '\0');
    Named none = fsName(kLun, 1);
    // With no volume registered the trace runs on from the number straight into "NO VOLUMES"; with
    // volumes present a newline follows the number.
    childCheck(none.rc == StatusCode::NotFound && none.name == zeros &&
                   none.trace.find("FilesystemManager:GetFsName lun 0 : vol name not found, instance = 1NO VOLUMES") !=
                       std::string::npos,
               "no volumes: " + none.trace);

    // Volumes on partitions 1 and 3.
    fsm().AddNtfsPartitionBootSector(kLun, 1, fixtures::ntfs(8, kMftCluster));
    // putCatalog registers its volume itself, but here the boot sector and the record on the LUN
    // are two separate steps.
    putOnLun(kStart[1] + 38, volumeRecord(utf16le("WIN")));
    putCatalog(3, {{{10, 4}}, 1, 4096, 1, 3});
    // Instances count from 1, so 0 finds nothing even though there are volumes.
    Named zero = fsName(kLun, 0);
    childCheck(zero.rc == StatusCode::NotFound && zero.name == zeros &&
                   zero.trace.find("vol name not found, instance = 0\n") != std::string::npos,
               "instance 0: " + zero.trace);
    // The number counts volumes in partition order and is not a partition number: partitions 0 and
    // 2 have none, so 1 and 2 name partitions 1 and 3.
    const Named first = fsName(kLun, 1), second = fsName(kLun, 2), third = fsName(kLun, 3);
    childCheck(first.rc == StatusCode::Success && first.name == utf16le("WIN"), "instance 1 is partition 1's");
    childCheck(second.rc == StatusCode::Success && second.name == hfsName(3), "instance 2 is partition 3's");
    childCheck(third.rc == StatusCode::NotFound && third.name == zeros, "no instance 3");
    // A FAT32 volume has no reader.
    fsm().AddFat32PartitionBootSector(kLun, 2, fixtures::fat32());
    // The new volume on partition 2 comes before partition 3's, so instance 2, which gave the HFS+
    // name above, now means the FAT32 one. It is NotFound and yet leaves a text in the buffer,
    // read here up to its zero byte.
    const Named fat = fsName(kLun, 2);
    childCheck(fat.rc == StatusCode::NotFound && std::string(buffer) == "Unknown filesystem", "FAT32");
    std::_Exit(0);
}

class VolumeNameTest : public mapwrite::MapWriteTest
{
protected:
    VolumeNameTest() : MapWriteTest("volname") {}
};

TEST_F(VolumeNameTest, NtfsNamesFromTheVolumeRecord)
{
    // The child boots a pack and fills process-wide managers, so it runs in a process of its own
    // and leaves the others untouched. The empty pattern accepts whatever it prints.
    EXPECT_EXIT(ntfsChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(VolumeNameTest, HfsPlusNamesFromTheCatalog)
{
    EXPECT_EXIT(hfsChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(VolumeNameTest, TheNthVolumeIsNamedByItsKind)
{
    EXPECT_EXIT(fsNameChild(), ::testing::ExitedWithCode(0), "");
}

// ---- volumes the host's tools made ----

Block imageBytes(const Image& image, size_t bytes)
{
    // The bytes start as zeros, so an image file shorter than asked leaves a zero tail.
    Block b(bytes, 0);
    std::ifstream in(image.path(), std::ios::binary);
    in.read(reinterpret_cast<char*>(b.data()), std::streamsize(bytes));
    return b;
}

void toolVolumesChild(bool ntfs, bool ext3)
{
    fourPartitions();
    constexpr size_t kImageBytes = 16u << 20;
    if (ntfs) {
        Image image("ntfs.img", kImageBytes);
        // "(exit" in the output of run is taken as the sign that the command failed.
        childCheck(run("mkntfs -F -Q -L DATA " + image.path()).find("(exit") == std::string::npos, "mkntfs");
        const Block b = imageBytes(image, kImageBytes);
        // Here the boot sector the manager gets is the image's own, so the place of the volume
        // record follows from what the tool chose, not from kMftCluster.
        NtfsPartitionBootSector boot;
        std::memcpy(boot.bytes, b.data(), sizeof boot.bytes);
        putOnLun(kStart[1], b);
        fsm().AddNtfsPartitionBootSector(kLun, 1, boot);
        const Named got = named([](char* n, unsigned long& l) { return fsm().GetNTFSVolName(kLun, 1, n, l); }, 64);
        childCheck(got.rc == StatusCode::Success && got.name == utf16le("DATA") && got.length == 8,
                   "mkntfs's label: " + got.trace);
    }
    if (ext3) {
        Image image("ext3.img", kImageBytes);
        childCheck(run("mkfs.ext3 -q -F -L data " + image.path()).find("(exit") == std::string::npos, "mkfs.ext3");
        const Block b = imageBytes(image, kImageBytes);
        Ext2SuperBlock sb;
        // An ext2 or ext3 superblock starts 1024 bytes into the volume.
        std::memcpy(sb.bytes, b.data() + 1024, sizeof sb.bytes);
        putOnLun(kStart[2], b);
        const uint64_t start = kStart[2];
        fsm().AddExt2SuperBlock(kLun, 2, start, sb);
        // One room larger than the label and one smaller: the length must come back as 4 without
        // any padding, or as 2 with the label cut to "da".
        for (const auto& [length, name] : {std::pair<unsigned long, std::string>{16, "data"}, {2, "da"}}) {
            const Named got =
                named([](char* n, unsigned long& l) { return fsm().GetExt2VolName(kLun, 2, n, l); }, length);
            childCheck(got.rc == StatusCode::Success && got.name == name && got.length == name.size(),
                       "mkfs.ext3's label with room for " + std::to_string(length));
        }
    }
    std::_Exit(0);
}

TEST_F(VolumeNameTest, LabelsTheHostsToolsWrote)
{
    // Looked up before the child starts, which is then told which volumes to make.
    const bool ntfs = haveTool("mkntfs"), ext3 = haveTool("mkfs.ext3");
    if (!ntfs && !ext3)
        GTEST_SKIP() << "neither mkntfs nor mkfs.ext3 installed";
    EXPECT_EXIT(toolVolumesChild(ntfs, ext3), ::testing::ExitedWithCode(0), "");
    // Skips only after the child has run, so the tool that is installed still gets its test and
    // the missing one is reported.
    if (!ntfs)
        GTEST_SKIP() << "mkntfs not installed";
    if (!ext3)
        GTEST_SKIP() << "mkfs.ext3 not installed";
}

}  // namespace
