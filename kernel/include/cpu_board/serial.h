// The board's serial port, as the terminals "ttyS" and "cua" and as a console.
#pragma once

struct serial_info;

void serial_console_register();
void serial_driver_init();

// Gives a closed line another address, interrupt and flags. Returns the line, or -1.
int register_serial(const serial_info& request);
void unregister_serial(int line);
