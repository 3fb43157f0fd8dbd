// Filing writes into streams, the safe list, and the release of a written set.

#include <algorithm>
#include <cstring>

#include "buffers/DataBlock.h"
#include "buffers/DataStore.h"
#include "host/HostLbaTracker.h"
#include "host/HostRequest.h"
#include "host/J1Tag.h"
#include "include/AssertReport.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "util/Trace.h"

extern Trace J1TraceVRBHFlow;
extern Trace J1TraceVRBLFlow;

namespace {

uint32_t lowAddr32(const void* p)
{
    return (p != nullptr && ovuInLowArena(p)) ? ovuAddr32(p) : 0;
}

// Low length + 1 bits for lengths up to 14; all bits beyond.
uint16_t sectorMaskFor(uint32_t length)
{
    return length < 15 ? uint16_t((1u << (length + 1)) - 1) : uint16_t(0xFFFF);
}

bool overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn)
{
    return a < b + bn && b < a + an;
}

}  // namespace

// ---- the safe list ----

WJTAG* J1Tag::SetupPsramTag(ClientRequest& request, uint32_t transCount)
{
    WJTAG* t = AllocatePsramTag();
    if (t == nullptr)
        return nullptr;
    std::memset(static_cast<void*>(t), 0, sizeof(WJTAG));
    t->lba = request.lba;
    t->lun = request.lun;
    t->length = request.length;
    // The request id orders this write against newer ones that mask it; the
    // mask itself starts clear (every sector still to be replayed).
    t->transCount = transCount;
    t->sectorMask = 0;
    mirrorToPsram(t, sizeof(WJTAG));

    LockObject::ExclusiveLockInstance list(&lTagListMutex);
    const uint32_t self = psramFromImage(t);
    if (pSafeTagHeader->oldestTag == 0 && pSafeTagHeader->newestTag == 0) {
        t->prev = 0;
        pSafeTagHeader->oldestTag = self;
        mirrorToPsram(&pSafeTagHeader->oldestTag, 4);
    } else {
        WJTAG* newest = imageFromPsram(pSafeTagHeader->newestTag);
        t->prev = pSafeTagHeader->newestTag;
        newest->next = self;
        mirrorToPsram(&newest->next, 4);
    }
    t->next = 0;
    mirrorToPsram(&t->prev, 8);
    pSafeTagHeader->newestTag = self;
    mirrorToPsram(&pSafeTagHeader->newestTag, 4);
    return t;
}

void J1Tag::UnhookTagPSRAM(WJTAG* t)
{
    const uint32_t self = psramFromImage(t);
    WJTAG* prev = imageFromPsram(t->prev);
    WJTAG* next = imageFromPsram(t->next);
    if (next != nullptr) {
        next->prev = t->prev;
        mirrorToPsram(&next->prev, 4);
    }
    if (prev != nullptr) {
        prev->next = t->next;
        mirrorToPsram(&prev->next, 4);
    }
    if (pSafeTagHeader->newestTag == self) {
        pSafeTagHeader->newestTag = t->prev;
        mirrorToPsram(&pSafeTagHeader->newestTag, 4);
    }
    if (pSafeTagHeader->oldestTag == self) {
        pSafeTagHeader->oldestTag = t->next;
        mirrorToPsram(&pSafeTagHeader->oldestTag, 4);
    }
    if (pSafeTagHeader->tagNextProcess == self) {
        pSafeTagHeader->tagNextProcess = t->next;
        mirrorToPsram(&pSafeTagHeader->tagNextProcess, 4);
    }
}

void J1Tag::MaskOlderSafeTags(const WJTAG* t)
{
    const ClientRequest* r = requestOf(t);
    const uint64_t lba = t->lba;
    const uint64_t n = r != nullptr ? r->length : uint32_t(t->length);
    const uint32_t id = t->transCount;
    // A kept area is another load's (or another pack's): its ids are not
    // ordered against this run's, and it stays as it was found.
    if (mSafeAreaKept.load())
        return;
    uint32_t guard = 0;
    for (WJTAG* s = imageFromPsram(pSafeTagHeader->oldestTag); s != nullptr && guard++ < MAX_SAFE_TAGS;
         s = imageFromPsram(s->next)) {
        // Id 0: a safe tag filed without its request id cannot be ordered.
        if (s->lun != t->lun || id == 0 || s->transCount == 0 || s->transCount >= id)
            continue;
        const uint64_t sl = s->lba;
        const uint32_t sn = s->length;
        if (!overlaps(lba, n, sl, sn))
            continue;
        uint16_t mask = s->sectorMask;
        for (uint32_t i = 0; i < sn && i < 16; ++i)
            if (sl + i >= lba && sl + i < lba + n)
                mask = uint16_t(mask | (1u << i));
        s->sectorMask = mask;
        mirrorToPsram(&s->sectorMask, 2);
    }
}

// ---- the normal list ----

void J1Tag::UnhookTag(_wjtagheader* h, WJTAG* t)
{
    const uint32_t self = ovuAddr32(t);
    if (t->next != 0)
        normalTag(t->next)->prev = t->prev;
    if (t->prev != 0)
        normalTag(t->prev)->next = t->next;
    if (h->newestTag == self)
        h->newestTag = t->prev;
    if (h->oldestTag == self)
        h->oldestTag = t->next;
    if (h->tagNextProcess == self)
        h->tagNextProcess = t->next;
}

namespace {

// Puts t where old was: the same neighbours and the same header anchors.
void takePlace(J1Tag& j1, _wjtagheader* h, WJTAG* t, WJTAG* old)
{
    const uint32_t self = ovuAddr32(t);
    const uint32_t was = ovuAddr32(old);
    t->prev = old->prev;
    t->next = old->next;
    if (t->prev != 0)
        j1.normalTag(t->prev)->next = self;
    if (t->next != 0)
        j1.normalTag(t->next)->prev = self;
    if (h->newestTag == was)
        h->newestTag = self;
    if (h->oldestTag == was)
        h->oldestTag = self;
    if (h->tagNextProcess == was)
        h->tagNextProcess = self;
}

void appendNewest(J1Tag& j1, _wjtagheader* h, WJTAG* t)
{
    const uint32_t self = ovuAddr32(t);
    t->next = 0;
    t->prev = h->newestTag;
    if (h->newestTag != 0)
        j1.normalTag(h->newestTag)->next = self;
    else
        h->oldestTag = self;
    h->newestTag = self;
}

// The stream case SetupTag took for the request.
void traceStreamCase(const char* what, const ClientRequest& request)
{
    tracef(J1TraceVRBHFlow, "SetupTag %s LUN %u LBA 0x%llx length %u\n", what, uint32_t(request.lun),
           static_cast<unsigned long long>(request.lba), uint32_t(request.length));
}

// e continues q: the same LUN and e starts where q ends.
bool continues(const WJTAG* e, const WJTAG* q)
{
    return e->lun == q->lun && uint64_t(e->lba) == uint64_t(q->lba) + uint32_t(q->streamLength);
}

}  // namespace

void J1Tag::FillTag(WJTAG* t, ClientRequest& request, uint32_t transCount, WJTAG* safeTag)
{
    const uint32_t slot = tagSlot(t);
    std::memset(static_cast<void*>(t), 0, sizeof(WJTAG));
    t->safeTag = safeTag != nullptr ? ovuAddr32(safeTag) : 0;
    t->lba = request.lba;
    t->lun = request.lun;
    if (request.writeData != nullptr && !request.writeData->mStore.empty()) {
        const DataBlock& first = request.writeData->mStore.front();
        t->buffer = lowAddr32(first.pValue->pBlock);
        t->length = first.pValue->blockSize / 512;
    }
    t->sectorMask = sectorMaskFor(t->length);
    t->reserved = 0;
    t->request = lowAddr32(&request);
    mTagRequest[slot] = &request;
    mTagIot[slot] = &request.tracker;
    t->transCount = transCount;
    t->marker = WJTAG::MARKER;
    t->flags = 0;
}

J1Tag::StreamMatch J1Tag::FindStream(const ClientRequest& request, const WJTAG* safeTag)
{
    const uint64_t L = request.lba;
    const uint32_t n = request.length;
    const uint64_t maxStream = uint64_t(MAX_STREAM_SECTORS);
    StreamMatch match;
    for (uint32_t a = pTagHeader->tagNextProcess; a != 0; a = normalTag(a)->next) {
        WJTAG* H = normalTag(a);
        if (H->lun != request.lun)
            continue;
        const uint64_t S = H->lba;
        const uint64_t m = H->streamLength;
        if (L < S + m && S < L + n) {
            // A replaced stream's writes are answered unwritten: only a new
            // write whose data is safe in PSRAM may stand in for them.
            if (L == S && n == m && safeTag != nullptr && !(H->flags & WJTAG::IN_PROCESS)) {
                match.identical = H;
                break;
            }
            match.partial = true;
            continue;
        }
        if (H->flags & WJTAG::IN_PROCESS)
            continue;
        if (L + n == S && (S + m) - L <= maxStream) {
            match.candidate = H;
            match.preExtend = true;
        } else if (S + m == L && (L + n) - S <= maxStream) {
            match.candidate = H;
            match.preExtend = false;
        }
    }
    return match;
}

WJTAG* J1Tag::ReplaceStream(WJTAG* t, WJTAG* H, ClientRequest& request)
{
    traceStreamCase("overlaps", request);
    t->flags = WJTAG::DUP;
    takePlace(*this, pTagHeader, t, H);
    t->streamLength = H->streamLength;
    t->streamTags = 1;
    t->chainNext = 0;
    t->chainTail = ovuAddr32(t);
    t->iot = lowAddr32(&request.tracker);
    mUsedCapacity -= uint32_t(H->streamLength) * 512;
    ++mDup;
    for (WJTAG* T = H; T != nullptr;) {
        WJTAG* next = T->chainNext != 0 ? normalTag(T->chainNext) : nullptr;
        ClientRequest* r = requestOf(T);
        if (T->safeTag == 0 && mNumUnsafeTags > 0)
            --mNumUnsafeTags;
        if (r != nullptr && r->writeData != nullptr)
            r->writeData->DecRef();
        const uint32_t dropped = tagSlot(T);
        ReleaseTag(T);
        const uint32_t by = tagSlot(t);
        if (dropped < MAX_TAGS && by < MAX_TAGS)
            mReplacements[mNumReplacements++ % ReplacementLogSize] = {dropped, mTagFrees[dropped].load(), by,
                                                                      mTagFrees[by].load()};
        --mNumTags;
        T = next;
    }
    return nullptr;
}

WJTAG* J1Tag::PostExtendStream(WJTAG* t, WJTAG* H, ClientRequest& request)
{
    const uint32_t n = request.length;
    traceStreamCase("post-extend", request);
    H->streamLength = H->streamLength + n;
    H->streamTags = H->streamTags + 1;
    H->iot = lowAddr32(&request.tracker);
    mTagIot[tagSlot(H)] = &request.tracker;
    normalTag(H->chainTail)->chainNext = ovuAddr32(t);
    H->chainTail = ovuAddr32(t);
    t->streamLength = 0;
    t->streamTags = 0;
    t->chainNext = 0;
    t->chainTail = 0;
    t->iot = 0;
    t->prev = 0;
    t->next = 0;
    return H;
}

WJTAG* J1Tag::PreExtendStream(WJTAG* t, WJTAG* H, ClientRequest& request)
{
    const uint32_t n = request.length;
    traceStreamCase("pre-extend", request);
    t->streamLength = H->streamLength + n;
    t->streamTags = H->streamTags + 1;
    t->iot = lowAddr32(&request.tracker);
    t->chainTail = H->chainTail;
    t->chainNext = ovuAddr32(H);
    takePlace(*this, pTagHeader, t, H);
    // The old head's iot was the stream's newest write; the new head is the
    // newest now.
    H->streamLength = 0;
    H->streamTags = 0;
    H->chainTail = 0;
    H->prev = 0;
    H->next = 0;
    return t;
}

WJTAG* J1Tag::AddStream(WJTAG* t, ClientRequest& request)
{
    const uint32_t n = request.length;
    traceStreamCase("add new tag", request);
    appendNewest(*this, pTagHeader, t);
    t->streamLength = n;
    t->streamTags = 1;
    t->chainNext = 0;
    t->chainTail = ovuAddr32(t);
    t->iot = lowAddr32(&request.tracker);
    ++mNumStreams;
    return t;
}

void J1Tag::MoveStreamUp(WJTAG* E, WJTAG* t)
{
    _wjtagheader* h = pTagHeader;
    if (h->tagNextProcess == 0) {
        h->tagNextProcess = ovuAddr32(t);
        return;
    }
    if (h->tagNextProcess == ovuAddr32(E))
        return;
    const uint32_t e = ovuAddr32(E);
    WJTAG* lastPassed = nullptr;
    for (uint32_t q = E->prev; q != 0;) {
        WJTAG* Q = normalTag(q);
        // Never ahead of an older write it overlaps: the newer data would be
        // written first and then overwritten by the older.
        if (!(uint32_t(Q->streamLength) < uint32_t(E->streamLength)) || continues(E, Q) ||
            (Q->lun == E->lun && overlaps(E->lba, uint32_t(E->streamLength), Q->lba, uint32_t(Q->streamLength))))
            break;
        lastPassed = Q;
        if (q == h->tagNextProcess)
            break;
        q = Q->prev;
    }
    if (lastPassed == nullptr)
        return;
    const uint32_t lp = ovuAddr32(lastPassed);
    UnhookTag(h, E);
    // UnhookTag moved tagNextProcess off E only if it was E, which a moving
    // element never is (it lies behind the heads it passes).
    E->next = lp;
    E->prev = lastPassed->prev;
    if (lastPassed->prev != 0)
        normalTag(lastPassed->prev)->next = e;
    lastPassed->prev = e;
    if (h->tagNextProcess == lp)
        h->tagNextProcess = e;
    if (h->oldestTag == lp)
        h->oldestTag = e;
}

WJTAG* J1Tag::SetupTag(ClientRequest& request, uint32_t transCount, WJTAG* safeTag)
{
    WJTAG* t = AllocateTag();
    if (t == nullptr)
        return nullptr;
    FillTag(t, request, transCount, safeTag);

    LockObject::ExclusiveLockInstance list(&lTagListMutex);
    const StreamMatch match = FindStream(request, safeTag);
    WJTAG* reorder = nullptr;
    if (match.identical != nullptr)
        reorder = ReplaceStream(t, match.identical, request);
    else if (match.candidate != nullptr && !match.partial)
        reorder = match.preExtend ? PreExtendStream(t, match.candidate, request)
                                  : PostExtendStream(t, match.candidate, request);
    else
        reorder = AddStream(t, request);
    if (reorder != nullptr)
        MoveStreamUp(reorder, t);

    ++mNumTags;
    if (safeTag == nullptr)
        ++mNumUnsafeTags;
    // The stream counts its request's sectors; Coalesce takes the same off.
    mUsedCapacity += request.length * 512;
    OVU_ASSERT_OP(mNumTags, <=, ((4096/32) * 32));
    return t;
}

// ---- after a set is on disk ----

StatusCode J1Tag::Destroy(PostWriteElem& pwe)
{
    WJTAG* t = pwe.firstTag;
    WJTAG* nextHead = nullptr;
    StatusCode headStatus = StatusCode::Success;
    for (uint32_t i = 0; t != nullptr && i < pwe.tags; ++i) {
        ClientRequest* r = requestOf(t);
        WJTAG* chainNext = t->chainNext != 0 ? normalTag(t->chainNext) : nullptr;
        if (r != nullptr) {
            // The set's result reached only the stream head; its failure is
            // the failure of every write merged behind it.
            if (t->streamTags != 0)
                headStatus = r->status;
            else if (headStatus != StatusCode::Success &&
                     (r->status == StatusCode::Success || r->status == StatusCode::LastStatusCode))
                r->status = headStatus;
            if (pBitmapBlockUpdatesMonitor != nullptr)
                pBitmapBlockUpdatesMonitor->AllocBlockCheck(*r);
            if (r->writeData != nullptr)
                r->writeData->DecRef();
        }
        {
            LockObject::ExclusiveLockInstance list(&lTagListMutex);
            if (t->streamTags != 0) {
                nextHead = t->next != 0 ? normalTag(t->next) : nullptr;
                UnhookTag(pTagHeader, t);
            }
            // A written write is newer than any small write it overwrote whose
            // safe copy still waits (its set may be held up behind this one):
            // the replay must not bring those sectors back. A safe twin of
            // this write may be freed before the older one is.
            if (r != nullptr && r->status == StatusCode::Success && mLoaded)
                MaskOlderSafeTags(t);
        }
        ReleaseTag(t);
        t = chainNext != nullptr ? chainNext : nextHead;
        if (chainNext == nullptr)
            nextHead = nullptr;
    }
    return StatusCode::Success;
}

bool J1Tag::HoldsWriteNextTo(const PostWriteElem& set, uint32_t before, uint32_t after)
{
    if (!mLoaded || pTagHeader == nullptr || (before == 0 && after == 0))
        return false;
    constexpr uint64_t kClusterSectors = 8;  // the set's data starts and ends on clusters
    LockObject::ExclusiveLockInstance list(&lTagListMutex);
    // The set's own streams, consecutive in the list from its first.
    const WJTAG* own[PostWriteElem::kMaxTags] = {};
    uint32_t owned = 0;
    for (const WJTAG* h = set.firstTag; h != nullptr && owned < set.numTags && owned < PostWriteElem::kMaxTags;
         h = h->next != 0 ? normalTag(h->next) : nullptr)
        own[owned++] = h;
    uint32_t guard = 0;
    for (const WJTAG* h = pTagHeader->oldestTag != 0 ? normalTag(pTagHeader->oldestTag) : nullptr;
         h != nullptr && guard++ < MAX_TAGS; h = h->next != 0 ? normalTag(h->next) : nullptr) {
        if (std::find(own, own + owned, h) != own + owned)
            continue;
        const uint64_t start = h->lba;
        const uint64_t end = start + h->streamLength;
        for (uint32_t i = 0; i < set.numTags && i < PostWriteElem::kMaxTags; ++i) {
            const PostWriteElem::Entry& e = set.entries[i];
            if (e.lun != h->lun || e.length == 0)
                continue;
            const uint64_t first = e.lba & ~(kClusterSectors - 1);
            const uint64_t last = (e.lba + e.length + kClusterSectors - 1) & ~(kClusterSectors - 1);
            const uint64_t lo = first > before ? first - before : 0;
            if (before != 0 && start < e.lba && end > lo)
                return true;
            if (after != 0 && start < last + after && end > e.lba + e.length)
                return true;
        }
    }
    return false;
}
