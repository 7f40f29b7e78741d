// Giving up, on the whole system or on the current task. Everything here is a best effort.

#include "core/bottom_half.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/delay.h"
#include "core/notifier.h"
#include "core/printk.h"
#include "core/task.h"
#include "cpu_board/machine.h"
#include "lib/format.h"
#include "vfs/buffer_flush.h"

int panic_timeout;
constinit notifier_chain panic_notifiers;

namespace {

constexpr size_t LONGEST_PANIC_MESSAGE = 1023;

char panic_buffer[LONGEST_PANIC_MESSAGE + 1];

// Writing back sleeps, which only a proper task can do.
void save_dirty_buffers()
{
    if (current == &boot_task())
        printk("<0>In swapper task - not syncing\n");
    else if (in_interrupt())
        printk("<0>In interrupt handler - not syncing\n");
    else
        fsync_dev(NO_DEVICE);
}

} // namespace

void panic(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    bounded_writer{panic_buffer}.vprint(format, arguments);
    va_end(arguments);
    printk("<0>Kernel panic: %s\n", panic_buffer);

    save_dirty_buffers();
    unblank_consoles();
    notifier_run(panic_notifiers, 0, nullptr);

    if (panic_timeout > 0) {
        printk("<0>Rebooting in %d seconds..", panic_timeout);
        for (int second = 0; second < panic_timeout; ++second)
            delay_milliseconds(MILLISECONDS_PER_SECOND);
        machine_restart();
    }
    enable_interrupts();
    for (;;) {
    }
}

void bug(const char* file, int line)
{
    printk("kernel BUG at %s:%d!\n", file, line);
    force_oops();
}
