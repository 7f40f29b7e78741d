// The RPC server, called over lo with raw RPC bytes: a small service in a module answers on UDP
// and TCP port 4040, registered with a portmapper that this program plays, which also calls the
// ports while they are being registered. Accepted and denied replies, calls that are dropped, and
// peers that break the record marking, go away in the middle of a record, stop writing before
// they are accepted or come from unprivileged ports, while the service goes on answering; how
// seldom it complains of them; and calls that come as the service stops.
// @module rpc_service
// @seconds 120

#include "abi/fcntl.h"
#include "abi/inet.h"
#include "abi/poll.h"
#include "support/harness.h"

#include <string.h>
#include <string>
#include <string_view>

namespace {

constexpr u16 SERVICE_PORT = 4040;
constexpr u16 REFUSED_PORT = 4041;
constexpr u16 PORTMAPPER_PORT = 111;
constexpr u32 TEST_PROGRAM = 300100;
constexpr u32 TEST_VERSION = 1;
constexpr u32 PORTMAPPER_PROGRAM = 100000;
constexpr const char* PORTMAPPER_LOG = "/tmp/portmap.log";
constexpr int REPLY_WAIT_MS = 1000;
constexpr u32 LAST_FRAGMENT = 0x80000000;
constexpr u32 WORDS = 64;
// Ahead of the service's threads, which then run only when this process waits.
constexpr int HIGHEST_PRIORITY = -20;

namespace procedure {
constexpr u32 null = 0;
constexpr u32 add = 1;
constexpr u32 fail = 2;
constexpr u32 silent = 3;
constexpr u32 missing = 4;
constexpr u32 whoami = 5;
constexpr u32 beyond = 6;
} // namespace procedure

namespace flavor {
constexpr u32 none = 0;
constexpr u32 unix = 1;
constexpr u32 unknown = 9;
} // namespace flavor

// Words of replies.
constexpr u32 REPLY = 1;
constexpr u32 ACCEPTED = 0;
constexpr u32 DENIED = 1;
constexpr u32 RPC_MISMATCH = 0;
constexpr u32 AUTH_ERROR = 1;
constexpr u32 SUCCESS = 0;
constexpr u32 PROG_UNAVAIL = 1;
constexpr u32 PROG_MISMATCH = 2;
constexpr u32 PROC_UNAVAIL = 3;
constexpr u32 GARBAGE_ARGS = 4;
constexpr u32 SYSTEM_ERR = 5;
constexpr u32 AUTH_BADCRED = 1;
constexpr u32 AUTH_BADVERF = 3;

inet_socket_address loopback(u16 port)
{
    return {.family = AF_INET, .port = to_be16(port), .address = INADDR_LOOPBACK, .zero = {}};
}

// A message as a list of host words, sent in network order.
struct message {
    u32 words[WORDS] = {};
    u32 count = 0;

    message& operator<<(u32 word)
    {
        words[count++] = word;
        return *this;
    }
    message& append(const u32* more, u32 number)
    {
        for (u32 index = 0; index < number; ++index)
            *this << more[index];
        return *this;
    }
    u32 bytes() const { return count * 4; }
    void to_wire(u8* into) const
    {
        for (u32 index = 0; index < count; ++index) {
            be32 word = to_be32(words[index]);
            memcpy(into + 4 * index, &word, 4);
        }
    }
    static message from_wire(const u8* bytes, u32 length)
    {
        message result;
        for (u32 at = 0; at + 4 <= length && result.count < WORDS; at += 4) {
            be32 word;
            memcpy(&word, bytes + at, 4);
            result << word.host();
        }
        return result;
    }
};

u32 next_xid = 0x5eed0000;

// A call's header up to its credential, with the XID it got.
message call_header(u32 xid, u32 procedure, u32 program = TEST_PROGRAM, u32 version = TEST_VERSION,
                    u32 rpc_version = 2)
{
    message call;
    call << xid << 0 << rpc_version << program << version << procedure;
    return call;
}

message& null_credential(message& call)
{
    return call << flavor::none << 0 << flavor::none << 0;
}

message null_call(u32 xid, u32 procedure)
{
    message call = call_header(xid, procedure);
    return null_credential(call);
}

// An AUTH_UNIX credential with a 5-byte machine name.
message& unix_credential(message& call, u32 uid, u32 gid, u32 groups)
{
    u32 body = 4 + 4 + 8 + 4 + 4 + 4 + 4 * groups;
    call << flavor::unix << body << 1234 << 5 << 0x6d616368 << 0x69000000 << uid << gid << groups;
    for (u32 group = 0; group < groups; ++group)
        call << 100 + group;
    return call << flavor::none << 0;
}

message with_version(message call, u32 rpc_version)
{
    call.words[2] = rpc_version;
    return call;
}

int udp_socket()
{
    int descriptor = static_cast<int>(sys::socket(AF_INET, SOCK_DGRAM, 0));
    REQUIRE(descriptor >= 0, "socket: %d", descriptor);
    return descriptor;
}

bool readable_soon(int descriptor, int milliseconds = REPLY_WAIT_MS)
{
    poll_record record = {.descriptor = descriptor, .events = POLLIN, .returned_events = 0};
    return sys::poll(&record, 1, milliseconds) == 1;
}

// Sends the bytes to the service over UDP and gives the reply's words; none when no reply came.
message udp_exchange(const u8* bytes, u32 length)
{
    int descriptor = udp_socket();
    inet_socket_address to = loopback(SERVICE_PORT);
    CHECK_EQ(sys::sendto(descriptor, bytes, length, 0, &to, sizeof to), static_cast<long>(length));
    message reply;
    if (readable_soon(descriptor)) {
        u8 answer[WORDS * 4];
        long got = sys::recvfrom(descriptor, answer, sizeof answer, 0, nullptr, nullptr);
        if (CHECK(got > 0, "recvfrom: %ld", got))
            reply = message::from_wire(answer, static_cast<u32>(got));
    }
    sys::close(descriptor);
    return reply;
}

message udp_call(const message& call)
{
    u8 bytes[WORDS * 4];
    call.to_wire(bytes);
    return udp_exchange(bytes, call.bytes());
}

message words(std::initializer_list<u32> list)
{
    message result;
    for (u32 word : list)
        result << word;
    return result;
}

void check_reply(const message& reply, const message& expected, const char* what)
{
    bool same = reply.count == expected.count;
    for (u32 index = 0; same && index < expected.count; ++index)
        same = reply.words[index] == expected.words[index];
    if (!CHECK(same, "%s: a reply of %d words", what, reply.count))
        for (u32 at = 0; at < reply.count; ++at)
            print_to(standard_error, "  word %d: %x\n", at, reply.words[at]);
}

// A stream to the service from a port of our choosing: below 1024 is privileged.
int connect_from(u16 local_port)
{
    int descriptor = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    REQUIRE(descriptor >= 0, "socket: %d", descriptor);
    if (local_port) {
        inet_socket_address name = loopback(local_port);
        REQUIRE_EQ(sys::bind(descriptor, &name, sizeof name), 0);
    }
    inet_socket_address to = loopback(SERVICE_PORT);
    REQUIRE_EQ(sys::connect(descriptor, &to, sizeof to), 0);
    return descriptor;
}

// The call as one record: its mark, then its bytes.
u32 record_of(const message& call, u8* into, u32 mark_bits = LAST_FRAGMENT)
{
    be32 mark = to_be32(call.bytes() | mark_bits);
    memcpy(into, &mark, 4);
    call.to_wire(into + 4);
    return call.bytes() + 4;
}

// One reply record off the stream, without its mark; none when the stream ends or is silent.
message read_record(int descriptor)
{
    u8 bytes[WORDS * 4 + 4];
    u32 got = 0;
    u32 wanted = 4;
    while (got < wanted && readable_soon(descriptor)) {
        long n = sys::read(descriptor, bytes + got, wanted - got);
        if (n <= 0)
            return {};
        got += static_cast<u32>(n);
        if (got == 4) {
            be32 mark;
            memcpy(&mark, bytes, 4);
            CHECK(mark.host() & LAST_FRAGMENT, "reply mark %x", mark.host());
            wanted = 4 + (mark.host() & ~LAST_FRAGMENT);
            REQUIRE(wanted <= sizeof bytes);
        }
    }
    if (got < wanted)
        return {};
    return message::from_wire(bytes + 4, got - 4);
}

// True when the service has ended the stream: a read sees its end or a reset.
bool stream_ended(int descriptor)
{
    u8 byte;
    return readable_soon(descriptor) && sys::read(descriptor, &byte, 1) <= 0;
}

// True when the service has ended the stream, after a reply or without one.
bool answered_and_ended(int descriptor)
{
    u8 bytes[WORDS * 4];
    while (readable_soon(descriptor)) {
        if (sys::read(descriptor, bytes, sizeof bytes) <= 0)
            return true;
    }
    return false;
}

void write_all(int descriptor, const u8* bytes, u32 length)
{
    CHECK_EQ(sys::write(descriptor, bytes, length), static_cast<long>(length));
}

void check_still_answering(const char* after)
{
    u32 xid = ++next_xid;
    check_reply(udp_call(null_call(xid, procedure::null)),
                words({xid, REPLY, ACCEPTED, 0, 0, SUCCESS}), after);
}

// A null call to the port over UDP, not waiting for its answer.
void send_call_to(u16 port)
{
    int descriptor = udp_socket();
    inet_socket_address to = loopback(port);
    message call = null_call(++next_xid, procedure::null);
    u8 bytes[WORDS * 4];
    call.to_wire(bytes);
    CHECK_EQ(sys::sendto(descriptor, bytes, call.bytes(), 0, &to, sizeof to),
             static_cast<long>(call.bytes()));
    sys::close(descriptor);
}

// The portmapper's sockets that reach the service while its registration is under way, before it
// says yes: a datagram and a stream from a privileged port.
struct early_callers {
    static constexpr u16 DATAGRAM_PORT = 5001;
    static constexpr u16 STREAM_PORT = 1020;
    static constexpr u32 XID = 0xea71;
    int datagram = -1;
    int stream = -1;
};
early_callers early;

void prepare_early_callers()
{
    early.datagram = udp_socket();
    inet_socket_address name = loopback(early_callers::DATAGRAM_PORT);
    REQUIRE_EQ(sys::bind(early.datagram, &name, sizeof name), 0);
    early.stream = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    REQUIRE(early.stream >= 0, "socket: %d", early.stream);
    name = loopback(early_callers::STREAM_PORT);
    REQUIRE_EQ(sys::bind(early.stream, &name, sizeof name), 0);
}

// Calls or connects to the service port on the protocol whose registration is asked for.
void reach_early(u32 protocol)
{
    constexpr u32 UDP = 17;
    constexpr u32 TCP = 6;
    inet_socket_address to = loopback(SERVICE_PORT);
    if (protocol == UDP) {
        u8 bytes[WORDS * 4];
        message call = null_call(early_callers::XID, procedure::null);
        call.to_wire(bytes);
        CHECK_EQ(sys::sendto(early.datagram, bytes, call.bytes(), 0, &to, sizeof to),
                 static_cast<long>(call.bytes()));
    } else if (protocol == TCP) {
        CHECK_EQ(sys::connect(early.stream, &to, sizeof to), 0);
    }
}

// What reached the service while it was being registered is served once it is: its threads start
// after its last registration.
void check_early_answers()
{
    message reply;
    if (CHECK(readable_soon(early.datagram), "no answer to the early datagram")) {
        u8 answer[WORDS * 4];
        long got = sys::recvfrom(early.datagram, answer, sizeof answer, 0, nullptr, nullptr);
        if (CHECK(got > 0, "recvfrom: %ld", got))
            reply = message::from_wire(answer, static_cast<u32>(got));
    }
    check_reply(reply, words({early_callers::XID, REPLY, ACCEPTED, 0, 0, SUCCESS}),
                "the early datagram");
    u8 bytes[WORDS * 4];
    write_all(early.stream, bytes,
              record_of(null_call(early_callers::XID, procedure::null), bytes));
    check_reply(read_record(early.stream),
                words({early_callers::XID, REPLY, ACCEPTED, 0, 0, SUCCESS}), "the early stream");
    sys::close(early.datagram);
    sys::close(early.stream);
}

// The portmapper of 127.0.0.1, which says yes to everything but port 4041 and logs what it was
// asked. The service's sockets are reached while they are registered.
void play_portmapper()
{
    prepare_early_callers();
    int descriptor = udp_socket();
    inet_socket_address name = loopback(PORTMAPPER_PORT);
    REQUIRE_EQ(sys::bind(descriptor, &name, sizeof name), 0);
    for (;;) {
        u8 bytes[WORDS * 4];
        inet_socket_address from = {};
        int from_length = sizeof from;
        long got = sys::recvfrom(descriptor, bytes, sizeof bytes, 0, &from, &from_length);
        if (got <= 0)
            continue;
        message call = message::from_wire(bytes, static_cast<u32>(got));
        // XID, direction, RPC version, program, version, procedure, credential, verifier, mapping.
        constexpr u32 MAPPING = 10;
        if (call.count < MAPPING + 4 || call.words[3] != PORTMAPPER_PROGRAM)
            continue;
        u32 credential_words = (call.words[7] + 3) / 4;
        u32 at = 8 + credential_words + 2;
        if (at + 4 > call.count)
            continue;
        char line[80];
        bounded_writer out{line};
        out.print("%s %d %d %d %d\n", call.words[5] == 1 ? "set" : "unset", call.words[at],
                  call.words[at + 1], call.words[at + 2], call.words[at + 3]);
        long log = sys::open(PORTMAPPER_LOG, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            sys::write(static_cast<int>(log), line, out.length());
            sys::close(static_cast<int>(log));
        }
        message reply;
        bool refused = call.words[5] == 1 && call.words[at + 3] == REFUSED_PORT;
        // A call reaches the refused port while its registration is under way; and the service
        // port on both protocols before its first version is registered.
        if (refused)
            send_call_to(REFUSED_PORT);
        else if (call.words[5] == 1 && call.words[at + 1] == TEST_VERSION &&
                 call.words[at + 3] == SERVICE_PORT)
            reach_early(call.words[at + 2]);
        reply << call.words[0] << REPLY << ACCEPTED << 0 << 0 << SUCCESS << (refused ? 0U : 1U);
        reply.to_wire(bytes);
        sys::sendto(descriptor, bytes, reply.bytes(), 0, &from, sizeof from);
        if (refused)
            check_early_answers();
    }
}

} // namespace

TEST_CASE_IN_INIT(the_service_registers_its_sockets)
{
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    spawn(play_portmapper);
    sleep_ms(10);
    clear_kernel_log();
    REQUIRE_EQ(load_module("rpc_service"), 0);
    CHECK_EQ(file_text(PORTMAPPER_LOG),
             "unset 300100 1 0 0\nunset 300100 3 0 0\nset 300100 1 17 4040\nset 300100 3 17 4040\n"
             "set 300100 1 6 4040\nset 300100 3 6 4040\nset 300100 1 17 4041\n");
    std::string_view log = kernel_log();
    CHECK_CONTAINS(log, "<4>svc: only UDP and TCP sockets supported\n");
    CHECK_CONTAINS(log, "<4>NULL socket pointer in server_sockets.cpp:");
}

TEST_CASE(accepted_calls_are_answered_over_udp)
{
    u32 xid = ++next_xid;
    check_reply(udp_call(null_call(xid, procedure::null)),
                words({xid, REPLY, ACCEPTED, 0, 0, SUCCESS}), "null");
    xid = ++next_xid;
    message add = null_call(xid, procedure::add);
    add << 40 << 2;
    check_reply(udp_call(add), words({xid, REPLY, ACCEPTED, 0, 0, SUCCESS, 42}), "add");

    // Version 3 is served by a dispatcher of its own, which drops all but procedure 0.
    constexpr u32 DISPATCHED_VERSION = 3;
    constexpr u32 DISPATCHER_MARK = 0xd15;
    xid = ++next_xid;
    message dispatched = call_header(xid, procedure::null, TEST_PROGRAM, DISPATCHED_VERSION);
    check_reply(udp_call(null_credential(dispatched)),
                words({xid, REPLY, ACCEPTED, 0, 0, SUCCESS, DISPATCHER_MARK}), "dispatched");
    message dropped = call_header(++next_xid, procedure::add, TEST_PROGRAM, DISPATCHED_VERSION);
    CHECK_EQ(udp_call(null_credential(dropped)).count, 0U, "dropped by the dispatcher");

    xid = ++next_xid;
    message whoami = call_header(xid, procedure::whoami);
    unix_credential(whoami, 500, 60, 3);
    // Our port is above 1023, so the call is not from a secure port.
    check_reply(udp_call(whoami),
                words({xid, REPLY, ACCEPTED, 0, 0, SUCCESS, flavor::unix, 500, 60, 3, 0}),
                "whoami");
}

TEST_CASE(bad_calls_get_the_protocols_answers)
{
    struct bad_call {
        const char* what;
        message call;
        message after_xid;
    };
    auto with_null = [](message call) { return null_credential(call); };
    auto garbage_add = [&] {
        message call = null_call(0, procedure::add);
        return call << 1; // one word of the two
    };
    auto with_credential = [](u32 credential_flavor) {
        message call = call_header(0, procedure::null);
        return call << credential_flavor << 0 << flavor::none << 0;
    };
    auto null_with_length = [] {
        message call = call_header(0, procedure::null);
        return call << flavor::none << 4 << 0 << flavor::none << 0;
    };
    auto bad_null_verifier = [] {
        message call = call_header(0, procedure::null);
        return call << flavor::none << 0 << flavor::unix << 0;
    };
    auto many_groups = [] {
        message call = call_header(0, procedure::whoami);
        return unix_credential(call, 1, 1, 17);
    };
    auto cut_before_credential = [] { return call_header(0, procedure::null); };
    auto long_credential = [] {
        message call = call_header(0, procedure::whoami);
        return call << flavor::unix << 400 << 1234 << 0 << 1 << 1 << 0 << flavor::none << 0;
    };
    auto long_machine_name = [] {
        message call = call_header(0, procedure::whoami);
        return call << flavor::unix << 20 << 1234 << 257 << 1 << 1 << 0 << flavor::none << 0;
    };
    const bad_call table[] = {
        {"rpc version 3", with_null(call_header(0, procedure::null, TEST_PROGRAM, 1, 3)),
         words({REPLY, DENIED, RPC_MISMATCH, 2, 2})},
        {"another program", with_null(call_header(0, procedure::null, TEST_PROGRAM + 1)),
         words({REPLY, ACCEPTED, 0, 0, PROG_UNAVAIL})},
        {"version 2", with_null(call_header(0, procedure::null, TEST_PROGRAM, 2)),
         words({REPLY, ACCEPTED, 0, 0, PROG_MISMATCH, 1, 3})},
        {"version 4", with_null(call_header(0, procedure::null, TEST_PROGRAM, 4)),
         words({REPLY, ACCEPTED, 0, 0, PROG_MISMATCH, 1, 3})},
        {"a row without a handler", null_call(0, procedure::missing),
         words({REPLY, ACCEPTED, 0, 0, PROC_UNAVAIL})},
        {"beyond the rows", null_call(0, procedure::beyond),
         words({REPLY, ACCEPTED, 0, 0, PROC_UNAVAIL})},
        {"garbage arguments", garbage_add(), words({REPLY, ACCEPTED, 0, 0, GARBAGE_ARGS})},
        {"a failing handler", null_call(0, procedure::fail),
         words({REPLY, ACCEPTED, 0, 0, SYSTEM_ERR})},
        {"flavour 9", with_credential(flavor::unknown),
         words({REPLY, DENIED, AUTH_ERROR, AUTH_BADCRED})},
        {"a null credential with a body", null_with_length(),
         words({REPLY, DENIED, AUTH_ERROR, AUTH_BADCRED})},
        {"a null credential's verifier", bad_null_verifier(),
         words({REPLY, DENIED, AUTH_ERROR, AUTH_BADVERF})},
        {"17 groups", many_groups(), words({REPLY, DENIED, AUTH_ERROR, AUTH_BADCRED})},
        {"a credential longer than the call", long_credential(),
         words({REPLY, DENIED, AUTH_ERROR, AUTH_BADCRED})},
        {"a machine name of 257 bytes", long_machine_name(),
         words({REPLY, DENIED, AUTH_ERROR, AUTH_BADCRED})},
        {"no credential", cut_before_credential(), words({REPLY, ACCEPTED, 0, 0, GARBAGE_ARGS})},
    };
    for (const bad_call& row : table) {
        message call = row.call;
        u32 xid = call.words[0] = ++next_xid;
        message expected;
        expected << xid;
        expected.append(row.after_xid.words, row.after_xid.count);
        check_reply(udp_call(call), expected, row.what);
    }
}

TEST_CASE(calls_that_are_no_calls_are_dropped)
{
    message reply_direction = null_call(++next_xid, procedure::null);
    reply_direction.words[1] = REPLY;
    CHECK_EQ(udp_call(reply_direction).count, 0U, "a reply sent as a call");
    message short_call;
    short_call << ++next_xid << 0 << 2 << TEST_PROGRAM << TEST_VERSION;
    CHECK_EQ(udp_call(short_call).count, 0U, "four words after the XID");
    CHECK_EQ(udp_call(null_call(++next_xid, procedure::silent)).count, 0U, "no reply expected");
    const u8 tiny[3] = {1, 2, 3};
    CHECK_EQ(udp_exchange(tiny, sizeof tiny).count, 0U, "a datagram shorter than a XID");
    CHECK_EQ(udp_exchange(tiny, 0).count, 0U, "an empty datagram");
    check_still_answering("after the dropped calls");
}

TEST_CASE(calls_over_tcp_are_answered_a_record_each)
{
    int stream = connect_from(1000);
    u8 bytes[WORDS * 8];
    u32 xid = ++next_xid;
    message add = null_call(xid, procedure::add);
    add << 7 << 8;
    write_all(stream, bytes, record_of(add, bytes));
    check_reply(read_record(stream), words({xid, REPLY, ACCEPTED, 0, 0, SUCCESS, 15}), "add");

    // In two bursts, answered once, after the second.
    xid = ++next_xid;
    u32 length = record_of(null_call(xid, procedure::null), bytes);
    write_all(stream, bytes, 10);
    CHECK(!readable_soon(stream, 100), "an answer to half a record");
    write_all(stream, bytes + 10, length - 10);
    check_reply(read_record(stream), words({xid, REPLY, ACCEPTED, 0, 0, SUCCESS}), "in two parts");

    // Two records in one write, and a denied call on the stream.
    u32 first = ++next_xid;
    u32 second = ++next_xid;
    length = record_of(null_call(first, procedure::whoami), bytes);
    length += record_of(with_version(null_call(second, procedure::null), 3), bytes + length);
    write_all(stream, bytes, length);
    check_reply(read_record(stream),
                words({first, REPLY, ACCEPTED, 0, 0, SUCCESS, flavor::none, ~0U, ~0U, 0, 1}),
                "whoami from a secure port");
    check_reply(read_record(stream), words({second, REPLY, DENIED, RPC_MISMATCH, 2, 2}),
                "the second record");
    sys::close(stream);
}

TEST_CASE(a_peer_that_breaks_its_stream_loses_only_its_connection)
{
    u8 bytes[WORDS * 8];
    int unmarked = connect_from(1001);
    write_all(unmarked, bytes, record_of(null_call(++next_xid, procedure::null), bytes, 0));
    CHECK(stream_ended(unmarked), "a record without its last-fragment bit");
    sys::close(unmarked);

    int huge = connect_from(1002);
    be32 mark = to_be32(LAST_FRAGMENT | 5000);
    write_all(huge, reinterpret_cast<const u8*>(&mark), sizeof mark);
    CHECK(stream_ended(huge), "a record larger than the buffer");
    sys::close(huge);

    // Half a record, then silence: the others are served meanwhile, and the peer may go.
    int stalled = connect_from(1003);
    u32 length = record_of(null_call(++next_xid, procedure::null), bytes);
    write_all(stalled, bytes, length / 2);
    check_still_answering("with half a record waiting");
    int other = connect_from(1004);
    u32 xid = ++next_xid;
    write_all(other, bytes, record_of(null_call(xid, procedure::null), bytes));
    check_reply(read_record(other), words({xid, REPLY, ACCEPTED, 0, 0, SUCCESS}),
                "another stream meanwhile");
    sys::close(stalled);
    sys::close(other);

    int unprivileged = connect_from(0);
    CHECK(stream_ended(unprivileged), "a connection from an unprivileged port");
    sys::close(unprivileged);

    sleep_ms(100);
    check_still_answering("after the broken streams");
    std::string_view log = kernel_log();
    CHECK_CONTAINS(log, "<5>RPC: bad TCP reclen 00000028\n");
    CHECK_CONTAINS(log, "<5>svc: TCP record of 5000 bytes is too large\n");
    CHECK_CONTAINS(log, "<4>rpc_svc_test: connect from unprivileged port: 127.0.0.1:");
    CHECK(log.find("rpc_svc_test: receive error") == log.npos);
}

TEST_CASE(the_statistics_count_what_came)
{
    std::string_view text = file_text("/proc/net/rpc/rpc_svc_test");
    // Six connections were accepted, the unprivileged one not.
    std::string_view net = text.substr(0, text.find('\n'));
    CHECK(net.starts_with("net ") && net.ends_with(" 6"), "%.*s", static_cast<int>(net.size()),
          net.data());
    // Ten calls of a bad format and six of bad credentials, from the cases above.
    CHECK_CONTAINS(text, " 16 10 6 0\nproc1 6 ");
}

// The server's connections on the service port in /proc/net/tcp, as their state columns.
std::string server_connection_states()
{
    constexpr size_t LOCAL_PORT_AT = 15, STATE_AT = 34;
    // A listener, and the wait that follows closing a connection, are no connection left over.
    constexpr std::string_view LISTENING = "0A", TIME_WAIT = "06";
    formatted port("%04X ", SERVICE_PORT);
    std::string_view text = file_text("/proc/net/tcp");
    std::string states;
    for (size_t at = text.find('\n') + 1; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end - at);
        at = end == text.npos ? text.size() : end + 1;
        if (line.size() < STATE_AT + 2 || line.substr(LOCAL_PORT_AT, 5) != std::string_view(port))
            continue;
        std::string_view state = line.substr(STATE_AT, 2);
        if (state != LISTENING && state != TIME_WAIT)
            states += std::string(state) + " ";
    }
    return states;
}

TEST_CASE(callers_that_stop_writing_leave_no_connection_behind)
{
    constexpr unsigned CALLERS = 8;
    constexpr u16 FIRST_CALLER_PORT = 1010;
    constexpr int SETTLE_MS = 3000;
    // The listener holds five connections: the callers come in two groups, which the threads
    // accept in between.
    constexpr unsigned GROUP = 4;
    constexpr int BETWEEN_GROUPS_MS = 100;
    // Ahead of the service's threads, the callers are done before a connection is accepted.
    REQUIRE_EQ(sys::nice(HIGHEST_PRIORITY), 0);
    clear_kernel_log();
    int callers[CALLERS];
    for (unsigned index = 0; index < CALLERS; ++index) {
        if (index && index % GROUP == 0)
            sleep_ms(BETWEEN_GROUPS_MS);
        callers[index] = connect_from(static_cast<u16>(FIRST_CALLER_PORT + index));
        // Half of them send a call first.
        if (index % 2) {
            u8 bytes[WORDS * 4];
            write_all(callers[index], bytes,
                      record_of(null_call(++next_xid, procedure::null), bytes));
        }
        CHECK_EQ(sys::shutdown(callers[index], SHUT_WR), 0);
    }
    sleep_ms(SETTLE_MS);
    std::string left = server_connection_states();
    CHECK(left.empty(), "server connections left in states %s", left.c_str());
    for (int caller : callers) {
        CHECK(answered_and_ended(caller), "the service kept a connection open");
        sys::close(caller);
    }
    // Each end of stream before the accept also told the listener: that is no failed accept.
    std::string_view log = kernel_log();
    CHECK(log.find("accept failed") == log.npos, "%.*s", static_cast<int>(log.size()), log.data());
    check_still_answering("after the half-closed callers");
}

size_t occurrences(std::string_view text, std::string_view part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != text.npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Anyone may send malformed calls and close connections as fast as they like: the service's
// complaints take their turn with the network's other messages, a burst and then one in 5 s.
TEST_CASE(complaints_that_a_peer_can_set_off_are_rate_limited)
{
    constexpr unsigned FLOOD = 12; // of each kind, more than a burst of them
    constexpr size_t BURST = 10;
    constexpr unsigned TOKEN_MS = 5000;
    constexpr u16 FIRST_CLOSER_PORT = 900;
    message reply_direction = null_call(0, procedure::null);
    reply_direction.words[1] = REPLY;
    message short_call;
    short_call << 0 << 0 << 2 << TEST_PROGRAM << TEST_VERSION;
    message other_program = call_header(0, procedure::null, TEST_PROGRAM + 1);
    null_credential(other_program);
    clear_kernel_log();
    int descriptor = udp_socket();
    inet_socket_address to = loopback(SERVICE_PORT);
    for (unsigned round = 0; round < FLOOD; ++round) {
        for (message* call : {&reply_direction, &short_call, &other_program}) {
            call->words[0] = ++next_xid;
            u8 bytes[WORDS * 4];
            call->to_wire(bytes);
            sys::sendto(descriptor, bytes, call->bytes(), 0, &to, sizeof to);
        }
        sys::close(connect_from(static_cast<u16>(FIRST_CLOSER_PORT + round)));
    }
    sys::close(descriptor);
    check_still_answering("after the flood");
    // A complaint once the limit allows one again tells how many were left out.
    sleep_ms(TOKEN_MS);
    CHECK_EQ(udp_call(reply_direction).count, 0U, "a reply sent as a call");

    std::string_view log = kernel_log();
    size_t complaints = occurrences(log, "svc: bad direction ") +
                        occurrences(log, "svc: short len ") +
                        occurrences(log, "svc: unknown program ") +
                        occurrences(log, "svc: server socket destroy delayed");
    CHECK_RANGE(complaints, size_t{1}, BURST + 1, "%.*s", static_cast<int>(log.size()), log.data());
    CHECK_CONTAINS(log, " messages suppressed.\n");
}

TEST_CASE_IN_INIT(unloading_stops_the_service)
{
    // A call handed to a thread that has yet to run when the threads are killed: ahead of them,
    // this process unloads the service before they see it. Neither that thread nor the one it
    // leaves the socket to may keep the unloading from ending.
    REQUIRE_EQ(sys::nice(HIGHEST_PRIORITY), 0);
    send_call_to(SERVICE_PORT);
    REQUIRE_EQ(sys::module_delete("rpc_service"), 0);
    std::string_view log = file_text(PORTMAPPER_LOG);
    CHECK(log.ends_with("set 300100 1 17 4041\nunset 300100 1 0 0\nunset 300100 3 0 0\n"), "%.*s",
          static_cast<int>(log.size()), log.data());
    int descriptor = udp_socket();
    inet_socket_address to = loopback(SERVICE_PORT);
    message call = null_call(++next_xid, procedure::null);
    u8 bytes[WORDS * 4];
    call.to_wire(bytes);
    sys::sendto(descriptor, bytes, call.bytes(), 0, &to, sizeof to);
    CHECK(!readable_soon(descriptor, 100) ||
              sys::recvfrom(descriptor, bytes, sizeof bytes, 0, nullptr, nullptr) < 0,
          "an answer from a stopped service");
    sys::close(descriptor);
}
