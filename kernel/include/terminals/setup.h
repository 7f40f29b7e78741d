// What start-up calls of the terminals and the character devices.
#pragma once

#include "lib/types.h"

// Installs the standard line discipline, starts the virtual console (which may take boot memory)
// and registers the serial console. Returns the boot memory start, advanced past what it took.
address_t early_tty_setup(address_t boot_memory_start, address_t boot_memory_end);

// Registers the memory, random, terminal and misc devices.
void char_devices_setup();

// Returns at once if the preferred console cannot wait for a key.
void wait_for_console_key();
