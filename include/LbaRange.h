#pragma once

// Runs of logical blocks, their narrow and packed persistent forms, and a
// sorted, coalescing list of runs that maps blocks to positions in the
// concatenation of its runs.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ostream>

#include "include/EndianTypes.h"

class LbaRange32;

// The 16-byte on-disk form; may sit at any offset inside a larger record.
struct PackedLbaRange {
    LE64 start;
    LE64 numBlocks;
};
static_assert(sizeof(PackedLbaRange) == 16 && alignof(PackedLbaRange) == 1);

class LbaRange {
public:
    LbaRange() : start(0), numBlocks(0) {}
    LbaRange(const unsigned long long& s, const unsigned long long& n) : start(s), numBlocks(n) {}
    LbaRange(const LbaRange32& r);

    operator PackedLbaRange() const;

    void Reset()
    {
        start = 0;
        numBlocks = 0;
    }
    // Exclusive end; ranges that pass 2^64 - 1 are not supported.
    uint64_t GetEnd() const { return start + numBlocks; }
    uint64_t GetLastBlock() const { return start + numBlocks - 1; }

    bool Overlaps(const LbaRange& other) const;
    bool IsSubset(const LbaRange& other) const;
    bool IsSuperset(const LbaRange& other) const;
    // Smallest range covering both, gap included.
    void Merge(const LbaRange& other);
    void Dump(std::ostream& out) const;

    uint64_t start;
    uint64_t numBlocks;
};

// a lies wholly before b.
bool operator<(const LbaRange& a, const LbaRange& b);
bool operator==(const LbaRange& a, const LbaRange& b);
bool operator!=(const LbaRange& a, const LbaRange& b);
std::ostream& operator<<(std::ostream& out, const LbaRange& r);

// The 8-byte form kept on disk by the allocation tracking (start at offset 0,
// numBlocks at offset 4, little-endian host order).
class LbaRange32 {
public:
    LbaRange32() : start(0), numBlocks(0) {}
    LbaRange32(uint32_t s, uint32_t n) : start(s), numBlocks(n) {}

    void Reset()
    {
        start = 0;
        numBlocks = 0;
    }
    // Narrowing a range that does not fit 32 bits is a fatal assertion.
    LbaRange32& operator=(const LbaRange& rhs);

    uint32_t start;
    uint32_t numBlocks;
};
static_assert(sizeof(LbaRange32) == 8);

class LbaRangesList {
    struct Node {
        Node* prev;
        Node* next;
        LbaRange range;
    };

    template <bool Const>
    class Iter {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = LbaRange;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const LbaRange*, LbaRange*>;
        using reference = std::conditional_t<Const, const LbaRange&, LbaRange&>;

        // A default-constructed iterator is the null hint.
        Iter() : node(nullptr) {}
        template <bool C = Const, typename = std::enable_if_t<C>>
        Iter(const Iter<false>& other) : node(other.node) {}

        reference operator*() const { return node->range; }
        pointer operator->() const { return &node->range; }
        Iter& operator++()
        {
            node = node->next;
            return *this;
        }
        Iter operator++(int)
        {
            Iter old = *this;
            node = node->next;
            return old;
        }
        Iter& operator--()
        {
            node = node->prev;
            return *this;
        }
        Iter operator--(int)
        {
            Iter old = *this;
            node = node->prev;
            return old;
        }
        friend bool operator==(const Iter& a, const Iter& b) { return a.node == b.node; }
        friend bool operator!=(const Iter& a, const Iter& b) { return a.node != b.node; }
        bool isNull() const { return node == nullptr; }

    private:
        friend class LbaRangesList;
        friend class Iter<true>;
        explicit Iter(Node* n) : node(n) {}
        Node* node;
    };

public:
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;
    using value_type = LbaRange;

    // Result of GetLBAFromPositionInRange for a position beyond the list.
    static constexpr uint64_t BlockNotInThisRange = 0xFFFFFFFFFFFFFFFFull;
    // Result of GetPositionOfLbaInOverallRange for a block not in the list.
    static constexpr uint32_t LbaNotInThisRange = 0xFFFFFFFFu;

    LbaRangesList();
    LbaRangesList(unsigned int n, const LbaRange& r);
    LbaRangesList(const LbaRangesList& other);
    LbaRangesList(LbaRangesList&& other) noexcept;
    LbaRangesList& operator=(const LbaRangesList& other);
    LbaRangesList& operator=(LbaRangesList&& other) noexcept;
    ~LbaRangesList();

    iterator begin() { return iterator(head.next); }
    iterator end() { return iterator(&head); }
    const_iterator begin() const { return const_iterator(head.next); }
    const_iterator end() const { return const_iterator(const_cast<Node*>(&head)); }

    unsigned size() const { return count; }
    bool empty() const { return count == 0; }
    void clear();

    // Appends as is: no ordering, no merging.
    void push_back(const LbaRange& r);
    // Adds r and coalesces it with every range it overlaps or touches.
    void insert(const LbaRange& r);
    // Cuts the blocks of r out of the list, searching from hint (null: from the
    // first range). Returns false when nothing of the list could be affected.
    bool erase(const LbaRange& r, iterator hint = iterator());
    void erase(iterator first, iterator last);
    // Leaves the end iterator alone.
    void erase(iterator pos);

    uint64_t GetTotalLogicalBlocksInOverallRange() const;
    // Block at a position of the concatenated ranges, or BlockNotInThisRange.
    uint64_t GetLBAFromPositionInRange(unsigned long position) const;
    // Position of a block held by the list; the exclusive end of the last range
    // gives the total (one past the last position). LbaNotInThisRange for a
    // block before, between or after the ranges.
    uint32_t GetPositionOfLbaInOverallRange(unsigned long long lba) const;

private:
    iterator linkBefore(iterator pos, const LbaRange& r);
    void unlink(iterator pos);

    Node head; // sentinel: head.next is the first range, head.prev the last
    unsigned count;
};

bool operator==(const LbaRangesList& a, const LbaRangesList& b);
bool operator!=(const LbaRangesList& a, const LbaRangesList& b);
bool operator<(const LbaRangesList& a, const LbaRangesList& b);
bool operator>(const LbaRangesList& a, const LbaRangesList& b);
bool operator<=(const LbaRangesList& a, const LbaRangesList& b);
bool operator>=(const LbaRangesList& a, const LbaRangesList& b);
std::ostream& operator<<(std::ostream& out, const LbaRangesList& list);
