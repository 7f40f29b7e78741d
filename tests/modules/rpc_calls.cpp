// The RPC client's calls, tried against a scripted server in this module. Most calls reach it
// through a datagram family whose sockets hand each call over, answered a tick later through the
// socket's receive queue, as replies come from the network. What needs the real family (the
// portmapper, streams, reconnection) reaches the same server on lo, where a thread of this module
// answers on the portmapper's port and the service's. The log of calls shows what the client sent
// and when.

#include "core/bottom_half.h"
#include "core/module.h"
#include "core/scheduler.h"
#include "core/semaphore.h"
#include "core/signal.h"
#include "core/task.h"
#include "core/timer.h"
#include "core/wait.h"
#include "cpu_board/thread.h"
#include "cpu_board/user_access.h"
#include "lib/format.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/pmap.h"
#include "netfs/rpc/sched.h"
#include "netfs/rpc/xdr.h"
#include "netfs/rpc/xprt.h"
#include "network/datagram.h"
#include "network/iovec.h"
#include "network/sock.h"
#include "network/sock_helpers.h"
#include "network/socket_layer.h"
#include "support/check.h"
#include "support/simulator.h"

#include <algorithm>

namespace {

constexpr int PEER_FAMILY = 31;
constexpr u32 TEST_PROGRAM = 400000;
constexpr u32 TEST_VERSION = 1;
constexpr u16 SERVICE_PORT = 2049;
constexpr u32 UDP_HEADER = 8;
constexpr u32 MAX_MESSAGE = 1500;
constexpr unsigned MAX_LOGGED = 32;

namespace procedure {
constexpr u32 echo = 0;   // answers its argument plus one
constexpr u32 notify = 1; // expects no answer
} // namespace procedure

// What the server does with the calls that reach it.
enum class behaviour : u8 {
    answer,
    silent,
    cut,           // an answer of 11 bytes
    tiny,          // 3 bytes
    garbage,       // accepted, but "garbage arguments"
    rejected,      // denied: the credential was rejected
    nfs_perm,      // answered with the NFS error "not owner"
    unregistered,  // the portmapper knows no port
    long_verifier, // of `verifier_length` bytes
};

constinit u32 verifier_length = 0;
constinit u32 cut_length = 0;        // of the answers that are cut
constinit unsigned pmap_garbage = 0; // portmapper calls still to answer with "garbage arguments"

struct logged_call {
    u32 tick;
    u32 xid;
    u32 program;
    u32 proc;
    u32 flavor;
    u32 uid;
    u32 gid;
    u32 groups;
    u32 argument;
    u16 port;
};

struct server_state {
    behaviour does = behaviour::answer;
    unsigned silent_first = 0; // calls dropped before `does` applies
    logged_call log[MAX_LOGGED];
    unsigned calls = 0;
};

constinit server_state server = {};

void reset_server(behaviour does, unsigned silent_first = 0)
{
    server.does = does;
    server.silent_first = silent_first;
    server.calls = 0;
}

// A reply on its way back, delivered by a timer as the network bottom half would.
struct reply_in_flight {
    timer_entry timer;
    sock* to;
    u32 length;
    u8 bytes[MAX_MESSAGE];
};

// How the next answers on a stream go back.
struct stream_script {
    unsigned fragments = 1;
    u32 close_after = 0; // bytes of the next answer before the connection ends; 0 for all
    u32 last_mark = 0;   // of the last call
};

constinit stream_script stream_plan = {};

void deliver(void* data)
{
    auto* reply = static_cast<reply_in_flight*>(data);
    sock& sk = *reply->to;
    if (skbuff* buffer = sock_wmalloc(sk, UDP_HEADER + reply->length, true, ALLOC_ATOMIC)) {
        buffer->transport_header = buffer->data;
        u8* at = skb_put(*buffer, UDP_HEADER + reply->length);
        memset(at, 0, UDP_HEADER);
        memcpy(at + UDP_HEADER, reply->bytes, reply->length);
        skb_queue_tail(sk.receive_queue, *buffer);
        sk.data_ready(sk, static_cast<int>(reply->length));
    }
    kfree(reply);
}

// Reads the call, logs it and writes the answer. Returns the answer's length, or 0 for none.
u32 serve(const be32* call, u32 length, u16 port, be32* answer)
{
    const be32* end = call + length / 4;
    logged_call entry = {.tick = jiffies,
                         .xid = call[0].raw(),
                         .program = call[3].host(),
                         .proc = call[5].host(),
                         .flavor = call[6].host()};
    entry.port = port;
    const be32* at = call + 8;
    if (entry.flavor == RPC_AUTH_UNIX) {
        u32 name = call[9].host();
        at = call + 10 + xdr_quadlen(name);
        entry.uid = at[0].host();
        entry.gid = at[1].host();
        entry.groups = at[2].host();
        at += 3 + entry.groups;
    } else {
        at = call + 8 + xdr_quadlen(call[7].host());
    }
    at += 2 + xdr_quadlen(at[1].host()); // the verifier
    entry.argument = at < end ? at->host() : 0;
    if (server.calls < MAX_LOGGED)
        server.log[server.calls] = entry;
    if (server.calls++ < server.silent_first)
        return 0;

    be32* out = answer;
    *out++ = call[0];
    *out++ = to_be32(1); // reply
    if (server.does == behaviour::rejected) {
        *out++ = to_be32(1); // denied
        *out++ = to_be32(1); // an authentication error
        *out++ = to_be32(2); // the credential was rejected
        return static_cast<u32>((out - answer) * 4);
    }
    *out++ = to_be32(0); // accepted
    bool garbled = server.does == behaviour::garbage;
    if (entry.program == RPC_PMAP_PROGRAM && pmap_garbage) {
        --pmap_garbage;
        garbled = true;
    }
    if (server.does == behaviour::long_verifier) {
        *out++ = to_be32(RPC_AUTH_SHORT);
        *out++ = to_be32(verifier_length);
        for (u32 word = 0; word < xdr_quadlen(verifier_length); ++word)
            *out++ = {};
    } else {
        *out++ = {};
        *out++ = {};
    }
    *out++ = to_be32(garbled ? 4 : 0);
    switch (server.does) {
    case behaviour::silent:
        return 0;
    case behaviour::cut:
        return cut_length;
    case behaviour::tiny:
        return 3;
    case behaviour::nfs_perm:
        *out++ = to_be32(1);
        break;
    default:
        if (entry.program == RPC_PMAP_PROGRAM)
            *out++ = to_be32(server.does == behaviour::unregistered ? 0 : SERVICE_PORT);
        else
            *out++ = to_be32(entry.argument + 1);
    }
    return static_cast<u32>((out - answer) * 4);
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

int peer_connect(socket& owner, const socket_address*, int, unsigned)
{
    owner.state = socket_state::connected;
    owner.sock->state = sock_state::established;
    return 0;
}

// Cuts an answer into the fragments of a record.
u32 frame_record(const u8* answer, u32 length, u8* out)
{
    u32 written = 0;
    unsigned fragments = std::max(stream_plan.fragments, 1U);
    for (unsigned index = 0, done = 0; index < fragments; ++index) {
        u32 part = index + 1 == fragments ? length - done : length / fragments;
        be32 mark = to_be32(part | (index + 1 == fragments ? RPC_LAST_FRAGMENT : 0));
        memcpy(out + written, &mark, sizeof mark);
        memcpy(out + written + sizeof mark, answer + done, part);
        written += sizeof mark + part;
        done += part;
    }
    return written;
}

int peer_sendmsg(socket& owner, msghdr& message, int length, scm_data&)
{
    if (length > static_cast<int>(MAX_MESSAGE))
        return -EMSGSIZE;
    static u8 call[MAX_MESSAGE];
    if (memcpy_fromiovec(call, pointer_to<iovec>(message.iov), length))
        return -EFAULT;
    u16 port = 0;
    if (message.name)
        port = pointer_to<inet_socket_address>(message.name)->port.host();

    auto* reply = static_cast<reply_in_flight*>(kmalloc(sizeof(reply_in_flight), ALLOC_KERNEL));
    if (!reply)
        return -ENOMEM;
    reply->length = serve(reinterpret_cast<be32*>(call), static_cast<u32>(length), port,
                          reinterpret_cast<be32*>(reply->bytes));
    if (!reply->length) {
        kfree(reply);
        return length;
    }
    reply->to = owner.sock;
    new (&reply->timer) timer_entry{.expires = jiffies + 1, .data = reply, .function = deliver};
    add_timer(reply->timer);
    return length;
}

constexpr socket_ops peer_ops = {
    .family = PEER_FAMILY,
    .dup = sock_no_dup,
    .release = peer_release,
    .bind = peer_bind,
    .connect = peer_connect,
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
    .recvmsg = sock_no_recvmsg,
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

// The server on lo. Its thread sleeps until a callback of one of its socks says there is work.
constexpr unsigned LO_STREAMS = 4;
constexpr int LISTEN_BACKLOG = 4;

struct lo_stream {
    socket* carrier;
    u32 length; // of what has come of the next record, its mark included
    u8 call[MAX_MESSAGE];
};

struct lo_server {
    socket* portmapper;
    socket* datagrams;
    socket* listener;
    lo_stream streams[LO_STREAMS];
    wait_head wake;
    counting_sem ended;
    bool work;
    bool stopping;
};

constinit lo_server lo = {};

void lo_ready(sock&, int)
{
    lo.work = true;
    wake_sleepers(lo.wake);
}

void lo_changed(sock&)
{
    lo.work = true;
    wake_sleepers(lo.wake);
}

socket* lo_socket(int type, int protocol, u16 port)
{
    socket* carrier = nullptr;
    if (sock_create(AF_INET, type, protocol, &carrier))
        return nullptr;
    inet_socket_address address = {
        .family = AF_INET, .port = to_be16(port), .address = INADDR_LOOPBACK};
    int error =
        carrier->ops->bind(*carrier, reinterpret_cast<socket_address*>(&address), sizeof address);
    if (!error && type == SOCK_STREAM)
        error = carrier->ops->listen(*carrier, LISTEN_BACKLOG);
    if (error) {
        sock_release(*carrier);
        return nullptr;
    }
    bottom_half_guard quiet;
    carrier->sock->data_ready = lo_ready;
    carrier->sock->state_change = lo_changed;
    return carrier;
}

int lo_send(socket& carrier, const void* bytes, u32 length, inet_socket_address* to)
{
    iovec piece = {address_of(bytes), length};
    msghdr message = {.iov = address_of(&piece), .iov_count = 1, .flags = MSG_NOSIGNAL};
    if (to) {
        message.name = address_of(to);
        message.name_len = sizeof *to;
    }
    kernel_segment_guard kernel;
    return sock_sendmsg(carrier, message, static_cast<int>(length));
}

int lo_receive(socket& carrier, void* into, u32 room, inet_socket_address* from)
{
    iovec piece = {address_of(into), room};
    msghdr message = {.iov = address_of(&piece), .iov_count = 1};
    if (from) {
        message.name = address_of(from);
        message.name_len = sizeof *from;
    }
    kernel_segment_guard kernel;
    return sock_recvmsg(carrier, message, static_cast<int>(room), MSG_DONTWAIT);
}

// Answers one datagram, if one came. Returns whether one did.
bool lo_serve_datagram(socket& carrier, u16 port)
{
    static u8 call[MAX_MESSAGE];
    static u8 answer[MAX_MESSAGE];
    inet_socket_address from = {};
    int got = lo_receive(carrier, call, sizeof call, &from);
    if (got < 0)
        return false;
    u32 length = serve(reinterpret_cast<be32*>(call), static_cast<u32>(got), port,
                       reinterpret_cast<be32*>(answer));
    if (length)
        lo_send(carrier, answer, length, &from);
    return true;
}

bool lo_accept()
{
    lo_stream* end = nullptr;
    for (lo_stream& each : lo.streams) {
        if (!each.carrier)
            end = &each;
    }
    if (!end)
        return false;
    socket* carrier = sock_alloc();
    if (!carrier)
        return false;
    carrier->type = SOCK_STREAM;
    if (lo.listener->ops->dup(*carrier, *lo.listener) < 0 ||
        carrier->ops->accept(*lo.listener, *carrier, O_NONBLOCK) < 0) {
        sock_release(*carrier);
        return false;
    }
    end->carrier = carrier;
    end->length = 0;
    return true;
}

void lo_close(lo_stream& end)
{
    sock_release(*std::exchange(end.carrier, nullptr));
}

// Answers the records that have come whole, cut into fragments and cut short as planned.
bool lo_serve_stream(lo_stream& end)
{
    int got = lo_receive(*end.carrier, end.call + end.length, MAX_MESSAGE - end.length, nullptr);
    if (got == -EAGAIN)
        return false;
    if (got <= 0) {
        lo_close(end);
        return true;
    }
    end.length += static_cast<u32>(got);
    while (end.length >= sizeof(be32)) {
        be32 mark;
        memcpy(&mark, end.call, sizeof mark);
        u32 record = mark.host() & ~RPC_LAST_FRAGMENT;
        if (end.length < sizeof mark + record)
            break;
        stream_plan.last_mark = mark.host();
        static u8 answer[MAX_MESSAGE];
        static u8 framed[MAX_MESSAGE + 8 * sizeof(be32)];
        u32 answered = serve(reinterpret_cast<be32*>(end.call + sizeof mark), record, SERVICE_PORT,
                             reinterpret_cast<be32*>(answer));
        end.length -= sizeof mark + record;
        memmove(end.call, end.call + sizeof mark + record, end.length);
        if (!answered)
            continue;
        u32 length = frame_record(answer, answered, framed);
        u32 cut = std::exchange(stream_plan.close_after, 0);
        lo_send(*end.carrier, framed, cut ? std::min(cut, length) : length, nullptr);
        if (cut) {
            lo_close(end);
            break;
        }
    }
    return true;
}

int lo_serve(void*)
{
    while (!lo.stopping) {
        lo.work = false;
        bool busy = lo_serve_datagram(*lo.portmapper, RPC_PMAP_PORT);
        busy |= lo_serve_datagram(*lo.datagrams, SERVICE_PORT);
        busy |= lo_accept();
        for (lo_stream& end : lo.streams) {
            if (end.carrier)
                busy |= lo_serve_stream(end);
        }
        if (!busy)
            wait_until(lo.wake, [] { return lo.work || lo.stopping; });
    }
    sem_up(lo.ended);
    return 0;
}

bool start_lo_server()
{
    wait_head_init(lo.wake);
    sem_init(lo.ended, 0);
    lo.portmapper = lo_socket(SOCK_DGRAM, IPPROTO_UDP, RPC_PMAP_PORT);
    lo.datagrams = lo_socket(SOCK_DGRAM, IPPROTO_UDP, SERVICE_PORT);
    lo.listener = lo_socket(SOCK_STREAM, IPPROTO_TCP, SERVICE_PORT);
    return lo.portmapper && lo.datagrams && lo.listener && kernel_thread(lo_serve, nullptr, 0) > 0;
}

void stop_lo_server()
{
    lo.stopping = true;
    wake_sleepers(lo.wake);
    sem_down(lo.ended);
    for (lo_stream& end : lo.streams) {
        if (end.carrier)
            lo_close(end);
    }
    for (socket** carrier : {&lo.portmapper, &lo.datagrams, &lo.listener})
        sock_release(**carrier);
}

// A listener that takes more half-open connections than it may keep drops every connection
// attempt, as a server that never answers would.
void listener_answers(bool answers)
{
    constexpr int FAR_BEYOND_THE_LIMIT = 1 << 20;
    bottom_half_guard quiet;
    lo.listener->sock->tcp.request_count += answers ? -FAR_BEYOND_THE_LIMIT : FAR_BEYOND_THE_LIMIT;
}

// The test program.

void set_length(rpc_request_slot& request, const be32* end)
{
    auto length = static_cast<u32>(reinterpret_cast<const u8*>(end) -
                                   static_cast<const u8*>(request.send.segments[0].base));
    request.send.length = request.send.segments[0].len = length;
}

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

constinit rpc_call_stats test_stats = {};
rpc_procedure_info test_procedures[] = {
    {.name = "echo", .encode = encode_word, .decode = decode_word, .buffer_size = 4},
    {.name = "notify", .encode = encode_word, .buffer_size = 4},
};
rpc_version_info test_version = {
    .number = TEST_VERSION, .procedure_count = 2, .procedures = test_procedures};
rpc_version_info* test_versions[] = {nullptr, &test_version};
rpc_program_info test_program = {.name = "rpc_test",
                                 .number = TEST_PROGRAM,
                                 .version_count = 2,
                                 .versions = test_versions,
                                 .stats = &test_stats};

// The same procedures under the NFS program's number, for the retry of set-uid callers.
constinit rpc_call_stats nfs_stats = {};
rpc_program_info nfs_like = {.name = "nfs",
                             .number = RPC_NFS_PROGRAM,
                             .version_count = 2,
                             .versions = test_versions,
                             .stats = &nfs_stats};

struct policy_row {
    u32 initial;
    s16 retries;
    bool exponential;
};

constexpr u32 LONGEST_WAIT = 60 * HZ; // also twice the wait for a slot

// A client of the server in this module; on lo, through the real family.
rpc_client_handle* make_client(const rpc_program_info& program, u32 flavor, u32 flags,
                               policy_row timing = {.initial = 10, .retries = 2},
                               u16 port = SERVICE_PORT, int protocol = IPPROTO_UDP,
                               bool on_lo = false)
{
    inet_socket_address address = {
        .family = AF_INET, .port = to_be16(port), .address = INADDR_LOOPBACK};
    rpc_retry_policy policy = {.initial = timing.initial,
                               .maximum = LONGEST_WAIT,
                               .increment = timing.initial,
                               .retries = timing.retries,
                               .exponential = timing.exponential};
    rpc_transport* transport = nullptr;
    if (on_lo) {
        transport = xprt_create_proto(protocol, address, &policy);
    } else {
        socket* carrier = nullptr;
        if (sock_create(PEER_FAMILY, SOCK_DGRAM, protocol, &carrier))
            return nullptr;
        transport = xprt_build(*carrier, protocol, address, &policy);
        if (!transport)
            sock_release(*carrier);
    }
    if (!transport)
        return nullptr;
    rpc_client_handle* client = rpc_create_client(transport, "peer", program, TEST_VERSION, flavor);
    if (!client) {
        xprt_destroy(*transport);
        return nullptr;
    }
    client->flags |= flags;
    return client;
}

// Lets the replies still on their way land first.
void finish(rpc_client_handle& client)
{
    sleep_ticks(2);
    rpc_shutdown_client(client);
}

int call_echo(rpc_client_handle& client, u32 value, u32& result)
{
    return rpc_call(client, procedure::echo, &value, &result, 0);
}

void a_call_is_answered()
{
    rpc_client_handle* client = make_client(test_program, RPC_AUTH_NULL, 0);
    if (!(client)) {
        CHECK(false, "client");
        return;
    }
    reset_server(behaviour::answer);
    u32 result = 0;
    CHECK_EQ(call_echo(*client, 41, result), 0);
    CHECK_EQ(result, 42U);
    CHECK_EQ(server.calls, 1U);
    CHECK_EQ(server.log[0].program, TEST_PROGRAM);
    CHECK_EQ(server.log[0].port, SERVICE_PORT);
    CHECK_EQ(server.log[0].flavor, RPC_AUTH_NULL);
    CHECK_EQ(test_stats.calls, 1U);
    CHECK_EQ(test_procedures[procedure::echo].calls, 1U);

    // No reply is awaited for a procedure without a decoder.
    reset_server(behaviour::silent);
    u32 tick = jiffies;
    CHECK_EQ(rpc_call(*client, procedure::notify, &result, nullptr, 0), 0);
    CHECK_EQ(jiffies, tick);
    CHECK_EQ(server.calls, 1U);

    // Each call had a slot of its own.
    reset_server(behaviour::answer);
    CHECK_EQ(call_echo(*client, 1, result), 0);
    CHECK(server.log[0].xid != 0);
    CHECK_EQ(client->users, 0U);
    finish(*client);
}

void short_and_garbled_replies_fail()
{
    rpc_client_handle* client = make_client(test_program, RPC_AUTH_NULL, rpc_client_flag::soft);
    if (!(client)) {
        CHECK(false, "client");
        return;
    }
    u32 result = 0;

    // Too short for a reply, or cut within its header: given up at once.
    for (u32 length : {11U, 16U}) {
        reset_server(behaviour::cut);
        cut_length = length;
        CHECK_EQ(call_echo(*client, 1, result), -EIO);
        CHECK_EQ(server.calls, 1U);
    }

    // Three bytes carry no XID: the reply is dropped and the call times out.
    reset_server(behaviour::tiny);
    CHECK_EQ(call_echo(*client, 1, result), -EIO);
    CHECK_EQ(server.calls, 3U);

    reset_server(behaviour::garbage);
    u32 garbage_before = test_stats.garbage_replies;
    CHECK_EQ(call_echo(*client, 1, result), -EIO);
    CHECK_EQ(server.calls, 3U);
    CHECK_EQ(test_stats.garbage_replies - garbage_before, 3U);
    finish(*client);
}

// The server answers late or never: minor time-outs resend the same XID, growing the time-out;
// the first major one ends a soft call.
void a_silent_server_times_a_soft_call_out()
{
    rpc_client_handle* client =
        make_client(test_program, RPC_AUTH_NULL, rpc_client_flag::soft | rpc_client_flag::chatty,
                    {.initial = 70, .retries = 3, .exponential = true});
    if (!(client)) {
        CHECK(false, "client");
        return;
    }
    reset_server(behaviour::silent);
    u32 retransmissions = test_stats.retransmissions;
    u32 start = jiffies;
    u32 result = 0;
    CHECK_EQ(call_echo(*client, 1, result), -EIO);
    CHECK_EQ(jiffies - start, 1050U);
    if (!(server.calls == 4)) {
        CHECK(false, "server.calls == 4");
        return;
    }
    const u32 sent_at[] = {0, 70, 210, 490};
    for (unsigned index = 0; index < 4; ++index) {
        CHECK_EQ(server.log[index].tick - start, sent_at[index]);
        CHECK_EQ(server.log[index].xid, server.log[0].xid);
    }
    CHECK_EQ(test_stats.retransmissions - retransmissions, 3U);
    finish(*client);
}

void a_hard_call_keeps_trying()
{
    rpc_client_handle* client = make_client(test_program, RPC_AUTH_NULL, rpc_client_flag::chatty,
                                            {.initial = 10, .retries = 1});
    if (!(client)) {
        CHECK(false, "client");
        return;
    }
    reset_server(behaviour::answer, 6);
    u32 result = 0;
    CHECK_EQ(call_echo(*client, 1, result), 0);
    CHECK_EQ(result, 2U);
    CHECK_EQ(server.calls, 7U);
    finish(*client);
}

// The daemon's stop can be cut short by a signal to whoever stops it. The next start waits for the
// old thread to go, or it would go on and kill the tasks that follow.
constinit rpc_call_task blocker = {};

void rpciod_restarts_only_once_the_old_thread_is_gone()
{
    if (rpciod_up()) {
        CHECK(false, "no rpciod");
        return;
    }
    // While a task is listed, the old thread stays in its round of killing.
    rpc_init_task(blocker, nullptr, nullptr, 0);
    {
        interrupt_guard masked;
        current->signal.add(SIGALRM);
        recalc_sigpending(*current);
    }
    rpciod_down();
    {
        interrupt_guard masked;
        flush_signals(*current);
    }
    constexpr u32 release_after = 5;
    timer_entry release = {.expires = jiffies + release_after,
                           .function = [](void*) { rpc_release_task(blocker); }};
    add_timer(release);

    u32 start = jiffies;
    CHECK_EQ(rpciod_up(), 0);
    CHECK(jiffies - start >= release_after);
    rpc_call_task later;
    rpc_init_task(later, nullptr, nullptr, 0);
    sleep_ticks(3);
    CHECK(!(later.flags & rpc_task_flag::killed));
    rpc_release_task(later);
    rpciod_down();
}

// A signal reaches a waiting call only when the call next wakes, and ends it there.
void a_signal_ends_a_call_at_its_next_wake_up()
{
    rpc_client_handle* client =
        make_client(test_program, RPC_AUTH_NULL, rpc_client_flag::interruptible, {.initial = 10});
    if (!client) {
        CHECK(false, "no client");
        return;
    }
    reset_server(behaviour::silent);
    constexpr u32 signal_after = 5;
    timer_entry interrupt = {
        .expires = jiffies + signal_after, .data = current, .function = [](void* task) {
            send_sig(SIGINT, *static_cast<task_record*>(task), sent_by::kernel);
        }};
    add_timer(interrupt);
    u32 start = jiffies;
    u32 result = 0;
    CHECK_EQ(call_echo(*client, 1, result), -ERESTARTSYS);
    CHECK_EQ(jiffies - start, 10U);
    CHECK_EQ(server.calls, 1U);
    {
        interrupt_guard masked;
        flush_signals(*current);
    }
    finish(*client);
}

void credentials_follow_the_caller()
{
    rpc_client_handle* client = make_client(test_program, RPC_AUTH_UNIX, 0);
    if (!(client)) {
        CHECK(false, "client");
        return;
    }
    reset_server(behaviour::answer);
    u32 result = 0;

    unsigned saved_count = current->ngroups;
    gid_t saved[MAX_GROUPS];
    std::copy_n(current->groups, MAX_GROUPS, saved);
    current->ngroups = 20;
    for (unsigned index = 0; index < 20; ++index)
        current->groups[index] = 100 + index;
    CHECK_EQ(call_echo(*client, 1, result), 0);
    current->ngroups = 2;
    CHECK_EQ(call_echo(*client, 1, result), 0);
    current->ngroups = saved_count;
    std::copy_n(saved, MAX_GROUPS, current->groups);
    CHECK_EQ(server.log[0].flavor, RPC_AUTH_UNIX);
    CHECK_EQ(server.log[0].groups, 16U);
    CHECK_EQ(server.log[1].groups, 2U);

    // A set-uid caller told "not owner" is asked again once, with its real ids.
    rpc_client_handle* nfs = make_client(nfs_like, RPC_AUTH_UNIX, 0);
    if (!(nfs)) {
        CHECK(false, "nfs");
        return;
    }
    reset_server(behaviour::nfs_perm);
    uid_t fsuid = current->fsuid;
    current->fsuid = 500;
    CHECK_EQ(call_echo(*nfs, 1, result), 0);
    current->fsuid = fsuid;
    CHECK_EQ(result, 1U);
    if (!(server.calls == 2)) {
        CHECK(false, "server.calls == 2");
        return;
    }
    CHECK_EQ(server.log[0].uid, 500U);
    CHECK_EQ(server.log[1].uid, current->uid);
    finish(*nfs);

    // Callers whose uids share a chain have credentials of their own.
    uid_t uid = current->uid, saved_fsuid = current->fsuid;
    constexpr uid_t first_caller = 3, second_caller = first_caller + RPC_CREDENTIAL_CHAINS;
    reset_server(behaviour::answer);
    for (uid_t caller : {first_caller, second_caller, first_caller}) {
        current->uid = current->fsuid = caller;
        CHECK_EQ(call_echo(*client, 1, result), 0);
    }
    current->uid = uid;
    current->fsuid = saved_fsuid;
    CHECK_EQ(server.log[0].uid, first_caller);
    CHECK_EQ(server.log[1].uid, second_caller);
    unsigned cached = 0;
    for (rpc_credential* at = client->auth->chains[first_caller]; at; at = at->next)
        ++cached;
    CHECK_EQ(cached, 2U);

    // A verifier of up to 400 bytes is skipped, and the room for it grows; a longer one is garbage.
    constexpr u32 longest_verifier = 400;
    reset_server(behaviour::long_verifier);
    verifier_length = longest_verifier;
    CHECK_EQ(call_echo(*client, 1, result), 0);
    CHECK_EQ(client->auth->reply_slack, longest_verifier / 4 + 2);
    // One of 5 bytes takes two words.
    verifier_length = 5;
    CHECK_EQ(call_echo(*client, 7, result), 0);
    CHECK_EQ(result, 8U);
    verifier_length = longest_verifier + 1;
    CHECK_EQ(call_echo(*client, 1, result), -EIO);

    // A rejected credential is refreshed once, and that refresh fails.
    reset_server(behaviour::rejected);
    u32 refreshes = test_stats.credential_refreshes;
    CHECK_EQ(call_echo(*client, 1, result), -EACCES);
    CHECK_EQ(test_stats.credential_refreshes - refreshes, 1U);
    CHECK_EQ(server.calls, 1U);
    finish(*client);
}

// Over a stream each call is one record; the answer may come in fragments, and a connection that
// ends in the middle of one is made again and the call sent again.
void records_over_a_stream()
{
    rpc_client_handle* client =
        make_client(test_program, RPC_AUTH_NULL, rpc_client_flag::soft,
                    {.initial = 100, .retries = 2}, SERVICE_PORT, IPPROTO_TCP, true);
    if (!client) {
        CHECK(false, "no stream client");
        return;
    }
    reset_server(behaviour::answer);
    stream_plan = {.fragments = 3};
    u32 result = 0;
    CHECK_EQ(call_echo(*client, 20, result), 0);
    CHECK_EQ(result, 21U);
    CHECK_EQ(server.calls, 1U);
    CHECK(stream_plan.last_mark & RPC_LAST_FRAGMENT);

    stream_plan = {.fragments = 2, .close_after = 10};
    u32 reconnections = test_stats.reconnections;
    result = 0;
    CHECK_EQ(call_echo(*client, 30, result), 0);
    CHECK_EQ(result, 31U);
    CHECK_EQ(server.calls, 3U);
    CHECK_EQ(server.log[1].xid, server.log[2].xid);
    CHECK_EQ(test_stats.reconnections - reconnections, 1U);

    // A connection that never comes is tried afresh at each time-out, until a soft call gives up.
    // The end of the old one shows when the call is sent again, at its first time-out.
    stream_plan = {.close_after = 10};
    listener_answers(false);
    reconnections = test_stats.reconnections;
    u32 start = jiffies;
    CHECK_EQ(call_echo(*client, 40, result), -EIO);
    constexpr u32 first_timeout = 100, connect_wait = 60 * HZ;
    CHECK_EQ(test_stats.reconnections - reconnections, 2U);
    CHECK_RANGE(jiffies - start, first_timeout + 2 * connect_wait,
                first_timeout + 2 * connect_wait + 5);
    listener_answers(true);
    finish(*client);
}

// An unbound client's calls wait for one portmapper lookup, run as a child task in `rpciod`.
int finished_calls;
int finished_status[2];

void note_exit(rpc_call_task& task)
{
    finished_status[finished_calls++] = task.status;
    rpc_release_task(task);
}

void unbound_calls_share_one_lookup()
{
    if (!(rpciod_up() == 0)) {
        CHECK(false, "rpciod_up() == 0");
        return;
    }
    rpc_client_handle* client =
        make_client(test_program, RPC_AUTH_NULL, rpc_client_flag::soft, {}, 0, IPPROTO_UDP, true);
    if (!(client)) {
        CHECK(false, "client");
        return;
    }
    CHECK(client->flags & rpc_client_flag::autobind);
    reset_server(behaviour::answer);
    finished_calls = 0;
    u32 values[2] = {5, 6};
    u32 results[2] = {};
    for (unsigned index = 0; index < 2; ++index)
        CHECK_EQ(rpc_do_call(*client, procedure::echo, &values[index], &results[index],
                             rpc_task_flag::async, note_exit, nullptr),
                 0);
    for (int tick = 0; tick < 100 && finished_calls < 2; ++tick)
        sleep_ticks(1);
    CHECK_EQ(finished_calls, 2);
    CHECK_EQ(finished_status[0], 0);
    CHECK_EQ(finished_status[1], 0);
    CHECK_EQ(results[0], 6U);
    CHECK_EQ(results[1], 7U);
    if (!(server.calls == 3)) {
        CHECK(false, "server.calls == 3");
        return;
    }
    CHECK_EQ(server.log[0].program, RPC_PMAP_PROGRAM);
    CHECK_EQ(server.log[0].port, RPC_PMAP_PORT);
    CHECK_EQ(server.log[0].argument, TEST_PROGRAM);
    CHECK_EQ(server.log[1].port, SERVICE_PORT);
    CHECK_EQ(client->port.host(), SERVICE_PORT);

    // A port of 0 fails the call without retrying.
    client->port = {};
    reset_server(behaviour::unregistered);
    u32 result = 0;
    CHECK_EQ(call_echo(*client, 1, result), -EACCES);
    CHECK_EQ(server.calls, 1U);
    finish(*client);

    // A hard call that found no port asks the portmapper again, after a pause.
    client = make_client(test_program, RPC_AUTH_NULL, 0, {}, 0, IPPROTO_UDP, true);
    if (!client) {
        CHECK(false, "no hard client");
        return;
    }
    reset_server(behaviour::answer);
    pmap_garbage = 3;
    finished_calls = 0;
    for (unsigned index = 0; index < 2; ++index)
        CHECK_EQ(rpc_do_call(*client, procedure::echo, &values[index], &results[index],
                             rpc_task_flag::async, note_exit, nullptr),
                 0);
    constexpr int bind_pause = 5 * HZ;
    for (int tick = 0; tick < 2 * bind_pause && finished_calls < 2; ++tick)
        sleep_ticks(1);
    CHECK_EQ(finished_calls, 2);
    CHECK_EQ(finished_status[0], -EIO);
    CHECK_EQ(finished_status[1], 0);
    CHECK_EQ(server.calls, 5U);
    CHECK_EQ(server.log[3].program, RPC_PMAP_PROGRAM);
    finish(*client);

    // Registration asks the local portmapper to set the mapping; port 0 asks it to unset.
    reset_server(behaviour::answer);
    int registered = 0;
    CHECK_EQ(
        rpc_portmap_register(TEST_PROGRAM, TEST_VERSION, IPPROTO_UDP, SERVICE_PORT, registered), 0);
    CHECK(registered != 0);
    CHECK_EQ(rpc_portmap_register(TEST_PROGRAM, TEST_VERSION, IPPROTO_UDP, 0, registered), 0);
    CHECK_EQ(server.calls, 2U);
    constexpr u32 pmap_set = 1, pmap_unset = 2;
    CHECK_EQ(server.log[0].proc, pmap_set);
    CHECK_EQ(server.log[1].proc, pmap_unset);
    CHECK_EQ(server.log[0].port, RPC_PMAP_PORT);

    records_over_a_stream();
    rpciod_down();
}

// Shutting a client down kills the calls that hang on it, and waits for them to go.
void shutdown_ends_hung_calls()
{
    if (rpciod_up()) {
        CHECK(false, "no rpciod");
        return;
    }
    rpc_client_handle* client = make_client(test_program, RPC_AUTH_NULL, 0);
    if (!client) {
        CHECK(false, "no client");
        rpciod_down();
        return;
    }
    reset_server(behaviour::silent);
    finished_calls = 0;
    u32 value = 1, result = 0;
    CHECK_EQ(rpc_do_call(*client, procedure::echo, &value, &result, rpc_task_flag::async, note_exit,
                         nullptr),
             0);
    constexpr u32 hung_for = 100;
    sleep_ticks(hung_for);
    CHECK_EQ(finished_calls, 0);
    CHECK_EQ(client->users, 1U);
    rpc_shutdown_client(*client);
    CHECK_EQ(finished_calls, 1);
    CHECK_EQ(finished_status[0], -EIO);
    rpciod_down();
}

// A client made, called in both ways and shut down, with one allocation failing at a time. Every
// failure is survived, and nothing is left holding the client.
bool make_and_call()
{
    rpc_client_handle* client = make_client(test_program, RPC_AUTH_UNIX, rpc_client_flag::soft);
    if (!client)
        return false;
    reset_server(behaviour::answer);
    finished_calls = 0;
    u32 value = 1, async_result = 0, result = 0;
    int started = rpc_do_call(*client, procedure::echo, &value, &async_result, rpc_task_flag::async,
                              note_exit, nullptr);
    constexpr int longest_wait = 100;
    for (int tick = 0; started == 0 && tick < longest_wait && !finished_calls; ++tick)
        sleep_ticks(1);
    int status = call_echo(*client, 1, result);
    CHECK_EQ(client->users, 0U);
    finish(*client);
    return started == 0 && finished_calls == 1 && finished_status[0] == 0 && status == 0;
}

void allocation_failures_are_survived()
{
    if (rpciod_up()) {
        CHECK(false, "no rpciod");
        return;
    }
    constexpr int most_allocations = 100;
    int call = 1;
    for (; call < most_allocations; ++call) {
        char line[32] = "fail kmalloc ";
        bounded_writer{line + 13, sizeof line - 13}.print("%d", call);
        simulator(line);
        bool succeeded = make_and_call();
        simulator("fail off");
        if (simulator("get failed") == 0) {
            CHECK(succeeded && call > 1);
            break;
        }
    }
    CHECK(call < most_allocations);
    rpciod_down();
}

// Broken invariants are reported and change nothing else.
void scheduler_reports_misuse()
{
    rpc_call_task task;
    rpc_init_task(task, nullptr, nullptr, 0);
    rpc_release_task(task);
    rpc_wake_up_task(task);
    CHECK_EQ(rpc_debug, ~0U);
    rpc_debug = 0;

    rpc_init_task(task, nullptr, nullptr, rpc_task_flag::async);
    rpc_task_queue queue{.name = "test"};
    task.timeout = 0x80000000;
    unsigned long before = jiffies;
    rpc_sleep_on(queue, task, nullptr, nullptr);
    // A tick may come between the sleep and the look at its alarm.
    CHECK(task.timer.expires - before >= 1000U && task.timer.expires - jiffies <= 1000U);
    CHECK(!task.is_running());
    rpc_wake_up_task(task);
    CHECK(task.is_running());
    CHECK(!task.timer.pending());
    rpc_release_task(task);

    // Stopping a daemon that nobody uses is attempted all the same.
    rpciod_down();
}

} // namespace

int init_module()
{
    if (int error = sock_register(peer_family))
        return error;
    test_stats.program = &test_program;
    nfs_stats.program = &nfs_like;
    rpc_proc_init();
    rpc_proc_register(test_stats);
    rpc_register_sysctl();
    scheduler_reports_misuse();
    rpciod_restarts_only_once_the_old_thread_is_gone();
    a_call_is_answered();
    short_and_garbled_replies_fail();
    a_silent_server_times_a_soft_call_out();
    a_hard_call_keeps_trying();
    a_signal_ends_a_call_at_its_next_wake_up();
    credentials_follow_the_caller();
    if (CHECK(start_lo_server(), "the server on lo")) {
        unbound_calls_share_one_lookup();
        stop_lo_server();
    }
    allocation_failures_are_survived();
    shutdown_ends_hung_calls();
    return 0;
}

void cleanup_module()
{
    rpc_proc_unregister(test_program.name);
    rpc_sysctl_remove();
    sock_unregister(PEER_FAMILY);
}
