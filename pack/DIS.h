#ifndef OVU_PACK_DIS_H
#define OVU_PACK_DIS_H

// A pack's membership record in memory: the global record shared by every
// member and the container of each member disk present, indexed by its
// logical-disk number. The sector form is pack/DISFormat.h; discovery, repair
// and the pack-wide operations live with the disk pack manager
// (pack/DiskPackManagerDis.cpp).

#include <cstdint>
#include <ostream>
#include <string>

#include "include/StatusCode.h"
#include "pack/DISFormat.h"
#include "util/ExtendingLockObject.h"
#include "util/Trace.h"

class IOTracker;

// The traces of the disk pack manager and its records, group "dpm".
extern Trace dpmTraceVrbl;
extern Trace dpmTraceVrbm;
extern Trace dpmTraceVrbh;
extern Trace dpmTraceWarn;
extern Trace dpmTraceError;
extern Trace dpmTraceInfo;

// The 8-byte pack identifier.
class DiskPackId
{
public:
    DiskPackId() = default;
    DiskPackId(uint32_t w0, uint32_t w1) : word{w0, w1} {}
    DiskPackId(const DiskPackId&) = default;
    DiskPackId& operator=(const DiskPackId&) = default;
    virtual ~DiskPackId() = default;

    friend bool operator==(const DiskPackId& a, const DiskPackId& b)
    {
        return a.word[0] == b.word[0] && a.word[1] == b.word[1];
    }
    friend bool operator!=(const DiskPackId& a, const DiskPackId& b) { return !(a == b); }

    uint32_t word[2] = {0, 0};
};

// "0x" then both words in hex, unpadded, without separator. The stream's format is kept.
std::ostream& operator<<(std::ostream& out, const DiskPackId& id);

class DIS
{
public:
    static constexpr unsigned maxLogicalDisks = dis::MaxLogicalDisks;
    static constexpr const char* DefaultName = "Ardenis";

    // The global record in host order; the pack id takes the place of the
    // reserved word and the two id words of the sector.
    struct GlobalDis
    {
        uint32_t checksum;
        uint32_t length;
        uint32_t sig0;
        uint32_t version;
        uint32_t layout;
        DiskPackId packId;
        uint32_t generation;
        uint32_t logicalDisks;
        uint32_t criticalDisks;
        char name[dis::NameBytes];
        struct Zis
        {
            uint16_t ld;
            uint32_t region;
        } zisLocation[dis::Copies];
    };

    // One member disk's part of the record.
    class LogicalDiskContainer
    {
    public:
        static constexpr uint16_t NoSlot = 99;

        LogicalDiskContainer();
        LogicalDiskContainer(const LogicalDiskContainer&) = default;
        LogicalDiskContainer& operator=(const LogicalDiskContainer&) = default;
        virtual ~LogicalDiskContainer() = default;

        uint16_t ldNum() const { return localDis.ldNum; }
        void setLdNum(uint16_t ld);  // also the ldBitmap
        uint32_t flags() const { return localDis.flags; }
        void setFlags(uint32_t bits) { localDis.flags |= bits; }
        void clearFlags(uint32_t bits) { localDis.flags &= ~bits; }
        bool hasFlags(uint32_t bits) const { return (localDis.flags & bits) != 0; }
        uint32_t iteration() const { return localDis.iteration; }

        // The reason, read no further than its 32 bytes.
        std::string expungeReason() const;
        // Stored as the field holds it: 32 characters or more fill it without a NUL.
        void setExpungeReason(const char* reason);

        // The three DIS ranges of a disk of `capacity` sectors; each copy at
        // the first sector of its range.
        void setRanges(uint64_t capacity);
        // A disk smaller than a range has its last range cut short at its end.
        uint32_t rangeStart(unsigned i) const
        {
            return disRangeEnd[i] < dis::RangeSectors ? 0 : disRangeEnd[i] - dis::RangeSectors;
        }

        // Exactly as on disk.
        dis::LocalRecord localDis;
        dis::Extension ext;
        uint32_t disLba[dis::Copies] = {0, 0, 0};
        uint32_t disRangeEnd[dis::Copies] = {0, 0, 0};
        uint16_t slot = NoSlot;
        bool delayedExpunge = false;
        bool fastResync = false;
    };

    DIS();
    DIS(const DIS&) = delete;
    DIS& operator=(const DIS&) = delete;
    virtual ~DIS();

    // GetGPTCRC over the `length` - 4 bytes from byte 104 of scratch when the
    // version is above 18, else 0. Reads the sector image, not the fields.
    // A length whose span would leave the sector gives 0 as well (never a match
    // for a record that carries such a length: see validGlobalLength).
    uint32_t computeGlobalDisChecksum() const;
    static bool validGlobalLength(uint32_t length)
    {
        return length >= dis::MinGlobalLength && length <= dis::MaxGlobalLength;
    }

    // globalDis from the sector in scratch: the record at byte 100 (current
    // layout) or the legacy header's fields, without checksum, length and
    // zone-table locations.
    void readGlobalFromScratch(bool current);
    // Builds the sector image of the container in scratch (its iteration raised
    // by one, both checksums stored in the container and the pack record too).
    void buildSectorImage(LogicalDiskContainer& container);

    // Writes the three copies of one member. Caller holds globalDISLock exclusively.
    StatusCode updateSingleDis(LogicalDiskContainer* container, IOTracker& iot, bool expunge);
    // One member (container given, DIS_UPDATE_GLOBAL clear) or every member;
    // takes globalDISLock for the transaction.
    StatusCode updateDis(LogicalDiskContainer* container, IOTracker& iot, bool bumpGeneration);
    // In memory only.
    StatusCode setZMInfo(uint32_t copy, uint16_t ld, uint32_t region);
    // Lowest free logical-disk number, fresh region-manager metadata. Caller
    // holds globalDISLock exclusively, not for a transaction: it is given up
    // while the region manager works.
    StatusCode addLogicalDisk(LogicalDiskContainer* container);
    // Caller holds globalDISLock exclusively. The member stays in logicalDisks.
    StatusCode removeDiskInSlot(uint16_t slot);
    // The logical disks with a container that is not expunged.
    uint32_t presentDisks() const;
    // Rewrites the copies marked bad; on the repair event's thread.
    void repairDis();

    // Deletes every container and restores the values of a new record.
    void reset();
    // The container bound to the slot, or null.
    LogicalDiskContainer* containerInSlot(uint16_t slot) const;

    // Hands the text to the system event log.
    static void post(const std::string& text);
    // "64.00MiB": a byte count in binary units, two truncated decimals, no
    // blank before the unit.
    static std::string sizeText(uint64_t bytes);

    void print(std::ostream& out) const;
    static void printContainer(std::ostream& out, const LogicalDiskContainer& container);

    GlobalDis globalDis;
    uint32_t flags = 0;
    // "eGlobalDIS", level 34: guards every field of the record and its
    // containers. After lDPMhotPlug in the lock order.
    ExtendingLockObject globalDISLock;
    LogicalDiskContainer* logicalDisk[dis::MaxLogicalDisks] = {};
    unsigned char* scratch = nullptr;  // 512 bytes, 32-byte aligned; every sector of the pack passes here
    uint32_t regionSize = 0;

private:
    void setNewValues();
};

// Disks found without a valid DIS.
struct AvailableDiskList
{
    AvailableDiskList(AvailableDiskList* n, DIS::LogicalDiskContainer* c) : next(n), container(c) {}
    AvailableDiskList(const AvailableDiskList&) = delete;
    AvailableDiskList& operator=(const AvailableDiskList&) = delete;
    virtual ~AvailableDiskList() { delete container; }  // not the following nodes

    AvailableDiskList* next;
    DIS::LogicalDiskContainer* container;
};

// The distinct pack records found by discovery.
struct DISList
{
    DISList(DISList* n, DIS* d) : next(n), diskInfo(d) {}
    DISList(const DISList&) = delete;
    DISList& operator=(const DISList&) = delete;
    virtual ~DISList() { delete diskInfo; }  // not the following nodes

    DISList* next;
    DIS* diskInfo;
};

// The per-slot summary behind the management protocol's disk-pack page.
struct OVUDiskPackInfoStruct
{
    static constexpr uint8_t NoDis = 0x20;
    static constexpr uint8_t Expunged = 0x40;
    static constexpr uint8_t NoDisk = 0x80;

    uint8_t state = 0;  // bits 0-6: the slot
    uint32_t packId[2] = {0, 0};
    uint32_t generation = 0;
    char name[dis::NameBytes] = {};
    uint64_t capacity = 0;  // sectors
};

#endif
