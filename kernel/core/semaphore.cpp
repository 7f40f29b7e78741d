// The contended paths of semaphores.
//
// Each release that finds waiters makes exactly one token and wakes them all. Whoever takes the
// token owns the semaphore; the others sleep again.

#include "core/semaphore.h"

#include "core/scheduler.h"

namespace {

// Interrupts are masked.
bool take_token(counting_sem& sem)
{
    if (sem.waking <= 0)
        return false;
    --sem.waking;
    return true;
}

// One step, so that no release can make a token for a waiter that is already leaving.
bool take_token_or_withdraw(counting_sem& sem)
{
    interrupt_guard masked;
    if (take_token(sem))
        return true;
    ++sem.count;
    return false;
}

bool try_token(counting_sem& sem)
{
    interrupt_guard masked;
    return take_token(sem);
}

} // namespace

void sem_init(counting_sem& sem, int count)
{
    sem.count = count;
    sem.waking = 0;
    wait_head_init(sem.wait);
    sem.wait.creator = __builtin_return_address(0);
    sem.magic = &sem.magic;
}

void __up(counting_sem& sem)
{
    interrupt_guard masked;
    ++sem.waking;
    wake_sleepers(sem.wait);
}

void __down(counting_sem& sem)
{
    wait_until(sem.wait, [&] { return try_token(sem); });
}

int __down_interruptible(counting_sem& sem)
{
    if (wait_until_interruptible(sem.wait, [&] { return try_token(sem); }) == 0)
        return 0;
    return take_token_or_withdraw(sem) ? 0 : -EINTR;
}

int __down_killable(counting_sem& sem)
{
    bool taken = false;
    wait_until(sem.wait,
               [&] { return (taken = try_token(sem)) || current->signal.contains(SIGKILL); });
    return taken || take_token_or_withdraw(sem) ? 0 : -EINTR;
}

int __down_trylock(counting_sem& sem)
{
    return take_token_or_withdraw(sem) ? 0 : 1;
}
