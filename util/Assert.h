#ifndef OVU_UTIL_ASSERT_H
#define OVU_UTIL_ASSERT_H

// Fatal assertion reports. A failed check halts every other task, prints the
// report and the diagnostics, keeps the reason as the last reboot reason, flushes
// the disks and hands the failure to the platform's error facility, which ends
// the process. A report never returns: with every other task halted and every
// lock bypassed, nothing the caller could do next would be safe.
//
// Call sites test the condition themselves; the OVU_ASSERT macros of
// include/AssertReport.h do that and pass the source location.

#include "include/AssertReport.h"

// Nonzero when the kernel runs the system in lab mode; asked once per run.
int InLabMode();

#endif
