#pragma once

// Fixed-format printers of raw values and buffers for the console, traces and
// diagnostics. The formats are read by people and by scripts alike, so they do
// not change.

#include <cstdint>
#include <ostream>

#include "include/HexPrint.h"

// The byte as the dumps' character columns show it: itself from 0x20 to 0x7E,
// "." for anything else, so that no control byte reaches a terminal.
inline char printableByte(unsigned char c) { return (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.'; }

// The value of a hexadecimal digit of either case; -1 for any other character.
inline int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Lines of eight native 32-bit words with a 32-character column; bytes after the
// last whole word show only in the character column. Under 4 bytes: no output.
void hexDump(const unsigned char* buffer, unsigned long length, std::ostream& out);

// "all values in hex", then lines of 16 bytes with their characters. Leaves the
// stream in hex with fill "0".
void byteDump(const void* buffer, unsigned long length, std::ostream& out);
