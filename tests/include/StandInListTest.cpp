// The firmware's stand-ins, each marked by a line "// Stand-in: NAME" where
// it stands, against the list below of what is still to replace them. A
// stand-in that is not listed fails, and so does a listed one whose mark is
// gone: a stand-in leaves in the change that brings its real counterpart.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One line each: the stand-in, and the work that replaces it.
const std::map<std::string, std::string> kStandIns = {
    {"reclaim/ClusterScavenger", "the cluster scavenger"},
    {"HAManager::pageNotBuilt", "the slot, LUN, option and setting pages of the management server"},
    {"HAManager::systemOperation", "the management system operations"},
};

// The firmware's folders; sim/ is the platform stand-in by design.
const char* const kFirmwareFolders[] = {"buffers", "cat",     "disk", "host", "hostfs", "include", "mgmt",
                                        "pack",    "platform", "reclaim", "system", "util",   "zone"};

constexpr const char* kMark = "// Stand-in: ";

struct Mark
{
    std::string name;
    std::string where;  // file:line
};

// The marks of one source text; a mark names its stand-in up to the line's end.
std::vector<Mark> marksIn(std::istream& in, const std::string& file)
{
    std::vector<Mark> marks;
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n) {
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line.compare(first, std::string(kMark).size(), kMark) != 0)
            continue;
        std::string name = line.substr(first + std::string(kMark).size());
        while (!name.empty() && (name.back() == ' ' || name.back() == '\r'))
            name.pop_back();
        marks.push_back({name, file + ":" + std::to_string(n)});
    }
    return marks;
}

// What is wrong between the marks found and the list: one line per fault.
std::vector<std::string> faults(const std::vector<Mark>& marks, const std::map<std::string, std::string>& listed)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const Mark& m : marks) {
        if (listed.count(m.name) == 0)
            out.push_back(m.where + ": stand-in " + m.name + " is not listed");
        seen.insert(m.name);
    }
    for (const auto& [name, area] : listed)
        if (seen.count(name) == 0)
            out.push_back("listed stand-in " + name + " (" + area + ") is marked nowhere: drop its line");
    return out;
}

std::vector<Mark> treeMarks()
{
    const fs::path root = OVU_SOURCE_ROOT;
    std::vector<Mark> marks;
    for (const char* folder : kFirmwareFolders) {
        const fs::path dir = root / folder;
        EXPECT_TRUE(fs::is_directory(dir)) << "no folder " << dir;
        if (!fs::is_directory(dir))
            continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp"))
                continue;
            std::ifstream in(entry.path());
            for (Mark& m : marksIn(in, fs::relative(entry.path(), root).string()))
                marks.push_back(std::move(m));
        }
    }
    return marks;
}

}  // namespace

TEST(StandInList, EveryMarkedStandInIsListedAndEveryListedOneMarked)
{
    std::ostringstream report;
    for (const std::string& f : faults(treeMarks(), kStandIns))
        report << f << "\n";
    EXPECT_TRUE(report.str().empty()) << report.str();
}

// The check itself: an unlisted mark and a listed name marked nowhere are
// both found, an indented mark counts, and a mention of the word does not.
TEST(StandInList, TheCheckFindsBothFaults)
{
    std::istringstream text("int a;\n"
                            "    // Stand-in: foo/Listed\n"
                            "// Stand-in: foo/Unlisted  \n"
                            "// a stand-in: foo/Prose\n"
                            "x = 1; // Stand-in: foo/Trailing\n");
    const std::vector<Mark> marks = marksIn(text, "foo/Bar.cpp");
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].name, "foo/Listed");
    EXPECT_EQ(marks[0].where, "foo/Bar.cpp:2");
    EXPECT_EQ(marks[1].name, "foo/Unlisted");

    const std::vector<std::string> found =
        faults(marks, {{"foo/Listed", "listed work"}, {"foo/Gone", "replaced already"}});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], "foo/Bar.cpp:3: stand-in foo/Unlisted is not listed");
    EXPECT_EQ(found[1], "listed stand-in foo/Gone (replaced already) is marked nowhere: drop its line");
}
