// What the kernel counts about itself.
#pragma once

#include "lib/types.h"

struct kernel_statistics {
    static constexpr unsigned drive_count = 4;
    static constexpr unsigned interrupt_count = 64;

    struct drive {
        u32 requests;
        u32 reads, writes;
        u32 sectors_read, sectors_written;
    };

    u32 user_ticks, nice_ticks, system_ticks;
    u32 context_switches;
    u32 pages_in, pages_out;
    u32 swap_pages_in, swap_pages_out;
    drive drives[drive_count];
    u32 interrupts[interrupt_count]; // by line
};

extern kernel_statistics kstat;

// Tasks that run or wait uninterruptibly, averaged over 1, 5 and 15 minutes.
constexpr unsigned LOAD_FRACTION_BITS = 11;
extern u32 load_average[3];
