#ifndef OVU_INCLUDE_CREDENTIALSCRAMBLE_H
#define OVU_INCLUDE_CREDENTIALSCRAMBLE_H

// How the host's management application scrambles the credentials of the
// iSCSI access pages, and the array unscrambles them (the same operation):
// the CHAP secret XORed with a 16-byte mask; each administrator field XORed
// with a byte-wide linear congruential keystream (next = previous x
// multiplier + increment, mod 256) restarted from the seed for each field,
// stepped once before the first byte.
//
// The values are a shared key, not a secret: they keep the credentials from
// being read off the link at a glance only. The array takes them from its
// settings (names below), with these defaults; ovumgmt has the same defaults
// and options to change them.

#include <cstddef>
#include <cstdint>

namespace scramble {

constexpr size_t MaskBytes = 16;

struct Key
{
    uint8_t mask[MaskBytes];
    uint8_t seed;
    uint8_t multiplier;  // 1 mod 4 and an odd increment: every byte value comes once per 256
    uint8_t increment;
};

constexpr Key DefaultKey = {
    {0x5A, 0x17, 0xC3, 0x8E, 0x21, 0x9B, 0x64, 0xF0, 0x3D, 0xA6, 0x72, 0x0F, 0xE8, 0x4C, 0xB5, 0x19},
    0xA7,
    0x45,
    0x3B,
};

// The settings: the mask as four words (bytes 4i to 4i + 3, the first the
// word's highest), and the keystream's three bytes.
constexpr const char* MaskSetting[4] = {"chapmask0", "chapmask1", "chapmask2", "chapmask3"};
constexpr const char* SeedSetting = "adminseed";
constexpr const char* MultiplierSetting = "adminmultiplier";
constexpr const char* IncrementSetting = "adminincrement";

inline uint32_t maskWord(const Key& k, unsigned word)
{
    return uint32_t(k.mask[4 * word]) << 24 | uint32_t(k.mask[4 * word + 1]) << 16 |
           uint32_t(k.mask[4 * word + 2]) << 8 | k.mask[4 * word + 3];
}

inline void setMaskWord(Key& k, unsigned word, uint32_t value)
{
    for (unsigned i = 0; i < 4; ++i)
        k.mask[4 * word + i] = uint8_t(value >> (24 - 8 * i));
}

// The 16 secret bytes, in place.
inline void applyMask(uint8_t* secret, const Key& k)
{
    for (size_t i = 0; i < MaskBytes; ++i)
        secret[i] ^= k.mask[i];
}

// One administrator field of `bytes` bytes, in place.
inline void applyKeystream(uint8_t* field, size_t bytes, const Key& k)
{
    uint8_t state = k.seed;
    for (size_t i = 0; i < bytes; ++i) {
        state = uint8_t(state * k.multiplier + k.increment);
        field[i] ^= state;
    }
}

}  // namespace scramble

#endif
