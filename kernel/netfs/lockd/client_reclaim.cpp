// Taking our locks back after a server restarted: the status monitor's notice marks the host, and
// a thread of its own sends LOCK again, with the reclaim flag, for every lock granted before the
// restart. Meanwhile other calls to that server wait.
//
// The notice comes in the lock daemon; the reclaimer sleeps in its own kernel thread. Host flags
// and the file lock table change in tasks only, and the table is searched again after every sleep.

#include "abi/errno.h"
#include "core/printk.h"
#include "core/process.h"
#include "cpu_board/thread.h"
#include "netfs/lockd/daemon.h"
#include "netfs/lockd/lockd.h"
#include "vfs/locks.h"

namespace {

bool needs_reclaim(const file_lock& lock, const nlm_peer_host& host)
{
    return (lock.manager_data[nlm_lock_data::flags] & nlm_lock_data::granted) &&
           lock.manager_data[nlm_lock_data::generation] != host.generation &&
           nlmclnt_lock_at(lock, host);
}

file_lock* next_to_reclaim(const nlm_peer_host& host)
{
    for (file_lock& lock : file_lock_table)
        if (needs_reclaim(lock, host))
            return &lock;
    return nullptr;
}

// The lock may have gone while its reclaim was on the way.
file_lock* still_held(const file_lock* wanted, const lock_terms& terms)
{
    for (file_lock& lock : file_lock_table)
        if (&lock == wanted && lock.file == terms.file && lock.owner == terms.owner &&
            lock.pid == terms.pid && lock.start == terms.start && lock.end == terms.end)
            return &lock;
    return nullptr;
}

void reclaim_lock(nlm_peer_host& host, file_lock& lock)
{
    const lock_terms terms = lock;
    const file_lock* record = &lock;
    const u32 generation = host.generation;

    nlm_call call;
    // The lock is its owner's, not ours: it carries the owner's pid.
    nlmclnt_setlockargs(call, host, nlmclnt_file_handle(lock), lock, terms.pid);
    call.args.reclaim = 1;
    int error = nlmclnt_call_sync(call, nlm_procedure::lock);
    if (!error && call.res.status == nlm_granted) {
        if (file_lock* held = still_held(record, terms)) {
            held->manager_data[nlm_lock_data::generation] = generation;
            held->manager_data[nlm_lock_data::flags] |= nlm_lock_data::granted;
        } else {
            // Its owner's unlock, which does not wait for the reclaim, reached the server first.
            nlmclnt_give_back(host, call.args.lock.handle, terms);
        }
        return;
    }
    printk("<4>lockd: failed to reclaim lock for pid %d (errno %d, status %d)\n", terms.pid, error,
           error ? 0 : static_cast<int>(call.res.status.host()));
}

void end_reclaim(nlm_peer_host& host)
{
    host.flags &= ~nlm_host_flag::reclaiming;
    wake_sleepers(host.grace_wait);
}

int nlmclnt_reclaimer(void* argument)
{
    auto& host = *static_cast<nlm_peer_host*>(argument);
    nlm_become_daemon("lockd-reclaim");
    lockd_up();

    while (file_lock* lock = next_to_reclaim(host)) {
        // The monitor forgets a host that restarted: ask it again, or the next restart would
        // go unheard.
        if (!(host.flags & nlm_host_flag::monitored) && nsm_monitor(host) < 0)
            printk("<5>lockd: failed to monitor %s\n", host.name);
        lock->manager_data[nlm_lock_data::flags] &= ~nlm_lock_data::granted;
        reclaim_lock(host, *lock);
    }

    end_reclaim(host);
    nlmclnt_end_grant_waits(host);
    nlm_host_put(host);
    lockd_down();
    return 0;
}

} // namespace

void nlmclnt_host_rebooted(nlm_peer_host& host, u32 state)
{
    if (host.flags & nlm_host_flag::reclaiming) {
        if (host.monitor_state == state)
            return;
        // A server that reboots twice sets this off: with a line of its own, or the next
        // message's level shows as text.
        printk("<4>lockd: Uh-oh! Interfering reclaims for host %s\n", host.name);
        host.flags &= ~nlm_host_flag::monitored;
        host.monitor_state = state;
        ++host.generation;
        return;
    }
    host.flags |= nlm_host_flag::reclaiming;
    host.flags &= ~nlm_host_flag::monitored;
    host.monitor_state = state;
    ++host.generation;
    nlm_get_host(host);
    if (int error = kernel_thread(nlmclnt_reclaimer, &host, CLONE_KERNEL); error < 0) {
        // No reclaimer: the callers that wait for one must not wait for ever.
        printk("<4>lockd: cannot start the reclaimer for %s (errno %d)\n", host.name, -error);
        end_reclaim(host);
        nlm_host_put(host);
    }
}
