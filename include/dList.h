#ifndef OVU_INCLUDE_DLIST_H
#define OVU_INCLUDE_DLIST_H

// Intrusive doubly linked list: elements carry their links (as a dNode base or
// a member node type), so linking and unlinking never allocate. No lock: each
// list is guarded by its owner. The list keeps no count and, when destroyed,
// leaves its elements alone.

#include <cstddef>
#include <iterator>

class dNode {
public:
    dNode() = default;
    // A node copied into a new element is on no list.
    dNode(const dNode&) {}
    dNode& operator=(const dNode&) { return *this; }
    virtual ~dNode() = default;

    dNode* dNext = nullptr;  // null at the list's end and off any list
    dNode* dPrev = nullptr;  // null at the list's front and off any list
};

// T derives from dNode.
template <class T>
class dList {
public:
    class iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = T*;
        using difference_type = std::ptrdiff_t;
        using pointer = T**;
        using reference = T*;

        iterator() = default;
        iterator(dNode* node, const dList* list) : m_node(node), m_list(list) {}
        virtual ~iterator() = default;
        iterator(const iterator&) = default;
        iterator& operator=(const iterator&) = default;

        // The element holding the node; null at the end.
        T* operator*() const { return static_cast<T*>(m_node); }
        T* operator->() const { return static_cast<T*>(m_node); }

        iterator& operator++()
        {
            m_node = m_node->dNext;
            return *this;
        }
        iterator operator++(int)
        {
            iterator was = *this;
            ++*this;
            return was;
        }
        // Stepping back from the end reaches the last element.
        iterator& operator--()
        {
            m_node = m_node == nullptr ? m_list->m_last : m_node->dPrev;
            return *this;
        }
        iterator operator--(int)
        {
            iterator was = *this;
            --*this;
            return was;
        }

        bool operator==(const iterator& o) const { return m_node == o.m_node; }
        bool operator!=(const iterator& o) const { return m_node != o.m_node; }

        dNode* node() const { return m_node; }

    private:
        dNode* m_node = nullptr;
        const dList* m_list = nullptr;
    };

    dList() = default;
    dList(const dList&) = delete;
    dList& operator=(const dList&) = delete;
    virtual ~dList() = default;

    // Links `node` after `position`; a null position links it at the front.
    void insertAfter(dNode* position, dNode* node)
    {
        dNode* successor = position != nullptr ? position->dNext : m_first;
        if (position != nullptr)
            position->dNext = node;
        else
            m_first = node;
        if (successor != nullptr)
            successor->dPrev = node;
        else
            m_last = node;
        node->dPrev = position;
        node->dNext = successor;
    }

    void pushFront(dNode* node) { insertAfter(nullptr, node); }
    void append(dNode* node) { insertAfter(m_last, node); }

    void unlink(dNode* node)
    {
        if (node->dPrev != nullptr)
            node->dPrev->dNext = node->dNext;
        else
            m_first = node->dNext;
        if (node->dNext != nullptr)
            node->dNext->dPrev = node->dPrev;
        else
            m_last = node->dPrev;
        node->dNext = nullptr;
        node->dPrev = nullptr;
    }

    T* first() const { return static_cast<T*>(m_first); }
    T* last() const { return static_cast<T*>(m_last); }
    bool empty() const { return m_first == nullptr; }

    iterator begin() const { return iterator(m_first, this); }
    iterator end() const { return iterator(nullptr, this); }

    // Unlinks and deletes every element; pooled elements go back to their pool.
    void clearAndDelete()
    {
        while (m_first != nullptr) {
            dNode* node = m_first;
            unlink(node);
            delete static_cast<T*>(node);
        }
    }

private:
    dNode* m_first = nullptr;
    dNode* m_last = nullptr;
};

#endif
