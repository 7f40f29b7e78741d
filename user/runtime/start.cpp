// A program's entry point. It stands alone in this file, so that a program may bring its own.

#include "runtime/calls.h"
#include "runtime/program.h"

using constructor = void (*)();
extern const constructor __init_array_start[], __init_array_end[];

extern "C" [[noreturn, gnu::used]] void start_program(const long* stack)
{
    initial_stack = stack;
    program_arguments = {reinterpret_cast<const char* const*>(stack + 1), size_t(stack[0])};
    environment = program_arguments.data() + program_arguments.size() + 1;
    for (const constructor* next = __init_array_start; next != __init_array_end; next++)
        (*next)();
    sys::exit(program_main(program_arguments));
}

// The callee may save its four argument registers above the stack pointer it is given.
asm(R"(
    .text
    .globl _start
_start:
    move  $4, $sp
    addiu $sp, $sp, -16
    j     start_program
)");
