// What the processor's start-up asks of the board.
#pragma once

#include "lib/types.h"

struct entry_frame;
struct rtc_operations;

constexpr unsigned VR41XX_GROUP = 8;

extern unsigned machine_group;
extern unsigned machine_type; // within the group
const char* machine_group_name();
const char* machine_type_name();

extern const char* board_command_line;
extern address_t memory_top; // the kernel address at which usable RAM ends

// Sets the variables above. No exception vector exists yet.
void board_early_setup();

// Sets the hooks below that this board needs.
void board_setup();

extern void (*init_irq_hook)();
void board_irq_init();

// The time is set up by `board_tick_init`: this hook of other boards only panics here.
extern void (*board_time_init)();

// The board's clock chip, for code that expects one.
extern const rtc_operations* clock_chip;

// They report and hang, unless a board that can recover from bus errors replaces them.
extern void (*fetch_bus_error_hook)(entry_frame& frame);
extern void (*data_bus_error_hook)(entry_frame& frame);
