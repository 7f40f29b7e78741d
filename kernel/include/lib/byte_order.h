// Words in network byte order, and fields that sit at any byte offset.
//
// A `be16` or `be32` holds the bytes as the wire has them. It converts to and from a host integer
// only by name, never by accident, and compares as the raw word, which is what lookups and hashes
// want. The processor is little-endian, so every conversion swaps.
#pragma once

#include "lib/types.h"

#include <bit>

template <typename Word>
class network_word {
public:
    constexpr network_word() = default;

    static constexpr network_word from_host(Word value) { return from_raw(std::byteswap(value)); }

    static constexpr network_word from_raw(Word raw)
    {
        network_word word;
        word.raw_ = raw;
        return word;
    }

    constexpr Word host() const { return std::byteswap(raw_); }

    // The bytes as they are in memory, read as a host word: for hashes and /proc reports.
    constexpr Word raw() const { return raw_; }

    constexpr explicit operator bool() const { return raw_ != 0; }
    constexpr bool operator==(const network_word&) const = default;

    // Masks do not depend on the order, so they need no conversion.
    constexpr network_word operator&(network_word other) const
    {
        return from_raw(raw_ & other.raw_);
    }
    constexpr network_word operator|(network_word other) const
    {
        return from_raw(raw_ | other.raw_);
    }
    constexpr network_word operator^(network_word other) const
    {
        return from_raw(raw_ ^ other.raw_);
    }
    constexpr network_word operator~() const { return from_raw(static_cast<Word>(~raw_)); }

private:
    Word raw_ = 0;
};

using be16 = network_word<u16>;
using be32 = network_word<u32>;
static_assert(sizeof(be16) == 2 && sizeof(be32) == 4);

constexpr be16 to_be16(u16 value)
{
    return be16::from_host(value);
}

constexpr be32 to_be32(u32 value)
{
    return be32::from_host(value);
}

// For a field of a wire record that need not be aligned for its type. Compiles to the
// processor's unaligned loads and stores, never to a call.
template <typename T>
T load_unaligned(const void* where)
{
    T value;
    __builtin_memcpy(&value, where, sizeof(T));
    return value;
}

template <typename T>
void store_unaligned(void* where, const T& value)
{
    __builtin_memcpy(where, &value, sizeof(T));
}
