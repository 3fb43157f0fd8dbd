#include "sim/SataTestSupport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "sim/ControlClient.h"
#include "sim/ControlProtocol.h"
#include "sim/ControlServer.h"
#include "sim/SimDisks.h"

using satatest::LowBuffer;

namespace {

constexpr uint64_t MiB = 1 << 20;

struct CtlRun
{
    int rc;
    std::string out, err;
};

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
    struct Case { const char* text; uint64_t bytes; const char* error; };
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
    const Case cases[] = {
        {"slots", nullptr},
        {"disk create 4 10G", nullptr},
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> words;
        std::string error;
        ControlRequest r;
        bool ok = controlSplit(c.line, words, error) && controlParseRequest(words, r, error);
        EXPECT_EQ(ok, c.error == nullptr) << error;
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }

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
    EXPECT_EQ(r.fault.remaining, 3);
    EXPECT_EQ(describeSataFault(r.fault), "result 2 op write lba 10+4 times 3");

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
    const std::string root = testsupport::makeTempDir("ovuctl");
    const std::string r = "--root=" + root;
    CtlRun x = ovuctl({r, "disk", "create", "1", "2M"});
    EXPECT_EQ(x.rc, 0) << x.err;
    x = ovuctl({"--root", root, "disk", "create", "1", "2M"});
    EXPECT_EQ(x.rc, 1);
    EXPECT_NE(x.err.find("already holds a disk image"), std::string::npos) << x.err;
    x = ovuctl({r, "disk", "pull", "1"});
    EXPECT_EQ(x.rc, 0) << x.err;
    x = ovuctl({r, "slots"});
    EXPECT_EQ(x.rc, 0) << x.err;
    EXPECT_NE(x.out.find("slot 1  empty (disk pulled)  2.00 MiB (4096 sectors)  model \"OVU SIM DISK 2M\""),
              std::string::npos)
        << x.out;
    EXPECT_NE(x.out.find("slot 0  empty\n"), std::string::npos) << x.out;
    x = ovuctl({r, "disk", "insert", "1"});
    EXPECT_EQ(x.rc, 0) << x.err;
    x = ovuctl({r, "slots"});
    EXPECT_NE(x.out.find("slot 1  present  2.00 MiB"), std::string::npos) << x.out;

    x = ovuctl({r, "disk", "fail", "1", "dead"});
    EXPECT_EQ(x.rc, 1);
    EXPECT_NE(x.err.find("ovu is not running"), std::string::npos) << x.err;
    x = ovuctl({r, "disk", "pull", "5"});
    EXPECT_EQ(x.rc, 2);
    EXPECT_NE(x.err.find("no such slot 5"), std::string::npos) << x.err;
    x = ovuctl({r, "disk", "insert", "0"});
    EXPECT_EQ(x.rc, 1);
    EXPECT_NE(x.err.find("no disk image"), std::string::npos) << x.err;
    x = ovuctl({"--root", root + "/missing", "slots"});
    EXPECT_EQ(x.rc, 1);
    EXPECT_NE(x.err.find("does not exist"), std::string::npos) << x.err;
    // The first disk of a fresh machine makes the root.
    x = ovuctl({"--root", root + "/fresh/root", "disk", "create", "0", "1M"});
    EXPECT_EQ(x.rc, 0) << x.err;
    x = ovuctl({"--root", root + "/fresh/root", "slots"});
    EXPECT_NE(x.out.find("slot 0  present  1.00 MiB"), std::string::npos) << x.out;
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
    drainHotPlug();
    const std::string r = "--root=" + rootPath();

    CtlRun x = ovuctl({r, "disk", "pull", "2"});
    ASSERT_EQ(x.rc, 0) << x.err;
    SataHotPlugMessage m{};
    ASSERT_TRUE(nextHotPlug(m));
    EXPECT_EQ(m.eventCode, SATA_HP_DISK_REMOVED);
    EXPECT_EQ(m.driveId, 2u);
    DriveCommandBlock b{};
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

    x = ovuctl({r, "disk", "pull", "4"});
    EXPECT_EQ(x.rc, 1);
    EXPECT_NE(x.err.find("slot 4 holds no disk"), std::string::npos) << x.err;
    x = ovuctl({r, "disk", "fail", "2", "corrupt", "2040", "100"});
    EXPECT_EQ(x.rc, 1);
    EXPECT_NE(x.err.find("beyond the disk"), std::string::npos) << x.err;
}

// Raw clients that misbehave get an error and do not stop the server.
TEST_F(SataControlTest, ServerRefusesBadInputAndServesOn)
{
    auto raw = [&](const std::string& bytes) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = controlSocketPath(rootPath());
        EXPECT_LT(path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        std::string reply;
        char buf[512];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            reply.append(buf, size_t(n));
        ::close(fd);
        return reply;
    };
    EXPECT_EQ(raw(std::string(2000, 'x') + "\n"), "error: command line longer than 512 bytes\n");
    EXPECT_EQ(raw(""), "error: no command line received\n");
    EXPECT_EQ(raw("disk pull 9\n"), "error: no such slot 9 (slots are 0 to 4)\n");
    EXPECT_EQ(raw("disk\tpull\x07 1\n"), "error: command line holds a character that is not printable ASCII\n");
    std::string slots = raw("slots\r\n");
    EXPECT_NE(slots.find("slot 4  empty\nok\n"), std::string::npos) << slots;
}

TEST_F(SataControlTest, SocketInARootWithALongPathIsReached)
{
    std::string root = testsupport::makeTempDir("long");
    root += "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    std::filesystem::create_directories(root);
    ASSERT_GT(controlSocketPath(root).size(), sizeof(sockaddr_un{}.sun_path));
    std::string error;
    ASSERT_TRUE(controlServerStart(root, error)) << error;
    CtlRun x = ovuctl({"--root", root, "disk", "create", "3", "1M"});
    EXPECT_EQ(x.rc, 0) << x.err;
    x = ovuctl({"--root", root, "slots"});
    EXPECT_NE(x.out.find("slot 3  present  1.00 MiB"), std::string::npos) << x.out;
    ASSERT_TRUE(controlServerStart(rootPath(), error)) << error;
    testsupport::removeTree(root.substr(0, root.find("/ddd")));
}

} // namespace
