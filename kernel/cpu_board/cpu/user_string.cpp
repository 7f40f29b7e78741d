// Strings in user memory. No string is followed out of the half of the address space it starts in.

#include "cpu_board/page.h"
#include "cpu_board/user_access.h"

#include <algorithm>

namespace {

[[gnu::always_inline]] inline bool try_load_byte(u32& byte, address_t address)
{
    asm volatile goto(RECOVERABLE("lbu %0, 0(%1)") : "=r"(byte) : "r"(address) : "memory" : fault);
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

long __strncpy_from_user_nocheck_asm(char* destination, user_ptr<const char> source, size_t limit)
{
    address_t start = source.address();
    size_t room = room_from(start);

    for (address_t at = start, end = start + std::min(limit, room); at != end; ++at) {
        u32 byte;
        if (!try_load_byte(byte, at))
            return -EFAULT;
        *destination++ = static_cast<char>(byte);
        if (byte == 0)
            return at - start;
    }
    return limit < room ? limit : -EFAULT;
}

long __strncpy_from_user_asm(char* destination, user_ptr<const char> source, size_t limit)
{
    if (!user_access_ok(source, 0))
        return -EFAULT;
    return __strncpy_from_user_nocheck_asm(destination, source, limit);
}
