#pragma once

// A plain (length, pointer) descriptor of caller memory, for copying a window
// to or from one contiguous area. It owns nothing.

#include <cstdint>
#include <ostream>

struct DataBuffer {
    uint32_t length;
    uint8_t* pData;

    uint32_t GetLength() const { return length; }
};

std::ostream& operator<<(std::ostream& os, DataBuffer const& buffer);
