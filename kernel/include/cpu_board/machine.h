// The processor and the board as a whole: what they are, starting them up and stopping them.
#pragma once

#include "lib/types.h"

class bounded_writer;

// clang-format off
enum class cpu_type : u32 {
    unknown, r2000, r3000, r3000a, r3041, r3051, r3052, r3081, r3081e, r4000pc, r4000sc, r4000mc,
    r4200, r4400pc, r4400sc, r4400mc, r4600, r6000, r6000a, r8000, r10000, r4300, r4650, r4700,
    r5000, r5000a, r4640, nevada, vr41xx
};
// clang-format on

extern cpu_type mips_cputype;
extern int EISA_bus;

// Without the terminator, which `saved_command_line` has within this size.
constexpr size_t COMMAND_LINE_SIZE = 80;
extern char saved_command_line[COMMAND_LINE_SIZE];

struct boot_parameters {
    char* command_line; // may be cut up in place, and outlives start-up
    address_t memory_start;
    address_t memory_end;
};

// The steps of start-up, in their order.
boot_parameters arch_setup();
address_t page_tables_setup(address_t memory_start, address_t memory_end);
void trap_setup();
void init_IRQ();
void board_tick_init();
void check_wait_instruction();
void memory_init_finish(address_t memory_start, address_t memory_end);
void free_boot_memory();

// Bounds within the image: its first instruction, and the end of its code and read-only data.
extern "C" char __text_start[], __text_end[];

void list_cpu_info(bounded_writer& out);

[[noreturn]] void machine_restart();
[[noreturn]] void machine_halt();
[[noreturn]] void machine_power_off();
