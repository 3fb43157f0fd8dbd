#ifndef OVU_MGMT_CONSOLENUMBER_H
#define OVU_MGMT_CONSOLENUMBER_H

// The console's 64-bit number parser, for commands that take sector numbers.
// A text that begins with "0x" or "0X" is read as at most 16 hexadecimal
// digits, any other as decimal digits up to the first non-digit; 0 when there
// is no digit. The base is not used. *end, when given, is set past the last
// digit read; a decimal digit that would overflow 64 bits ends the number.
// Named apart from the C library's strtoull, whose bases and signs differ.

#include <cstdint>

uint64_t consoleStrtoull(const char* text, char** end, int base);

// An LBA word of a console command, read as consoleStrtoull reads it ("12abc"
// is 12). False when its decimal digits go on past 64 bits: the parser stops
// before them, and the command would reach another sector without a word.
bool consoleLbaArgument(const char* text, uint64_t& lba);

// A console word as a 32-bit number: decimal, "0x" hexadecimal or leading-0
// octal; the whole word, no sign, within 32 bits, else false.
bool ParseConsoleNumber32(const char* text, uint32_t& value);

#endif
