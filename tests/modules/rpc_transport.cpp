// The RPC transports against a peer in this module: a family whose datagram sockets refuse some
// calls, as a send does after an ICMP error, and answer the others a tick later through the
// socket's receive queue; and whose one stream answers each record in many fragments, which may
// come a few bytes a tick, carry more than the call has room for, or follow a record for a call
// that nobody waits for, or end in the middle when the peer resets the connection; a new stream
// takes the place of the old one, and connects at once or some ticks later. It also stands in for
// AF_INET while loaded, so that portmapper lookups and new sockets reach it.

#include "abi/fcntl.h"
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

#include <algorithm>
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
constexpr u32 RESULT_WORD = 6;    // of an accepted reply
constexpr u32 RESEND_AFTER = 10;  // ticks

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

// Writes the answer to a call, and returns its length in bytes.
u32 answer(const be32* call, be32* out)
{
    be32* start = out;
    bool ours = call[3].host() == TEST_PROGRAM;
    *out++ = call[0];
    *out++ = to_be32(1); // reply
    *out++ = {};         // accepted
    *out++ = {};         // the verifier
    *out++ = {};
    *out++ = {}; // success
    *out++ = ours ? to_be32(call[ARGUMENT_WORD].host() + 1) : to_be32(SERVICE_PORT);
    return static_cast<u32>((out - start) * sizeof(be32));
}

// The peer's end of the stream: the record coming in, and the bytes for the client to read, of
// which the first `input_shown` have arrived.
constexpr u32 STREAM_INPUT = 8192;

struct stream_end {
    sock* owner;
    u32 call_length;
    u8 call[MAX_MESSAGE];
    u32 input_length;
    u32 input_shown;
    u32 input_read;
    u8 input[STREAM_INPUT];
    timer_entry trickle;
    be32 last_xid;
    u32 repeats; // of the last call: its answer is one more for each
    bool reset;  // what has arrived may be read; no more comes
    timer_entry connect;
};

constinit stream_end stream = {};
constinit unsigned empty_fragments = 0;  // between an answer's XID and the rest
constinit u32 trickle_bytes = 0;         // the answers arrive this many bytes a tick; 0: at once
constinit bool stray_first = false;      // a record for a call that nobody waits for comes first
constinit u32 excess = 0;                // bytes that an answer carries after its result
constinit u32 reset_after = 0;           // the connection is reset once this many bytes arrived
constinit u32 connect_ticks = 0;         // a connect without waiting takes this long; 0: at once
constinit unsigned connect_refusals = 0; // connects without waiting still to refuse
constinit unsigned streams_made = 0;
constexpr u8 EXCESS_FILL = 0x5a;
constexpr u32 STRAY_XID_FLIP = 0xffff;

// The answer as a record: the XID alone, then empty fragments, then the rest with the excess.
u32 frame(const be32* words, u32 length, u8* out)
{
    u32 written = 0;
    auto fragment = [&](const void* bytes, u32 size, bool last, u32 more = 0) {
        be32 mark = to_be32((size + more) | (last ? RPC_LAST_FRAGMENT : 0));
        memcpy(out + written, &mark, sizeof mark);
        memcpy(out + written + sizeof mark, bytes, size);
        memset(out + written + sizeof mark + size, EXCESS_FILL, more);
        written += sizeof mark + size + more;
    };
    fragment(words, sizeof(be32), false);
    for (unsigned index = 0; index < empty_fragments; ++index)
        fragment(nullptr, 0, false);
    fragment(words + 1, length - sizeof(be32), true, excess);
    return written;
}

// The answer, after the same answer to a call that nobody waits for when that is asked for.
u32 frame_with_stray(be32* words, u32 length, u8* out)
{
    u32 written = 0;
    if (stray_first) {
        be32 xid = words[0];
        words[0] = be32::from_raw(xid.raw() ^ STRAY_XID_FLIP);
        written = frame(words, length, out);
        words[0] = xid;
    }
    return written + frame(words, length, out + written);
}

void show_more(void*)
{
    sock* sk = stream.owner;
    if (!sk)
        return;
    u32 before = stream.input_shown;
    stream.input_shown = std::min(stream.input_length, before + trickle_bytes);
    if (reset_after && stream.input_shown >= reset_after) {
        stream.input_shown = reset_after;
        reset_after = 0;
        stream.reset = true;
        sk->state = sock_state::close;
        sk->state_change(*sk);
        return;
    }
    if (stream.input_shown < stream.input_length) {
        stream.trickle.expires = jiffies + 1;
        add_timer(stream.trickle);
    }
    sk->data_ready(*sk, static_cast<int>(stream.input_shown - before));
}

void deliver_to_stream(void* data)
{
    auto* reply = static_cast<reply_in_flight*>(data);
    static u8 framed[STREAM_INPUT];
    u32 bytes = frame_with_stray(reply->words, reply->length, framed);
    if (bytes <= STREAM_INPUT - stream.input_length) {
        memcpy(stream.input + stream.input_length, framed, bytes);
        stream.input_length += bytes;
        if (!trickle_bytes) {
            stream.input_shown = stream.input_length;
            reply->to->data_ready(*reply->to, static_cast<int>(bytes));
        } else if (!stream.trickle.pending()) {
            new (&stream.trickle) timer_entry{.expires = jiffies + 1, .function = show_more};
            add_timer(stream.trickle);
        }
    }
    kfree(reply);
}

int stream_sendmsg(socket& owner, msghdr& message, int length)
{
    if (stream.call_length + length > MAX_MESSAGE)
        return -EMSGSIZE;
    if (memcpy_fromiovec(stream.call + stream.call_length, pointer_to<iovec>(message.iov), length))
        return -EFAULT;
    stream.call_length += length;
    be32 mark;
    memcpy(&mark, stream.call, sizeof mark);
    u32 record = mark.host() & ~RPC_LAST_FRAGMENT;
    if (stream.call_length < sizeof mark + record)
        return length;
    stream.call_length = 0;
    ++test_calls;

    auto* reply = static_cast<reply_in_flight*>(kmalloc(sizeof(reply_in_flight), ALLOC_KERNEL));
    if (!reply)
        return -ENOMEM;
    static be32 call[MAX_MESSAGE / 4];
    memcpy(call, stream.call + sizeof mark, record);
    reply->length = answer(call, reply->words);
    stream.repeats = call[0] == stream.last_xid ? stream.repeats + 1 : 0;
    stream.last_xid = call[0];
    reply->words[RESULT_WORD] = to_be32(reply->words[RESULT_WORD].host() + stream.repeats);
    reply->to = owner.sock;
    new (&reply->timer)
        timer_entry{.expires = jiffies + 1, .data = reply, .function = deliver_to_stream};
    add_timer(reply->timer);
    return length;
}

int peer_sendmsg(socket& owner, msghdr& message, int length, scm_data&)
{
    if (owner.sock == stream.owner)
        return stream_sendmsg(owner, message, length);
    static be32 call[MAX_MESSAGE / 4];
    if (length > static_cast<int>(MAX_MESSAGE))
        return -EMSGSIZE;
    if (memcpy_fromiovec(call, pointer_to<iovec>(message.iov), length))
        return -EFAULT;
    if (call[3].host() == TEST_PROGRAM) {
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
    reply->length = answer(call, reply->words);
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
    if (sk == stream.owner) {
        stream.owner = nullptr;
        del_timer(stream.trickle);
        del_timer(stream.connect);
    }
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

void connection_completes(void* data)
{
    auto& owner = *static_cast<socket*>(data);
    owner.state = socket_state::connected;
    owner.sock->state = sock_state::established;
    owner.sock->state_change(*owner.sock);
}

int peer_connect(socket& owner, const socket_address*, int, unsigned flags)
{
    if (connect_refusals && (flags & O_NONBLOCK)) {
        --connect_refusals;
        return -ECONNREFUSED;
    }
    if (connect_ticks && (flags & O_NONBLOCK) && owner.sock == stream.owner) {
        owner.state = socket_state::connecting;
        new (&stream.connect) timer_entry{
            .expires = jiffies + connect_ticks, .data = &owner, .function = connection_completes};
        add_timer(stream.connect);
        return -EINPROGRESS;
    }
    owner.state = socket_state::connected;
    owner.sock->state = sock_state::established;
    return 0;
}

int peer_recvmsg(socket& owner, msghdr& message, int length, unsigned, scm_data&)
{
    if (owner.sock != stream.owner)
        return -EOPNOTSUPP;
    u32 available = stream.input_shown - stream.input_read;
    if (!available)
        return stream.reset ? 0 : -EAGAIN;
    u32 count = std::min<u32>(available, length);
    if (memcpy_toiovec(pointer_to<iovec>(message.iov), stream.input + stream.input_read, count))
        return -EFAULT;
    stream.input_read += count;
    // All read: the next answer goes at the start again.
    if (stream.input_read == stream.input_length)
        stream.input_read = stream.input_shown = stream.input_length = 0;
    return static_cast<int>(count);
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
    .recvmsg = peer_recvmsg,
};

int peer_create(socket& owner, int)
{
    bool streaming = owner.type == SOCK_STREAM;
    if (owner.type != SOCK_DGRAM && !streaming)
        return -ESOCKTNOSUPPORT;
    sock* sk = sk_alloc(PEER_FAMILY, ALLOC_KERNEL, true);
    if (!sk)
        return -ENOMEM;
    sock_init_data(&owner, *sk);
    owner.ops = &peer_ops;
    // A new stream takes the peer's end from the old one, as a reconnection does.
    if (streaming) {
        ++streams_made;
        del_timer(stream.trickle);
        del_timer(stream.connect);
        memset(&stream, 0, sizeof stream);
        stream.owner = sk;
    }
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

rpc_client_handle* make_client(u16 port, u32 flags, int protocol = IPPROTO_UDP, s16 retries = 2,
                               u32 resend = RESEND_AFTER)
{
    socket* carrier = nullptr;
    int type = protocol == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    if (sock_create(PEER_FAMILY, type, protocol, &carrier))
        return nullptr;
    inet_socket_address address = {
        .family = AF_INET, .port = to_be16(port), .address = INADDR_LOOPBACK};
    if (protocol == IPPROTO_TCP)
        carrier->ops->connect(*carrier, reinterpret_cast<socket_address*>(&address), sizeof address,
                              0);
    rpc_retry_policy policy = {
        .initial = resend, .maximum = 60 * HZ, .increment = resend, .retries = retries};
    rpc_transport* transport = xprt_build(*carrier, protocol, address, &policy);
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

// A stream's input is read some records at a time; what is left waits for the next turn, not for
// more input to come.
void an_answer_in_many_fragments_is_read_whole()
{
    rpc_client_handle* client = make_client(SERVICE_PORT, rpc_client_flag::soft, IPPROTO_TCP, 0);
    if (!client) {
        CHECK(false, "no stream client");
        return;
    }
    constexpr unsigned many = 60; // more than one turn of the reader takes
    empty_fragments = many;
    test_calls = 0;
    u32 value = 30, result = 0;
    u32 start = jiffies;
    CHECK_EQ(rpc_call(*client, 0, &value, &result, 0), 0);
    CHECK_EQ(result, 31U);
    CHECK_EQ(test_calls, 1U);
    CHECK(jiffies - start < RESEND_AFTER, "answered after %u ticks", jiffies - start);
    rpc_shutdown_client(*client);
}

// The stream reader takes what has arrived and waits for the rest, in the header or the body; reads
// past a record for another call and past what the call has no room for; and after a call gave up
// waiting in the middle of its answer, skips the rest of that record and takes the next one for it.
void answers_in_pieces_are_read_in_step()
{
    constexpr u32 PATIENT = 10 * HZ;  // longer than any answer takes to arrive
    constexpr u32 BEYOND_ROOM = 1100; // the call has room for its buffer and 1024 bytes of slack
    struct row {
        const char* what;
        u32 trickle;
        bool stray;
        u32 excess;
        u32 resend;
        unsigned sent; // times each call goes; a call that comes again is answered one more
    };
    const row rows[] = {
        {"three bytes a tick", 3, false, 0, PATIENT, 1},
        {"after a record for another call", 0, true, 0, PATIENT, 1},
        {"longer than the room for it", 0, false, BEYOND_ROOM, PATIENT, 1},
        {"all three", 7, true, BEYOND_ROOM, PATIENT, 1},
        // The answer of seven words, 40 bytes with its three marks, over 14 ticks; the call is sent
        // again at 10, and the rest of the first answer is skipped.
        {"given up half way", 3, false, 0, RESEND_AFTER, 2},
    };
    empty_fragments = 1;
    u32 value = 40;
    for (const row& each : rows) {
        rpc_client_handle* client =
            make_client(SERVICE_PORT, rpc_client_flag::soft, IPPROTO_TCP, 2, each.resend);
        if (!client) {
            CHECK(false, "no stream client");
            return;
        }
        trickle_bytes = each.trickle;
        stray_first = each.stray;
        excess = each.excess;
        test_calls = 0;
        for (unsigned call = 0; call < 2; ++call) {
            u32 result = 0;
            CHECK_EQ(rpc_call(*client, 0, &value, &result, 0), 0, "%s", each.what);
            CHECK_EQ(result, value + each.sent, "%s", each.what);
            ++value;
        }
        // Two calls, the second on a stream left at a record's boundary.
        CHECK_EQ(test_calls, 2 * each.sent, "%s", each.what);
        rpc_shutdown_client(*client);
    }
    trickle_bytes = 0;
    stray_first = false;
    excess = 0;
    empty_fragments = 0;
}

// A connection reset in the middle of an answer is made again, by the call that met its end; the
// new connection is read from its first record mark, whatever the old one left unread. A refused
// connect is tried again 30 s later.
void a_stream_reset_in_mid_answer_is_connected_again()
{
    constexpr u32 PATIENT = 10 * HZ;
    constexpr u32 MID_ANSWER = 20; // of the first answer's 40 bytes: its XID, and part of the rest
    constexpr u32 LATE_CONNECT = 5;
    constexpr u32 RETRY_AFTER_REFUSAL = 30 * HZ;
    constexpr u32 ANSWER_TICKS = 50; // the answer, three bytes a tick, and the turns between
    struct row {
        const char* what;
        u32 connect_ticks;
        unsigned refusals;
        u32 least_ticks;
        unsigned streams; // made for the call, the first included
    };
    const row rows[] = {
        {"connected at once", 0, 0, 0, 2},
        {"connected some ticks later", LATE_CONNECT, 0, LATE_CONNECT, 2},
        {"refused once", 0, 1, RETRY_AFTER_REFUSAL, 3},
    };
    empty_fragments = 1;
    trickle_bytes = 3;
    u32 value = 70;
    for (const row& each : rows) {
        streams_made = 0;
        rpc_client_handle* client =
            make_client(SERVICE_PORT, rpc_client_flag::soft, IPPROTO_TCP, 2, PATIENT);
        if (!client) {
            CHECK(false, "no stream client");
            return;
        }
        rpc_transport& transport = *client->transport;
        connect_ticks = each.connect_ticks;
        connect_refusals = each.refusals;
        reset_after = MID_ANSWER;
        test_calls = 0;
        u32 result = 0;
        u32 start = jiffies;
        CHECK_EQ(rpc_call(*client, 0, &value, &result, 0), 0, "%s", each.what);
        // The new connection's peer has not seen the call before.
        CHECK_EQ(result, value + 1, "%s", each.what);
        CHECK_EQ(test_calls, 2U, "%s", each.what);
        CHECK_EQ(streams_made, each.streams, "%s", each.what);
        CHECK(transport.connected && !transport.connecting, "%s", each.what);
        CHECK_RANGE(jiffies - start, each.least_ticks, each.least_ticks + ANSWER_TICKS, "%s",
                    each.what);
        rpc_shutdown_client(*client);
    }
    trickle_bytes = 0;
    empty_fragments = 0;
    connect_ticks = 0;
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
    an_answer_in_many_fragments_is_read_whole();
    answers_in_pieces_are_read_in_step();
    a_stream_reset_in_mid_answer_is_connected_again();
    net_families[AF_INET] = real_inet;
    return 0;
}

void cleanup_module()
{
    sock_unregister(PEER_FAMILY);
}
