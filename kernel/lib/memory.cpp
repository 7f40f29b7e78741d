// Copying and filling memory, a word at a time wherever the addresses allow.

#include "lib/string.h"
#include "lib/types.h"

// The compiler would otherwise recognise these loops and turn them into calls to themselves.
#define PRIMITIVE [[clang::no_builtin]]

namespace {

constexpr size_t WORD = sizeof(u32);
constexpr size_t BLOCK = 16 * WORD;

struct [[gnu::packed]] unaligned_word {
    u32 value;
    operator u32() const { return value; }
};

template <size_t Size, typename Source>
[[gnu::always_inline]] inline void store_run(u8*& to, Source next)
{
#pragma unroll
    for (size_t offset = 0; offset < Size; offset += WORD)
        *reinterpret_cast<u32*>(to + offset) = next();
    to += Size;
}

// Stores the whole words of `size` bytes at an aligned `to`, as `next()` gives them. What is less
// than a block goes in one run for each bit of the size, with no loop.
template <typename Source>
[[gnu::always_inline]] inline void store_words(u8*& to, size_t size, Source next)
{
    for (u8* last = to + align_down(size, BLOCK); to != last;)
        store_run<BLOCK>(to, next);
    if (size & 8 * WORD)
        store_run<8 * WORD>(to, next);
    if (size & 4 * WORD)
        store_run<4 * WORD>(to, next);
    if (size & 2 * WORD)
        store_run<2 * WORD>(to, next);
    if (size & WORD)
        store_run<WORD>(to, next);
}

template <typename Word>
[[gnu::always_inline]] inline u32 take_word(const u8*& from)
{
    from += WORD;
    return reinterpret_cast<const Word*>(from)[-1];
}

} // namespace

// Copies upwards, which `memmove` relies on.
PRIMITIVE void* memcpy(void* destination, const void* source, size_t size)
{
    auto* to = static_cast<u8*>(destination);
    auto* from = static_cast<const u8*>(source);
    u8* end = to + size;

    if (size >= WORD) {
        while (!is_aligned(address_of(to), WORD))
            *to++ = *from++;
        if (is_aligned(address_of(from), WORD))
            store_words(to, end - to, [&] { return take_word<u32>(from); });
        else
            store_words(to, end - to, [&] { return take_word<unaligned_word>(from); });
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
        store_words(to, end - to, [fill = byte * 0x01010101U] { return fill; });
    }
    while (to != end)
        *to++ = byte;
    return destination;
}
