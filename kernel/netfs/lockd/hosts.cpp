// The table of peer hosts: 32 buckets, found by the server-side client handle or by address,
// collected when unused, and each host's RPC client to the peer's lock manager.
//
// Lookups, collections and shutdown hold `table_sem`; binding holds the host's `bind_sem`. All of
// it may sleep, and runs in task context.

#include "netfs/lockd/daemon.h"
#include "netfs/lockd/host.h"
#include "netfs/lockd/lockd.h"
#include "netfs/lockd/server.h"

#include "abi/errno.h"
#include "core/identity.h"
#include "core/printk.h"
#include "core/task.h"
#include "core/timer.h"
#include "debug.h"
#include "memory/slab.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/xprt.h"

u32 nlmsvc_timeout = NLM_DEFAULT_TIMEOUT_SECONDS * HZ;

namespace {

constexpr u32 HOST_BUCKETS = 32;
constexpr u32 HOST_WATERMARK = 64; // entries above which they live longer and collect sooner
constexpr u32 HOST_EXPIRY = 120 * HZ;
constexpr u32 HOST_LONG_EXPIRY = 300 * HZ;
constexpr u32 COLLECT_INTERVAL = 60 * HZ;
constexpr u32 COLLECT_LONG_INTERVAL = 120 * HZ;
constexpr u32 REBIND_INTERVAL = 60 * HZ;
constexpr s16 BIND_RETRIES = 5;
constexpr u16 HOST_FLAVOR = RPC_AUTH_UNIX;

using host_chain = chain<nlm_peer_host, &nlm_peer_host::link>;

constinit host_chain buckets[HOST_BUCKETS];
u32 host_count;
u32 next_collect;
constinit counting_sem table_sem;

u32 expiry_from_now()
{
    return jiffies + (host_count > HOST_WATERMARK ? HOST_LONG_EXPIRY : HOST_EXPIRY);
}

host_chain& bucket_of(const void* server_client, const inet_socket_address* address)
{
    if (server_client)
        return buckets[(reinterpret_cast<address_t>(server_client) / 32) % HOST_BUCKETS];
    return buckets[(address->address.host() & 0xff) % HOST_BUCKETS];
}

bool same_peer(const nlm_peer_host& host, const void* server_client,
               const inet_socket_address* address, u16 protocol, u32 version)
{
    if (host.version != version || host.protocol != protocol)
        return false;
    if (server_client)
        return host.server_client == server_client;
    return host.address.address == address->address;
}

nlm_peer_host* create_host(host_chain& bucket, void* server_client,
                           const inet_socket_address& address, u16 protocol, u32 version)
{
    if (nlm_tracing(nlm_debug_bit::hosts))
        printk("lockd: creating host entry\n");
    auto* host = kmalloc_new<nlm_peer_host>(ALLOC_WAIT);
    if (!host)
        return nullptr;
    host->address = address;
    host->address.port = {};
    nlm_address_name(address.address, host->name);
    host->version = version;
    host->protocol = protocol;
    host->flavor = HOST_FLAVOR;
    host->server_client = server_client;
    host->next_rebind = jiffies + REBIND_INTERVAL;
    host->expires = expiry_from_now();
    host->count = 1;
    bucket.push_front(*host);
    if (++host_count > HOST_WATERMARK)
        next_collect = jiffies;
    return host;
}

void destroy_host(nlm_peer_host& host)
{
    if (nlm_tracing(nlm_debug_bit::hosts))
        printk("lockd: delete host %s\n", host.name);
    host.link.unlink();
    if (host.client) {
        if (host.client->users) {
            printk("<4>lockd: active RPC handle\n");
            host.client->flags |= rpc_client_flag::dead;
        } else {
            rpc_destroy_client(*host.client);
        }
    }
    kmalloc_delete(&host);
    --host_count;
}

// Under `table_sem`.
void collect_hosts()
{
    if (nlm_tracing(nlm_debug_bit::hosts))
        printk("lockd: host garbage collection\n");
    for (host_chain& bucket : buckets)
        for (nlm_peer_host& host : bucket) {
            host.flags &= ~nlm_host_flag::in_use;
            // A server that still holds our locks must stay to hear their unlocks.
            if (nlmclnt_holds_locks(host))
                host.flags |= nlm_host_flag::in_use;
        }
    nlmsvc_mark_resources();

    for (host_chain& bucket : buckets)
        for (nlm_peer_host& host : bucket.removable())
            if (!host.count && !(host.flags & nlm_host_flag::in_use) && time_reached(host.expires))
                destroy_host(host);

    next_collect =
        jiffies + (host_count > HOST_WATERMARK ? COLLECT_LONG_INTERVAL : COLLECT_INTERVAL);
}

// Acts with file-system uid 0 and the right to bind a privileged port, so that the peer sees a
// reserved source port.
class privileged_binder : pinned {
public:
    privileged_binder() : fsuid_(current->fsuid), capabilities_(current->cap_effective)
    {
        current->fsuid = 0;
        current->cap_effective |= capability_bit(capability::net_bind_service);
    }
    ~privileged_binder()
    {
        current->fsuid = fsuid_;
        current->cap_effective = capabilities_;
    }

private:
    uid_t fsuid_;
    capability_set capabilities_;
};

// Once a rebind interval has passed, the next call asks the peer's portmapper for its port again.
bool rebind_if_due(nlm_peer_host& host)
{
    if (!time_reached(host.next_rebind))
        return false;
    host.client->port = {};
    host.client->transport->address.port = {};
    host.next_rebind = jiffies + REBIND_INTERVAL;
    return true;
}

rpc_client_handle* create_client(nlm_peer_host& host)
{
    rpc_retry_policy policy;
    xprt_set_timeout(policy, BIND_RETRIES, nlmsvc_timeout);
    rpc_transport* transport = nullptr;
    {
        privileged_binder privileged;
        transport = xprt_create_proto(host.protocol, host.address, &policy);
    }
    rpc_client_handle* client =
        transport ? rpc_create_client(transport, host.name, nlm_program, host.version, host.flavor)
                  : nullptr;
    if (!client) {
        if (transport)
            xprt_destroy(*transport);
        printk("lockd: couldn't create RPC handle for %s\n", host.name);
        return nullptr;
    }
    client->flags |= rpc_client_flag::autobind;
    transport->no_congestion = 1;
    return client;
}

} // namespace

nlm_peer_host* nlm_lookup_host(void* server_client, const inet_socket_address* address,
                               u16 protocol, u32 version)
{
    if (!server_client && !address) {
        printk("<5>lockd: no clnt or addr in lookup_host!\n");
        return nullptr;
    }
    semaphore_guard guard{table_sem};
    if (time_reached(next_collect))
        collect_hosts();

    host_chain& bucket = bucket_of(server_client, address);
    for (nlm_peer_host& host : bucket.removable()) {
        if (!same_peer(host, server_client, address, protocol, version))
            continue;
        host.link.unlink();
        bucket.push_front(host);
        host.expires = expiry_from_now();
        ++host.count;
        return &host;
    }
    if (!address)
        return nullptr;
    return create_host(bucket, server_client, *address, protocol, version);
}

nlm_peer_host* nlmclnt_lookup_host(const inet_socket_address& address, u16 protocol, u32 version)
{
    return nlm_lookup_host(nullptr, &address, protocol, version);
}

nlm_peer_host& nlm_get_host(nlm_peer_host& host)
{
    ++host.count;
    host.expires = expiry_from_now();
    return host;
}

void nlm_host_put(nlm_peer_host& host)
{
    if (nlm_tracing(nlm_debug_bit::hosts))
        printk("lockd: release host %s\n", host.name);
    if (host.count)
        --host.count;
}

rpc_client_handle* nlm_bind_host(nlm_peer_host& host)
{
    semaphore_guard guard{host.bind_sem};
    if (!host.client)
        host.client = create_client(host);
    else if (rebind_if_due(host) && nlm_tracing(nlm_debug_bit::hosts))
        printk("lockd: next rebind in %ld jiffies\n", static_cast<long>(REBIND_INTERVAL));
    return host.client;
}

void nlm_rebind_host(nlm_peer_host& host)
{
    if (host.client)
        rebind_if_due(host);
}

void nlm_hosts_collect()
{
    semaphore_guard guard{table_sem};
    collect_hosts();
}

void nlm_shutdown_hosts()
{
    semaphore_guard guard{table_sem};
    for (host_chain& bucket : buckets)
        for (nlm_peer_host& host : bucket)
            host.expires = 0;
    collect_hosts();
    if (!host_count)
        return;
    printk("<4>lockd: couldn't shutdown host module!\n");
    if (nlm_tracing(nlm_debug_bit::hosts))
        printk("lockd: %d hosts left:\n", static_cast<int>(host_count));
    for (host_chain& bucket : buckets)
        for (nlm_peer_host& host : bucket)
            if (nlm_tracing(nlm_debug_bit::hosts))
                printk("       %s (cnt %d use %d exp %ld)\n", host.name,
                       static_cast<int>(host.count), (host.flags & nlm_host_flag::in_use) ? 1 : 0,
                       static_cast<long>(host.expires));
}
