// What waits for the end of an exception: bottom halves, another task's turn, and signals.
//
// The entry code calls these with interrupts masked and gets them back masked, so that no work can
// arrive unseen before the registers are restored.

#include "core/bottom_half.h"
#include "core/scheduler.h"
#include "signal_delivery.h"

namespace {

[[gnu::noinline]] void give_way()
{
    do {
        schedule();
        mask_interrupts();
    } while (current->need_resched);
}

} // namespace

// Not inside a handler or another bottom half, nor inside code that has masked interrupts.
extern "C" void run_due_bottom_halves(const entry_frame& frame)
{
    if (in_interrupt() || !(frame.status & status_bit::interrupts_on))
        return;
    do
        run_bottom_halves();
    while (bh_active & bh_mask);
}

// One handler is started at most: the next signal waits for its sigreturn.
extern "C" void prepare_user_return(entry_frame& frame)
{
    if (current->need_resched)
        give_way();

    if (current->sigpending) {
        enable_interrupts();
        deliver_signals(current->blocked, frame);
        mask_interrupts();
        if (current->need_resched)
            give_way();
    }

    if (frame.regs[reg::call_error])
        restart_unhandled_call(frame);
}
