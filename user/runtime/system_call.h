// The trap into the kernel.
#pragma once

#include <type_traits>

template <typename T>
long as_call_argument(T value)
{
    static_assert(sizeof(T) <= sizeof(long), "an argument is one word");
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>)
        return reinterpret_cast<long>(value);
    else
        return static_cast<long>(value);
}

struct call_result {
    long value; // the kernel's value, or the negative error number
    long second_value;
};

// The number is loaded by the instruction right before `syscall`, because the kernel restarts an
// interrupted call by going back two instructions.
#define TRAP_INSTRUCTIONS "addu $2, $0, %[number]\n syscall\n"
#define TRAP_CLOBBERS                                                                              \
    "$1", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi", "lo", "memory"

// Always inlined, so that a child which borrows its parent's stack returns from no function.
template <typename... Arguments>
[[gnu::always_inline]] inline call_result trap_to_kernel(long number, Arguments... arguments)
{
    constexpr unsigned in_registers = 4;
    const long words[6] = {as_call_argument(arguments)...};

    register long value asm("$2");
    register long second_value asm("$3");
    register long first asm("$4") = words[0];
    register long second asm("$5") = words[1];
    register long third asm("$6") = words[2];
    register long failed asm("$7") = words[3];
    if constexpr (sizeof...(arguments) <= in_registers) {
        asm volatile(TRAP_INSTRUCTIONS
                     : "=&r"(value), "=&r"(second_value), "+r"(failed)
                     : [number] "Ir"(number), "r"(first), "r"(second), "r"(third)
                     : TRAP_CLOBBERS);
    } else {
        asm volatile("addiu $sp, $sp, -24\n"
                     "sw %[fifth], 16($sp)\n"
                     "sw %[sixth], 20($sp)\n" TRAP_INSTRUCTIONS "addiu $sp, $sp, 24\n"
                     : "=&r"(value), "=&r"(second_value), "+r"(failed)
                     : [number] "Ir"(number), "r"(first), "r"(second),
                       "r"(third), [fifth] "r"(words[4]), [sixth] "r"(words[5])
                     : TRAP_CLOBBERS);
    }
    return {failed ? -value : value, second_value};
}

#undef TRAP_INSTRUCTIONS
#undef TRAP_CLOBBERS

// Makes any call, with up to six integers or pointers. Gives the kernel's value or the negative
// error number.
template <typename... Arguments>
[[gnu::always_inline]] inline long system_call(long number, Arguments... arguments)
{
    return trap_to_kernel(number, arguments...).value;
}
