#ifndef OVU_MGMT_HAMPAGEBYTES_H
#define OVU_MGMT_HAMPAGEBYTES_H

// Byte handling shared by the page handlers: big-endian fields, the page
// frame in a zeroed reply block, and the host's data of a select page.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "buffers/DataStore.h"
#include "host/HostRequest.h"
#include "include/EndianTypes.h"
#include "mgmt/HAManager.h"

namespace hampage {

template <typename Field>
inline void put(uint8_t* p, typename Field::value_type v)
{
    const Field f = v;
    std::memcpy(p, &f, sizeof f);
}

template <typename Field>
inline typename Field::value_type get(const uint8_t* p)
{
    Field f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

inline void put16(uint8_t* p, uint16_t v) { put<BE16>(p, v); }
inline void put32(uint8_t* p, uint32_t v) { put<BE32>(p, v); }
inline void put64(uint8_t* p, uint64_t v) { put<BE64>(p, v); }
inline uint16_t be16(const uint8_t* p) { return get<BE16>(p); }
inline uint32_t be32(const uint8_t* p) { return get<BE32>(p); }
inline uint64_t be64(const uint8_t* p) { return get<BE64>(p); }

// A zeroed reply block with the page frame of `size` bytes (header
// included); the residual is the rest of the block.
inline uint8_t* framePage(HAManager& ham, ClientRequest& request, uint8_t code, uint32_t size)
{
    uint8_t* page = ham.takeReplyBlocks(request, HAManager::kReplyBlockBytes);
    request.resid = HAManager::kReplyBlockBytes - size;
    page[0] = 0x7A;
    page[1] = code;
    put16(page + 2, uint16_t(size - 4));
    return page;
}

// The host's data of a select page, all it sent; false when it sent fewer
// than `least` bytes, so that nothing is taken from past its end.
inline bool selectData(const ClientRequest& request, size_t least, std::vector<uint8_t>& out)
{
    out.clear();
    if (request.writeData != nullptr) {
        const auto& blocks = request.writeData->mStore;
        for (auto it = std::next(blocks.begin()); it != blocks.end() && out.size() < request.paramBytes; ++it) {
            const uint32_t take =
                std::min<uint32_t>(it->pValue->blockSize, request.paramBytes - uint32_t(out.size()));
            out.insert(out.end(), it->pValue->pBlock, it->pValue->pBlock + take);
        }
    }
    return out.size() >= least;
}

}  // namespace hampage

#endif
