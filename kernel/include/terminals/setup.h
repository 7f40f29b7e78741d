// What start-up calls of the terminals and the character devices.
#pragma once

// Installs the standard line discipline and registers the serial console. Allocates nothing.
void early_tty_setup();

// Registers the memory, random, terminal and misc devices.
void char_devices_setup();

// Returns at once if the preferred console cannot wait for a key.
void wait_for_console_key();
