#ifndef OVU_HOST_WRITEJOURNAL_H
#define OVU_HOST_WRITEJOURNAL_H

// The write journal as the J1 tags reach it: the stack of 4096-byte safe
// buffers in PSRAM. Until the journal itself runs, a given-back buffer is only
// recorded, so that the tags' flushes can be seen to return them.

#include <cstdint>
#include <mutex>
#include <vector>

class WriteJournal
{
public:
    static WriteJournal* GetInstance();

    WriteJournal(const WriteJournal&) = delete;
    WriteJournal& operator=(const WriteJournal&) = delete;

    void FreeSafeMemBuffer(void* buffer);

    // The buffers given back, oldest first; cleared by the caller.
    std::vector<void*> freedSafeBuffers();
    void clearFreedSafeBuffers();

private:
    WriteJournal() = default;
    ~WriteJournal() = default;

    std::mutex mFreedLock;
    std::vector<void*> mFreed;
};

#endif
