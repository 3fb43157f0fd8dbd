#ifndef OVU_INCLUDE_DIAGSCRAMBLE_H
#define OVU_INCLUDE_DIAGSCRAMBLE_H

// The keystream that scrambles the diagnostics the array sends the host (the
// diagnostics upload and the locked-diagnostics output of the remote console),
// and its inverse for the host's tools. A 32-bit linear congruential
// generator (state = state x multiplier + increment, mod 2^32) is advanced
// twice per byte: the first state's top byte is XORed in, the low 3 bits of
// the second state's top byte give a right rotation.
//
// Like the credential scramblers (include/CredentialScramble.h) the values are
// a shared key, not a secret: the array takes them from its settings (names
// below) with these defaults; ovumgmt has the same defaults.

#include <cstddef>
#include <cstdint>

namespace diagscramble {

struct Key
{
    uint32_t multiplier;  // 1 mod 4 and an odd increment: the full period of 2^32
    uint32_t increment;
    uint32_t seed;
};

constexpr Key DefaultKey = {0x0019660Du, 0x3C6EF35Fu, 0x5EED0C0Du};

constexpr const char* MultiplierSetting = "diagmultiplier";
constexpr const char* IncrementSetting = "diagincrement";
constexpr const char* SeedSetting = "diagseed";

// The first line of a diagnostics stream: which of the two follows.
constexpr const char* EncryptedHeader = "Merivanthold Encrypted Data File Format: v2\n";
constexpr const char* PlainHeader = "Merivanthold Unencrypted Data File Format\n";

inline uint32_t next(uint32_t state, const Key& k) { return state * k.multiplier + k.increment; }

inline uint8_t rotateRight(uint8_t b, unsigned r) { return r == 0 ? b : uint8_t(b >> r | b << (8 - r)); }
inline uint8_t rotateLeft(uint8_t b, unsigned r) { return r == 0 ? b : uint8_t(b << r | b >> (8 - r)); }

// Scrambles bytes in place, carrying the generator's state on.
inline void scramble(uint8_t* bytes, size_t n, uint32_t& state, const Key& k)
{
    for (size_t i = 0; i < n; ++i) {
        state = next(state, k);
        const uint8_t x = uint8_t(bytes[i] ^ uint8_t(state >> 24));
        state = next(state, k);
        bytes[i] = rotateRight(x, (state >> 24) & 7u);
    }
}

// The inverse of scramble from the same state.
inline void descramble(uint8_t* bytes, size_t n, uint32_t& state, const Key& k)
{
    for (size_t i = 0; i < n; ++i) {
        state = next(state, k);
        const uint8_t mask = uint8_t(state >> 24);
        state = next(state, k);
        bytes[i] = uint8_t(rotateLeft(bytes[i], (state >> 24) & 7u) ^ mask);
    }
}

}  // namespace diagscramble

#endif
