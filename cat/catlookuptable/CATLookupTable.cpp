#include "cat/catlookuptable/CATLookupTable.h"

std::atomic<uint32_t> CATLookupTable::numberOfSectorsPerChunk{1};
