#ifndef OVU_UTIL_SHA256_H
#define OVU_UTIL_SHA256_H

// SHA-256, its HMAC and PBKDF2 over it: the one-way functions behind the
// stored password verifiers. Plain, portable code; speed does not matter here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(const void* data, size_t length);
Sha256Digest hmacSha256(const void* key, size_t keyLength, const void* data, size_t length);
// PBKDF2-HMAC-SHA-256: `outLength` bytes derived from the password and salt.
void pbkdf2Sha256(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                  uint32_t rounds, uint8_t* out, size_t outLength);

// Base64 with padding ("+/" alphabet). decode: false on a character outside
// the alphabet or a length that is not a multiple of 4.
std::string base64Encode(const void* data, size_t length);
bool base64Decode(const std::string& text, std::string& out);

// True when the two buffers are equal, in a time that does not depend on
// where they differ.
bool constantTimeEqual(const void* a, const void* b, size_t length);

#endif
