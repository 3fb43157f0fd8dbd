#ifndef OVU_MGMT_REQUESTPARAMS_H
#define OVU_MGMT_REQUESTPARAMS_H

// The parameter bytes of a management request: the blocks after the command
// block, as many as the host said it sent.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "buffers/DataStore.h"
#include "host/HostRequest.h"

namespace mgmtparams {

// The request's parameter bytes into `out`, zeros after them up to `want`;
// false when the host sent fewer than `want`.
inline bool gather(ClientRequest& request, size_t want, std::vector<uint8_t>& out)
{
    out.clear();
    if (request.writeData != nullptr) {
        const auto& blocks = request.writeData->mStore;
        for (auto it = std::next(blocks.begin()); it != blocks.end() && out.size() < request.paramBytes; ++it) {
            const uint32_t take = std::min<uint32_t>(it->pValue->blockSize, request.paramBytes - uint32_t(out.size()));
            out.insert(out.end(), it->pValue->pBlock, it->pValue->pBlock + take);
        }
    }
    const bool whole = out.size() >= want;
    if (!whole)
        out.resize(want, 0);
    return whole;
}

} // namespace mgmtparams

#endif
