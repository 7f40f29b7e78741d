// Copying and filling memory. The other string routines are the kernel library's.

#include "lib/types.h"

#include <string.h>

// Copies and fills memory, a word at a time where alignment allows and by bytes for the rest; each
// routine returns the destination.
void* memcpy(void* to, const void* from, size_t size)
{
    auto* out = static_cast<u8*>(to);
    const auto* in = static_cast<const u8*>(from);
    // Or-ing the addresses tests both at once: a low bit set in either one shows in the result.
    if (is_aligned(address_of(out) | address_of(in), sizeof(u32))) {
        for (; size >= sizeof(u32); size -= sizeof(u32), out += sizeof(u32), in += sizeof(u32))
            *reinterpret_cast<u32*>(out) = *reinterpret_cast<const u32*>(in);
    }
    while (size--)
        *out++ = *in++;
    return to;
}

void* memmove(void* to, const void* from, size_t size)
{
    auto* out = static_cast<u8*>(to);
    const auto* in = static_cast<const u8*>(from);
    if (out < in) {
        while (size--)
            *out++ = *in++;
    } else {
        // With the destination above the source, going from the last byte down reads overlapping
        // bytes before they are overwritten.
        while (size--)
            out[size] = in[size];
    }
    return to;
}

void* memset(void* to, int byte, size_t size)
{
    // Multiplying repeats the byte: 0xAB gives 0xABABABAB.
    constexpr u32 every_byte = 0x01010101;
    auto* out = static_cast<u8*>(to);
    if (is_aligned(address_of(out), sizeof(u32))) {
        for (; size >= sizeof(u32); size -= sizeof(u32), out += sizeof(u32))
            *reinterpret_cast<u32*>(out) = u8(byte) * every_byte;
    }
    while (size--)
        *out++ = byte;
    return to;
}
