#include "util/Sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// The published vectors: FIPS 180-2 for the hash, RFC 4231 for the HMAC,
// RFC 7914 section 11 for PBKDF2-HMAC-SHA-256.
TEST(Sha256Test, PublishedVectors)
{
    struct HashCase {
        std::string message;
        const char* digest;
    };
    const HashCase hashes[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const HashCase& c : hashes) {
        const Sha256Digest d = sha256(c.message.data(), c.message.size());
        EXPECT_EQ(hex(d.data(), d.size()), c.digest) << c.message.size();
    }

    struct HmacCase {
        std::string key, data;
        const char* mac;
    };
    const HmacCase macs[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the block is hashed first.
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const HmacCase& c : macs) {
        const Sha256Digest d = hmacSha256(c.key.data(), c.key.size(), c.data.data(), c.data.size());
        EXPECT_EQ(hex(d.data(), d.size()), c.mac) << c.data;
    }

    struct KdfCase {
        std::string password, salt;
        uint32_t rounds;
        size_t length;
        const char* key;
    };
    const KdfCase kdfs[] = {
        {"passwd", "salt", 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000, 64,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const KdfCase& c : kdfs) {
        std::string out(c.length, '\0');
        pbkdf2Sha256(c.password.data(), c.password.size(), c.salt.data(), c.salt.size(), c.rounds,
                     reinterpret_cast<uint8_t*>(out.data()), out.size());
        EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(out.data()), out.size()), c.key) << c.rounds;
    }
}

TEST(Sha256Test, Base64RoundTripsAndRefusesForeignText)
{
    struct Case {
        std::string bytes;
        const char* text;
    };
    const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                          {std::string("\xff\x00\xfe", 3), "/wD+"}};
    for (const Case& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes.data(), c.bytes.size()), c.text);
        std::string back;
        EXPECT_TRUE(base64Decode(c.text, back)) << c.text;
        EXPECT_EQ(back, c.bytes);
    }
    for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9*", "=Zm9"}) {
        std::string back;
        EXPECT_FALSE(base64Decode(bad, back)) << bad;
    }
}

}  // namespace
