// What a signal handler finds on its stack.
#pragma once

#include "abi/signal.h"

// The interrupted state, which sigreturn restores. A 64-bit slot holds its value in the low word.
struct user_signal_context {
    u32 unused0;
    u32 status;
    u64 epc;
    u64 regs[32];
    u64 fp_regs[32];
    u32 owns_fpu;
    u32 fp_csr;
    u32 fp_revision;
    u32 unused1;
    u64 hi;
    u64 lo;
    u32 cause;
    u32 unused2;
    signal_set blocked;
};
static_assert(sizeof(user_signal_context) == 584);

// A handler gets the signal number, 0 and the address of this record.
struct user_signal_frame {
    u32 argument_area[4];
    u32 trampoline[3]; // where the handler returns to
    u32 unused;
    user_signal_context context;
};
static_assert(sizeof(user_signal_frame) == 616);
