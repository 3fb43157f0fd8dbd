// Files the host deletes give their clusters back, seen from the host: the
// volumes are written to a LUN of the running firmware process through its
// iSCSI portal, half of partition 1's files are deleted on a copy of the
// host's image and only the changed blocks are written. Once the scavenger's
// age clock has moved five ticks on (the process's clock sped up for the idle
// ten minutes), the bitmap pass frees the deleted files' clusters; every file
// kept reads back as written and the volumes stay clean. Each case skips
// itself, naming the tool, where a tool is missing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostTools.h"
#include "support/ConsoleText.h"
#include "support/HostLun.h"

namespace {

using testsupport::HostLun;
using testsupport::ScratchDir;

constexpr uint64_t kStart = 2048;        // partition 1's first block
constexpr uint64_t kPart2 = 32768;       // partition 2: an ext3 of 16 MiB whose files stay
constexpr double kFastClock = 100;       // the idle ten minutes in about six seconds
constexpr auto kGuard = std::chrono::seconds(120);  // a failure guard, never a pace

struct Row
{
    const char* name;
    Volume kind;
    bool gpt;
};

struct HostFile
{
    std::string name;
    std::string local;
    uint64_t bytes;
};

bool waitFor(const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + kGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// "" when the command succeeded, else the command and its words.
std::string tool(const std::string& command)
{
    const std::string out = run(command);
    return out.find("(exit") == std::string::npos ? "" : command + ": " + out;
}

std::string digestOf(const std::string& path) { return run("sha256sum < '" + path + "'"); }

// Random files of seeded sizes, about `total` bytes together, in the folder.
std::vector<HostFile> makeFiles(const std::string& dir, const std::string& tag, uint64_t total, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<HostFile> files;
    for (uint64_t made = 0; made < total;) {
        const std::string name = tag + std::to_string(files.size());
        const uint64_t bytes = std::min<uint64_t>(total - made, 500000 + rng() % 2500000);
        files.push_back({name, dir + "/" + name, bytes});
        EXPECT_EQ(tool("head -c " + std::to_string(bytes) + " /dev/urandom > '" + files.back().local + "'"), "");
        made += bytes;
    }
    return files;
}

std::string debugfsScript(const std::string& part, const std::string& script)
{
    std::ofstream(part + ".cmd") << script;
    return tool("debugfs -w -f '" + part + ".cmd' '" + part + "'");
}

std::string copyIn(Volume kind, const std::string& part, const std::vector<HostFile>& files)
{
    std::string script, locals;
    for (const HostFile& f : files) {
        script += "write " + f.local + " " + f.name + "\n";
        locals += " '" + f.local + "'";
        if (kind == Volume::Ntfs)
            if (std::string e = tool("ntfscp -f '" + part + "' '" + f.local + "' " + f.name); !e.empty())
                return e;
    }
    if (kind == Volume::Fat32)
        return tool("mcopy -i '" + part + "'" + locals + " ::");
    return kind == Volume::Ext3 ? debugfsScript(part, script) : "";
}

// Every other file deleted as the host's tools do it; NTFS made again, all gone.
std::string deleteHalf(Volume kind, const std::string& part, const std::vector<HostFile>& files)
{
    if (kind == Volume::Ntfs)
        return tool("mkntfs -F -Q -q -p " + std::to_string(kStart) + " -H 255 -S 63 '" + part + "'");
    std::string script, names;
    for (size_t i = 0; i < files.size(); i += 2) {
        script += "rm " + files[i].name + "\n";
        names += " ::" + files[i].name;
    }
    return kind == Volume::Fat32 ? tool("mdel -i '" + part + "'" + names) : debugfsScript(part, script);
}

// The file's SHA-256 as the volume holds it, copied out by the host's tools.
std::string digestInVolume(Volume kind, const std::string& part, const std::string& name)
{
    const std::string out = part + ".out";
    std::filesystem::remove(out);
    if (kind == Volume::Ext3)
        run("debugfs -R 'dump " + name + " " + out + "' '" + part + "'");
    else
        run("mcopy -n -i '" + part + "' ::" + name + " '" + out + "'");
    return digestOf(out);
}

// The lines of "clustercheck" that name a cluster the host uses and the map
// does not hold, or one it freed: without the entry's stamp.
std::set<std::string> clustersAmiss(HostLun& lun, unsigned number, unsigned partition)
{
    const std::string out = lun.console("clustercheck " + std::to_string(number) + " " + std::to_string(partition));
    EXPECT_NE(out.find("clustercheck complete"), std::string::npos) << out;
    std::set<std::string> amiss;
    for (const std::string& l : testsupport::lines(out)) {
        const bool unmapped = l.find(" alloc in fs not alloc in clt") != std::string::npos &&
                              l.find("not alloc in fs") == std::string::npos;
        if (unmapped || l.find("not initialised in clt but allocated in fs") != std::string::npos)
            amiss.insert(l.substr(0, l.find(" : timestamp")));
    }
    return amiss;
}

uint64_t tick8(HostLun& lun) { return numberAfter(lun.console("scavenger"), "current tick8 is"); }

class BitmapReclaimEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (kSanitized)
            GTEST_SKIP() << "the process runs in the plain build";
        if (const std::string why = HostLun::unavailable(); !why.empty())
            GTEST_SKIP() << why;
        const std::string missing =
            testsupport::missingProgram({"sfdisk", "sgdisk", "mkfs.ext3", "debugfs", "e2fsck", "mkfs.vfat", "mcopy",
                                         "mdel", "fsck.vfat", "mkntfs", "ntfscp", "ntfsfix", "sha256sum"});
        if (!missing.empty())
            GTEST_SKIP() << missing << " is not installed";
    }

    void runRow(const Row& row, unsigned number);
    void runRows(bool gpt);

    ScratchDir scratch{"bitmap-e2e"};
    HostLun lun{scratch.path()};
};

void BitmapReclaimEndToEndTest::runRow(const Row& row, unsigned number)
{
    // A FAT32 of 4 KiB clusters needs 65525 of them at least.
    const uint64_t part1 = row.kind == Volume::Fat32 ? 540672 : 131072;
    const uint64_t part2Start = kStart + part1, lunBlocks = part2Start + kPart2 + 2048;
    ASSERT_EQ(lun.queueLun(lunBlocks * 512), "");
    lun.useLun(number);
    const std::string dir = scratch.path() + "/row" + std::to_string(number);
    std::filesystem::create_directories(dir);
    const std::string img = dir + "/lun.img", before = dir + "/before.img", back = dir + "/back.img",
                      p1 = dir + "/p1.img", p2 = dir + "/p2.img";
    ASSERT_EQ(makeImage(img, lunBlocks * 512), "");
    const std::string type1 = row.kind == Volume::Ext3 ? "83" : row.kind == Volume::Fat32 ? "c" : "7";
    const std::string s1 = std::to_string(kStart), s2 = std::to_string(part2Start);
    ASSERT_EQ(row.gpt ? sgdisk(img, "-n 1:" + s1 + ":" + std::to_string(part2Start - 1) + " -t 1:0700 -n 2:" + s2 +
                                        ":" + std::to_string(part2Start + kPart2 - 1) + " -t 2:0700")
                      : sfdisk(img, "label: dos\nstart=" + s1 + ", size=" + std::to_string(part1) + ", type=" + type1 +
                                        "\nstart=" + s2 + ", size=" + std::to_string(kPart2) + ", type=83\n"),
              "");
    ASSERT_EQ(makeVolume(p1, kStart, part1, row.kind), "");
    ASSERT_EQ(makeVolume(p2, part2Start, kPart2, Volume::Ext3), "");
    // About 80 % of each volume in files.
    const std::vector<HostFile> files = makeFiles(dir, "f", part1 * 512 / 10 * 8 - (4u << 20), number);
    const std::vector<HostFile> kept = makeFiles(dir, "k", kPart2 * 512 / 10 * 8 - (4u << 20), number + 100);
    ASSERT_EQ(copyIn(row.kind, p1, files), "");
    ASSERT_EQ(copyIn(Volume::Ext3, p2, kept), "");
    ASSERT_EQ(placeVolume(img, p1, kStart), "");
    ASSERT_EQ(placeVolume(img, p2, part2Start), "");
    ASSERT_EQ(tool("cp --sparse=always '" + img + "' '" + before + "'"), "");
    ASSERT_EQ(lun.write(img), "");

    const std::set<std::string> amiss1 = clustersAmiss(lun, number, 0), amiss2 = clustersAmiss(lun, number, 1);
    const Used used = usedCapacity(lun);
    const uint64_t reclaimedBefore = reclaimedSinceBoot(lun), tickBefore = tick8(lun);

    ASSERT_EQ(deleteHalf(row.kind, p1, files), "");
    ASSERT_EQ(placeVolume(img, p1, kStart, false), "");
    ASSERT_EQ(lun.writeChanged(before, img), "");
    uint64_t deleted = 0;
    for (size_t i = 0; i < files.size(); i += row.kind == Volume::Ntfs ? 1 : 2)
        deleted += (files[i].bytes + 4095) / 4096;

    // The write path idle for ten minutes of the process's time moves the age clock five ticks on.
    // A link that came up after the last write (the pack load's bounce of it
    // comes late) leaves the clock waiting for one: the host then writes its
    // first block again, as it holds it.
    const std::string first = dir + "/block0";
    ASSERT_EQ(tool("dd if='" + img + "' of='" + first + "' bs=512 count=1 status=none"), "");
    std::string rewrite;
    ASSERT_EQ(lun.clockSpeed(kFastClock), "");
    const bool aged = waitFor([&] {
        const std::string status = lun.console("scavenger");
        if (rewrite.empty() && status.find("not used since cxn") != std::string::npos) {
            lun.clockSpeed(1);
            rewrite = run("timeout 60 qemu-io --image-opts '" + lun.lunImage(512) + "' -c 'write -q -s " + first +
                          " 0 512'");
            rewrite += "(block 0 written again)";
            lun.clockSpeed(kFastClock);
        }
        return numberAfter(status, "current tick8 is") >= tickBefore + 5;
    });
    ASSERT_EQ(lun.clockSpeed(1), "");
    ASSERT_TRUE(aged) << lun.console("scavenger") << rewrite;
    uint64_t freed = 0;
    Used now = used;
    const bool reclaimed = waitFor([&] {
        freed = reclaimedSinceBoot(lun) - reclaimedBefore;
        now = usedCapacity(lun);
        return freed * 10 >= deleted * 9 && (used.bytes - now.bytes) * 10 >= double(deleted) * 4096 * 9;
    });
    EXPECT_TRUE(reclaimed) << "of " << deleted << " deleted clusters " << freed << " reclaimed; used " << used.bytes
                           << " before, " << now.bytes << " now\n"
                           << lun.console("scavenger");

    ASSERT_EQ(lun.readBack(back, lunBlocks * 512), "");
    const std::string copy1 = partitionCopy(back, kStart, part1), copy2 = partitionCopy(back, part2Start, kPart2);
    const std::string check = row.kind == Volume::Ext3    ? tool("e2fsck -fn '" + copy1 + "'")
                              : row.kind == Volume::Fat32 ? tool("fsck.vfat -n '" + copy1 + "'")
                                                          : tool("ntfsfix -n '" + copy1 + "'");
    EXPECT_EQ(check, "") << "partition 1";
    EXPECT_EQ(tool("e2fsck -fn '" + copy2 + "'"), "") << "partition 2";
    for (size_t i = 1; row.kind != Volume::Ntfs && i < files.size(); i += 2) {
        EXPECT_EQ(digestInVolume(row.kind, copy1, files[i].name), digestOf(files[i].local)) << files[i].name;
    }
    for (const HostFile& f : kept)
        EXPECT_EQ(digestInVolume(Volume::Ext3, copy2, f.name), digestOf(f.local)) << f.name;
    for (unsigned partition = 0; partition < 2; ++partition) {
        const std::set<std::string>& was = partition == 0 ? amiss1 : amiss2;
        for (const std::string& l : clustersAmiss(lun, number, partition)) {
            EXPECT_TRUE(was.count(l)) << "partition " << partition << ": " << l;
        }
    }
    std::filesystem::remove_all(dir);
}

// Each volume in partition 1, one LUN a row, in the process that the fixture starts.
void BitmapReclaimEndToEndTest::runRows(bool gpt)
{
    const Row rows[] = {
        {"ext3", Volume::Ext3, gpt},
        {"FAT32", Volume::Fat32, gpt},
        {"NTFS", Volume::Ntfs, gpt},
    };
    lun.letScavengerRun();
    lun.keepLinkUp();
    ASSERT_EQ(lun.start(), "");
    unsigned number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(runRow(row, ++number));
    }
}

TEST_F(BitmapReclaimEndToEndTest, FilesDeletedInAGptPartitionGiveTheirClustersBackOnceTheyHaveAged)
{
    runRows(true);
}

TEST_F(BitmapReclaimEndToEndTest, FilesDeletedInAnMbrPartitionGiveTheirClustersBackOnceTheyHaveAged)
{
    runRows(false);
}

}  // namespace
