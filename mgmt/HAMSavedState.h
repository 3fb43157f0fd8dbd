#ifndef OVU_MGMT_HAMSAVEDSTATE_H
#define OVU_MGMT_HAMSAVEDSTATE_H

// Zone-0 entry 14 "HAM-Z0IT": the management server's state sector and the
// host application's data store after it. All integers little-endian.
//
//   bytes 0-511        state sector
//   bytes 512-66,047   data store: 128 sectors, sector s at 512 x (s + 1)
//
// State sector:
//     0  magic 01 4D 41 48 (0x48414D01)    4  version (3 written; 2 and 3 read)
//     8  data store sectors (128)          12 automatic LUN creation: 1 on
//    16  disk spindown delay, seconds      20 admin user, 81 bytes, byte 100 zero
//   101  admin password verifier, 81 bytes, byte 181 zero
//   182  checksum: GetCRC of 0-181 (version 3), of 0-19 (version 2), 0 below
//   186  zero when created, kept as read when rewritten

#include <cstdint>
#include <cstring>
#include <string>

#include "include/EndianTypes.h"

namespace hamstate {

constexpr unsigned long EntryId = 14;
constexpr unsigned char Signature[8] = {'H', 'A', 'M', '-', 'Z', '0', 'I', 'T'};
constexpr uint32_t EntryVersion = 3;
constexpr uint32_t SectorBytes = 512;
constexpr uint32_t DataStoreSectors = 128;
constexpr uint32_t RecordBytes = SectorBytes * (1 + DataStoreSectors);  // 66,048
constexpr uint32_t Magic = 0x48414D01;
constexpr uint32_t Version = 3;

constexpr uint32_t MagicAt = 0;
constexpr uint32_t VersionAt = 4;
constexpr uint32_t DataStoreSectorsAt = 8;
constexpr uint32_t AutoLunCreateAt = 12;
constexpr uint32_t SpindownAt = 16;
constexpr uint32_t AdminUserAt = 20;
constexpr uint32_t AdminPasswordAt = 101;
constexpr uint32_t FieldBytes = 81;  // at most 80 characters and a NUL
constexpr uint32_t ChecksumAt = 182;

// The bytes the checksum of a version covers; 0: the checksum is 0.
constexpr uint32_t checksumBytes(uint32_t version) { return version >= 3 ? 182 : version == 2 ? 20 : 0; }

inline uint32_t le32(const uint8_t* p)
{
    LE32 f;
    std::memcpy(&f, p, sizeof f);
    return f;
}
inline void setLe32(uint8_t* p, uint32_t v)
{
    const LE32 f = v;
    std::memcpy(p, &f, sizeof f);
}

// The admin password is kept as a verifier: byte 0x01, the base64 of a
// 12-byte random salt, "$", the base64 of PBKDF2-HMAC-SHA-256 of 10000 rounds
// (32 bytes); 62 characters. A field not starting with 0x01 holds a password
// as earlier firmware wrote it.
constexpr char VerifierMark = 0x01;
constexpr uint32_t VerifierRounds = 10000;
constexpr uint32_t SaltBytes = 12;
constexpr uint32_t HashBytes = 32;

std::string makeVerifier(const std::string& password);
// With a given salt, for the tests' fixed vectors.
std::string makeVerifier(const std::string& password, const uint8_t (&salt)[SaltBytes]);
bool isVerifier(const std::string& field);
bool verifierMatches(const std::string& verifier, const std::string& password);

}  // namespace hamstate

#endif
