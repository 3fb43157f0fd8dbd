#pragma once

// The XOR engine's benchmarks: the "xorPerf" console command, and the XOR line
// of the debug console's performance report.

#include <cstdint>
#include <ostream>
#include <string>

#include "util/Statistics.h"

// Each benchmark: this many back-to-back operations on buffers of this size.
inline constexpr uint32_t kXorPerfRepetitions = 50000;
inline constexpr uint32_t kXorPerfBufferSize = 32768;

// The XOR timing accumulator. No XOR operation records into it: it reports no samples.
extern PerfAccumulator xorPerfAccumulator;

// "xorPerf": the three n-source window XORs (2, 3, 4 sources) and the
// row-plus-diagonal parity of 4 sources. Arguments are not looked at; returns 0.
int xorPerfCommandHandler(int argc, char** argv, std::ostream& out);

// Benchmarks of the n-source window XOR and of the row-plus-diagonal parity;
// their reports go to coutTrace, not to out.
void measureXORPerf(uint32_t n, std::ostream& out, uint32_t repetitions = kXorPerfRepetitions);
void measureXOR2DPerf(uint32_t n, std::ostream& out, uint32_t repetitions = kXorPerfRepetitions);

// Prints the XOR timing accumulator, or clears it (printing nothing) when reset is set.
void XORPerfInfo(std::ostream& out, bool summary, bool reset);

// Source MiB read per second: n buffers per operation, repetitions operations in elapsedUs.
uint64_t xorPerfRate(uint32_t n, uint32_t repetitions, uint64_t elapsedUs);
// The three report lines of a finished benchmark (twoD: the row-plus-diagonal one).
std::string xorPerfReport(bool twoD, uint32_t n, uint32_t repetitions, uint64_t elapsedUs);
