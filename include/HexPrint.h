#pragma once

// The printer of one raw value, below every layer that prints one.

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

// A byte count in binary units: the whole part, then (from 1024 bytes on) "."
// and two truncated decimals, then the unit "B" to "XiB", with or without a
// blank before it: 4096 is "4.00 KiB" or "4.00KiB". The stream's format is kept.
struct ByteCountPrint {
    ByteCountPrint(uint64_t count, bool blankBeforeUnit) : bytes(count), blank(blankBeforeUnit) {}

    uint64_t bytes;
    bool blank;
};

std::ostream& operator<<(std::ostream& out, const ByteCountPrint& b);
