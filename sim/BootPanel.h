// The front panel as start-up sees it, and the diagnostic log device. The
// register device's disk-clear button, firmware boot counter, boot LEDs and
// flash-image copy requests keep what they did here; a start resets them.
// Not for firmware code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The button reads the words in turn, the sequence starting over after its
// last; empty (the default): released.
void simSetDiskClearButtonWords(std::vector<uint32_t> words);
uint32_t simDiskClearButtonReads();
// The front-panel button (request 0x5444001D): pressed or released.
void simSetFrontPanelButton(bool pressed);

struct SimBootPanel
{
    uint32_t leds = 0;                  // the ten boot LEDs, bit i position i
    std::vector<uint32_t> ledWords;     // every word sent, in order
    std::vector<uint32_t> bootCounterSets;
    uint32_t flashImageDuplicates = 0;
};
SimBootPanel simBootPanel();

// Puts the standard streams back on the terminal (a start does it too).
void simDiagLogRestore();
// <root>/kernel/diagLog.
std::string simDiagLogPath();
