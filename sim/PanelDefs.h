// The front panel's requests on the register device ("/OVU_REGISTER"): the
// slot LEDs, the power LED, the capacity meter, the battery of the
// battery-backed memory and the power-switch notice. Shared by the firmware,
// which sends them, and the stand-in, which serves and records them.
#pragma once

#include <cstdint>

// Argument: a pointer to a u32; slot n's colour code in bits 2n and 2n+1.
constexpr int OVU_IOCTL_SLOT_LEDS = 0x54440021;
// Argument: a pointer to one byte, the power LED's value.
constexpr int OVU_IOCTL_POWER_LED = 0x2006;
// Argument, passed directly: the meter's whole percentage, 0 for dark.
constexpr int OVU_IOCTL_CAP_METER = 0x54440014;
// Argument, passed directly: 0. The meter goes dark.
constexpr int OVU_IOCTL_CAP_METER_OFF = 0x54440018;
// Argument, passed directly: 1 battery on, 0 off.
constexpr int OVU_IOCTL_PSRAM_BATTERY = 0x54440019;
// Argument, passed directly: 4, the power switch shuts the array down.
constexpr int OVU_IOCTL_POWER_SWITCH_NOTICE = 0x54440020;

// Colour codes of the slot LEDs and of the power LED. The power LED also
// takes values the device interprets on its own (0x40, 0x43).
constexpr uint8_t OVU_LED_YELLOW = 0;
constexpr uint8_t OVU_LED_RED = 1;
constexpr uint8_t OVU_LED_GREEN = 2;
constexpr uint8_t OVU_LED_OFF = 3;
constexpr unsigned OVU_PANEL_SLOTS = 5;
