#include "include/LbaRange.h"

#include <algorithm>
#include <utility>

#include "include/AssertReport.h"

// ---- LbaRange ----

LbaRange::LbaRange(const LbaRange32& r) : start(r.start), numBlocks(r.numBlocks) {}

LbaRange::operator PackedLbaRange() const
{
    PackedLbaRange p;
    p.start = start;
    p.numBlocks = numBlocks;
    return p;
}

bool LbaRange::Overlaps(const LbaRange& other) const
{
    return (other.start <= start && start < other.GetEnd()) || (start <= other.start && other.start < GetEnd());
}

bool LbaRange::IsSubset(const LbaRange& other) const
{
    return other.start <= start && GetEnd() <= other.GetEnd() && !(start == other.start && numBlocks == other.numBlocks);
}

bool LbaRange::IsSuperset(const LbaRange& other) const { return other.IsSubset(*this); }

void LbaRange::Merge(const LbaRange& other)
{
    uint64_t s = std::min(start, other.start);
    uint64_t e = std::max(GetEnd(), other.GetEnd());
    start = s;
    numBlocks = e - s;
}

void LbaRange::Dump(std::ostream& out) const
{
    out << "start block " << std::dec << start << " num blocks " << numBlocks << std::endl;
}

bool operator<(const LbaRange& a, const LbaRange& b) { return b.start > a.GetLastBlock(); }
bool operator==(const LbaRange& a, const LbaRange& b) { return a.start == b.start && a.numBlocks == b.numBlocks; }
bool operator!=(const LbaRange& a, const LbaRange& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& out, const LbaRange& r)
{
    r.Dump(out);
    return out;
}

// ---- LbaRange32 ----

LbaRange32& LbaRange32::operator=(const LbaRange& rhs)
{
    if ((rhs.start >> 32) != 0)
        reportBinaryAssertion("LogicalBlockAddressRange", __LINE__, "operator=", "GetHlbaAsUintX(rhs.start >> 32)",
                              rhs.start >> 32, "asserted to be ", "==", "0", 0);
    if ((rhs.numBlocks >> 32) != 0)
        reportBinaryAssertion("LogicalBlockAddressRange", __LINE__, "operator=", "GetHlbaAsUintX(rhs.numBlocks >> 32)",
                              rhs.numBlocks >> 32, "asserted to be ", "==", "0", 0);
    start = static_cast<uint32_t>(rhs.start);
    numBlocks = static_cast<uint32_t>(rhs.numBlocks);
    return *this;
}

// ---- LbaRangesList ----

namespace {
// insert's gap relation: a precedes b when at least one block lies between them,
// so ranges that overlap or touch are equivalent.
inline bool gapBefore(const LbaRange& a, const LbaRange& b) { return b.start > a.GetEnd(); }
} // namespace

LbaRangesList::LbaRangesList() : count(0)
{
    head.prev = head.next = &head;
}

LbaRangesList::LbaRangesList(unsigned int n, const LbaRange& r) : LbaRangesList()
{
    for (unsigned int i = 0; i < n; ++i)
        push_back(r);
}

LbaRangesList::LbaRangesList(const LbaRangesList& other) : LbaRangesList()
{
    for (const LbaRange& r : other)
        push_back(r);
}

LbaRangesList::LbaRangesList(LbaRangesList&& other) noexcept : LbaRangesList() { *this = std::move(other); }

LbaRangesList& LbaRangesList::operator=(const LbaRangesList& other)
{
    if (this != &other) {
        LbaRangesList copy(other);
        *this = std::move(copy);
    }
    return *this;
}

LbaRangesList& LbaRangesList::operator=(LbaRangesList&& other) noexcept
{
    if (this == &other)
        return *this;
    clear();
    if (other.count != 0) {
        head.next = other.head.next;
        head.prev = other.head.prev;
        head.next->prev = &head;
        head.prev->next = &head;
        count = other.count;
        other.head.prev = other.head.next = &other.head;
        other.count = 0;
    }
    return *this;
}

LbaRangesList::~LbaRangesList() { clear(); }

void LbaRangesList::clear()
{
    Node* n = head.next;
    while (n != &head) {
        Node* next = n->next;
        delete n;
        n = next;
    }
    head.prev = head.next = &head;
    count = 0;
}

LbaRangesList::iterator LbaRangesList::linkBefore(iterator pos, const LbaRange& r)
{
    Node* at = pos.node;
    Node* n = new Node{at->prev, at, r};
    at->prev->next = n;
    at->prev = n;
    ++count;
    return iterator(n);
}

void LbaRangesList::unlink(iterator pos)
{
    Node* n = pos.node;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    delete n;
    --count;
}

void LbaRangesList::push_back(const LbaRange& r) { linkBefore(end(), r); }

void LbaRangesList::insert(const LbaRange& r)
{
    // Bisection for the first range that r does not lie wholly after (the
    // element count is known, so no walk is spent counting); from there the
    // ranges that overlap or touch r follow one another.
    iterator lower = begin();
    for (unsigned len = count; len > 0;) {
        const unsigned half = len / 2;
        iterator mid = std::next(lower, half);
        if (gapBefore(*mid, r)) {
            lower = std::next(mid);
            len -= half + 1;
        } else {
            len = half;
        }
    }
    iterator upper = lower;
    while (upper != end() && !gapBefore(r, *upper))
        ++upper;
    if (lower == upper) {
        linkBefore(lower, r);
        return;
    }
    LbaRange merged = r;
    while (lower != upper) {
        iterator next = std::next(lower);
        merged.Merge(*lower);
        unlink(lower);
        lower = next;
    }
    linkBefore(upper, merged);
}

bool LbaRangesList::erase(const LbaRange& r, iterator hint)
{
    // The cut continues past a removed or shortened range by searching again
    // from there; a loop rather than recursion, so that a range spanning
    // thousands of entries needs no stack frame per entry. Once a pass has
    // found something to cut, a later pass that finds nothing ends the cut.
    bool cutting = false;
    for (;;) {
        bool fromStart = hint.isNull();
        iterator from = fromStart ? begin() : hint;
        // The hint is usually the answer itself (the range after the one just
        // cut); only search when it lies wholly before r.
        iterator e = from;
        if (e != end() && *e < r)
            e = std::partition_point(std::next(e), end(), [&r](const LbaRange& x) { return x < r; });
        if (e == end() || r < *e) {
            if (!fromStart) {
                hint = iterator();
                continue;
            }
            return cutting;
        }
        cutting = true;

        LbaRange& cur = *e;
        if (cur == r) {
            unlink(e);
            return true;
        }
        if (cur.IsSubset(r)) {
            hint = std::next(e);
            unlink(e);
            continue;
        }
        if (cur.IsSuperset(r)) {
            uint64_t curEnd = cur.GetEnd();
            if (cur.start == r.start) {
                cur = LbaRange(r.GetEnd(), curEnd - r.GetEnd());
            } else if (curEnd == r.GetEnd()) {
                cur.numBlocks = r.start - cur.start;
            } else {
                linkBefore(e, LbaRange(cur.start, r.start - cur.start));
                cur = LbaRange(r.GetEnd(), curEnd - r.GetEnd());
            }
            return true;
        }
        if (cur.Overlaps(r)) {
            if (cur.start < r.start) {
                cur.numBlocks = r.start - cur.start;
                hint = e;
                continue;
            }
            uint64_t curEnd = cur.GetEnd();
            cur = LbaRange(r.GetEnd(), curEnd - r.GetEnd());
            return true;
        }
        return true;
    }
}

void LbaRangesList::erase(iterator first, iterator last)
{
    while (first != last) {
        iterator next = std::next(first);
        unlink(first);
        first = next;
    }
}

void LbaRangesList::erase(iterator pos)
{
    if (pos.isNull() || pos == end())
        return;
    unlink(pos);
}

uint64_t LbaRangesList::GetTotalLogicalBlocksInOverallRange() const
{
    uint64_t total = 0;
    for (const LbaRange& r : *this)
        total += r.numBlocks;
    return total;
}

uint64_t LbaRangesList::GetLBAFromPositionInRange(unsigned long position) const
{
    uint64_t before = 0;
    for (const LbaRange& r : *this) {
        if (position < before + r.numBlocks)
            return r.start + (position - before);
        before += r.numBlocks;
    }
    return BlockNotInThisRange;
}

uint32_t LbaRangesList::GetPositionOfLbaInOverallRange(unsigned long long lba) const
{
    // Only blocks the list holds have a position, and the end of the last
    // range, which gives the total. An address in a gap or at another range's
    // exclusive end would otherwise alias the next range's first block.
    uint64_t before = 0;
    const LbaRange* last = nullptr;
    for (const LbaRange& r : *this) {
        if (lba >= r.start && lba < r.GetEnd()) {
            uint64_t pos = before + (lba - r.start);
            return pos < LbaNotInThisRange ? static_cast<uint32_t>(pos) : LbaNotInThisRange;
        }
        before += r.numBlocks;
        last = &r;
    }
    if (last != nullptr && lba == last->GetEnd())
        return before < LbaNotInThisRange ? static_cast<uint32_t>(before) : LbaNotInThisRange;
    return LbaNotInThisRange;
}

bool operator==(const LbaRangesList& a, const LbaRangesList& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
bool operator!=(const LbaRangesList& a, const LbaRangesList& b) { return !(a == b); }
bool operator<(const LbaRangesList& a, const LbaRangesList& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}
bool operator>(const LbaRangesList& a, const LbaRangesList& b) { return b < a; }
bool operator<=(const LbaRangesList& a, const LbaRangesList& b) { return !(b < a); }
bool operator>=(const LbaRangesList& a, const LbaRangesList& b) { return !(a < b); }

std::ostream& operator<<(std::ostream& out, const LbaRangesList& list)
{
    for (const LbaRange& r : list)
        out << "LBA " << std::dec << r.start << " numBlocks " << r.numBlocks << std::endl;
    return out;
}
