/*
 * Tests ovuctl and the control socket behind it, from splitting a command line into words up to
 * what happens to the disks. ovuctl() runs ovuctlMain in this process, and the command works on
 * the disk files or in the running array, depending on whether ovu runs on that root. rawConnect()
 * and rawExchange() speak to the socket directly, which allows broken, slow and foreign clients.
 * The fixture supplies a running array with its root; tests that need another one make temporary
 * roots. Some tests change the umask, file modes or the served root, and put them back for those
 * that follow.
 */
#include "sim/SataTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <vector>

#include "sim/ControlClient.h"
#include "sim/ControlProtocol.h"
#include "sim/ControlServer.h"
#include "sim/Nvram.h"
#include "sim/SimDisks.h"
#include "sim/platform.h"

using satatest::LowBuffer;

namespace {

constexpr uint64_t MiB = 1 << 20;
// The end of a whole `slots` reply of a running array without firmware, whose panel is dark.
constexpr const char* kSlotsEnd = "slot 4  empty\n        panel off: empty\n"
                                  "array   power LED off: standby (the disks are spun down); capacity meter dark\nok\n";

// Outcome of one ovuctl run. Output and error text are kept apart, because the tests also check on
// which stream a message appears.
struct CtlRun
{
    int rc;
    std::string out, err;
};

// args is a copy that lives until the function returns, so the pointers argv takes from its
// strings stay valid while ovuctlMain runs.
CtlRun ovuctl(std::vector<std::string> args)
{
    std::vector<const char*> argv{"ovuctl"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    std::ostringstream out, err;
    int rc = ovuctlMain(int(argv.size()), argv.data(), out, err);
    return {rc, out.str(), err.str()};
}

TEST(SataControlParse, Sizes)
{
    // error is a fragment of the expected message, or null for a size that must parse.
    struct Case { const char* text; uint64_t bytes; const char* error; };
    // A size must be a whole number of 512-byte sectors above zero, hence the refusal of 100 and
    // 1000. 131072T is 2^17 times 2^40 bytes, which makes 2^48 sectors. Overflow shows in two
    // ways: 99999999999999999999 does not fit into 64 bits and is a bad size, while
    // 18446744073709551615K fits until its suffix is applied and is reported as too large.
    const Case cases[] = {
        {"512", 512, nullptr},
        {"4096", 4096, nullptr},
        {"1K", 1024, nullptr},
        {"1k", 1024, nullptr},
        {"64M", 64 * MiB, nullptr},
        {"2G", uint64_t(2) << 30, nullptr},
        {"3T", uint64_t(3) << 40, nullptr},
        {"131072T", uint64_t(1) << 57, nullptr},   // 2^48 sectors: the largest
        {"131073T", 0, "larger than the largest"},
        {"0", 0, "not a whole number"},
        {"100", 0, "not a whole number"},
        {"1000", 0, "not a whole number"},
        {"", 0, "bad size"},
        {"K", 0, "bad size"},
        {"1X", 0, "bad size"},
        {"-1G", 0, "bad size"},
        {"1.5G", 0, "bad size"},
        {"1 G", 0, "bad size"},
        {"99999999999999999999", 0, "bad size"},
        {"18446744073709551615K", 0, "larger than the largest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t bytes = 0;
        std::string error;
        bool ok = controlParseSize(c.text, bytes, error);
        EXPECT_EQ(ok, c.error == nullptr) << error;
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST(SataControlParse, CommandsAndTheirErrors)
{
    struct Case { const char* line; const char* error; };
    // A range is judged by its end as well: lba 281474976710655 is sector 2^48 - 1, the last one
    // possible, so two sectors from there are refused. disk pull 5 is a proper number and fails as
    // a slot, whereas x and the overlong number are bad slots.
    const Case cases[] = {
        {"slots", nullptr},
        {"disk create 4 10G", nullptr},
        {"disk replace 2 8G", nullptr},
        {"disk replace 2", "usage: disk replace"},
        {"disk replace 2 8Q", "bad size"},
        {"disk pull 0", nullptr},
        {"disk insert 3", nullptr},
        {"disk fail 1 clear", nullptr},
        {"disk fail 1 dead", nullptr},
        {"disk fail 1 result 2 op read lba 10 4 times 3", nullptr},
        {"disk fail 1 result 7", nullptr},
        {"disk fail 1 delay 50ms op flush always", nullptr},
        {"disk fail 1 corrupt 100 8 seed 4", nullptr},
        {"slots 1", "takes no arguments"},
        {"bogus", "unknown command"},
        {"disk", "needs a subcommand"},
        {"disk eject 1", "unknown disk subcommand"},
        {"disk pull", "needs a SLOT"},
        {"disk pull 5", "no such slot"},
        {"disk pull 99999999999999999999999", "bad slot"},
        {"disk pull x", "bad slot"},
        {"disk pull 1 2", "usage: disk pull"},
        {"disk create 1", "usage: disk create"},
        {"disk create 1 12Q", "bad size"},
        {"disk fail 1", "needs a fault"},
        {"disk fail 1 melt", "unknown fault"},
        {"disk fail 1 dead now", "unexpected"},
        {"disk fail 1 result", "missing CODE"},
        {"disk fail 1 result 0", "is success"},
        {"disk fail 1 result 256", "larger than 255"},
        {"disk fail 1 result 2 op teleport", "unknown operation"},
        {"disk fail 1 result 2 op", "missing operation"},
        {"disk fail 1 result 2 lba 5", "missing COUNT"},
        {"disk fail 1 result 2 lba 5 0", "at least one sector"},
        {"disk fail 1 result 2 lba 281474976710655 2", "larger than"},
        {"disk fail 1 result 2 op flush lba 0 1", "reads and writes only"},
        {"disk fail 1 result 2 times 0", "never fire"},
        {"disk fail 1 result 2 once once", "unexpected"},
        {"disk fail 1 delay 0", "no fault"},
        {"disk fail 1 delay 600001", "larger than"},
        {"disk fail 1 corrupt 0 0", "at least one sector"},
        {"disk fail 1 corrupt 0 1 seed", "missing seed"},
        {"panel", nullptr},
        {"panel svg", nullptr},
        {"panel png", "usage: panel [svg]"},
        {"panel svg 2", "usage: panel [svg]"},
        {"button press", nullptr},
        {"button release", nullptr},
        {"button", "usage: button press|release"},
        {"button hold", "usage: button press|release"},
        {"button press 2", "usage: button press|release"},
        {"clock", nullptr},
        {"clock speed 60", nullptr},
        {"clock speed 0.5", nullptr},
        {"clock speed", "usage: clock [speed FACTOR]"},
        {"clock speed 0", "usage: clock [speed FACTOR]"},
        {"clock speed -2", "usage: clock [speed FACTOR]"},
        {"clock speed 1001", "usage: clock [speed FACTOR]"},
        {"clock speed 6x", "usage: clock [speed FACTOR]"},
        {"clock speed nan", "usage: clock [speed FACTOR]"},
        {"clock fast", "usage: clock [speed FACTOR]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> words;
        std::string error;
        ControlRequest r;
        // When the split refuses a line the parser is not called, and the error compared is that
        // of the split.
        bool ok = controlSplit(c.line, words, error) && controlParseRequest(words, r, error);
        EXPECT_EQ(ok, c.error == nullptr) << error;
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }

    // The table shows which lines are accepted. This part shows that the pieces of one line land
    // in the right fields, and that describeSataFault turns them back into words.
    std::vector<std::string> words;
    std::string error;
    ControlRequest r;
    ASSERT_TRUE(controlSplit("disk fail 2 result 2 op write lba 10 4 times 3", words, error));
    ASSERT_TRUE(controlParseRequest(words, r, error)) << error;
    EXPECT_EQ(r.verb, ControlRequest::Fail);
    EXPECT_EQ(r.slot, 2u);
    EXPECT_EQ(r.fault.kind, SataFault::Result);
    EXPECT_EQ(r.fault.op, uint32_t(SATA_OP_WRITE));
    EXPECT_TRUE(r.fault.hasRange);
    EXPECT_EQ(r.fault.lba, 10u);
    EXPECT_EQ(r.fault.count, 4u);
    // times 3 is stored as the number of firings still to go.
    EXPECT_EQ(r.fault.remaining, 3);
    EXPECT_EQ(describeSataFault(r.fault), "result 2 op write lba 10+4 times 3");

    // These lines fail in the split already: 513 bytes, a control character, seventeen words, and
    // blanks without a word.
    EXPECT_FALSE(controlSplit(std::string(513, 'a'), words, error));
    EXPECT_NE(error.find("longer than 512"), std::string::npos);
    EXPECT_FALSE(controlSplit("disk pull \x01", words, error));
    EXPECT_FALSE(controlSplit("a b c d e f g h i j k l m n o p q", words, error));
    EXPECT_FALSE(controlSplit("   ", words, error));
}

class SataControlTest : public satatest::SataTest
{};

// ovuctl on a root where no ovu runs works on the files.
TEST_F(SataControlTest, OvuctlWorksOnTheFilesWhenOvuIsNotRunning)
{
    // A root apart from the fixture's, since the array is running on that one. In what follows
    // exit code 1 means that a command could not be carried out, and 2 that the command line
    // itself is wrong.
    const std::string root = testsupport::makeTempDir("ovuctl");
    const std::string r = "--root=" + root;
    CtlRun x = ovuctl({r, "disk", "create", "1", "2M"});
    EXPECT_EQ(x.rc, 0) << x.err;
    // The root option works in both spellings. The slot holds the image made by the call before,
    // and a second create must refuse instead of overwriting it.
    x = ovuctl({"--root", root, "disk", "create", "1", "2M"});
    EXPECT_EQ(x.rc, 1);
    EXPECT_NE(x.err.find("already holds a disk image"), std::string::npos) << x.err;
    x = ovuctl({r, "disk", "pull", "1"});
    EXPECT_EQ(x.rc, 0) << x.err;
    x = ovuctl({r, "slots"});
    EXPECT_EQ(x.rc, 0) << x.err;
    // A pulled disk keeps its image and is still listed with its size; 2 MiB in sectors of 512
    // bytes are 4096.
    EXPECT_NE(x.out.find("slot 1  empty (disk pulled)  2.00 MiB (4096 sectors)  model \"OVU SIM DISK 2M\""),
              std::string::npos)
        << x.out;
    EXPECT_NE(x.out.find("slot 0  empty\n"), std::string::npos) << x.out;
    x = ovuctl({r, "disk", "insert", "1"});
    EXPECT_EQ(x.rc, 0) << x.err;
    x = ovuctl({r, "slots"});
    EXPECT_NE(x.out.find("slot 1  present  2.00 MiB"), std::string::npos) << x.out;

    // Pull and insert can be done on the files, but a fault needs the running array, so this fails
    // for want of one.
    x = ovuctl({r, "disk", "fail", "1", "dead"});
    EXPECT_EQ(x.rc, 1);
    EXPECT_NE(x.err.find("ovu is not running"), std::string::npos) << x.err;
    x = ovuctl({r, "disk", "pull", "5"});
    EXPECT_EQ(x.rc, 2);
    EXPECT_NE(x.err.find("no such slot 5"), std::string::npos) << x.err;
    x = ovuctl({r, "disk", "insert", "0"});
    EXPECT_EQ(x.rc, 1);
    EXPECT_NE(x.err.find("no disk image"), std::string::npos) << x.err;
    // Listing a root that does not exist is an error, while creating a disk further down makes the
    // root together with its parent.
    x = ovuctl({"--root", root + "/missing", "slots"});
    EXPECT_EQ(x.rc, 1);
    EXPECT_NE(x.err.find("does not exist"), std::string::npos) << x.err;
    // The first disk of a fresh machine makes the root.
    x = ovuctl({"--root", root + "/fresh/root", "disk", "create", "0", "1M"});
    EXPECT_EQ(x.rc, 0) << x.err;
    x = ovuctl({"--root", root + "/fresh/root", "slots"});
    EXPECT_NE(x.out.find("slot 0  present  1.00 MiB"), std::string::npos) << x.out;
    // A root option without its value, a line without a command and an unknown option are usage
    // errors, with exit code 2.
    x = ovuctl({"--root"});
    EXPECT_EQ(x.rc, 2);
    x = ovuctl({r});
    EXPECT_EQ(x.rc, 2);
    EXPECT_NE(x.err.find("usage: ovuctl"), std::string::npos);
    x = ovuctl({r, "--bogus"});
    EXPECT_EQ(x.rc, 2);
    testsupport::removeTree(root);
}

TEST_F(SataControlTest, OvuctlPullsInsertsAndFailsADiskOfTheRunningArray)
{
    withDisks({{2, MiB}});
    // Empties the queue of hot-plug messages, so that the next one read comes from the commands
    // below.
    drainHotPlug();
    const std::string r = "--root=" + rootPath();

    CtlRun x = ovuctl({r, "disk", "pull", "2"});
    ASSERT_EQ(x.rc, 0) << x.err;
    SataHotPlugMessage m{};
    ASSERT_TRUE(nextHotPlug(m));
    EXPECT_EQ(m.eventCode, SATA_HP_DISK_REMOVED);
    EXPECT_EQ(m.driveId, 2u);
    DriveCommandBlock b{};
    // The drive has to agree with the message: its presence value is 0 after the pull and 1 after
    // the insertion.
    EXPECT_EQ(simple(2, SATA_OP_PRESENCE, &b), SATA_OK);
    EXPECT_EQ(b.value, 0u);
    x = ovuctl({r, "slots"});
    EXPECT_NE(x.out.find("slot 2  empty (disk pulled)"), std::string::npos) << x.out;

    x = ovuctl({r, "disk", "insert", "2"});
    ASSERT_EQ(x.rc, 0) << x.err;
    ASSERT_TRUE(nextHotPlug(m));
    EXPECT_EQ(m.eventCode, SATA_HP_DISK_INSERTED);
    EXPECT_EQ(simple(2, SATA_OP_PRESENCE, &b), SATA_OK);
    EXPECT_EQ(b.value, 1u);

    // The fault is set to fire once, so the first read below gets the media error and the second
    // one succeeds.
    x = ovuctl({r, "disk", "fail", "2", "result", "2", "op", "read", "once"});
    ASSERT_EQ(x.rc, 0) << x.err;
    x = ovuctl({r, "slots"});
    EXPECT_NE(x.out.find("fault result 2 op read once"), std::string::npos) << x.out;
    LowBuffer buf(512);
    EXPECT_EQ(transfer(2, SATA_OP_READ, 0, {{1, buf.addr()}}), SATA_MEDIA_ERROR);
    EXPECT_EQ(transfer(2, SATA_OP_READ, 0, {{1, buf.addr()}}), SATA_OK);

    // A new disk in a running array is an insertion too.
    x = ovuctl({r, "disk", "create", "0", "1M"});
    ASSERT_EQ(x.rc, 0) << x.err;
    ASSERT_TRUE(nextHotPlug(m));
    EXPECT_EQ(m.eventCode, SATA_HP_DISK_INSERTED);
    EXPECT_EQ(m.driveId, 0u);

    // The command is well formed but slot 4 is empty, so the exit code is 1 and not 2.
    x = ovuctl({r, "disk", "pull", "4"});
    EXPECT_EQ(x.rc, 1);
    EXPECT_NE(x.err.find("slot 4 holds no disk"), std::string::npos) << x.err;
    // The disk has 1 MiB, or 2048 sectors, and the range from 2040 to 2139 runs past its end.
    x = ovuctl({r, "disk", "fail", "2", "corrupt", "2040", "100"});
    EXPECT_EQ(x.rc, 1);
    EXPECT_NE(x.err.find("beyond the disk"), std::string::npos) << x.err;
}

// The images of a root's disks folder whose names say they were replaced.
std::vector<std::filesystem::path> replacedFiles(const std::string& root)
{
    // Sorted because directory_iterator promises no order. For the two files of one replacement
    // this puts .id before .img, and the caller relies on that.
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(root + "/disks"))
        if (e.path().filename().string().rfind("replaced-slot", 0) == 0)
            found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
}

// A pulled disk's replacement, on the files or in the running array: the old
// image and its identity kept under a name that says so, a new blank disk in
// the slot; a disk still in its slot is refused.
TEST_F(SataControlTest, OvuctlReplacesAPulledDiskAndKeepsTheOldImage)
{
    // The same steps run first on plain files and then through the running array. Hot-plug
    // messages are looked for in the second round alone, hence the branches on live.
    for (bool live : {false, true}) {
        SCOPED_TRACE(live ? "running array" : "files only");
        const std::string root = live ? rootPath() : testsupport::makeTempDir("ovuctl-replace");
        const std::string r = "--root=" + root;
        if (live) {
            withDisks({{2, MiB}});
            drainHotPlug();
        } else {
            ASSERT_EQ(ovuctl({r, "disk", "create", "2", "1M"}).rc, 0);
        }
        CtlRun x = ovuctl({r, "disk", "replace", "2", "2M"});
        EXPECT_EQ(x.rc, 1);
        EXPECT_NE(x.err.find("the disk of slot 2 is in its slot: pull it first (disk pull 2)"), std::string::npos)
            << x.err;
        ASSERT_EQ(ovuctl({r, "disk", "pull", "2"}).rc, 0);
        SataHotPlugMessage m{};
        if (live) {
            // The removal has to be read here. Left in the queue, it would be returned further
            // down in place of the insertion.
            ASSERT_TRUE(nextHotPlug(m));
            EXPECT_EQ(m.eventCode, SATA_HP_DISK_REMOVED);
        }
        x = ovuctl({r, "disk", "replace", "2", "2M"});
        ASSERT_EQ(x.rc, 0) << x.err;
        const std::vector<std::filesystem::path> kept = replacedFiles(root);
        ASSERT_EQ(kept.size(), 2u) << x.out;
        EXPECT_EQ(kept[0].extension(), ".id");
        EXPECT_EQ(kept[1].extension(), ".img");
        // The old disk has 1 MiB and the new one 2 MiB, so the size tells that the image kept is
        // the old one.
        EXPECT_EQ(std::filesystem::file_size(kept[1]), MiB);
        EXPECT_NE(x.out.find("slot 2: the old disk's image is kept as " + kept[1].string() + "\n"), std::string::npos)
            << x.out;
        EXPECT_NE(x.out.find("slot 2: a new blank disk of 2.00 MiB is in the slot\n"), std::string::npos) << x.out;
        x = ovuctl({r, "slots"});
        EXPECT_NE(x.out.find("slot 2  present  2.00 MiB"), std::string::npos) << x.out;
        if (live) {
            ASSERT_TRUE(nextHotPlug(m));
            EXPECT_EQ(m.eventCode, SATA_HP_DISK_INSERTED);
            EXPECT_EQ(m.driveId, 2u);
            DriveCommandBlock b{};
            EXPECT_EQ(simple(2, SATA_OP_PRESENCE, &b), SATA_OK);
            EXPECT_EQ(b.value, 1u);
        }
        // A slot that never had a disk gets one, with nothing to keep.
        x = ovuctl({r, "disk", "replace", "3", "1M"});
        ASSERT_EQ(x.rc, 0) << x.err;
        EXPECT_EQ(x.out.find("kept as"), std::string::npos) << x.out;
        EXPECT_EQ(replacedFiles(root).size(), 2u);
        // Two replacements within the same second keep both old disks.
        ASSERT_EQ(ovuctl({r, "disk", "pull", "2"}).rc, 0);
        // File names built from the slot and the second alone could collide here. Four files mean
        // that both images and both identities are still there.
        ASSERT_EQ(ovuctl({r, "disk", "replace", "2", "1M"}).rc, 0);
        EXPECT_EQ(replacedFiles(root).size(), 4u);
        // The temporary root belongs to this round; the other one is the fixture's and stays.
        if (!live)
            testsupport::removeTree(root);
    }
}

// A raw connection to the control socket of a root; -1 when it cannot connect.
int rawConnect(const std::string& root)
{
    // The returned descriptor belongs to the caller until rawExchange takes it over and closes it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating zero must fit into sun_path, so this helper is for roots with
    // short paths. A root with a long path is tested through ovuctl.
    std::string path = controlSocketPath(root);
    EXPECT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends bytes, ends the sending side and collects the reply until the server
// closes, for at most waitMs; closes fd.
std::string rawExchange(int fd, const std::string& bytes, int waitMs = 20000)
{
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Whether send succeeded is not looked at: a peer that has closed already shows in the reply,
    // and MSG_NOSIGNAL keeps that case from raising SIGPIPE. Ending the sending side lets the
    // server see the end of an empty or unfinished line while the reply can still come back.
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // The time left is worked out anew in each round, so a server that sends a few bytes now
        // and then cannot stretch the wait beyond waitMs. Whatever has arrived by then is
        // returned, even if it is incomplete.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            break;
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        reply.append(buf, size_t(n));
    }
    ::close(fd);
    return reply;
}

// Raw clients that misbehave get an error and do not stop the server.
TEST_F(SataControlTest, ServerRefusesBadInputAndServesOn)
{
    // Each line gets a connection of its own, because rawExchange closes the descriptor at the
    // end.
    auto raw = [&](const std::string& bytes) {
        int fd = rawConnect(rootPath());
        EXPECT_GE(fd, 0);
        return fd < 0 ? std::string() : rawExchange(fd, bytes);
    };
    // The replies are compared whole, so nothing may follow the error line. An empty string sends
    // no byte and just ends the sending side.
    EXPECT_EQ(raw(std::string(2000, 'x') + "\n"), "error: command line longer than 512 bytes\n");
    EXPECT_EQ(raw(""), "error: no command line received\n");
    EXPECT_EQ(raw("disk pull 9\n"), "error: no such slot 9 (slots are 0 to 4)\n");
    EXPECT_EQ(raw("disk\tpull\x07 1\n"), "error: command line holds a character that is not printable ASCII\n");
    // A good line after four refusals, with a carriage return before the newline that must not
    // become part of the command.
    std::string slots = raw("slots\r\n");
    EXPECT_NE(slots.find(kSlotsEnd), std::string::npos) << slots;
}

// What the server takes of the bytes of one connection: up to the first line
// end, less a carriage return before it.
std::string serverLine(const std::string& bytes)
{
    // Without a newline find gives npos and substr takes the whole text. From "disk pull
    // 1\r\nslots\n" this leaves "disk pull 1". The rule has to match the server's, because the
    // test below parses this line to predict the server's answer.
    std::string line = bytes.substr(0, bytes.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Lines of every command, mutated at random: the parser refuses or accepts
// each within its bounds, the server answers each with "ok" or an error, and
// afterwards it still serves and the disks hold what was written to them.
// Lines that still name a change of the disks are parsed, not sent.
TEST_F(SataControlTest, MutatedLinesAreAnsweredAndChangeNothing)
{
    // Each run tries other lines, and the environment variable repeats an earlier one. Base 0
    // accepts the seed in decimal or, with 0x, in hex.
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    if (const char* s = getenv("OVU_CONTROL_FUZZ_SEED"))
        seed = static_cast<unsigned>(std::strtoul(s, nullptr, 0));
    printf("control mutation seed %u (OVU_CONTROL_FUZZ_SEED replays it)\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The mutations and the choice of lines to send draw from this one generator. A draw added or
    // dropped anywhere changes what a given seed replays.
    std::mt19937 rng(seed);

    withDisks({{1, MiB}, {3, MiB}});
    drainHotPlug();
    // 37 is odd, so the pattern runs through 256 different bytes before it repeats, and a shifted
    // or blank sector cannot match it unless the shift is a multiple of 256.
    LowBuffer written(64 * 512);
    for (size_t i = 0; i < written.size(); ++i)
        written.data()[i] = uint8_t(i * 37 + 11);
    for (unsigned slot : {1u, 3u})
        ASSERT_EQ(transfer(slot, SATA_OP_WRITE, 100, {{64, written.addr()}}), SATA_OK);

    // Most of these would change a disk if they were sent as they stand, so the loop below decides
    // line by line what reaches the socket.
    const std::vector<std::string> corpus = {
        "slots", "panel", "panel svg", "disk create 4 10G", "disk pull 1", "disk insert 3", "disk fail 1 clear",
        "disk fail 1 dead", "disk fail 1 result 2 op read lba 10 4 times 3", "disk fail 3 delay 50ms op flush always",
        "disk fail 1 corrupt 100 8 seed 4", "disk fail 3 result 7 op write once",
    };
    // Many of the numbers sit at or just past a limit: 256 after the largest result code 255,
    // 2^32, 2^64, and 131073T after the largest disk. The run of 600 nines is longer than a
    // command line may be.
    const std::vector<std::string> tokens = {
        "", "disk", "fail", "pull", "insert", "create", "slots", "panel", "svg", "clear", "dead", "result", "delay",
        "corrupt", "seed", "op", "read", "write", "flush", "lba", "once", "times", "always", "0", "1", "5", "-1",
        "255", "256", "0x10", "4294967296", "18446744073709551616", "99999999999999999999999", "1K", "3T", "131073T",
        "600001", "50ms", "1e9", "\"", "\t", std::string(600, '9'), std::string(40, 'x'),
    };
    // Applies one to four changes to a copy of the line. A step may leave the line empty, so the
    // steps after it have to cope with that.
    auto mutate = [&](std::string line) {
        const int steps = 1 + int(rng() % 4);
        for (int i = 0; i < steps; ++i) {
            switch (rng() % 8) {
            case 0: // a word replaced
            case 1: {
                std::vector<std::string> words;
                std::istringstream in(line);
                for (std::string w; in >> w;)
                    words.push_back(w);
                // A remainder by zero is undefined, so an empty line gets one empty word before a
                // word is picked. The guards in the cases below serve the same end.
                if (words.empty())
                    words.push_back("");
                words[rng() % words.size()] = tokens[rng() % tokens.size()];
                line.clear();
                for (const std::string& w : words)
                    line += (line.empty() ? "" : " ") + w;
                break;
            }
            case 2: line += " " + tokens[rng() % tokens.size()]; break;
            case 3:
                // The new byte can have any value, among them zero, a newline and those outside
                // ASCII.
                if (!line.empty())
                    line[rng() % line.size()] = char(rng());
                break;
            case 4: line.insert(rng() % (line.size() + 1), 1, char(rng() % 128)); break;
            case 5: line.resize(line.empty() ? 0 : rng() % line.size()); break;
            // Up to 699 copies of one printable character, which can push even a short line past
            // the 512-byte limit.
            case 6: line.insert(rng() % (line.size() + 1), std::string(rng() % 700, char(' ' + rng() % 95))); break;
            // Adds a line end, half the time with a second command after it. The server takes the
            // first line, so that second command must not run.
            default: line += rng() % 2 ? "\r\n" : "\nslots\n"; break;
            }
        }
        return line;
    };

    size_t sent = 0;
    for (int round = 0; round < 2000; ++round) {
        const std::string bytes = mutate(corpus[rng() % corpus.size()]);
        std::vector<std::string> words;
        std::string error;
        ControlRequest r;
        // The line is parsed here before it goes anywhere, to know whether the server may be given
        // it and which answer to expect.
        const bool accepted = controlSplit(serverLine(bytes), words, error) && controlParseRequest(words, r, error);
        if (accepted) {
            EXPECT_LE(words.size(), CONTROL_MAX_WORDS) << bytes;
            EXPECT_LT(r.slot, 5u) << bytes;
        } else {
            EXPECT_FALSE(error.empty()) << "a refusal without a reason: " << bytes;
        }
        // The disks change only on purpose; the socket gets the rest, a tenth of them.
        if ((accepted && r.verb != ControlRequest::Slots && r.verb != ControlRequest::Panel) || rng() % 10 != 0)
            continue;
        SCOPED_TRACE("line " + bytes);
        // What gets here is refused by the parser or just reads, as slots and panel do. An
        // accepted line with another verb has been skipped above, since it could change a disk.
        int fd = rawConnect(rootPath());
        ASSERT_GE(fd, 0);
        const std::string reply = rawExchange(fd, bytes);
        ++sent;
        // A command that was carried out ends its reply with an ok line; a refusal starts with the
        // error prefix. back() is reached after that prefix has matched, so an empty reply does
        // not get that far.
        const bool ok = reply.size() >= 3 && reply.compare(reply.size() - 3, 3, "ok\n") == 0;
        const bool refused = reply.rfind("error: ", 0) == 0 && reply.back() == '\n';
        EXPECT_TRUE(ok || refused) << "reply: " << reply;
        // The check goes one way. A line that the parser refuses must be refused by the server
        // too, while one that it accepts may still fail when it is carried out.
        if (!accepted) {
            EXPECT_TRUE(refused) << "a line the parser refuses was run: " << reply;
        }
    }
    // At most about a tenth of the 2000 rounds reach the socket, some 200. A count of 100 or less
    // would mean that the server was hardly tried.
    EXPECT_GT(sent, 100u);

    int fd = rawConnect(rootPath());
    ASSERT_GE(fd, 0);
    const std::string slots = rawExchange(fd, "slots\n");
    EXPECT_NE(slots.find("slot 1  present  1.00 MiB"), std::string::npos) << slots;
    EXPECT_NE(slots.find("slot 3  present  1.00 MiB"), std::string::npos) << slots;
    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = slots.find(part); at != std::string::npos; at = slots.find(part, at + 1))
            ++n;
        return n;
    };
    // Both disks say fault none, and the second count shows that there is no further fault entry
    // beside those two.
    EXPECT_TRUE(count("fault none") == 2 && count("fault ") == 2) << "a fault was left set: " << slots;
    // The queue was emptied before the first round and the test itself moves no disk, so a message
    // here would come from a mutated line.
    SataHotPlugMessage m{};
    EXPECT_FALSE(nextHotPlug(m)) << "a disk came or went";
    // Compares the sectors themselves as well, since damaged data would not show in the listing.
    for (unsigned slot : {1u, 3u}) {
        LowBuffer back(64 * 512);
        ASSERT_EQ(transfer(slot, SATA_OP_READ, 100, {{64, back.addr()}}), SATA_OK);
        EXPECT_EQ(std::memcmp(back.data(), written.data(), back.size()), 0) << "slot " << slot;
    }
}

TEST_F(SataControlTest, SocketIsTheOwnersOnlyWhateverTheUmask)
{
    // With a umask of 0 nothing is masked out, so the mode found is the one the server sets
    // itself. The old mask is back before the assertion, so a failed start does not leave 0 behind
    // for later tests.
    const mode_t before = ::umask(0);
    std::string error;
    bool started = controlServerStart(rootPath(), error);
    ::umask(before);
    ASSERT_TRUE(started) << error;
    struct stat st;
    ASSERT_EQ(::stat(controlSocketPath(rootPath()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // 07777 takes in the set-id and sticky bits too, so nothing but read and write for the owner
    // passes.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Clients that send nothing, or half a line, wait on their own: the others are
// answered at once, and the idle ones are still served when they speak.
TEST_F(SataControlTest, IdleAndSlowClientsHoldUpNoOne)
{
    // Eight connections stay open while a ninth is served. The first and the last are used again
    // below and closed by rawExchange, which is why the closing loop runs from 1 to 6.
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) {
        int fd = rawConnect(rootPath());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    (void)!::send(idle[7], "slo", 3, MSG_NOSIGNAL);   // a slow one, mid-line

    // Far below what eight clients in turn would cost with their time limits.
    int fd = rawConnect(rootPath());
    ASSERT_GE(fd, 0);
    std::string reply = rawExchange(fd, "slots\n", 5000);
    EXPECT_NE(reply.find("slot 0  empty\n"), std::string::npos) << reply;
    // On a reply shorter than three bytes size() - 3 would wrap around, so such a reply is
    // compared as it is.
    EXPECT_EQ(reply.size() >= 3 ? reply.substr(reply.size() - 3) : reply, "ok\n") << reply;

    EXPECT_EQ(rawExchange(idle[0], "disk pull 9\n"), "error: no such slot 9 (slots are 0 to 4)\n");
    // These bytes complete the slo sent before, so the server must have kept the half line while
    // it answered the others.
    reply = rawExchange(idle[7], "ts\n");
    EXPECT_NE(reply.find(kSlotsEnd), std::string::npos) << reply;
    for (size_t i = 1; i < 7; ++i)
        ::close(idle[i]);
}

// A peer of another user is told why it is refused, and ovuctl passes that on.
// It can only reach the socket at all because the test opens the socket's mode
// (and for ovuctl, which goes through the root, the root's) for it.
TEST_F(SataControlTest, AnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const passwd* nobody = ::getpwnam("nobody");
    // 65534 is the usual number of nobody on Linux, used when the name cannot be looked up.
    const uid_t other = nobody ? nobody->pw_uid : 65534;
    const gid_t otherGroup = nobody ? nobody->pw_gid : 65534;
    const std::string path = controlSocketPath(rootPath());

    struct Case { const char* what; mode_t mode; bool ovuctl; const char* expect; };
    // The first two rows tell two barriers apart: with mode 0600 the connect itself fails, and
    // with 0666 it succeeds and the server refuses by user id. The texts are compared as prefixes,
    // because the other user's id and the system's error text follow them.
    const Case cases[] = {
        {"socket as made", 0600, false, "cannot connect"},
        {"socket opened by hand", 0666, false,
         "error: refused: this control socket answers its owner (uid 0) only, not uid "},
        {"ovuctl", 0666, true, "ovuctl: refused: this control socket answers its owner (uid 0) only, not uid "},
    };
    // Kept so that the root gets its own mode back after the ovuctl case has opened it.
    struct stat rootStat;
    ASSERT_EQ(::stat(rootPath().c_str(), &rootStat), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        // 0711 lets other users pass through the root without listing it, which ovuctl needs on
        // its way to the socket.
        ASSERT_EQ(::chmod(rootPath().c_str(), c.ovuctl ? 0711 : rootStat.st_mode & 07777), 0);
        int pipeFd[2];
        // The child reports through this pipe, and the parent does the checking, since a failed
        // expectation inside the child would not reach this process.
        ASSERT_EQ(::pipe(pipeFd), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child is a copy of the test process. It leaves through _exit, so it runs neither the
        // fixture's cleanup nor the tests after this one.
        if (child == 0) {
            // Held before the user changes: the way in skips the root's folders, not the socket's mode.
            int self = ::open(c.ovuctl ? rootPath().c_str() : path.c_str(), O_PATH | O_CLOEXEC);
            // This text stays when a step of the switch fails. It matches none of the expected
            // prefixes, so a failed setup cannot pass.
            std::string result = "setuid failed";
            // The group has to be changed first, because after setuid the process has no right
            // left to do it.
            const bool switched = self >= 0 && ::setgid(otherGroup) == 0 && ::setuid(other) == 0;
            if (switched && c.ovuctl) {
                const CtlRun x = ovuctl({"--root", "/proc/self/fd/" + std::to_string(self), "slots"});
                result = x.err + x.out;
            } else if (switched) {
                int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d", self);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                    result = std::string("cannot connect: ") + std::strerror(errno);
                else
                    result = rawExchange(fd, "slots\n");
            }
            (void)!::write(pipeFd[1], result.data(), result.size());
            ::_exit(0);
        }
        ::close(pipeFd[1]);
        // The parent has closed its copy of the write end. While it held one, the loop below would
        // not see the end of the text after the child is gone.
        std::string result;
        char buf[512];
        ssize_t n;
        // Read to the end before waitpid: a child with more text than the pipe can hold would
        // otherwise block while the parent waits for it.
        while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0)
            result.append(buf, size_t(n));
        ::close(pipeFd[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(result.rfind(c.expect, 0), 0u) << result;
        // Whatever the refusal says, no part of the slot listing may come with it.
        EXPECT_EQ(result.find("slot 0"), std::string::npos) << result;
    }
    // Both modes go back before the last exchange, so that it checks the owner under the usual
    // conditions and later code finds the root as it was.
    ASSERT_EQ(::chmod(rootPath().c_str(), rootStat.st_mode & 07777), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    int fd = rawConnect(rootPath());
    ASSERT_GE(fd, 0);
    EXPECT_NE(rawExchange(fd, "slots\n").find("ok\n"), std::string::npos) << "the owner is still served";
}

// Everything a new root gets holds the user's data (disk images and their
// identities, battery-backed memory with host writes not yet on disk, the
// flash files, the kernel's state): none of it is readable by another user,
// whatever the umask, and whoever makes it (ovuctl, the start, the firmware).
TEST_F(SataControlTest, ANewRootIsTheOwnersOnly)
{
    // Two folders below the temporary one do not exist yet, so ovuctl has to make both and their
    // modes can be checked.
    const std::string root = testsupport::makeTempDir("private") + "/new/root";
    // A umask of 0 leaves each mode as the code asks for it, so bits for others cannot be hidden
    // by the tester's own mask.
    const mode_t before = ::umask(0);
    CtlRun x = ovuctl({"--root", root, "disk", "create", "0", "1M"});
    ASSERT_EQ(x.rc, 0) << x.err;
    // Moves on from ovuctl to the other makers: the start, the battery-backed regions, an image
    // made directly, a memory region created by name, a flash file and the reboot reason.
    ASSERT_TRUE(simStart(root.c_str()));
    ASSERT_TRUE(simNvramCreate());
    std::string error;
    ASSERT_TRUE(sataCreateImage(root, 1, MiB, error)) << error;
    void* mapped = nullptr;
    EXPECT_NE(sdOpen("/J2DRAM", 0, OM_CREATE, 4096, 0, 0, &mapped), nullptr);
    // Asks for 0666, which the umask would let through, so the bits for group and others have to
    // be dropped below this call.
    const int flash = ovuOpen("/RFA/FlashConfigData", OVU_O_WRONLY | OVU_O_CREAT | OVU_O_TRUNC, 0666);
    EXPECT_GE(flash, 0);
    ovuClose(flash);
    char reason[256] = "a reason";
    EXPECT_EQ(ovuSyscall(OVU_SYSCALL_SET_REBOOT_REASON, reason), 0);
    ::umask(before);

    std::vector<std::string> seen;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st;
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
        const std::string name = e.path().string().substr(root.size());
        seen.push_back(name);
        // Folders must be 0700 exactly. For files it is enough that group and others have no bits,
        // whatever the owner has.
        if (S_ISDIR(st.st_mode))
            EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
        else
            EXPECT_EQ(st.st_mode & 077, 0u) << name << " mode " << std::oct << (st.st_mode & 07777);
    }
    // The walk above lists what is inside the root but not the root itself, so the root and its
    // parent are looked at here.
    for (const char* path : {"", "/.."}) {
        struct stat st;
        ASSERT_EQ(::stat((root + path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << "made by ovuctl: " << root << path;
    }
    // The walk would also pass if it found nothing. This list makes sure that the files in
    // question were made and looked at.
    for (const std::string want : {"/disks/slot0.img", "/disks/slot0.id", "/disks/slot1.img", "/disks/slot1.id",
                                   "/rfa/FlashConfigData", "/kernel"}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want;
    }
    EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](const std::string& n) { return n.rfind("/nvram/", 0) == 0; }),
              3)
        << "the two battery-backed regions and one that outlives the process";
    restartSim();
}

TEST_F(SataControlTest, SocketInARootWithALongPathIsReached)
{
    std::string root = testsupport::makeTempDir("long");
    // Two names of 60 characters push the socket path past the size of sun_path, which the
    // assertion below confirms. The plain path does not fit into the address, so server and client
    // both need another way to name the socket.
    root += "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    std::filesystem::create_directories(root);
    ASSERT_GT(controlSocketPath(root).size(), sizeof(sockaddr_un{}.sun_path));
    std::string error;
    ASSERT_TRUE(controlServerStart(root, error)) << error;
    CtlRun x = ovuctl({"--root", root, "disk", "create", "3", "1M"});
    EXPECT_EQ(x.rc, 0) << x.err;
    x = ovuctl({"--root", root, "slots"});
    EXPECT_NE(x.out.find("slot 3  present  1.00 MiB"), std::string::npos) << x.out;
    // The server returns to the fixture's root before the long one is deleted. Cutting the path at
    // the run of d's leaves the temporary folder, so the whole tree goes.
    ASSERT_TRUE(controlServerStart(rootPath(), error)) << error;
    testsupport::removeTree(root.substr(0, root.find("/ddd")));
}

} // namespace
