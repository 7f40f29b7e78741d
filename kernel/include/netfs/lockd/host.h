// The lock manager's peers: one entry for every server of a locked NFS file and every client of an
// exported one, the RPC client that reaches it, and whether the local status monitor watches it.
//
// Entries are found and collected under the table's semaphore; a host's RPC client is made and
// re-bound under its own. Counts and flags change in task context.
#pragma once

#include "abi/inet.h"
#include "core/semaphore.h"
#include "core/wait.h"
#include "lib/list.h"
#include "lib/ref.h"
#include "netfs/lockd/xdr.h"

struct rpc_client_handle;
struct svc_request;

// Bits of `nlm_peer_host::flags`.
namespace nlm_host_flag {
constexpr u32 reclaiming = 0x1; // its locks are being sent again after its reboot
constexpr u32 in_use = 0x2;     // the collection's mark: it still holds something
constexpr u32 monitored = 0x4;  // the status monitor watches it
} // namespace nlm_host_flag

struct nlm_peer_host {
    chain_link link = {};
    inet_socket_address address = {}; // the port stays 0, so that the portmapper is asked
    void* server_client = nullptr;    // an exported-file service's handle of the peer
    rpc_client_handle* client = nullptr;
    char name[NLM_HOST_NAME_SIZE] = {};
    u32 version = 0;
    u16 protocol = 0;
    u16 flavor = 0;
    u32 flags = 0;
    wait_head grace_wait; // for the end of its grace period or of a reclaim
    u32 generation = 0;   // advanced on every reboot notice
    u32 monitor_state = 0;
    u32 count = 0;
    counting_sem bind_sem;
    u32 next_rebind = 0; // ticks
    u32 expires = 0;     // ticks
};

// The local status monitor's state, as its last monitor answer gave it.
extern u32 nsm_local_state;

// The daemon's retransmit time-out, which the hosts' clients use (ticks).
extern u32 nlmsvc_timeout;

nlm_peer_host& nlm_get_host(nlm_peer_host& host);
void nlm_host_put(nlm_peer_host& host);

inline void take_reference(nlm_peer_host& host)
{
    nlm_get_host(host);
}

inline void drop_reference(nlm_peer_host& host)
{
    nlm_host_put(host);
}

// A counted reference to the host, which the caller gives back; made when none is known and
// `address` is given. Null without memory, or for an unknown server-side client with no address.
nlm_peer_host* nlm_lookup_host(void* server_client, const inet_socket_address* address,
                               u16 protocol, u32 version);
nlm_peer_host* nlmclnt_lookup_host(const inet_socket_address& address, u16 protocol, u32 version);

rpc_client_handle* nlm_bind_host(nlm_peer_host& host);
void nlm_rebind_host(nlm_peer_host& host);

void nlm_hosts_collect();
void nlm_shutdown_hosts();

// Each returns 0 or a negative error.
int nsm_monitor(nlm_peer_host& host);
int nsm_unmonitor(nlm_peer_host& host);
