#include "pack/Memcpy32.h"

#include "sim/platform.h"

void memcpy32(void* dst, const void* src, uint32_t len)
{
    const uint32_t words = len & ~3u;
    if (words != 0)
        ovuNvramStore(dst, src, words, true);
    if (len != words)
        ovuNvramStore(static_cast<uint8_t*>(dst) + words, static_cast<const uint8_t*>(src) + words, len - words);
}
