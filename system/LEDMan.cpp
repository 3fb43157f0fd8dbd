#include "system/LEDMan.h"

#include <ios>

#include "include/AssertReport.h"
#include "platform/OSWrappers.h"
#include "sim/PanelDefs.h"
#include "util/ConsoleCommand.h"
#include "util/Trace.h"

Trace ledTraceVrbhFlow("ledman", "vrbh", "flow", false);
Trace ledTraceVrbmFlow("ledman", "vrbm", "flow", false);
Trace ledTraceVrblFlow("ledman", "vrbl", "flow", false);
Trace ledTraceErrorFlow("ledman", "error", "flow", true);

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

#define LED_ERROR(format, ...) \
    tracef(ledTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

int showLEDCommandHandler(int, char**, std::ostream& out)
{
    out << "showLEDCommandHandler:\n";
    LEDMan::GetInstance()->Dump(out, true);
    out << std::endl;
    return 0;
}

ConsoleCommand showLEDCommand("ledman", "List LEDMan states", showLEDCommandHandler);

// Stores `code` into bits 2 * slot and 2 * slot + 1 of the word; the old word.
uint32_t setSlotBits(std::atomic<uint32_t>& word, uint8_t slot, uint8_t code, uint32_t& now)
{
    const unsigned shift = 2u * slot;
    uint32_t old = word.load(std::memory_order_relaxed);
    do
        now = (old & ~(3u << shift)) | (uint32_t(code) << shift);
    while (old != now && !word.compare_exchange_weak(old, now, std::memory_order_relaxed));
    return old;
}

}  // namespace

LEDMan* LEDMan::GetInstance()
{
    static LEDMan instance;
    return &instance;
}

LEDMan::~LEDMan()
{
    const int fd = m_fd.exchange(-1);
    if (fd >= 0)
        ovuClose(fd);
    // The thread goes before its semaphore: a wait on a deleted semaphore
    // fails at once, and the thread would spin.
    if (m_taskId != 0)
        taskDelete(m_taskId);
    m_taskId = 0;
    if (m_wake)
        semDelete(m_wake);
    m_wake = nullptr;
}

StatusCode LEDMan::Initialize()
{
    slotsColor1.store(kAllSlotsOff);
    slotsColor2.store(kAllSlotsOff);
    m_lastPowerColor.store(kNoPowerColor);
    powerColor1.store(kNoPowerColor);
    powerColor2.store(kNoPowerColor);
    mFlashingPeriod.store(-1);
    ledBlinkState.store(true);

    if (!m_wake) {
        m_wake = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
        if (!m_wake)
            LED_ERROR("LEDMain: init failed.\n");
    }
    // Without its semaphore the thread's waits would fail at once and it would
    // loop without pause at a high priority: no semaphore, no thread.
    if (m_wake && m_taskId == 0) {
        int id = 0;
        if (vxworks_thread_create(&id, "tLEDMan", &LEDMan::LEDThread, static_cast<void*>(this), kThreadPriority) != 0) {
            LED_ERROR("LEDMain: init failed.  Thread not created.\n");
            id = 0;
        }
        m_taskId = id;
    }
    if (m_fd.load() < 0) {
        const int fd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
        if (fd < 0) {
            tracef(ledTraceErrorFlow, "ERROR: Open LED port failed\n");
            return StatusCode::DDM_OpenLEDPortFailed;
        }
        m_fd.store(fd);
    }
    return StatusCode::Success;
}

void LEDMan::wake()
{
    if (m_wake)
        semGive(m_wake);
}

void LEDMan::SetSlotLed(uint8_t slot, uint8_t color1, uint8_t color2)
{
    tracef(ledTraceVrbmFlow, "LEDMan::SetSlotLed: slotNum=%u, color1=0x%x, color2=0x%x\n", unsigned(slot),
           unsigned(color1), unsigned(color2));
    // A larger slot or code would spill into the neighbouring slot's bits.
    if (slot >= kNumSlots || color1 > OVU_LED_OFF || color2 > OVU_LED_OFF) {
        LED_ERROR("LEDMan::SetSlotLed: refused slotNum=%u, color1=0x%x, color2=0x%x (slots 0-4, codes 0-3)\n",
                  unsigned(slot), unsigned(color1), unsigned(color2));
        return;
    }
    uint32_t new1 = 0, new2 = 0;
    const uint32_t old1 = setSlotBits(slotsColor1, slot, color1, new1);
    const uint32_t old2 = setSlotBits(slotsColor2, slot, color2, new2);
    if (old1 == new1 && old2 == new2)
        return;
    tracef(ledTraceVrbhFlow, "LEDMan::SetSlotLed: slotsColor state hange: (%x %x)->(%x %x).\n", old1, old2, new1,
           new2);
    wake();
}

void LEDMan::SetPowerLed(uint8_t color1, uint8_t color2)
{
    tracef(ledTraceVrbmFlow, "LEDMan::SetPowerLed: color1=0x%x, color2=0x%x\n", unsigned(color1), unsigned(color2));
    const uint8_t old1 = powerColor1.load(), old2 = powerColor2.load();
    if (old1 == color1 && old2 == color2)
        return;
    tracef(ledTraceVrbhFlow, "LEDMan::SetPowerLed: powerColor state Change: (%x %x)->(%x %x).\n", unsigned(old1),
           unsigned(old2), unsigned(color1), unsigned(color2));
    powerColor1.store(color1);
    powerColor2.store(color2);
    wake();
}

void LEDMan::capMeterOff() { ovuIoctl(m_fd.load(), OVU_IOCTL_CAP_METER_OFF, intptr_t(0)); }

void LEDMan::UpdatePowerLED()
{
    const int fd = m_fd.load();
    const uint8_t p1 = powerColor1.load(), p2 = powerColor2.load();
    if (fd < 0 || p1 == kNoPowerColor || p2 == kNoPowerColor)
        return;
    uint8_t value = ledBlinkState.load() ? p1 : p2;
    const uint8_t last = m_lastPowerColor.load();
    if (value == last)
        return;
    tracef(ledTraceVrbhFlow, "LEDMan:ioctl power color change: %x->%x\n", unsigned(last), unsigned(value));
    ovuIoctl(fd, OVU_IOCTL_POWER_LED, &value);
    m_lastPowerColor.store(value);
}

void LEDMan::LEDThread(void*) { GetInstance()->LEDLoop(); }

void LEDMan::LEDLoop()
{
    // Set before the thread starts; the exit clears the member while this
    // thread may still be on its way to its next wait.
    SEM_ID const wakeSem = m_wake;
    int wait = mFlashingPeriod.load();
    for (;;) {
        const STATUS status = semTake(wakeSem, wait);
        tracef(ledTraceVrblFlow, "LEDMan::LEDLoop: Wake up to update LEDs, semWait status = %d\n", status);
        if (slotsColor1.load() == slotsColor2.load() && powerColor1.load() == powerColor2.load()) {
            mFlashingPeriod.store(-1);
        } else if (mFlashingPeriod.load() == -1) {
            mFlashingPeriod.store(kFlashingPeriod);
            ledBlinkState.store(true);  // a blink cycle starts with phase 1
        }
        UpdatePowerLED();
        const int fd = m_fd.load();
        if (fd >= 0) {
            uint32_t word = ledBlinkState.load() ? slotsColor1.load() : slotsColor2.load();
            ovuIoctl(fd, OVU_IOCTL_SLOT_LEDS, &word);
        }
        const int32_t period = mFlashingPeriod.load();
        if (period == -1) {
            wait = WAIT_FOREVER;
            continue;
        }
        ledBlinkState.store(!ledBlinkState.load());
        wait = period;
    }
}

std::ostream& LEDMan::Dump(std::ostream& out, bool)
{
    out << "\n"
        << "LEDMan : \n"
        << "=============\n"
        << "\n"
        << std::hex << "slotsColor1: " << slotsColor1.load() << "\n"
        << "slotsColor2: " << slotsColor2.load() << "\n"
        << "powerColor1: " << unsigned(powerColor1.load()) << "\n"
        << "powerColor2: " << unsigned(powerColor2.load()) << "\n"
        << "mFlashingPeriod: " << mFlashingPeriod.load() << "\n"
        << "ledBlinkState: " << ledBlinkState.load() << "\n"
        << "\n";
    return out;
}
