// Host requests that cross the start of an alignment range whose adjustment
// differs from the one before it: their blocks are not consecutive inside, so
// each run of one adjustment is read or written at its own internal LBA.

#include <algorithm>
#include <vector>

#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "host/Dispatcher.h"
#include "host/HostRequest.h"
#include "host/LuAccessor.h"
#include "host/TopEnd.h"
#include "host/WriteJournal.h"
#include "hostfs/AlignmentManager.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "util/Trace.h"

struct TopEnd::PieceGroup
{
    ClientRequest* parent;
    // Pieces not yet done, and one for the issuing loop.
    std::atomic<uint32_t> left{1};
    std::mutex lock;
    StatusCode status = StatusCode::Success;  // the first failure

    void fail(StatusCode s)
    {
        std::lock_guard<std::mutex> g(lock);
        if (status == StatusCode::Success)
            status = s;
    }
};

bool TopEnd::ServeInPieces(ClientRequest& request, BitmapBlockUpdatesMonitor* monitor)
{
    // A write without data fails on the usual path.
    if (request.length <= 1 || !(request.isRead() || request.isWrite()) ||
        (request.isWrite() && request.writeData == nullptr))
        return false;
    uint64_t run = 0;
    const uint64_t first = AlignmentManager::GetInstance()->GetAdjustedLba(request.lun, request.lba, run);
    if (first == AlignmentManager::NoInternalLba || run >= request.length)
        return false;
    mRequestCounter.fetch_add(1, std::memory_order_relaxed);
    if (request.isRead())
        readInPieces(request);
    else
        writeInPieces(request, monitor);
    return true;
}

void TopEnd::readInPieces(ClientRequest& request)
{
    const uint32_t bytes = request.length * 512;
    std::vector<uint8_t> data(bytes);
    // The accessor reads through the map and the host LBA cache, in pieces.
    const StatusCode rc = LuAccessor(request.lun).Read(DataBuffer{bytes, data.data()}, request.lba);
    request.cacheObject = nullptr;
    if (rc != StatusCode::Success) {
        tracef(defaultTraceErrorFlow, "TopEnd: host read in pieces failed %s\n", rc.Dump().c_str());
        request.status = rc;
        answer(request);
        return;
    }
    DataStore* store = new DataStore(1, bytes);
    {
        DataWindow window(*store, 0, bytes);
        DataBuffer in{bytes, data.data()};
        window.Write(in);
        request.dataWindow = window;
    }
    store->DecRef();  // the window holds it now
    mBytesRead.fetch_add(bytes, std::memory_order_relaxed);
    request.status = StatusCode::Success;
    answer(request);
}

void TopEnd::writeInPieces(ClientRequest& request, BitmapBlockUpdatesMonitor* monitor)
{
    WriteJournal* journal = mWriteJournal ? mWriteJournal : WriteJournal::GetInstance();
    const AlignmentManager* am = AlignmentManager::GetInstance();
    PieceGroup* group = new PieceGroup;
    group->parent = &request;
    for (uint32_t done = 0; done < request.length;) {
        const uint64_t lba = request.lba + done;
        uint64_t run = 0;
        // The length and the place from one look-up: a table changed between
        // two would write the run's tail under another range's adjustment.
        const uint64_t at = am->GetAdjustedLba(request.lun, lba, run);
        const uint32_t n = uint32_t(std::min<uint64_t>(run, request.length - done));
        const uint32_t bytes = n * 512;

        ClientRequest* piece = new ClientRequest;
        piece->lun = request.lun;
        piece->lba = lba;
        piece->length = n;
        piece->flags = ClientRequest::FLAG_VALID | ClientRequest::FLAG_WRITE;
        piece->tracker.renewID();
        std::vector<uint8_t> data(bytes);
        DataBuffer flat{bytes, data.data()};
        DataWindow(*request.writeData, done * 512, bytes).Read(flat, 0, bytes);
        piece->writeData = new DataStore(1, bytes);
        DataWindow(*piece->writeData, 0, bytes).Write(flat);
        monitor->PartitionsCheck(*piece);
        piece->lba = at;

        group->left.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> g(mPiecesLock);
            mPieces[piece] = group;
        }
        mPiecesOutstanding.fetch_add(1, std::memory_order_release);
        const uint32_t id = mRequestCounter.fetch_add(1, std::memory_order_relaxed) + 1;
        const StatusCode status = journal->ProcessHostWrite(*piece, id);
        if (status != StatusCode::Success) {
            tracef(defaultTraceErrorFlow, "TopEnd: host write in pieces failed %s\n", status.Dump().c_str());
            {
                std::lock_guard<std::mutex> g(mPiecesLock);
                mPieces.erase(piece);
            }
            mPiecesOutstanding.fetch_sub(1, std::memory_order_release);
            // The rest is not written: the host sees the write fail.
            piece->status = status == StatusCode::DiskNotReady ? status : Dispatcher::HostWriteStatus(status);
            pieceDone(piece, group);
            break;
        }
        mBytesWritten.fetch_add(bytes, std::memory_order_relaxed);
        done += n;
    }
    pieceDone(nullptr, group);
}

bool TopEnd::releasePiece(ClientRequest& request)
{
    PieceGroup* group = nullptr;
    {
        std::lock_guard<std::mutex> g(mPiecesLock);
        auto it = mPieces.find(&request);
        if (it == mPieces.end())
            return false;
        group = it->second;
        mPieces.erase(it);
    }
    mPiecesOutstanding.fetch_sub(1, std::memory_order_release);
    pieceDone(&request, group);
    return true;
}

void TopEnd::pieceDone(ClientRequest* piece, PieceGroup* group)
{
    if (piece != nullptr) {
        if (piece->status != StatusCode::Success)
            group->fail(piece->status);
        if (piece->writeData != nullptr)
            piece->writeData->DecRef();
        delete piece;
    }
    if (group->left.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // The last piece: the host is answered once, with the first failure.
    ClientRequest& parent = *group->parent;
    parent.status = group->status;
    delete group;
    ReleaseRequest(parent);
}
