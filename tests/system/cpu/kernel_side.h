// The checks that tests/modules/cpu_checks.cpp makes inside the kernel. It is linked in place of a
// system call that does nothing otherwise.
#pragma once

enum class kernel_check : unsigned {
    // These take the end of a writable user page that a hole follows.
    copies,
    faulting_copies,
    strings,
    checksums,

    arithmetic,
    interrupt_lines,
    interrupt_order,
    dma,
    reports,
    corrupt_directory,
    identifier_rollover,
    clock_chip,

    // These end in an Oops.
    wild_jump,
    odd_jump,
    trap,
    fault_under_semaphore,
};
