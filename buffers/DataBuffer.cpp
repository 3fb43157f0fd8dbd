/*
 * Prints a descriptor's own address, length and data pointer as one line, without reading the
 * bytes it points to.
 */
#include "buffers/DataBuffer.h"

#include <iomanip>

std::ostream& operator<<(std::ostream& os, DataBuffer const& buffer)
{
    std::ios_base::fmtflags flags = os.flags();
    char fill = os.fill();
    os << "DB: buffer 0x" << std::hex << std::setfill('0') << std::setw(8)
       << reinterpret_cast<uintptr_t>(&buffer) << std::dec << " len = " << buffer.length
       << " pData = 0x" << std::hex << std::setw(8) << reinterpret_cast<uintptr_t>(buffer.pData)
       << std::dec << std::endl;
    // Without this the zero fill would leak into the caller's later output.
    os.flags(flags);
    os.fill(fill);
    return os;
}
