// The integer types and the little arithmetic that every part of the kernel shares.
#pragma once

#include <stddef.h>
#include <stdint.h>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

// An address that is computed with rather than followed.
using address_t = unsigned long;

constexpr unsigned long KB = 1024;
constexpr unsigned long MB = 1024 * KB;

constexpr int BITS_PER_BYTE = 8;

template <typename T>
address_t address_of(T* pointer)
{
    return reinterpret_cast<address_t>(pointer);
}

template <typename T = void>
T* pointer_to(address_t address)
{
    return reinterpret_cast<T*>(address);
}

// `alignment` is a power of two. Rounding up wraps to 0 at the top of the type.
template <typename T>
constexpr T align_down(T value, size_t alignment)
{
    return value & ~static_cast<T>(alignment - 1);
}

template <typename T>
constexpr T align_up(T value, size_t alignment)
{
    return align_down<T>(value + static_cast<T>(alignment - 1), alignment);
}

template <typename T>
constexpr bool is_aligned(T value, size_t alignment)
{
    return (value & static_cast<T>(alignment - 1)) == 0;
}

template <typename T>
constexpr T divide_up(T value, size_t unit)
{
    return static_cast<T>(value / unit + (value % unit != 0));
}

// Base of every guard and of every record that others point into.
struct pinned {
    constexpr pinned() = default;
    pinned(const pinned&) = delete;
    pinned& operator=(const pinned&) = delete;
};
