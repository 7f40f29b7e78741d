// The registers of the interrupted code, saved on the kernel stack at every exception.
#pragma once

#include "cpu_board/interrupts.h"
#include "lib/types.h"

// General registers by number.
namespace reg {
enum : unsigned {
    zero = 0,
    at,
    v0,
    v1,
    a0,
    a1,
    a2,
    a3,
    s0 = 16,
    t9 = 25,
    k0,
    k1,
    gp,
    sp,
    fp,
    ra,
    count,

    // Two slots of a frame that hold no register, and carry what a restart needs.
    call_error = zero, // of a system call that failed, else 0
    original_a3 = k0,
};
} // namespace reg

struct entry_frame {
    u32 arguments[6]; // the called handler's to use
    u32 regs[reg::count];
    u32 lo;
    u32 hi;
    address_t epc;
    address_t badvaddr;
    u32 status;
    u32 cause;

    bool from_user() const { return status & status_bit::user_mode; }
};
static_assert(sizeof(entry_frame) == 176);
