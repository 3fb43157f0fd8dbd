#pragma once

// Checks of the buffer layer. Their reports name the layer ("DataBuffer",
// "MemoryPool") rather than the source file, so a reboot reason reads the same
// whichever file of the layer raised it. Texts are given explicitly because the
// reports quote them.

#include "util/Assert.h"

#define OVU_BUF_ASSERT(file, text, cond)                            \
    do {                                                            \
        if (!(cond)) [[unlikely]]                                   \
            reportUnaryAssertion(file, __LINE__, __func__, text);   \
    } while (0)

#define OVU_BUF_ASSERT_OP(file, lhsText, lhs, op, rhsText, rhs)                     \
    do {                                                                            \
        const uint64_t ovuBufL_ = static_cast<uint64_t>(lhs);                       \
        const uint64_t ovuBufR_ = static_cast<uint64_t>(rhs);                       \
        if (!(ovuBufL_ op ovuBufR_)) [[unlikely]]                                   \
            reportBinaryAssertion(file, __LINE__, __func__, lhsText, ovuBufL_,      \
                                  OVU_ASSERT_RELATION, #op, rhsText, ovuBufR_);     \
    } while (0)

// Signed counts compare as signed: a count that went negative must fail "> 0".
#define OVU_BUF_ASSERT_SOP(file, lhsText, lhs, op, rhsText, rhs)                    \
    do {                                                                            \
        const int64_t ovuBufL_ = static_cast<int64_t>(lhs);                         \
        const int64_t ovuBufR_ = static_cast<int64_t>(rhs);                         \
        if (!(ovuBufL_ op ovuBufR_)) [[unlikely]]                                   \
            reportBinaryAssertion(file, __LINE__, __func__, lhsText,                \
                                  static_cast<uint64_t>(ovuBufL_),                  \
                                  OVU_ASSERT_RELATION, #op, rhsText,                \
                                  static_cast<uint64_t>(ovuBufR_));                 \
    } while (0)

#define OVU_BUF_ASSERT_PTR(file, lhsText, lhs, op, rhsText, rhs)                    \
    do {                                                                            \
        const uintptr_t ovuBufL_ = (uintptr_t)(lhs);                                \
        const uintptr_t ovuBufR_ = (uintptr_t)(rhs);                                \
        if (!(ovuBufL_ op ovuBufR_)) [[unlikely]]                                   \
            reportPtrAssertion(file, __LINE__, __func__, lhsText, ovuBufL_,         \
                               OVU_ASSERT_RELATION, #op, rhsText, ovuBufR_);        \
    } while (0)

#define OVU_DATABUFFER_FILE "DataBuffer"
#define OVU_MEMORYPOOL_FILE "MemoryPool"
