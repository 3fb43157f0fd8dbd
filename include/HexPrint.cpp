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
