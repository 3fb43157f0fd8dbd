#ifndef OVU_UTIL_ASSERT_H
#define OVU_UTIL_ASSERT_H

// Fatal assertion reports. A failed check halts every other task, prints the
// report and the diagnostics, keeps the reason as the last reboot reason, flushes
// the disks and hands the failure to the platform's error facility, which ends
// the process. A report never returns: with every other task halted and every
// lock bypassed, nothing the caller could do next would be safe. A report raised
// inside another one's steps (a diagnostics handler failing a check of its own)
// goes through the same steps, then hands back to the report it interrupted,
// which completes its own: only the outermost report flushes the disks and ends
// the process.
//
// Call sites test the condition themselves; the OVU_ASSERT macros of
// include/AssertReport.h do that and pass the source location.

#include "include/AssertReport.h"

// Nonzero when the kernel runs the system in lab mode; asked once per run.
int InLabMode();

#endif
