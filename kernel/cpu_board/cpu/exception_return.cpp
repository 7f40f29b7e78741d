// What waits for the end of an exception: bottom halves, another task's turn, and signals.

#include "core/bottom_half.h"
#include "core/scheduler.h"
#include "signal_delivery.h"

#include <utility>

namespace {

// Not inside a handler or another bottom half, nor inside code that has masked interrupts.
void run_due_bottom_halves(const entry_frame& frame)
{
    if (in_interrupt() || !(frame.status & status_bit::interrupts_on))
        return;
    while (bh_active & bh_mask)
        run_bottom_halves();
}

} // namespace

// Is entered and returns with interrupts masked, so that no work can arrive unseen before the
// registers are restored. One handler is started at most: the next signal waits for its sigreturn.
extern "C" void do_pending_work(entry_frame& frame)
{
    for (bool signals_seen = false;; mask_interrupts()) {
        run_due_bottom_halves(frame);
        if (!frame.from_user())
            return;

        if (current->need_resched) {
            schedule();
        } else if (current->sigpending && !std::exchange(signals_seen, true)) {
            enable_interrupts();
            deliver_signals(current->blocked, frame);
        } else {
            restart_unhandled_call(frame);
            return;
        }
    }
}
