// Asking the local status monitor to watch a peer for reboots, or to stop: one call to program
// 100024 on 127.0.0.1, whose answer also gives our own state number.
//
// Sleeps in the calling task.

#include "abi/errno.h"
#include "core/identity.h"
#include "core/printk.h"
#include "debug.h"
#include "netfs/lockd/host.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/xprt.h"

// Sends one request at a time through a short-lived UDP client: nsm_create builds it,
// nsm_mon_unmon makes the call and judges the answer, and the two public functions update the
// host's monitored flag. The state number from the last successful answer is kept in this global;
// a failed attempt changes neither it nor the flag.
u32 nsm_local_state;

namespace {

rpc_client_handle* nsm_create()
{
    inet_socket_address local = {.family = AF_INET, .address = INADDR_LOOPBACK};
    rpc_transport* transport = xprt_create_proto(IPPROTO_UDP, local, nullptr);
    if (!transport)
        return nullptr;
    rpc_client_handle* client =
        rpc_create_client(transport, "localhost", nsm_program, NSM_VERSION, RPC_AUTH_NULL);
    // Without a client the transport still belongs to this function, so it is destroyed here.
    if (!client) {
        xprt_destroy(*transport);
        return nullptr;
    }
    client->flags |= rpc_client_flag::soft | rpc_client_flag::chatty | rpc_client_flag::oneshot;
    return client;
}

int nsm_mon_unmon(nlm_peer_host& host, const char* word, u32 procedure)
{
    if (nlm_tracing(nlm_debug_bit::monitor))
        printk("nsm_mon_unmon(%s, %s)\n", host.name, word);
    rpc_client_handle* client = nsm_create();
    if (!client)
        return -EACCES;

    nsm_args arguments{.address = host.address.address, .node_name = system_utsname.node_name};
    nsm_res result;
    int status = rpc_call(*client, procedure, &arguments, &result, 0);
    // A failed call passes its own error on, while a refusal by the monitor, tested next, becomes
    // -EACCES.
    if (status < 0) {
        printk("<7>nsm_mon_unmon: rpc failed, status=%d\n", status);
        return status;
    }
    if (result.status != 0) {
        printk("<5>lockd: cannot %s %s\n", word, host.name);
        return -EACCES;
    }
    nsm_local_state = result.state;
    return 0;
}

} // namespace

int nsm_monitor(nlm_peer_host& host)
{
    int status = nsm_mon_unmon(host, "monitor", nsm_procedure::monitor);
    if (status == 0)
        host.flags |= nlm_host_flag::monitored;
    return status;
}

int nsm_unmonitor(nlm_peer_host& host)
{
    int status = nsm_mon_unmon(host, "unmonitor", nsm_procedure::unmonitor);
    // Cleared only on success; after a failure a monitored host still counts as monitored.
    if (status == 0)
        host.flags &= ~nlm_host_flag::monitored;
    return status;
}
