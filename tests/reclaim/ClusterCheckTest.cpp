// The cluster check and the "ClusterScavenger" diagnostics on a loaded pack
// whose LUN 0 holds a volume made by the host's own tools: the image's
// written clusters go into the LUN in-process, the monitor's load builds the
// models from them, and the check's listing is compared before and after
// clusters are unmapped through the map and files are deleted on the host's
// copy. Each case is a child process on one shared root; a case skips itself
// where a tool is missing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cat/MapWriteSupport.h"
#include "cat/catlookuptable/LunDelete.h"
#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/HostTools.h"
#include "hostfs/VolumeFixtures.h"
#include "platform/FlashConfigData.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterCheck.h"
#include "reclaim/ClusterScavenger.h"
#include "sim/platform.h"
#include "support/ChildCheck.h"
#include "support/HostLun.h"

namespace {

using testsupport::childCheck;
using Fs = FilesystemManager;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kStart = 2048;         // the partition's first block
constexpr uint32_t kClusterBytes = 4096;  // the map's and every volume's cluster
constexpr uint32_t kMarkerClusters = 64;  // the deleted file's
constexpr unsigned kSeed = 73;

enum class Scheme { Gpt, Mbr };

struct VolumeCase
{
    const char* name;
    Volume kind;
    Scheme scheme;
    uint64_t partitionBytes;
    Fs::FsFormat format;
};

// Ext3 of at least ten 128 MiB groups: groups 1, 3, 5, 7 and 9 hold copies.
const VolumeCase kExt3{"ext3", Volume::Ext3, Scheme::Gpt, 1300ull << 20, Fs::FsFormat_Ext2};
// For the cases that need a volume but no copies.
const VolumeCase kSmallExt3{"ext3", Volume::Ext3, Scheme::Gpt, 200ull << 20, Fs::FsFormat_Ext2};
const VolumeCase kCases[] = {
    kExt3,
    {"fat32", Volume::Fat32, Scheme::Mbr, 300ull << 20, Fs::FsFormat_Fat32},
    {"ntfs", Volume::Ntfs, Scheme::Mbr, 200ull << 20, Fs::FsFormat_Ntfs},
};

uint64_t lunBytes(const VolumeCase& c) { return kStart * 512 + c.partitionBytes + (64ull << 20); }

Bytes randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (uint8_t& x : b)
        x = uint8_t(rng());
    return b;
}

void writeFile(const std::string& path, const Bytes& b)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

bool ok(const std::string& toolWords) { return toolWords.find("(exit") == std::string::npos; }

// The host's side: the LUN's image with one partition at kStart holding the
// volume, a file that stays ("keep") and the marker file that goes.
class HostImage
{
public:
    HostImage(const VolumeCase& c, const std::string& dir)
        : m_case(c), m_dir(dir), m_image(dir + "/lun.img"), m_part(dir + "/part.img")
    {
    }

    // "" when made, else the tools' words.
    std::string make()
    {
        std::string words = makeImage(m_image, lunBytes(m_case));
        const uint64_t blocks = m_case.partitionBytes / 512;
        if (words.empty() && m_case.scheme == Scheme::Gpt)
            // A second partition without a volume behind the first.
            words = sgdisk(m_image, "-n 1:" + std::to_string(kStart) + ":+" + std::to_string(blocks) +
                                        " -t 1:0700 -n 2:0:+8M -t 2:0700");
        else if (words.empty())
            words = sfdisk(m_image, "label: dos\nstart=" + std::to_string(kStart) + ", size=" +
                                        std::to_string(blocks) + ", type=" +
                                        (m_case.kind == Volume::Fat32 ? "c" : "7") + "\n");
        if (!words.empty())
            return words;
        writeFile(m_dir + "/keep", randomBytes(40 * kClusterBytes, kSeed + 1));
        writeFile(m_dir + "/marker", marker());
        words = format();
        return words.empty() ? addFiles() : words;
    }

    // The host's copy with the marker deleted ("" when done).
    std::string deleteMarker()
    {
        std::string words;
        switch (m_case.kind) {
        case Volume::Ext3:
            words = run("debugfs -w -R 'rm /marker' '" + m_part + "'");
            break;
        case Volume::Fat32:
            words = run("mdel -i '" + m_part + "' ::/marker");
            break;
        case Volume::Ntfs:
            // No host tool deletes one file here: the volume is made again, empty.
            words = run("mkntfs -F -Q -q -p " + std::to_string(kStart) + " -H 255 -S 63 '" + m_part + "'");
            break;
        }
        if (!ok(words))
            return words;
        return putPartition();
    }

    Bytes marker() const { return randomBytes(kMarkerClusters * kClusterBytes, kSeed); }
    const std::string& image() const { return m_image; }

private:
    std::string format()
    {
        std::filesystem::remove(m_part);
        std::string words = makeImage(m_part, m_case.partitionBytes);
        if (!words.empty())
            return words;
        const std::string s = std::to_string(kStart);
        switch (m_case.kind) {
        case Volume::Fat32:
            words = run("mkfs.vfat -F 32 -s 8 -h " + s + " '" + m_part + "'");
            break;
        case Volume::Ntfs:
            words = run("mkntfs -F -Q -q -p " + s + " -H 255 -S 63 '" + m_part + "'");
            break;
        case Volume::Ext3:
            words = run("mkfs.ext3 -F -q -b 4096 '" + m_part + "'");
            break;
        }
        return ok(words) ? "" : words;
    }

    std::string addFiles()
    {
        std::string words;
        for (const char* f : {"keep", "marker"}) {
            const std::string from = m_dir + "/" + f;
            switch (m_case.kind) {
            case Volume::Fat32:
                words += run("mcopy -i '" + m_part + "' '" + from + "' ::/" + f);
                break;
            case Volume::Ntfs:
                words += run("ntfscp -f '" + m_part + "' '" + from + "' /" + f);
                break;
            case Volume::Ext3:
                words += run("debugfs -w -R 'write " + from + " " + f + "' '" + m_part + "'");
                break;
            }
        }
        if (!ok(words))
            return words;
        return putPartition();
    }

    std::string putPartition()
    {
        const std::string words = run("dd if='" + m_part + "' of='" + m_image + "' bs=512 seek=" +
                                      std::to_string(kStart) + " conv=notrunc,sparse status=none");
        return ok(words) ? "" : words;
    }

    VolumeCase m_case;
    std::string m_dir;
    std::string m_image;
    std::string m_part;
};

// ---- the array's side ----

ClusterScavenger& cs() { return *ClusterScavenger::GetInstance(); }

// The pack with the map, the scavenger's task held by the switch, and LUN 0.
void bootWithLun(uint64_t bytes)
{
    packtest::withMap = true;
    packtest::bootOnRoot(std::getenv(cattest::kRootVariable), true,
                         [] { FlashConfigData::GetInstance()->SetValueUint32("nobgthreads", 1); });
    childCheck(cattest::catm().isLoaded() && cs().isLoaded(), "the map and the scavenger loaded");
    unsigned long lun = 0;
    IOTracker iot(IOTracker::RW);
    childCheck(cattest::clt().createLun(lun, bytes / 512 - 1, 100, iot) == StatusCode::Success && lun == 0,
               "LUN 0 created");
    iot.commit();
}

// The image's clusters that hold a byte other than 0, as a host that leaves
// never-written space alone writes them; of `before`, only the clusters that
// differ from it. The LBAs of the clusters that hold a piece of the marker
// go into markers, by the piece's number.
void writeImage(const std::string& image, const std::string& before, const Bytes& marker,
                std::map<uint32_t, uint64_t>* markers)
{
    std::map<std::string, uint32_t> pieces;
    for (uint32_t k = 0; k < marker.size() / kClusterBytes; ++k)
        pieces[std::string(marker.begin() + k * kClusterBytes, marker.begin() + (k + 1) * kClusterBytes)] = k;
    std::ifstream in(image, std::ios::binary);
    std::ifstream old;
    if (!before.empty())
        old.open(before, std::ios::binary);
    std::string cluster(kClusterBytes, '\0');
    std::string was(kClusterBytes, '\0');
    const std::string zero(kClusterBytes, '\0');
    for (uint64_t lba = 0; in.read(cluster.data(), kClusterBytes); lba += kClusterBytes / 512) {
        if (old.is_open())
            old.read(was.data(), kClusterBytes);
        if (old.is_open() ? cluster == was : cluster == zero)
            continue;
        childCheck(LuAccessor(0).Write(DataBuffer{kClusterBytes, reinterpret_cast<uint8_t*>(cluster.data())}, lba) ==
                       StatusCode::Success,
                   "cluster written at " + std::to_string(lba));
        if (markers != nullptr) {
            const auto p = pieces.find(cluster);
            if (p != pieces.end())
                (*markers)[p->second] = lba;
        }
    }
}

// The models rebuilt from what the LUN holds, as at a pack load.
void loadModels(const VolumeCase& c)
{
    childCheck(BitmapBlockUpdatesMonitor::GetInstance()->LoadDiskPack() == StatusCode::Success, "the monitor loaded");
    childCheck(Fs::GetInstance()->HasVolume(0, 0) && Fs::GetInstance()->GetVolumeFormat(0, 0) == c.format,
               std::string(c.name) + ": the volume found");
    childCheck(AbubContainer::GetInstance()->HasAbub(0, 0), std::string(c.name) + ": its update bitmap made");
    childCheck(AlignmentManager::GetInstance()->GetAdjustedLba(0, kStart) == kStart, "the partition left in place");
}

// One cluster the check lists: its internal LBA and the two views of it.
using Listed = std::tuple<uint64_t, bool, bool>;  // lba, allocated in fs, held by the map

struct CheckOutput
{
    std::string console;         // the command's own stream
    std::string listing;         // standard output
    std::set<Listed> clusters;   // every cluster listed
    std::vector<unsigned> sparseGroups;  // groups named for expected sparse initialisation, in order
    bool complete() const { return console.find("clustercheck complete\n") != std::string::npos; }
};

CheckOutput clusterCheck(const std::string& line)
{
    CheckOutput o;
    testing::internal::CaptureStdout();
    testsupport::runConsoleLine(line, &o.console);
    std::cout.flush();
    o.listing = testing::internal::GetCapturedStdout();
    for (const std::string& l : testsupport::lines(o.listing)) {
        unsigned long long lba = 0;
        unsigned n = 0;
        if (std::sscanf(l.c_str(), "cluster %u @ lba %llx", &n, &lba) == 2) {
            const bool fs = l.find(" not alloc in fs ") == std::string::npos;
            const bool clt = l.find(" not alloc in clt ") == std::string::npos;
            o.clusters.insert({lba, fs, clt});
        } else if (std::sscanf(l.c_str(), "%u clusters @ lba %llx", &n, &lba) == 2 &&
                   l.find(" not initialised in clt but allocated in fs") != std::string::npos) {
            for (unsigned k = 0; k < n; ++k)
                o.clusters.insert({lba + 8ull * k, true, false});
        } else if (std::sscanf(l.c_str(), " block group %u has some expected sparse initialisation", &n) == 1) {
            o.sparseGroups.push_back(n);
        }
    }
    return o;
}

std::string show(const std::set<Listed>& s)
{
    std::ostringstream o;
    for (const Listed& l : s)
        o << std::hex << std::get<0>(l) << (std::get<1>(l) ? " fs" : " -") << (std::get<2>(l) ? " clt" : " -") << "\n";
    return o.str();
}

std::set<Listed> minus(const std::set<Listed>& a, const std::set<Listed>& b)
{
    std::set<Listed> d;
    for (const Listed& l : a)
        if (b.count(l) == 0)
            d.insert(l);
    return d;
}

std::string entryBytes(uint64_t firstCluster, uint32_t n)
{
    std::string s;
    for (const CATEntry& e : mapwrite::entries(firstCluster, n, 0))
        s.append(reinterpret_cast<const char*>(e.b), CATEntry::kBytes);
    return s;
}

void volumeChild(const VolumeCase& c, const std::string& dir)
{
    HostImage host(c, dir);
    const std::string made = host.make();
    childCheck(made.empty(), std::string(c.name) + ": image made: " + made);
    bootWithLun(lunBytes(c));
    std::map<uint32_t, uint64_t> markers;
    writeImage(host.image(), "", host.marker(), &markers);
    childCheck(markers.size() == kMarkerClusters, std::string(c.name) + ": the marker's clusters found on the LUN");
    loadModels(c);

    const std::string mapBefore = entryBytes(kStart / 8, 4096);
    const CheckOutput before = clusterCheck("clustercheck 0 0");
    childCheck(before.complete(), std::string(c.name) + ": the check completes\n" + before.console);
    childCheck(entryBytes(kStart / 8, 4096) == mapBefore, std::string(c.name) + ": the check changed no entry");
    for (const auto& m : markers)
        childCheck(before.clusters.count({m.second, true, true}) == 0 &&
                       before.clusters.count({m.second, true, false}) == 0,
                   std::string(c.name) + ": a written file's cluster agrees");
    if (c.kind == Volume::Ext3) {
        // Each group with a copy but the first (whose reserved blocks the tool
        // wrote) leaves its reserved blocks unwritten, and is named once.
        const std::vector<unsigned> copies = {1, 3, 5, 7, 9};
        childCheck(before.sparseGroups == copies, "ext3: sparse groups named\n" + before.listing);
    } else {
        childCheck(before.sparseGroups.empty(), std::string(c.name) + ": no sparse initialisation");
    }

    // Unmapped through the map: listed as the file system's and not the map's.
    const std::set<uint32_t> unmapped = {0, 5, 6, kMarkerClusters - 1};
    for (uint32_t k : unmapped) {
        unsigned long long lba = markers[k];
        unsigned long none = 0;
        childCheck(cattest::catm().ClusterRangeReclaim(0, lba, 8, none) == StatusCode::Success && none == 0,
                   "marker cluster unmapped");
    }
    const CheckOutput after = clusterCheck("clustercheck 0 0");
    std::set<Listed> expected;
    for (uint32_t k : unmapped)
        expected.insert({markers[k], true, false});
    childCheck(after.complete() && minus(after.clusters, before.clusters) == expected &&
                   minus(before.clusters, after.clusters).empty(),
               std::string(c.name) + ": after unmapping, new:\n" + show(minus(after.clusters, before.clusters)) +
                   "gone:\n" + show(minus(before.clusters, after.clusters)));
    childCheck(after.listing.find(" alloc in fs not alloc in clt : timestamp ") != std::string::npos &&
                   after.listing.find(" | freed\n") != std::string::npos,
               std::string(c.name) + ": the line names the reclaim\n" + after.listing);

    // Deleted by the host: the file system gives the clusters up, the map
    // still holds those not unmapped.
    const std::string copy = dir + "/before.img";
    // A copy that keeps the image's holes: tmpfs holds only what is written.
    childCheck(ok(run("cp --sparse=always '" + host.image() + "' '" + copy + "'")), "the host's copy kept");
    const std::string deleted = host.deleteMarker();
    childCheck(deleted.empty(), std::string(c.name) + ": marker deleted: " + deleted);
    writeImage(host.image(), copy, {}, nullptr);
    const CheckOutput gone = clusterCheck("clustercheck 0 0");
    childCheck(gone.complete(), std::string(c.name) + ": the check after the deletion completes");
    for (const auto& m : markers) {
        const bool wasUnmapped = unmapped.count(m.first) != 0;
        childCheck(gone.clusters.count({m.second, false, true}) == (wasUnmapped ? 0u : 1u) &&
                       gone.clusters.count({m.second, true, false}) == 0,
                   std::string(c.name) + ": marker cluster " + std::to_string(m.first) + " after the deletion\n" +
                       gone.listing);
    }
    std::_Exit(0);
}

class ClusterCheckTest : public mapwrite::MapWriteTest
{
protected:
    ClusterCheckTest() : MapWriteTest("ccheck") {}

    // Why the case cannot run here, "" when it can.
    static std::string missing(Volume kind)
    {
        switch (kind) {
        case Volume::Ext3:
            return testsupport::missingProgram({"mkfs.ext3", "debugfs", "sgdisk"});
        case Volume::Fat32:
            return testsupport::missingProgram({"mkfs.vfat", "mcopy", "mdel", "sfdisk"});
        case Volume::Ntfs:
            return testsupport::missingProgram({"mkntfs", "ntfscp", "sfdisk"});
        }
        return "";
    }

    // The host's images for one case, under the shared root that TearDown
    // removes: the child, which re-runs the body and leaves by _Exit, makes
    // the same folder and leaves nothing behind of its own.
    std::string hostDir(const char* name) const
    {
        const std::string dir = m_root + "/host-" + name;
        std::filesystem::create_directories(dir);
        return dir;
    }
};

TEST_F(ClusterCheckTest, ListsExactlyTheClustersOnWhichTheVolumeAndTheMapDisagree)
{
    for (const VolumeCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string why = missing(c.kind);
        if (!why.empty()) {
            std::cout << c.name << " skipped: " << why << " missing\n";
            continue;
        }
        const std::string dir = hostDir(c.name);
        EXPECT_EXIT(volumeChild(c, dir), ::testing::ExitedWithCode(0), "");
        std::filesystem::remove_all(dir);
    }
}

// ---- the words, the diagnostics, and a map that is not loaded ----

void consoleChild(const std::string& dir)
{
    HostImage host(kSmallExt3, dir);
    const std::string made = host.make();
    childCheck(made.empty(), "image made: " + made);
    bootWithLun(lunBytes(kSmallExt3));
    writeImage(host.image(), "", host.marker(), nullptr);
    loadModels(kSmallExt3);

    const std::string usage = "clustercheck <lun> <partition>\n";
    const struct
    {
        const char* line;
        bool runs;
    } cases[] = {
        {"clustercheck", false},
        {"clustercheck 0", false},
        {"clustercheck 0 0 0", false},
        {"clustercheck 16 0", false},
        {"clustercheck 1 0", false},   // a LUN never made
        {"clustercheck 0 1", false},   // a partition without a volume
        {"clustercheck 0 2", false},   // past the partitions
        {"clustercheck x 0", false},
        {"clustercheck 0 -1", false},
        {"clustercheck 0x0 0", true},  // hexadecimal
        {"clustercheck 00 0", true},   // octal
    };
    for (const auto& c : cases) {
        const CheckOutput o = clusterCheck(c.line);
        childCheck(c.runs ? o.complete() && o.console.find(usage) == std::string::npos : o.console == usage,
                   std::string(c.line) + ":\n" + o.console);
        if (!c.runs)
            childCheck(o.listing.find("bitmap") == std::string::npos && o.listing.find("% done") == std::string::npos,
                       std::string(c.line) + ": nothing checked");
    }

    // A volume known without its allocation map (an NTFS boot sector whose
    // $Bitmap record was never seen): nothing to compare, and no fault.
    Fs::GetInstance()->AddNtfsPartitionBootSector(0, 1, fixtures::ntfs());
    const CheckOutput noMap = clusterCheck("clustercheck 0 1");
    childCheck(noMap.console == "this volume has no allocation map to check\n", "no map:\n" + noMap.console);

    // The check gives the task's priority and the container's lock back.
    int priority = 0;
    taskPriorityGet(taskIdSelf(), &priority);
    (void)clusterCheck("clustercheck 0 0");
    int after = 0;
    taskPriorityGet(taskIdSelf(), &after);
    childCheck(after == priority, "the priority given back");
    {
        IOTracker iot(IOTracker::RW);
        childCheck(AbubContainer::GetInstance()->LockExtending(iot) == StatusCode::Success, "the lock given back");
        AbubContainer::GetInstance()->LockReleaseExtending();
        iot.commit();
    }

    // A LUN deletion under way holds its own lock while it takes the
    // container's under the lookup table's: the check waits for it before it
    // holds the container, which the deletion then gets.
    {
        ExtendingLockObject& deletion = LunDelete::GetInstance()->eLunDelCtrlLock;
        deletion.LockExclusive();
        std::atomic<bool> done{false};
        std::string words;
        testing::internal::CaptureStdout();
        std::thread check([&] {
            testsupport::runConsoleLine("clustercheck 0 0", &words);
            done = true;
        });
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (deletion.waiterCount() == 0 && !done && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool waited = !done && deletion.waiterCount() != 0;
        bool containerFree = false;
        if (waited) {
            IOTracker iot(IOTracker::RW);
            containerFree = AbubContainer::GetInstance()->LockExtending(iot) == StatusCode::Success;
            if (containerFree)
                AbubContainer::GetInstance()->LockReleaseExtending();
            iot.commit();
        }
        deletion.LockRelease();
        check.join();
        std::cout.flush();
        (void)testing::internal::GetCapturedStdout();
        childCheck(waited && containerFree, "the check waits for the deletion before it holds the container");
        childCheck(words.find("clustercheck complete\n") != std::string::npos, "the check after the deletion\n" + words);
    }

    // "cs": the header, then the nine sections in order, each under a rule.
    std::string diags;
    testsupport::runConsoleLine("cs", &diags);
    const std::string rule(44, '-');
    const char* const sections[] = {
        "showing all partition tables\n", "showing all filesystems\n", "showing FLTs for all active LUNs\n",
        "showing all current ABUBs\n",    "showing DSTs for all active LUNs\n", "displaying AST:\n",
        "showing current scavenger status:\n", "AlignmentManager diags:\n", "Dumping OnDiskIndex record --\n",
    };
    const std::string header = "These are the diags for the ClusterScavenger\n";
    childCheck(diags.rfind(header, 0) == 0, "the header first\n" + diags);
    size_t at = header.size();
    for (const char* s : sections) {
        const size_t found = diags.find(rule + "\n" + s, at);
        childCheck(found != std::string::npos, std::string("in order: ") + s + "\n" + diags.substr(at));
        at = found + rule.size() + 1;
    }
    childCheck(diags.find("Lun 0\n", diags.find(sections[4])) < diags.find(sections[5]), "LUN 0's table shown");

    // The map and the scavenger taken down as an unload does: the diagnostics
    // still print every section, and the check finds no LUN.
    childCheck(cs().UnloadDiskPack() == StatusCode::Success && cattest::catm().UnloadDiskPack() == StatusCode::Success,
               "the map unloaded");
    std::ostringstream unloaded;
    ClusterScavengerDiags(unloaded);
    childCheck(unloaded.str().find("showing DSTs for all active LUNs\ndone\n") != std::string::npos &&
                   unloaded.str().find(sections[8]) != std::string::npos,
               "diagnostics without the map\n" + unloaded.str());
    childCheck(clusterCheck("clustercheck 0 0").console == usage, "no check without the map");
    std::_Exit(0);
}

TEST_F(ClusterCheckTest, TheWordsTheDiagnosticsAndAMapNotLoaded)
{
    const std::string why = missing(Volume::Ext3);
    if (!why.empty())
        GTEST_SKIP() << why << " missing";
    EXPECT_EXIT(consoleChild(hostDir("console")), ::testing::ExitedWithCode(0), "");
}

// ---- the Ext2/3 finder on its own ----

TEST(Ext2SparseInitFinderTest, NamesEachGroupOnceAndAnswersOnlyForReservedBlocksOfCopies)
{
    // 4 KiB blocks, 32768 a group, 40 groups: one descriptor block, 256
    // reserved ones; copies in groups 0, 1, 3, 5, 7, 9, 25 and 27.
    const Ext2SuperBlock sb = [] {
        Ext2SuperBlock s;
        std::memset(s.bytes, 0, sizeof s.bytes);
        auto put = [&s](unsigned at, uint32_t v, unsigned n) {
            for (unsigned i = 0; i < n; ++i)
                s.bytes[at + i] = uint8_t(v >> (8 * i));
        };
        put(4, 40 * 32768, 4);
        put(24, 2, 4);       // 1024 << 2
        put(32, 32768, 4);
        put(206, 256, 2);
        put(56, 0xEF53, 2);
        return s;
    }();
    const uint64_t volume = 1000;
    const std::vector<uint32_t> copies = {0, 1, 3, 5, 7, 9, 25, 27};
    // The descriptors as the host wrote them: each group's bitmap behind its copy, if any.
    const Ext2BitmapLocator locator(0, volume, sb, [&](uint32_t, uint64_t lba, uint8_t* data, uint32_t bytes) {
        std::memset(data, 0, bytes);
        const uint64_t first = (lba - volume - 8) * 16;  // descriptors of 32 bytes from block 1
        for (uint32_t d = 0; d < bytes / 32; ++d) {
            const uint64_t g = first + d;
            if (g >= 40)
                break;
            const bool copy = std::find(copies.begin(), copies.end(), g) != copies.end();
            const uint32_t bitmap = uint32_t(g * 32768 + (copy ? 258 : 0));
            for (unsigned i = 0; i < 4; ++i)
                data[32 * d + i] = uint8_t(bitmap >> (8 * i));
        }
        return StatusCode::Success;
    });
    ASSERT_EQ(locator.GetBackupGroups(), copies);
    Ext2SparseInitFinder finder(&sb, &locator);
    Ext2SparseInitFinder::forgetReportedGroupForTest();
    auto at = [&](uint64_t group, uint64_t block) { return volume + 8 * (group * 32768 + block); };
    const struct
    {
        uint64_t group, block;
        bool expected;
    } cases[] = {
        {1, 0, false},      // the superblock copy
        {1, 1, true},       // the descriptor block
        {1, 2, true},       // reserved descriptor blocks
        {1, 257, true},
        {1, 258, true},     // the bitmap behind them
        {1, 259, false},
        {2, 5, false},      // a group without a copy
        {3, 100, true},
        {3, 101, true},
        {27, 2, true},
    };
    testing::internal::CaptureStdout();
    for (const auto& c : cases)
        EXPECT_EQ(finder.IsSparseInitExpected(at(c.group, c.block)), c.expected) << c.group << ":" << c.block;
    // Below the volume: nothing.
    EXPECT_FALSE(finder.IsSparseInitExpected(volume - 8));
    std::cout.flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " block group 1 has some expected sparse initialisation\n"
              " block group 3 has some expected sparse initialisation\n"
              " block group 27 has some expected sparse initialisation\n");
    EXPECT_EQ(Ext2SparseInitFinder::lastReportedGroup(), 27u);
    EXPECT_FALSE(SparseInitFinder().IsSparseInitExpected(at(1, 2)));
}

// Blocks of 16 KiB hold two map clusters each: the second lies inside a block.
TEST(Ext2SparseInitFinderTest, AClusterInsideALargeBlockIsNoFault)
{
    Ext2SuperBlock sb;
    std::memset(sb.bytes, 0, sizeof sb.bytes);
    sb.bytes[4] = 0x00;
    sb.bytes[5] = 0x40;  // 16384 blocks
    sb.bytes[24] = 4;    // 1024 << 4
    sb.bytes[32] = 0x00;
    sb.bytes[33] = 0x20;  // 8192 a group
    sb.bytes[56] = 0x53;
    sb.bytes[57] = 0xEF;
    const Ext2BitmapLocator locator(0, 0, sb, [](uint32_t, uint64_t, uint8_t* data, uint32_t bytes) {
        std::memset(data, 0, bytes);
        return StatusCode::Success;
    });
    Ext2SparseInitFinder finder(&sb, &locator);
    for (uint64_t lba : {32 * 100 + 0ull, 32 * 100 + 8ull, 32 * 100 + 16ull, 32 * 100 + 24ull})
        EXPECT_FALSE(finder.IsSparseInitExpected(lba)) << lba;
}

}  // namespace
