// Test support for host-side cases through the array's own iSCSI portal: the
// firmware process build/ovu runs as a child on a root of its own (four blank
// disks) with its portal on a free loopback port, and a LUN (0 unless chosen)
// is written and read by qemu-img and qemu-io, as a host would. The console words of the
// running process go in on its standard input and come back from its output.
// The process can be killed and started again on the same disk images and
// battery-backed files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace testsupport {

// Whether the program is on the path.
bool haveProgram(const std::string& name);

// The first of the programs that is not on the path; "" when all are.
std::string missingProgram(std::initializer_list<const char*> programs);

// A fresh folder for images and a root: on /dev/shm where it is writable (the
// images stay in memory), else in the temporary folder. Removed with the object.
class ScratchDir
{
public:
    explicit ScratchDir(const char* tag);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

class HostLun
{
public:
    // A root in dir (made here) with four blank disks; nothing runs yet.
    explicit HostLun(const std::string& dir);
    ~HostLun();
    HostLun(const HostLun&) = delete;
    HostLun& operator=(const HostLun&) = delete;

    // Why the fixture cannot run here ("" when it can): build/ovu or a program missing.
    static std::string unavailable();

    // Starts build/ovu on the root (again after a kill) and waits until its
    // portal lets a login in; "" when it does, else why not (with the log's tail).
    // The first start stops the scavenger and holds it in every later start,
    // unless letScavengerRun came first.
    std::string start();
    // The scavenger is left as the process has it: for the cases that reclaim.
    void letScavengerRun() { m_holdScavenger = false; }
    // From now on every start keeps a host session logged in until the kill:
    // with the last session gone the array goes to standby, which holds all
    // background work (the scavenger too) until a host comes back.
    void keepLinkUp() { m_keepLinkUp = true; }
    // The running process's tick clock set to the factor times real time,
    // through the stand-in's control socket: minutes of firmware time (the
    // scavenger's age clock) pass in seconds. "" when set, else why not.
    std::string clockSpeed(double factor);
    // SIGKILL to the process and all it started; waits until it is gone.
    void kill();
    bool alive();

    // Runs one console line in the running process; what the command printed,
    // without the traces of other threads that came meanwhile. Empty when the
    // process did not answer in time.
    std::string console(const std::string& line);
    // Everything the process (all its starts) printed so far.
    std::string log() const;

    // The LUN that lunImage, write, writeChanged and the reads reach (0 at first).
    void useLun(unsigned lun) { m_lun = lun; }
    // The options by which qemu-img and qemu-io reach `bytes` of the LUN from the byte offset on.
    std::string lunImage(uint64_t bytes, uint64_t offset = 0) const;
    const std::string& portal() const { return m_portal; }

    // The host tool ovumgmt with the words against the running process: its
    // output, "(exit N)" appended when it failed.
    std::string mgmt(const std::string& words);
    // A LUN of the bytes queued by the management protocol, and made by a kill
    // and a start (a queued LUN is made at the pack's load); "" when it was.
    std::string queueLun(uint64_t bytes);

    // The image file written to the start of the LUN ("" when that worked, else qemu-img's words).
    std::string write(const std::string& image);
    // Only the 512-byte blocks in which after differs from before, each run of
    // them as one write of qemu-io; the runs' count in runs.
    std::string writeChanged(const std::string& before, const std::string& after, unsigned* runs = nullptr);
    // The first `bytes` of the LUN into the file.
    std::string readBack(const std::string& image, uint64_t bytes);
    // The LUN's `bytes` from the byte offset on into the same place of an
    // existing image, which keeps its other bytes (a sparse image of the
    // LUN's size can take a few pieces of a large LUN).
    std::string readBackAt(const std::string& image, uint64_t offset, uint64_t bytes);

    const std::string& root() const { return m_root; }

private:
    // The session that keepLinkUp asks for: "" once it has read from the LUN.
    std::string holdLink();
    void dropLink();

    std::string m_root;
    std::string m_ovu;
    std::string m_log;
    std::string m_portal;
    pid_t m_child = -1;
    int m_console = -1;  // the write end of the process's standard input
    unsigned m_marks = 0;
    unsigned m_lun = 0;
    bool m_holdScavenger = true;
    bool m_scavengerHeld = false;
    bool m_keepLinkUp = false;
    pid_t m_linkHolder = -1;
    int m_linkInput = -1;   // the write end of the holder's standard input
    int m_linkOutput = -1;  // the read end of its output, open while it lives
};

// The SHA-256 of the first `bytes` of a file ("" when it cannot be read).
std::string fileDigest(const std::string& path, uint64_t bytes);

}  // namespace testsupport
