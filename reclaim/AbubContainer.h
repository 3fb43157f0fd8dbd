#ifndef OVU_RECLAIM_ABUBCONTAINER_H
#define OVU_RECLAIM_ABUBCONTAINER_H

// Stand-in: reclaim/AbubContainer
// The allocation-block update bitmaps as the host transport reaches them: a
// host-use count per LUN, moved by host logins and logouts. Until the bitmaps
// themselves exist, the first use and the last one load and unload nothing.

#include <cstdint>
#include <mutex>

class AbubContainer
{
public:
    static constexpr uint32_t MaxLuns = 16;

    static AbubContainer* GetInstance();

    AbubContainer(const AbubContainer&) = delete;
    AbubContainer& operator=(const AbubContainer&) = delete;

    // One use more; the first would load the LUN's bitmaps.
    void LunInUse(uint32_t lun);
    // One use less; the last would unload them. A count gone negative is reset to 0.
    void LunNotInUse(uint32_t lun);
    // Count back to 0, bitmaps left as they are.
    void LunUseReset(uint32_t lun);

    // The LUN's host-use count; 0 for a LUN out of range.
    int32_t lunUseCount(uint32_t lun);

private:
    AbubContainer() = default;
    ~AbubContainer() = default;

    // "eAbubContainerLock": guards the counts; taken last, after the space tables' locks.
    std::mutex mLock;
    int32_t mLunUseStatus[MaxLuns] = {};
};

#endif
