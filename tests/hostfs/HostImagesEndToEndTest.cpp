// Images the host's own tools make, written to LUN 0 of the running firmware
// process through its iSCSI portal: the monitor follows them as a host writes
// them, the console words show what it made of them, and a kill and a restart
// on the same disks give the same. Each case skips itself, naming the tool,
// where a tool is missing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostTools.h"
#include "support/ConsoleText.h"
#include "support/HostLun.h"
#include "support/OvuProcess.h"

namespace {

using testsupport::HostLun;
using testsupport::ScratchDir;

// A partition as "partitions" lists it under "listing all partitions".
struct Listed
{
    uint32_t number;
    std::string kind;  // "primary", "logical", or the GPT's words
    uint64_t start;    // a logical entry's relative to its own EBR
    uint64_t blocks;
};

std::vector<Listed> listedPartitions(const std::string& out)
{
    std::vector<Listed> listed;
    const auto ls = testsupport::lines(out);
    bool in = false;
    for (size_t i = 0; i < ls.size(); ++i) {
        if (ls[i].rfind("listing all partitions", 0) == 0) {
            in = true;
            continue;
        }
        if (!in)
            continue;
        if (ls[i].rfind("listing ", 0) == 0)
            break;
        const auto w = words(ls[i]);
        if (w.size() >= 3 && w[0] == "partition" && w[2] == "is")
            listed.push_back({uint32_t(std::stoul(w[1])), w.size() > 3 ? w[3] : "", 0, 0});
        else if (!listed.empty() && w.size() == 4 && w[0] == "start" && w[1] == "block")
            listed.back().start = std::stoull(w[3]);
        else if (!listed.empty() && w.size() == 4 && w[0] == "num" && w[1] == "blocks")
            listed.back().blocks = std::stoull(w[3]);
    }
    return listed;
}

// A record of "flt" for a LUN (0 unless named).
struct FltLine
{
    uint64_t start;
    uint64_t blocks;
    int partition;
    std::string role;
    bool operator==(const FltLine&) const = default;
};
void PrintTo(const FltLine& r, std::ostream* os)
{
    *os << r.start << "+" << r.blocks << " p" << r.partition << " " << r.role;
}

std::vector<FltLine> fltRecords(const std::string& out, unsigned lunNumber = 0)
{
    std::vector<FltLine> records;
    bool in = false;
    for (const std::string& l : testsupport::lines(out)) {
        if (l.rfind("Lun ", 0) == 0) {
            if (in)
                break;
            in = l == "Lun " + std::to_string(lunNumber);
            continue;
        }
        // "LBA <hex> blocks <hex> partition <n> <role words>"
        const auto w = words(l);
        if (!in || w.size() < 7 || w[0] != "LBA" || w[2] != "blocks" || w[4] != "partition")
            continue;
        std::string role = w[6];
        for (size_t k = 7; k < w.size(); ++k)
            role += " " + w[k];
        records.push_back({std::stoull(w[1], nullptr, 16), std::stoull(w[3], nullptr, 16), std::stoi(w[5]), role});
    }
    return records;
}

// A record of a LUN's adjustment table in "alignment" (LUN 0 unless named).
struct Adjustment
{
    uint64_t start;
    uint64_t blocks;
    uint64_t adjust;
    bool operator==(const Adjustment&) const = default;
};

std::vector<Adjustment> alignmentRecords(const std::string& out, unsigned lunNumber = 0)
{
    std::vector<Adjustment> records;
    bool in = false;
    for (const std::string& l : testsupport::lines(out)) {
        if (l.rfind("contents of adjustment table for LUN ", 0) == 0) {
            if (in)
                break;
            in = l == "contents of adjustment table for LUN " + std::to_string(lunNumber);
            continue;
        }
        if (!in)
            continue;
        if (l.empty() && !records.empty())
            break;
        unsigned long long start, blocks, adjust;
        char rest;
        if (std::sscanf(l.c_str(), " %llx %llu %llu %c", &start, &blocks, &adjust, &rest) == 3)
            records.push_back({start, blocks, adjust});
    }
    return records;
}

// The record of the table that starts at lba; null when none does.
const Adjustment* startingAt(const std::vector<Adjustment>& table, uint64_t lba)
{
    for (const Adjustment& a : table)
        if (a.start == lba)
            return &a;
    return nullptr;
}

// One partition of a volumes image and the volume made on it.
struct Placed
{
    uint64_t start;
    uint64_t blocks;
    Volume kind;
};

class HostImagesEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (kSanitized)
            GTEST_SKIP() << "the process runs in the plain build";
        const std::string why = HostLun::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    // Skips the case when a program it needs is missing.
    bool need(std::initializer_list<const char*> programs)
    {
        const std::string missing = testsupport::missingProgram(programs);
        if (missing.empty())
            return true;
        skipped = missing + " is not installed";
        return false;
    }

    std::string image(const char* name) const { return scratch.path() + "/" + name; }
    void fileIntoExt3FlagsTheBitmap(bool loaded);
    // A kill and a start on the same disks.
    void restart()
    {
        lun.kill();
        ASSERT_EQ(lun.start(), "");
    }
    // The end of what the process printed, for a failure's message.
    std::string logTail() const
    {
        const std::string log = lun.log();
        return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    // An NTFS volume at 63, a FAT32 and an Ext3 one in an sfdisk table, the
    // image written to LUN 0 of the started process.
    const std::vector<Placed> placed = {
        {63, 32705, Volume::Ntfs}, {32768, 557056, Volume::Fat32}, {589824, 32768, Volume::Ext3}};
    void writeVolumes(const std::string& img)
    {
        ASSERT_EQ(makeImage(img, 320ull << 20), "");
        const std::string& p = img;
        ASSERT_EQ(sfdisk(img, "label: dos\nunit: sectors\n\n" + p + "1 : start=63, size=32705, type=7\n" + p +
                                  "2 : start=32768, size=557056, type=c\n" + p +
                                  "3 : start=589824, size=32768, type=83\n"),
                  "");
        for (const Placed& v : placed)
            ASSERT_EQ(formatPartition(img, v.start, v.blocks, v.kind), "");
        ASSERT_EQ(lun.start(), "");
        ASSERT_EQ(lun.write(img), "");
    }

    ScratchDir scratch{"hostimg"};
    HostLun lun{scratch.path()};
    std::string skipped;
};

// Each partition's start begins a range that puts it on an internal multiple
// of 8, unless a range after it holds a smaller adjustment than that needs:
// the adjustments never decrease along the table.
void expectAligned(const std::vector<Adjustment>& table, uint64_t start, const std::string& alignment)
{
    const Adjustment* a = startingAt(table, start);
    ASSERT_NE(a, nullptr) << "no range at " << start << "\n" << alignment;
    const uint64_t off = (start + a->adjust) % 8;
    if (off == 0)
        return;
    const uint64_t needed = a->adjust + 8 - off;
    bool room = true;
    for (const Adjustment* later = a + 1; later < table.data() + table.size(); ++later)
        room = room && later->adjust >= needed;
    EXPECT_FALSE(room) << "range at " << start << " adjusted by " << a->adjust << "\n" << alignment;
}

// The EBR of each logical partition, in chain order, from "flt".
std::vector<uint64_t> ebrsOf(const std::vector<FltLine>& flt)
{
    std::vector<uint64_t> ebrs;
    for (const FltLine& r : flt)
        if (r.role == "LogPartitionHeaderRole")
            ebrs.push_back(r.start);
    return ebrs;
}

// P0 at 63, an extended partition with three logical ones, P2: listed as
// the host numbers them, each unaligned start with its range; the LUN reads
// back as written, also after a kill and a restart, which lists the same.
TEST_F(HostImagesEndToEndTest, SfdiskChainIsListedAlignedAndReadsBackOverARestart)
{
    if (!need({"sfdisk"}))
        GTEST_SKIP() << skipped;
    constexpr uint64_t kBytes = 64ull << 20;
    const std::string img = image("mbr.img"), back = image("back.img");
    ASSERT_EQ(makeImage(img, kBytes), "");
    const std::string& p = img;
    const std::string script = "label: dos\nunit: sectors\n\n" + p + "1 : start=63, size=16321, type=7\n" + p +
                               "2 : start=16384, size=65536, type=5\n" + p +
                               "3 : start=90003, size=20000, type=83\n" + p +
                               "5 : start=16447, size=8000, type=83\n" + p +
                               "6 : start=26000, size=6003, type=c\n" + p +
                               "7 : start=40005, size=16000, type=7\n";
    ASSERT_EQ(sfdisk(img, script), "");
    // Some data beside the tables, to read back.
    ASSERT_EQ(run("head -c 1M /dev/urandom | dd of='" + img + "' bs=512 seek=70000 conv=notrunc status=none"), "");
    const auto tool = sfdiskDump(run("sfdisk -d '" + img + "'"));
    ASSERT_EQ(tool.size(), 6u);
    const std::string want = testsupport::fileDigest(img, kBytes);

    ASSERT_EQ(lun.start(), "");
    ASSERT_EQ(lun.write(img), "");
    // Our numbers 0, 1-3, 4 are the host's 1, 5-7, 3.
    const int hostNumber[] = {1, 5, 6, 7, 3};
    std::string partitions, alignment, flt;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "written" : "after a kill and a restart");
        const std::string nowPartitions = lun.console("partitions"), nowAlignment = lun.console("alignment"),
                          nowFlt = lun.console("flt");
        const auto listed = listedPartitions(nowPartitions);
        const auto records = fltRecords(nowFlt);
        const auto ebrs = ebrsOf(records);
        ASSERT_EQ(listed.size(), 5u) << nowPartitions;
        ASSERT_EQ(ebrs.size(), 3u) << nowFlt;
        const auto table = alignmentRecords(nowAlignment);
        for (uint32_t n = 0; n < 5; ++n) {
            const ToolPartition& t = tool.at(hostNumber[n]);
            EXPECT_EQ(listed[n].number, n);
            EXPECT_EQ(listed[n].kind, n >= 1 && n <= 3 ? "logical" : "primary") << n;
            EXPECT_EQ(listed[n].start + (n >= 1 && n <= 3 ? ebrs[n - 1] : 0), t.start) << n;
            EXPECT_EQ(listed[n].blocks, t.size) << n;
            expectAligned(table, t.start, nowAlignment);
        }
        for (uint64_t ebr : ebrs)
            EXPECT_NE(startingAt(table, ebr), nullptr) << "no range at the EBR at " << ebr << "\n" << nowAlignment;
        ASSERT_EQ(lun.readBack(back, kBytes), "");
        EXPECT_EQ(testsupport::fileDigest(back, kBytes), want);
        if (round == 0) {
            partitions = nowPartitions.substr(nowPartitions.find("showing all partition tables"));
            alignment = nowAlignment;
            flt = nowFlt;
            ASSERT_NO_FATAL_FAILURE(restart());
        } else {
            EXPECT_EQ(nowPartitions.substr(nowPartitions.find("showing all partition tables")), partitions);
            EXPECT_EQ(table, alignmentRecords(alignment));
            EXPECT_EQ(records, fltRecords(flt));
        }
    }
}

// The entries of a GPT as "partitions" lists them: "partition N ---", then
// its start and its number of blocks.
std::vector<Listed> listedGptEntries(const std::string& out)
{
    std::vector<Listed> listed;
    for (const std::string& l : testsupport::lines(out)) {
        const auto w = words(l);
        if (w.size() == 3 && w[0] == "partition" && w[2] == "---")
            listed.push_back({uint32_t(std::stoul(w[1])), "", 0, 0});
        else if (!listed.empty() && w.size() == 4 && w[0] == "start" && w[2] == "partition")
            listed.back().start = std::stoull(w[3], nullptr, 16);
        else if (!listed.empty() && w.size() == 5 && w[0] == "num" && w[3] == "partition")
            listed.back().blocks = std::stoull(w[4], nullptr, 16);
    }
    return listed;
}

// First sector and size of sgdisk's entry n (from 1), as "sgdisk -i" tells them.
ToolPartition sgdiskEntry(const std::string& image, unsigned n)
{
    const std::string info = run("sgdisk -i " + std::to_string(n) + " '" + image + "'");
    ToolPartition t{0, 0};
    const size_t first = info.find("First sector: "), size = info.find("Partition size: ");
    EXPECT_TRUE(first != std::string::npos && size != std::string::npos) << info;
    if (first != std::string::npos && size != std::string::npos) {
        t.start = std::stoull(info.substr(first + 14));
        t.size = std::stoull(info.substr(size + 16));
    }
    return t;
}

// The adjustment of the range of a LUN (0 unless named) that starts at lba (0 and a failure when none does).
uint64_t adjustmentAt(HostLun& lun, uint64_t lba, unsigned lunNumber = 0)
{
    const std::string alignment = lun.console("alignment");
    const Adjustment* a = startingAt(alignmentRecords(alignment, lunNumber), lba);
    EXPECT_NE(a, nullptr) << lba << "\n" << alignment;
    return a == nullptr ? 0 : a->adjust;
}

// sgdisk run with the arguments on a copy of the image, the changed blocks
// written to LUN 0, and the copy then taken as the image.
void changeTable(HostLun& lun, const std::string& img, const std::string& arguments, unsigned* runs = nullptr)
{
    const std::string next = img + ".next";
    ASSERT_EQ(run("cp '" + img + "' '" + next + "'"), "");
    ASSERT_EQ(sgdisk(next, arguments), "");
    ASSERT_EQ(lun.writeChanged(img, next, runs), "");
    std::filesystem::rename(next, img);
}

// A GPT of 128 entries, starts unaligned with "-a 1" and one in the last
// block of entries: each entry listed under its own number with the tool's
// start and size and an aligned range. Deleting entry 2 as the host's
// changed blocks removes that partition only, and its range becomes
// reclaimable; a kill and a restart list the same.
TEST_F(HostImagesEndToEndTest, SgdiskEntriesAreListedAndOneDeletedGoesAlone)
{
    if (!need({"sgdisk"}))
        GTEST_SKIP() << skipped;
    constexpr uint64_t kBytes = 32ull << 20;
    const std::string img = image("gpt.img");
    ASSERT_EQ(makeImage(img, kBytes), "");
    ASSERT_EQ(sgdisk(img, "-a 1 -n 1:35:4130 -n 2:5000:6999 -n 3:7003:13146 -n 126:20001:22048 "
                          "-t 1:0700 -t 2:0700 -t 3:0700 -t 126:0700"),
              "");
    const unsigned entries[] = {1, 2, 3, 126};
    std::map<unsigned, ToolPartition> tool;
    for (unsigned e : entries)
        tool[e - 1] = sgdiskEntry(img, e);

    ASSERT_EQ(lun.start(), "");
    ASSERT_EQ(lun.write(img), "");
    const auto check = [&](const std::vector<unsigned>& held) {
        const std::string partitions = lun.console("partitions"), alignment = lun.console("alignment");
        const auto listed = listedGptEntries(partitions);
        ASSERT_EQ(listed.size(), held.size()) << partitions;
        const auto table = alignmentRecords(alignment);
        for (size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(listed[i].number, held[i]);
            EXPECT_EQ(listed[i].start, tool[held[i]].start) << held[i];
            EXPECT_EQ(listed[i].blocks, tool[held[i]].size) << held[i];
            expectAligned(table, tool[held[i]].start, alignment);
        }
        // Each held entry's boot sector and header records, under its entry number.
        const std::string fltText = lun.console("flt");
        const auto flt = fltRecords(fltText);
        std::vector<FltLine> want = {{0, 1, -1, "Block0Role"}, {1, 33, -1, "ApmOrGptRole"}};
        for (size_t i = 0; i < held.size(); ++i) {
            want.push_back({tool[held[i]].start, 1, int(held[i]), "PartitionBootSectorRole"});
            want.push_back({tool[held[i]].start + 2, 1, int(held[i]), "VolumeHeaderRole"});
        }
        EXPECT_EQ(flt, want) << fltText;
    };
    ASSERT_NO_FATAL_FAILURE(check({0, 1, 2, 125}));

    const uint64_t adjustment = adjustmentAt(lun, tool[1].start);
    unsigned runs = 0;
    ASSERT_NO_FATAL_FAILURE(changeTable(lun, img, "-d 2", &runs));
    EXPECT_GE(runs, 2u) << "the header and its entry block at least";
    ASSERT_NO_FATAL_FAILURE(check({0, 2, 125}));
    const std::string events = lun.console("eventlog");
    EXPECT_EQ(testsupport::occurrences(events, "CS: partition deleted: lun 0 start 0x1388 len 0x7d0"), 1u) << events;
    EXPECT_EQ(testsupport::occurrences(events, "CS: partition deleted: "), 1u) << events;
    // The deleted partition's blocks, under its adjustment, wait to be reclaimed.
    const std::string dst = "LBA " + std::to_string(tool[1].start + adjustment) + " numBlocks " +
                            std::to_string(tool[1].size) + "\n";
    std::string tables = lun.console("dst");
    EXPECT_EQ(testsupport::occurrences(tables, dst), 1u) << tables;

    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NO_FATAL_FAILURE(check({0, 2, 125}));
    tables = lun.console("dst");
    EXPECT_EQ(testsupport::occurrences(tables, dst), 1u) << "after a kill and a restart\n" << tables;
}

// The number that begins the line holding key; ~0 when no line does.
uint64_t numberBefore(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return ~0ull;
    const size_t line = text.rfind('\n', at);
    return std::strtoull(text.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10);
}

// What "filesystems" shows of a LUN's partition n (LUN 0 unless named), up to the next one.
std::string volumeShown(const std::string& filesystems, unsigned n, unsigned lunNumber = 0)
{
    const std::string lunHead = "lun " + std::to_string(lunNumber) + " partitionNum ";
    const std::string head = lunHead + std::to_string(n) + ":\n";
    const size_t at = filesystems.find(head);
    if (at == std::string::npos)
        return "";
    const size_t end = filesystems.find(lunHead, at + head.size());
    return filesystems.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The first record of the role and partition in "flt"; null when none.
const FltLine* fltRecord(const std::vector<FltLine>& flt, int partition, const std::string& role)
{
    for (const FltLine& r : flt)
        if (r.partition == partition && r.role == role)
            return &r;
    return nullptr;
}

// What the host's tools say of the volumes, checked against "filesystems" and "flt".
void expectVolumesAsTheToolsSay(const std::string& img, const std::vector<Placed>& placed,
                                const std::string& filesystems, const std::vector<FltLine>& flt,
                                const std::string& fltText)
{
    for (unsigned n = 0; n < placed.size(); ++n) {
        SCOPED_TRACE("partition " + std::to_string(n));
        const Placed& v = placed[n];
        const std::string copy = partitionCopy(img, v.start, v.blocks);
        const std::string shown = volumeShown(filesystems, n);
        ASSERT_NE(shown, "") << filesystems;
        switch (v.kind) {
        case Volume::Fat32: {
            const std::string fsck = run("fsck.vfat -v -n '" + copy + "'");
            EXPECT_EQ(numberAfter(shown, "cluster size"), numberBefore(fsck, " bytes per cluster")) << shown << fsck;
            // The first FAT, where the tool says it starts, as long as it says.
            const FltLine* fat = fltRecord(flt, int(n), "PrimaryFatRole");
            ASSERT_NE(fat, nullptr) << fltText;
            EXPECT_EQ(fat->start, v.start + numberAfter(fsck, "First FAT starts at byte") / 512) << fsck;
            EXPECT_EQ(fat->blocks, numberAfter(fsck, " bytes per FAT (= ")) << fsck;
            break;
        }
        case Volume::Ntfs: {
            const std::string info = run("ntfsinfo -m '" + copy + "'");
            EXPECT_EQ(numberAfter(shown, "cluster size (bytes)"), numberAfter(info, "Cluster Size:")) << shown << info;
            const uint64_t spc = numberAfter(info, "Cluster Size:") / 512;
            // The $Bitmap's record, the seventh of 1 KiB in the MFT, and its data runs.
            const FltLine* record = fltRecord(flt, int(n), "BitmapRecordRole");
            ASSERT_NE(record, nullptr) << fltText;
            EXPECT_EQ(record->start, v.start + numberAfter(info, "LCN of Data Attribute for FILE_MFT:") * spc + 12)
                << info;
            const std::string runs = run("ntfsinfo -v -i 6 '" + copy + "'");
            const size_t list = runs.find("Runlist:");
            ASSERT_NE(list, std::string::npos) << runs;
            std::istringstream in(runs.substr(runs.find('\n', list) + 1));
            std::vector<FltLine> want;
            for (std::string vcn, lcn, length; in >> vcn >> lcn >> length && vcn.rfind("0x", 0) == 0;)
                want.push_back({v.start + std::stoull(lcn, nullptr, 16) * spc, std::stoull(length, nullptr, 16) * spc,
                                int(n), "BitmapBlock"});
            std::vector<FltLine> got;
            for (const FltLine& r : flt)
                if (r.partition == int(n) && r.role == "BitmapBlock")
                    got.push_back(r);
            EXPECT_EQ(got, want) << runs;
            break;
        }
        case Volume::Ext3: {
            const std::string dump = run("dumpe2fs -h '" + copy + "' 2>/dev/null");
            EXPECT_EQ(numberAfter(shown, "Alloc block size (bytes)"), numberAfter(dump, "Block size:")) << shown;
            EXPECT_EQ(numberAfter(shown, "Alloc blocks per group"), numberAfter(dump, "Blocks per group:")) << shown;
            // From the group descriptors after the superblock's block to the volume's end.
            const uint64_t spb = numberAfter(dump, "Block size:") / 512;
            const FltLine* range = fltRecord(flt, int(n), "Ext2/3 Vol Role");
            ASSERT_NE(range, nullptr) << fltText;
            const uint64_t gdt = v.start + (numberAfter(dump, "First block:") + 1) * spb;
            EXPECT_EQ(range->start, gdt) << dump;
            EXPECT_EQ(range->start + range->blocks, v.start + numberAfter(dump, "Block count:") * spb) << dump;
            break;
        }
        }
        std::filesystem::remove(copy);
    }
}

// The volumes written as one image: "filesystems" and "flt" agree with the
// host's tools, and a kill and a restart find the same tables, posting what
// they found.
TEST_F(HostImagesEndToEndTest, SfdiskVolumesAgreeWithTheToolsAlsoAfterARestart)
{
    if (!need({"sfdisk", "mkfs.vfat", "fsck.vfat", "mkntfs", "ntfsinfo", "mkfs.ext3", "dumpe2fs"}))
        GTEST_SKIP() << skipped;
    const std::string img = image("volumes.img");
    ASSERT_NO_FATAL_FAILURE(writeVolumes(img));
    const char* words[] = {"flt", "partitions", "alignment", "abub"};
    std::map<std::string, std::string> before;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "written" : "after a kill and a restart");
        const std::string filesystems = lun.console("filesystems"), fltText = lun.console("flt");
        ASSERT_NO_FATAL_FAILURE(expectVolumesAsTheToolsSay(img, placed, filesystems, fltRecords(fltText), fltText));
        for (const char* w : words) {
            const std::string shown = lun.console(w);
            if (round == 0)
                before[w] = shown;
            else
                EXPECT_EQ(shown, before[w]) << w;
        }
        if (round == 0) {
            ASSERT_NO_FATAL_FAILURE(restart());
        }
    }
    const std::string events = lun.console("eventlog");
    for (const char* found : {"CS: MBR partitioning scheme found on LUN 0", "CS: NTFS partition found: LUN 0 at LBA 0x3f",
                              "CS: FAT32 volume found: lun 0 lba 0x8000", "CS: Ext2/3 volume found: lun 0 lba 0x90000"})
        EXPECT_EQ(testsupport::occurrences(events, found), 1u) << found << "\n" << events;
}

// The "dst" line of a range of LUN 0.
std::string dstLine(uint64_t start, uint64_t blocks)
{
    return "LBA " + std::to_string(start) + " numBlocks " + std::to_string(blocks) + "\n";
}

// An entry of 1000 blocks shrunk to 600 and grown back, each by one sgdisk
// run that deletes and re-creates it at its start (one table write): its
// last 400 blocks go to "dst" under its adjustment and come back, and the
// partition is never deleted.
TEST_F(HostImagesEndToEndTest, SgdiskResizeInOneTableWriteMovesTheTailThroughDst)
{
    if (!need({"sgdisk"}))
        GTEST_SKIP() << skipped;
    const std::string img = image("gpt-resize.img");
    ASSERT_EQ(makeImage(img, 8ull << 20), "");
    ASSERT_EQ(sgdisk(img, "-a 1 -n 1:2003:3002 -t 1:0700"), "");
    ASSERT_EQ(lun.start(), "");
    ASSERT_EQ(lun.write(img), "");
    const uint64_t internal = 2003 + adjustmentAt(lun, 2003);
    const std::string guid = run("sgdisk -i 1 '" + img + "' | sed -n 's/^Partition unique GUID: //p'").substr(0, 36);
    ASSERT_NO_FATAL_FAILURE(changeTable(lun, img, "-d 1 -n 1:2003:2602 -t 1:0700 -u 1:" + guid));
    std::string events = lun.console("eventlog"), tables = lun.console("dst");
    EXPECT_EQ(testsupport::occurrences(events, "CS: partition shrunk: lun 0 start 0x7d3 old len 0x3e8 new len 0x258"),
              1u)
        << events;
    EXPECT_EQ(testsupport::occurrences(tables, dstLine(internal + 600, 400)), 1u) << tables;
    ASSERT_NO_FATAL_FAILURE(changeTable(lun, img, "-d 1 -n 1:2003:3002 -t 1:0700 -u 1:" + guid));
    events = lun.console("eventlog");
    tables = lun.console("dst");
    EXPECT_EQ(testsupport::occurrences(events, "CS: partition extended: lun 0 start 0x7d3 old len 0x258 new len 0x3e8"),
              1u)
        << events;
    EXPECT_EQ(testsupport::occurrences(tables, "numBlocks 400\n"), 0u) << tables;
    EXPECT_EQ(testsupport::occurrences(events, "CS: partition deleted"), 0u) << events;
}

// sfdisk deleting the last logical partition, then shrinking P0, each sent
// as the changed blocks: the logical one is deleted with its range into
// "dst", P0 is shrunk (never deleted) with its tail there; a kill and a
// restart keep both ranges and know no deleted partition.
TEST_F(HostImagesEndToEndTest, SfdiskLogicalDeletedAndPrimaryShrunkAsChangedBlocks)
{
    if (!need({"sfdisk"}))
        GTEST_SKIP() << skipped;
    const std::string img = image("mbr-change.img"), next = img + ".next";
    ASSERT_EQ(makeImage(img, 16ull << 20), "");
    const std::string& p = img;
    ASSERT_EQ(sfdisk(img, "label: dos\nunit: sectors\n\n" + p + "1 : start=2048, size=4096, type=7\n" + p +
                              "2 : start=8192, size=16384, type=5\n" + p + "5 : start=8255, size=2000, type=7\n" + p +
                              "6 : start=12288, size=2000, type=7\n"),
              "");
    ASSERT_EQ(lun.start(), "");
    ASSERT_EQ(lun.write(img), "");
    ASSERT_EQ(listedPartitions(lun.console("partitions")).size(), 3u);
    const uint64_t logical = 12288 + adjustmentAt(lun, 12288), first = 2048 + adjustmentAt(lun, 2048);
    // The command with the image's copy after its first part.
    const auto change = [&](const std::string& command, const std::string& rest) {
        ASSERT_EQ(run("cp '" + img + "' '" + next + "'"), "");
        const std::string out = run(command + " '" + next + "'" + rest);
        ASSERT_EQ(out.find("(exit"), std::string::npos) << out;
        ASSERT_EQ(lun.writeChanged(img, next), "");
        std::filesystem::rename(next, img);
    };
    ASSERT_NO_FATAL_FAILURE(change("sfdisk --no-reread --no-tell-kernel -q --delete", " 6"));
    ASSERT_NO_FATAL_FAILURE(change("echo ',1000' | sfdisk --no-reread --no-tell-kernel -q -N 1", ""));
    ASSERT_EQ(sfdiskDump(run("sfdisk -d '" + img + "'")).size(), 3u) << "P0, the extended one and one logical";
    const std::string events = lun.console("eventlog");
    EXPECT_EQ(testsupport::occurrences(events, "CS: partition deleted: lun 0 start 0x3000 len 0x7d0"), 1u) << events;
    EXPECT_EQ(testsupport::occurrences(events, "CS: partition shrunk: lun 0 start 0x800 old len 0x1000 new len 0x3e8"), 1u)
        << events;
    EXPECT_EQ(testsupport::occurrences(events, "CS: partition deleted"), 1u) << events;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "changed" : "after a kill and a restart");
        const std::string tables = lun.console("dst");
        EXPECT_EQ(testsupport::occurrences(tables, dstLine(logical, 2000)), 1u) << tables;
        EXPECT_EQ(testsupport::occurrences(tables, dstLine(first + 1000, 3096)), 1u) << tables;
        const auto listed = listedPartitions(lun.console("partitions"));
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].blocks, 1000u);
        if (round == 0) {
            ASSERT_NO_FATAL_FAILURE(restart());
        }
    }
}

// The same volumes in a GPT: they agree with the tools; the FAT32 entry
// deleted as changed blocks goes with its records and its update bitmap, and
// its range waits in "dst", also after a kill and a restart.
TEST_F(HostImagesEndToEndTest, SgdiskVolumeDeletedAsChangedBlocksGoesWithItsTables)
{
    if (!need({"sgdisk", "mkfs.vfat", "fsck.vfat", "mkntfs", "ntfsinfo", "mkfs.ext3", "dumpe2fs"}))
        GTEST_SKIP() << skipped;
    const std::string img = image("gpt-volumes.img");
    ASSERT_EQ(makeImage(img, 320ull << 20), "");
    ASSERT_EQ(sgdisk(img, "-a 1 -n 1:63:32767 -n 2:32768:589823 -n 3:589824:622591 -t 1:0700 -t 2:0700 -t 3:0700"),
              "");
    for (const Placed& v : placed)
        ASSERT_EQ(formatPartition(img, v.start, v.blocks, v.kind), "");
    ASSERT_EQ(lun.start(), "");
    ASSERT_EQ(lun.write(img), "");
    {
        const std::string filesystems = lun.console("filesystems"), fltText = lun.console("flt");
        ASSERT_NO_FATAL_FAILURE(expectVolumesAsTheToolsSay(img, placed, filesystems, fltRecords(fltText), fltText));
    }
    const uint64_t fat = 32768 + adjustmentAt(lun, 32768);
    ASSERT_NO_FATAL_FAILURE(changeTable(lun, img, "-d 2"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "deleted" : "after a kill and a restart");
        const std::string tables = lun.console("dst");
        EXPECT_EQ(testsupport::occurrences(tables, dstLine(fat, 557056)), 1u) << tables;
        const std::string fltText = lun.console("flt");
        for (const FltLine& r : fltRecords(fltText))
            EXPECT_NE(r.partition, 1) << fltText;
        const std::string abub = lun.console("abub");
        EXPECT_EQ(abub.find("Lun 0 partition 1-----"), std::string::npos) << abub;
        EXPECT_NE(abub.find("Lun 0 partition 0-----"), std::string::npos) << abub;
        if (round == 0) {
            const std::string events = lun.console("eventlog");
            EXPECT_EQ(testsupport::occurrences(events, "CS: partition deleted: lun 0 start 0x8000 len 0x88000"), 1u)
                << events;
            ASSERT_NO_FATAL_FAILURE(restart());
        }
    }
}

// The bytes written into the image at the byte offset.
void patch(const std::string& img, uint64_t offset, const std::string& bytes)
{
    std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_TRUE(f.good()) << img;
}

// Volumes whose geometry would divide by zero, from the host: a FAT32 boot
// sector of 0 sectors per cluster, an HFS+ header of block size 0 and an Ext3
// superblock of 0 blocks per group. The process stays up, registers none of
// them, and a restart loads the same table alive.
TEST_F(HostImagesEndToEndTest, MalformedVolumesFromTheHostLeaveTheProcessUp)
{
    if (!need({"sfdisk", "mkfs.vfat", "mkfs.ext3"}))
        GTEST_SKIP() << skipped;
    const std::string img = image("malformed.img");
    ASSERT_EQ(makeImage(img, 96ull << 20), "");
    const std::string& p = img;
    ASSERT_EQ(sfdisk(img, "label: dos\nunit: sectors\n\n" + p + "1 : start=2048, size=81920, type=c\n" + p +
                              "2 : start=83968, size=16384, type=af\n" + p + "3 : start=100352, size=16384, type=83\n"),
              "");
    ASSERT_EQ(run("truncate -s 40M '" + img + ".fat' && mkfs.vfat -F 32 -s 1 '" + img + ".fat' && dd if='" + img +
                  ".fat' of='" + img + "' bs=512 seek=2048 conv=notrunc status=none && rm '" + img + ".fat'")
                  .find("(exit"),
              std::string::npos);
    ASSERT_EQ(formatPartition(img, 100352, 16384, Volume::Ext3), "");
    ASSERT_NO_FATAL_FAILURE(patch(img, 2048 * 512 + 13, std::string(1, '\0')));  // sectors per cluster
    // The HFS+ header 1 KiB into its partition: signature, version 4, block size 0.
    ASSERT_NO_FATAL_FAILURE(patch(img, 83968ull * 512 + 1024, std::string("H+\0\4", 4) + std::string(60, '\0')));
    ASSERT_NO_FATAL_FAILURE(patch(img, 100352ull * 512 + 1024 + 32, std::string(4, '\0')));  // blocks per group

    ASSERT_EQ(lun.start(), "");
    ASSERT_EQ(lun.write(img), "");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "written" : "after a kill and a restart");
        const std::string filesystems = lun.console("filesystems");
        ASSERT_TRUE(lun.alive()) << logTail();
        EXPECT_NE(filesystems.find("NTFS file systems: 0\nHFS+ file systems: 0\nFAT32 file systems: 0\nEXT2 file systems: 0\n"),
                  std::string::npos)
            << filesystems;
        EXPECT_EQ(listedPartitions(lun.console("partitions")).size(), 3u);
        if (round == 0) {
            ASSERT_NO_FATAL_FAILURE(restart());
        }
    }
}

// An EBR whose link leads back to itself, from the host: the chain's walk
// stops, the process stays up with the one logical partition, also when a
// restart loads the chain.
TEST_F(HostImagesEndToEndTest, ACyclicEbrChainLeavesTheProcessUp)
{
    if (!need({"sfdisk"}))
        GTEST_SKIP() << skipped;
    const std::string img = image("cyclic.img");
    ASSERT_EQ(makeImage(img, 8ull << 20), "");
    const std::string& p = img;
    ASSERT_EQ(sfdisk(img, "label: dos\nunit: sectors\n\n" + p + "1 : start=2048, size=2048, type=5\n" + p +
                              "5 : start=2111, size=1000, type=7\n"),
              "");
    // The EBR's second entry: an extended link at offset 0 of the extended partition, its own block.
    const std::string link = std::string("\0\0\0\0\5\0\0\0", 8) + std::string("\0\0\0\0", 4) + std::string("\1\0\0\0", 4);
    ASSERT_NO_FATAL_FAILURE(patch(img, 2048ull * 512 + 446 + 16, link));
    ASSERT_EQ(lun.start(), "");
    ASSERT_EQ(lun.write(img), "");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "written" : "after a kill and a restart");
        const std::string partitions = lun.console("partitions");
        ASSERT_TRUE(lun.alive()) << logTail();
        const auto listed = listedPartitions(partitions);
        ASSERT_EQ(listed.size(), 1u) << partitions;
        EXPECT_EQ(listed[0].kind, "logical");
        if (round == 0) {
            ASSERT_NO_FATAL_FAILURE(restart());
        }
    }
}

// Blocks 0 and 1 zeroed by the host, then a restart: the LUN has no scheme.
TEST_F(HostImagesEndToEndTest, ZeroedBlocksZeroAndOneLeaveNoSchemeAfterARestart)
{
    if (!need({"sfdisk"}))
        GTEST_SKIP() << skipped;
    const std::string img = image("zeroed.img");
    ASSERT_EQ(makeImage(img, 8ull << 20), "");
    ASSERT_EQ(sfdisk(img, "label: dos\nunit: sectors\n\n" + img + "1 : start=63, size=8000, type=7\n"), "");
    ASSERT_EQ(lun.start(), "");
    ASSERT_EQ(lun.write(img), "");
    std::string out;
    ASSERT_EQ(testsupport::runShell("timeout 60 qemu-io --image-opts " + testsupport::quoted(lun.lunImage(8ull << 20)) +
                                        " -c 'write -q -P 0 0 1024'",
                                    out),
              0)
        << out;
    ASSERT_NO_FATAL_FAILURE(restart());
    const std::string events = lun.console("eventlog");
    const size_t boot = events.rfind("SYSTEM BOOTING");
    ASSERT_NE(boot, std::string::npos) << events;
    EXPECT_NE(events.find("CS: no partitioning scheme found on LUN 0", boot), std::string::npos) << events;
    EXPECT_EQ(lun.console("partitions").find("partition 0 is"), std::string::npos);
}

// The flags set in the update bitmap of LUN 0's partition, as "abub" counts them.
uint64_t flagsSet(HostLun& lun, unsigned partition)
{
    return numberAfter(lun.console("abub 0 " + std::to_string(partition)), "bit count by segment (by tracker):");
}

// A file written into the Ext3 volume by debugfs, sent as the changed
// blocks: its update bitmap flags each written block of the block bitmap,
// one flag a block. loaded: the volume as a pack load found it.
void HostImagesEndToEndTest::fileIntoExt3FlagsTheBitmap(bool loaded)
{
    if (!need({"sfdisk", "mkfs.vfat", "mkntfs", "mkfs.ext3", "debugfs"}))
        GTEST_SKIP() << skipped;
    const std::string img = image("volumes.img"), next = image("volumes-next.img");
    ASSERT_NO_FATAL_FAILURE(writeVolumes(img));
    if (loaded) {
        ASSERT_NO_FATAL_FAILURE(restart());
    }
    const Placed& ext = placed[2];
    const uint64_t before = flagsSet(lun, 2);
    ASSERT_EQ(run("cp '" + img + "' '" + next + "'"), "");
    const std::string copy = partitionCopy(next, ext.start, ext.blocks);
    ASSERT_EQ(run("head -c 300000 /dev/urandom > '" + copy + ".file' && debugfs -w -R 'write " + copy +
                  ".file f1' '" + copy + "' && dd if='" + copy + "' of='" + next + "' bs=512 seek=" +
                  std::to_string(ext.start) + " conv=notrunc status=none")
                  .find("(exit"),
              std::string::npos);
    // The block bitmap of the only group is the volume's third 4 KiB block.
    // The image's write flagged its blocks that were not zero; the flags of
    // the file's write add those of the blocks it changed.
    const std::string a = testsupport::readFile(img), b = testsupport::readFile(next);
    const std::string zero(512, '\0');
    uint64_t changed = 0, written = 0, flagged = 0;
    for (uint64_t lba = ext.start + 16; lba < ext.start + 24; ++lba) {
        const bool c = a.compare(lba * 512, 512, b, lba * 512, 512) != 0;
        const bool w = a.compare(lba * 512, 512, zero) != 0;
        changed += c;
        written += w;
        flagged += c || w;
    }
    ASSERT_GT(changed, 0u);
    EXPECT_EQ(before, written) << lun.console("abub 0 2");
    ASSERT_EQ(lun.writeChanged(img, next), "");
    // The flags follow once the writes are safe.
    uint64_t after = before;
    for (int i = 0; i < 200 && after == before; ++i) {
        after = flagsSet(lun, 2);
        if (after == before)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(after, flagged) << lun.console("abub 0 2");
}

TEST_F(HostImagesEndToEndTest, AFileWrittenIntoALoadedExt3FlagsTheChangedBitmapBlocks)
{
    fileIntoExt3FlagsTheBitmap(true);
}

TEST_F(HostImagesEndToEndTest, AFileWrittenIntoAnExt3JustWrittenFlagsTheChangedBitmapBlocks)
{
    fileIntoExt3FlagsTheBitmap(false);
}

// The superblock and its descriptors come in one write: the volume as it was
// written is the one a load finds.
TEST_F(HostImagesEndToEndTest, AnExt3VolumeWrittenWithItsDescriptorsShowsTheSameAfterARestart)
{
    if (!need({"sfdisk", "mkfs.vfat", "mkntfs", "mkfs.ext3"}))
        GTEST_SKIP() << skipped;
    ASSERT_NO_FATAL_FAILURE(writeVolumes(image("volumes.img")));
    const std::string written = lun.console("filesystems");
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(lun.console("filesystems"), written);
}


// ---------------------------------------------------------------------------
// Layouts the array writes itself, read back as a host reads them.

// The management protocol's format of the LUN with a partition table and
// FAT32 labelled DATA, waited for; "" when it succeeded.
std::string formatWithLabel(HostLun& lun, unsigned number)
{
    const std::string out = lun.mgmt("op partitionformat " + std::to_string(number) + " 1 0 DATA");
    if (out != "status: done\n")
        return out;
    for (int i = 0; i < 1200; ++i) {
        const std::string status = lun.mgmt("op formatstatus");
        if (status.find("format status: 16\n") == std::string::npos)
            return status == "format status: 0\n" ? "" : status;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the format never ended";
}

// On a LUN of last LBA 0xBFFFFFFF (below the large layout's end) the format
// lays out the small layout, read back over the portal: one FAT32 partition
// at 63 that the host's checker finds clean but for its label being in the
// root directory alone, and the monitor's tables of the volume it wrote.
TEST_F(HostImagesEndToEndTest, TheArraysFat32FormatReadsBackAsTheHostsToolsExpect)
{
    if (!need({"sfdisk", "fsck.vfat"}))
        GTEST_SKIP() << skipped;
    constexpr uint64_t kLunBytes = 0xC0000000ull * 512, kRead = 300ull << 20;
    ASSERT_EQ(lun.start(), "");
    ASSERT_EQ(lun.queueLun(kLunBytes), "") << logTail();
    const unsigned number = 1;
    ASSERT_EQ(formatWithLabel(lun, number), "") << logTail();
    lun.useLun(number);
    const std::string img = image("fat32-lun.img"), part = image("fat32-part.img");
    ASSERT_EQ(makeImage(img, kLunBytes), "");
    ASSERT_EQ(lun.readBackAt(img, 0, kRead), "");

    const std::string dump = run("sfdisk -d '" + img + "'");
    const auto parts = sfdiskDump(dump);
    ASSERT_EQ(parts.size(), 1u) << dump;
    const ToolPartition& p = parts.begin()->second;
    EXPECT_EQ(p.start, 63u) << dump;
    EXPECT_NE(dump.find("type=c\n"), std::string::npos) << dump;
    ASSERT_LE(p.start + p.size, kLunBytes / 512) << dump;
    // The partition as its own image: what was read, then blank to its end.
    ASSERT_EQ(run("dd if='" + img + "' of='" + part + "' bs=512 skip=63 count=" + std::to_string(kRead / 512 - 63) +
                  " conv=sparse status=none && truncate -s " + std::to_string(p.size * 512) + " '" + part + "'"),
              "");
    const std::string fsck = run("fsck.vfat -n '" + part + "'");
    // The checker's notes, without its banner, its summary and the indented
    // details of a note. The backup boot sector is left unwritten on purpose,
    // so the checker also notes that it differs; the label is written to the
    // root directory only.
    std::vector<std::string> notes;
    for (const std::string& l : testsupport::lines(fsck))
        if (!l.empty() && l.rfind("fsck.fat ", 0) != 0 && l.rfind("  ", 0) != 0 && l.find(part) != 0 &&
            l != "Leaving filesystem unchanged.")
            notes.push_back(l);
    const std::vector<std::string> expected = {
        "There are differences between boot sector and its backup.",
        "This is mostly harmless. Differences: (offset:original/backup)",
        "There is no label in boot sector, but there is volume label 'DATA' stored in root directory",
        "(exit 256)",
    };
    EXPECT_EQ(notes, expected) << fsck;
    EXPECT_NE(fsck.find(part + ": 1 files, 1/"), std::string::npos) << "only the label's entry\n" << fsck;

    const std::string filesystems = lun.console("filesystems");
    EXPECT_NE(filesystems.find("FAT32 file systems: 1\n"), std::string::npos) << filesystems;
    EXPECT_NE(volumeShown(filesystems, 0, number), "") << filesystems;
    const std::string alignment = lun.console("alignment");
    const auto table = alignmentRecords(alignment, number);
    const Adjustment* a = startingAt(table, 63);
    ASSERT_NE(a, nullptr) << alignment;
    EXPECT_EQ(a->adjust, 1u) << alignment;
    const std::string fltText = lun.console("flt");
    const FltLine* fat = fltRecord(fltRecords(fltText, number), 0, "PrimaryFatRole");
    ASSERT_NE(fat, nullptr) << fltText;
    EXPECT_EQ(fat->start, 95u) << fltText;
    EXPECT_EQ(fat->blocks, 262080u) << fltText;
}

// On a LUN of last LBA 0x3FFFFFFF the array's Windows GPT: its blocks 0-33
// and the last 33, read back over the portal, are a table the host's tool
// finds sound, with the one partition from 40 to 0x3FFBFFD7, and the event
// log says so.
TEST_F(HostImagesEndToEndTest, TheArraysGptReadsBackAsTheHostsToolExpects)
{
    if (!need({"sgdisk"}))
        GTEST_SKIP() << skipped;
    constexpr uint64_t kBlocks = 0x40000000ull, kLunBytes = kBlocks * 512;
    ASSERT_EQ(lun.start(), "");
    ASSERT_EQ(lun.queueLun(kLunBytes), "") << logTail();
    const unsigned number = 1;
    const std::string made = lun.console("createGPT " + std::to_string(number));
    ASSERT_NE(made.find("Creation of windows GPT partition table completed"), std::string::npos) << made;
    lun.useLun(number);
    const std::string img = image("gpt-lun.img");
    ASSERT_EQ(makeImage(img, kLunBytes), "");
    ASSERT_EQ(lun.readBackAt(img, 0, 34 * 512), "");
    ASSERT_EQ(lun.readBackAt(img, (kBlocks - 33) * 512, 33 * 512), "");
    const std::string verify = run("sgdisk -v '" + img + "'");
    EXPECT_NE(verify.find("No problems found."), std::string::npos) << verify;
    const ToolPartition t = sgdiskEntry(img, 1);
    EXPECT_EQ(t.start, 40u);
    EXPECT_EQ(t.start + t.size - 1, 0x3FFBFFD7u);
    const std::string events = lun.console("eventlog");
    const std::string success =
        "GPT partition SUCCESSFUL with max LBA = 0x3fffffff (~512.00GiB), start = 0x28, end = 0x3ffbffd7";
    const size_t at = events.rfind(success);
    ASSERT_NE(at, std::string::npos) << events;
    EXPECT_EQ(events.find("GPT partition", at + success.size()), std::string::npos) << "the last GPT outcome\n" << events;
}


// ---------------------------------------------------------------------------
// Reclaim seen from the host: the scavenger runs in these cases.

// The ranges "dst" lists for the LUN.
std::vector<std::pair<uint64_t, uint64_t>> dstRanges(const std::string& out, unsigned lunNumber)
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    bool in = false;
    for (const std::string& l : testsupport::lines(out)) {
        if (l.rfind("Lun ", 0) == 0 || l == "done") {
            in = l == "Lun " + std::to_string(lunNumber);
            continue;
        }
        unsigned long long start, blocks;
        if (in && std::sscanf(l.c_str(), "LBA %llu numBlocks %llu", &start, &blocks) == 2)
            ranges.emplace_back(start, blocks);
    }
    return ranges;
}

// Polls until the LUN's "dst" is empty; false when it never was.
bool dstEmpties(HostLun& lun, unsigned lunNumber)
{
    for (int i = 0; i < 1200; ++i) {
        if (dstRanges(lun.console("dst"), lunNumber).empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The 4 KiB clusters of the LUN (blocks counted from the LUN's start plus
// the adjustment) that hold some data of the image's blocks [start, start + blocks).
uint64_t clustersWithData(const std::string& img, uint64_t start, uint64_t blocks, uint64_t adjustment)
{
    std::ifstream in(img, std::ios::binary);
    in.seekg(std::streamoff(start * 512));
    std::vector<char> piece(1 << 20);
    const std::vector<char> zero(512, 0);
    uint64_t count = 0, last = ~0ull;
    for (uint64_t done = 0; done < blocks;) {
        const uint64_t n = std::min<uint64_t>(piece.size() / 512, blocks - done);
        if (!in.read(piece.data(), std::streamsize(n * 512)))
            break;
        for (uint64_t k = 0; k < n; ++k) {
            const uint64_t cluster = (start + done + k + adjustment) / 8;
            if (cluster != last && std::memcmp(piece.data() + k * 512, zero.data(), 512) != 0) {
                ++count;
                last = cluster;
            }
        }
        done += n;
    }
    return count;
}

// An Ext3 volume of 4 KiB blocks on the image's blocks [start, start +
// blocks), holding random files of about the percent of its size; "" when made.
std::string ext3WithFiles(const std::string& img, uint64_t start, uint64_t blocks, unsigned percent)
{
    const std::string dir = img + ".files", part = img + ".part";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const uint64_t bytes = blocks * 512 / 100 * percent;
    std::string out = run("head -c " + std::to_string(bytes) + " /dev/urandom | split -b 3M -a 4 - '" + dir + "/f'");
    if (out.empty())
        out = run("truncate -s " + std::to_string(blocks * 512) + " '" + part + "' && mkfs.ext3 -F -q -b 4096 -d '" +
                  dir + "' '" + part + "' && dd if='" + part + "' of='" + img + "' bs=1M seek=" +
                  std::to_string(start * 512) + " oflag=seek_bytes conv=notrunc,sparse status=none");
    std::filesystem::remove_all(dir);
    std::filesystem::remove(part);
    return out.find("(exit") == std::string::npos ? "" : out;
}

// A GPT LUN of partition 1 (1 GiB) and partition 2 to the end, each an Ext3
// volume about 80 % full, written by the host. Deleting partition 2 as the
// host's changed blocks gives its clusters back: the pass, stopped midway
// and the process killed, resumes from the stored table after a restart;
// "dst" empties, the reclaimed count covers partition 2's data and the used
// capacity falls by as much. Partition 1 and both copies of the table read
// back as the host has them, and its volume is clean.
TEST_F(HostImagesEndToEndTest, ADeletedGptPartitionGivesItsClustersBackAcrossAKill)
{
    if (!need({"sgdisk", "mkfs.ext3", "e2fsck"}))
        GTEST_SKIP() << skipped;
    constexpr uint64_t kLunBytes = 1536ull << 20, kBlocks = kLunBytes / 512;
    lun.letScavengerRun();
    lun.keepLinkUp();
    ASSERT_EQ(lun.start(), "");
    ASSERT_EQ(lun.queueLun(kLunBytes), "") << logTail();
    const unsigned number = 1;
    lun.useLun(number);
    const std::string img = image("reclaim-gpt.img"), back = image("reclaim-back.img");
    ASSERT_EQ(makeImage(img, kLunBytes), "");
    ASSERT_EQ(sgdisk(img, "-n 1:2048:+1G -n 2:0:0 -t 1:0700 -t 2:0700"), "");
    const ToolPartition p1 = sgdiskEntry(img, 1), p2 = sgdiskEntry(img, 2);
    ASSERT_EQ(p2.start + p2.size, kBlocks - 33) << "partition 2 to the end";
    ASSERT_EQ(ext3WithFiles(img, p1.start, p1.size, 80), "");
    ASSERT_EQ(ext3WithFiles(img, p2.start, p2.size, 80), "");
    ASSERT_EQ(lun.write(img), "");
    const Used used = usedCapacity(lun);
    const uint64_t adjustment = adjustmentAt(lun, p2.start, number);
    const uint64_t mapped = clustersWithData(img, p2.start, p2.size, adjustment);
    ASSERT_GT(mapped, p2.size / 8 / 2) << "partition 2 is mostly data";

    // Stopped, so that the pass starts where the case can watch it.
    lun.console("scavenger stop");
    ASSERT_NO_FATAL_FAILURE(changeTable(lun, img, "-d 2"));
    const auto deleted = dstRanges(lun.console("dst"), number);
    ASSERT_EQ(deleted.size(), 1u) << lun.console("dst");
    const uint64_t rangeEnd = deleted[0].first + deleted[0].second;
    EXPECT_EQ(deleted[0].first, p2.start + adjustment);
    // A resume and a stop in one go let the pass run only to its next stop
    // points: it is midway however fast it runs.
    uint64_t before = 0;
    for (int i = 0; i < 5000 && before < mapped / 20; ++i) {
        lun.console("scavenger resume\nscavenger stop");
        before = reclaimedSinceBoot(lun);
    }
    const auto midway = dstRanges(lun.console("dst"), number);
    ASSERT_EQ(midway.size(), 1u) << "the pass ended before the kill: " << before << " of " << mapped;
    lun.console("flash set nobgthreads 1");
    ASSERT_NO_FATAL_FAILURE(restart());
    // Held by the setting: the stored table is the part the pass had not reached.
    const auto stored = dstRanges(lun.console("dst"), number);
    ASSERT_EQ(stored.size(), 1u) << lun.console("dst");
    EXPECT_GT(stored[0].first, deleted[0].first);
    EXPECT_LE(stored[0].first, midway[0].first);
    EXPECT_EQ(stored[0].first + stored[0].second, rangeEnd);
    lun.console("flash set nobgthreads 0");
    lun.console("enableBgThreads");
    lun.console("scavenger stop");
    lun.console("scavenger resume");
    ASSERT_TRUE(dstEmpties(lun, number)) << lun.console("dst") << lun.console("scavenger");
    const uint64_t reclaimed = before + reclaimedSinceBoot(lun);
    EXPECT_GE(reclaimed * 100, mapped * 95) << "of partition 2's " << mapped << " clusters";
    const Used now = usedCapacity(lun);
    EXPECT_NEAR(now.bytes, used.bytes - double(reclaimed) * 4096, 2 * std::max(now.step, used.step))
        << "used " << used.bytes << " before, reclaimed " << reclaimed;

    ASSERT_EQ(makeImage(back, kLunBytes), "");
    ASSERT_EQ(lun.readBackAt(back, 0, 34 * 512), "");
    ASSERT_EQ(lun.readBackAt(back, (kBlocks - 33) * 512, 33 * 512), "");
    ASSERT_EQ(lun.readBackAt(back, p1.start * 512, p1.size * 512), "");
    const auto digest = [](const std::string& file, uint64_t from, uint64_t blocks) {
        return run("dd if='" + file + "' bs=512 skip=" + std::to_string(from) + " count=" + std::to_string(blocks) +
                   " status=none | sha256sum");
    };
    EXPECT_EQ(digest(back, 0, 34), digest(img, 0, 34)) << "the primary table";
    EXPECT_EQ(digest(back, kBlocks - 33, 33), digest(img, kBlocks - 33, 33)) << "the backup table";
    EXPECT_EQ(digest(back, p1.start, p1.size), digest(img, p1.start, p1.size)) << "partition 1";
    const std::string copy = partitionCopy(back, p1.start, p1.size);
    const std::string fsck = run("e2fsck -fn '" + copy + "'");
    EXPECT_EQ(fsck.find("(exit"), std::string::npos) << fsck;
    std::filesystem::remove(copy);
}


// The blocks of the image's extended boot records, in chain order, as a host walks them.
std::vector<uint64_t> ebrChain(const std::string& img)
{
    std::ifstream in(img, std::ios::binary);
    const auto entry = [&](uint64_t block, int n, uint8_t& type, uint64_t& start) {
        unsigned char e[16] = {};
        in.seekg(std::streamoff(block * 512 + 446 + 16 * n));
        in.read(reinterpret_cast<char*>(e), sizeof e);
        type = e[4];
        start = uint64_t(e[8]) | uint64_t(e[9]) << 8 | uint64_t(e[10]) << 16 | uint64_t(e[11]) << 24;
    };
    std::vector<uint64_t> chain;
    uint64_t extended = 0;
    for (int n = 0; n < 4 && extended == 0; ++n) {
        uint8_t type;
        uint64_t start;
        entry(0, n, type, start);
        if (type == 0x05 || type == 0x0F)
            extended = start;
    }
    for (uint64_t ebr = extended; ebr != 0 && chain.size() < 64;) {
        chain.push_back(ebr);
        uint8_t type;
        uint64_t link;
        entry(ebr, 1, type, link);
        ebr = type == 0x05 || type == 0x0F ? extended + link : 0;
    }
    return chain;
}

// The SHA-256 of the image's blocks [from, from + blocks).
std::string blocksDigest(const std::string& file, uint64_t from, uint64_t blocks)
{
    return run("dd if='" + file + "' bs=512 skip=" + std::to_string(from) + " count=" + std::to_string(blocks) +
               " status=none | sha256sum");
}

// Random bytes into the image's blocks [from, from + blocks); "" when written.
std::string randomInto(const std::string& img, uint64_t from, uint64_t blocks)
{
    return run("head -c " + std::to_string(blocks * 512) + " /dev/urandom | dd of='" + img + "' bs=512 seek=" +
               std::to_string(from) + " conv=notrunc status=none");
}

// An MBR LUN with an Ext3 volume and three logical partitions of data. The
// second logical one is deleted and two smaller ones are made in its place,
// by one table write with the scavenger running, or by two written while it
// is stopped; the host then fills them. Once "dst" is empty, the MBR, every
// extended boot record of the host's chain and every partition's data read
// back as the host wrote them.
TEST_F(HostImagesEndToEndTest, LogicalPartitionsMadeInADeletedOnesPlaceKeepTheirData)
{
    if (!need({"sfdisk", "mkfs.ext3"}))
        GTEST_SKIP() << skipped;
    constexpr uint64_t kLunBytes = 256ull << 20;
    struct Row
    {
        const char* name;
        bool twoWrites;
    };
    const Row rows[] = {{"one table write, the scavenger running", false},
                        {"two table writes while the scavenger is stopped", true}};
    lun.letScavengerRun();
    lun.keepLinkUp();
    ASSERT_EQ(lun.start(), "");
    unsigned number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(lun.queueLun(kLunBytes), "") << logTail();
        lun.useLun(++number);
        const std::string img = image("reclaim-mbr.img"), next = img + ".next", back = image("reclaim-mbr-back.img");
        ASSERT_EQ(makeImage(img, kLunBytes), "");
        const std::string& p = img;
        ASSERT_EQ(sfdisk(img, "label: dos\nunit: sectors\n\n" + p + "1 : start=2048, size=32768, type=83\n" + p +
                                  "2 : start=36864, size=442368, type=5\n" + p + "5 : start=38912, size=81920, type=83\n" +
                                  p + "6 : start=124928, size=163840, type=83\n" + p +
                                  "7 : start=292864, size=81920, type=83\n"),
                  "");
        ASSERT_EQ(formatPartition(img, 2048, 32768, Volume::Ext3), "");
        for (const auto& [n, t] : sfdiskDump(run("sfdisk -d '" + img + "'")))
            if (n >= 5) {
                ASSERT_EQ(randomInto(img, t.start, t.size), "");
            }
        ASSERT_EQ(lun.write(img), "");
        ASSERT_EQ(dstRanges(lun.console("dst"), number).size(), 0u) << lun.console("dst");

        if (row.twoWrites)
            lun.console("scavenger stop");
        const std::string made = "start=126976, size=61440, type=83\nstart=190464, size=81920, type=83\n";
        // sfdisk with the arguments after the image's copy and the input, the changed blocks written.
        const auto change = [&](const std::string& command, const std::string& arguments, const std::string& input) {
            ASSERT_EQ(run("cp '" + img + "' '" + next + "'"), "");
            std::ofstream(next + ".in") << input;
            const std::string out = run(command + " '" + next + "'" + arguments + " < '" + next + ".in'");
            std::filesystem::remove(next + ".in");
            ASSERT_EQ(out.find("(exit"), std::string::npos) << out;
            ASSERT_EQ(lun.writeChanged(img, next), "");
            std::filesystem::rename(next, img);
        };
        const std::string sfdiskQuiet = "sfdisk --no-reread --no-tell-kernel -q";
        if (row.twoWrites) {
            ASSERT_NO_FATAL_FAILURE(change(sfdiskQuiet + " --delete", " 6", ""));
            ASSERT_NO_FATAL_FAILURE(change(sfdiskQuiet + " --append", "", made));
        } else {
            // The whole table again without the second logical partition
            // and with the two new ones, the entries unnamed: sfdisk numbers them.
            std::string script;
            for (const std::string& l : testsupport::lines(run("sfdisk -d '" + img + "'"))) {
                const size_t named = l.find(" : start=");
                if (l.rfind(p + "6 :", 0) != 0)
                    script += (named == std::string::npos ? l : l.substr(named + 3)) + "\n";
            }
            ASSERT_NO_FATAL_FAILURE(change(sfdiskQuiet, "", script + made));
        }
        const auto parts = sfdiskDump(run("sfdisk -d '" + img + "'"));
        ASSERT_EQ(parts.size(), 6u) << run("sfdisk -d '" + img + "'");
        // The host fills the new partitions.
        ASSERT_EQ(run("cp '" + img + "' '" + next + "'"), "");
        for (const auto& [n, t] : parts)
            if (t.start == 126976 || t.start == 190464) {
                ASSERT_EQ(randomInto(next, t.start, t.size), "");
            }
        ASSERT_EQ(lun.writeChanged(img, next), "");
        std::filesystem::rename(next, img);
        if (row.twoWrites)
            lun.console("scavenger resume");
        ASSERT_TRUE(dstEmpties(lun, number)) << lun.console("dst");
        EXPECT_GT(reclaimedSinceBoot(lun), 0u) << "the deleted partition's space between the new ones";

        ASSERT_EQ(lun.readBack(back, kLunBytes), "");
        EXPECT_EQ(blocksDigest(back, 0, 1), blocksDigest(img, 0, 1)) << "the MBR";
        const auto chain = ebrChain(img);
        EXPECT_EQ(chain.size(), 4u);
        for (uint64_t ebr : chain)
            EXPECT_EQ(blocksDigest(back, ebr, 1), blocksDigest(img, ebr, 1)) << "the EBR at " << ebr;
        for (const auto& [n, t] : parts)
            if (n != 2) {
                EXPECT_EQ(blocksDigest(back, t.start, t.size), blocksDigest(img, t.start, t.size))
                    << "partition " << n << " at " << t.start;
            }
        std::filesystem::remove(back);
    }
}

}  // namespace
