#ifndef OVU_UTIL_ASSERT_H
#define OVU_UTIL_ASSERT_H

// Fatal assertion reports. A failed check halts every other task, prints the
// report and the diagnostics, keeps the reason as the last reboot reason, flushes
// the disks and hands the failure to the platform's error facility, which ends
// the process. A report never returns: with every other task halted and every
// lock bypassed, nothing the caller could do next would be safe. A report raised
// inside another one's steps (a diagnostics handler failing a check of its own)
// goes through the same steps, then hands back to the report it interrupted,
// which completes its own: only the outermost report flushes the disks and ends
// the process.
//
// Call sites test the condition themselves; the macros below do that and pass
// the source location.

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

// Nonzero when the kernel runs the system in lab mode; asked once per run.
int InLabMode();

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
