// The kernel's system-call table and the calls the stand-in itself serves:
// last reboot reason, system-viewer logging, lab mode, the device's serial
// number and the battery state at boot.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <unistd.h>

#include "sim/SimControl.h"
#include "sim/SimInternal.h"

namespace {

// The size counts the closing NUL, so a reason holds at most 255 characters. The get call clears
// and fills a buffer of this full size, so its caller must supply all 256 bytes.
constexpr size_t kReasonSize = 256;
constexpr size_t kSerialSize = 256;

// m guards the table, the strings, reasonStored, failures, recorded and calls. The atomic members
// can be read and set without it.
struct Syscalls {
    std::mutex m;
    std::map<int, SimSyscall> table;
    std::string previousReason;  // kept by the run before this one
    std::string storedReason;    // stored by this run
    // Tells a stored empty text from no store at all: after an empty store the get call returns an
    // empty reason, not previousReason.
    bool reasonStored = false;   // storedReason holds what the kernel keeps now
    std::atomic<bool> wvLogging{false};
    std::atomic<bool> labMode{false};
    std::atomic<uint32_t> platformCode{3};
    std::atomic<bool> battBootState{true};
    // The hardware clock: the virtual real-time clock's seconds when last copied; -1 never.
    std::atomic<int64_t> hardwareClock{-1};
    std::string serialNumber;    // of the root; empty: the kernel has none
    // Test faults and records, cleared at every start.
    struct Failure {
        int remaining;  // < 0: every call
        // Zero is delivered to the caller as EIO.
        int err;
    };
    std::map<int, Failure> failures;
    std::set<int> recorded;
    std::vector<SimSyscallCall> calls;

    Syscalls();
};

Syscalls& sc()
{
    // Never destroyed, so calls made during static destruction still find it. The constructor only
    // builds the handlers; they call sc() when they run, after this initialisation has finished.
    static Syscalls* s = new Syscalls;
    return *s;
}

std::string reasonPath() { return sim::root() + "/kernel/lastRebootReason"; }
std::string serialPath() { return sim::root() + "/kernel/serialNumber"; }

// A device of this platform: its platform digit, 5, is the eighth character.
std::string newSerialNumber()
{
    std::random_device rd;
    char text[32];
    // The random value is padded to eight hex digits, so the text has 16 characters whatever is
    // drawn: 0x2A gives OVSIM0050000002A.
    std::snprintf(text, sizeof text, "OVSIM005%08X", static_cast<unsigned>(rd()));
    return text;
}

long storeReason(const char* text)
{
    if (sim::warnIfNotStarted("storing the reboot reason")) return ERROR;
    // Zero-filled, so a null text stores an empty reason and a short one is followed by NULs up to
    // the full size.
    char buf[kReasonSize] = {};
    if (text) memcpy(buf, text, strnlen(text, kReasonSize - 1));  // always NUL-terminated
    std::string s(buf);
    // The file is written under the lock too: two stores that crossed would
    // otherwise leave the earlier text on flash and the later one in memory.
    std::lock_guard<std::mutex> g(sc().m);
    sc().storedReason = s;
    sc().reasonStored = true;
    // The file gets the whole 256-byte buffer, padding included. syscallsStart cuts it at the
    // first NUL when it reads it back.
    return sim::writeFileAtomic(reasonPath(), std::string(buf, kReasonSize)) ? OK : ERROR;
}

Syscalls::Syscalls()
{
    table[OVU_SYSCALL_SET_REBOOT_REASON] = [](intptr_t a, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) -> long {
        if (!a) {
            errno = EFAULT;
            return ERROR;
        }
        return storeReason(reinterpret_cast<const char*>(a));
    };
    table[OVU_SYSCALL_GET_REBOOT_REASON] = [](intptr_t a, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) -> long {
        if (!a) {
            errno = EFAULT;
            return ERROR;
        }
        std::string kept;
        {
            // The reason is copied under the lock and the caller's buffer is filled after its
            // release. A store from this run wins over the text the last run left.
            std::lock_guard<std::mutex> g(sc().m);
            kept = sc().reasonStored ? sc().storedReason : sc().previousReason;
        }
        char* out = reinterpret_cast<char*>(a);
        std::memset(out, 0, kReasonSize);
        std::memcpy(out, kept.data(), std::min(kept.size(), kReasonSize - 1));
        return OK;
    };
    table[OVU_SYSCALL_WV_LOGGING] = [](intptr_t on, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) -> long {
        // Only the low 32 bits of the argument count, as for a 32-bit word passed by value.
        sc().wvLogging = static_cast<uint32_t>(on) != 0;
        return OK;
    };
    table[OVU_SYSCALL_LAB_MODE] = [](intptr_t word, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) -> long {
        if (!word) {
            errno = EFAULT;
            return ERROR;
        }
        *reinterpret_cast<uint32_t*>(word) = sc().labMode ? 1 : 0;
        return OK;
    };
    table[OVU_SYSCALL_GET_PLATFORM] = [](intptr_t word, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) -> long {
        if (!word) {
            errno = EFAULT;
            return ERROR;
        }
        *reinterpret_cast<uint32_t*>(word) = sc().platformCode;
        return OK;
    };
    table[OVU_SYSCALL_GET_SERIAL_NUMBER] = [](intptr_t buf, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) -> long {
        if (!buf) {
            errno = EFAULT;
            return ERROR;
        }
        std::string serial;
        {
            std::lock_guard<std::mutex> g(sc().m);
            serial = sc().serialNumber;
        }
        // An empty serial means the kernel has none, so the call fails and leaves the caller's
        // buffer untouched.
        if (serial.empty()) {
            errno = S_objLib_OBJ_NOT_FOUND;
            return ERROR;
        }
        char* out = reinterpret_cast<char*>(buf);
        std::memset(out, 0, kSerialSize);
        std::memcpy(out, serial.data(), std::min(serial.size(), kSerialSize - 1));
        return OK;
    };
    // The stand-in's board restarts by ending the process; its launcher starts it again.
    table[OVU_SYSCALL_RESTART] = [](intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) -> long {
        sim::endProcess(OVU_RESTART_EXIT_CODE);
    };
    table[OVU_SYSCALL_GET_BATT_BOOT_STATE] = [](intptr_t word, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) -> long {
        if (!word) {
            errno = EFAULT;
            return ERROR;
        }
        *reinterpret_cast<uint32_t*>(word) = sc().battBootState ? 1 : 0;
        return OK;
    };
    table[OVU_SYSCALL_SET_HARDWARE_CLOCK] = [](intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) -> long {
        struct timespec now {};
        ovuClockGettime(OVU_CLOCK_REALTIME, &now);
        // Whole seconds only; the nanoseconds are dropped.
        sc().hardwareClock = int64_t(now.tv_sec);
        return OK;
    };
}

}  // namespace

namespace sim {

// Loads what the last run left on flash and clears this run's faults and records. The handler
// table, lab mode and platform code are not reset, so what a test set there before a start stays
// in force.
void syscallsStart()
{
    std::string data;
    std::string prev;
    // The length is bounded by the file's size as well as by the buffer's, so a short file or one
    // without a NUL is read no further than its end.
    if (readFile(reasonPath(), data)) prev = std::string(data.c_str(), strnlen(data.c_str(), std::min(data.size(), kReasonSize)));
    std::lock_guard<std::mutex> g(sc().m);
    sc().previousReason = prev;
    sc().storedReason.clear();
    sc().reasonStored = false;
    sc().wvLogging = false;
    sc().battBootState = true;
    sc().hardwareClock = -1;
    sc().failures.clear();
    sc().recorded.clear();
    sc().calls.clear();
    // Made once for a new root, like a device's serial at manufacture.
    std::string serial;
    // A file that can be read decides the serial even when it is empty; a new one is drawn and
    // saved only when the read fails.
    if (readFile(serialPath(), data)) {
        serial = std::string(data.c_str(), strnlen(data.c_str(), std::min(data.size(), kSerialSize - 1)));
    } else {
        serial = newSerialNumber();
        writeFileAtomic(serialPath(), serial);
    }
    sc().serialNumber = serial;
}

}  // namespace sim

// Looks up the handler, applies a requested fault and records the call in one locked step, then
// acts on the outcome without the lock.
long ovuSyscallN(int number, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6)
{
    // A suspended, halted or deleted task parks here, so this has to come before m is taken: a
    // task parked with the lock would block every other system call.
    sim::checkpoint();
    SimSyscall fn;
    int failWith = 0;
    {
        std::lock_guard<std::mutex> g(sc().m);
        auto it = sc().table.find(number);
        if (it != sc().table.end()) fn = it->second;
        auto f = sc().failures.find(number);
        if (f != sc().failures.end()) {
            // The fault is looked up whether or not the number has a handler, and it is reported
            // ahead of S_syscall_UNKNOWN.
            failWith = f->second.err ? f->second.err : EIO;
            // With a count of 2 the first call leaves 1 and the second reaches 0 and erases the
            // entry, so the third goes through. A negative count is not decremented and lasts
            // until it is cleared.
            if (f->second.remaining > 0 && --f->second.remaining == 0) sc().failures.erase(f);
        }
        // Calls to unknown numbers are recorded too. The last field marks only requested faults,
        // not errors a handler returns.
        if (sc().recorded.count(number))
            sc().calls.push_back(SimSyscallCall{number, {a1, a2, a3, a4, a5, a6}, failWith != 0});
    }
    if (failWith) {
        errno = failWith;
        return ERROR;
    }
    if (!fn) {
        errno = S_syscall_UNKNOWN;
        return ERROR;
    }
    // The handler runs from a copy, outside the lock. Several handlers take m themselves, and
    // std::mutex is not recursive, so calling them under it would deadlock. A handler replaced
    // meanwhile still finishes this call.
    return fn(a1, a2, a3, a4, a5, a6);
}

void simRegisterSyscall(int number, SimSyscall fn)
{
    std::lock_guard<std::mutex> g(sc().m);
    // An empty function removes the entry; any other replaces what was there, including a built-in
    // handler.
    if (fn)
        sc().table[number] = std::move(fn);
    else
        sc().table.erase(number);
}

void simUnregisterSyscall(int number)
{
    std::lock_guard<std::mutex> g(sc().m);
    sc().table.erase(number);
}

std::string simLastRebootReason()
{
    std::lock_guard<std::mutex> g(sc().m);
    return sc().previousReason;
}

void simSetLastRebootReason(const char* text) { storeReason(text); }

std::string simStoredRebootReason()
{
    std::lock_guard<std::mutex> g(sc().m);
    // Empty both when this run stored nothing and when it stored an empty text.
    return sc().storedReason;
}

bool simWvLogging() { return sc().wvLogging; }

void simSetSerialNumber(const char* text)
{
    // Null counts as empty, and longer texts are cut to 255 characters, which leaves room for the
    // NUL in the get call's buffer.
    std::string serial = text ? std::string(text, strnlen(text, kSerialSize - 1)) : std::string();
    if (sim::started()) {
        // Clearing the serial removes the file, so the next start draws a new one instead of
        // reading an empty one.
        if (serial.empty())
            ::unlink(serialPath().c_str());
        else
            sim::writeFileAtomic(serialPath(), serial);
    }
    std::lock_guard<std::mutex> g(sc().m);
    sc().serialNumber = serial;
}

std::string simSerialNumber()
{
    std::lock_guard<std::mutex> g(sc().m);
    return sc().serialNumber;
}

void simSetBattBootState(bool on) { sc().battBootState = on; }
bool simBattBootState() { return sc().battBootState; }
int64_t simHardwareClock() { return sc().hardwareClock; }
void simSetLabMode(bool on) { sc().labMode = on; }
bool simLabMode() { return sc().labMode; }
void simSetPlatformCode(uint32_t code) { sc().platformCode = code; }

void simFailSyscall(int number, int count, int err)
{
    std::lock_guard<std::mutex> g(sc().m);
    // A count of zero cancels the fault; any other count replaces an earlier fault for this number
    // and starts counting afresh.
    if (count == 0)
        sc().failures.erase(number);
    else
        sc().failures[number] = Syscalls::Failure{count, err};
}

void simRecordSyscall(int number, bool on)
{
    std::lock_guard<std::mutex> g(sc().m);
    // Turning recording off keeps the calls already taken; simClearSyscallCalls drops them.
    if (on)
        sc().recorded.insert(number);
    else
        sc().recorded.erase(number);
}

std::vector<SimSyscallCall> simSyscallCalls()
{
    std::lock_guard<std::mutex> g(sc().m);
    return sc().calls;
}

std::vector<SimSyscallCall> simSyscallCalls(int number)
{
    std::lock_guard<std::mutex> g(sc().m);
    std::vector<SimSyscallCall> out;
    for (const SimSyscallCall& c : sc().calls)
        if (c.number == number) out.push_back(c);
    return out;
}

void simClearSyscallCalls()
{
    std::lock_guard<std::mutex> g(sc().m);
    sc().calls.clear();
}
