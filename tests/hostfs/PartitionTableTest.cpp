// The array's own partition tables and file systems, each case on a loaded
// pack with one LUN of a chosen size: the bytes read back from the LUN, the
// writes issued (through the creators' probe) and the refusals of layouts the
// LUN cannot hold.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <functional>
#include <algorithm>
#include <string>
#include <vector>

#include "HostLunSupport.h"
#include "HostTools.h"
#include "cat/MapWriteSupport.h"
#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/PartitionManager.h"
#include "hostfs/PartitionTable.h"
#include "platform/CRC.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "util/DebugStream.h"

namespace {

using mapwrite::bootWithLun;
using mapwrite::clt;
using mapwrite::kLun;
using testsupport::childCheck;
using testsupport::postedToEventLog;

using Block = std::vector<uint8_t>;

// 512 sectors, the size of one large zeroing write in the expected write lists below.
constexpr uint32_t kZeroBytes = 262144;

using hostlun::lunOf;

Block readLun(uint64_t lba, uint32_t sectors = 1)
{
    // The buffer starts as 0xEE, so a read that reports success without filling it cannot pass for
    // a zeroed sector.
    Block b(size_t(sectors) * 512, 0xEE);
    childCheck(LuAccessor(kLun).Read(DataBuffer{uint32_t(b.size()), b.data()}, lba) == StatusCode::Success,
               "read of LBA " + std::to_string(lba));
    return b;
}

// The top byte is widened before its shift. As a plain int, a byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t le32(const Block& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }
uint16_t le16(const Block& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
// Takes exactly n bytes, zeros included, so padded and zero-terminated fields can be compared
// whole.
std::string text(const Block& b, size_t at, size_t n) { return std::string(b.begin() + long(at), b.begin() + long(at + n)); }
bool allZero(const Block& b) { return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; }); }

// What the creators print on the debug stream while fn runs.
std::string debugText(const std::function<void()>& fn)
{
    // The stream is a global, so it is swapped for a temporary file while fn runs and put back
    // before the text is read. fn has to return normally: leaving by exception would skip the
    // restore.
    FILE* saved = dbgStream;
    FILE* capture = std::tmpfile();
    dbgStream = capture;
    fn();
    dbgStream = saved;
    std::fflush(capture);
    std::rewind(capture);
    std::string out;
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, capture)) != 0)
        out.append(buffer, n);
    std::fclose(capture);
    return out;
}

std::string hex(uint64_t v)
{
    char b[24];
    // Sixteen digits, the prefix and the terminator need 19 bytes, so the buffer holds any 64-bit
    // value.
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// "lba+sectors" runs of the probe's writes, equal neighbours counted: "63+1x416 ...".
std::string writesText()
{
    std::string out;
    const std::vector<FormatWrite> w = formatWrites();
    for (size_t i = 0; i < w.size();) {
        size_t j = i + 1;
        // A run goes on while the size stays the same and each write starts where the one before
        // ended. Single-sector writes at 63 to 478 become "63+1x416", and the 512-sector write at
        // 479 opens a new run. A single-sector write at LBA 0 stays on its own, even if sector 1
        // follows.
        while (j < w.size() && w[j].sectors == w[i].sectors && w[j].lba == w[j - 1].lba + w[j - 1].sectors &&
               !(w[i].sectors == 1 && w[i].lba == 0))
            ++j;
        out += std::to_string(w[i].lba) + "+" + std::to_string(w[i].sectors);
        if (j - i > 1)
            out += "x" + std::to_string(j - i);
        // The space follows the last run too, so expected strings end in one.
        out += " ";
        i = j;
    }
    return out;
}

// The expected first entry of an MBR. The other CHS bytes are the same in each table checked here,
// so expectEntry holds them itself.
struct Entry
{
    uint8_t chsStartHead, type;
    uint32_t first, blocks;
};

void expectEntry(const Block& mbr, const Entry& e, const std::string& what)
{
    // The entry starts at 446: boot flag, three bytes of CHS start, type at 450, three bytes of
    // CHS end, then the first block at 454 and the count at 458, both little-endian.
    childCheck(mbr[446] == 0 && mbr[447] == e.chsStartHead && mbr[448] == 1 && mbr[449] == 0, what + ": CHS start");
    childCheck(mbr[450] == e.type, what + ": type " + hex(mbr[450]));
    childCheck(mbr[451] == 0xFE && mbr[452] == 0xFF && mbr[453] == 0xFF, what + ": CHS end");
    childCheck(le32(mbr, 454) == e.first && le32(mbr, 458) == e.blocks,
               what + ": " + hex(le32(mbr, 454)) + "+" + hex(le32(mbr, 458)));
    // Bytes 462 to 509 are the three remaining entries, 48 bytes that must be zero.
    childCheck(allZero(Block(mbr.begin() + 462, mbr.begin() + 510)), what + ": entries 2 to 4 empty");
    childCheck(mbr[510] == 0x55 && mbr[511] == 0xAA, what + ": signature");
}

// ---- MBR ----

struct MbrCase
{
    const char* what;
    uint64_t maxLba;
    bool protective;
    StatusCode result;
    Entry entry;
};

// Runs in a child process of its own, because it loads a pack and ends with an exit. A refused
// case must leave the LUN untouched, an accepted one is read back byte by byte.
void mbrChild(const MbrCase& c)
{
    lunOf(c.maxLba);
    // The first argument is the index of the write to be answered with the given status. No run
    // reaches ~0u, so here the probe just records and the writes go to the LUN.
    setFormatWriteProbe(~0u, StatusCode::Success);
    StatusCode rc;
    const std::string said = debugText([&] { rc = CreatePartitionTable(kLun, c.protective); });
    childCheck(rc == c.result, std::string("result ") + rc.Dump());
    if (c.result != StatusCode::Success) {
        childCheck(said.find("AutoFormat: CreatePartitionTable: partition does not fit the LUN") != std::string::npos,
                   "the refusal said: " + said);
        // Both the write list and the sector are looked at, so neither a recorded write nor a
        // changed sector 0 gets by.
        childCheck(formatWrites().empty() && allZero(readLun(0)), "nothing written: " + writesText());
        std::_Exit(0);
    }
    // The zero sector first, then the table.
    childCheck(writesText() == "0+1 0+1 ", "writes: " + writesText());
    const Block mbr = readLun(0);
    expectEntry(mbr, c.entry, c.what);
    childCheck(mbr[440] == kLun && mbr[444] == 0 && mbr[445] == 0, "signature's low byte is the LUN");
    childCheck(mbr[0] != 0 && mbr[439] == 0, "boot code");
    if (!c.protective) {
        // The monitor followed: one partition at 63, its alignment record.
        PartitionManager& pm = *PartitionManager::GetInstance();
        // The creator wrote to the LUN and told the partition model nothing from here, so a
        // matching partition 0 shows that the model picked up the write itself.
        childCheck(pm.GetNumPartitions(kLun) >= 1 && pm.GetFirstBlockOfPartition(kLun, 0) == 63 &&
                       pm.GetNumBlocksInPartition(kLun, 0) == c.entry.blocks,
                   "the partition model follows the table");
    }
    // The parent expects an exit with code 0. Returning instead would fail the death test. _Exit
    // also skips destructors and exit handlers in the child.
    std::_Exit(0);
}

class PartitionTableTest : public mapwrite::MapWriteTest
{
protected:
    PartitionTableTest() : MapWriteTest("autofmt") {}
};

TEST_F(PartitionTableTest, TheMbrFollowsTheLunsSizeAndRefusesALunTooSmall)
{
    const StatusCode ok = StatusCode::Success, refused = StatusCode::InternalError;
    // The small layout ends at 63 + 0x7FFFD56B = 0x7FFFD5AA, which 2^30 blocks cannot hold. The
    // large one ends at 0xFFFFEA15. It takes over at a max LBA of 0xC0000000, where the LUN is
    // still too short for it, while 0xBFFFFFFF still gets the small one. The protective entry's
    // count is the same for both sizes.
    const MbrCase cases[] = {
        {"largest small layout", 0xBFFFFFFF, false, ok, {1, 0x0C, 63, 0x7FFFD56B}},
        {"large layout", 0xFFFFFFFF, false, ok, {1, 0x0C, 63, 0xFFFFE9D6}},
        {"protective, 512 GiB", 0x3FFFFFFF, true, ok, {0, 0xEE, 1, 0xF7FFFFFF}},
        {"protective, 2 TiB", 0xFFFFFFFF, true, ok, {0, 0xEE, 1, 0xF7FFFFFF}},
        {"512 GiB below the small layout", 0x3FFFFFFF, false, refused, {}},
        {"smallest large-layout LUN", 0xC0000000, false, refused, {}},
    };
    for (const MbrCase& c : cases)
        EXPECT_EXIT(mbrChild(c), ::testing::ExitedWithCode(0), "") << c.what;
}

// ---- GPT ----

void gptChild()
{
    // 2^30 blocks of 512 bytes, the 512 GiB named in the event log texts.
    constexpr uint64_t maxLba = 0x3FFFFFFF;
    lunOf(maxLba);
    struct Os
    {
        WhichOS os;
        const Guid& type;
        uint64_t last;
        const char* text;
    } oses[] = {{WhichOS_Windows, GptRecord::CommonDataGuid, 0x3FFBFFD7, "Windows"},
                {WhichOS_Linux, GptRecord::CommonDataGuid, 0x3FFFFFCF, "Linux"},
                {WhichOS_Mac, GptRecord::HfsPlusGuid, 0x3FFFFFD7, "Mac"}};
    // Each pass writes over the tables of the one before. The order matters for the tool check
    // further down, which expects the Mac layout to be the last.
    for (const Os& o : oses) {
        childCheck(CreatePartitionGPT(kLun, o.os) == StatusCode::Success, std::string("GPT for ") + o.text);
        expectEntry(readLun(0), {0, 0xEE, 1, 0xF7FFFFFF}, "protective MBR");
        // The primary header is at 1 with its array at 2 to 33. At the end the order is reversed:
        // the array fills the 32 blocks before the header, which sits on the last block.
        const Block primary = readLun(1), array = readLun(2, 32);
        const Block secondary = readLun(maxLba), backup = readLun(maxLba - 32, 32);
        GptHeader p, s;
        std::memcpy(&p, primary.data(), 512);
        std::memcpy(&s, secondary.data(), 512);
        childCheck(p.IsFormatted() && s.HasSignature(), "both headers written");
        childCheck(uint64_t(p.altHdrLba) == maxLba && uint64_t(s.hdrLba) == maxLba && uint64_t(s.altHdrLba) == 1 &&
                       uint64_t(s.lbaOfFirstRecord) == maxLba - 32,
                   "the headers point at each other");
        // The CRC covers all 128 entries, 16384 bytes, with the empty ones included.
        childCheck(uint32_t(p.tableCrc) == GetGPTCRC(array.data(), uint32_t(array.size())), "the array's CRC");
        childCheck(array == backup, "the backup array is the primary's copy");
        GptRecord r;
        std::memcpy(&r, array.data(), sizeof r);
        childCheck(r.type == o.type, "partition type");
        childCheck(r.GetFirstBlockOfPartition() == 40 && r.GetLastBlockOfPartition() == o.last,
                   std::string(o.text) + ": 40 to " + hex(r.GetLastBlockOfPartition()));
        std::u16string name;
        // A name that fills the field has no terminator, so the loop is also bounded by the
        // field's length.
        for (unsigned i = 0; i < GptRecord::NameUnits && r.GetNameUnit(i) != 0; ++i)
            name += r.GetNameUnit(i);
        childCheck(name == u"ZENTA GPT PARTITION", "partition name");
        childCheck(allZero(Block(array.begin() + 128, array.end())), "the other entries empty");
        childCheck(postedToEventLog(std::string("Creation of ") + o.text +
                                    " GPT partition SUCCESSFUL with max LBA = 0x3fffffff (~512.00GiB), start = 0x28, "
                                    "end = " + hex(o.last)),
                   "the success posted");
    }
    // The last one (Mac) as the host's tool sees it on an image of the LUN.
    if (haveTool("sgdisk")) {
        const std::string dir = testsupport::makeTempDir("autofmt");
        const std::string image = dir + "/lun.img";
        // The file has to exist before it can be resized. Its full length matters, since the tool
        // looks for the backup header in the image's last sector.
        std::ofstream(image, std::ios::binary).close();
        std::filesystem::resize_file(image, (maxLba + 1) * 512);
        std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
        // The first pass copies 34 sectors: MBR, header and array. The second copies 33, from the
        // backup array through the last block. The rest of the image reads as zero.
        for (uint64_t first : {uint64_t(0), maxLba - 32}) {
            const Block b = readLun(first, 34 - uint32_t(first != 0));
            out.seekp(std::streamoff(first * 512));
            out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        }
        // Closing flushes the image before the tool opens it.
        out.close();
        const std::string verify = run("sgdisk -v " + image), info = run("sgdisk -i 1 " + image);
        childCheck(verify.find("No problems found") != std::string::npos, verify);
        // The space after 40 keeps a first sector such as 400 from matching.
        childCheck(info.find("First sector: 40 ") != std::string::npos &&
                       info.find("Last sector: " + std::to_string(0x3FFFFFD7)) != std::string::npos &&
                       info.find("ZENTA GPT PARTITION") != std::string::npos,
                   info);
        std::filesystem::remove_all(dir);
    }
    // The first GPT write refused: the failure posted and returned.
    setFormatWriteProbe(2, StatusCode::WriteError);
    StatusCode rc;
    // Writes 0 and 1 are the protective MBR's zero sector and table, so index 2 is the first write
    // of the GPT itself.
    const std::string said = debugText([&] { rc = CreatePartitionGPT(kLun, WhichOS_Windows); });
    childCheck(rc == StatusCode::WriteError, "the failing write's status");
    childCheck(said.find("CreatePartitionGPT: Error zeroing primary GPT") != std::string::npos, "said: " + said);
    childCheck(postedToEventLog("Creation of GPT partition FAILED with max LBA = 0x3fffffff (~512.00GiB)"),
               "the failure posted");
    std::_Exit(0);
}

TEST_F(PartitionTableTest, AGptForEachHostOs)
{
    EXPECT_EXIT(gptChild(), ::testing::ExitedWithCode(0), "");
}

// ---- FAT32 ----

void expectBootSector(const Block& b, uint32_t total, uint32_t perFat, uint32_t serial)
{
    childCheck(b[0] == 0xEB && b[1] == 0x5A && b[2] == 0x90 && text(b, 3, 8) == "MSWIN4.1", "jump and OEM name");
    // 512-byte sectors, 64 to a cluster, 32 reserved sectors and two FATs. The root entry count
    // and the 16-bit totals are zero, as FAT32 keeps those sizes in the 32-bit fields at 32 and
    // 36.
    childCheck(le16(b, 11) == 512 && b[13] == 64 && le16(b, 14) == 32 && b[16] == 2 && le16(b, 17) == 0 &&
                   le16(b, 19) == 0 && b[21] == 0xF8 && le16(b, 22) == 0,
               "BIOS parameters");
    // The value at 28 is the number of sectors before the volume, which is the partition's start
    // at 63.
    childCheck(le16(b, 24) == 63 && le16(b, 26) == 255 && le32(b, 28) == 63, "geometry");
    childCheck(le32(b, 32) == total && le32(b, 36) == perFat, "size " + hex(le32(b, 32)) + " FAT " + hex(le32(b, 36)));
    // The root directory is cluster 2, FSInfo is sector 1 and the backup boot sector is given as
    // 6, counted from the start of the volume.
    childCheck(le32(b, 44) == 2 && le16(b, 48) == 1 && le16(b, 50) == 6 && b[64] == 0x80 && b[66] == 0x29,
               "FAT32 fields");
    childCheck(le32(b, 67) == serial && text(b, 71, 11) == "NO NAME    " && text(b, 82, 8) == "FAT32   ",
               "serial and labels");
    childCheck(allZero(Block(b.begin() + 90, b.begin() + 510)) && b[510] == 0x55 && b[511] == 0xAA, "no boot code");
}

void formatSmallChild()
{
    lunOf(0xBFFFFFFF);
    // FormatFAT32 does not need the table, as labelsChild shows. It is here for the console output
    // and the sfdisk check below, which look at the partition.
    childCheck(CreatePartitionTable(kLun, false) == StatusCode::Success, "table");
    Block zeros(kZeroBytes, 0);
    DataBuffer zero{kZeroBytes, zeros.data()};
    // Set after the table is made, so the list holds the format's writes alone.
    setFormatWriteProbe(~0u, StatusCode::Success);
    keepFormatWriteBytes(zero);
    // The volume starts at 63. After 32 reserved sectors the first FAT is at 95, the second at 95
    // + 262080 = 262175, and the root cluster at 524255, where the zeroed stretch ends. The boot
    // sector and FSInfo are written last, so a format that stops earlier leaves sector 63 zeroed.
    childCheck(FormatFAT32(kLun, zero, "DATA") == StatusCode::Success, "format");
    // 416 single sectors and 1023 buffers zero 524192 sectors from 63.
    childCheck(writesText() == "63+1x416 479+512x1023 95+1 262175+1 524255+64 63+1x2 ", "writes: " + writesText());
    // The zeroing comes out of the caller's buffer; every other write's bytes
    // are kept as they reached the LUN.
    const std::vector<FormatWrite> kept = formatWrites();
    for (size_t i = 0; i < kept.size(); ++i) {
        const FormatWrite& w = kept[i];
        // The first 1439 writes are the zeroing. Five follow: two FAT sectors, the root cluster,
        // the boot sector and FSInfo.
        const bool zeroing = i < 416 + 1023;
        childCheck(w.fromShared == zeroing && w.bytes.size() == (zeroing ? 0 : w.sectors * 512u),
                   "kept bytes of write " + std::to_string(i));
        // The root cluster has 64 sectors and is left out here. Its content is checked further
        // down.
        if (!zeroing && w.sectors == 1)
            childCheck(w.bytes == readLun(w.lba), "kept bytes of the sector at " + std::to_string(w.lba));
    }
    clearFormatWriteProbe();
    expectBootSector(readLun(63), 0x7FFFD56B, 262080, 0x15EE0D17);
    const Block info = readLun(64);
    // The free count is worked out from the layout: 0x7FFFD56B less 524192 sectors, divided by 64,
    // gives 33546071 whole clusters. The root takes one, which leaves 33546070, or 0x01FFDF56. The
    // next free cluster is 3.
    childCheck(text(info, 0, 4) == "RRaA" && text(info, 484, 4) == "rrAa" && le32(info, 488) == 0x01FFDF56 &&
                   le32(info, 492) == 3 && le16(info, 510) == 0xAA55,
               "FSInfo");
    // Sectors 69 and 70 are where a backup boot sector and its FSInfo would be, 6 and 7 into the
    // volume, and 94 is the last reserved one. They stay zero although the boot sector names a
    // backup.
    childCheck(allZero(readLun(69)) && allZero(readLun(70)) && allZero(readLun(94)), "no backups");
    for (uint64_t fat : {95ull, 262175ull}) {
        const Block f = readLun(fat);
        // Entries 0 and 1 are reserved. Entry 2 ends the chain of the root directory, which is one
        // cluster long.
        childCheck(le32(f, 0) == 0x0FFFFFF8 && le32(f, 4) == 0x0FFFFFFF && le32(f, 8) == 0x0FFFFFFF &&
                       allZero(Block(f.begin() + 12, f.end())),
                   "FAT at " + std::to_string(fat));
        childCheck(allZero(readLun(fat + 1)), "the FAT's rest zeroed");
    }
    const Block root = readLun(524255, 64);
    childCheck(text(root, 0, 11) == "DATA       " && root[11] == 0x08 && le16(root, 22) == 0x5512 &&
                   le16(root, 24) == 0x3683,
               "label entry");
    childCheck(allZero(Block(root.begin() + 32, root.end())), "the rest of the root cluster zero");

    {
        std::string fs, align, flt;
        testsupport::runConsoleLine("filesystems", &fs);
        testsupport::runConsoleLine("alignment", &align);
        testsupport::runConsoleLine("flt", &flt);
        // The monitor followed every write: the volume, the partition's
        // alignment and the first FAT's locator record.
        childCheck(fs.find("lun 0 has 0 NTFS, 0 HFS+, 1 FAT32, 0 EXT2") != std::string::npos, fs);
        childCheck(align.find("             3f    34359738305              1") != std::string::npos, align);
        // The listing is in hex: 5f is the first FAT at 95 and 3ffc0 its 262080 sectors.
        childCheck(flt.find("LBA         5f blocks        3ffc0 partition  0 PrimaryFatRole") != std::string::npos, flt);
    }
    // The host's own tools agree, on images of the LUN and of its partition.
    if (haveTool("sfdisk") && haveTool("fsck.vfat")) {
        const std::string dir = testsupport::makeTempDir("autofmt");
        const std::string lunImage = dir + "/lun.img", partImage = dir + "/part.img";
        std::ofstream(lunImage, std::ios::binary).close();
        // The image is given the LUN's full 1.5 TiB length but stays sparse as long as little is
        // written to it.
        std::filesystem::resize_file(lunImage, (0xBFFFFFFFull + 1) * 512);
        std::ofstream(partImage, std::ios::binary).close();
        std::filesystem::resize_file(partImage, uint64_t(0x7FFFD56B) * 512);
        std::fstream lun(lunImage, std::ios::binary | std::ios::in | std::ios::out);
        std::fstream part(partImage, std::ios::binary | std::ios::in | std::ios::out);
        lun.write(reinterpret_cast<const char*>(readLun(0).data()), 512);
        // Covers the metadata, from the boot sector to the end of the root cluster. The last step
        // reads a little past it.
        for (uint64_t lba = 63; lba < 63 + 524192 + 64; lba += 512) {
            const Block b = readLun(lba, 512);
            // Holes in the image already read as zero, so skipping these pieces changes nothing
            // and saves the space.
            if (allZero(b))
                continue;
            lun.seekp(std::streamoff(lba * 512));
            lun.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
            // The partition image begins at the boot sector, so its offsets are 63 sectors lower
            // than the LUN's.
            part.seekp(std::streamoff((lba - 63) * 512));
            part.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        }
        lun.close();
        part.close();
        const std::string table = run("sfdisk -d " + lunImage);
        childCheck(table.find("start=          63, size=  2147472747, type=c") != std::string::npos, table);
        const std::string check = run("fsck.vfat -n " + partImage);
        // Beyond the label, only the backup boot sector, which is not written.
        childCheck(check.find("There is no label in boot sector, but there is volume label 'DATA' stored in root "
                              "directory") != std::string::npos &&
                       check.find("1 files, 1/33546071 clusters") != std::string::npos &&
                       check.find("differences between boot sector and its backup") != std::string::npos,
                   check);
        std::filesystem::remove_all(dir);
    }
    std::_Exit(0);
}

// Labels as the caller gives them: cut to 11, case kept, spaces after.
void labelsChild()
{
    lunOf(0xBFFFFFFF);
    Block zeros(kZeroBytes, 0);
    DataBuffer zero{kZeroBytes, zeros.data()};
    // A label of twelve characters loses its last one, and an empty label is stored as eleven
    // spaces.
    const std::pair<const char*, const char*> labels[] = {
        {"Photos", "Photos     "}, {"TWELVE CHARS", "TWELVE CHAR"}, {"data", "data       "}, {"", "           "}};
    // Each format writes the root cluster at the same place, 524255, so the label read back is the
    // latest one.
    for (const auto& [label, stored] : labels) {
        childCheck(FormatFAT32(kLun, zero, label) == StatusCode::Success, label);
        childCheck(text(readLun(524255), 0, 11) == stored, "label '" + text(readLun(524255), 0, 11) + "'");
    }
    std::_Exit(0);
}

TEST_F(PartitionTableTest, LabelsAreStoredAsGiven)
{
    EXPECT_EXIT(labelsChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PartitionTableTest, Fat32OfTheSmallLayout)
{
    EXPECT_EXIT(formatSmallChild(), ::testing::ExitedWithCode(0), "");
}

// The labels, the large layout's writes and the failures, with the LUN left
// unwritten: the probe answers each write.
void formatProbedChild()
{
    lunOf(0xFFFFFFFF);
    Block zeros(kZeroBytes, 0);
    DataBuffer zero{kZeroBytes, zeros.data()};
    // With true as the third argument the probe answers the writes itself and they do not reach
    // the LUN.
    setFormatWriteProbe(~0u, StatusCode::Success, true);
    childCheck(FormatFAT32(kLun, zero, "x") == StatusCode::Success, "large format");
    // The zeroing is 288 + 2047 * 512 = 1048352 sectors: 32 reserved and two FATs of 524160. That
    // puts the second FAT at 95 + 524160 = 524255 and the root cluster at 63 + 1048352 = 1048415.
    childCheck(writesText() == "63+1x288 351+512x2047 95+1 524255+1 1048415+64 63+1x2 ", "writes: " + writesText());

    struct Failure
    {
        // The index of the failing write, from 0. Zeroing takes 0 to 2334, with single sectors up
        // to 287 and whole buffers after that. Then come the FATs at 2335 and 2336, the root
        // cluster at 2337, the boot sector at 2338 and FSInfo at 2339. A failure of that last one
        // is reported but the format still succeeds.
        uint32_t at;
        StatusCode result;
        const char* said;
    } failures[] = {
        {2339, StatusCode::Success, "FormatFAT32: Error writing second sector ... CONTINUING ANYWAY!"},
        {2338, StatusCode::WriteError, "FormatFAT32: Error writing first sector"},
        {2337, StatusCode::WriteError, "FormatFAT32: Error writing first cluster"},
        {2336, StatusCode::WriteError, "FormatFAT32: Error writing second FAT sector"},
        {2000, StatusCode::WriteError, "FormatFAT32: Error zeroing out first copy of FAT using zero buffer sector"},
        {5, StatusCode::WriteError, "FormatFAT32: Error zeroing beginning of FAT32 fs with sector writes"},
    };
    for (const Failure& f : failures) {
        setFormatWriteProbe(f.at, StatusCode::WriteError, true);
        StatusCode rc;
        const std::string said = debugText([&] { rc = FormatFAT32(kLun, zero, "x"); });
        childCheck(rc == f.result, std::string(f.said) + ": " + rc.Dump());
        childCheck(said.find(std::string("AutoFormat: ") + f.said) != std::string::npos, "said: " + said);
        // The failing write is recorded too, hence the one more. For index 2339 this is the full
        // list of 2340.
        childCheck(formatWrites().size() == f.at + 1, "stopped at the failure");
    }
    std::_Exit(0);
}

TEST_F(PartitionTableTest, Fat32WritesOfTheLargeLayoutAndTheirFailures)
{
    EXPECT_EXIT(formatProbedChild(), ::testing::ExitedWithCode(0), "");
}

// ---- the fixed images ----

void fixedImagesChild()
{
    lunOf(0x3FFFFFFF);
    // Neither FAT32 layout fits 512 GiB, nor the Linux MBR's partition.
    Block zeros(kZeroBytes, 0);
    DataBuffer zero{kZeroBytes, zeros.data()};
    setFormatWriteProbe(~0u, StatusCode::Success);
    // Wrapping the three creators as calls without arguments lets one loop check them. Each must
    // refuse with its own name in the message.
    for (auto [what, call] : std::initializer_list<std::pair<const char*, std::function<StatusCode()>>>{
             {"FormatFAT32", [&] { return FormatFAT32(kLun, zero, "DATA"); }},
             {"CreateLinuxPartitionTable", [] { return CreateLinuxPartitionTable(kLun); }},
             {"CreateMkDosFsImage", [] { return CreateMkDosFsImage(kLun); }}}) {
        StatusCode rc;
        const std::string said = debugText([&] { rc = call(); });
        childCheck(rc == StatusCode::InternalError, std::string(what) + " refused");
        childCheck(said.find(std::string(what) + ": partition does not fit the LUN") != std::string::npos, said);
    }
    // The probe was set once before the loop, so an empty list covers all three calls.
    childCheck(formatWrites().empty() && allZero(readLun(0)) && allZero(readLun(63)), "nothing written");

    // The table is made first. If it fails, the image is not attempted.
    childCheck(Create32GPartitionTable(kLun) == StatusCode::Success && Create32GFat32Image(kLun) == StatusCode::Success,
               "the 32 GB pair");
    // The second FAT is at 95 + 15995 = 16090 and the root directory at 16090 + 15995 = 32085.
    // This pair writes the sectors with content and does no zeroing.
    childCheck(writesText() == "0+1 63+1x2 95+1 16090+1 32085+1 ", "writes: " + writesText());
    const Block mbr = readLun(0);
    expectEntry(mbr, {1, 0x0C, 63, 0x03E823B1}, "32 GB MBR");
    childCheck(le32(mbr, 440) == 0x9E7CE04B, "fixed disk signature");
    const Block boot = readLun(63);
    childCheck(text(boot, 3, 8) == "MSDOS5.0" && boot[13] == 32 && le16(boot, 14) == 32 && le32(boot, 28) == 63 &&
                   le32(boot, 32) == 0x03E823B1 && le32(boot, 36) == 15995 && le32(boot, 67) == 0x4CF02E81,
               "32 GB boot sector, 32 reserved sectors");
    // 0x03E823B1 sectors less 32 reserved and two FATs of 15995 make 2047284 whole clusters of 32.
    // One is the root's, which leaves 2047283, or 0x001F3D33.
    childCheck(le32(readLun(64), 488) == 0x001F3D33, "its free count");
    // Where the reserved sectors put them: FATs at 63 + 32 and 95 + 15995.
    for (uint64_t fat : {95ull, 16090ull})
        childCheck(le32(readLun(fat), 4) == 0xFFFFFFFF, "FAT at " + std::to_string(fat));
    const Block root = readLun(32085);
    childCheck(text(root, 0, 11) == "NEW VOLUME " && root[11] == 0x08 && le16(root, 22) == 0x798C &&
                   le16(root, 24) == 0x3701,
               "NEW VOLUME");
    std::_Exit(0);
}

void linuxImageChild()
{
    // The partition ends at 63 + 0xFFFFFF39 = 0xFFFFFF78, so it needs a LUN of nearly 2 TiB. This
    // one is slightly larger than 32-bit block numbers can reach.
    lunOf(0x100000100);
    setFormatWriteProbe(~0u, StatusCode::Success);
    childCheck(CreateLinuxPartitionTable(kLun) == StatusCode::Success && CreateMkDosFsImage(kLun) == StatusCode::Success,
               "the Linux pair");
    // One write for the MBR, one for the boot sector and one for each FAT, the second at 95 +
    // 1048065 = 1048160. No root cluster is written.
    childCheck(writesText() == "0+1 63+1 95+1 1048160+1 ", "writes: " + writesText());
    const Block mbr = readLun(0);
    expectEntry(mbr, {1, 0x0B, 63, 0xFFFFFF39}, "Linux MBR");
    childCheck(allZero(Block(mbr.begin(), mbr.begin() + 446)), "no boot code, no signature");
    const Block boot = readLun(63);
    // The length is given because the name ends in a zero byte, which a plain string literal would
    // drop. The volume's size is one sector less than the partition's.
    childCheck(text(boot, 3, 8) == std::string("mkdosfs\0", 8) && le32(boot, 28) == 0 && le32(boot, 32) == 0xFFFFFF38 &&
                   le32(boot, 36) == 1048065 && boot[64] == 0 && text(boot, 71, 11) == std::string(11, ' '),
               "mkdosfs boot sector");
    childCheck(allZero(readLun(64)), "no FSInfo");
    std::_Exit(0);
}

TEST_F(PartitionTableTest, TheFixedImagesWhereTheyFit)
{
    // Two children, because the images need LUNs of different sizes: the refusals need one that is
    // too small for the Linux partition, the Linux pair one that holds it.
    EXPECT_EXIT(fixedImagesChild(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(linuxImageChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
