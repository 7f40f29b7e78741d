// How much memory there is and what it is used for.
#pragma once

// The pages that were handed to the allocator at boot.
extern unsigned long total_ram_pages;

// In bytes.
struct memory_summary {
    unsigned long total;
    unsigned long free;
    unsigned long shared;
    unsigned long buffers;
};

void si_meminfo(memory_summary& summary);
void show_memory_report();
