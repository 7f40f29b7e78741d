// An RPC client: one program and version at one server, through one transport. And the
// descriptions of programs, versions and procedures that the protocols supply.
//
// A handle is shared by the tasks of its calls, counted in `users`; it is destroyed when the last
// one leaves if it is dead or one-shot. Its fields change in the tasks that use it, and in
// `rpciod` for asynchronous calls; `flags` with interrupts masked.
#pragma once

#include "lib/byte_order.h"
#include "netfs/rpc/sched.h"

struct rpc_authenticator;
struct rpc_call_stats;
struct rpc_request_slot;
struct rpc_transport;

// Each returns 0 or a negative error. An encoder writes the arguments as XDR words from `at` and
// sets the message's length, from the start of the buffer, as the request's send length and as
// that of its first send segment. A decoder returns the call's status.
using rpc_encoder = int(rpc_request_slot& request, be32* at, void* argument);
using rpc_decoder = int(rpc_request_slot& request, be32* at, void* result);

struct rpc_procedure_info {
    const char* name;
    rpc_encoder* encode;
    rpc_decoder* decode; // null when no reply is expected
    u32 buffer_size;     // bytes of the largest call or reply, without the header
    u32 calls;           // shown in /proc/net/rpc
};
static_assert(sizeof(rpc_procedure_info) == 20);

struct rpc_version_info {
    u32 number;
    u32 procedure_count;
    rpc_procedure_info* procedures;
};

// Supplied by the protocol, never freed.
struct rpc_program_info {
    const char* name; // for messages
    u32 number;
    u32 version_count;
    rpc_version_info** versions; // by number; an entry may be null
    rpc_call_stats* stats;
};

// One per program. The client counts only calls, retransmissions, credential refreshes, garbage
// replies and reconnections.
struct rpc_call_stats {
    rpc_program_info* program;
    u32 packets;
    u32 udp_packets;
    u32 tcp_packets;
    u32 tcp_connections;
    u32 reconnections;
    u32 calls;
    u32 retransmissions;
    u32 credential_refreshes;
    u32 garbage_replies;
};

// Bits of `rpc_client_handle::flags`.
namespace rpc_client_flag {
constexpr u32 soft = 0x01;          // give up after a major timeout or a failed bind
constexpr u32 interruptible = 0x02; // by SIGINT and SIGQUIT, when they do what they would
constexpr u32 chatty = 0x04;        // print "not responding", "OK" and errors
constexpr u32 autobind = 0x08;      // ask the portmapper for the port
constexpr u32 binding = 0x10;       // the portmapper is being asked
constexpr u32 oneshot = 0x20;       // destroy it when its last user leaves
constexpr u32 dead = 0x40;          // refuse new calls; destroy it when its last user leaves
} // namespace rpc_client_flag

constexpr size_t RPC_NODE_NAME_MAX = 32;

struct rpc_client_handle {
    u32 users = 0;                      // tasks holding it
    rpc_transport* transport = nullptr; // owned
    rpc_procedure_info* procedures = nullptr;
    u32 procedure_count = 0;
    const char* server_name = nullptr;
    const char* program_name = nullptr;
    rpc_authenticator* auth = nullptr; // owned
    rpc_call_stats* stats = nullptr;
    u32 flags = 0;
    u32 reserved[2] = {};
    // The mapping that `rpc_getport` asks the portmapper about.
    u32 program = 0;
    u32 version = 0;
    u32 protocol = 0; // the transport's, as the portmapper is asked for it
    be16 port;        // 0 until bound
    rpc_task_queue bindwait;
    u32 node_name_length = 0;
    char node_name[RPC_NODE_NAME_MAX] = {}; // not terminated
};

struct signal_set;

constexpr u32 RPC_NFS_PROGRAM = 100003;

rpc_client_handle* rpc_create_client(rpc_transport* transport, const char* server_name,
                                     const rpc_program_info& program, u32 version, u32 flavor);
void rpc_shutdown_client(rpc_client_handle& client);
int rpc_destroy_client(rpc_client_handle& client);
void rpc_release_client(rpc_client_handle& client);

void rpc_clnt_sigmask(rpc_client_handle& client, signal_set& saved);
void rpc_clnt_sigunmask(rpc_client_handle& client, const signal_set& saved);

int rpc_do_call(rpc_client_handle& client, u32 procedure, void* argument, void* result,
                u16 task_flags, rpc_action exit, void* callback_data);

inline int rpc_call(rpc_client_handle& client, u32 procedure, void* argument, void* result,
                    u16 task_flags)
{
    return rpc_do_call(client, procedure, argument, result, task_flags, nullptr, nullptr);
}

void rpc_call_setup(rpc_call_task& task, u32 procedure, void* argument, void* result, u16 flags);
void rpc_restart_call(rpc_call_task& task);

// The first state of a call.
void call_begin(rpc_call_task& task);
void call_reserve(rpc_call_task& task);
