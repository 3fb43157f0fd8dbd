#include "include/HexPrint.h"

#include <iomanip>

std::ostream& operator<<(std::ostream& out, const HexPrint& h)
{
    out.unsetf(std::ios::showbase);
    out.setf(std::ios::right, std::ios::adjustfield);
    out << "0x" << std::hex << std::setfill('0');
    if (h.size == 1)
        out << std::setw(4) << (h.value & 0xFFFFu);
    else if (h.size == 2)
        out << std::setw(8) << (h.value & 0xFFFFFFFFu);
    else
        out << std::setw(16) << h.value;
    out << std::dec;
    return out;
}

std::ostream& operator<<(std::ostream& out, const ByteCountPrint& b)
{
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "XiB"};
    const std::ios::fmtflags flags = out.flags();
    const char fill = out.fill();
    unsigned shift = 0;
    while (shift < 60 && (b.bytes >> shift) > 1023)
        shift += 10;
    out << std::dec << std::setw(0) << (b.bytes >> shift);
    if (shift != 0) {
        const uint64_t remainder = b.bytes & ((uint64_t(1) << shift) - 1);
        const uint64_t fraction = uint64_t((static_cast<unsigned __int128>(remainder) * 100) >> shift);
        out << "." << std::setw(2) << std::setfill('0') << fraction;
    }
    out << (b.blank ? " " : "") << units[shift / 10];
    out.flags(flags);
    out.fill(fill);
    return out;
}
