// Dies of a bad store two calls deep, with values that its core file must show.

#include "runtime/program.h"

volatile unsigned planted = 1;

[[gnu::noinline]] int innermost(volatile int* nowhere)
{
    register unsigned marker asm("$16") = 0x5eed1234;
    asm volatile("sw $0, 0(%1)" : : "r"(marker), "r"(nowhere) : "memory");
    return 0;
}

[[gnu::noinline]] int outer()
{
    return innermost(nullptr) + planted;
}

int program_main(argument_list)
{
    planted = 0xfeedc0de;
    return outer() + planted;
}
