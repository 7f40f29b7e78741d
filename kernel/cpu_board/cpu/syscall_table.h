// The system calls by number.
#pragma once

#include "abi/syscall_numbers.h"
#include "lib/types.h"

#include <array>

constexpr unsigned REGISTER_ARGUMENTS = 4;
constexpr unsigned MAX_ARGUMENTS = 6;

// Every argument is one word, so each handler can be called as if it took them all.
using syscall_handler = long (*)(u32, u32, u32, u32, u32, u32);

struct syscall_row {
    syscall_handler handler;
    u8 argument_count;
    bool takes_frame; // ahead of its arguments
    bool needs_frame; // for that or for arguments on the stack: not to be called by the short way
};

// From FIRST_SYSCALL on.
extern "C" const std::array<syscall_row, SYSCALL_COUNT> sys_call_table;
