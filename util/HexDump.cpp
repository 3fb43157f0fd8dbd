/*
 * Prints a buffer as hex beside its characters, by native 32-bit words in hexDump and by single
 * bytes in byteDump.
 */
#include "util/HexDump.h"

#include <cstring>
#include <iomanip>

void hexDump(const unsigned char* buffer, unsigned long length, std::ostream& out)
{
    out.unsetf(std::ios::showbase);
    out.setf(std::ios::right, std::ios::adjustfield);
    // A length of 10 gives two words on one line; bytes 8 and 9 show only as characters.
    const unsigned long words = length / 4;
    for (unsigned long w = 0; w < words; w += 8) {
        out << HexPrint(4 * w, 2) << ": ";
        for (unsigned long j = 0; j < 8; ++j) {
            if (w + j < words) {
                uint32_t word;
                // memcpy allows a buffer that is not aligned for 32-bit reads.
                std::memcpy(&word, buffer + 4 * (w + j), sizeof word);
                out << HexPrint(word, 2) << ' ';
            } else {
                out << "           ";
            }
        }
        out << " |";
        for (unsigned long b = 4 * w; b < 4 * w + 32; ++b)
            out << (b < length ? printableByte(buffer[b]) : ' ');
        out << '|' << std::dec << std::endl;
    }
}

void byteDump(const void* buffer, unsigned long length, std::ostream& out)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    out << std::hex;
    out.unsetf(std::ios::showbase);
    out.setf(std::ios::right, std::ios::adjustfield);
    out << std::setfill('0') << "all values in hex\n";
    for (unsigned long offset = 0; offset < length; offset += 16) {
        // The last line may be short: length 20 leaves 4 bytes at offset 16.
        unsigned long n = length - offset < 16 ? length - offset : 16;
        // setw lasts for one output, so it is repeated, while hex and the fill persist.
        out << std::setw(8) << offset << ": ";
        for (unsigned long i = 0; i < n; ++i)
            out << std::setw(2) << static_cast<unsigned>(bytes[offset + i]) << ' ';
        for (unsigned long i = 0; i < n; ++i)
            out << printableByte(bytes[offset + i]);
        out << '\n';
    }
}
