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
