// The disks of the stand-in as tests and ovuctl control them: the same
// operations as the control socket, as plain functions.
//
// Each takes the root folder. When the stand-in runs on that root, the
// operation acts on its SATA driver at once (a pull posts the hot-plug
// message); otherwise it acts on the files under the root, where only
// create, pull, insert and the slot listing make sense (faults are state of a
// running array). Every function answers false with a message in `error`.
#pragma once

#include "sim/ControlProtocol.h"
#include "sim/SataDriver.h"

#include <string>
#include <vector>

bool simDiskCreate(const std::string& root, unsigned slot, uint64_t bytes, std::string& error);
// A pulled disk replaced by a new blank one of `bytes`: the old image and
// sidecar kept under disks/replaced-slotN-<time>.img/.id (`aside`, empty when
// the slot had none). Refuses a disk that is in its slot.
bool simDiskReplace(const std::string& root, unsigned slot, uint64_t bytes, std::string& aside, std::string& error);
bool simDiskPull(const std::string& root, unsigned slot, std::string& error);
bool simDiskInsert(const std::string& root, unsigned slot, std::string& error);
bool simDiskFail(const std::string& root, unsigned slot, const SataFault& fault, std::string& error);
bool simDiskClearFaults(const std::string& root, unsigned slot, std::string& error);
bool simDiskSlots(const std::string& root, std::vector<SataSlotStatus>& slots, std::string& error);

// The `slots` line of one slot: number, present or empty, size, identity, faults.
std::string simSlotLine(const SataSlotStatus& s);

// True when the stand-in's SATA driver runs on this root.
bool simDisksLive(const std::string& root);

// Runs one parsed control command; output lines (each ending in a newline) go to `out`.
bool simDiskCommand(const std::string& root, const ControlRequest& r, std::string& out, std::string& error);
