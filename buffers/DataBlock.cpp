/*
 * Builds, releases and prints the counted values behind block handles. A new value starts at one
 * reference, which its first handle adopts; the handle destructor takes one off, or at the last
 * one passes the block to its pool or deletes the value. The pointers set at construction tell the
 * value destructor how to free the memory.
 */
#include "buffers/DataBlock.h"

#include <iomanip>

#include "buffers/DataBufferAssert.h"
#include "buffers/MemoryBlock.h"
#include "buffers/MemoryPool.h"
#include "sim/platform.h"

namespace {
void CheckBlock(uint32_t blockSize, const uint8_t* pBlock)
{
    // The remainder is the low nine bits: 1024 leaves 0 and passes, 1000 leaves 488 and is
    // reported.
    OVU_BUF_ASSERT_OP(OVU_DATABUFFER_FILE, "blockSize % (1 << (9))", blockSize % (1u << 9), ==,
                      "0", 0);
    OVU_BUF_ASSERT(OVU_DATABUFFER_FILE, "pBlock != NULL", pBlock != nullptr);
}
}

namespace ovu_detail {
// Addresses print as 8 digits where they fit, as the formats have always read;
// a wider one prints whole rather than cut to its low half.
HexPrint AddressPrint(const void* p)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return HexPrint(a, a <= 0xFFFFFFFFu ? 2 : 3);
}
}

DataBlock::DataBlockValue::DataBlockValue(uint32_t size, bool uncached)
    : mRefCount(1),
      pBlock(nullptr),
      blockSize(size),
      owned(true),
      pPool(nullptr),
      pMemoryBlock(nullptr),
      pUncachedBlock(nullptr)
{
    OVU_BUF_ASSERT_OP(OVU_DATABUFFER_FILE, "blockSize % (1 << (9))", size % (1u << 9), ==, "0", 0);
    // In both slot cases pBlock points at data belonging to the slot object, so the slot pointer
    // is kept too: the destructor must delete that object and not hand pBlock to ovuFree.
    if (size == kMemoryBlockDataBytes) {
        if (uncached) {
            pUncachedBlock = new MemoryBlockUncached;
            pBlock = pUncachedBlock->Data();
        } else {
            pMemoryBlock = new MemoryBlock;
            pBlock = pMemoryBlock->Data();
        }
    } else {
        pBlock = static_cast<uint8_t*>(ovuMemalign(32, size));
    }
    OVU_BUF_ASSERT(OVU_DATABUFFER_FILE, "pBlock != NULL", pBlock != nullptr);
}

DataBlock::DataBlockValue::DataBlockValue(uint8_t* buffer, uint32_t size, MemoryPool* pool)
    : mRefCount(1),
      pBlock(buffer),
      blockSize(size),
      owned(false),
      pPool(pool),
      pMemoryBlock(nullptr),
      pUncachedBlock(nullptr)
{
    CheckBlock(size, buffer);
}

DataBlock::DataBlockValue::~DataBlockValue()
{
    // Deleting a value still at its initial count of 1 is reported, so the last handle sets the
    // count to 0 first.
    OVU_BUF_ASSERT_SOP(OVU_DATABUFFER_FILE, "mRefCount", mRefCount, ==, "0", 0);
    if (!owned)
        return;
    if (pMemoryBlock != nullptr)
        delete pMemoryBlock;
    else if (pUncachedBlock != nullptr)
        delete pUncachedBlock;
    else
        ovuFree(pBlock);
}

DataBlock::~DataBlock()
{
    DataBlockValue* value = pValue;
    if (value == nullptr)
        return;
    // From 3 the count drops to 2 and nothing else happens; a count of 1 is left alone, so
    // ReturnBlock gets a handle whose reference still counts.
    if (value->mRefCount != 1) {
        --value->mRefCount;
        return;
    }
    if (value->pPool != nullptr) {
        // The pool keeps the value alive with a handle of its own.
        value->pPool->ReturnBlock(*this);
        return;
    }
    value->mRefCount = 0;
    delete value;
}

std::ostream& operator<<(std::ostream& os, DataBlock const& block)
{
    const DataBlock::DataBlockValue* v = block.pValue;
    std::ios_base::fmtflags flags = os.flags();
    char fill = os.fill();
    os << "DB: block 0x" << std::hex << std::setfill('0') << std::setw(8)
       << reinterpret_cast<uintptr_t>(&block) << std::dec << " len = " << v->blockSize
       << " pData = 0x" << std::hex << std::setw(8) << reinterpret_cast<uintptr_t>(v->pBlock)
       << std::dec << " owned = " << (v->owned ? 1 : 0) << " refCount = " << v->mRefCount
       << std::endl;
    // Base and fill persist on a stream, unlike the width, so the caller's are put back.
    os.flags(flags);
    os.fill(fill);
    return os;
}
