// The kernel's two intrusive containers. Neither allocates, owns or locks anything.
//
// A `list` is circular and doubly linked, with a two-word head that must be constructed (or
// `reset`) in place. A `chain` is for hash buckets: its head is one word and all zeros is empty.
// In both, a record leaves through its own link in constant time, and a zeroed link is unlinked.
#pragma once

#include "lib/types.h"

// The record that holds `link` as its member `Member`.
template <typename T, auto Member, typename Link>
T* record_of(const Link* link)
{
    return pointer_to<T>(address_of(link) - __builtin_bit_cast(size_t, Member));
}

struct list_link {
    list_link* next = nullptr;
    list_link* prev = nullptr;

    bool linked() const { return next != nullptr; }

    void link_between(list_link* before, list_link* after)
    {
        prev = before;
        next = after;
        before->next = this;
        after->prev = this;
    }

    void link_after(list_link& other) { link_between(&other, other.next); }
    void link_before(list_link& other) { link_between(other.prev, &other); }

    void unlink()
    {
        next->prev = prev;
        prev->next = next;
        next = nullptr;
    }

    void unlink_if_linked()
    {
        if (linked())
            unlink();
    }
};

// A walk over links in the direction `Step`. With `Ahead` it reads the following link before the
// loop body runs, so that the body may unlink or free the present record, but no other.
template <typename T, auto Member, typename Link, Link* Link::* Step, bool Ahead>
class link_walk {
public:
    link_walk(Link* first, const Link* end) : at_(first), end_(end) { look_ahead(); }

    link_walk begin() const { return *this; }
    const Link* end() const { return end_; }
    bool operator==(const Link* end) const { return at_ == end; }
    T& operator*() const { return *record_of<T, Member>(at_); }

    link_walk& operator++()
    {
        at_ = Ahead ? following_ : at_->*Step;
        look_ahead();
        return *this;
    }

private:
    void look_ahead()
    {
        if (Ahead && at_ != end_)
            following_ = at_->*Step;
    }

    Link* at_;
    const Link* end_;
    Link* following_ = nullptr;
};

template <typename T, list_link T::* Member>
class list {
    template <list_link* list_link::* Step, bool Ahead>
    using walk = link_walk<T, Member, list_link, Step, Ahead>;

public:
    constexpr list() = default;
    list(const list&) = delete;
    list& operator=(const list&) = delete;

    // Forgets all records. Also makes a list of zeroed or copied memory.
    void reset() { head_ = {&head_, &head_}; }

    // False for a head in zeroed memory that was never constructed.
    bool initialised() const { return head_.next && head_.prev; }
    bool empty() const { return head_.next == &head_; }

    // Each gives null past the end.
    T* front() const { return record_at(head_.next); }
    T* back() const { return record_at(head_.prev); }
    T* after(const T& record) const { return record_at((record.*Member).next); }
    T* before(const T& record) const { return record_at((record.*Member).prev); }

    void push_front(T& record) { (record.*Member).link_after(head_); }
    void push_back(T& record) { (record.*Member).link_before(head_); }

    T* pop_front()
    {
        T* record = front();
        if (record)
            (record->*Member).unlink();
        return record;
    }

    // The record may be on this list, on another one or on none.
    void move_to_front(T& record)
    {
        (record.*Member).unlink_if_linked();
        push_front(record);
    }

    void move_to_back(T& record)
    {
        (record.*Member).unlink_if_linked();
        push_back(record);
    }

    // Appends all of `other`, which becomes empty.
    void take_all(list& other)
    {
        if (other.empty())
            return;
        other.head_.next->prev = head_.prev;
        head_.prev->next = other.head_.next;
        other.head_.prev->next = &head_;
        head_.prev = other.head_.prev;
        other.reset();
    }

    auto begin() const { return walk<&list_link::next, false>{head_.next, &head_}; }
    const list_link* end() const { return &head_; }
    auto reversed() const { return walk<&list_link::prev, false>{head_.prev, &head_}; }
    auto removable() const { return walk<&list_link::next, true>{head_.next, &head_}; }

private:
    T* record_at(const list_link* link) const
    {
        return link == &head_ ? nullptr : record_of<T, Member>(link);
    }

    list_link head_{&head_, &head_};
};

struct chain_link {
    chain_link* next = nullptr;
    chain_link** prev = nullptr; // the pointer that points here

    bool linked() const { return prev != nullptr; }

    void link_at(chain_link*& slot)
    {
        next = slot;
        if (next)
            next->prev = &next;
        prev = &slot;
        slot = this;
    }

    void link_after(chain_link& other) { link_at(other.next); }

    void unlink()
    {
        *prev = next;
        if (next)
            next->prev = prev;
        prev = nullptr;
    }

    void unlink_if_linked()
    {
        if (linked())
            unlink();
    }
};

template <typename T, chain_link T::* Member>
class chain {
    template <bool Ahead>
    using walk = link_walk<T, Member, chain_link, &chain_link::next, Ahead>;

public:
    constexpr chain() = default;
    chain(const chain&) = delete;
    chain& operator=(const chain&) = delete;

    void reset() { first_ = nullptr; }
    bool empty() const { return !first_; }

    T* front() const { return record_at(first_); }
    static T* after(const T& record) { return record_at((record.*Member).next); }

    void push_front(T& record) { (record.*Member).link_at(first_); }

    T* pop_front()
    {
        T* record = front();
        if (record)
            (record->*Member).unlink();
        return record;
    }

    auto begin() const { return walk<false>{first_, nullptr}; }
    const chain_link* end() const { return nullptr; }
    auto removable() const { return walk<true>{first_, nullptr}; }

private:
    static T* record_at(const chain_link* link)
    {
        return link ? record_of<T, Member>(link) : nullptr;
    }

    chain_link* first_ = nullptr;
};
