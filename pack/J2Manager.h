#pragma once

// The J2 metadata journal, as far as the transaction tracker and the disk
// manager need it: commit, flush and the two queries, keyed by the tracker's
// id, the start after the disks opened, hot plug and the journalled write.
// Until the journal is built no atomic set is ever opened, so every lookup
// finds none, and no journalette is bound to a disk, so a journalled write
// finds no disk. There is no pack loaded until the pack load says so.

#include <atomic>
#include <cstdint>

#include "include/StatusCode.h"

class IOTracker;
class DataWindow;

class J2Manager
{
public:
    static J2Manager* GetInstance();

    J2Manager(const J2Manager&) = delete;
    J2Manager& operator=(const J2Manager&) = delete;

    // Ends the transaction of iot and releases its extended locks; with no
    // pack loaded returns DiskPackNotLoaded and touches nothing.
    StatusCode commit(IOTracker& iot);
    // Marks the transaction's set to be written through when committed.
    StatusCode flush(IOTracker& iot);
    StatusCode addClid(IOTracker& iot, void* clid);
    StatusCode getMaxPayloadNeeded(const IOTracker& iot, uint32_t& bytes);

    // After the disks opened: matches journalettes to the ready disks and
    // replays the dirty ones. Nothing to match yet.
    StatusCode startSoft();
    // A disk came (ADD) or went (REMOVE); op as the pack manager's hot operation.
    void hotPlug(uint16_t slot, int op);
    // A write of a journalled transaction; DiskNotPresent while no
    // journalette is bound to the slot's disk.
    StatusCode writeData(uint16_t slot, DataWindow& window, uint64_t lba, IOTracker& iot);

    // What the disk manager asked, for the tests.
    uint32_t startSoftCalls() const { return m_startSoftCalls.load(); }
    uint32_t hotPlugCalls() const { return m_hotPlugCalls.load(); }
    uint32_t writeDataCalls() const { return m_writeDataCalls.load(); }

    // Set by the pack load and unload (and by tests).
    bool isPackLoaded() const { return m_packLoaded.load(std::memory_order_acquire); }
    void setPackLoaded(bool loaded) { m_packLoaded.store(loaded, std::memory_order_release); }
    // Disk read-only mode: commits release the locks and journal nothing.
    bool isReadOnly() const { return m_readOnly.load(std::memory_order_acquire); }
    void setReadOnly(bool readOnly) { m_readOnly.store(readOnly, std::memory_order_release); }

private:
    J2Manager() = default;
    ~J2Manager() = default;

    std::atomic<bool> m_packLoaded{false};
    std::atomic<bool> m_readOnly{false};
    std::atomic<uint32_t> m_startSoftCalls{0};
    std::atomic<uint32_t> m_hotPlugCalls{0};
    std::atomic<uint32_t> m_writeDataCalls{0};
};
