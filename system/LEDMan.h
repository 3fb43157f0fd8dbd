#ifndef OVU_SYSTEM_LEDMAN_H
#define OVU_SYSTEM_LEDMAN_H

// The LED manager: the five slot LEDs and the power LED of the front panel.
// Each LED has a colour for each of two blink phases; the thread "tLEDMan"
// writes them to the register device, steadily while both phases agree and
// alternating every kFlashingPeriod ticks while any LED has two colours. It
// decides nothing: the system policy manager picks the colours.
//
// No lock: the callers store whole words (atomics) and the thread reads them,
// so it sees either the old word or the new one.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "include/StatusCode.h"
#include "sim/platform.h"

class LEDMan
{
public:
    static constexpr int kThreadPriority = 100;
    static constexpr int32_t kFlashingPeriod = 54;  // ticks per blink phase
    static constexpr uint8_t kNoPowerColor = 0xFF;
    static constexpr uint32_t kAllSlotsOff = 0x3FF;  // code 3 in every slot
    static constexpr uint8_t kNumSlots = 5;

    static LEDMan* GetInstance();

    LEDMan(const LEDMan&) = delete;
    LEDMan& operator=(const LEDMan&) = delete;

    // Every slot dark in both phases, the power LED unset, nothing written.
    // Creates the wake semaphore and, only when it exists, the thread; opens
    // the register device (DDM_OpenLEDPortFailed when it does not open). A
    // repeated call resets the colours and keeps the thread, semaphore and
    // descriptor it has.
    StatusCode Initialize();

    // Slot 0-4, codes 0 yellow, 1 red, 2 green, 3 off; anything else is refused.
    // A change wakes the thread.
    void SetSlotLed(uint8_t slot, uint8_t color1, uint8_t color2);
    // Any change wakes the thread, a steady one too, so it shows at once.
    void SetPowerLed(uint8_t color1, uint8_t color2);
    // The capacity meter goes dark.
    void capMeterOff();
    // Writes the power LED's value of the current phase when it changed.
    void UpdatePowerLED();

    static void LEDThread(void*);

    std::ostream& Dump(std::ostream& out, bool all);

    int TaskId() const { return m_taskId; }
    bool HasWakeSemaphore() const { return m_wake != nullptr; }

private:
    LEDMan() = default;
    ~LEDMan();

    [[noreturn]] void LEDLoop();
    void wake();

    int m_taskId = 0;            // 0 while no thread was created
    SEM_ID m_wake = nullptr;
    std::atomic<int> m_fd{-1};   // "/OVU_REGISTER", -1 until open
    std::atomic<uint32_t> slotsColor1{kAllSlotsOff};
    std::atomic<uint32_t> slotsColor2{kAllSlotsOff};
    std::atomic<uint8_t> powerColor1{kNoPowerColor};
    std::atomic<uint8_t> powerColor2{kNoPowerColor};
    std::atomic<int32_t> mFlashingPeriod{-1};  // -1 while nothing flashes
    std::atomic<bool> ledBlinkState{true};     // true while phase 1 is shown
    std::atomic<uint8_t> m_lastPowerColor{kNoPowerColor};
};

#endif
