/*
 * Runs the program under test as a child process on its own root directory and reaches its LUN
 * from outside, over iSCSI. start() forks the child, waits for the port file and an answered
 * inquiry, and sets the portal that the later transfers build their addresses from. Console lines
 * go in through a pipe to the child's standard input, and their output is read back from the log
 * file. start(), clockSpeed() and the image transfers return an empty string on success and the
 * reason otherwise. kill() leaves the root in place, so a following start() finds the disks as the
 * killed process left them.
 */
#include "support/HostLun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "sim/ControlServer.h"
#include "sim/SataImage.h"
#include "sim/iscsi/IscsiListener.h"
#include "support/ConsoleText.h"
#include "support/OvuProcess.h"
#include "support/SimRoot.h"

namespace testsupport {

namespace {

// The text as one word of a shell line.
std::string word(const std::string& text) { return quoted(std::filesystem::path(text)); }

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint64_t fileSize(const std::string& path)
{
    std::error_code ec;
    const uint64_t n = std::filesystem::file_size(path, ec);
    // On an error the library returns the largest integer, so a file that cannot be measured is
    // given as 0 instead.
    return ec ? 0 : n;
}

// The file's bytes from offset on.
std::string readFrom(const std::string& path, uint64_t offset)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(offset));
    std::string text;
    char buf[65536];
    // The last piece is usually short: read() then reports failure but gcount() still holds the
    // bytes got, so both are looked at.
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        text.append(buf, size_t(in.gcount()));
    return text;
}

}  // namespace

bool haveProgram(const std::string& name)
{
    std::string out;
    return runShell("command -v " + word(name), out) == 0;
}

// Gives the first program the shell cannot find, or an empty string when all are there.
std::string missingProgram(std::initializer_list<const char*> programs)
{
    for (const char* p : programs)
        if (!haveProgram(p))
            return p;
    return "";
}

ScratchDir::ScratchDir(const char* tag)
{
    std::string tmpl = std::string("/dev/shm/ovu-") + tag + "-XXXXXX";
    // mkdtemp fills in the X's within tmpl itself, so tmpl is the finished path once the call
    // succeeds. Where /dev/shm is absent or not writable, an ordinary temporary directory takes
    // its place.
    if (access("/dev/shm", W_OK) == 0 && mkdtemp(tmpl.data()) != nullptr)
        m_path = tmpl;
    else
        m_path = makeTempDir(tag);
}

ScratchDir::~ScratchDir()
{
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

// Only lays out the root and the disk images; no process runs until start().
HostLun::HostLun(const std::string& dir) : m_root(dir + "/root"), m_ovu(ovuBinary().string()), m_log(dir + "/ovu.log")
{
    std::filesystem::create_directories(m_root);
    // Four disks as the process's own tests use: a pack of them gets LUN 0.
    const std::pair<unsigned, uint64_t> disks[] = {{0, 8ull << 30}, {1, 8ull << 30}, {2, 16ull << 30}, {3, 16ull << 30}};
    for (const auto& [slot, bytes] : disks) {
        std::string error;
        if (!sataCreateImage(m_root, slot, bytes, error))
            ADD_FAILURE() << "disk " << slot << ": " << error;
    }
}

HostLun::~HostLun() { kill(); }

// Empty when the cases can run, otherwise a text that names what is lacking.
std::string HostLun::unavailable()
{
    const std::string ovu = ovuBinary().string();
    if (ovu.empty() || access(ovu.c_str(), X_OK) != 0)
        return "no " + ovu + " (set OVU_BINARY)";
    const std::string missing = missingProgram({"qemu-img", "qemu-io", "iscsi-inq"});
    return missing.empty() ? "" : missing + " is not installed";
}

std::string HostLun::start()
{
    // A killed process holds the root's lock until it has quite gone, which
    // may be after its parent was reaped.
    const std::string lock = m_root + "/ovu.lock";
    bool free = false;
    // Up to 600 tries, 100 ms apart: about a minute.
    for (int i = 0; i < 600 && !free; ++i) {
        // A file that cannot be opened, as before the first start, counts as free. A lock won here
        // is given up again by the close, so the child can take it.
        const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
        free = fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            close(fd);
        if (!free)
            pause(100);
    }
    if (!free)
        return "the root's lock is still held";
    const std::string portFile = m_root + "/kernel/iscsi-port";
    // The old port file must go before the fork, or the wait below could take the previous run's
    // port for the new one.
    std::remove(portFile.c_str());
    int in[2];
    // Close-on-exec keeps both pipe ends out of the programs started later. The child's standard
    // input still works, since dup2 makes a copy without that flag.
    if (pipe2(in, O_CLOEXEC) != 0)
        return "no pipe";
    m_child = fork();
    if (m_child < 0)
        return "no fork";
    if (m_child == 0) {
        setpgid(0, 0);
        dup2(in[0], 0);
        // Appending keeps the output of earlier starts in the log, and console() relies on the
        // file only growing.
        const int out = open(m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, 1);
        dup2(out, 2);
        setenv("OVU_ISCSI_PORT", "0", 1);
        setenv("OVU_UNPACED_BOOT_BAR", "1", 1);
        unsetenv("OVU_ROOT");
        execl(m_ovu.c_str(), m_ovu.c_str(), "--root", m_root.c_str(), static_cast<char*>(nullptr));
        // Reached only when the exec failed. _exit skips the exit handlers and buffered output
        // inherited from the test process; the parent's wait then ends early through alive().
        _exit(127);
    }
    // Parent and child both set the group: whichever runs first, the group exists before kill()
    // signals it.
    setpgid(m_child, m_child);
    close(in[0]);
    m_console = in[1];
    // A start after a kill replays and checks more than a fresh one; a loaded machine is slower still.
    unsigned port = 0;
    // Up to 3000 tries, 100 ms apart: five minutes. A missing or still empty file leaves port at
    // 0, and a child that ended stops the wait.
    for (int i = 0; i < 3000 && port == 0 && alive(); ++i) {
        std::ifstream f(portFile);
        if (!(f >> port))
            pause(100);
    }
    auto tail = [&] {
        std::string text;
        runShell("tail -40 " + word(m_log), text);
        return text;
    };
    if (port == 0)
        return std::string("no portal (the process ") + (alive() ? "still starting" : "ended") + "):\n" + tail();
    m_portal = "127.0.0.1:" + std::to_string(port);
    const std::string url = "iscsi://" + m_portal + "/" + sim::iscsi::kDefaultTargetName + "/0";
    std::string answer;
    // A port in the file does not yet prove that the LUN answers, so the inquiry is repeated, each
    // try cut off after 10 seconds.
    for (int i = 0; i < 60; ++i) {
        if (runShell("timeout 10 iscsi-inq " + url, answer) == 0) {
            // The cases read the deallocated ranges the scavenger would free:
            // it is stopped in the first run, and held from the start of every
            // later one by the setting.
            if (m_holdScavenger && !m_scavengerHeld) {
                console("scavenger stop");
                console("flash set nobgthreads 1");
                m_scavengerHeld = true;
            }
            return m_keepLinkUp ? holdLink() : "";
        }
        pause(500);
    }
    return "the process never let a login in:\n" + answer + "\n" + tail();
}

// Keeps one qemu-io process logged in, so a session stays open between the short runs of the other
// tools. It lives on because its input pipe is held open without sending it an end of file.
std::string HostLun::holdLink()
{
    int in[2], out[2];
    if (pipe(in) != 0)
        return "no pipe for the link's session";
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return "no pipe for the link's session";
    }
    const std::string opts = lunImage(512);
    m_linkHolder = fork();
    if (m_linkHolder == 0) {
        if (m_console >= 0)
            close(m_console);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // These pipes have no close-on-exec flag, so the originals are closed by hand. A write end
        // of its own input left open in the child would keep it from ever seeing the end of that
        // input.
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execlp("qemu-io", "qemu-io", "--image-opts", opts.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_linkInput = in[1];
    m_linkOutput = out[0];
    // Tested only after both pipe ends are stored, so dropLink() can close them; it skips the wait
    // as there is no process.
    if (m_linkHolder < 0) {
        dropLink();
        return "no process for the link's session";
    }
    // Logged in once a read through it has come back.
    const std::string line = "read 0 512\n";
    std::string said;
    if (::write(m_linkInput, line.data(), line.size()) == ssize_t(line.size())) {
        const int flags = fcntl(out[0], F_GETFL);
        // Reads must not block, or a silent qemu-io would hang the test; instead the loop gives it
        // 1200 tries, 50 ms apart, about a minute. A read of 0 bytes means that it closed its
        // output.
        fcntl(out[0], F_SETFL, flags | O_NONBLOCK);
        char buf[4096];
        for (int i = 0; i < 1200 && said.find("read 512/512 bytes") == std::string::npos; ++i) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n > 0)
                said.append(buf, size_t(n));
            else if (n == 0)
                break;
            else
                pause(50);
        }
    }
    if (said.find("read 512/512 bytes") != std::string::npos)
        return "";
    dropLink();
    return "the link's session read nothing: " + said;
}

// May be called at any time and repeatedly: each member is set to -1 once released. The wait after
// the signal reaps the process, so no zombie stays behind.
void HostLun::dropLink()
{
    if (m_linkInput >= 0) {
        close(m_linkInput);
        m_linkInput = -1;
    }
    if (m_linkOutput >= 0) {
        close(m_linkOutput);
        m_linkOutput = -1;
    }
    if (m_linkHolder <= 0)
        return;
    ::kill(m_linkHolder, SIGKILL);
    int status;
    waitpid(m_linkHolder, &status, 0);
    m_linkHolder = -1;
}

std::string HostLun::clockSpeed(double factor)
{
    std::string reply, error;
    char line[64];
    std::snprintf(line, sizeof line, "clock speed %g", factor);
    if (controlSend(m_root, line, reply, error) != ControlSendResult::Ok)
        return error.empty() ? "nothing serves the control socket" : error;
    // The reply may carry text before its closing "ok". The size is tested first because size() -
    // 3 would wrap on a shorter reply.
    return reply.size() >= 3 && reply.compare(reply.size() - 3, 3, "ok\n") == 0 ? "" : reply;
}

// Ends the child without a chance to shut down, as a power loss would. The link's session goes
// first, then the console pipe, then the child's whole group, so processes it started in that
// group end too. Without a child only the first two steps do anything.
void HostLun::kill()
{
    dropLink();
    if (m_console >= 0) {
        close(m_console);
        m_console = -1;
    }
    if (m_child <= 0)
        return;
    ::kill(-m_child, SIGKILL);
    ::kill(m_child, SIGKILL);
    int status;
    waitpid(m_child, &status, 0);
    m_child = -1;
}

bool HostLun::alive()
{
    int status;
    // 0 means the child still runs. The call that finds it ended also reaps it, and later calls
    // get -1; both count as not alive.
    return m_child > 0 && waitpid(m_child, &status, WNOHANG) == 0;
}

// Sends one line and returns what it printed. An empty result may mean that the command printed
// nothing, but also that no process runs or that no end mark came within about a minute.
std::string HostLun::console(const std::string& line)
{
    if (m_console < 0)
        return "";
    // The console takes one line after another: a word it does not know, sent
    // behind, marks the end of the first one's output.
    const std::string mark = "zzEndOfOutput" + std::to_string(++m_marks);
    const std::string answer = "Command '" + mark + "' not found";
    // Measured before the write, so that only output from here on is searched: with 5000 bytes in
    // the log, reading starts at byte 5000. The counter in the mark makes each mark differ from
    // the earlier ones.
    const uint64_t from = fileSize(m_log);
    const std::string sent = line + "\n" + mark + "\n";
    if (::write(m_console, sent.data(), sent.size()) != ssize_t(sent.size()))
        return "";
    for (int i = 0; i < 1200 && alive(); ++i) {
        const std::string text = readFrom(m_log, from);
        const size_t end = text.find(answer);
        if (end != std::string::npos) {
            // Up to the line that holds the mark's answer, without the
            // registry's line and the traces (timestamped) of the other threads.
            std::string out;
            const std::string taken = text.substr(0, end);
            // Cutting at the last line end drops whatever stands before the mark's answer on its
            // own line. A line shorter than 24 characters cannot match the stamp's shape and is
            // kept.
            for (const std::string& l : lines(taken.substr(0, taken.rfind('\n') + 1)))
                if (l.rfind("Executing command '", 0) != 0 && !hasShape(l.substr(0, 24), "9999-99-99,99:99:99.99: "))
                    out += l + "\n";
            return out;
        }
        pause(50);
    }
    return "";
}

std::string HostLun::log() const { return readFile(m_log); }

// Builds the qemu option string for a window of the LUN. The size limits the window, so a convert
// handles just that many bytes and not the whole LUN; an offset of 0 is left out. With 512 bytes
// it begins "driver=raw,size=512,file.driver=iscsi". The portal must have been set by start().
std::string HostLun::lunImage(uint64_t bytes, uint64_t offset) const
{
    const std::string::size_type colon = m_portal.find(':');
    return "driver=raw," + (offset == 0 ? std::string() : "offset=" + std::to_string(offset) + ",") +
           "size=" + std::to_string(bytes) + ",file.driver=iscsi,file.transport=tcp,file.portal=" +
           m_portal.substr(0, colon) + ":" + m_portal.substr(colon + 1) + ",file.target=" +
           sim::iscsi::kDefaultTargetName + ",file.lun=" + std::to_string(m_lun);
}

// The words are passed unquoted so that the shell splits them into arguments. A failure shows as a
// closing "(exit N)" line, so a caller that compares the whole text, as queueLun() does, also
// catches a bad status.
std::string HostLun::mgmt(const std::string& words)
{
    const std::string tool = (std::filesystem::path(m_ovu).parent_path() / "ovumgmt").string();
    if (access(tool.c_str(), X_OK) != 0)
        return "no " + tool + "\n(exit 127)";
    std::string out;
    const int rc = runShell("timeout 120 " + word(tool) + " --portal " + m_portal + " " + words, out);
    return rc == 0 ? out : out + "\n(exit " + std::to_string(rc) + ")";
}

std::string HostLun::queueLun(uint64_t bytes)
{
    const std::string out = mgmt("op createlun " + std::to_string(bytes));
    if (out != "status: done\n")
        return "op createlun: " + out;
    // The restart sets the portal afresh, so option strings made before this call no longer apply.
    kill();
    return start();
}

// For a LUN that is still blank: zeros in the image are skipped, so older data would stay under
// them. Use writeChanged() on a LUN that already holds an image. With -n convert writes into the
// existing target rather than creating one.
std::string HostLun::write(const std::string& image)
{
    std::string out;
    // A blank LUN reads as zeros: the zeros of the image need not travel.
    const int rc = runShell("timeout 300 qemu-img convert -n --target-is-zero -f raw " + word(image) +
                                " --target-image-opts " + word(lunImage(fileSize(image))),
                            out);
    return rc == 0 ? "" : "qemu-img convert: " + out;
}

// Writes only the 512-byte sectors that differ, on a LUN that holds `before`. Each run of
// neighbouring changed sectors is copied to a file of its own, and a single qemu-io writes them
// all. If sectors 4 to 6 differ, the run starts at 4 and ends at 7: 1536 bytes at offset 2048.
std::string HostLun::writeChanged(const std::string& before, const std::string& after, unsigned* runs)
{
    const uint64_t size = fileSize(after);
    if (fileSize(before) != size || size % 512 != 0)
        return "the images differ in size";
    // Compared a piece at a time: the images may be larger than the memory a case should take.
    std::ifstream a(before, std::ios::binary), b(after, std::ios::binary);
    constexpr size_t kPiece = 1 << 20;
    std::vector<char> pa(kPiece), pb(kPiece);
    std::string commands;
    unsigned count = 0;
    std::ofstream piece;
    uint64_t runStart = 0;
    bool inRun = false;
    // `end` is the first sector after the run. The count went up when the run's file was opened,
    // hence count - 1 in the name.
    const auto endRun = [&](uint64_t end) {
        piece.close();
        commands += " -c " + word("write -q -s " + after + ".run" + std::to_string(count - 1) + " " +
                                  std::to_string(runStart * 512) + " " + std::to_string((end - runStart) * 512));
        inRun = false;
    };
    // The run's state lives outside this loop, so a run that crosses from one piece into the next
    // stays one run.
    for (uint64_t at = 0; at < size; at += kPiece) {
        const size_t n = size_t(std::min<uint64_t>(kPiece, size - at));
        if (!a.read(pa.data(), std::streamsize(n)) || !b.read(pb.data(), std::streamsize(n)))
            return "the images cannot be read";
        for (size_t k = 0; k < n; k += 512) {
            const uint64_t lba = (at + k) / 512;
            if (std::memcmp(pa.data() + k, pb.data() + k, 512) == 0) {
                if (inRun)
                    endRun(lba);
                continue;
            }
            if (!inRun) {
                piece.open(after + ".run" + std::to_string(count++), std::ios::binary | std::ios::trunc);
                runStart = lba;
                inRun = true;
            }
            piece.write(pb.data() + k, 512);
        }
    }
    // A run that reaches the image's end has no equal sector behind it to close it.
    if (inRun)
        endRun(size / 512);
    if (runs != nullptr)
        *runs = count;
    if (count == 0)
        return "";
    std::string out;
    const int rc = runShell("timeout 300 qemu-io --image-opts " + word(lunImage(size)) + commands, out);
    // The run files are qemu-io's input, so they can go only after it has ended.
    for (unsigned k = 0; k < count; ++k)
        std::remove((after + ".run" + std::to_string(k)).c_str());
    // qemu-io answers a failed command on its output, with status 0.
    return rc == 0 && out.find("failed") == std::string::npos ? "" : "qemu-io: " + out;
}

// Convert creates the image file here, holding the LUN's first `bytes` bytes.
std::string HostLun::readBack(const std::string& image, uint64_t bytes)
{
    std::string out;
    const int rc = runShell("timeout 300 qemu-img convert --image-opts " + word(lunImage(bytes)) + " -O raw " +
                                word(image),
                            out);
    return rc == 0 ? "" : "qemu-img convert: " + out;
}

// Reads a range of the LUN into the same place of an image that must exist already, since -n
// creates nothing. The target window has the same offset and size as the source, so the rest of
// the image keeps its bytes.
std::string HostLun::readBackAt(const std::string& image, uint64_t offset, uint64_t bytes)
{
    std::string out;
    const std::string target = "driver=raw,offset=" + std::to_string(offset) + ",size=" + std::to_string(bytes) +
                               ",file.driver=file,file.filename=" + image;
    const int rc = runShell("timeout 300 qemu-img convert -n --image-opts " + word(lunImage(bytes, offset)) +
                                " --target-image-opts " + word(target),
                            out);
    return rc == 0 ? "" : "qemu-img convert: " + out;
}

std::string fileDigest(const std::string& path, uint64_t bytes)
{
    std::string out;
    if (runShell("head -c " + std::to_string(bytes) + " " + word(path) + " | sha256sum", out) != 0)
        return "";
    // sha256sum prints the digest, blanks and a name; the part before the first blank is the
    // digest.
    return out.substr(0, out.find(' '));
}

}  // namespace testsupport
