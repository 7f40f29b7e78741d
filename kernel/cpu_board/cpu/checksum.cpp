// The Internet checksum, summed a word at a time and folded once.

#include "cpu_board/checksum.h"

#include "cpu_board/user_access.h"
#include "lib/string.h"

#include <bit>

namespace {

constexpr size_t BLOCK_WORDS = 32;

u32 add_with_carry(u32 sum, u32 value)
{
    sum += value;
    return sum + (sum < value);
}

u16 fold(u32 sum)
{
    return (sum + std::rotl(sum, 16)) >> 16;
}

// Adds `count` values, and moves `bytes` past them.
template <typename T>
[[gnu::always_inline]] inline u32 add_values(u32 sum, const u8*& bytes, size_t count)
{
    auto* values = reinterpret_cast<const T*>(bytes);
    for (size_t i = 0; i < count; ++i)
        sum = add_with_carry(sum, values[i]);
    bytes += count * sizeof(T);
    return sum;
}

// `bytes` is at an even address.
u32 sum_halfwords(const u8* bytes, const u8* end)
{
    u32 sum = 0;
    if (!is_aligned(address_of(bytes), sizeof(u32)) && end - bytes >= 2)
        sum = add_values<u16>(sum, bytes, 1);

    constexpr size_t block_size = BLOCK_WORDS * sizeof(u32);
    for (const u8* last = bytes + align_down<size_t>(end - bytes, block_size); bytes != last;) {
#pragma unroll
        for (size_t word = 0; word < BLOCK_WORDS; ++word)
            sum = add_values<u32>(sum, bytes, 1);
    }
    sum = add_values<u32>(sum, bytes, (end - bytes) / sizeof(u32));
    sum = add_values<u16>(sum, bytes, (end - bytes) / sizeof(u16));
    return add_values<u8>(sum, bytes, end - bytes);
}

} // namespace

u32 csum_partial(const void* buffer, size_t length, u32 sum)
{
    auto* bytes = static_cast<const u8*>(buffer);
    const u8* end = bytes + length;
    if (is_aligned(address_of(bytes), sizeof(u16)) || length == 0)
        return add_with_carry(sum, fold(sum_halfwords(bytes, end)));

    // Summing from an odd address pairs the bytes the other way round, which only swaps the result.
    u16 swapped = fold(add_with_carry(sum_halfwords(bytes + 1, end), bytes[0] << 8));
    return add_with_carry(sum, std::byteswap(swapped));
}

u32 csum_partial_copy(const void* source, void* destination, size_t length, u32 sum)
{
    sum = csum_partial(source, length, sum);
    memcpy(destination, source, length);
    return sum;
}

u32 csum_copy_from_user(user_ptr<const void> source, void* destination, size_t length, u32 sum,
                        int& error)
{
    // With both ends on words, one pass copies and sums; a fault leaves it to the way below.
    if (is_aligned(source.address() | address_of(destination), sizeof(u32)) &&
        user_access_ok(source, length)) {
        size_t words = length / sizeof(u32), done = words * sizeof(u32);
        u32 words_sum = 0;
        auto* into = static_cast<u8*>(destination);
        if (__csum_copy_user_words(source.address(), reinterpret_cast<u32*>(into), words,
                                   &words_sum)) {
            u32 whole = add_with_carry(sum, fold(words_sum));
            if (done == length)
                return whole;
            if (!user_copy_in(into + done, user_ptr<const void>{source.address() + done},
                              length - done))
                return csum_partial(into + done, length - done, whole);
        }
    }
    if (size_t missing = user_copy_in(destination, source, length)) {
        memset(static_cast<u8*>(destination) + (length - missing), 0, missing);
        error = -EFAULT;
    }
    return csum_partial(destination, length, sum);
}
