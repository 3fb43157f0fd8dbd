#ifndef OVU_INCLUDE_ASSERTREPORT_H
#define OVU_INCLUDE_ASSERTREPORT_H

// The fatal assertion reports as every layer calls them (util/Assert.h tells
// what a report does; util/ carries it out). Here, below every layer, so that
// the shared headers can check their callers too.

#include <cstdint>

[[noreturn]] void reportUnaryAssertion(const char* file, int line, const char* function,
                                       const char* expression);

[[noreturn]] void reportBinaryAssertion(const char* file, int line, const char* function,
                                        const char* lhsText, uint64_t lhsValue,
                                        const char* relation, const char* op,
                                        const char* rhsText, uint64_t rhsValue);

// For 32-bit values and pointers; the values are pointer-wide so that a pointer
// is printed whole on a 64-bit build.
[[noreturn]] void reportPtrAssertion(const char* file, int line, const char* function,
                                     const char* lhsText, uintptr_t lhsValue,
                                     const char* relation, const char* op,
                                     const char* rhsText, uintptr_t rhsValue);

// The relation text every binary and pointer check passes.
#define OVU_ASSERT_RELATION "asserted to be "

// The source file relative to the tree, so reports and reboot reasons stay short.
constexpr const char* ovuSourceFile(const char* path)
{
#ifdef OVU_SOURCE_ROOT
    const char* root = OVU_SOURCE_ROOT "/";
    const char* p = path;
    while (*root != '\0' && *p == *root) {
        ++root;
        ++p;
    }
    return *root == '\0' ? p : path;
#else
    return path;
#endif
}

#define OVU_ASSERT(cond)                                                             \
    do {                                                                             \
        if (!(cond)) [[unlikely]]                                                    \
            reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, #cond); \
    } while (0)

// Compares two values as unsigned 64-bit numbers: OVU_ASSERT_OP(count, <=, limit).
#define OVU_ASSERT_OP(lhs, op, rhs)                                                  \
    do {                                                                             \
        const uint64_t ovuAssertL_ = static_cast<uint64_t>(lhs);                     \
        const uint64_t ovuAssertR_ = static_cast<uint64_t>(rhs);                     \
        if (!(ovuAssertL_ op ovuAssertR_)) [[unlikely]]                              \
            reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, #lhs,  \
                                  ovuAssertL_, OVU_ASSERT_RELATION, #op, #rhs,       \
                                  ovuAssertR_);                                      \
    } while (0)

// Compares two pointers (or 32-bit values): OVU_ASSERT_PTR(p, !=, nullptr).
#define OVU_ASSERT_PTR(lhs, op, rhs)                                                 \
    do {                                                                             \
        const uintptr_t ovuAssertL_ = (uintptr_t)(lhs);                              \
        const uintptr_t ovuAssertR_ = (uintptr_t)(rhs);                              \
        if (!(ovuAssertL_ op ovuAssertR_)) [[unlikely]]                              \
            reportPtrAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, #lhs,     \
                               ovuAssertL_, OVU_ASSERT_RELATION, #op, #rhs,          \
                               ovuAssertR_);                                         \
    } while (0)

#endif
