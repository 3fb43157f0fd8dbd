#ifndef OVU_SYSTEM_SYSTEMPOWERSTEPS_H
#define OVU_SYSTEM_SYSTEMPOWERSTEPS_H

// The steps the power paths share (SystemPower.cpp, SystemPowerHalt.cpp).

#include <cstdint>
#include <functional>
#include <string>

namespace powersteps {

constexpr int QuiesceSeconds = 2;

void smTrace(const std::string& text);
// "**SystemManager**: " and the text on standard output.
void smPrint(const char* text);
void post(const std::string& text);
void waitSeconds(int seconds);
uint32_t j1TagsAllocated();

enum class Drain { Empty, Aborted, TimedOut };
// The J1 writers stop waiting for company and are woken; then one-second
// steps until no tag is allocated, `abort` says to give up, or `limit` steps
// have passed (0: no limit). restoreCoalescing ends the drain.
Drain drainJ1(int limit, const std::function<bool()>& abort);
void restoreCoalescing();

void setBattery(bool on);
// The battery goes off only when the memory it keeps holds nothing: J2's
// journals clean and no J1 tag allocated (a host may still be writing).
void batteryOffWhenClean();
// While on, no host write is answered before its disk write.
void answerWritesOnDisk(bool on);
// Background scheduling stops at each job's next scheduling point.
void suspendScheduling();
// The locks a completed standby or halt keeps until resume: no pack metadata changes.
void holdPackMetadata();
void powerDownDisks();
// Stops the console's copy into the memory buffer and clears it; prints the
// failure text between lines of asterisks when the device is not there.
void clearConsoleBufferOrSay(const char* failure);
void disableTransport();

} // namespace powersteps

#endif
