#ifndef OVU_MGMT_LUNINFORECORD_H
#define OVU_MGMT_LUNINFORECORD_H

// Zone-0 entry 15 "LUN-Info": a header sector, then one 87-byte record per
// LUN index 0 to MaxRecordCount, record i at byte 512 + 87 i. Little-endian,
// packed.

#include <cstdint>

#include "include/EndianTypes.h"
#include "pack/Zone0InfoTable.h"

namespace luninfo {

constexpr unsigned long EntryId = Zone0InfoTable::LunInfoId;
constexpr unsigned long EntryVersion = 1;
constexpr unsigned long EntryLength = 2049;
constexpr unsigned char Signature[8] = {'L', 'U', 'N', '-', 'I', 'n', 'f', 'o'};
constexpr uint16_t HeaderVersion = 1;
constexpr uint32_t MaxRecordCount = 16;  // the highest index
constexpr uint32_t SectorBytes = 512;
constexpr uint32_t HeaderBytes = 512;
constexpr uint32_t WipedSectors = 4;
constexpr uint32_t StagingBytes = 1024;  // the two sectors a record may straddle
constexpr uint32_t NameBytes = 65;
constexpr uint32_t SecretBytes = 17;     // at most 16 characters and a NUL

#pragma pack(push, 1)
struct Header
{
    uint8_t signature[8];
    LE16 version;
    LE32 checksum;  // GetCRC of the 512 bytes with this field zero
    LE32 maxRecordCount;
    LE32 usedRecordCount;  // the highest index ever written
    uint8_t reserved[490];
};

struct LunInfoRecord
{
    LE16 targetNodeId;  // 0: an unused record
    LE16 plun;
    uint8_t enforceSingleInitiator;
    char customName[NameBytes];
    // Kept as the host sent it: the target presents and checks it in the
    // CHAP exchange, so it cannot be a one-way verifier.
    char chapPassword[SecretBytes];
};
#pragma pack(pop)

static_assert(sizeof(Header) == HeaderBytes);
static_assert(sizeof(LunInfoRecord) == 87);
static_assert(HeaderBytes + sizeof(LunInfoRecord) * (MaxRecordCount + 1) == 1991);

constexpr uint32_t recordOffset(uint32_t index) { return HeaderBytes + uint32_t(sizeof(LunInfoRecord)) * index; }

}  // namespace luninfo

using luninfo::LunInfoRecord;

#endif
