// Strings in user memory. No string is followed out of the half of the address space it starts in.

#include "cpu_board/page.h"
#include "cpu_board/user_access.h"

#include <algorithm>

namespace {

template <int offset = 0>
[[gnu::always_inline]] inline bool try_load_byte(u32& byte, address_t address)
{
    asm volatile goto(RECOVERABLE("lbu %0, %2(%1)")
                      : "=r"(byte)
                      : "r"(address), "i"(offset)
                      : "memory"
                      : fault);
    return true;
fault:
    return false;
}

size_t room_from(address_t start)
{
    return USER_SPACE_END - start % USER_SPACE_END;
}

} // namespace

size_t __strlen_user_asm(user_ptr<const char> text)
{
    address_t start = text.address(), end = start + room_from(start);
    u32 byte;
    for (address_t at = start; at != end && try_load_byte(byte, at); ++at)
        if (byte == 0)
            return at - start + 1;
    return 0;
}

size_t __strlen_user_nocheck_asm(user_ptr<const char> text)
{
    return user_access_ok(text, 0) ? __strlen_user_asm(text) : 0;
}

namespace {

// Copies the byte at `at` and says whether the copy is to go on: not at a fault, nor at the end of
// the string, whose length `copied` then holds (or -EFAULT).
template <int offset = 0>
[[gnu::always_inline]] inline bool copy_byte(char* to, address_t at, address_t start, long& copied)
{
    u32 byte;
    if (!try_load_byte<offset>(byte, at)) {
        copied = -EFAULT;
        return false;
    }
    to[offset] = static_cast<char>(byte);
    if (byte == 0) {
        copied = static_cast<long>(at + offset - start);
        return false;
    }
    return true;
}

[[gnu::always_inline]] inline long copy_string_in(char* destination, user_ptr<const char> source,
                                                  size_t limit)
{
    address_t start = source.address();
    size_t room = room_from(start);
    address_t at = start, end = start + std::min(limit, room);
    long copied;

    // Most strings are paths of a few words, so the end of the room is looked at once in four.
    constexpr unsigned round = 4;
    for (; end - at >= round; at += round, destination += round)
        if (!copy_byte<0>(destination, at, start, copied) ||
            !copy_byte<1>(destination, at, start, copied) ||
            !copy_byte<2>(destination, at, start, copied) ||
            !copy_byte<3>(destination, at, start, copied))
            return copied;
    for (; at != end; ++at, ++destination)
        if (!copy_byte(destination, at, start, copied))
            return copied;
    return limit < room ? limit : -EFAULT;
}

} // namespace

long __strncpy_from_user_nocheck_asm(char* destination, user_ptr<const char> source, size_t limit)
{
    return copy_string_in(destination, source, limit);
}

long __strncpy_from_user_asm(char* destination, user_ptr<const char> source, size_t limit)
{
    if (!user_access_ok(source, 0))
        return -EFAULT;
    return copy_string_in(destination, source, limit);
}
