// The front panel as the register device keeps it: every panel request with
// the time it was served, the battery switch of the battery-backed memory, and
// what the panel shows (the lines of `ovuctl panel`, or a drawing as SVG).
//
// The battery switch is kept in the root (<root>/kernel/battery). A run that
// ends with it off leaves the battery-backed memory without power: the next
// start finds both regions filled with 0x55 and system call 0x1A4C answers 0.
// The board powers the battery again at every start. Not for firmware code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/PanelDefs.h"

struct SimPanelRequest
{
    int request = 0;
    uint32_t value = 0;   // the word or byte pointed at, else the argument itself
    uint64_t tick = 0;    // tick clock when it was served
    bool failed = false;  // the device refused it
};

// The panel requests of this run in the order served (the boot LEDs' word,
// 0x5444001A, among them), at most the last kSimPanelKeptRequests.
constexpr size_t kSimPanelKeptRequests = 65536;
std::vector<SimPanelRequest> simPanelRequests();
std::vector<SimPanelRequest> simPanelRequests(int request);
void simPanelClearRequests();

// The battery switch now (on at every start).
bool simPanelBattery();

// What the panel shows at tick `now`, from requests in the order served. An
// LED shows the last value written to it; one whose last two values differ
// and whose writes still come at the pace of the last two shows both, in code
// order ("red/green"): it blinks.
struct SimPanelView
{
    std::string slots[OVU_PANEL_SLOTS];  // yellow, red, green, off, or two of them
    std::string slotsLast[OVU_PANEL_SLOTS];  // the last colour written, blinking or not
    std::string power;                   // the same names, or the value as 0xNN
    std::string powerLast;
    int meter = -1;                      // percentage, -1 dark
    bool battery = true;
    uint32_t bootLeds = 0;               // bit i: boot LED i lit
};
SimPanelView simPanelViewOf(const std::vector<SimPanelRequest>& requests, uint64_t now, bool battery);
SimPanelView simPanelView();   // of this run, now (requests that fell out of the record and still show count)

// "slot N: COLOUR" for each slot, "power: ...", "meter: off" or "meter: N%",
// "battery: on|off" and "boot: [..........]", one line each.
std::string simPanelText(const SimPanelView& view);
std::string simPanelSvg(const SimPanelView& view);

// What the panel tells its user, in words. A slot's meaning depends on its
// LED, on whether a disk is in it (diskIn, one per slot) and on the others (a
// red on every slot is an array without a usable disk set).
// The LED as the user reads it: its pattern, or while a change shows both
// colours (a pair no pattern of the array's makes), the new one.
std::string simPanelSlotLed(const SimPanelView& view, unsigned slot);
std::string simPanelPowerLed(const SimPanelView& view);
std::string simPanelSlotMeaning(const SimPanelView& view, unsigned slot, const bool (&diskIn)[OVU_PANEL_SLOTS]);
std::string simPanelPowerMeaning(const std::string& power);
// "power LED green: on; capacity meter 37%: the pack is 37% full", one line.
std::string simPanelSummary(const SimPanelView& view);
// The colours' meanings, for `ovuctl panel`; lines ending in a newline.
std::string simPanelLegend();
