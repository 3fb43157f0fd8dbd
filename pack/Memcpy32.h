#ifndef OVU_PACK_MEMCPY32_H
#define OVU_PACK_MEMCPY32_H

// Copies into battery-backed memory as the memory wants it written: whole
// 32-bit words, then the remaining 0 to 3 bytes. dst and src 4-byte aligned.

#include <cstdint>

void memcpy32(void* dst, const void* src, uint32_t len);

#endif
