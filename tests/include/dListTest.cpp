/*
 * Tests a doubly linked list whose links, dPrev and dNext, live in the dNode base of each element,
 * so the list works on pointers to objects made elsewhere. The helper values walks a list in both
 * directions and checks its two ends, and the insertion and unlinking tests compare its result
 * with the expected order. Fixture tests link items that they own themselves, while the deletion
 * tests hand over heap or pool objects and let clearAndDelete destroy them.
 */
#include "include/dList.h"

#include "include/ObjectPool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Counts every Item destroyed, fixture members included, so a test has to reset it before relying
// on it.
int g_destroyed = 0;

struct Item : dNode {
    explicit Item(int v) : value(v) {}
    ~Item() override { ++g_destroyed; }
    int value;
};

// The values front to back, checked against the walk back to front.
std::vector<int> values(const dList<Item>& list)
{
    std::vector<int> forward;
    for (auto it = list.begin(); it != list.end(); ++it)
        forward.push_back((*it)->value);
    std::vector<int> backward;
    // Starts at end(), so stepping back from the past-the-last position must reach the last node.
    // Inserting at the front restores front-to-back order for the comparison.
    for (auto it = list.end(); it != list.begin();) {
        --it;
        backward.insert(backward.begin(), it->value);
    }
    EXPECT_EQ(forward, backward);
    if (!forward.empty()) {
        EXPECT_EQ(list.first()->value, forward.front());
        EXPECT_EQ(list.last()->value, forward.back());
        EXPECT_EQ(list.first()->dPrev, nullptr);
        EXPECT_EQ(list.last()->dNext, nullptr);
    }
    return forward;
}

class DListTest : public ::testing::Test {
protected:
    // These are members, not heap objects, so a fixture test must not call clearAndDelete on a
    // list holding them.
    Item a{1}, b{2}, c{3}, d{4};
    dList<Item> list;
};

TEST_F(DListTest, InsertAfterPlacesNodes)
{
    list.insertAfter(nullptr, &b);   // into an empty list
    EXPECT_EQ(values(list), (std::vector<int>{2}));
    list.insertAfter(nullptr, &a);   // at the front
    list.append(&d);                 // after the last
    list.insertAfter(&b, &c);        // in the middle
    EXPECT_EQ(values(list), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(c.dPrev, &b);
    EXPECT_EQ(c.dNext, &d);
}

TEST_F(DListTest, UnlinkFromEachPosition)
{
    struct Case {
        int which;
        std::vector<int> left;
    };
    const Case cases[] = {{1, {2, 3}}, {2, {1, 3}}, {3, {1, 2}}};
    for (const Case& k : cases) {
        dList<Item> l;
        Item x{1}, y{2}, z{3};
        l.append(&x);
        l.append(&y);
        l.append(&z);
        Item* target = k.which == 1 ? &x : k.which == 2 ? &y : &z;
        l.unlink(target);
        EXPECT_EQ(values(l), k.left) << k.which;
        // Unlinking also resets the removed node's own links, not just those of its neighbours.
        EXPECT_EQ(target->dNext, nullptr);
        EXPECT_EQ(target->dPrev, nullptr);
    }
}

TEST_F(DListTest, UnlinkingTheOnlyNodeEmptiesTheList)
{
    list.append(&a);
    list.unlink(&a);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.first(), nullptr);
    EXPECT_EQ(list.last(), nullptr);
    EXPECT_EQ(list.begin(), list.end());
    // And it can be used again.
    list.append(&b);
    EXPECT_EQ(values(list), (std::vector<int>{2}));
}

TEST_F(DListTest, EndDereferencesToNull)
{
    EXPECT_EQ(*list.end(), nullptr);
    list.append(&a);
    auto it = list.begin();
    // The post-increment returns the old position, hence &a, and moves the iterator on to the end.
    EXPECT_EQ(*it++, &a);
    EXPECT_EQ(*it, nullptr);
}

TEST(DListDelete, ClearAndDeleteDeletesEveryElement)
{
    dList<Item> list;
    g_destroyed = 0;
    list.clearAndDelete();
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_TRUE(list.empty());

    for (int i = 0; i < 3; ++i)
        list.append(new Item(i));
    list.clearAndDelete();
    EXPECT_EQ(g_destroyed, 3);
    EXPECT_EQ(list.first(), nullptr);
    EXPECT_EQ(list.last(), nullptr);
}

// Pooled elements deleted by the list go back to their pool.
struct PooledItem : dNode, ObjectPool<PooledItem> {
    int value = 0;
};

TEST(DListDelete, PooledElementsReturnToThePool)
{
    PooledItem::CreatePool(3, nullptr);
    dList<PooledItem> list;
    for (int i = 0; i < 3; ++i)
        list.append(new PooledItem);
    EXPECT_EQ(PooledItem::mAllocated, 3u);
    list.clearAndDelete();
    EXPECT_EQ(PooledItem::mAllocated, 0u);
    // The pool holds three, so a second round of three stays off the heap only if the first three
    // came back.
    for (int i = 0; i < 3; ++i)
        list.append(new PooledItem);
    EXPECT_EQ(PooledItem::mAllocFromHeap, 0u);
    list.clearAndDelete();
}

} // namespace
