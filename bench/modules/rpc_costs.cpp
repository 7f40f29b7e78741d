// The costs of RPC calls, against a peer that answers each call as it is sent: the client's own
// work, from the credential to the decoded result, with the socket layer under it.

#include "core/module.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/xprt.h"
#include "network/datagram.h"
#include "network/iovec.h"
#include "network/sock_helpers.h"
#include "network/socket_layer.h"
#include "support/cost.h"

namespace {

// Registers a socket family whose send routine itself queues the reply on the sending socket, so a
// call completes without a network or a server. An RPC client is built over such a socket, and its
// one procedure echoes a word. Loading the module registers the family, then measures the calls
// once for each kind of credential. The family must be registered before a socket of it can be
// created, and it stays so until the module is unloaded.
constexpr int ANSWERING_FAMILY = 29;
constexpr u32 UDP_HEADER = 8;
constexpr u32 LONGEST_CALL = 512;
constexpr unsigned rounds = 200;

// Answers with the call's XID, an accepted reply, a null verifier, success and the argument.
int answer_at_once(socket& owner, msghdr& message, int length, scm_data&)
{
    static be32 call[LONGEST_CALL / sizeof(be32)];
    // The length is checked before the copy, which would otherwise run past the static buffer.
    if (length > static_cast<int>(sizeof call) ||
        memcpy_fromiovec(call, pointer_to<iovec>(message.iov), length))
        return -EFAULT;
    // The argument is the last word of the call, wherever the credential ends. With null
    // credentials a call is 11 words, or 44 bytes, so the argument is call[10].
    const be32 reply[] = {call[0], to_be32(1), {}, {}, {}, {}, call[length / 4 - 1]};
    sock& sk = *owner.sock;
    // Leaves room for a UDP header, which is only zeroed, because a reader of a datagram socket
    // expects the data to start after it.
    skbuff* buffer = sock_wmalloc(sk, UDP_HEADER + sizeof reply, true, ALLOC_KERNEL);
    if (!buffer)
        return -ENOMEM;
    buffer->transport_header = buffer->data;
    u8* at = skb_put(*buffer, UDP_HEADER + sizeof reply);
    memset(at, 0, UDP_HEADER);
    memcpy(at + UDP_HEADER, reply, sizeof reply);
    skb_queue_tail(sk.receive_queue, *buffer);
    // The reply is queued before the client is told of it, and both happen before the send
    // returns.
    sk.data_ready(sk, sizeof reply);
    return length;
}

int answering_release(socket& owner, socket*)
{
    // Taking the pointer out of the socket makes a second release find nothing to destroy.
    sock* sk = std::exchange(owner.sock, nullptr);
    if (!sk)
        return 0;
    // The sock loses its links to the socket and its wait queue before it is destroyed, so nothing
    // can reach the socket through it.
    sk->socket = nullptr;
    sk->sleep = nullptr;
    sk->dead = 1;
    sklist_destroy_socket(nullptr, *sk);
    return 0;
}

constexpr socket_ops answering_ops = {
    .family = ANSWERING_FAMILY,
    .dup = sock_no_dup,
    .release = answering_release,
    .bind = sock_no_bind,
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
    .sendmsg = answer_at_once,
    .recvmsg = sock_no_recvmsg,
};

int answering_create(socket& owner, int)
{
    sock* sk = sk_alloc(ANSWERING_FAMILY, ALLOC_KERNEL, true);
    if (!sk)
        return -ENOMEM;
    sock_init_data(&owner, *sk);
    owner.ops = &answering_ops;
    return 0;
}

constexpr net_family answering = {.family = ANSWERING_FAMILY, .create = answering_create};

void set_length(rpc_request_slot& request, const be32* end)
{
    // The length runs from the start of the first segment, so it includes the RPC header that
    // precedes the argument.
    auto length = static_cast<u32>(reinterpret_cast<const u8*>(end) -
                                   static_cast<const u8*>(request.send.segments[0].base));
    request.send.length = request.send.segments[0].len = length;
}

// Writes the one argument word after the header, and then sets the length, which is known only
// once the arguments are in place.
int encode_word(rpc_request_slot& request, be32* at, void* argument)
{
    *at++ = to_be32(*static_cast<u32*>(argument));
    set_length(request, at);
    return 0;
}

int decode_word(rpc_request_slot&, be32* at, void* result)
{
    *static_cast<u32*>(result) = at->host();
    return 0;
}

constinit rpc_call_stats stats = {};
rpc_procedure_info procedures[] = {
    {.name = "echo", .encode = encode_word, .decode = decode_word, .buffer_size = 4},
};
rpc_version_info version = {.number = 1, .procedure_count = 1, .procedures = procedures};
// Indexed by version number: slot 0 is empty and version 1 is in slot 1, hence a count of 2.
rpc_version_info* versions[] = {nullptr, &version};
rpc_program_info program = {.name = "rpc_cost",
                            .number = 400001,
                            .version_count = 2,
                            .versions = versions,
                            .stats = &stats};

// Builds the socket, the transport and the client in that order, and returns null if a step fails.
// Until the transport exists, the socket has to be released directly; after that, the transport is
// what gets destroyed.
rpc_client_handle* answering_client(u32 flavor)
{
    socket* carrier = nullptr;
    if (sock_create(ANSWERING_FAMILY, SOCK_DGRAM, IPPROTO_UDP, &carrier))
        return nullptr;
    // The transport needs a peer address, but the send routine ignores it and answers every call
    // itself.
    inet_socket_address address = {
        .family = AF_INET, .port = to_be16(2049), .address = INADDR_LOOPBACK};
    rpc_transport* transport = xprt_build(*carrier, IPPROTO_UDP, address, nullptr);
    if (!transport) {
        sock_release(*carrier);
        return nullptr;
    }
    rpc_client_handle* client = rpc_create_client(transport, "answering", program, 1, flavor);
    if (!client)
        xprt_destroy(*transport);
    return client;
}

// The instructions of `rounds` calls, or 0 if they could not be made.
unsigned long measure_calls(u32 flavor)
{
    rpc_client_handle* client = answering_client(flavor);
    if (!client) {
        CHECK(false, "no client");
        return 0;
    }
    u32 value = 1, result = 0;
    int failures = 0;
    // Failures are added up and checked afterwards, which keeps the checks out of the measured
    // instructions.
    unsigned long cost =
        measure(rounds, [&] { failures += rpc_call(*client, 0, &value, &result, 0) != 0; });
    CHECK_EQ(failures, 0);
    // The result starts at 0 and the value is 1, so they agree only if a reply was decoded.
    CHECK_EQ(result, value);
    rpc_shutdown_client(*client);
    return cost;
}

} // namespace

int init_module()
{
    // Sockets are created by family number, so this has to come before the first client.
    if (int error = sock_register(answering))
        return error;
    report_cost("an RPC call over UDP, AUTH_NULL", measure_calls(RPC_AUTH_NULL), rounds, 5000);
    report_cost("an RPC call over UDP, AUTH_UNIX", measure_calls(RPC_AUTH_UNIX), rounds, 5500);
    return 0;
}

void cleanup_module()
{
    sock_unregister(ANSWERING_FAMILY);
}
