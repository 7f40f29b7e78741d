// The processor's part of a task record.
#pragma once

#include "lib/types.h"

// A task's record and its kernel stack share one block of this size and alignment.
constexpr size_t TASK_BLOCK_SIZE = 8 * KB;

// Which addresses pass for user memory.
enum class address_segment : u32 { kernel = 0, user = 1 };

struct task_cpu_state {
    // As they were at the last switch away from the task.
    u32 saved_s[8];
    address_t saved_sp;
    u32 saved_fp;
    address_t saved_ra;
    u32 saved_status;

    u32 fp_regs[32];
    u32 fp_csr;
    u32 fp_spare;

    address_t fault_address;      // of the last user fault that raised a signal
    address_t user_fault_address; // of the last kernel access that took a fixup
    u32 fault_code;
    address_t page_dir;
    u32 adder_flags; // how unaligned accesses are treated
    address_segment segment;
};
