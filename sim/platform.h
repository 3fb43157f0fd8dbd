// The platform API the firmware is written against: tasks, semaphores, message
// queues, shared-data regions, the low memory arena, the tick clock and the
// real-time clock, device files, system calls and the flash file system.
// Everything here is served in-process by the stand-in in sim/; the firmware
// never includes an operating-system header for these services.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>

// ---------------------------------------------------------------------------
// Basic types and constants

typedef int STATUS;
typedef int TASK_ID;            // signed 32-bit task id; 0 means "the calling task" where accepted
typedef int BOOL;
typedef intptr_t _Vx_usr_arg_t; // one task argument (pointer width)

#ifndef OK
#define OK 0
#endif
#ifndef ERROR
#define ERROR (-1)
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define WAIT_FOREVER (-1)
#define NO_WAIT 0

// The platform's error numbers (module in the high half, code in the low half).
// They are stored in the calling thread's errno.
#define S_objLib_OBJ_ID_ERROR           0x3D0001
#define S_objLib_OBJ_UNAVAILABLE        0x3D0002
#define S_objLib_OBJ_DELETED            0x3D0003
#define S_objLib_OBJ_TIMEOUT            0x3D0004
#define S_objLib_OBJ_NOT_FOUND          0x3D0005
#define S_objLib_OBJ_NAME_CLASH         0x3D0006
#define S_objLib_OBJ_INVALID_ARGUMENT   0x3D0007
#define S_semLib_INVALID_OPTION         0x160065
#define S_semLib_INVALID_STATE          0x160066
#define S_semLib_INVALID_OPERATION      0x160068
#define S_msgQLib_INVALID_MSG_LENGTH    0x410001
#define S_msgQLib_INVALID_QUEUE_TYPE    0x410004
#define S_taskLib_ILLEGAL_PRIORITY      0x030065
#define S_taskLib_ILLEGAL_OPERATION     0x030066
#define S_taskLib_NAME_NOT_FOUND        0x030067
#define S_sdLib_NOT_FOUND               0x6A0001
#define S_sdLib_INVALID_SIZE            0x6A0002
#define S_sdLib_MAP_FAILED              0x6A0003
#define S_memLib_NOT_ENOUGH_MEMORY      0x110001
#define S_ioLib_NO_DEVICE               0x0D0001
#define S_ioLib_BAD_PATH                0x0D0002
#define S_syscall_UNKNOWN               0x0E0001

inline int errnoGet() { return errno; }
inline void errnoSet(int e) { errno = e; }

// Open modes of named objects (message queues, shared-data regions).
#define OM_CREATE 0x10000000
#define OM_EXCL 0x20000000

// ---------------------------------------------------------------------------
// Tasks. A task is a thread with an id, a name, a recorded priority (0 highest,
// 255 lowest; 255 runs in the idle scheduling class) and a recorded stack size.
// Correctness never depends on the priority. Threads that were not spawned
// (the process's main thread, a test's thread) become tasks on their first
// platform call; no hooks run for them.

#define VX_FP_TASK 0x01000000

// Entry of a spawned task; it receives the ten spawn arguments.
typedef int (*FUNCPTR)(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                       _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t);

// Returns the new task's id, or ERROR (errno set) when it cannot be spawned
// (null entry, priority outside 0..255, thread creation failure).
TASK_ID taskSpawn(const char* name, int priority, int options, size_t stackSize, FUNCPTR entry,
                  _Vx_usr_arg_t a1 = 0, _Vx_usr_arg_t a2 = 0, _Vx_usr_arg_t a3 = 0,
                  _Vx_usr_arg_t a4 = 0, _Vx_usr_arg_t a5 = 0, _Vx_usr_arg_t a6 = 0,
                  _Vx_usr_arg_t a7 = 0, _Vx_usr_arg_t a8 = 0, _Vx_usr_arg_t a9 = 0,
                  _Vx_usr_arg_t a10 = 0);

// The same for C++ code: runs body as the task's entry.
TASK_ID taskSpawnFunction(const char* name, int priority, int options, size_t stackSize,
                          std::function<void()> body);

TASK_ID taskIdSelf();
STATUS taskIdVerify(TASK_ID tid);               // OK while the task exists
const char* taskName(TASK_ID tid);              // 0: caller; null for an unknown id. Stays valid after the task ends.
TASK_ID taskNameToId(const char* name);         // ERROR when no task has that name
STATUS taskPrioritySet(TASK_ID tid, int priority);
STATUS taskPriorityGet(TASK_ID tid, int* pPriority);
STATUS taskStackSizeGet(TASK_ID tid, size_t* pStackSize);  // the size asked for at spawn
int taskOptionsOf(TASK_ID tid);                  // the option word given at spawn, -1 when unknown

// Suspension. A task suspending itself (0 or its own id) blocks until resumed;
// a resume that arrives before the suspend is kept, so the suspend then returns
// at once. Suspending another task parks it at its next platform call until it
// is resumed (a resume before it got there cancels the request).
STATUS taskSuspend(TASK_ID tid);
STATUS taskResume(TASK_ID tid);
BOOL taskIsSuspended(TASK_ID tid);
BOOL taskIsReady(TASK_ID tid);                   // exists, neither suspended nor blocked nor delayed
BOOL taskIsPended(TASK_ID tid);                  // blocked on a semaphore or message queue

// Ends a task: its delete hooks run at once and its id becomes invalid; the
// thread itself stops at its next blocking platform call (or at once when it is
// already blocked) and never runs firmware code again: its thread is parked,
// not unwound, so it keeps whatever it held. A spawned task deleting itself
// does not return; an adopted thread (see above) only loses its task id.
STATUS taskDelete(TASK_ID tid);

// Sleeps for ticks of the tick clock; 0 only yields the processor.
STATUS taskDelay(int ticks);

// Task-creation and task-deletion hooks, called with the task's id. Creation
// hooks run in the new task before its entry; deletion hooks run when the entry
// returns, or in the deleting task for taskDelete. At most 16 of each.
typedef int (*TASK_HOOK)(TASK_ID);
STATUS taskCreateHookAdd(TASK_HOOK hook);
STATUS taskCreateHookDelete(TASK_HOOK hook);
STATUS taskDeleteHookAdd(TASK_HOOK hook);
STATUS taskDeleteHookDelete(TASK_HOOK hook);

// Fills idList with the ids of the tasks that exist (spawned or adopted), in
// creation order, and returns how many there are in all (may exceed maxTasks).
int taskIdListGet(TASK_ID idList[], int maxTasks);

// The process-wide task lock: one recursive mutex, for a few words at a time.
// Nothing may block while holding it.
STATUS taskRtpLock();
STATUS taskRtpUnlock();

// Parks every other task at its next platform call, for good (until the test
// control simUnhaltTasks). Used by the fatal assertion report; the caller runs on.
void taskHaltOthers();
BOOL taskHaltActive();

// ---------------------------------------------------------------------------
// Semaphores: binary, counting and mutual-exclusion. Time-outs are in ticks
// (WAIT_FOREVER, NO_WAIT or a count). A deleted semaphore wakes every waiter,
// whose semTake returns ERROR with errno S_objLib_OBJ_DELETED. A time-out gives
// S_objLib_OBJ_TIMEOUT, an unavailable NO_WAIT take S_objLib_OBJ_UNAVAILABLE.

struct ovuSemaphore;
typedef ovuSemaphore* SEM_ID;

#define SEM_Q_FIFO 0x0
#define SEM_Q_PRIORITY 0x1
#define SEM_DELETE_SAFE 0x4
#define SEM_INVERSION_SAFE 0x8
#define SEM_EVENTSEND_ERR_NOTIFY 0x10
#define SEM_INTERRUPTIBLE 0x20

enum SEM_B_STATE { SEM_EMPTY = 0, SEM_FULL = 1 };
enum SEM_TYPE { SEM_TYPE_BINARY = 0, SEM_TYPE_MUTEX = 1, SEM_TYPE_COUNTING = 2 };

SEM_ID semBCreate(int options, SEM_B_STATE initialState);
SEM_ID semCCreate(int options, int initialCount);
SEM_ID semMCreate(int options);   // may be taken again by its owner; given as often as taken
STATUS semTake(SEM_ID sem, int timeout);
STATUS semGive(SEM_ID sem);       // a mutex given by a task that does not own it: ERROR
STATUS semFlush(SEM_ID sem);      // wakes every waiter of a binary or counting semaphore with OK
STATUS semDelete(SEM_ID sem);

struct SEM_INFO {
    SEM_TYPE semType;
    int options;
    int numTasks;      // tasks blocked on it
    union {
        unsigned count; // counting semaphore: its count
        BOOL full;      // binary semaphore: TRUE when available
        TASK_ID owner;  // mutex: owning task, 0 when free
        int value;      // the state word, whichever kind
    } state;
};
// Fills info; when idList is given, also the ids of up to maxTasks blocked tasks.
STATUS semInfoGet(SEM_ID sem, SEM_INFO* info, TASK_ID* idList = nullptr, int maxTasks = 0);

// Named semaphores ("/name"), shared with the kernel's drivers through an
// in-process registry. semOpen finds the named one, or with OM_CREATE in mode
// creates it when absent (type, initState and options as for the create calls;
// OM_CREATE|OM_EXCL fails when it exists). Null on failure, errno set
// (S_objLib_OBJ_NOT_FOUND, S_objLib_OBJ_NAME_CLASH, ...). semClose leaves the
// semaphore for later opens; semUnlink removes the name (the semaphore lives on
// until deleted); semDelete of a named one removes its name too.
// Every semaphore lives in the low arena, so that ovuAddr32 of a SEM_ID fits a
// 32-bit word of a record shared with the kernel.
SEM_ID semOpen(const char* name, SEM_TYPE type, int initState, int options, int mode,
               void* context = nullptr);
STATUS semClose(SEM_ID sem);
STATUS semUnlink(const char* name);

// ---------------------------------------------------------------------------
// Message queues. NO_WAIT sends to a full queue fail (S_objLib_OBJ_UNAVAILABLE);
// a deleted queue wakes its waiters with S_objLib_OBJ_DELETED. Named queues
// ("/name") live in an in-process registry.

struct ovuMsgQueue;
typedef ovuMsgQueue* MSG_Q_ID;

#define MSG_Q_FIFO 0x0
#define MSG_Q_PRIORITY 0x1
#define MSG_Q_EVENTSEND_ERR_NOTIFY 0x2
#define MSG_Q_INTERRUPTIBLE 0x4
#define MSG_PRI_NORMAL 0
#define MSG_PRI_URGENT 1

MSG_Q_ID msgQCreate(size_t maxMsgs, size_t maxMsgLength, int options);
// Opens a named queue; with OM_CREATE in mode it is created when absent (and
// OM_CREATE|OM_EXCL fails when it exists). Null on failure, errno set
// (S_objLib_OBJ_NOT_FOUND, S_objLib_OBJ_NAME_CLASH, ...).
MSG_Q_ID msgQOpen(const char* name, size_t maxMsgs, size_t maxMsgLength, int options, int mode,
                  void* context = nullptr);
STATUS msgQClose(MSG_Q_ID q);           // the named queue stays for later opens
STATUS msgQUnlink(const char* name);    // removes the name; the queue lives on until deleted
STATUS msgQSend(MSG_Q_ID q, const char* buffer, size_t nBytes, int timeout, int priority);
// Returns the number of bytes copied (a longer message is cut to maxNBytes), or ERROR.
long msgQReceive(MSG_Q_ID q, char* buffer, size_t maxNBytes, int timeout);
int msgQNumMsgs(MSG_Q_ID q);            // ERROR for a bad id
STATUS msgQDelete(MSG_Q_ID q);

// ---------------------------------------------------------------------------
// Named shared-data regions. Each is backed by a file under the root's nvram/
// folder and mapped at an address below 4 GiB that is the same on every run for
// the same root, so its bytes (and 32-bit addresses into it) survive a restart.

struct ovuSharedData;
typedef ovuSharedData* SD_ID;
typedef unsigned MMU_ATTR;

#define SD_LINGER 0x1

// mode 0 opens an existing region only (size may be 0); OM_CREATE creates it
// with `size` bytes when absent (zero-filled). An existing region keeps its size
// unless a larger one is asked for with OM_CREATE, which grows it (keeping its
// bytes; the address may then change). On success *pVirtAddress is the mapping.
// Null on failure, errno set: S_sdLib_NOT_FOUND, S_sdLib_INVALID_SIZE,
// S_sdLib_MAP_FAILED, or the host's error number when its file failed.
SD_ID sdOpen(const char* name, int options, int mode, size_t size, int64_t physAddress,
             MMU_ATTR attr, void** pVirtAddress);

struct SD_DESC {
    char name[64];
    int options;
    size_t size;
    void* virtAddr;
    int64_t physAddr;
    MMU_ATTR attr;
    int clientCount;
};
STATUS sdInfoGet(SD_ID id, SD_DESC* desc);
// Unmaps the region and removes it with its backing file for good.
STATUS sdDelete(SD_ID id, int options);

// ---------------------------------------------------------------------------
// The low arena: aligned heap memory below 4 GiB, so that addresses of pool
// memory fit the 32-bit address fields of records. Named apart from the C
// library's memalign/free; memory from ovuMemalign goes back only to ovuFree.

void* ovuMemalign(size_t alignment, size_t size);  // null (errno set) when exhausted or bad alignment
void ovuFree(void* p);                             // null is ignored; a foreign pointer aborts
bool ovuInLowArena(const void* p);

// The one checked conversion between pointers and 32-bit addresses. A pointer
// that does not fit aborts the process with a message; null maps to 0.
uint32_t ovuAddr32(const void* p);
void* ovuPtr32(uint32_t address);
template <class T> inline T* ovuPtr32As(uint32_t address) { return static_cast<T*>(ovuPtr32(address)); }

// Stores into battery-backed memory. The journals' stores go through this one
// call so that the stand-in can cut the power between two of them: `bytes` at
// dst as one store, or, with `words` set, as bytes / 4 stores of one 32-bit word
// each (bytes a multiple of 4, both sides 4-byte aligned).
void ovuNvramStore(void* dst, const void* src, size_t bytes, bool words = false);
// Loads out of battery-backed memory: `bytes` at src into dst. The stand-in
// can make a load deliver what the memory does not hold (simNvramSpoilLoads).
void ovuNvramLoad(void* dst, const void* src, size_t bytes);

// ---------------------------------------------------------------------------
// Time. The tick clock runs at 60 ticks per second from the stand-in's start,
// sped up by the test control's factor. The real-time clock is virtual: the
// firmware may set it without touching the machine's clock; it starts at the
// machine's time and runs at the same speed as the tick clock.

unsigned long tickGet();
uint64_t tick64Get();
int sysClkRateGet();   // 60

#define OVU_CLOCK_REALTIME 0
#define OVU_CLOCK_MONOTONIC 1
// The time all the process's threads have spent on the host's processors, as
// the host kernel counts it; real time, not sped up. Read only.
#define OVU_CLOCK_PROCESS_CPUTIME 2
int ovuClockGettime(int clockId, struct timespec* ts);        // 0, or -1 for an unknown clock
int ovuClockSettime(int clockId, const struct timespec* ts);  // realtime only

// ---------------------------------------------------------------------------
// Device files and the flash file system.
//
// ovuOpen accepts a registered device ("/OVU_REGISTER", the slot devices, ...)
// or a file of the flash file system ("/RFA/..." or "fl0"), which lives under
// the root's rfa/ folder. Flags and mode are the C library's open() ones
// (OVU_O_* below carry the usual Linux values). Returns a descriptor or ERROR.
// ovuRead/ovuWrite/ovuIoctl/ovuClose work on both kinds.

#define OVU_O_RDONLY 0
#define OVU_O_WRONLY 01
#define OVU_O_RDWR 02
#define OVU_O_CREAT 0100
#define OVU_O_TRUNC 01000
#define OVU_O_APPEND 02000
#define OVU_O_SYNC 04010000

int ovuOpen(const char* path, int flags, int mode = 0644);
int ovuClose(int fd);
long ovuRead(int fd, void* buffer, size_t nBytes);
long ovuWrite(int fd, const void* buffer, size_t nBytes);
int ovuIoctl(int fd, int request, intptr_t arg);
template <class T> inline int ovuIoctl(int fd, int request, T* arg)
{
    return ovuIoctl(fd, request, reinterpret_cast<intptr_t>(arg));
}
int ovuRemove(const char* path);   // a flash file; ERROR when absent or refused
long ovuFileSize(const char* path); // a flash file's size, ERROR when absent or refused

// Maps a firmware path of the flash file system ("/RFA/x/y" -> <root>/rfa/x/y,
// "fl0" -> <root>/rfa/fl0) into `out`. Refuses (false, errno S_ioLib_BAD_PATH)
// ".." components, empty names, other absolute paths and names too long for out.
// The firmware may use the mapped path with the C library's file functions.
bool ovuMapPath(const char* firmwarePath, char* out, size_t outLen);

// The register device and its time-base request. The block is exchanged with
// ovuIoctl(fd, OVU_IOCTL_TIMEBASE, &block); the device answers 0, or -1 for an
// unknown sub-command or task. Sub-commands:
//   0 read the counter (value) and its frequency (frequency)
//   1 turn per-task on-processor time on; answers the frequency
//   2 turn it off (reads of sub-command 4 then give 0); it is on from the start
//   3 restart the on-processor time of task taskId (0: the caller) from 0
//   4 read the on-processor time of task taskId (0: the caller) into value, in counter ticks
#define OVU_REGISTER_DEVICE "/OVU_REGISTER"
#define OVU_IOCTL_TIMEBASE 0x54440010
#define OVU_TIMEBASE_FREQUENCY 166666666u

// The register device's other requests used at start-up:
//   0x54440016 (uint32_t* word): the disk-clear button; nonzero while pressed
//   0x54440017 (value): sets the firmware boot counter (0 resets it)
//   0x5444001A (word): the ten boot LEDs; bits 16-25 the positions to change,
//              bits 0-9 their new on states
//   0x5444001E (): duplicates the flash image
#define OVU_IOCTL_DISK_CLEAR_BUTTON 0x54440016
#define OVU_IOCTL_BOOT_COUNTER 0x54440017
#define OVU_IOCTL_BOOT_LEDS 0x5444001A
#define OVU_IOCTL_DUP_FLASH_IMAGE 0x5444001E
//   0x5444001D (uint32_t* word): the front-panel button; nonzero while pressed
#define OVU_IOCTL_FRONT_BUTTON 0x5444001D

// The diagnostic log device. Request 0x1000 makes it the process's standard
// output and error: with 0x1001 the text only goes to the log, with 0x1002 to
// the log and to the terminal as before. The log is <root>/kernel/diagLog.
// Read from a descriptor of its own, the device gives the log from its start.
#define OVU_DIAGLOG_DEVICE "diagLog"
#define OVU_IOCTL_DIAGLOG_MODE 0x1000
#define OVU_DIAGLOG_LOG_ONLY 0x1001
#define OVU_DIAGLOG_LOG_AND_TERMINAL 0x1002

// The second diagnostic log device keeps the console's copy in a memory
// buffer; request 0x3000 (argument 0) stops that copy and clears the buffer.
#define OVU_DIAGLOG0_DEVICE "diagLog0"
#define OVU_IOCTL_DIAGLOG_CLEAR_BUFFER 0x3000

// The firmware flash. Request 0x2001 begins an image (argument 0), writes
// append the image's header and then its data, 0x2002 completes it: the image
// is checked (the header's length word, a NUL-terminated platform name within
// the header, image bytes after it) and only then becomes the active image
// (<root>/rfa/fl0) at once. 0x2004 aborts; so do a close before completion, a
// new begin and the end of the process. A refused completion is ERROR, EINVAL.
#define OVU_FLASH_DEVICE "fl0"
#define OVU_IOCTL_FLASH_BEGIN 0x2001
#define OVU_IOCTL_FLASH_COMPLETE 0x2002
#define OVU_IOCTL_FLASH_ABORT 0x2004

#pragma pack(push, 4)
struct TimebaseRequestBlock {
    uint32_t subCommand;
    uint32_t taskId;
    uint64_t value;      // little-endian, low word first
    uint32_t frequency;  // ticks per second
};
#pragma pack(pop)
static_assert(sizeof(TimebaseRequestBlock) == 20, "time-base request block is 20 bytes");
static_assert(offsetof(TimebaseRequestBlock, value) == 8 && offsetof(TimebaseRequestBlock, frequency) == 16,
              "time-base request block layout");

// ---------------------------------------------------------------------------
// Kernel system calls: ovuSyscall(number, args...), named apart from the host C
// library's syscall so that a call can never reach the host kernel. Arguments
// are integers or pointers. Unknown numbers return -1
// with errno S_syscall_UNKNOWN. Served here:
//   0x1A4A (const char* reason256): keep the 256-byte last reboot reason for the next start
//   0x1A4B (char* reason256): the kept reboot reason (the one stored by this run,
//          else the one the previous run left), NUL-terminated
//   0x1A44 (unsigned on): system-viewer event logging on (1) or off (0)
//   0x1A52 (): lab-mode state, nonzero when lab mode is on
//   0x1A51 (uint32_t* word): the platform code of the board (SimOptions::platformCode)
//   0x1A48 (char* buffer256): the device's serial number, NUL-terminated; ERROR when it has none
//   0x1A4C (uint32_t* word): stores 1 when the backup battery was on at boot, else 0
//   0x1A53 (): copies the virtual real-time clock into the hardware clock
//   0x1A42 (): restarts the board: the process ends with status 75 and its launcher
//          (tools/run) starts it again on the same root
// Other components add theirs (sim/SimControl.h: simRegisterSyscall), among them:
//   0x1A54 (sub-command, ...): the power-management unit (sim/Pmu.h)
//   0x1A55 (u32 words[2]): the slots holding a disk and the slots with power (sim/SataDriver.h)
#define OVU_SYSCALL_SET_REBOOT_REASON 0x1A4A
#define OVU_SYSCALL_GET_REBOOT_REASON 0x1A4B
#define OVU_SYSCALL_WV_LOGGING 0x1A44
#define OVU_SYSCALL_LAB_MODE 0x1A52
#define OVU_SYSCALL_GET_PLATFORM 0x1A51
#define OVU_SYSCALL_GET_SERIAL_NUMBER 0x1A48
#define OVU_SYSCALL_GET_BATT_BOOT_STATE 0x1A4C
#define OVU_SYSCALL_RESTART 0x1A42
#define OVU_SYSCALL_SET_HARDWARE_CLOCK 0x1A53
#define OVU_RESTART_EXIT_CODE 75
#define OVU_SYSCALL_PMU 0x1A54
#define OVU_SYSCALL_SLOT_BITMAPS 0x1A55

// The host target driver's calls (sim/HostLink.h keeps what they did). Each
// answers 0, or ERROR when it fails:
//   0x1A40 (lun): declares the LUN to the target driver
//   0x1A41 (state, arg): 0 enable the host transport, 1 disable it, 2 arg is the
//          serial number, 3 media accessible, 4 media not accessible
//   0x1A45 (u32 buffer, u32 bytes): frees a journal buffer of the kernel's allocator
//   0x1A46 (): prints the driver's journal-buffer state
//   0x1A47 (cmd): 0 enable, 1 disable, 2 fake enable, 3 fake disable, 4 inactive
//   0x1A49 (lun, maxLba high 32 bits, low 32 bits): the size the host sees
//   0x1A56 (uint8_t* table392): fills the interface table: u8 version at byte 0,
//          u16 number of entries at 2, u16 interfaces present at 4 and active at 6;
//          entry i (at most 32) holds a u16 type at byte 8 + 12 * i (0: none; 60:
//          an eSATA link that is up) and a u64 value at 12 + 12 * i
//   0x1A57 (lun, const char* secret, single): the LUN's iSCSI access: its CHAP
//          secret (NUL-terminated, at most 16 characters; empty or null: none),
//          which a session must prove at login to see the LUN, and whether only
//          one initiator name may hold it at a time (nonzero). single ==
//          OVU_LUN_ACCESS_DENY hides the LUN from every session until its access
//          is set again. LUNs 0-15; the driver never traces or logs the secret
//          (sim/iscsi/IscsiAccess.h)
#define OVU_SYSCALL_SET_MAX_LUN 0x1A40
#define OVU_SYSCALL_RTP_STATE 0x1A41
#define OVU_SYSCALL_FREE_WRITE_BUFFER 0x1A45
#define OVU_SYSCALL_WRITE_BUFFER_SHOW 0x1A46
#define OVU_SYSCALL_SET_TRANSPORT_STATE 0x1A47
#define OVU_SYSCALL_SET_MAX_LBA 0x1A49
#define OVU_SYSCALL_GET_INTERFACE_INFO 0x1A56
#define OVU_SYSCALL_SET_LUN_ACCESS 0x1A57
#define OVU_LUN_ACCESS_DENY (-1)

long ovuSyscallN(int number, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5,
                 intptr_t a6);
namespace ovu_detail {
template <class T> inline intptr_t syscallArg(T* p) { return reinterpret_cast<intptr_t>(p); }
inline intptr_t syscallArg(std::nullptr_t) { return 0; }
template <class T> inline intptr_t syscallArg(T v) { return static_cast<intptr_t>(v); }
}
template <class... A> inline long ovuSyscall(int number, A... args)
{
    static_assert(sizeof...(A) <= 6, "at most six system call arguments");
    intptr_t v[7] = {ovu_detail::syscallArg(args)..., 0};  // the rest are zero
    return ovuSyscallN(number, v[0], v[1], v[2], v[3], v[4], v[5]);
}

// ---------------------------------------------------------------------------
// Error detection and reporting.

#define EDR_KIND_FATAL_ASSERT 0x101
#define OVU_EDR_EXIT_CODE 70   // the process's exit status after edrErrorInject
// Saves the caller's registers into buf (the stand-in has none to save: it
// zeroes buf and returns ERROR, so the caller records no registers).
STATUS saveRegs(void* buf, size_t bufLen);
// Records a fatal error: prints it and ends the process. Does not return.
[[noreturn]] void edrErrorInject(int kind, const char* fileName, int lineNumber, const void* regs,
                                 const void* address, const char* message);

// ---------------------------------------------------------------------------
// Event logging: user events of the platform's event logger. The stand-in
// logs nothing and returns OK.
STATUS wvEvent(int eventId, const char* buffer, size_t bufSize);

// ---------------------------------------------------------------------------
// Timers: the kernel's timer_create / timer_connect / timer_settime, named apart
// from the host C library's. One-shot timers on the real-time or monotonic
// clock, following the tick clock's speed. When a timer expires, its connected
// function is called on a task of the stand-in ("tTimerSvc"), not through a
// signal: the event given at creation is kept but raises nothing. A function
// that blocks holds up the other timers' calls. Every call answers 0, or -1
// with errno set (EINVAL for a bad id, clock, flag or time; EAGAIN when no more
// timers can be made). A board start (simStart) disarms every timer; ids stay
// valid.

typedef int OVU_TIMER_ID;
typedef void (*OVU_TIMER_FUNC)(OVU_TIMER_ID timer, _Vx_usr_arg_t arg);

#define OVU_SIGEV_NONE 0
#define OVU_SIGEV_SIGNAL 2
struct ovuSigevent {
    int sigev_notify;     // kept only
    int sigev_signo;      // kept only
    intptr_t sigev_value; // kept only
};
struct ovuItimerspec {
    struct timespec it_interval;   // must be zero: timers are one-shot
    struct timespec it_value;      // first expiry; zero disarms
};
#define OVU_TIMER_ABSTIME 0x1      // it_value is a time of the timer's clock, not a delay

// clockId OVU_CLOCK_REALTIME or OVU_CLOCK_MONOTONIC; event may be null.
int ovuTimerCreate(int clockId, const ovuSigevent* event, OVU_TIMER_ID* pTimer);
// The function called (with the timer's id and arg) at each expiry; a timer
// armed without one expires silently.
int ovuTimerConnect(OVU_TIMER_ID timer, OVU_TIMER_FUNC routine, _Vx_usr_arg_t arg);
// Arms (it_value nonzero) or disarms the timer; oldValue, when given, receives
// what was left of the previous arming (zero when it was not armed).
int ovuTimerSettime(OVU_TIMER_ID timer, int flags, const ovuItimerspec* value, ovuItimerspec* oldValue);
int ovuTimerGettime(OVU_TIMER_ID timer, ovuItimerspec* value);   // what is left, zero when not armed
int ovuTimerCancel(OVU_TIMER_ID timer);                          // disarms
// Disarms and forgets the timer; a call of its function already under way ends normally.
int ovuTimerDelete(OVU_TIMER_ID timer);

// ---------------------------------------------------------------------------
// The system memory partition's statistics. The heap here is the C library's:
// bytes in use and free and the free blocks as its allocator counts them now
// (it counts neither the blocks in use nor the largest free one: both 0), and
// maxBytesAlloc the largest amount in use seen by any call so far in this
// process (tests may set what it reports: simSetHeapPeak).
struct MEM_PART_STATS {
    unsigned long numBytesFree;
    unsigned long numBlocksFree;
    unsigned long maxBlockSizeFree;
    unsigned long numBytesAlloc;
    unsigned long numBlocksAlloc;
    unsigned long maxBytesAlloc;
};
STATUS memInfoGet(MEM_PART_STATS* stats);   // ERROR (EINVAL) for a null block

// ---------------------------------------------------------------------------
// The board support package: the board's model string.
const char* sysModel();

// ---------------------------------------------------------------------------
// The processor's coprocessor registers. The control register c1 (MRC/MCR p15,
// 0, c1, c0, 0) reads its reset value after each start; of a write, bits 2
// (data cache), 12 (instruction cache), 14 (replacement policy) and 28 (data
// cache streaming) are kept, the others stay as at reset.
uint32_t cpuControlRegisterRead();
void cpuControlRegisterWrite(uint32_t value);
// The four performance counters 0-3: the control register (p15, 0, c11, c0,
// n), the low word of the count (p15, 0, c12, c0, n) and the high word (p15,
// 0, c12, c1, n). Control value 3 counts cycles of the time base; the
// stand-in observes no other event, whose count stays as written. A start
// stops and clears them. Counter numbers above 3 are ignored (read as 0).
void cpuPerfControlWrite(unsigned counter, uint32_t control);
void cpuPerfCountWriteLow(unsigned counter, uint32_t low);
uint32_t cpuPerfCountRead(unsigned counter, bool high);
