#include "host/LuAccessor.h"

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
    return ReadRaw(buffer, AlignmentManager::GetInstance()->GetAdjustedLba(mLun, lba));
}

StatusCode LuAccessor::Write(const DataBuffer& buffer, uint64_t lba)
{
    const uint64_t adjusted = AlignmentManager::GetInstance()->GetAdjustedLba(mLun, lba);
    // Whole sectors only; a part sector at the end is not written.
    const uint32_t sectors = buffer.length / LogicalBlock::StandardSize;
    const uint32_t bytes = sectors * LogicalBlock::StandardSize;
    DataStore* store = nullptr;
    if (bytes != 0) {
        store = new DataStore(1, bytes);
        DataWindow window(*store, 0, bytes);
        DataBuffer in{bytes, buffer.pData};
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
