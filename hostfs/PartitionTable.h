#ifndef OVU_HOSTFS_PARTITIONTABLE_H
#define OVU_HOSTFS_PARTITIONTABLE_H

// Stand-in: hostfs/PartitionTable
// Writing a new partition table to block 0 of a LUN. Until the file-system
// model writes one, a call is only recorded.

#include <cstdint>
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

#endif
