// Wait queues.
//
// An entry is on a queue only for the length of one sleep and normally lives on the sleeper's
// stack. Interrupt handlers wake queues, so the lists are only touched with interrupts masked.

#include "core/wait.h"

#include "core/printk.h"
#include "core/scheduler.h"
#include "cpu_board/interrupts.h"
#include "run_queue.h"

namespace {

[[noreturn, gnu::cold]] void wait_queue_bug()
{
    printk("wq bug, forcing oops.\n");
    force_oops();
}

[[noreturn, gnu::cold]] void bad_head(const wait_head& head)
{
    // The magic field holds its own address, so a head that was copied bytewise or never set up
    // fails this test: a copy still carries the address inside the original.
    if (head.magic != &head.magic)
        printk("bad magic %lx (should be %lx, creator %lx), ", address_of(head.magic),
               address_of(&head.magic), address_of(head.creator));
    wait_queue_bug();
}

void check_head(const wait_head& head)
{
    if (head.magic != &head.magic || !head.entries.initialised())
        bad_head(head);
}

// Interrupts stay masked into the scheduler, so a caller that masked them before it tested its
// condition cannot miss the wake-up.
[[gnu::always_inline]] inline long sleep_once(wait_head& head, int state, long ticks)
{
    // The entry must name a task, because `__wake_up` follows `entry.task` without checking it.
    if (!current)
        wait_queue_bug();

    wait_entry entry{.task = current};
    interrupt_guard masked;
    check_head(head);
    head.entries.push_front(entry);
    // Queueing the entry and changing the state both happen with interrupts masked, so no
    // interrupt handler can find one done without the other.
    set_current_state(state);
    if (ticks == NO_TIMEOUT) {
        schedule_masked();
    } else {
        // A negative `ticks` does not sleep: `schedule_timeout` sets the task running again and
        // returns 0, and the entry is still taken off below.
        ticks = schedule_timeout(ticks);
        // The timed path may come back with interrupts enabled, while the unlinking below needs
        // them masked.
        mask_interrupts();
    }
    check_magic(entry.magic);
    // The entry lies in this stack frame, so it has to leave the list before the function returns.
    entry.link.unlink();
    return ticks;
}

} // namespace

// Taken by reference, since the address of the field itself is the value it should hold.
void bad_wait_magic(const void* const& magic)
{
    printk("bad magic %lx (should be %lx), ", address_of(magic), address_of(&magic));
    wait_queue_bug();
}

void wait_head_init(wait_head& head)
{
    head.entries.reset();
    head.magic = &head.magic;
    head.creator = __builtin_return_address(0);
}

void wait_queue_add(wait_head& head, wait_entry& entry)
{
    interrupt_guard masked;
    check_head(head);
    check_magic(entry.magic);
    head.entries.push_front(entry);
}

void wait_queue_remove(wait_head& head, wait_entry& entry)
{
    interrupt_guard masked;
    check_head(head);
    check_magic(entry.magic);
    entry.link.unlink();
}

void __wake_up(wait_head* head, int states)
{
    if (!head)
        return;

    brief_interrupt_guard masked;
    check_head(*head);
    for (wait_entry& entry : head->entries) {
        check_magic(entry.magic);
        // Read before `make_runnable`, which may change it; the test for an exclusive sleeper
        // below needs the state the task slept in.
        int state = entry.task->state;
        // A task that is already awake is passed over, and so does not use up the one exclusive
        // wake-up.
        if (!(state & states))
            continue;

        entry.waker = __builtin_return_address(0);
        // The entry stays on the list; the sleeper unlinks it when it runs again.
        make_runnable(*entry.task);
        if (state & task_state::exclusive)
            break;
    }
}

waiter::waiter(wait_head& head) : head_(head), entry_{.task = current}
{
    wait_queue_add(head_, entry_);
}

waiter::~waiter()
{
    // The task may leave its wait loop without having slept, still marked as sleeping, so the
    // state is put back before the entry goes.
    set_current_state(task_state::running);
    wait_queue_remove(head_, entry_);
}

void sleep_on(wait_head& head)
{
    sleep_once(head, task_state::uninterruptible, NO_TIMEOUT);
}

void interruptible_sleep_on(wait_head& head)
{
    sleep_once(head, task_state::interruptible, NO_TIMEOUT);
}

// Returns the ticks that were left, or 0 once the time has run out; NO_TIMEOUT sleeps without a
// timer and comes back unchanged.
long sleep_on_timeout(wait_head& head, long ticks)
{
    return sleep_once(head, task_state::uninterruptible, ticks);
}

long interruptible_sleep_on_timeout(wait_head& head, long ticks)
{
    return sleep_once(head, task_state::interruptible, ticks);
}
