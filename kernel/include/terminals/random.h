// The entropy pool. Only `prepare_irq_randomness` may sleep; the rest may be called anywhere.
#pragma once

#include "lib/types.h"

// Each mixes an event and its time into the pool, and credits what was surprising about the time.
void add_keyboard_randomness(u8 scan_code);
void add_mouse_randomness(u32 value);
void add_blkdev_randomness(unsigned major);

// A line counts only once it has been prepared.
void prepare_irq_randomness(unsigned line);
void add_irq_randomness(unsigned line);

// Gives as much as is asked for, whatever the estimate.
void get_random_bytes(void* buffer, size_t count);

u32 secure_tcp_sequence_number(u32 source, u32 destination, u16 source_port, u16 destination_port);
