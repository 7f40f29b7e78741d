// The only ways to user memory. Each tests the address against the task's segment and recovers
// from a fault through the exception table. Each may sleep in a page fault, so none may be used
// with interrupts masked, in an interrupt or under `mmap_sem`.
#pragma once

#include "abi/errno.h"
#include "core/task.h"
#include "lib/user_ptr.h"

#include <utility>

extern "C" {
// These return the number of bytes left undone. `source_end` is only for copies from user memory.
size_t __copy_user(address_t destination, address_t source, size_t count, address_t source_end);
size_t __bzero(address_t destination, u32 fill, size_t count);
// Copies whole words from checked user memory and adds them to `sum`; false at a fault.
bool __csum_copy_user_words(address_t source, u32* destination, size_t words, u32* sum);

// The length with the terminator, or 0 at a fault. Despite their names, the first tests the
// address and the second does not.
size_t __strlen_user_nocheck_asm(user_ptr<const char> text);
size_t __strlen_user_asm(user_ptr<const char> text);

// The length without the terminator, or -EFAULT. A string of `limit` bytes is left unterminated.
long __strncpy_from_user_asm(char* destination, user_ptr<const char> source, size_t limit);
long __strncpy_from_user_nocheck_asm(char* destination, user_ptr<const char> source, size_t limit);
}

// Lets kernel addresses pass for user ones, to hand kernel buffers to file operations.
class [[nodiscard]] kernel_segment_guard : pinned {
public:
    kernel_segment_guard() { current->thread.segment = address_segment::kernel; }
    ~kernel_segment_guard() { current->thread.segment = saved_; }

private:
    address_segment saved_ = current->thread.segment;
};

inline bool user_access_ok(user_ptr<const void> start, size_t size)
{
    u32 mask = -static_cast<u32>(current->thread.segment);
    return static_cast<s32>(mask & (start.address() | (start.address() + size) | size)) >= 0;
}

// These three return the number of bytes left undone. A copy in that faults zeroes the rest.
[[nodiscard]] inline size_t user_copy_in(void* destination, user_ptr<const void> source,
                                         size_t count)
{
    if (!user_access_ok(source, count))
        return count;
    return __copy_user(address_of(destination), source.address(), count, source.address() + count);
}

[[nodiscard]] inline size_t user_copy_out(user_ptr<void> destination, const void* source,
                                          size_t count)
{
    if (!user_access_ok(destination, count))
        return count;
    return __copy_user(destination.address(), address_of(source), count, 0);
}

[[nodiscard]] inline size_t user_clear(user_ptr<void> destination, size_t count)
{
    return user_access_ok(destination, count) ? __bzero(destination.address(), 0, count) : count;
}

inline size_t user_string_size(user_ptr<const char> text)
{
    return __strlen_user_nocheck_asm(text);
}

inline long user_copy_string_in(char* destination, user_ptr<const char> source, size_t limit)
{
    return __strncpy_from_user_asm(destination, source, limit);
}

// One instruction that continues at the label `fault` when it cannot be completed.
#define RECOVERABLE(instruction)                                                                   \
    "1: " instruction "\n.pushsection __ex_table,\"a?\",@progbits\n.word 1b, "                     \
    "%l[fault]\n.popsection"

template <typename T>
constexpr bool fits_one_access = sizeof(T) <= sizeof(u32) && alignof(T) == sizeof(T);

namespace user_words {

template <size_t index, typename T>
[[gnu::always_inline]] inline bool store(const T& record, address_t destination)
{
    u32 word;
    __builtin_memcpy(&word, reinterpret_cast<const char*>(&record) + index * sizeof word,
                     sizeof word);
    // The word comes in a register, so the record itself need never be in memory.
    asm goto(RECOVERABLE("sw %0, %2(%1)")
             :
             : "r"(word), "r"(destination), "i"(index * sizeof word)
             :
             : fault);
    return true;
fault:
    return false;
}

template <typename T, size_t... index>
[[gnu::always_inline]] inline bool store_all(const T& record, address_t destination,
                                             std::index_sequence<index...>)
{
    return (store<index>(record, destination) && ...);
}

template <typename T>
[[gnu::noinline]] int copy_out(T record, user_ptr<T> destination)
{
    return user_copy_out(destination, &record, sizeof(T)) ? -EFAULT : 0;
}

} // namespace user_words

// Writes a record of whole words into an aligned buffer a word at a time, so that the record need
// not be built first: a field that is always zero costs one store. Any other buffer is copied to.
// Returns 0 or -EFAULT.
template <typename T>
[[nodiscard, gnu::always_inline]] inline int user_write_words(const std::type_identity_t<T>& record,
                                                              user_ptr<T> destination)
{
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % sizeof(u32) == 0);
    if (destination.address() % sizeof(u32) != 0) [[unlikely]]
        return user_words::copy_out(T{record}, destination);
    if (!user_access_ok(destination, sizeof(T)))
        return -EFAULT;
    return user_words::store_all(record, destination.address(),
                                 std::make_index_sequence<sizeof(T) / sizeof(u32)>{})
               ? 0
               : -EFAULT;
}

// Reads a value or a whole record. Returns 0 or -EFAULT.
template <typename T>
[[nodiscard]] int user_read_value(T& value, std::type_identity_t<user_ptr<const T>> source)
{
    static_assert(std::is_trivially_copyable_v<T>);
    if constexpr (!fits_one_access<T>) {
        return user_copy_in(&value, source, sizeof(T)) ? -EFAULT : 0;
    } else {
        u32 word;
        if (!user_access_ok(source, sizeof(T)))
            goto fault;
        if constexpr (sizeof(T) == 1)
            asm volatile goto(RECOVERABLE("lbu %0, 0(%1)")
                              : "=r"(word)
                              : "r"(source.address())
                              : "memory"
                              : fault);
        else if constexpr (sizeof(T) == 2)
            asm volatile goto(RECOVERABLE("lhu %0, 0(%1)")
                              : "=r"(word)
                              : "r"(source.address())
                              : "memory"
                              : fault);
        else
            asm volatile goto(RECOVERABLE("lw %0, 0(%1)")
                              : "=r"(word)
                              : "r"(source.address())
                              : "memory"
                              : fault);
        __builtin_memcpy(&value, &word, sizeof(T));
        return 0;
    fault:
        value = {};
        return -EFAULT;
    }
}

// Writes a value or a whole record. Returns 0 or -EFAULT.
template <typename T>
[[nodiscard]] int user_write_value(const std::type_identity_t<T>& value, user_ptr<T> destination)
{
    static_assert(std::is_trivially_copyable_v<T> && !std::is_const_v<T>);
    if constexpr (!fits_one_access<T>) {
        return user_copy_out(destination, &value, sizeof(T)) ? -EFAULT : 0;
    } else {
        u32 word = 0;
        __builtin_memcpy(&word, &value, sizeof(T));
        if (!user_access_ok(destination, sizeof(T)))
            goto fault;
        if constexpr (sizeof(T) == 1)
            asm goto(RECOVERABLE("sb %0, 0(%1)")
                     :
                     : "r"(word), "r"(destination.address())
                     : "memory"
                     : fault);
        else if constexpr (sizeof(T) == 2)
            asm goto(RECOVERABLE("sh %0, 0(%1)")
                     :
                     : "r"(word), "r"(destination.address())
                     : "memory"
                     : fault);
        else
            asm goto(RECOVERABLE("sw %0, 0(%1)")
                     :
                     : "r"(word), "r"(destination.address())
                     : "memory"
                     : fault);
        return 0;
    fault:
        return -EFAULT;
    }
}
