#ifndef OVU_PACK_MEMCPY32_H
#define OVU_PACK_MEMCPY32_H

// Copies into battery-backed memory as the memory wants it written: whole
// 32-bit words, then the remaining 0 to 3 bytes. dst and src 4-byte aligned.
// memset32 fills the same way; memcmp32 compares word by word.

#include <cstdint>

void memcpy32(void* dst, const void* src, uint32_t len);

// Fills len bytes with the low byte of value: whole words, then the rest.
void memset32(void* dst, int value, uint32_t len);

// 0 when the areas are equal, 1 at the first difference (no ordering).
int memcmp32(const void* a, const void* b, uint32_t len);

#endif
