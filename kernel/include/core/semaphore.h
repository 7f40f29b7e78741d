// Sleeping semaphores, for locks that are held across a sleep. `sem_up` may be called anywhere.
#pragma once

#include "core/wait.h"
#include "cpu_board/interrupts.h"

// A free mutex unless it is given another count.
struct counting_sem {
    int count = 1;  // negative while tasks wait
    int waking = 0; // tokens handed to the waiters and not yet taken
    wait_head wait = {};
    const void* magic = &magic;

    int add(int change)
    {
        check_magic(magic);
        brief_interrupt_guard masked;
        return count += change;
    }
};

// For a semaphore in zeroed or copied memory.
void sem_init(counting_sem& sem, int count);

void __down(counting_sem& sem);
int __down_interruptible(counting_sem& sem);
int __down_killable(counting_sem& sem);
int __down_trylock(counting_sem& sem);
void __up(counting_sem& sem);

inline void sem_down(counting_sem& sem)
{
    if (sem.add(-1) < 0)
        __down(sem);
}

// Returns 0, or -EINTR without the semaphore.
[[nodiscard]] inline int sem_down_interruptible(counting_sem& sem)
{
    return sem.add(-1) < 0 ? __down_interruptible(sem) : 0;
}

// Sleeps as `sem_down` does, but returns -EINTR without the semaphore once SIGKILL is pending. Only
// a sender that knows of the sleep wakes it for that.
[[nodiscard]] inline int sem_down_killable(counting_sem& sem)
{
    return sem.add(-1) < 0 ? __down_killable(sem) : 0;
}

// Returns 0, or 1 without the semaphore.
[[nodiscard]] inline int sem_down_trylock(counting_sem& sem)
{
    return sem.add(-1) < 0 ? __down_trylock(sem) : 0;
}

inline void sem_up(counting_sem& sem)
{
    if (sem.add(1) <= 0)
        __up(sem);
}

class [[nodiscard]] semaphore_guard : pinned {
public:
    // Takes over a semaphore that the caller got with one of the forms that can fail.
    struct adopt {};

    explicit semaphore_guard(counting_sem& sem) : sem_(sem) { sem_down(sem_); }
    semaphore_guard(counting_sem& sem, adopt) : sem_(sem) {}
    ~semaphore_guard() { sem_up(sem_); }

private:
    counting_sem& sem_;
};
