// The RPC transports when a send fails: a datagram family whose sockets refuse some calls, as a
// send does after an ICMP error, and answer the others a tick later through the socket's receive
// queue. It also stands in for AF_INET while loaded, so that portmapper lookups reach it.

#include "core/module.h"
#include "core/scheduler.h"
#include "core/timer.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/pmap.h"
#include "netfs/rpc/sched.h"
#include "netfs/rpc/xprt.h"
#include "network/datagram.h"
#include "network/iovec.h"
#include "network/sock_helpers.h"
#include "network/socket_layer.h"
#include "support/check.h"

#include <new>
#include <utility>

namespace {

constexpr int PEER_FAMILY = 30;
constexpr u32 TEST_PROGRAM = 400001;
constexpr u32 TEST_VERSION = 1;
constexpr u16 SERVICE_PORT = 2049;
constexpr u32 UDP_HEADER = 8;
constexpr u32 MAX_MESSAGE = 512;
constexpr u32 ARGUMENT_WORD = 10; // of a call with an AUTH_NULL credential and verifier

constinit unsigned refusals = 0; // calls of the test program still to refuse
constinit unsigned test_calls = 0;
constinit unsigned lookups = 0;

struct reply_in_flight {
    timer_entry timer;
    sock* to;
    u32 length;
    be32 words[MAX_MESSAGE / 4];
};

void deliver(void* data)
{
    auto* reply = static_cast<reply_in_flight*>(data);
    sock& sk = *reply->to;
    u32 bytes = reply->length;
    if (skbuff* buffer = sock_wmalloc(sk, UDP_HEADER + bytes, true, ALLOC_ATOMIC)) {
        buffer->transport_header = buffer->data;
        u8* at = skb_put(*buffer, UDP_HEADER + bytes);
        memset(at, 0, UDP_HEADER);
        memcpy(at + UDP_HEADER, reply->words, bytes);
        skb_queue_tail(sk.receive_queue, *buffer);
        sk.data_ready(sk, static_cast<int>(bytes));
    }
    kfree(reply);
}

int peer_sendmsg(socket& owner, msghdr& message, int length, scm_data&)
{
    static be32 call[MAX_MESSAGE / 4];
    if (length > static_cast<int>(MAX_MESSAGE))
        return -EMSGSIZE;
    if (memcpy_fromiovec(call, pointer_to<iovec>(message.iov), length))
        return -EFAULT;
    u32 program = call[3].host();
    if (program == TEST_PROGRAM) {
        ++test_calls;
        if (refusals) {
            --refusals;
            return -ECONNREFUSED;
        }
    } else {
        ++lookups;
    }

    auto* reply = static_cast<reply_in_flight*>(kmalloc(sizeof(reply_in_flight), ALLOC_KERNEL));
    if (!reply)
        return -ENOMEM;
    be32* out = reply->words;
    *out++ = call[0];
    *out++ = to_be32(1); // reply
    *out++ = {};         // accepted
    *out++ = {};         // the verifier
    *out++ = {};
    *out++ = {}; // success
    *out++ =
        program == TEST_PROGRAM ? to_be32(call[ARGUMENT_WORD].host() + 1) : to_be32(SERVICE_PORT);
    reply->length = static_cast<u32>((out - reply->words) * sizeof(be32));
    reply->to = owner.sock;
    new (&reply->timer) timer_entry{.expires = jiffies + 1, .data = reply, .function = deliver};
    add_timer(reply->timer);
    return length;
}

int peer_release(socket& owner, socket*)
{
    sock* sk = std::exchange(owner.sock, nullptr);
    if (!sk)
        return 0;
    sk->socket = nullptr;
    sk->sleep = nullptr;
    sk->dead = 1;
    sklist_destroy_socket(nullptr, *sk);
    return 0;
}

int peer_bind(socket&, const socket_address*, int)
{
    return 0;
}

int peer_recvmsg(socket&, msghdr&, int, unsigned, scm_data&)
{
    return -EOPNOTSUPP;
}

constexpr socket_ops peer_ops = {
    .family = PEER_FAMILY,
    .dup = sock_no_dup,
    .release = peer_release,
    .bind = peer_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = sock_no_getname,
    .poll = datagram_poll,
    .ioctl = sock_no_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .fcntl = sock_no_fcntl,
    .sendmsg = peer_sendmsg,
    .recvmsg = peer_recvmsg,
};

int peer_create(socket& owner, int)
{
    if (owner.type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    sock* sk = sk_alloc(PEER_FAMILY, ALLOC_KERNEL, true);
    if (!sk)
        return -ENOMEM;
    sock_init_data(&owner, *sk);
    owner.ops = &peer_ops;
    return 0;
}

constexpr net_family peer_family = {.family = PEER_FAMILY, .create = peer_create};
constexpr net_family inet_standin = {.family = AF_INET, .create = peer_create};
const net_family* real_inet;

int encode_word(rpc_request_slot& request, be32* at, void* argument)
{
    *at++ = to_be32(*static_cast<u32*>(argument));
    auto length = static_cast<u32>(reinterpret_cast<u8*>(at) -
                                   static_cast<u8*>(request.send.segments[0].base));
    request.send.length = request.send.segments[0].len = length;
    return 0;
}

int decode_word(rpc_request_slot&, be32* at, void* result)
{
    *static_cast<u32*>(result) = at->host();
    return 0;
}

constinit rpc_call_stats test_stats = {};
rpc_procedure_info test_procedures[] = {
    {.name = "echo", .encode = encode_word, .decode = decode_word, .buffer_size = 4},
};
rpc_version_info test_version = {
    .number = TEST_VERSION, .procedure_count = 1, .procedures = test_procedures};
rpc_version_info* test_versions[] = {nullptr, &test_version};
rpc_program_info test_program = {.name = "rpc_refused",
                                 .number = TEST_PROGRAM,
                                 .version_count = 2,
                                 .versions = test_versions,
                                 .stats = &test_stats};

rpc_client_handle* make_client(u16 port, u32 flags)
{
    socket* carrier = nullptr;
    if (sock_create(PEER_FAMILY, SOCK_DGRAM, IPPROTO_UDP, &carrier))
        return nullptr;
    inet_socket_address address = {
        .family = AF_INET, .port = to_be16(port), .address = INADDR_LOOPBACK};
    constexpr u32 resend_after = 10;
    rpc_retry_policy policy = {
        .initial = resend_after, .maximum = 60 * HZ, .increment = resend_after, .retries = 2};
    rpc_transport* transport = xprt_build(*carrier, IPPROTO_UDP, address, &policy);
    if (!transport) {
        sock_release(*carrier);
        return nullptr;
    }
    rpc_client_handle* client =
        rpc_create_client(transport, "peer", test_program, TEST_VERSION, RPC_AUTH_NULL);
    if (!client) {
        xprt_destroy(*transport);
        return nullptr;
    }
    client->flags |= flags;
    return client;
}

// A refused send ends a call to a fixed port with the refusal, and leaves nothing queued: the
// next call is sent and answered.
void a_refused_send_ends_a_call_to_a_fixed_port()
{
    rpc_client_handle* client = make_client(SERVICE_PORT, rpc_client_flag::chatty);
    if (!client) {
        CHECK(false, "no client");
        return;
    }
    refusals = 1;
    test_calls = 0;
    u32 value = 1, result = 0;
    CHECK_EQ(rpc_call(*client, 0, &value, &result, 0), -ECONNREFUSED);
    CHECK(!client->transport->pending.tasks.initialised() ||
          client->transport->pending.tasks.empty());
    value = 7;
    CHECK_EQ(rpc_call(*client, 0, &value, &result, 0), 0);
    CHECK_EQ(result, 8U);
    CHECK_EQ(test_calls, 2U);
    sleep_ticks(2);
    rpc_shutdown_client(*client);
}

// On an autobound hard client a refusal asks the portmapper again, and the call goes on.
void a_refused_send_rebinds_an_autobound_client()
{
    if (rpciod_up()) {
        CHECK(false, "no rpciod");
        return;
    }
    rpc_client_handle* client = make_client(0, 0);
    if (!client) {
        CHECK(false, "no client");
        rpciod_down();
        return;
    }
    refusals = 1;
    test_calls = 0;
    lookups = 0;
    u32 value = 20, result = 0;
    CHECK_EQ(rpc_call(*client, 0, &value, &result, 0), 0);
    CHECK_EQ(result, 21U);
    CHECK_EQ(test_calls, 2U);
    CHECK_EQ(lookups, 2U);
    sleep_ticks(2);
    rpc_shutdown_client(*client);
    rpciod_down();
}

} // namespace

int init_module()
{
    if (int error = sock_register(peer_family))
        return error;
    real_inet = net_families[AF_INET];
    sock_register(inet_standin);
    test_stats.program = &test_program;
    a_refused_send_ends_a_call_to_a_fixed_port();
    a_refused_send_rebinds_an_autobound_client();
    net_families[AF_INET] = real_inet;
    return 0;
}

void cleanup_module()
{
    sock_unregister(PEER_FAMILY);
}
