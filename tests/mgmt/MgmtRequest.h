#ifndef OVU_TESTS_MGMT_MGMTREQUEST_H
#define OVU_TESTS_MGMT_MGMTREQUEST_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "buffers/DataStore.h"
#include "host/HostRequest.h"

namespace mgmttest {

// A management request as the transport hands it over: the command block in
// the first block of the store, parameter data (if any) in the second.
struct MgmtRequest
{
    explicit MgmtRequest(const std::vector<uint8_t>& cdb, const std::vector<uint8_t>& params = {})
    {
        r.flags = ClientRequest::FLAG_MGMT | ClientRequest::FLAG_VALID;
        r.length = uint32_t(cdb.size());
        r.resid = 77;
        r.writeData = new DataStore(1, 512);
        std::memset(r.writeData->mStore.front().pValue->pBlock, 0xFF, 512);
        std::memcpy(r.writeData->mStore.front().pValue->pBlock, cdb.data(), cdb.size());
        // Parameter data in 512-byte blocks after the command block.
        for (size_t at = 0; at < params.size(); at += 512) {
            r.writeData->addBlocks(1, 512);
            std::memcpy(r.writeData->mStore.back().pValue->pBlock, params.data() + at,
                        std::min<size_t>(512, params.size() - at));
        }
        r.paramBytes = uint32_t(params.size());
    }
    ~MgmtRequest()
    {
        if (r.writeData != nullptr)
            r.writeData->DecRef();
    }
    // The reply window's bytes less the residual.
    std::vector<uint8_t> answer()
    {
        std::vector<uint8_t> out(r.dataWindow.GetLength());
        if (!out.empty()) {
            DataBuffer buffer(uint32_t(out.size()), out.data());
            r.dataWindow.Read(buffer);
        }
        out.resize(out.size() - std::min<size_t>(r.resid, out.size()));
        return out;
    }
    ClientRequest r;
};

}  // namespace mgmttest

#endif
