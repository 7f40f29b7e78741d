// Fields of headers as the wire has them, most significant byte first, and the Internet checksum
// over them, for programs that build or read frames and datagrams themselves.
#pragma once

#include "lib/types.h"

#include <stddef.h>

inline void put16(u8* at, u16 value)
{
    at[0] = static_cast<u8>(value >> 8);
    at[1] = static_cast<u8>(value);
}

inline u16 get16(const u8* at)
{
    return static_cast<u16>(at[0] << 8 | at[1]);
}

// The ones' complement sum of the bytes, folded to 16 bits.
inline u16 ones_complement_sum(const u8* bytes, size_t length)
{
    u32 sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<u32>(bytes[i]) << 8 | bytes[i + 1];
    if (length & 1)
        sum += static_cast<u32>(bytes[length - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(sum);
}

// What goes into a checksum field so that the bytes sum to all ones.
inline u16 internet_checksum(const u8* bytes, size_t length)
{
    return static_cast<u16>(~ones_complement_sum(bytes, length));
}
