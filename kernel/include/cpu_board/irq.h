// Interrupt lines and their handlers. A line is masked while its handlers run.
#pragma once

#include "lib/types.h"

struct entry_frame;
class bounded_writer;

// Lines 0-7 are the processor's inputs; 8-23 and 24-39 are the interrupt unit's two levels.
constexpr unsigned IRQ_COUNT = 40;

namespace irq_line {
constexpr unsigned cascade = 2;
constexpr unsigned timer = 3;
constexpr unsigned touch_panel = 13;
constexpr unsigned serial = 17;
} // namespace irq_line

namespace irq_flag {
constexpr u32 entropy = 0x00000004; // its timing feeds the entropy pool
constexpr u32 fast = 0x01000000;    // its handlers run with all interrupts masked
constexpr u32 shared = 0x08000000;
} // namespace irq_flag

using irq_handler = void (*)(unsigned line, void* device, entry_frame& frame);

struct irq_handler_link {
    irq_handler handler = nullptr;
    u32 flags = 0;
    const char* name = nullptr;
    void* device = nullptr;
    irq_handler_link* next = nullptr;
    bool allocated = false; // by `request_irq`
};

// Returns 0, -EINVAL, -ENOMEM or -EBUSY. May sleep.
int request_irq(unsigned line, irq_handler handler, u32 flags, const char* name, void* device);
void free_irq(unsigned line, void* device);

// Attaches a record that is never freed. Returns 0 or -EBUSY.
int irq_attach_action(unsigned line, irq_handler_link& action);

// These do not nest.
void enable_irq(unsigned line);
void disable_irq(unsigned line);

// Probing is not provided: both warn and return 0.
unsigned long probe_irq_on();
int probe_irq_off(unsigned long lines);

void list_interrupts(bounded_writer& out);
