// The guest's word sizes, and access to its little-endian memory.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace sim {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

constexpr u32 kilobyte = 1024;
constexpr u32 megabyte = 1024 * kilobyte;

// The copies below do not swap bytes, which suits the guest's order only on such a host.
static_assert(std::endian::native == std::endian::little);

inline u32 read_bytes(const u8* from, unsigned size)
{
    // Starting at zero extends short reads: bytes 34 12 give 0x1234. The size must not exceed
    // four.
    u32 value = 0;
    std::memcpy(&value, from, size);
    return value;
}

inline void write_bytes(u8* to, unsigned size, u32 value)
{
    // Stores the low bytes of the value first.
    std::memcpy(to, &value, size);
}

template <class Word>
constexpr void assign_bits(Word& word, u32 bits, bool on)
{
    word = static_cast<Word>(on ? word | bits : word & ~bits);
}

} // namespace sim
