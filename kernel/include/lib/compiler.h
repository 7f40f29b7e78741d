// What the kernel has to tell the compiler and the linker.
#pragma once

// Code and data that only start-up uses. Their pages are freed before the first program runs.
#define BOOT_CODE [[gnu::section(".boot.text"), gnu::cold, gnu::noinline]]
#define BOOT_DATA [[gnu::section(".boot.data")]]

// Keeps memory accesses on their side of this point, for data shared with an interrupt handler.
inline void compiler_barrier()
{
    asm volatile("" ::: "memory");
}
