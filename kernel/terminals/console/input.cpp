// Input that the consoles hand to their terminals: keys, and replies to the host.
//
// Both may come from an interrupt. The flip push runs from the console bottom half, not the tick.

#include "console_core.h"

void console_input_store(tty_record& tty, u8 character, tty_input flag)
{
    interrupt_guard masked;
    if (!tty.flip.full())
        tty.flip.store(character, flag);
}

void console_input_push(tty_record& tty)
{
    task_queue_add(tty.flip.task, console_task_queue);
    console_bh_mark();
}
