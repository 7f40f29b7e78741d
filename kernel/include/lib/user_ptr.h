// An address that came from a user program. It cannot be dereferenced: the routines of
// "cpu_board/user_access.h" are the only way through it.
#pragma once

#include "lib/types.h"

#include <type_traits>

template <typename T>
class user_ptr {
public:
    constexpr user_ptr() = default;
    constexpr user_ptr(decltype(nullptr)) {}
    constexpr explicit user_ptr(address_t address) : address_(address) {}

    // Converts as the plain pointers would: to const, and to void.
    template <typename U>
        requires std::is_convertible_v<U*, T*>
    constexpr user_ptr(user_ptr<U> other) : address_(other.address())
    {}

    constexpr address_t address() const { return address_; }
    constexpr explicit operator bool() const { return address_ != 0; }
    constexpr bool operator==(const user_ptr&) const = default;

    template <typename U>
    constexpr user_ptr<U> as() const
    {
        return user_ptr<U>{address_};
    }

    // The address of one field of the user's record.
    template <typename Field, typename Record>
    auto field(Field Record::* member) const
    {
        using result = std::conditional_t<std::is_const_v<T>, const Field, Field>;
        return user_ptr<result>{address_ + __builtin_bit_cast(size_t, member)};
    }

    constexpr user_ptr operator+(size_t count) const
    {
        return user_ptr{address_ + count * sizeof(T)};
    }

    constexpr user_ptr& operator+=(size_t count) { return *this = *this + count; }
    constexpr user_ptr& operator++() { return *this += 1; }
    constexpr size_t operator-(user_ptr other) const
    {
        return (address_ - other.address_) / sizeof(T);
    }

private:
    address_t address_ = 0;
};

// Passes kernel memory to a routine written for user memory. Only good under a
// `kernel_segment_guard`.
template <typename T>
user_ptr<T> as_user_ptr(T* kernel_memory)
{
    return user_ptr<T>{address_of(kernel_memory)};
}
