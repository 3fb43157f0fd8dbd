// The layer order of the source tree, as cmake/layers.txt gives it: a file
// includes headers of its own layer and lower ones, and a higher layer's header
// only where the list allows it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Filled by parseRules and then only read. The order of layers carries the meaning: a layer's
// position is its rank.
struct LayerRules
{
    std::vector<std::string> layers;   // lowest first
    // Kept apart from layers because it has no rank; includes to or from it across folders need an
    // allow entry.
    std::string standin;
    std::map<std::string, std::vector<std::string>> allow;   // header -> layers or files
};

// Reads the list line by line and stops at the first line it can't take, with the reason in error.
// After a false return, rules may be partly filled.
bool parseRules(std::istream& in, LayerRules& rules, std::string& error)
{
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Cuts off a comment; without a '#', find gives npos and substr keeps the whole line. A
        // line left blank has no keyword and is skipped.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string keyword, word;
        if (!(words >> keyword))
            continue;
        std::vector<std::string> rest;
        while (words >> word)
            rest.push_back(word);
        const std::string where = "line " + std::to_string(number) + ": ";
        // A second layers line fails the empty() test and falls through to the error, and so does
        // a second standin line.
        if (keyword == "layers" && rules.layers.empty() && !rest.empty()) {
            rules.layers = rest;
        } else if (keyword == "standin" && rules.standin.empty() && rest.size() == 1) {
            rules.standin = rest[0];
        } else if (keyword == "allow" && rest.size() >= 2) {
            // Several allow lines for one header add up, as the names are appended to those
            // already there.
            std::vector<std::string>& who = rules.allow[rest[0]];
            who.insert(who.end(), rest.begin() + 1, rest.end());
        } else {
            error = where + "expected 'layers NAME...', 'standin NAME' or 'allow HEADER WHO...'";
            return false;
        }
    }
    if (rules.layers.empty() || rules.standin.empty()) {
        error = "the list needs a layers line and a standin line";
        return false;
    }
    // Checked after the last line, so an allow line may stand before the layers line. A name with
    // a dot counts as a file; whether that file exists is not asked here.
    for (const auto& [header, who] : rules.allow)
        for (const std::string& w : who)
            if (std::find(rules.layers.begin(), rules.layers.end(), w) == rules.layers.end() &&
                w.find('.') == std::string::npos) {
                error = "allow " + header + ": '" + w + "' is neither a layer nor a file";
                return false;
            }
    return true;
}

// The header of a line `#include "HEADER"`; empty for any other line.
std::string includedHeader(const std::string& line)
{
    // Steps over blanks before the '#', after it and after the word, so `  # include
    // "util/Trace.h"` gives util/Trace.h. A name in angle brackets fails the quote test and gives
    // an empty string, as does a line with no closing quote.
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#')
        return {};
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0)
        return {};
    i = line.find_first_not_of(" \t", i + 7);
    if (i == std::string::npos || line[i] != '"')
        return {};
    const size_t end = line.find('"', i + 1);
    return end == std::string::npos ? std::string() : line.substr(i + 1, end - i - 1);
}

// The slash is required right after the folder's name, so system2/A.h is not under system. The
// size test comes first and keeps that index inside the path.
bool under(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The longest layer folder the path lies in; empty when none.
std::string layerOf(const LayerRules& rules, const std::string& path)
{
    // Layers may nest: system/scheduler/Sched.cpp lies under both system and system/scheduler, and
    // the longer one wins whatever their order in the list.
    std::string best;
    for (const std::string& l : rules.layers)
        if (under(path, l) && l.size() > best.size())
            best = l;
    if (best.empty() && under(path, rules.standin))
        best = rules.standin;
    return best;
}

// Empty when `file` may include `header`, else why not.
std::string verdict(const LayerRules& rules, const std::string& file, const std::string& header)
{
    const std::string from = layerOf(rules, file);
    const std::string to = layerOf(rules, header);
    if (from.empty())
        return {};   // tests, tools, benchmarks
    // Comes after the test of the including file, so a test may include a header that lies in no
    // layer, while a file of a layer may not.
    if (to.empty())
        return header + " lies in no layer";
    auto rank = [&](const std::string& l) {
        return std::find(rules.layers.begin(), rules.layers.end(), l) - rules.layers.begin();
    };
    if (from == to)
        return {};
    if (from != rules.standin && to != rules.standin && rank(to) < rank(from))
        return {};
    // The last way to be accepted: an entry for this very header that names either the including
    // file or its whole layer.
    auto it = rules.allow.find(header);
    if (it != rules.allow.end() && std::find_if(it->second.begin(), it->second.end(), [&](const std::string& w) {
                                       return w == from || w == file;
                                   }) != it->second.end())
        return {};
    // Nothing allowed the include, so what is left is to choose the wording; Verdicts looks for
    // parts of these texts.
    if (from == rules.standin)
        return "the platform stand-in includes the firmware's " + header;
    if (to == rules.standin)
        return header + " is not a platform interface for " + from;
    return header + " is of " + to + ", above " + from + ", and not an interface allowed to it";
}

const fs::path kSource = OVU_SOURCE_ROOT;

LayerRules realRules()
{
    LayerRules rules;
    std::ifstream in(kSource / "cmake" / "layers.txt");
    std::string error;
    // EXPECT and not ASSERT, because a function that returns a value can't use the ASSERT forms.
    // The callers get the rules even when reading failed.
    EXPECT_TRUE(in.good()) << "no cmake/layers.txt under " << kSource;
    EXPECT_TRUE(parseRules(in, rules, error)) << error;
    return rules;
}

TEST(LayerOrder, TheSourceTreeKeepsTheOrder)
{
    const LayerRules rules = realRules();
    // Ends the test here if the list could not be read, as there would be no layers to search.
    ASSERT_FALSE(rules.layers.empty());
    for (const auto& [header, who] : rules.allow) {
        EXPECT_TRUE(fs::exists(kSource / header)) << "cmake/layers.txt allows " << header << ", which does not exist";
        for (const std::string& w : who) {
            const bool isFile = w.find('.') != std::string::npos;
            EXPECT_TRUE(!isFile || fs::exists(kSource / w)) << "cmake/layers.txt names " << w << ", which does not exist";
        }
    }

    std::vector<std::string> folders = rules.layers;
    folders.push_back(rules.standin);
    std::vector<std::string> faults;
    size_t files = 0;
    for (const std::string& folder : folders) {
        // A layer named in the list may have no folder yet.
        if (!fs::is_directory(kSource / folder))
            continue;
        for (const auto& entry : fs::recursive_directory_iterator(kSource / folder)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp"))
                continue;
            const std::string file = entry.path().lexically_relative(kSource).generic_string();
            // The walk goes into sub-folders, so a file of system/scheduler also turns up under
            // system. Skipping it there keeps it from being counted and reported twice.
            if (layerOf(rules, file) != folder)
                continue;   // a sub-folder that is a layer of its own is seen there
            ++files;
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                const std::string header = includedHeader(line);
                // An empty result means that the line is no quoted include or that the include is
                // allowed.
                const std::string why = header.empty() ? std::string() : verdict(rules, file, header);
                if (!why.empty())
                    faults.push_back(file + ":" + std::to_string(number) + ": " + why);
            }
        }
    }
    // Without this, a wrong source root would find no files, hence no faults, and the test would
    // pass.
    EXPECT_GT(files, 100u) << "the tree was not found where the build says it is";
    // The faults are gathered and shown together, so one run lists each offending line.
    std::string all;
    for (const std::string& f : faults)
        all += f + "\n";
    EXPECT_TRUE(faults.empty()) << "includes against the layer order (cmake/layers.txt):\n" << all;
}

TEST(LayerOrder, Verdicts)
{
    const LayerRules rules = realRules();
    // fault is a part of the expected reason, or null where the include is allowed. Only the path
    // texts count in a verdict, so the files need not exist.
    struct Case { const char* file; const char* header; const char* fault; };
    const Case cases[] = {
        {"disk/DiskQueue.cpp", "util/Trace.h", nullptr},                // lower
        {"disk/DiskQueue.cpp", "disk/DiskQueue.h", nullptr},            // own layer
        {"util/ErrorInjection/ErrorInjection.cpp", "util/Assert.h", nullptr},
        {"cat/catlookuptable/CATLookupTable.cpp", "cat/CATManager.h", nullptr},
        {"buffers/DataStore.cpp", "system/scheduler/Sched.h", nullptr},
        {"system/SystemManager.cpp", "system/scheduler/Sched.h", nullptr},
        {"system/scheduler/Sched.cpp", "system/SystemManager.h", "above system/scheduler"},
        {"util/IOTracker.cpp", "pack/J2Manager.h", nullptr},             // allowed interface
        {"disk/DiskManager.cpp", "pack/DiskPackManager.h", nullptr},
        {"disk/DiskManager.cpp", "system/SystemManager.h", "above disk"},
        {"buffers/CacheRangeTracker.cpp", "cat/CATManager.h", nullptr},
        {"disk/DiskQueue.cpp", "cat/CATManager.h", "above disk"},       // allowed to others only
        {"disk/DiskQueue.cpp", "zone/ZoneManager.h", "above disk"},
        {"include/ObjectPool.h", "util/Assert.h", "above include"},
        {"util/Trace.cpp", "mgmt/Other.h", "above util"},
        {"buffers/XOREngine.h", "sim/XorEngine.h", nullptr},
        {"disk/targetDrive.h", "sim/platform.h", nullptr},
        {"disk/DiskQueue.cpp", "sim/SimControl.h", "not a platform interface"},
        {"system/main.cpp", "sim/SimControl.h", nullptr},
        {"system/SystemManager.cpp", "sim/SimControl.h", "not a platform interface"},
        {"sim/SataDriver.cpp", "sim/SataDefs.h", nullptr},
        {"sim/SataDriver.cpp", "util/Trace.h", "stand-in includes the firmware"},
        {"disk/DiskQueue.cpp", "support/SimRoot.h", "lies in no layer"},
        {"tests/disk/DiskQueueTest.cpp", "sim/SimControl.h", nullptr},
    };
    for (const Case& c : cases) {
        // Adds the pair to any failure message, as the checks below are the same lines for all
        // cases.
        SCOPED_TRACE(std::string(c.file) + " -> " + c.header);
        const std::string why = verdict(rules, c.file, c.header);
        if (c.fault)
            EXPECT_NE(why.find(c.fault), std::string::npos) << why;
        else
            EXPECT_EQ(why, "");
    }
}

TEST(LayerOrder, ABadListIsRefused)
{
    // Each text breaks one rule. The third has a header but no one after it, the fourth names c,
    // which is no layer and has no dot, and the last uses an unknown keyword.
    const char* const texts[] = {
        "standin sim\n",                                            // no layers
        "layers a b\n",                                             // no stand-in
        "layers a b\nstandin sim\nallow a/x.h\n",                   // nobody allowed
        "layers a b\nstandin sim\nallow b/x.h c\n",                 // no such layer
        "layers a b\nstandin sim\npermit b/x.h a\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::istringstream in(text);
        // New for each text, since parseRules adds to what it is given and would refuse a second
        // layers line.
        LayerRules rules;
        std::string error;
        EXPECT_FALSE(parseRules(in, rules, error));
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
