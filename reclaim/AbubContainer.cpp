#include "reclaim/AbubContainer.h"

#include "util/Trace.h"

AbubContainer* AbubContainer::GetInstance()
{
    static AbubContainer instance;
    return &instance;
}

// A LUN number beyond the table touches nothing: the callers pass what the
// host sent.
void AbubContainer::LunInUse(uint32_t lun)
{
    if (lun >= MaxLuns)
        return;
    std::lock_guard<std::mutex> g(mLock);
    ++mLunUseStatus[lun];
}

void AbubContainer::LunNotInUse(uint32_t lun)
{
    if (lun >= MaxLuns)
        return;
    std::lock_guard<std::mutex> g(mLock);
    if (--mLunUseStatus[lun] < 0) {
        coutTrace << "lunUseStatus gone -ve on lun " << lun << std::endl;
        mLunUseStatus[lun] = 0;
    }
}

void AbubContainer::LunUseReset(uint32_t lun)
{
    if (lun >= MaxLuns)
        return;
    std::lock_guard<std::mutex> g(mLock);
    mLunUseStatus[lun] = 0;
}

int32_t AbubContainer::lunUseCount(uint32_t lun)
{
    if (lun >= MaxLuns)
        return 0;
    std::lock_guard<std::mutex> g(mLock);
    return mLunUseStatus[lun];
}
