#include "host/LuAccessor.h"

#include <algorithm>

#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "cat/CATManager.h"
#include "host/HostRequest.h"
#include "hostfs/AlignmentManager.h"
#include "include/AssertReport.h"

namespace {

// The cache's blocks are 64 sectors: a read ending there fills whole blocks.
constexpr uint64_t kReadGrain = 64;

}  // namespace

StatusCode LuAccessor::ReadRaw(const DataBuffer& buffer, uint64_t lba)
{
    const DataBuffer& dataBuffer = buffer;
    OVU_ASSERT_OP(dataBuffer.GetLength() % LogicalBlock::StandardSize, ==, 0);
    uint64_t count = dataBuffer.GetLength() / LogicalBlock::StandardSize;
    const uint64_t end = lba + count;
    if (end % kReadGrain != 0)
        count += kReadGrain - end % kReadGrain;

    ClientRequest request;
    request.lba = lba;
    request.lun = mLun;
    request.length = uint32_t(count);
    const StatusCode rc = CATManager::GetInstance()->LockAndReadData(request);
    if (rc == StatusCode::Success) {
        DataBuffer out = buffer;
        request.dataWindow.Read(out, 0, buffer.length);
    }
    request.tracker.commit();
    return rc;
}

StatusCode LuAccessor::Read(const DataBuffer& buffer, uint64_t lba)
{
    // Part sectors are refused as the raw read refuses them.
    if (buffer.length % LogicalBlock::StandardSize != 0)
        return ReadRaw(buffer, AlignmentManager::GetInstance()->GetAdjustedLba(mLun, lba));
    return inPieces(buffer.length / LogicalBlock::StandardSize, lba, [&](uint64_t at, uint32_t done, uint32_t n) {
        return ReadRaw(DataBuffer{n * LogicalBlock::StandardSize, buffer.pData + done * LogicalBlock::StandardSize},
                       at);
    });
}

StatusCode LuAccessor::Write(const DataBuffer& buffer, uint64_t lba)
{
    // Whole sectors only; a part sector at the end is not written.
    const uint32_t sectors = buffer.length / LogicalBlock::StandardSize;
    if (sectors == 0)
        return writeAt(nullptr, 0, AlignmentManager::GetInstance()->GetAdjustedLba(mLun, lba));
    return inPieces(sectors, lba, [&](uint64_t at, uint32_t done, uint32_t n) {
        return writeAt(buffer.pData + done * LogicalBlock::StandardSize, n, at);
    });
}

template <class Piece>
StatusCode LuAccessor::inPieces(uint32_t sectors, uint64_t lba, Piece piece)
{
    // Blocks of differing adjustments lie apart internally: one piece each.
    const AlignmentManager* am = AlignmentManager::GetInstance();
    for (uint32_t done = 0; done < sectors;) {
        uint64_t run = 0;
        const uint64_t at = am->GetAdjustedLba(mLun, lba + done, run);
        const uint32_t n = uint32_t(std::min<uint64_t>(run, sectors - done));
        const StatusCode rc = piece(at, done, n);
        if (rc != StatusCode::Success)
            return rc;
        done += n;
    }
    return StatusCode::Success;
}

StatusCode LuAccessor::writeAt(const uint8_t* data, uint32_t sectors, uint64_t adjusted)
{
    const uint32_t bytes = sectors * LogicalBlock::StandardSize;
    DataStore* store = nullptr;
    if (bytes != 0) {
        store = new DataStore(1, bytes);
        DataWindow window(*store, 0, bytes);
        DataBuffer in{bytes, const_cast<uint8_t*>(data)};
        window.Write(in);
    }
    ClientRequest request;
    request.lba = adjusted;
    request.lun = mLun;
    request.length = sectors;
    request.writeData = store;
    const StatusCode rc = CATManager::GetInstance()->LockAndWriteData(request);
    // A store the cache did not take is still ours.
    if (request.writeData != nullptr)
        request.writeData->DecRef();
    return rc;
}
