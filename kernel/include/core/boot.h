// Start-up, and what it leaves behind for others to read.
#pragma once

#include "lib/types.h"

// Entered once, with interrupts masked and the boot task current.
extern "C" [[noreturn]] void kernel_start();

// `ROOT_DEV` as it was before the devices started.
extern int real_root_dev;

// The error of the last failed system call that the kernel issued itself.
extern int kernel_errno;

extern bool cpu_has_wait;

// One counter for every 2^`profile_shift` bytes of code. A shift of 0 means that there are none.
extern unsigned profile_shift;
extern u32* profile_buffer;
extern size_t profile_length;
