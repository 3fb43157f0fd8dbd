/*
 * Computes SHA-256 digests, builds HMAC and PBKDF2 on top of them, and adds Base64 conversion and
 * a comparison without early exit. Each layer uses the one below: pbkdf2Sha256 calls hmacSha256
 * for every round, and that runs an inner and an outer hash. A Sha256 object serves one message,
 * with any number of update calls followed by a single finish, which pads the data and uses the
 * state up.
 */
#include "util/Sha256.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie in 1 to 31; with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

class Sha256
{
public:
    void update(const void* data, size_t length)
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        m_bits += uint64_t(length) * 8;
        while (length > 0) {
            // Takes no more than the block has room for. With 60 bytes waiting and 10 arriving, 4
            // complete the block, it is compressed, and the other 6 start the next one. Between
            // calls m_used is therefore always below 64.
            const size_t take = std::min(length, sizeof m_block - m_used);
            std::memcpy(m_block + m_used, p, take);
            m_used += take;
            p += take;
            length -= take;
            if (m_used == sizeof m_block) {
                compress();
                m_used = 0;
            }
        }
    }

    Sha256Digest finish()
    {
        // Saved before the padding, because update() counts the padding bytes in m_bits too.
        const uint64_t bits = m_bits;
        const uint8_t one = 0x80;
        update(&one, 1);
        const uint8_t zero = 0;
        // Leaves exactly 8 bytes of a block for the length. A 3-byte message has 4 bytes used
        // after the 0x80 and gets 52 zeros; a 60-byte one has 61 used, so 3 zeros close that block
        // and 56 open another.
        while (m_used != 56)
            update(&zero, 1);
        uint8_t length[8];
        for (int i = 0; i < 8; ++i)
            length[i] = uint8_t(bits >> (56 - 8 * i));
        // Completes the block, so update() compresses it and m_h is final when it is read below.
        update(length, 8);
        Sha256Digest d;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 4; ++j)
                d[size_t(4 * i + j)] = uint8_t(m_h[i] >> (24 - 8 * j));
        return d;
    }

private:
    void compress()
    {
        uint32_t w[64];
        // Assembling the words byte by byte, high byte first, gives the same result on any machine
        // byte order.
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(m_block[4 * i]) << 24 | uint32_t(m_block[4 * i + 1]) << 16 |
                   uint32_t(m_block[4 * i + 2]) << 8 | m_block[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3], e = m_h[4], f = m_h[5], g = m_h[6], h = m_h[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding to the previous state instead of replacing it chains this block to all earlier
        // ones; the sums wrap modulo 2^32 by design.
        m_h[0] += a; m_h[1] += b; m_h[2] += c; m_h[3] += d;
        m_h[4] += e; m_h[5] += f; m_h[6] += g; m_h[7] += h;
    }

    uint32_t m_h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t m_block[64] = {};
    size_t m_used = 0;
    uint64_t m_bits = 0;
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

Sha256Digest sha256(const void* data, size_t length)
{
    Sha256 s;
    s.update(data, length);
    return s.finish();
}

Sha256Digest hmacSha256(const void* key, size_t keyLength, const void* data, size_t length)
{
    uint8_t block[64] = {};
    // The key has to fill one 64-byte block: a longer key is replaced by its 32-byte digest, a
    // shorter one keeps the zeros behind it. An empty key skips the copy, so its pointer is not
    // read.
    if (keyLength > sizeof block) {
        const Sha256Digest k = sha256(key, keyLength);
        std::memcpy(block, k.data(), k.size());
    } else if (keyLength > 0) {
        std::memcpy(block, key, keyLength);
    }
    uint8_t pad[64];
    for (size_t i = 0; i < sizeof pad; ++i)
        pad[i] = block[i] ^ 0x36;
    Sha256 inner;
    inner.update(pad, sizeof pad);
    inner.update(data, length);
    const Sha256Digest innerDigest = inner.finish();
    // The inner hash has consumed pad by now, so the buffer is reused; it is rebuilt from block,
    // not from the inner pad.
    for (size_t i = 0; i < sizeof pad; ++i)
        pad[i] = block[i] ^ 0x5c;
    Sha256 outer;
    outer.update(pad, sizeof pad);
    outer.update(innerDigest.data(), innerDigest.size());
    return outer.finish();
}

void pbkdf2Sha256(const void* password, size_t passwordLength, const void* salt, size_t saltLength, uint32_t rounds,
                  uint8_t* out, size_t outLength)
{
    std::string first(static_cast<const char*>(salt), saltLength);
    // Each pass yields 32 bytes from the salt followed by the big-endian block number, counted
    // from 1. An outLength of 40 takes two passes: 32 bytes from the first and 8 from the second.
    for (uint32_t blockIndex = 1; outLength > 0; ++blockIndex) {
        std::string s = first;
        s.push_back(char(blockIndex >> 24));
        s.push_back(char(blockIndex >> 16));
        s.push_back(char(blockIndex >> 8));
        s.push_back(char(blockIndex));
        Sha256Digest u = hmacSha256(password, passwordLength, s.data(), s.size());
        Sha256Digest t = u;
        // The HMAC above is already the first round, so this loop starts at 1. Each round hashes
        // the previous u, while t gathers the XOR of them all.
        for (uint32_t r = 1; r < rounds; ++r) {
            u = hmacSha256(password, passwordLength, u.data(), u.size());
            for (size_t i = 0; i < t.size(); ++i)
                t[i] ^= u[i];
        }
        const size_t take = std::min(outLength, t.size());
        std::memcpy(out, t.data(), take);
        out += take;
        outLength -= take;
    }
}

std::string base64Encode(const void* data, size_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::string out;
    for (size_t i = 0; i < length; i += 3) {
        // Packs three bytes into 24 bits, with zeros for missing ones. The single byte "M" (0x4D)
        // gives indexes 19 and 16, so the output is "TQ==".
        const uint32_t n = uint32_t(p[i]) << 16 | (i + 1 < length ? uint32_t(p[i + 1]) << 8 : 0) |
                           (i + 2 < length ? p[i + 2] : 0);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < length ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < length ? kAlphabet[n & 63] : '=');
    }
    return out;
}

bool base64Decode(const std::string& text, std::string& out)
{
    out.clear();
    if (text.size() % 4 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t n = 0;
        int pads = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            uint32_t v = 0;
            // Padding counts only in the last two places of the final group. Elsewhere "=" fails
            // the alphabet lookup, and a letter after padding, as in "TQ=A", fails on pads.
            if (c == '=' && j >= 2 && i + 4 == text.size()) {
                ++pads;
            } else {
                // strchr also finds the terminating zero of the alphabet, so a zero character must
                // be ruled out first or it would decode as 64.
                const char* at = c != 0 ? std::strchr(kAlphabet, c) : nullptr;
                // On failure, out keeps the groups decoded so far.
                if (at == nullptr || pads > 0)
                    return false;
                v = uint32_t(at - kAlphabet);
            }
            n = n << 6 | v;
        }
        out.push_back(char(n >> 16));
        if (pads < 2)
            out.push_back(char(n >> 8));
        if (pads < 1)
            out.push_back(char(n));
    }
    return true;
}

bool constantTimeEqual(const void* a, const void* b, size_t length)
{
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    uint8_t diff = 0;
    // Differences are gathered with no early exit, which keeps the time independent of where they
    // lie. A length of 0 compares equal.
    for (size_t i = 0; i < length; ++i)
        diff |= uint8_t(x[i] ^ y[i]);
    return diff == 0;
}
