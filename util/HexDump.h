#pragma once

// Fixed-format printers of raw values and buffers for the console, traces and
// diagnostics. The formats are read by people and by scripts alike, so they do
// not change.

#include <cstdint>
#include <ostream>

// One number as "0x" and zero-filled lower-case hex: size code 1 prints the low
// 16 bits as 4 digits, 2 the low 32 bits as 8 digits, any other code all 64
// bits as 16 digits. The stream is left in decimal, with fill "0".
struct HexPrint {
    HexPrint(uint64_t v, uint32_t sizeCode) : value(v), size(sizeCode) {}

    uint64_t value;
    uint32_t size;
};

std::ostream& operator<<(std::ostream& out, const HexPrint& h);

// Lines of eight native 32-bit words with a 32-character column; bytes after the
// last whole word show only in the character column. Under 4 bytes: no output.
void hexDump(const unsigned char* buffer, unsigned long length, std::ostream& out);

// "all values in hex", then lines of 16 bytes with their characters. Leaves the
// stream in hex with fill "0".
void byteDump(const void* buffer, unsigned long length, std::ostream& out);
