// The interrupt lines: the processor's eight inputs, and the two levels of the interrupt unit,
// which reaches the processor on the cascade input.
//
// The handler chains and the masks change only with interrupts masked.

#include "../cpu/processor.h"
#include "abi/errno.h"
#include "board.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/statistics.h"
#include "cpu_board/io.h"
#include "cpu_board/irq.h"
#include "lib/compiler.h"
#include "lib/format.h"
#include "memory/slab.h"
#include "terminals/random.h"

extern "C" void interrupt_entry();

// Interrupts for which no enabled source could be found.
u32 spurious_irq_count;

namespace {

constexpr unsigned INPUT_SHIFT = 8; // of the processor's inputs, in both Status and Cause
constexpr unsigned NO_LINE = IRQ_COUNT;

struct icu_level {
    unsigned first_line;
    device_register<u16> status;
    device_register<u16> mask;
};

namespace icu {
constexpr icu_level level1{.first_line = 8, .status = {0x0b000080}, .mask = {0x0b00008c}};
constexpr icu_level level2{.first_line = 24, .status = {0x0b000200}, .mask = {0x0b000206}};

// The tick has a processor input of its own, but this bit of level 1 gates it.
constexpr u16 timer_gate = 1U << 2;

// What each on-chip unit may pass on to its line.
constexpr device_register<u16> unit_masks[] = {{0x0b00008e}, {0x0b000090}, {0x0b000092},
                                               {0x0b000094}, {0x0b000096}, {0x0b000208},
                                               {0x0b00020a}};
} // namespace icu

irq_handler_link* irq_action[IRQ_COUNT];
constinit irq_handler_link cascade_action{.flags = irq_flag::fast, .name = "cascade"};

// Interrupts are masked.
[[gnu::always_inline]] inline void switch_line(unsigned line, bool on)
{
    auto switch_bit = [on](device_register<u16> mask, u16 bit) {
        on ? mask.set(bit) : mask.clear(bit);
    };

    if (line >= icu::level2.first_line) {
        switch_bit(icu::level2.mask, 1U << (line - icu::level2.first_line));
    } else if (line >= icu::level1.first_line) {
        switch_bit(icu::level1.mask, 1U << (line - icu::level1.first_line));
    } else {
        u32 bit = 1U << INPUT_SHIFT << line;
        write_status(on ? read_status() | bit : read_status() & ~bit);
        if (line == irq_line::timer)
            switch_bit(icu::level1.mask, icu::timer_gate);
        cp0_hazard();
    }
}

// The lowest bit wins.
unsigned pending_line(const icu_level& level, u16 ignored)
{
    unsigned pending = level.status.read() & level.mask.read() & ~ignored;
    if (!pending)
        return NO_LINE;

    unsigned line = level.first_line;
    for (; !(pending & 0xf); pending >>= 4)
        line += 4;
    for (; !(pending & 1); pending >>= 1)
        ++line;
    return line;
}

// Level 1 comes before level 2.
unsigned pending_unit_line()
{
    // A tick that has come up meanwhile shows here too, and will be taken on its own input.
    unsigned line = pending_line(icu::level1, icu::timer_gate);
    return line != NO_LINE ? line : pending_line(icu::level2, 0);
}

// The highest input wins.
unsigned pending_line(unsigned inputs)
{
    if (!inputs)
        return NO_LINE;

    unsigned line = 0;
    for (unsigned half = 4; half != 0; half /= 2)
        if (inputs >> (line + half))
            line += half;
    return line == irq_line::cascade ? pending_unit_line() : line;
}

[[gnu::always_inline]] inline void run_handlers(unsigned line, entry_frame& frame)
{
    if (!(irq_action[line]->flags & irq_flag::fast))
        enable_interrupts();

    u32 flags = 0;
    for (irq_handler_link* action = irq_action[line]; action; action = action->next) {
        flags |= action->flags;
        action->handler(line, action->device, frame);
    }
    if (flags & irq_flag::entropy)
        add_irq_randomness(line);
    mask_interrupts();
}

// A line that nobody serves stays masked, since nobody would acknowledge it either.
[[gnu::always_inline]] inline void irq_service(unsigned line, entry_frame& frame)
{
    ++local_irq_count;
    ++kstat.interrupts[line];
    switch_line(line, false);
    if (irq_action[line]) {
        run_handlers(line, frame);
        switch_line(line, true);
    }
    --local_irq_count;
}

[[gnu::noinline]] void serve_inputs(unsigned inputs, entry_frame& frame)
{
    unsigned line = pending_line(inputs);
    if (line == NO_LINE)
        ++spurious_irq_count;
    else
        irq_service(line, frame);
}

bool can_share(const irq_handler_link& first, const irq_handler_link& second)
{
    return (first.flags & second.flags & irq_flag::shared) &&
           !((first.flags ^ second.flags) & irq_flag::fast);
}

// Returns what it took off the line, if anything.
irq_handler_link* detach_action(unsigned line, void* device)
{
    interrupt_guard masked;
    for (irq_handler_link** link = &irq_action[line]; *link; link = &(*link)->next) {
        if ((*link)->device != device)
            continue;

        irq_handler_link* action = std::exchange(*link, (*link)->next);
        if (!irq_action[line])
            disable_irq(line);
        return action;
    }
    return nullptr;
}

} // namespace

extern "C" void board_irq_dispatch(entry_frame& frame)
{
    // The tick, when it comes alone, is by far the commonest case, and gets its own copy of the
    // code.
    unsigned inputs = (frame.cause & frame.status & status_bit::interrupt_mask) >> INPUT_SHIFT;
    if (inputs == 1U << irq_line::timer)
        irq_service(irq_line::timer, frame);
    else
        serve_inputs(inputs, frame);
}

void enable_irq(unsigned line)
{
    interrupt_guard masked;
    switch_line(line, true);
}

void disable_irq(unsigned line)
{
    interrupt_guard masked;
    switch_line(line, false);
}

int irq_attach_action(unsigned line, irq_handler_link& action)
{
    // This may sleep, so it comes before the look at the chain.
    if (action.flags & irq_flag::entropy)
        prepare_irq_randomness(line);

    interrupt_guard masked;
    irq_handler_link* last = irq_action[line];
    if (!last) {
        irq_action[line] = &action;
        enable_irq(line);
        return 0;
    }

    if (!can_share(*last, action))
        return -EBUSY;
    while (last->next)
        last = last->next;
    last->next = &action;
    return 0;
}

int request_irq(unsigned line, irq_handler handler, u32 flags, const char* name, void* device)
{
    if (line >= IRQ_COUNT || !handler)
        return -EINVAL;

    owned<irq_handler_link> action =
        make_owned<irq_handler_link>(ALLOC_KERNEL, handler, flags, name, device);
    if (!action)
        return -ENOMEM;
    action->allocated = true;

    if (int error = irq_attach_action(line, *action))
        return error;
    action.release();
    return 0;
}

void free_irq(unsigned line, void* device)
{
    if (line >= IRQ_COUNT) {
        printk("Error - trying to free invalid IRQ %d\n", line);
        return;
    }
    if (irq_handler_link* action = detach_action(line, device); action && action->allocated)
        kmalloc_delete(action);
}

unsigned long probe_irq_on()
{
    printk("Warning: IRQ probling not implemented (probe_irq_on)\n");
    return 0;
}

int probe_irq_off(unsigned long)
{
    printk("Warning: IRQ probling not implemented (probe_irq_off)\n");
    return 0;
}

void list_interrupts(bounded_writer& out)
{
    for (unsigned line = 0; line < IRQ_COUNT; ++line) {
        const irq_handler_link* action = irq_action[line];
        if (!action)
            continue;

        bool fast = action->flags & irq_flag::fast;
        out.print("%2d: %8d %c %s", line, kstat.interrupts[line], fast ? '+' : ' ', action->name);
        while ((action = action->next))
            out.print(",%s %s", fast ? " +" : "", action->name);
        out.put('\n');
    }
}

BOOT_CODE void board_irq_init()
{
    install_exception_handler(exception_code::interrupt, interrupt_entry);

    icu::level1.mask.write(0);
    icu::level2.mask.write(0);
    for (device_register<u16> mask : icu::unit_masks)
        mask.write(0);
    irq_attach_action(irq_line::cascade, cascade_action);
}
