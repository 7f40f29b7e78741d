// The RPC server: a service answers the calls of one program on its sockets, with a pool of kernel
// threads that each own one request record. A thread takes a call with `svc_recv`, and
// `svc_process` checks its header and credential, runs the procedure and sends the reply.
//
// The service's lists and counters, and the sockets' busy and pending state, change with bottom
// halves held off, since the sockets' callbacks run in the network bottom half. Everything else
// runs in the service's threads, which may sleep.
#pragma once

#include "abi/inet.h"
#include "core/wait.h"
#include "lib/byte_order.h"
#include "lib/list.h"

struct skbuff;
struct sock;
struct socket;
struct svc_request;
struct svc_socket;
struct svc_service;

// What a procedure does with its call. The handler gives the accept status word, `rpc_success`
// when it succeeds; the decoder and the encoder give 0 when they fail. `at` is the word position.
struct svc_procedure_info {
    be32 (*handler)(svc_request& request, void* argument, void* result);
    int (*decode)(svc_request& request, be32* at, void* argument);
    int (*encode)(svc_request& request, be32* at, void* result); // null: no reply is sent
    void (*release)(svc_request& request, be32* at, void* result);
    u32 argument_size; // bytes; both records are zeroed before each call
    u32 result_size;
    u32 calls; // shown in the statistics
    u32 cache_type;
};
static_assert(sizeof(svc_procedure_info) == 32);

struct svc_version_info {
    u32 number;
    u32 procedure_count;
    svc_procedure_info* procedures;
    // In place of decoding, running and encoding: 0 to send no reply. `accept` is where the accept
    // status word goes.
    int (*dispatch)(svc_request& request, be32* accept);
};
static_assert(sizeof(svc_version_info) == 16);

struct svc_call_stats;

struct svc_program_info {
    u32 number;
    u32 lowest_version;
    u32 highest_version;
    u32 version_count;
    svc_version_info** versions; // by version; an entry may be null
    const char* name;            // also of the statistics file
    svc_call_stats* stats;
};

struct svc_call_stats {
    svc_program_info* program;
    u32 packets;
    u32 udp_packets;
    u32 tcp_packets;
    u32 tcp_connections;
    u32 calls;
    u32 bad_format;
    u32 bad_authentication;
    u32 bad_client; // not counted here
};

constexpr u32 SVC_DEFAULT_BUFFER = 4096;
constexpr unsigned SVC_SEGMENTS = 5;

struct svc_segment {
    void* base;
    u32 length;
};

// Words are read at `position`, which counts `length` down, and written there, counting it up.
struct svc_buffer {
    be32* area; // allocated
    be32* base; // of the message
    u32 size;   // words
    be32* position;
    u32 length; // words
    svc_segment segments[SVC_SEGMENTS];
    u32 segment_count;

    // The next word, or null when none is left.
    be32* take()
    {
        if (!length)
            return nullptr;
        --length;
        return position++;
    }
    void put(be32 word)
    {
        *position++ = word;
        ++length;
    }
};
static_assert(sizeof(svc_buffer) == 64);

constexpr unsigned SVC_MAX_GROUPS = 32;
constexpr u32 SVC_NO_ID = ~0U;

struct svc_credential {
    u32 flavor;
    u32 uid;
    u32 gid;
    u32 groups[SVC_MAX_GROUPS]; // `SVC_NO_ID` after the last
};

// Bits of `svc_request::flags`.
namespace svc_request_flag {
constexpr u32 verifier_written = 0x01;
constexpr u32 user_set = 0x02;
constexpr u32 secure = 0x04;       // the peer's port is below 1024
constexpr u32 known_client = 0x08; // the caller must be a known client
} // namespace svc_request_flag

struct svc_request {
    list_link idle_link;
    svc_socket* socket; // null between calls
    inet_socket_address peer;
    s32 peer_length;
    svc_service* service;
    svc_procedure_info* procedure;
    svc_credential credential;
    skbuff* datagram; // that the arguments lie in, or null
    svc_buffer default_buffer;
    svc_buffer argument;
    svc_buffer result;
    u32 xid; // as on the wire
    u32 program;
    u32 version;
    u32 procedure_number;
    u32 protocol; // IPPROTO_UDP or IPPROTO_TCP
    u32 flags;
    void* argument_record;
    void* result_record;
    void* client; // of an export service; there is none
    u32 reserved;
    wait_head wait; // of the idle thread
};
static_assert(sizeof(svc_request) == 432);

// Where the call's words end: a decoder reads nothing past it.
inline const be32* svc_call_end(const svc_request& request)
{
    return request.argument.position + request.argument.length;
}

// Ends the reply at `end`, where an encoder stopped writing.
inline void svc_set_reply_end(svc_request& request, be32* end)
{
    request.result.position = end;
    request.result.length = static_cast<u32>(end - request.result.base);
}

// Bits of `svc_socket::flags`.
namespace svc_socket_flag {
constexpr u32 temporary = 0x01; // an accepted connection
constexpr u32 queued = 0x02;    // on the ready list
constexpr u32 dead = 0x04;
} // namespace svc_socket_flag

struct svc_socket {
    list_link ready_link;
    svc_socket* next; // of the service
    struct socket* socket;
    struct sock* sock;
    svc_service* service;
    u8 in_use; // requests holding it
    u8 busy;   // queued or being received from
    u8 connections;
    u8 close_requested;
    s32 pending_data;
    u32 flags;
    int (*receive)(svc_request& request);
    int (*send)(svc_request& request);
    void (*old_state_change)(struct sock& sk);
    void (*old_data_ready)(struct sock& sk, int bytes);
    u32 record_length;
    u32 mark_bytes;     // of the record mark read
    svc_request* owner; // receiving from it
};
static_assert(sizeof(svc_socket) == 64);

struct svc_service {
    list<svc_request, &svc_request::idle_link> idle; // threads waiting for a socket
    list<svc_socket, &svc_socket::ready_link> ready; // sockets waiting for a thread
    svc_program_info* program;
    svc_call_stats* stats;
    u32 threads;     // references: the creator's and one per thread
    u32 buffer_size; // bytes of each request's buffer
    u32 record_size; // bytes of each argument and result record
    svc_socket* sockets;
    const char* name;
};

// Server flavour checks: they read the credential and verifier, and write the reply's verifier.
using svc_auth_check = void (*)(svc_request& request, be32& accept, be32& status);

svc_service* svc_create(svc_program_info& program, u32 buffer_size, u32 record_size);
void svc_destroy(svc_service& service);
int svc_create_thread(int (*function)(void* request), svc_service& service);
void svc_exit_thread(svc_request& request);
int svc_register(svc_service& service, int protocol, u16 port);
int svc_process(svc_service& service, svc_request& request);
void svc_authenticate(svc_request& request, be32& accept, be32& status);
int svcauth_add_flavor(u32 flavor, svc_auth_check check);
int svcauth_remove_flavor(u32 flavor);

int svc_makesock(svc_service& service, int protocol, u16 port);
int svc_create_socket(svc_service& service, int protocol, const inet_socket_address* address);
svc_socket* svc_setup_socket(svc_service& service, struct socket& carrier, int& error,
                             bool register_it);
void svc_delete_socket(svc_socket& socket);
int svc_recv(svc_service& service, svc_request& request, long timeout);
int svc_send_reply(svc_request& request);
void svc_drop(svc_request& request);
void svc_wake_up(svc_service& service);

struct proc_node;
proc_node* svc_proc_register(svc_call_stats& stats);
void svc_proc_unregister(const char* name);
