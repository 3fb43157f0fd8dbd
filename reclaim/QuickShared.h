#ifndef OVU_RECLAIM_QUICKSHARED_H
#define OVU_RECLAIM_QUICKSHARED_H

// The hot path's look into a locator table, held for the scope.

// A shared look that queues behind no other reader while nobody changes the table.
template <class L>
class QuickShared
{
public:
    explicit QuickShared(const L& l) : mLock(l), mAnonymous(l.TryLockSharedAnonymous())
    {
        if (!mAnonymous)
            mLock.LockShared();
    }
    ~QuickShared()
    {
        if (mAnonymous)
            mLock.LockReleaseAnonymous();
        else
            mLock.LockRelease();
    }
    QuickShared(const QuickShared&) = delete;
    QuickShared& operator=(const QuickShared&) = delete;

private:
    const L& mLock;
    bool mAnonymous;
};

#endif
