// How much memory there is and what it is used for.
#pragma once

struct system_info;

// Fills in the total, free, shared and buffer memory.
void si_meminfo(system_info& info);

void show_memory_report();
