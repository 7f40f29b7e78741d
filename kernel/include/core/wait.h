// Wait queues. Waking is allowed anywhere; sleeping only in a task.
//
// Heads and entries hold their own address as a magic word, so one that was copied, overwritten or
// never constructed stops its first user instead of corrupting the run queue.
#pragma once

#include "lib/compiler.h"
#include "lib/list.h"

struct task_record;

// Values of `task_record::state`.
namespace task_state {
constexpr int running = 0;
constexpr int interruptible = 1;
constexpr int uninterruptible = 2;
constexpr int zombie = 4;
constexpr int stopped = 8;
constexpr int exclusive = 0x20; // added to a sleep: a wake-up goes no further than this task
} // namespace task_state

struct wait_entry {
    task_record* task = nullptr;
    list_link link = {};
    const void* magic = &magic;
    const void* waker = nullptr;
};

struct wait_head {
    list<wait_entry, &wait_entry::link> entries;
    const void* magic = &magic;
    const void* creator = nullptr; // who called `wait_head_init`

    bool has_sleepers() const { return !entries.empty(); }
};

// For a head in zeroed or copied memory. A constructed one needs nothing.
void wait_head_init(wait_head& head);

void wait_queue_add(wait_head& head, wait_entry& entry);
void wait_queue_remove(wait_head& head, wait_entry& entry);

// Wakes the sleepers whose state has a bit of `states`, the newest first. `head` may be null.
void __wake_up(wait_head* head, int states);

// A sound head without sleepers costs no call.
inline void wake_in_states(wait_head& head, int states)
{
    compiler_barrier();
    if (head.has_sleepers() || head.magic != &head.magic)
        __wake_up(&head, states);
}

inline void wake_sleepers(wait_head& head)
{
    wake_in_states(head, task_state::interruptible | task_state::uninterruptible);
}

inline void wake_interruptible_sleepers(wait_head& head)
{
    wake_in_states(head, task_state::interruptible);
}

// Each sleeps once. The timed ones return the ticks that were left.
void sleep_on(wait_head& head);
void interruptible_sleep_on(wait_head& head);
long sleep_on_timeout(wait_head& head, long ticks);
long interruptible_sleep_on_timeout(wait_head& head, long ticks);

// Keeps the current task on a queue for a scope, and leaves it running. No wake-up is lost if the
// state is set before the condition is tested; see `wait_until` in "core/scheduler.h".
class [[nodiscard]] waiter : pinned {
public:
    explicit waiter(wait_head& head);
    ~waiter();

private:
    wait_head& head_;
    wait_entry entry_;
};

// Reports a magic word that is not its own address and ends the current task.
[[noreturn, gnu::cold]] void bad_wait_magic(const void* const& magic);

inline void check_magic(const void* const& magic)
{
    if (magic != &magic)
        bad_wait_magic(magic);
}
