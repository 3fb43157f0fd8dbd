#ifndef OVU_HOSTFS_PARTITIONTABLE_H
#define OVU_HOSTFS_PARTITIONTABLE_H

// Stand-in: hostfs/PartitionTable
// Writing a new partition table to block 0 of a LUN, a GPT, or a FAT32 file
// system. Until the file-system model writes them, a call is only recorded
// and answers the result the tests set (Success at first).

#include <cstdint>
#include <string>
#include <vector>

#include "include/StatusCode.h"

// A new MBR at block 0 of lun; protectiveGpt: a protective MBR (type 0xEE).
StatusCode CreatePartitionTable(uint32_t lun, bool protectiveGpt);

// The calls so far, oldest first, as (lun, protectiveGpt); and their reset.
struct PartitionTableCall
{
    uint32_t lun;
    bool protectiveGpt;
};
std::vector<PartitionTableCall> partitionTableCalls();
void clearPartitionTableCalls();

// A GPT on lun for an operating system: 0 Windows, 1 Linux, 2 Mac.
StatusCode CreatePartitionGPT(uint32_t lun, uint32_t whichOS);
// A FAT32 file system in the LUN's first partition, named label, using the
// caller's work buffer.
StatusCode FormatFAT32(uint32_t lun, uint8_t* workBuffer, uint32_t workBytes, const char* label);

// What the writers were asked, oldest first ("mbr", "gpt", "fat32"), with
// the LUN, the OS or label.
struct FormatWriterCall
{
    const char* writer;
    uint32_t lun;
    uint32_t whichOS;
    std::string label;
};
std::vector<FormatWriterCall> formatWriterCalls();
// The result each writer answers from now on, and the calls forgotten.
void setFormatWriterResults(StatusCode mbr, StatusCode gpt, StatusCode fat32);

#endif
