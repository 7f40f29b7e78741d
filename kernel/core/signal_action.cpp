// What a task does with signals: its actions, its blocked set, its alternate stack, and waiting.

#include "core/scheduler.h"
#include "core/signal.h"
#include "core/syscalls.h"
#include "cpu_board/interrupts.h"
#include "cpu_board/user_access.h"
#include "memory/slab.h"
#include "pending_signals.h"
#include "timekeeping.h"

namespace {

// A pending SIGURG outlives the return to its default action.
constexpr signal_set DROPPED_WHEN_DEFAULT = signal_set::of(SIGCONT, SIGCHLD, SIGWINCH);

// The part of the blocked set that the older calls know of.
constexpr signal_set FIRST_WORD = {~0U};

// Changes the blocked set, but only inside `scope`.
int change_blocked(int how, const signal_set& given, const signal_set& scope)
{
    signal_set blocked = current->blocked;
    // Signals that cannot be blocked are left out in silence; asking for them is no error.
    signal_set blockable = given & ~UNBLOCKABLE_SIGNALS;
    switch (how) {
    case SIG_BLOCK:
        blocked = blocked | blockable;
        break;
    case SIG_UNBLOCK:
        blocked = blocked & ~blockable;
        break;
    case SIG_SETMASK:
        // Bits outside `scope` survive. With FIRST_WORD, an older call replaces the first word and
        // leaves the blocked signals of later words as they were.
        blocked = (blocked & ~scope) | blockable;
        break;
    default:
        return -EINVAL;
    }
    set_blocked_signals(blocked);
    return 0;
}

signal_set held_back_signals()
{
    // Senders in interrupt handlers change the pending set, so both sets are read in one step.
    interrupt_guard masked;
    return current->signal & current->blocked;
}

bool on_alt_stack(address_t stack_pointer)
{
    // One unsigned comparison tests both ends. With base 0x1000 and size 0x2000, 0x2fff gives
    // 0x1fff and is inside, while 0x0fff wraps to a huge value and is outside. A size of 0
    // contains nothing.
    return stack_pointer - current->sas_ss_sp < current->sas_ss_size;
}

int set_alt_stack(signal_stack stack, address_t stack_pointer)
{
    // The stack must not be replaced while the task is running on it.
    if (on_alt_stack(stack_pointer))
        return -EPERM;
    // Disabling stores base 0 and size 0, and size 0 is what change_alt_stack later reports as
    // SS_DISABLE. The minimum size is not asked for here.
    if (stack.flags == SS_DISABLE)
        stack = {};
    else if (stack.flags != 0)
        return -EINVAL;
    else if (stack.size < MIN_SIGNAL_STACK)
        return -ENOMEM;

    current->sas_ss_sp = stack.base;
    current->sas_ss_size = stack.size;
    return 0;
}

// Returns one of the wanted signals, -EAGAIN after the timeout, or -EINTR for another signal.
int await_signal(const signal_set& wanted, long timeout, signal_info& info)
{
    interrupt_guard masked;
    // dequeue_signal takes the set to leave alone, hence the complement. A signal that is already
    // pending is returned without sleeping.
    int signal = dequeue_signal(~wanted, &info);
    if (!signal && timeout) {
        // While this is set, `ignores` in signal_send.cpp keeps a harmless signal that its default
        // action would otherwise drop before the waiter could see it.
        current->awaited = wanted;
        signal_set blocked = set_blocked_signals(current->blocked & ~wanted);
        // The state is set while interrupts are still masked. A signal sent after the first
        // dequeue therefore finds an interruptible task to wake, and the wake-up is not lost.
        set_current_state(task_state::interruptible);
        timeout = schedule_timeout(timeout);

        // The second dequeue and the restoring of the blocked and awaited sets must again be one
        // step against senders.
        mask_interrupts();
        signal = dequeue_signal(~wanted, &info);
        set_blocked_signals(blocked);
        current->awaited = {};
    }
    if (signal)
        return signal;
    // Time left over means that something else ended the sleep. A timeout of 0 never sleeps and
    // gives -EAGAIN.
    return timeout ? -EINTR : -EAGAIN;
}

} // namespace

signal_handlers* copy_signal_handlers(const signal_handlers& original)
{
    auto* copy = kmalloc_new<signal_handlers>(ALLOC_KERNEL, original);
    // The copy took over the original's count of users, but it has a single owner so far. Returns
    // null when memory is short.
    if (copy)
        copy->count = 1;
    return copy;
}

void signal_handlers_put(signal_handlers& handlers)
{
    // The last user frees the table, so a caller must not touch it after giving up its share.
    if (--handlers.count == 0)
        kmalloc_delete(&handlers);
}

void reset_signal_handlers(task_record& task)
{
    for (signal_action& action : task.sig->actions) {
        // An ignored signal stays ignored, while a handler falls back to the default. Flags and
        // mask are cleared in both cases. The table is changed in place, so all tasks that share
        // it are affected.
        if (action.action_handler != SIG_IGN)
            action.action_handler = SIG_DFL;
        action.action_flags = 0;
        action.action_mask = {};
    }
}

int change_signal_action(int signal, const signal_action* wanted, signal_action* old)
{
    // The action of an unblockable signal can be read but not changed.
    if (signal < 1 || signal > SIGNAL_COUNT || (wanted && UNBLOCKABLE_SIGNALS.contains(signal)))
        return -EINVAL;

    // Installing the action and discarding what is pending form one step, so no signal can arrive
    // between them and be judged by the old action.
    interrupt_guard masked;
    signal_action& action = current->sig->action(signal);
    if (old)
        *old = action;
    if (!wanted)
        return 0;

    action = *wanted;
    action.action_mask = action.action_mask & ~UNBLOCKABLE_SIGNALS;
    // A signal left pending from before would otherwise still be delivered, although the new
    // action does nothing with it.
    if (action.action_handler == SIG_IGN ||
        (action.action_handler == SIG_DFL && DROPPED_WHEN_DEFAULT.contains(signal)))
        discard_signal(*current, signal);
    return 0;
}

int change_alt_stack(user_ptr<const signal_stack> wanted, user_ptr<signal_stack> old,
                     address_t stack_pointer)
{
    // Taken before any change, so `old` receives the previous stack even when both pointers name
    // the same memory.
    signal_stack was{.base = current->sas_ss_sp, .size = current->sas_ss_size};
    if (was.size == 0)
        was.flags = SS_DISABLE;
    else if (on_alt_stack(stack_pointer))
        was.flags = SS_ONSTACK;

    if (wanted) {
        signal_stack stack;
        if (int error = user_read_value(stack, wanted))
            return error;
        if (int error = set_alt_stack(stack, stack_pointer))
            return error;
    }
    return old ? user_write_value(was, old) : 0;
}

long sys_sgetmask()
{
    return static_cast<long>(current->blocked.words[0]);
}

long sys_ssetmask(u32 mask)
{
    // The whole set is replaced, so signals beyond the first word become unblocked, unlike with
    // sys_sigprocmask.
    return static_cast<long>(set_blocked_signals(signal_set{mask} & ~UNBLOCKABLE_SIGNALS).words[0]);
}

long sys_sigpending(user_ptr<u32> set)
{
    return user_write_value(held_back_signals().words[0], set);
}

long sys_sigprocmask(int how, user_ptr<const u32> set, user_ptr<u32> old)
{
    u32 was = current->blocked.words[0];
    // Without a new set, `how` is not even checked and the call only reports.
    if (set) {
        signal_set given;
        if (int error = user_read_value(given.words[0], set))
            return error;
        if (int error = change_blocked(how, given, FIRST_WORD))
            return error;
    }
    return old ? user_write_value(was, old) : 0;
}

long sys_rt_sigaction(int signal, user_ptr<const signal_action> action, user_ptr<signal_action> old,
                      size_t set_size)
{
    if (set_size != sizeof(signal_set))
        return -EINVAL;

    signal_action wanted;
    signal_action was;
    if (action && user_read_value(wanted, action))
        return -EFAULT;
    // The action is exchanged through kernel copies because user memory may fault, which must not
    // happen while change_signal_action has interrupts masked. If writing the old action fails
    // afterwards, the new one stays in force.
    if (int error = change_signal_action(signal, action ? &wanted : nullptr, &was))
        return error;
    return old ? user_write_value(was, old) : 0;
}

long sys_rt_sigprocmask(int how, user_ptr<const signal_set> set, user_ptr<signal_set> old,
                        size_t set_size)
{
    if (set_size != sizeof(signal_set))
        return -EINVAL;

    signal_set was = current->blocked;
    if (set) {
        signal_set given;
        if (int error = user_read_value(given, set))
            return error;
        // The scope is every signal, so SIG_SETMASK keeps nothing of the old set.
        if (int error = change_blocked(how, given, ~signal_set{}))
            return error;
    }
    return old ? user_write_value(was, old) : 0;
}

long sys_rt_sigpending(user_ptr<signal_set> set, size_t set_size)
{
    if (set_size != sizeof(signal_set))
        return -EINVAL;
    return user_write_value(held_back_signals(), set);
}

long sys_rt_sigtimedwait(user_ptr<const signal_set> set, user_ptr<signal_info> info,
                         user_ptr<const time_span> timeout, size_t set_size)
{
    if (set_size != sizeof(signal_set))
        return -EINVAL;
    signal_set wanted;
    if (int error = user_read_value(wanted, set))
        return error;

    long ticks = NO_TIMEOUT;
    if (timeout) {
        time_span span;
        if (int error = user_read_value(span, timeout))
            return error;
        ticks = timeout_for(span);
        // A negative tick count is the error for a bad time span, and is passed on.
        if (ticks < 0)
            return ticks;
    }

    signal_info record;
    // Unblockable signals are taken out of the wanted set, so they interrupt the wait instead of
    // being returned by it.
    int signal = await_signal(wanted & ~UNBLOCKABLE_SIGNALS, ticks, record);
    if (signal > 0 && info && user_write_value(record, info))
        return -EFAULT;
    return signal;
}
