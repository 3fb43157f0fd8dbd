#pragma once

// Checks of test data carried in windows: sector stamps (a file name and a
// running sector number in every 512-byte sector), suspect 32-bit values, and
// a magic marker planted in every sector and looked for later to catch data
// that was never overwritten. Results and messages go to the standard output.

#include <cstdint>

#include "buffers/DataWindow.h"
#include "include/StatusCode.h"

constexpr uint32_t kMagicMarker = 0xBEEFCAFE;

// InternalError when any stamped sector is out of sequence, names another
// file or carries two different numbers; Success for unstamped data.
StatusCode CheckSectorStamps(DataWindow& window);

// Reports every word v with low <= v <= high at offsets 0, step, 2 step, ... of each segment.
void ReportSuspectValue(DataWindow& window, uint32_t low, uint32_t high, uint32_t step,
                        uint32_t data1, uint32_t data2);

// Writes the marker into the last word of every sector of each segment but its last sector.
void PlantMagicMarkers(DataWindow& window);
// InternalError at the first of those words that still holds the marker.
StatusCode CheckMagicMarkers(DataWindow& window);
