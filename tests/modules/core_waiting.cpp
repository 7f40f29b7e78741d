// Wait queues and semaphores, with kernel threads as the sleepers.

#include "core/module.h"
#include "core/process.h"
#include "core/semaphore.h"
#include "core/signal.h"
#include "cpu_board/thread.h"
#include "support/kernel_trail.h"

namespace {

// Checks whom a wake-up, a signal or a release reaches, and what the sleeping calls return. A case
// starts kernel threads that block on the shared queue or semaphore, acts on them, and lets them
// settle before it reads the letters they marked. The queue serves several cases in turn, so each
// has to leave it without sleepers for the next.
constinit wait_head queue;
constinit counting_sem mutex;

void settle()
{
    sleep_ticks(2);
}

pid_t start(int (*body)(void*), const char* letter)
{
    pid_t pid = kernel_thread(body, mark(letter), CLONE_KERNEL);
    // Gives the new thread time to block, so threads started one after another also queue up in
    // that order.
    settle();
    return pid;
}

template <int State>
int sleep_once(void* letter)
{
    // Joining the queue and setting the state both come before schedule. A wake-up that arrives in
    // between sets the task running again, and is not lost.
    waiter queued{queue};
    set_current_state(State);
    schedule();
    note_mark(letter);
    return 0;
}

int take_mutex(void* letter)
{
    sem_down(mutex);
    note_mark(letter);
    return 0;
}

int take_mutex_or_give_up(void* letter)
{
    // A '!' stands for a wait that a signal cut short, without the semaphore being taken.
    if (sem_down_interruptible(mutex) == -EINTR)
        events.note('!');
    else
        note_mark(letter);
    return 0;
}

std::string_view after_settling()
{
    settle();
    return events.marks();
}

void a_wake_up_goes_by_state_and_stops_at_an_exclusive_sleeper()
{
    constexpr int exclusive = task_state::interruptible | task_state::exclusive;
    start(sleep_once<exclusive>, "x");
    start(sleep_once<exclusive>, "y");
    start(sleep_once<task_state::uninterruptible>, "u");
    start(sleep_once<task_state::interruptible>, "i");

    // A wake-up on no queue at all must simply do nothing.
    __wake_up(nullptr, task_state::interruptible);
    wake_interruptible_sleepers(queue);
    std::string_view woken = after_settling();
    // One call wakes the plain sleeper and a single exclusive one, the newer 'y'. Which of the two
    // then runs first is left open. 'x' needs a second call, and 'u' one that includes
    // uninterruptible sleepers.
    CHECK(woken == "iy" || woken == "yi");
    wake_interruptible_sleepers(queue);
    CHECK_EQ(after_settling(), "x");
    wake_sleepers(queue);
    CHECK_EQ(after_settling(), "u");
    CHECK(!queue.has_sleepers());
}

void a_signal_wakes_only_an_interruptible_sleeper()
{
    kill_proc(start(sleep_once<task_state::interruptible | task_state::exclusive>, "i"), SIGTERM,
              sent_by::kernel);
    CHECK_EQ(after_settling(), "i");
    kill_proc(start(sleep_once<task_state::uninterruptible>, "u"), SIGKILL, sent_by::kernel);
    // Even SIGKILL leaves an uninterruptible sleeper where it is, until the wake-up below.
    CHECK_EQ(after_settling(), "");
    wake_sleepers(queue);
    CHECK_EQ(after_settling(), "u");
}

void timed_sleeps_tell_what_was_left()
{
    u32 start = jiffies;
    CHECK_EQ(sleep_on_timeout(queue, 3), 0);
    CHECK_EQ(jiffies - start, 3);

    timer_entry waker{.expires = jiffies + 4, .function = [](void*) { wake_sleepers(queue); }};
    add_timer(waker);
    // Woken after 4 of 10 ticks, so 6 are left. A sleep that runs its full time returns 0, as
    // above.
    CHECK_EQ(interruptible_sleep_on_timeout(queue, 10), 6);
    CHECK(!queue.has_sleepers());

    set_current_state(task_state::uninterruptible);
    // A negative timeout is turned down at once, but the state must go back to running, or the
    // task would drop out at its next schedule.
    CHECK_EQ(schedule_timeout(-1), 0);
    CHECK_EQ(current->state, task_state::running);
}

void each_release_lets_one_waiter_through()
{
    CHECK_EQ(sem_down_trylock(mutex), 0);
    // A failed try returns 1 and must undo its own decrement, so the count stays 0.
    CHECK_EQ(sem_down_trylock(mutex), 1);
    CHECK_EQ(mutex.count, 0);

    start(take_mutex, "m");
    start(take_mutex_or_give_up, "m");
    kill_proc(start(take_mutex_or_give_up, "s"), SIGTERM, sent_by::kernel);
    CHECK_EQ(after_settling(), "!");
    // Three waiters took the count from 0 to -3, and the one that gave up added its share back.
    CHECK_EQ(mutex.count, -2);

    // Two releases let one waiter each through, and the third finds none. The count goes from -2
    // to -1, 0 and 1, which is free again.
    for (std::string_view expected : {"m", "m", ""}) {
        sem_up(mutex);
        CHECK_EQ(after_settling(), expected);
    }
    CHECK_EQ(mutex.count, 1);
    CHECK_EQ(mutex.waking, 0);
}

} // namespace

int init_module()
{
    a_wake_up_goes_by_state_and_stops_at_an_exclusive_sleeper();
    a_signal_wakes_only_an_interruptible_sleeper();
    timed_sleeps_tell_what_was_left();
    each_release_lets_one_waiter_through();
    return 0;
}
