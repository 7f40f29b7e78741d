// The lock client's requests: TEST, LOCK with its wait for the server's GRANTED call, UNLOCK and
// CANCEL, each from a `file_lock` of the locking task.
//
// Requests sleep in the locking task. The unlock and cancel callbacks run in `rpciod`; the grant
// matching runs in the lock daemon. The list of waiters is changed only in task context on one
// processor.

#include "abi/errno.h"
#include "core/identity.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "core/task.h"
#include "core/timer.h"
#include "debug.h"
#include "lib/format.h"
#include "lib/string.h"
#include "netfs/lockd/lockd.h"
#include "netfs/rpc/clnt.h"

namespace {

constexpr u32 GRANT_WAIT_TICKS = 30 * HZ;
constexpr u32 CANCEL_RETRY_TICKS = 30 * HZ;

// A task waiting for the server to call GRANTED for its lock.
struct nlm_grant_waiter {
    list_link link = {};
    wait_head wait;
    nlm_peer_host* host = nullptr;
    const file_lock* lock = nullptr;
    be32 status; // blocked while it waits
};

constinit list<nlm_grant_waiter, &nlm_grant_waiter::link> grant_waiters;

u32 cookie_counter;

void send_cancel(nlm_peer_host& host, const nlm_file_handle& handle, const lock_terms& lock);

bool task_killed(const rpc_call_task& task)
{
    return task.flags & rpc_task_flag::killed;
}

int nlmclnt_test(nlm_call& call, file_lock& lock)
{
    if (int status = nlmclnt_call_sync(call, nlm_procedure::test))
        return status;
    if (call.res.status == nlm_granted) {
        lock.type = F_UNLCK;
        return 0;
    }
    if (call.res.status == nlm_lck_denied) {
        nlm_take_range(lock, call.res.lock.lock);
        return 0;
    }
    return nlm_status_to_errno(call.res.status);
}

// Sleeps until the server grants the lock or the wait runs out; then the caller asks again.
int wait_for_grant(nlm_call& call, const nlm_file_handle& handle, const file_lock& lock)
{
    nlm_peer_host& host = *call.host;
    nlm_grant_waiter waiting;
    waiting.host = &host;
    waiting.lock = &lock;
    waiting.status = nlm_lck_blocked;
    grant_waiters.push_back(waiting);
    u32 generation = host.generation;
    {
        waiter queued{waiting.wait};
        set_current_state(task_state::uninterruptible);
        if (waiting.status == nlm_lck_blocked)
            schedule_timeout(GRANT_WAIT_TICKS);
        set_current_state(task_state::running);
    }
    waiting.link.unlink();

    if (signal_pending()) {
        // After a reboot the server has forgotten the request: there is nothing to cancel.
        if (host.generation == generation)
            send_cancel(host, handle, lock);
        return -ERESTARTSYS;
    }
    call.res.status = waiting.status;
    return 0;
}

int nlmclnt_lock(nlm_call& call, const nlm_file_handle& handle, file_lock& lock)
{
    nlm_peer_host& host = *call.host;
    if (!(host.flags & nlm_host_flag::monitored) && nsm_monitor(host) < 0) {
        printk("<5>lockd: failed to monitor %s\n", host.name);
        return -ENOLCK;
    }
    for (;;) {
        if (int status = nlmclnt_call_sync(call, nlm_procedure::lock)) {
            // A signal cut the call short: the server may have queued the request, and would
            // grant it to nobody.
            if (status == -EINTR && call.args.block && (call.flags & nlm_call_flag::unanswered))
                send_cancel(host, handle, lock);
            return status;
        }
        if (call.res.status != nlm_lck_blocked)
            break;
        if (int status = wait_for_grant(call, handle, lock))
            return status;
    }
    if (call.res.status == nlm_granted) {
        lock.manager_data[nlm_lock_data::generation] = host.generation;
        lock.manager_data[nlm_lock_data::flags] |= nlm_lock_data::granted;
    }
    return nlm_status_to_errno(call.res.status);
}

void unlock_callback(rpc_call_task& task)
{
    auto& call = *static_cast<nlm_call*>(task.callback_data);
    if (!task_killed(task)) {
        if (task.status < 0) {
            // An unlock is repeated until the server answers it.
            nlm_rebind_host(*call.host);
            rpc_restart_call(task);
            return;
        }
        if (call.res.status == nlm_lck_denied_grace_period) {
            // As a synchronous unlock does: the server holds the lock until it takes the unlock.
            rpc_restart_call(task);
            rpc_delay(task, NLM_GRACE_RETRY_TICKS);
            return;
        }
        if (call.res.status != nlm_granted)
            printk("lockd: unexpected unlock status: %d\n",
                   static_cast<int>(call.res.status.host()));
    }
    nlm_end_async_call(task, call);
}

// The unlock goes to the server whether or not the host is still watched: a restart notice
// unwatches it, and the server would keep the lock otherwise.
int nlmclnt_unlock(nlm_call& call, file_lock& lock)
{
    lock.manager_data[nlm_lock_data::flags] &= ~nlm_lock_data::granted;
    if (call.flags & nlm_call_flag::async)
        return nlm_call_async(call, nlm_procedure::unlock, unlock_callback);

    if (int status = nlmclnt_call_sync(call, nlm_procedure::unlock))
        return status;
    if (call.res.status == nlm_granted)
        return 0;
    if (call.res.status != nlm_lck_denied_nolocks)
        printk("lockd: unexpected unlock status: %d\n", static_cast<int>(call.res.status.host()));
    return -ENOLCK;
}

void cancel_callback(rpc_call_task& task)
{
    auto& call = *static_cast<nlm_call*>(task.callback_data);
    if (!task_killed(task)) {
        bool retry = task.status < 0;
        if (retry) {
            if (nlm_tracing(nlm_debug_bit::client))
                printk("lockd: CANCEL call error %d, retrying.\n", task.status);
        } else if (call.res.status == nlm_lck_denied_nolocks) {
            if (nlm_tracing(nlm_debug_bit::client))
                printk("lockd: CANCEL failed (server has no locks)\n");
            retry = true;
        } else if (call.res.status != nlm_granted &&
                   call.res.status != nlm_lck_denied_grace_period) {
            printk("<5>lockd: weird return %d for CANCEL call\n",
                   static_cast<int>(call.res.status.host()));
        }
        if (retry) {
            nlm_rebind_host(*call.host);
            rpc_restart_call(task);
            rpc_delay(task, CANCEL_RETRY_TICKS);
            return;
        }
    }
    nlm_end_async_call(task, call);
}

// Sends `procedure` for the lock of `owner` without waiting for the answer, with every signal held
// off so that even a killed task gets its call record.
int send_without_waiting(nlm_peer_host& host, const nlm_file_handle& handle, const lock_terms& lock,
                         pid_t owner, u32 procedure, rpc_action callback)
{
    signal_set saved = set_blocked_signals(~signal_set{});
    nlm_call* call = nlmclnt_alloc_call();
    int status = -ENOMEM;
    if (call) {
        nlmclnt_setlockargs(*call, host, handle, lock, owner);
        call->args.block = procedure == nlm_procedure::cancel;
        status = nlm_call_async(*call, procedure, callback);
        if (status < 0)
            nlmclnt_free_call(*call);
    }
    set_blocked_signals(saved);
    return status;
}

void send_cancel(nlm_peer_host& host, const nlm_file_handle& handle, const lock_terms& lock)
{
    int status = send_without_waiting(host, handle, lock, current->pid, nlm_procedure::cancel,
                                      cancel_callback);
    if (status < 0)
        printk("<5>lockd: CANCEL call failed (errno %d)\n", -status);
}

int carry_out(nlm_call& call, const nlm_file_handle& handle, int command, file_lock& lock)
{
    switch (command) {
    case nlm_command::get_lock:
        return nlmclnt_test(call, lock);
    case nlm_command::set_lock:
    case nlm_command::set_lock_wait:
        if (lock.type == F_UNLCK)
            return nlmclnt_unlock(call, lock);
        call.args.block = command == nlm_command::set_lock_wait;
        return nlmclnt_lock(call, handle, lock);
    default:
        return -EINVAL;
    }
}

} // namespace

void nlmclnt_setlockargs(nlm_call& call, nlm_peer_host& host, const nlm_file_handle& handle,
                         const lock_terms& lock, pid_t owner_pid)
{
    call.host = &host;
    u32 cookie = ++cookie_counter;
    call.args.cookie = {};
    memcpy(call.args.cookie.data, &cookie, sizeof cookie);
    call.args.cookie.length = sizeof cookie;
    call.args.state = nsm_local_state;

    nlm_lock& wire = call.args.lock;
    wire.handle = handle;
    wire.caller = system_utsname.node_name;
    wire.caller_length = static_cast<u32>(strlen(wire.caller));
    bounded_writer owner{call.owner};
    owner.print("%d@%s", static_cast<int>(owner_pid), system_utsname.node_name);
    wire.owner = {.len = static_cast<u32>(strlen(call.owner)),
                  .data = reinterpret_cast<u8*>(call.owner)};
    wire.svid = lock.pid;
    wire.lock = nlm_range_of(lock);
}

void nlmclnt_give_back(nlm_peer_host& host, const nlm_file_handle& handle, const lock_terms& lock)
{
    int status =
        send_without_waiting(host, handle, lock, lock.pid, nlm_procedure::unlock, unlock_callback);
    if (status < 0)
        printk("<4>lockd: failed to give back lock for pid %d (errno %d)\n", lock.pid, -status);
}

int nlmclnt_request(nlm_peer_host& host, const nlm_file_handle& handle, int command,
                    file_lock& lock)
{
    bool setting = command == nlm_command::set_lock || command == nlm_command::set_lock_wait;
    bool unlock = setting && lock.type == F_UNLCK;
    bool exiting_unlock = unlock && (current->flags & task_flag::exiting);

    signal_set saved = current->blocked;
    nlm_call own_call;
    nlm_call* call = &own_call;
    if (exiting_unlock) {
        set_blocked_signals(~signal_set{});
        call = nlmclnt_alloc_call();
        if (!call) {
            set_blocked_signals(saved);
            return -ENOMEM;
        }
    }
    nlmclnt_setlockargs(*call, host, handle, lock, current->pid);
    int status = carry_out(*call, handle, command, lock);
    if (status < 0 && call != &own_call)
        nlmclnt_free_call(*call);
    set_blocked_signals(saved);
    if (nlm_tracing(nlm_debug_bit::client))
        printk("lockd: clnt proc returns %d\n", status);
    return status;
}

be32 nlmclnt_match_grant(const nlm_lock& lock)
{
    for (nlm_grant_waiter& waiting : grant_waiters) {
        const file_lock& wanted = *waiting.lock;
        if (wanted.pid != lock.svid || wanted.start != lock.lock.start ||
            wanted.end != lock.lock.end)
            continue;
        if (wanted.type != lock.lock.type && lock.lock.type != F_UNLCK)
            continue;
        waiting.status = nlm_granted;
        wake_sleepers(waiting.wait);
        return nlm_granted;
    }
    return nlm_lck_denied;
}

void nlmclnt_end_grant_waits(const nlm_peer_host& host)
{
    for (nlm_grant_waiter& waiting : grant_waiters) {
        if (waiting.host != &host)
            continue;
        waiting.status = nlm_lck_denied_grace_period;
        wake_sleepers(waiting.wait);
    }
}
