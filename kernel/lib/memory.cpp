// Copying and filling memory, a word at a time wherever the addresses allow.

#include "lib/types.h"

#include <string.h>

// The compiler would otherwise recognise these loops and turn them into calls to themselves.
#define PRIMITIVE [[clang::no_builtin]]

namespace {

constexpr size_t WORD = sizeof(u32);
constexpr size_t BLOCK = 16 * WORD;

using aligned_word [[gnu::may_alias]] = u32;

struct [[gnu::packed, gnu::may_alias]] unaligned_word {
    u32 value;
    operator u32() const { return value; }
};

// Copies `size` bytes, a multiple of the word size. It loads before it stores, so the areas may
// overlap if the destination is the lower.
template <typename Source>
[[gnu::always_inline]] inline void copy_words(aligned_word* to, const Source* from, size_t size)
{
    aligned_word* end = to + size / WORD;
    for (aligned_word* last = to + align_down(size, BLOCK) / WORD; to != last;) {
#pragma unroll
        for (size_t pair = 0; pair < BLOCK / WORD / 2; ++pair) {
            u32 first = *from++, second = *from++;
            *to++ = first;
            *to++ = second;
        }
    }
#pragma nounroll
    while (to != end)
        *to++ = *from++;
}

} // namespace

// Copies upwards, which `memmove` relies on.
PRIMITIVE void* memcpy(void* destination, const void* source, size_t size)
{
    auto* to = static_cast<u8*>(destination);
    auto* from = static_cast<const u8*>(source);
    u8* end = to + size;

    if (size >= 2 * WORD) {
        while (!is_aligned(address_of(to), WORD))
            *to++ = *from++;

        size_t whole = align_down<size_t>(end - to, WORD);
        auto* words = reinterpret_cast<aligned_word*>(to);
        if (is_aligned(address_of(from), WORD))
            copy_words(words, reinterpret_cast<const aligned_word*>(from), whole);
        else
            copy_words(words, reinterpret_cast<const unaligned_word*>(from), whole);
        to += whole;
        from += whole;
    }
    while (to != end)
        *to++ = *from++;
    return destination;
}

PRIMITIVE void* memmove(void* destination, const void* source, size_t size)
{
    if (address_of(destination) - address_of(source) >= size)
        return memcpy(destination, source, size);

    while (size-- > 0)
        static_cast<u8*>(destination)[size] = static_cast<const u8*>(source)[size];
    return destination;
}

PRIMITIVE void* memset(void* destination, int value, size_t size)
{
    auto* to = static_cast<u8*>(destination);
    u8* end = to + size;
    u8 byte = static_cast<u8>(value);

    if (size >= WORD) {
        while (!is_aligned(address_of(to), WORD))
            *to++ = byte;

        u32 fill = byte * 0x01010101U;
        for (u8* last = to + align_down<size_t>(end - to, BLOCK); to != last; to += BLOCK) {
#pragma unroll
            for (size_t word = 0; word < BLOCK / WORD; ++word)
                reinterpret_cast<aligned_word*>(to)[word] = fill;
        }
        for (u8* last = to + align_down<size_t>(end - to, WORD); to != last; to += WORD)
            *reinterpret_cast<aligned_word*>(to) = fill;
    }
    while (to != end)
        *to++ = byte;
    return destination;
}
