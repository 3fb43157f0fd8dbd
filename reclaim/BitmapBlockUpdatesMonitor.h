#ifndef OVU_RECLAIM_BITMAPBLOCKUPDATESMONITOR_H
#define OVU_RECLAIM_BITMAPBLOCKUPDATESMONITOR_H

// The allocation monitor as the host write path reaches it: each host write
// on disk is handed over so that the allocation tracking can follow it. Until
// the tracking runs, the monitor only records the writes it was given.

#include <cstdint>
#include <mutex>
#include <vector>

struct ClientRequest;

class BitmapBlockUpdatesMonitor
{
public:
    struct Checked
    {
        uint32_t lun;
        uint64_t lba;
        uint32_t length;
    };

    static BitmapBlockUpdatesMonitor* GetInstance();

    BitmapBlockUpdatesMonitor(const BitmapBlockUpdatesMonitor&) = delete;
    BitmapBlockUpdatesMonitor& operator=(const BitmapBlockUpdatesMonitor&) = delete;

    void AllocBlockCheck(const ClientRequest& request);

    // ---- host requests on the top-end thread ----
    // A host write before the journal sees it: its LBA becomes the internal
    // one. No metadata is parsed yet; the write is only recorded.
    void PartitionsCheckAndAdjust(ClientRequest& request);
    // Any other request: its LBA becomes the internal one.
    void Adjust(ClientRequest& request);
    std::vector<Checked> partitionsChecked();
    void clearPartitionsChecked();
    // ---- end of host requests ----

    std::vector<Checked> checked();
    void clearChecked();

private:
    BitmapBlockUpdatesMonitor() = default;
    ~BitmapBlockUpdatesMonitor() = default;

    std::mutex mCheckedLock;
    std::vector<Checked> mChecked;
    std::vector<Checked> mPartitionsChecked;  // under mCheckedLock
};

#endif
