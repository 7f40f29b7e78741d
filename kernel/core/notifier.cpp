// Notifier chains. They are changed only by tasks, and may be run in any context.

#include "core/notifier.h"

#include "abi/errno.h"
#include "cpu_board/interrupts.h"

// Keeps each chain sorted by falling priority, so that `notifier_run` can call the entries from
// the front until one answers with `NOTIFY_STOP`.
void notifier_register(notifier_chain& chain, notifier_entry& entry)
{
    interrupt_guard masked;
    for (notifier_entry& other : chain) {
        // Only a strictly lower priority is passed over, so equals run in the order they
        // registered.
        if (other.priority < entry.priority) {
            entry.link.link_before(other.link);
            return;
        }
    }
    chain.push_back(entry);
}

int notifier_unregister(notifier_chain& chain, notifier_entry& entry)
{
    interrupt_guard masked;
    for (const notifier_entry& other : chain) {
        if (&other == &entry) {
            entry.link.unlink();
            return 0;
        }
    }
    // The entry was not on this chain, and its link is untouched.
    return -ENOENT;
}

void notifier_run(notifier_chain& chain, int event, void* data)
{
    for (notifier_entry& entry : chain.removable()) {
        if (entry.call(entry, event, data) & NOTIFY_STOP)
            break;
    }
}
