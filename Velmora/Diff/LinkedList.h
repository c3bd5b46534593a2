#pragma once

// Small node lists that the patch reordering walks in both directions. A list is owned through its
// first node; destroying it unlinks node after node instead of letting each node destroy its successor,
// so a patch list of any length is released in constant stack depth.

#include <memory>
#include <utility>
#include <vector>

namespace velmora::diff {

namespace detail {

// Releases a chain of nodes iteratively: while the next node is owned by nothing but the chain being
// torn down, take its successor first so that dropping it does not recurse.
template <class Node> void releaseChain(std::shared_ptr<Node>& head)
{
    std::shared_ptr<Node> node = std::move(head);
    while (node && node.use_count() == 1) {
        std::shared_ptr<Node> after = std::move(node->next);
        node = std::move(after);
    }
}

} // namespace detail

template <class T> class LinkedList {
public:
    std::shared_ptr<LinkedList> next;
    T value;

    LinkedList(std::shared_ptr<LinkedList> next, T value)
        : next(std::move(next))
        , value(std::move(value))
    {
    }
    ~LinkedList() { detail::releaseChain(next); }
    LinkedList(const LinkedList&) = delete;
    LinkedList& operator=(const LinkedList&) = delete;

    /// A list of the values in order; no list for no values.
    static std::shared_ptr<LinkedList> fromValues(const std::vector<T>& values)
    {
        if (values.empty())
            return nullptr;
        std::shared_ptr<LinkedList> head;
        for (std::size_t i = values.size(); i-- > 1;)
            head = std::make_shared<LinkedList>(std::move(head), values[i]);
        return std::make_shared<LinkedList>(std::move(head), values.front());
    }

    /// The values from this node to the last.
    std::vector<T> values() const
    {
        std::vector<T> out;
        for (const LinkedList* n = this; n; n = n->next.get())
            out.push_back(n->value);
        return out;
    }
};

template <class T> class DoublyLinkedList : public std::enable_shared_from_this<DoublyLinkedList<T>> {
public:
    std::shared_ptr<DoublyLinkedList> next;
    std::weak_ptr<DoublyLinkedList> previous;
    T value;

    explicit DoublyLinkedList(T value)
        : value(std::move(value))
    {
    }
    ~DoublyLinkedList() { detail::releaseChain(next); }
    DoublyLinkedList(const DoublyLinkedList&) = delete;
    DoublyLinkedList& operator=(const DoublyLinkedList&) = delete;

    /// One node in front of an optional successor, which gets it as its previous node.
    static std::shared_ptr<DoublyLinkedList> make(std::shared_ptr<DoublyLinkedList> next, T value)
    {
        auto node = std::make_shared<DoublyLinkedList>(std::move(value));
        node->next = std::move(next);
        if (node->next)
            node->next->previous = node;
        return node;
    }

    static std::shared_ptr<DoublyLinkedList> fromValues(const std::vector<T>& values)
    {
        if (values.empty())
            return nullptr;
        std::shared_ptr<DoublyLinkedList> head;
        for (std::size_t i = values.size(); i-- > 1;)
            head = make(std::move(head), values[i]);
        return make(std::move(head), values.front());
    }

    static std::shared_ptr<DoublyLinkedList> fromList(const std::shared_ptr<LinkedList<T>>& list)
    {
        if (!list)
            return nullptr;
        return fromValues(list->values());
    }

    std::vector<T> values() const
    {
        std::vector<T> out;
        for (const DoublyLinkedList* n = this; n; n = n->next.get())
            out.push_back(n->value);
        return out;
    }

    /// The nodes from this one to the last.
    std::vector<std::shared_ptr<DoublyLinkedList>> nodes()
    {
        std::vector<std::shared_ptr<DoublyLinkedList>> out;
        for (auto n = this->shared_from_this(); n; n = n->next)
            out.push_back(n);
        return out;
    }
};

} // namespace velmora::diff
