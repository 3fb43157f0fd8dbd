#ifndef OVU_HOSTFS_PARTITIONTABLE_H
#define OVU_HOSTFS_PARTITIONTABLE_H

// The array lays out a LUN for the host itself: an MBR, a protective MBR
// with a GPT, a FAT32 file system, or one of two fixed MBR and FAT32 images.
// Every sector goes through the host write path as if the host had written
// it (the snooping monitor parses it, the map stores it, the allocation
// check follows), so the host models follow the new layout. The creators run
// on the caller's thread and take no lock of their own; each returns Success
// or the status of its first failed write, its message on the debug stream.

#include <cstdint>
#include <string>
#include <vector>

#include "buffers/DataBuffer.h"
#include "include/StatusCode.h"

// The host operating system a GPT is laid out for.
enum WhichOS : uint32_t { WhichOS_Windows = 0, WhichOS_Linux = 1, WhichOS_Mac = 2 };

// A zero sector, then an MBR at LBA 0: one FAT32 partition from LBA 63 sized
// by the LUN's layout, or (protective) a 0xEE entry from LBA 1.
StatusCode CreatePartitionTable(uint32_t lun, bool protective);
// A protective MBR and a GPT of one partition from LBA 40; the outcome is
// posted to the system event log.
StatusCode CreatePartitionGPT(uint32_t lun, WhichOS os);
// A FAT32 file system in the partition at LBA 63, named label (up to its
// first NUL, cut to 11). zero: an all-zero buffer of a non-zero multiple of
// 512 bytes, at most 262144.
StatusCode FormatFAT32(uint32_t lun, DataBuffer& zero, const char* label);
// The fixed 32 GB MBR and its FAT32 image.
StatusCode Create32GPartitionTable(uint32_t lun);
StatusCode Create32GFat32Image(uint32_t lun);
// The fixed MBR of a Linux-made disk and its mkdosfs image.
StatusCode CreateLinuxPartitionTable(uint32_t lun);
StatusCode CreateMkDosFsImage(uint32_t lun);

// One buffer of at most 262144 bytes through the host write path, copied into
// the host LBA cache's format block.
StatusCode WriteThroughCATMCopyBuffer(DataBuffer& dataBuffer, uint64_t lba, uint32_t lun);
// The same buffer count times at consecutive positions from lba.
StatusCode RepeatWriteZeroUnit(DataBuffer& zeroUnit, uint32_t count, uint64_t lba, uint32_t lun);

// ---- test hooks, for the callers' tests ----
// While stubbed (below), each call of CreatePartitionTable ("mbr"),
// CreatePartitionGPT ("gpt") and FormatFAT32 ("fat32"), oldest first, with
// the LUN and the OS or label.
struct FormatWriterCall
{
    const char* writer;
    uint32_t lun;
    uint32_t whichOS;
    std::string label;
};
std::vector<FormatWriterCall> formatWriterCalls();
// From now on those three write nothing and answer these results; the calls
// are forgotten.
void setFormatWriterResults(StatusCode mbr, StatusCode gpt, StatusCode fat32);
// They write again; the calls are forgotten.
void clearFormatWriterResults();

// Every write of the creators from now on is kept; from the failFrom-th
// (counted from 0) on, each answers rc and writes nothing. No LUN is written
// at all while dry, every write answering Success.
struct FormatWrite
{
    uint32_t lun;
    uint64_t lba;
    uint32_t sectors;
    // What the write carried, while the bytes are kept; empty when it came
    // out of the shared buffer.
    std::vector<uint8_t> bytes;
    bool fromShared = false;
};
void setFormatWriteProbe(uint32_t failFrom, StatusCode rc, bool dry = false);
// From now on the probe also keeps each write's bytes, but those read out of
// `shared` (the caller's zero buffer, whose copies would cost the writes'
// time) only as fromShared.
void keepFormatWriteBytes(const DataBuffer& shared);
std::vector<FormatWrite> formatWrites();
void clearFormatWriteProbe();

#endif
