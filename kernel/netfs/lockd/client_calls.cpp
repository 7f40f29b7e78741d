// How the lock client calls the server: synchronously with retries through the server's grace
// period and its reclaims, or as an asynchronous task with a callback; and the call records that
// outlive their caller.
//
// Synchronous calls sleep in the calling task; asynchronous ones run in `rpciod`.

#include "abi/errno.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "core/timer.h"
#include "debug.h"
#include "netfs/lockd/lockd.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/sched.h"

#include "memory/slab.h"

namespace {

constexpr u32 MEMORY_RETRY_TICKS = 5 * HZ;

// The RPC layer's errors as the lock client reports them.
int map_rpc_error(int status)
{
    switch (status) {
    case -ETIMEDOUT:
    case -ECONNREFUSED:
    case -ENOTCONN:
        return -EAGAIN;
    case -EPROTONOSUPPORT:
        return -EINVAL;
    case -ERESTARTSYS:
        return signal_pending() ? -EINTR : status;
    default:
        return status;
    }
}

bool waits_for_reclaim(const nlm_call& call)
{
    return (call.host->flags & nlm_host_flag::reclaiming) && !call.args.reclaim;
}

} // namespace

int nlmclnt_call_sync(nlm_call& call, u32 procedure)
{
    nlm_peer_host& host = *call.host;
    for (;;) {
        while (waits_for_reclaim(call)) {
            interruptible_sleep_on(host.grace_wait);
            if (signal_pending())
                return -EINTR;
        }

        rpc_client_handle* client = nlm_bind_host(host);
        if (!client)
            return -ENOLCK;
        if (nlm_tracing(nlm_debug_bit::client))
            printk("lockd: call %s to %s\n", nlm_procedure_name(procedure), host.name);
        call.flags |= nlm_call_flag::unanswered;
        int status = rpc_call(*client, procedure, &call.args, &call.res, 0);
        if (status >= 0)
            call.flags &= ~nlm_call_flag::unanswered;
        if (status < 0) {
            status = map_rpc_error(status);
            if (nlm_tracing(nlm_debug_bit::client))
                printk("lockd: rpc_call returned error %d\n", -status);
            if (!call.args.block)
                return status;
            nlm_rebind_host(host);
        } else if (call.res.status == nlm_lck_denied_grace_period) {
            if (call.args.reclaim) {
                printk("<4>lockd: spurious grace period reject?!\n");
                return -ENOLCK;
            }
        } else {
            return 0;
        }

        interruptible_sleep_on_timeout(host.grace_wait, NLM_GRACE_RETRY_TICKS);
        if (signal_pending())
            return -EINTR;
    }
}

int nlm_call_async(nlm_call& call, u32 procedure, rpc_action callback)
{
    rpc_client_handle* client = nlm_bind_host(*call.host);
    if (!client)
        return -ENOLCK;
    // The _RES procedures carry a result as their arguments.
    bool sends_result =
        procedure >= nlm_procedure::test_res && procedure <= nlm_procedure::granted_res;
    void* arguments = sends_result ? static_cast<void*>(&call.res) : &call.args;
    if (nlm_tracing(nlm_debug_bit::client))
        printk("lockd: call %s to %s, not waiting\n", nlm_procedure_name(procedure),
               call.host->name);
    // The callback may end the call, dropping the reference and freeing the record, before
    // the call's start returns: neither is touched after it unless it failed.
    nlm_peer_host& host = *call.host;
    const bool allocated = call.flags & nlm_call_flag::async;
    if (allocated)
        nlm_get_host(host);
    int status = rpc_do_call(*client, procedure, arguments, &call.res, rpc_task_flag::async,
                             callback, &call);
    if (status < 0 && allocated)
        nlm_host_put(host);
    return status;
}

nlm_call* nlmclnt_alloc_call()
{
    for (;;) {
        if (signal_pending())
            return nullptr;
        if (auto* call =
                construct_in<nlm_call>(rpc_allocate(rpc_task_flag::async, sizeof(nlm_call)))) {
            call->flags = nlm_call_flag::async;
            return call;
        }
        printk("nlmclnt_alloc_call: failed, waiting for memory\n");
        set_current_state(task_state::interruptible);
        schedule_timeout(MEMORY_RETRY_TICKS);
    }
}

void nlmclnt_free_call(nlm_call& call)
{
    call.~nlm_call();
    rpc_free(&call);
}

void nlm_end_async_call(rpc_call_task& task, nlm_call& call)
{
    rpc_release_task(task);
    nlm_host_put(*call.host);
    nlmclnt_free_call(call);
}

int nlm_status_to_errno(be32 status)
{
    if (status == nlm_granted)
        return 0;
    if (status == nlm_lck_denied)
        return -EAGAIN;
    if (status == nlm_lck_denied_nolocks || status == nlm_lck_denied_grace_period)
        return -ENOLCK;
    if (status == nlm_lck_blocked)
        printk("<5>lockd: unexpected status NLM_BLOCKED\n");
    else
        printk("<5>lockd: unexpected server status %d\n", static_cast<int>(status.host()));
    return -ENOLCK;
}
