// The Internet checksum, summed a word at a time and folded once.

#include "cpu_board/checksum.h"

#include "cpu_board/user_access.h"
#include "lib/string.h"

#include <bit>
#include <utility>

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

// Copies and sums word `at` of user memory that the caller has checked. False at a fault.
template <size_t at>
[[gnu::always_inline]] inline bool copy_and_sum_user_word(const u32* from, u32* to, u32& sum)
{
    u32 value;
    asm goto(RECOVERABLE("lw %0, %1(%2)")
             : "=r"(value)
             : "i"(at * sizeof(u32)), "r"(from)
             :
             : fault);
    to[at] = value;
    sum = add_with_carry(sum, value);
    return true;
fault:
    return false;
}

// Copies and sums whole words from user memory that the caller has checked. False at a fault.
bool copy_and_sum_user_words(const u32* source, u32* destination, size_t words, u32& sum)
{
    constexpr size_t block_words = 16;
    u32 total = sum;
    auto block = [&]<size_t... at>(std::index_sequence<at...>) {
        return (copy_and_sum_user_word<at>(source, destination, total) && ...);
    };
    for (const u32* blocks_end = source + align_down<size_t>(words, block_words);
         source != blocks_end; source += block_words, destination += block_words)
        if (!block(std::make_index_sequence<block_words>{}))
            return false;
    for (const u32* end = source + words % block_words; source != end; ++source, ++destination)
        if (!copy_and_sum_user_word<0>(source, destination, total))
            return false;
    sum = total;
    return true;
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
        if (copy_and_sum_user_words(reinterpret_cast<const u32*>(source.address()),
                                    reinterpret_cast<u32*>(into), words, words_sum)) {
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
