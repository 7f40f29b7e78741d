// One counted reference to a record, given back when it goes out of scope.
//
// The record's owner declares `take_reference(T&)` and `drop_reference(T&)` beside it. Dropping
// may sleep, so a `ref` must not die with interrupts masked. A `ref` is never copied by accident:
// `ref{pointer}` and `ref{other}` take a further reference, `adopt` takes over one that the
// caller holds, and `release` hands one out.
#pragma once

#include <utility>

template <typename T>
class [[clang::trivial_abi]] ref {
public:
    constexpr ref() = default;
    constexpr ref(decltype(nullptr)) {}

    explicit ref(T* record) : record_(record)
    {
        if (record_)
            take_reference(*record_);
    }

    explicit ref(const ref& other) : ref(other.record_) {}
    ref(ref&& other) : record_(other.release()) {}

    // The old record is dropped last, so whoever runs while that sleeps sees the new one.
    ref& operator=(ref&& other)
    {
        ref old = adopt(std::exchange(record_, other.release()));
        return *this;
    }

    constexpr ~ref()
    {
        if (record_)
            drop_reference(*record_);
    }

    static ref adopt(T* record)
    {
        ref result;
        result.record_ = record;
        return result;
    }

    [[nodiscard]] T* release() { return std::exchange(record_, nullptr); }
    void reset() { *this = nullptr; }

    T* get() const { return record_; }
    T* operator->() const { return record_; }
    T& operator*() const { return *record_; }
    explicit operator bool() const { return record_ != nullptr; }

    bool operator==(const ref&) const = default;
    bool operator==(const T* record) const { return record_ == record; }

private:
    T* record_ = nullptr;
};
