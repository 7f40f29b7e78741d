// RPC client handles: their making, sharing by the tasks of their calls, and end; and the one
// entry by which a call is made.
//
// A handle's users and flags change in the tasks that use it, without locks; only the signal
// mask is changed with interrupts masked.

#include "abi/errno.h"
#include "core/identity.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "lib/string.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"
#include "netfs/rpc/xprt.h"

#include <algorithm>
#include <new>

namespace {

// All handles share this one queue, so a sleeper can be woken by the end of another handle's use.
// That is why rpc_shutdown_client checks its own users again after each wake-up.
wait_head destroy_wait; // woken when a handle loses its last user

} // namespace

// On success the handle owns the transport, and rpc_destroy_client ends both. On a null return the
// transport still belongs to the caller. The server name is kept as a pointer, so the string must
// outlive the handle.
rpc_client_handle* rpc_create_client(rpc_transport* transport, const char* server_name,
                                     const rpc_program_info& program, u32 version, u32 flavor)
{
    if (rpc_tracing(rpc_trace::call))
        printk("RPC: creating %s client for %s (xprt %p)\n", program.name, server_name,
               static_cast<void*>(transport));
    // The version is an index, and null entries mark versions not spoken. With version_count 3 and
    // only entry 2 filled, 2 passes, 0 and 1 meet null, and 3 is refused before the array is read.
    if (!transport || version >= program.version_count || !program.versions[version])
        return nullptr;
    const rpc_version_info& description = *program.versions[version];

    void* memory = rpc_allocate(0, sizeof(rpc_client_handle));
    if (!memory) {
        printk("RPC: out of memory in rpc_create_client\n");
        return nullptr;
    }
    auto* client = new (memory) rpc_client_handle{};
    client->transport = transport;
    client->procedures = description.procedures;
    client->procedure_count = description.procedure_count;
    client->server_name = server_name;
    client->program_name = program.name;
    client->stats = program.stats;
    client->program = program.number;
    client->version = description.number;
    // The portmapper is asked for the port of the transport that will carry the calls.
    client->protocol = static_cast<u32>(transport->protocol);
    client->port = transport->address.port;
    if (!client->port)
        client->flags |= rpc_client_flag::autobind;
    client->bindwait.name = "bindwait";

    std::string_view node = system_utsname.node_name;
    // A longer name is cut to RPC_NODE_NAME_MAX bytes. The copy adds no terminator, so readers go
    // by node_name_length.
    client->node_name_length = static_cast<u32>(std::min(node.size(), RPC_NODE_NAME_MAX));
    memcpy(client->node_name, node.data(), client->node_name_length);

    // Done last, because the flavour's create is handed the handle and should find it filled in.
    // rpcauth_new itself stores the authenticator in client.auth.
    if (!rpcauth_new(flavor, *client)) {
        printk("RPC: Couldn't create auth handle (flavor %d)\n", flavor);
        rpc_free(client);
        return nullptr;
    }
    return client;
}

void rpc_shutdown_client(rpc_client_handle& client)
{
    if (rpc_tracing(rpc_trace::call))
        printk("RPC: shutting down %s client for %s\n", client.program_name, client.server_name);
    while (client.users) {
        printk("rpc_shutdown_client: client %s, tasks=%d\n", client.program_name, client.users);
        // The releases that the kill causes must not destroy the handle under this loop.
        client.flags &= ~(rpc_client_flag::oneshot | rpc_client_flag::dead);
        rpc_killall_tasks(&client);
        // The waiter is queued and the state set before users is read again. If the last release
        // came before that, the test skips the sleep; if it comes after, it finds the sleeper to
        // wake.
        waiter queued{destroy_wait};
        set_current_state(task_state::uninterruptible);
        if (client.users)
            schedule();
        set_current_state(task_state::running);
    }
    rpc_destroy_client(client);
}

// Does not look at users: rpc_shutdown_client and rpc_release_client come here only with the count
// at zero. The handle's memory is gone on return.
int rpc_destroy_client(rpc_client_handle& client)
{
    if (rpc_tracing(rpc_trace::call))
        printk("RPC: destroying %s client for %s\n", client.program_name, client.server_name);
    if (client.auth) {
        rpcauth_free_authenticator(*client.auth);
        client.auth = nullptr;
    }
    if (client.transport) {
        xprt_destroy(*client.transport);
        client.transport = nullptr;
    }
    rpc_free(&client);
    return 0;
}

// The last release may free the handle, so the caller must not touch it afterwards. A oneshot
// handle with two users survives the first release and is destroyed by the second.
void rpc_release_client(rpc_client_handle& client)
{
    if (rpc_tracing(rpc_trace::call))
        printk("RPC:      rpc_release_client(%p, %d)\n", static_cast<void*>(&client), client.users);
    if (client.users)
        --client.users;
    else
        printk("rpc_release_client: %s client already free??\n", client.program_name);
    if (client.users)
        return;
    wake_sleepers(destroy_wait);
    if (client.flags & (rpc_client_flag::oneshot | rpc_client_flag::dead))
        rpc_destroy_client(client);
}

// Blocks everything but SIGKILL for the length of a call, and on interruptible handles lets SIGINT
// and SIGQUIT through too. Signals the caller had already blocked stay blocked, since the old mask
// is merged in. The saved set must go back through rpc_clnt_sigunmask.
void rpc_clnt_sigmask(rpc_client_handle& client, signal_set& saved)
{
    interrupt_guard masked;
    saved = current->blocked;
    signal_set allowed = signal_set::of(SIGKILL);
    if (client.flags & rpc_client_flag::interruptible) {
        for (int signal : {SIGINT, SIGQUIT}) {
            // Only a signal left at its default action may break the call; one that the process
            // handles or ignores waits until the mask is restored.
            if (current->sig && current->sig->action(signal).action_handler == SIG_DFL)
                allowed.add(signal);
        }
    }
    current->blocked = saved | ~allowed;
    recalc_sigpending(*current);
}

void rpc_clnt_sigunmask(rpc_client_handle&, const signal_set& saved)
{
    interrupt_guard masked;
    current->blocked = saved;
    recalc_sigpending(*current);
}

// A synchronous call returns the task's final status. An asynchronous one returns 0 once started
// and reports through exit, so its argument and result must stay valid until then.
int rpc_do_call(rpc_client_handle& client, u32 procedure, void* argument, void* result,
                u16 task_flags, rpc_action exit, void* callback_data)
{
    if (client.flags & rpc_client_flag::dead)
        return -EIO;

    signal_set saved;
    rpc_clnt_sigmask(client, saved);

    int status;
    rpc_call_task own_task;
    rpc_call_task* task;
    if (task_flags & rpc_task_flag::async) {
        task = rpc_new_task(&client, exit ? exit : rpc_default_exit, task_flags);
        if (!task) {
            rpc_clnt_sigunmask(client, saved);
            return -ENOMEM;
        }
        task->callback_data = callback_data;
    } else {
        task = &own_task;
        rpc_init_task(own_task, &client, nullptr, task_flags);
    }

    bool async = task_flags & rpc_task_flag::async;
    // The cache searches by the uid of the current task, so this must happen here in the caller,
    // before an asynchronous task can pass to rpciod.
    bool found = rpcauth_lookupcred(*task);
    if (found) {
        rpc_call_setup(*task, procedure, argument, result, 0);
        rpc_execute(*task); // an asynchronous task may be gone once this returns
    } else if (task->status >= 0) {
        // A flavour that made no credential must not let the call look successful.
        task->status = -ENOMEM;
    }

    // A synchronous task, or one that never started, is still ours to release, and its status is
    // read first. A started asynchronous task is not touched again.
    if (!async || !found) {
        status = task->status;
        rpc_release_task(*task);
    } else {
        status = 0;
    }
    rpc_clnt_sigunmask(client, saved);
    return status;
}

void rpc_call_setup(rpc_call_task& task, u32 procedure, void* argument, void* result, u16 flags)
{
    task.action = call_begin;
    task.procedure = procedure;
    task.argument = argument;
    task.result = result;
    task.flags |= flags;
    if (procedure < task.client->procedure_count)
        ++task.client->procedures[procedure].calls;
}

// A killed task is released instead of restarted, so the caller must not assume it still exists.
// Otherwise the same arguments are used again and the statistics count a further call.
void rpc_restart_call(rpc_call_task& task)
{
    if (task.flags & rpc_task_flag::killed) {
        rpc_release_task(task);
        return;
    }
    task.action = call_begin;
    if (task.procedure < task.client->procedure_count)
        ++task.client->procedures[task.procedure].calls;
}
