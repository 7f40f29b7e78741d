// Reporting faults, and recovering from the expected ones.
#pragma once

#include "cpu_board/entry_frame.h"

#include <span>

// A fault at `instruction` continues at `fixup`.
struct fixup_entry {
    address_t instruction;
    address_t fixup;
};

// The linker leaves a table in no order, and the search needs it sorted.
void sort_exception_table(std::span<fixup_entry> table);

// The kernel's own table.
extern "C" fixup_entry __exception_table_start[], __exception_table_end[];

// The fixup in the kernel's table or a module's, or 0.
address_t search_exception_table(address_t instruction);

void print_registers(const entry_frame& frame);

// Prints the fatal-fault report and ends the current task. Returns for a frame from user mode.
void die(const char* message, const entry_frame& frame, u32 error);
