// The register device's panel requests: served here, recorded with their time,
// and turned into what the panel shows.
#include "sim/PanelRecord.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>

#include "sim/Nvram.h"
#include "sim/SimControl.h"
#include "sim/SimInternal.h"

namespace {

// The boot LEDs: bits 16-25 the positions to change, bits 0-9 their states.
constexpr int kBootLedsRequest = 0x5444001A;
// An LED whose last two writes differ blinks while the writes keep coming at
// that pace (with a few ticks for a busy writer), and only for gaps a person
// would still call blinking.
constexpr uint64_t kBlinkMaxGapTicks = 300;
constexpr uint64_t kBlinkSlackTicks = 6;

// Guards the record, the carried-over requests and the battery flag together, so a view is built
// from one consistent moment.
std::mutex gLock;
std::deque<SimPanelRequest> gRequests;  // guarded by gLock
bool gBattery = true;                   // guarded by gLock
// What the requests that fell out of the record still show: the last two
// writes of each LED, the meter's last request and the boot LEDs as one word.
// A power LED written once hours ago, while a slot kept blinking, still shows.
std::vector<SimPanelRequest> gShownBefore;  // guarded by gLock, in the order served

// Called by record with gLock held, just before the oldest request is dropped. It appends that
// request to gShownBefore, then trims its kind to the newest `keep` entries: two for an LED,
// because blinking is judged from two writes, and one for the meter and the boot LEDs.
void keepShown(const SimPanelRequest& r)
{
    // Both meter requests count as one kind: a meter switched off must displace the percentage
    // before it, and the other way round.
    const auto sameKind = [&](const SimPanelRequest& o) {
        const auto meter = [](int q) { return q == OVU_IOCTL_CAP_METER || q == OVU_IOCTL_CAP_METER_OFF; };
        return o.request == r.request || (meter(o.request) && meter(r.request));
    };
    size_t keep = 0;
    uint32_t bootLeds = 0;
    switch (r.request) {
    case OVU_IOCTL_SLOT_LEDS:
    case OVU_IOCTL_POWER_LED:
        keep = 2;
        break;
    case OVU_IOCTL_CAP_METER:
    case OVU_IOCTL_CAP_METER_OFF:
        keep = 1;
        break;
    case kBootLedsRequest:
        keep = 1;
        // At most one boot word is kept, and it already holds the state of all ten LEDs, so its
        // low bits are the starting point for the merge below.
        for (const SimPanelRequest& o : gShownBefore)
            if (o.request == kBootLedsRequest)
                bootLeds = o.value & 0x3FF;
        break;
    default:
        return;
    }
    // A refused request changed nothing on the panel, so it must not push out one that still
    // shows.
    if (r.failed)
        return;
    SimPanelRequest kept = r;
    // Folds the masked change into a word that sets all ten LEDs, so earlier words can be
    // forgotten. With 0x003 lit, the request 0x00060004 has mask 0x006: bit 0 stays, bit 1 goes
    // out, bit 2 lights, and 0x3FF0005 is kept.
    if (r.request == kBootLedsRequest) {
        const uint32_t mask = (r.value >> 16) & 0x3FF;
        kept.value = 0x3FF0000 | (bootLeds & ~mask) | (r.value & mask);
    }
    gShownBefore.push_back(kept);
    size_t seen = 0;
    // Walks from newest to oldest, so the newest entries are the ones that stay and an erase does
    // not shift the indices still to be visited. The list ends with at most six entries: two slot
    // words, two power values, one meter request and one boot word.
    for (size_t i = gShownBefore.size(); i-- > 0;)
        if (sameKind(gShownBefore[i]) && ++seen > keep)
            gShownBefore.erase(gShownBefore.begin() + std::ptrdiff_t(i));
}

std::string batteryPath() { return sim::root() + "/kernel/battery"; }

// The observer is registered for the device and not for single requests, so this picks out the
// ones that belong to the panel. A new panel request has to be added here to be recorded.
bool recorded(int request)
{
    switch (request) {
    case OVU_IOCTL_SLOT_LEDS:
    case OVU_IOCTL_POWER_LED:
    case OVU_IOCTL_CAP_METER:
    case OVU_IOCTL_CAP_METER_OFF:
    case OVU_IOCTL_PSRAM_BATTERY:
    case OVU_IOCTL_POWER_SWITCH_NOTICE:
    case kBootLedsRequest:
        return true;
    default:
        return false;
    }
}

// Runs as the device's observer with the handler's result, so refused requests are recorded too,
// marked as failed. The pointed-at value is copied now because the caller's memory may change or
// vanish later.
void record(int, int request, intptr_t arg, int result)
{
    if (!recorded(request))
        return;
    SimPanelRequest r;
    r.request = request;
    r.tick = tick64Get();
    r.failed = result != OK;
    // The width follows the request: a u32 for the slots, a single byte for the power LED, whose
    // argument points to no more than that. A null pointer is recorded as 0; pointerRequest has
    // refused it, so the views skip it.
    if (request == OVU_IOCTL_SLOT_LEDS)
        r.value = arg ? *reinterpret_cast<const uint32_t*>(arg) : 0;
    else if (request == OVU_IOCTL_POWER_LED)
        r.value = arg ? *reinterpret_cast<const uint8_t*>(arg) : 0;
    else
        r.value = uint32_t(arg);
    std::lock_guard<std::mutex> g(gLock);
    gRequests.push_back(r);
    // One request comes in at a time, so dropping one restores the limit. keepShown must run
    // before pop_front, since it reads the front element by reference.
    if (gRequests.size() > kSimPanelKeptRequests) {
        keepShown(gRequests.front());
        gRequests.pop_front();
    }
}

// Only checks that there is a pointer to read; record fetches the value behind it.
int pointerRequest(int, intptr_t arg)
{
    if (!arg) {
        errno = EFAULT;
        return ERROR;
    }
    return OK;
}

// Accepts any argument; simPanelViewOf deals with out-of-range meter values when it reads the
// record.
int valueRequest(int, intptr_t) { return OK; }

// Accepts only 0 and 1. Whenever it fails, gBattery keeps its old value.
int batteryRequest(int, intptr_t arg)
{
    if (arg != 0 && arg != 1) {
        errno = EINVAL;
        return ERROR;
    }
    if (sim::warnIfNotStarted("the battery switch"))
        return ERROR;
    // Held across the file write, so that two switches at once cannot leave the file and gBattery
    // disagreeing.
    std::lock_guard<std::mutex> g(gLock);
    // Kept before it counts: a power cut right after the switch finds it in the root.
    if (!sim::writeFileAtomic(batteryPath(), arg ? "on\n" : "off\n"))
        return ERROR;
    gBattery = arg == 1;
    return OK;
}

// At every start: memory left without its battery comes up as 0x55, and the
// board powers the battery again.
void start()
{
    std::string kept;
    // A missing or unreadable file counts as a battery that was on, so the first start in a new
    // root wipes nothing. The prefix match lets the trailing newline pass.
    const bool wasOff = sim::readFile(batteryPath(), kept) && kept.rfind("off", 0) == 0;
    // Has to come before the file is set back to "on" below, which erases the only trace of the
    // switch position at the end of the last run.
    if (wasOff) {
        simSetBattBootState(false);
        simNvramWipe();
    }
    // Each run begins with an empty record, so the LEDs and the meter show as off until the
    // firmware writes to them.
    std::lock_guard<std::mutex> g(gLock);
    gRequests.clear();
    gShownBefore.clear();
    gBattery = true;
    sim::writeFileAtomic(batteryPath(), "on\n");
}

// Gives every recorded request except the boot LEDs a handler, then adds the observer and the
// start hook.
void install()
{
    simRegisterIoctl(OVU_REGISTER_DEVICE, OVU_IOCTL_SLOT_LEDS, pointerRequest);
    simRegisterIoctl(OVU_REGISTER_DEVICE, OVU_IOCTL_POWER_LED, pointerRequest);
    simRegisterIoctl(OVU_REGISTER_DEVICE, OVU_IOCTL_CAP_METER, valueRequest);
    simRegisterIoctl(OVU_REGISTER_DEVICE, OVU_IOCTL_CAP_METER_OFF, valueRequest);
    simRegisterIoctl(OVU_REGISTER_DEVICE, OVU_IOCTL_POWER_SWITCH_NOTICE, valueRequest);
    simRegisterIoctl(OVU_REGISTER_DEVICE, OVU_IOCTL_PSRAM_BATTERY, batteryRequest);
    simObserveIoctl(OVU_REGISTER_DEVICE, record);
    simAddStartHook("panel", start);
}

// Exists for its side effect: initialising it runs install during static initialisation, without a
// call from elsewhere.
const bool installed = (install(), true);

// Null for a code above 3, which is how powerName tells a colour from a raw device value.
const char* colourName(unsigned code)
{
    static const char* const names[] = {"yellow", "red", "green", "off"};
    return code < 4 ? names[code] : nullptr;
}

// Colours by name, other values as two lower-case hex digits, for example 0x40 as "0x40". The
// pattern checks further down compare against this exact text.
std::string powerName(unsigned value)
{
    if (const char* n = colourName(value))
        return n;
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value & 0xFF);
    return text;
}

// One write to one LED, already cut down to that LED's own code.
struct Write
{
    uint64_t tick;
    unsigned code;
};

// The LED's last value, or both of its last two while it blinks.
std::string shown(const std::vector<Write>& w, uint64_t now, std::string (*name)(unsigned))
{
    if (w.empty())
        return name(OVU_LED_OFF);
    const Write& last = w.back();
    if (w.size() >= 2) {
        const Write& prev = w[w.size() - 2];
        const uint64_t gap = last.tick - prev.tick;
        // A write later than `now` counts as age 0; the unsigned subtraction would otherwise wrap
        // to a huge age.
        const uint64_t age = now > last.tick ? now - last.tick : 0;
        // Red written at tick 100 and off at tick 150 give a gap of 50. The pair shows while the
        // age is at most 50 + 25 + 6 = 81, so up to tick 231; from 232 on only "off" is shown.
        if (prev.code != last.code && gap <= kBlinkMaxGapTicks && age <= gap + gap / 2 + kBlinkSlackTicks) {
            // The lower code goes first whichever was written last, so a blinking LED reads
            // "red/off" in both phases and never "off/red". The string comparisons below depend on
            // that.
            const unsigned a = std::min(prev.code, last.code), b = std::max(prev.code, last.code);
            return name(a) + "/" + name(b);
        }
    }
    return name(last.code);
}

// The mask keeps the code within 0 to 3, so colourName cannot return the null that std::string
// must not be built from.
std::string slotName(unsigned code) { return colourName(code & 3); }

}  // namespace

// Returns a copy, refused requests included. Requests that have left the record are absent, even
// if simPanelView still counts them.
std::vector<SimPanelRequest> simPanelRequests()
{
    std::lock_guard<std::mutex> g(gLock);
    return {gRequests.begin(), gRequests.end()};
}

std::vector<SimPanelRequest> simPanelRequests(int request)
{
    std::lock_guard<std::mutex> g(gLock);
    std::vector<SimPanelRequest> out;
    for (const SimPanelRequest& r : gRequests)
        if (r.request == request)
            out.push_back(r);
    return out;
}

// Empties the carried-over requests as well, otherwise old colours would still show. The battery
// switch is not touched.
void simPanelClearRequests()
{
    std::lock_guard<std::mutex> g(gLock);
    gRequests.clear();
    gShownBefore.clear();
}

bool simPanelBattery()
{
    std::lock_guard<std::mutex> g(gLock);
    return gBattery;
}

// Works from its arguments alone, without gLock or the running record, so any list of requests can
// be replayed. The meter and boot LEDs are folded as the requests pass; LED writes are collected
// first, because blinking depends on the last two.
SimPanelView simPanelViewOf(const std::vector<SimPanelRequest>& requests, uint64_t now, bool battery)
{
    SimPanelView v;
    v.battery = battery;
    std::vector<Write> slots[OVU_PANEL_SLOTS];
    std::vector<Write> power;
    for (const SimPanelRequest& r : requests) {
        if (r.failed)
            continue;
        switch (r.request) {
        case OVU_IOCTL_SLOT_LEDS:
            // Each word writes all five slots. 0x3F6 makes slot 0 green (2), slot 1 red (1) and
            // slots 2 to 4 off (3). A slot whose code repeats gets two equal writes and so shows
            // steady.
            for (unsigned s = 0; s < OVU_PANEL_SLOTS; ++s)
                slots[s].push_back({r.tick, (r.value >> (2 * s)) & 3});
            break;
        case OVU_IOCTL_POWER_LED:
            power.push_back({r.tick, r.value & 0xFF});
            break;
        case OVU_IOCTL_CAP_METER:
            // Zero percent is dark, the same as the off request. The clamp stops a huge value from
            // turning negative in the cast and reading as dark.
            v.meter = r.value == 0 ? -1 : int(std::min<uint32_t>(r.value, INT32_MAX));
            break;
        case OVU_IOCTL_CAP_METER_OFF:
            v.meter = -1;
            break;
        case kBootLedsRequest: {
            const uint32_t mask = (r.value >> 16) & 0x3FF;
            v.bootLeds = (v.bootLeds & ~mask) | (r.value & mask);
            break;
        }
        default:
            break;
        }
    }
    for (unsigned s = 0; s < OVU_PANEL_SLOTS; ++s) {
        v.slots[s] = shown(slots[s], now, slotName);
        // Kept beside the possibly blinking text so that simPanelSlotLed can fall back on the
        // newest colour.
        v.slotsLast[s] = slots[s].empty() ? slotName(OVU_LED_OFF) : slotName(slots[s].back().code);
    }
    v.power = shown(power, now, powerName);
    v.powerLast = power.empty() ? powerName(OVU_LED_OFF) : powerName(power.back().code);
    return v;
}

// Copies under the lock and builds the view after releasing it, so requests are not held up by the
// string work or the clock.
SimPanelView simPanelView()
{
    std::vector<SimPanelRequest> requests;
    bool battery = true;
    {
        std::lock_guard<std::mutex> g(gLock);
        // The carried-over requests are older than those in the record and must come first, since
        // the view takes the last writes as current.
        requests.assign(gShownBefore.begin(), gShownBefore.end());
        requests.insert(requests.end(), gRequests.begin(), gRequests.end());
        battery = gBattery;
    }
    return simPanelViewOf(requests, tick64Get(), battery);
}

std::string simPanelText(const SimPanelView& v)
{
    std::string out;
    for (unsigned s = 0; s < OVU_PANEL_SLOTS; ++s)
        out += "slot " + std::to_string(s) + ": " + v.slots[s] + "\n";
    out += "power: " + v.power + "\n";
    out += v.meter < 0 ? std::string("meter: off\n") : "meter: " + std::to_string(v.meter) + "%\n";
    out += std::string("battery: ") + (v.battery ? "on" : "off") + "\n";
    out += "boot: [";
    // Boot LED 0 is leftmost: bootLeds 0x5 prints as "[*.*.......]".
    for (unsigned i = 0; i < 10; ++i)
        out += (v.bootLeds >> i) & 1 ? '*' : '.';
    out += "]\n";
    return out;
}

namespace {

bool redOrFlashing(const std::string& led) { return led == "red" || led == "red/off"; }

}  // namespace

std::string simPanelSlotLed(const SimPanelView& v, unsigned slot)
{
    if (slot >= OVU_PANEL_SLOTS)
        return "";
    // Two colours that no pattern of the array pairs are a change just made.
    const std::string& led = v.slots[slot];
    // A slot going from yellow to red shows "yellow/red" for a short while; no pattern has that
    // pair, so the answer is "red".
    const bool pattern = led.find('/') == std::string::npos || led == "yellow/green" || led == "red/off" ||
                         led == "red/green";
    return pattern ? led : v.slotsLast[slot];
}

// The same rule as for the slots, with the power LED's own pairs: green followed by off gives
// "green/off", which is read as "off".
std::string simPanelPowerLed(const SimPanelView& v)
{
    const bool pattern = v.power.find('/') == std::string::npos || v.power == "yellow/green" || v.power == "0x40/0x43";
    return pattern ? v.power : v.powerLast;
}
// Expects the text simPanelPowerLed returns. A steady yellow, or 0x40 without its partner, gets
// the last answer.
std::string simPanelPowerMeaning(const std::string& power)
{
    if (power == "green")
        return "on";
    if (power == "yellow/green")
        return "starting up or resuming";
    if (power == "off")
        return "standby (the disks are spun down)";
    if (power == "red")
        return "over temperature: the array has stopped";
    if (power == "0x40/0x43")
        return "shutting down (power switch)";
    return "not a pattern of the array's";
}

// Combines the slot's own LED with the power LED, the disks and the other slots, because red and
// off mean different things depending on them.
std::string simPanelSlotMeaning(const SimPanelView& v, unsigned slot, const bool (&diskIn)[OVU_PANEL_SLOTS])
{
    if (slot >= OVU_PANEL_SLOTS)
        return "";
    const std::string led = simPanelSlotLed(v, slot);
    const std::string power = simPanelPowerLed(v);
    const bool disk = diskIn[slot];
    bool everyRed = true, anyDisk = false;
    // Looks at all slots before deciding. A slot flashing red/off counts as red here, so one
    // failed disk among red slots does not hide that the whole array is unusable.
    for (unsigned s = 0; s < OVU_PANEL_SLOTS; ++s) {
        everyRed = everyRed && redOrFlashing(simPanelSlotLed(v, s));
        anyDisk = anyDisk || diskIn[s];
    }
    if (led == "green")
        return "healthy member";
    if (led == "yellow/green")
        return "rebuilding";
    if (led == "red/green")
        return "identify (the array shows where it is)";
    if (led == "red/off")
        return disk ? "replace this disk: it has failed" : "replace this disk: a member is missing, insert a disk";
    if (led == "red") {
        // Tested before anyDisk, so five red slots get this answer even when no disk is in.
        if (everyRed)
            return "not usable: the array found no valid disk set";
        if (!anyDisk)
            return "not usable: no disk in any slot, add a disk";
        return disk ? "replace this disk with a larger one now (the pack is full or lacks redundancy)"
                    : "add a disk here now (the pack is full or lacks redundancy)";
    }
    if (led == "yellow")
        return disk ? "replace this disk with a larger one soon (capacity low)" : "add a disk here soon (capacity low)";
    if (led == "off") {
        if (!disk)
            return "empty";
        // A dark LED over a disk says something about the disk only while the power LED shows none
        // of these states; otherwise the whole array is dark and its state is the reason.
        if (power == "off" || power == "red" || power == "yellow/green" || power == "0x40/0x43")
            return "dark: " + simPanelPowerMeaning(power);
        return "not in use: the array has not taken this disk (yet)";
    }
    // The names simPanelSlotLed yields for a view from simPanelViewOf are all handled above; this
    // is for a view filled in by other means.
    return "not a pattern of the array's";
}

std::string simPanelSummary(const SimPanelView& v)
{
    const std::string power = simPanelPowerLed(v);
    std::string line = "power LED " + power + ": " + simPanelPowerMeaning(power) + "; capacity meter ";
    if (v.meter < 0)
        return line + "dark";
    const std::string pct = std::to_string(v.meter) + "%";
    return line + pct + ": the pack is " + pct + " full";
}

// Fixed text that repeats the meanings given by simPanelSlotMeaning and simPanelPowerMeaning; a
// change there has to be made here as well.
std::string simPanelLegend()
{
    return "legend (a/b: the LED blinks between a and b):\n"
           "  slot green         healthy member\n"
           "  slot yellow/green  rebuilding\n"
           "  slot yellow        add a disk here soon (capacity low); on a disk: replace it with a larger one\n"
           "  slot red           add a disk here now (pack full or no redundancy); on a disk: replace it with a\n"
           "                     larger one; on every slot: not usable, the array found no valid disk set\n"
           "  slot red/off       replace this disk (it failed, or a member is missing)\n"
           "  slot red/green     identify\n"
           "  slot off           empty, or a disk the array does not use (all dark: starting, standby)\n"
           "  power green        on; yellow/green starting up or resuming; off standby; red over temperature;\n"
           "                     0x40/0x43 shutting down (power switch)\n"
           "  meter N%           how full the pack is; off: dark\n"
           "  boot [*.........]  the start-up steps done; battery: the battery-backed memory's switch\n";
}
