#include "reclaim/OnDiskStore.h"

#include "util/IOTracker.h"

const unsigned char OnDiskStore::Zone0Signature[8] = {0, 'T', 'I', '0', 'Z', '-', 'S', 'C'};
const unsigned char OnDiskStore::TempZone0Signature[8] = {'C', 'S', '-', 'T', 'M', 'P', 0, 0};

OnDiskStore* OnDiskStore::GetInstance()
{
    static OnDiskStore instance;
    return &instance;
}

OnDiskStore::OnDiskStore() : mZone0(Zone0InfoTable::GetInstance()), eCSDiskStoreLock("eCSDiskStoreLock")
{
    OnDiskIndex::SetConsoleGuard(&mMutex);
}

OnDiskStore::~OnDiskStore() { OnDiskIndex::SetConsoleGuard(nullptr); }

StatusCode OnDiskStore::TableDefaultReader::WriteTableToStore(uint32_t, const RangeList&, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::TableDefaultReader::ReadTableFromStore(uint32_t, RangeList&, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::TableDefaultReader::ResetTableInStore(uint32_t, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::TableV2Reader::WriteTableToStore(uint32_t, const RangeList&, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::TableV2Reader::ReadTableFromStore(uint32_t, RangeList&, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::TableV2Reader::ResetTableInStore(uint32_t, IOTracker&) { return StatusCode::InternalError; }

StatusCode OnDiskStore::LoadDiskPack() { return StatusCode::Success; }
uint32_t OnDiskStore::GetTick() const { std::lock_guard<std::mutex> g(mMutex); return mIndex.GetTick(); }
StatusCode OnDiskStore::SetTick(uint32_t) { return StatusCode::InternalError; }
StatusCode OnDiskStore::ReadDstFromStore(uint32_t, RangeList&, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::ReadAsbFromStore(uint32_t, RangeList&, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::WriteDstToStore(uint32_t, const RangeList&, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::WriteAsbToStore(uint32_t, const RangeList&, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::AddDst(uint32_t, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::AddAsb(uint32_t, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::RemoveDst(uint32_t, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::AddAbub(uint32_t, uint32_t, uint32_t, uint32_t&, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::ExtendAbub(uint32_t, uint32_t, uint32_t, uint32_t&, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::RemapAbub(uint32_t, uint32_t, uint32_t, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::RemoveAbub(uint32_t, uint32_t, IOTracker&) { return StatusCode::InternalError; }
uint32_t OnDiskStore::GetLocationOfAbub(uint32_t, uint32_t, uint32_t&, uint32_t&) const { return 2; }
StatusCode OnDiskStore::WriteAbubSegmentsToStore(uint32_t, const uint32_t*, const uint32_t&, IOTracker&) { return StatusCode::InternalError; }
StatusCode OnDiskStore::ReadAbubFromStore(uint32_t, uint32_t*, const uint32_t&, IOTracker&) const { return StatusCode::InternalError; }
uint32_t OnDiskStore::GetAbubSegmentCount(uint32_t, uint32_t, uint32_t, IOTracker&) const { return 0; }
StatusCode OnDiskStore::ClearBug3708Flag(IOTracker&) { return StatusCode::InternalError; }
bool OnDiskStore::AbubIsInUse(uint32_t, uint32_t) const { return false; }
bool OnDiskStore::GetNextAbub(uint32_t&, uint32_t&, uint32_t&) const { return false; }
bool OnDiskStore::IsBug3708FlagSet() const { return false; }
bool OnDiskStore::AsbIsInUse(uint32_t) const { return false; }
bool OnDiskStore::DstIsInUse(uint32_t) const { return false; }
OnDiskIndex OnDiskStore::GetIndexCopy() const { std::lock_guard<std::mutex> g(mMutex); return mIndex; }
void OnDiskStore::Dump(std::ostream&) {}
void OnDiskStore::setFaultHook(FaultHook hook) { std::lock_guard<std::mutex> g(mMutex); mFaultHook = std::move(hook); }
