// TCP against a peer that this program plays: segments from 10.1.0.5, a prefix routed to lo, are
// written through a header-included raw socket, and what TCP sends there is read back through a
// raw TCP socket. So the peer may stay silent, hold back acknowledgements, repeat them, reorder
// data and send old timestamps.
// @seconds 9000

#include "abi/fcntl.h"
#include "abi/inet.h"
#include "support/harness.h"

#include <string.h>

namespace {

constexpr u32 LOOPBACK = 0x7f000001;
constexpr u32 PEER = 0x0a010005;
constexpr u16 PEER_PORT = 4000;
constexpr int TCP_NODELAY = 1;
constexpr u8 SYN = 0x02;
constexpr u8 ACK = 0x10;
constexpr u16 PEER_WINDOW = 8192;
constexpr u32 PEER_ISN = 1000000;
constexpr unsigned IP_HEADER = 20;
constexpr unsigned TCP_HEADER = 20;
constexpr unsigned MOST_OPTIONS = 40;
constexpr u8 TCP = 6;

u16 fold(u32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(sum);
}

u32 sum_bytes(const u8* bytes, size_t length, u32 sum = 0)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<u32>(bytes[i]) << 8 | bytes[i + 1];
    if (length & 1)
        sum += static_cast<u32>(bytes[length - 1]) << 8;
    return sum;
}

void put16(u8* at, u16 value)
{
    at[0] = static_cast<u8>(value >> 8);
    at[1] = static_cast<u8>(value);
}

void put32(u8* at, u32 value)
{
    put16(at, static_cast<u16>(value >> 16));
    put16(at + 2, static_cast<u16>(value));
}

u16 get16(const u8* at)
{
    return static_cast<u16>(at[0] << 8 | at[1]);
}

u32 get32(const u8* at)
{
    return static_cast<u32>(get16(at)) << 16 | get16(at + 2);
}

// One segment that TCP sent to the peer.
struct segment {
    u8 flags = 0;
    u32 seq = 0;
    u32 ack = 0;
    u16 window = 0;
    u32 length = 0; // of the data
    long tick = 0;
    u8 options[MOST_OPTIONS] = {};
    unsigned options_length = 0;
    bool checksum_right = false;
};

struct scripted_peer : pinned {
    scripted_peer()
    {
        REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
        run_program(
            {"/sbin/route", "add", "-net", "10.1.0.0", "netmask", "255.255.0.0", "dev", "lo"});
        REQUIRE(out >= 0 && in >= 0);
        REQUIRE_EQ(sys::fcntl(in, F_SETFL, O_NONBLOCK), 0);
    }
    ~scripted_peer()
    {
        sys::close(out);
        sys::close(in);
    }

    void send(u16 to_port, u8 flags, u32 seq, u32 ack, const void* data = nullptr,
              size_t length = 0, const u8* options = nullptr, unsigned options_length = 0,
              u16 window = PEER_WINDOW)
    {
        u8 packet[IP_HEADER + TCP_HEADER + MOST_OPTIONS + 1500] = {};
        unsigned tcp_length = TCP_HEADER + options_length + static_cast<unsigned>(length);
        u8* ip = packet;
        ip[0] = 0x45;
        put16(ip + 2, static_cast<u16>(IP_HEADER + tcp_length));
        ip[8] = 64;
        ip[9] = TCP;
        put32(ip + 12, PEER);
        put32(ip + 16, local);
        put16(ip + 10, static_cast<u16>(~fold(sum_bytes(ip, IP_HEADER))));
        u8* tcp = packet + IP_HEADER;
        put16(tcp, PEER_PORT);
        put16(tcp + 2, to_port);
        put32(tcp + 4, seq);
        put32(tcp + 8, ack);
        tcp[12] = static_cast<u8>(((TCP_HEADER + options_length) / 4) << 4);
        tcp[13] = flags;
        put16(tcp + 14, window);
        if (options_length)
            memcpy(tcp + TCP_HEADER, options, options_length);
        if (length)
            memcpy(tcp + TCP_HEADER + options_length, data, length);
        u32 pseudo = sum_bytes(ip + 12, 8) + TCP + tcp_length;
        put16(tcp + 16, static_cast<u16>(~fold(sum_bytes(tcp, tcp_length, pseudo))));
        inet_socket_address to = {
            .family = AF_INET, .port = {}, .address = be32::from_host(local), .zero = {}};
        CHECK_EQ(sys::sendto(out, packet, IP_HEADER + tcp_length, 0, &to, sizeof to),
                 static_cast<long>(IP_HEADER + tcp_length));
    }

    // The next segment TCP sent to the peer from `from_port` (any with 0), waiting at most
    // `milliseconds`; false if none.
    bool next(segment& got, unsigned milliseconds, u16 from_port = 0)
    {
        long deadline = ticks() + milliseconds / 10 + 1;
        u8 packet[2048];
        for (;;) {
            long n = sys::recv(in, packet, sizeof packet, 0);
            if (n >= static_cast<long>(IP_HEADER + TCP_HEADER) && get32(packet + 16) == PEER) {
                const u8* tcp = packet + (packet[0] & 0xf) * 4;
                if (from_port && get16(tcp) != from_port)
                    continue;
                unsigned tcp_length = static_cast<unsigned>(n) - (packet[0] & 0xf) * 4;
                unsigned header = (tcp[12] >> 4) * 4U;
                local = get32(packet + 12);
                got.flags = tcp[13];
                got.seq = get32(tcp + 4);
                got.ack = get32(tcp + 8);
                got.window = get16(tcp + 14);
                got.length = tcp_length - header;
                got.tick = ticks();
                got.options_length = header - TCP_HEADER;
                memcpy(got.options, tcp + TCP_HEADER, got.options_length);
                u32 pseudo = sum_bytes(packet + 12, 8) + TCP + tcp_length;
                got.checksum_right = fold(sum_bytes(tcp, tcp_length, pseudo)) == 0xffff;
                return true;
            }
            if (n >= 0)
                continue;
            if (ticks() >= deadline)
                return false;
            sleep_ms(10);
        }
    }

    u32 local = LOOPBACK; // the address TCP sends to the peer from
    int out = static_cast<int>(sys::socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
    int in = static_cast<int>(sys::socket(AF_INET, SOCK_RAW, IPPROTO_TCP));
};

// A connection from a local socket to the peer, left ESTABLISHED; the peer's sequence numbers
// start after PEER_ISN.
struct active_connection {
    int descriptor = -1;
    u16 port = 0;
    u32 our_next = 0; // the next sequence number TCP will use
    u32 peer_next = PEER_ISN + 1;
};

active_connection open_to_peer(scripted_peer& peer, int nodelay = 0)
{
    active_connection made;
    made.descriptor = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    REQUIRE(made.descriptor >= 0);
    if (nodelay)
        sys::setsockopt(made.descriptor, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    REQUIRE_EQ(sys::fcntl(made.descriptor, F_SETFL, O_NONBLOCK), 0);
    inet_socket_address to = {.family = AF_INET,
                              .port = to_be16(PEER_PORT),
                              .address = be32::from_host(PEER),
                              .zero = {}};
    CHECK_EQ(sys::connect(made.descriptor, &to, sizeof to), -EINPROGRESS);
    inet_socket_address name = {};
    int length = sizeof name;
    sys::getsockname(made.descriptor, &name, &length);
    made.port = name.port.host();
    segment syn;
    REQUIRE(peer.next(syn, 1000, made.port));
    REQUIRE_EQ(syn.flags, SYN);
    // No options: no timestamps, no scaling, no SACK.
    peer.send(made.port, SYN | ACK, PEER_ISN, syn.seq + 1);
    segment ack;
    REQUIRE(peer.next(ack, 1000, made.port));
    CHECK_EQ(ack.flags, ACK);
    CHECK_EQ(ack.ack, PEER_ISN + 1);
    made.our_next = syn.seq + 1;
    REQUIRE_EQ(sys::fcntl(made.descriptor, F_SETFL, 0), 0);
    return made;
}

} // namespace

TEST_CASE(the_first_syn_carries_the_options_this_stack_offers)
{
    scripted_peer peer;
    int client = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    REQUIRE_EQ(sys::fcntl(client, F_SETFL, O_NONBLOCK), 0);
    inet_socket_address to = {.family = AF_INET,
                              .port = to_be16(PEER_PORT),
                              .address = be32::from_host(PEER),
                              .zero = {}};
    CHECK_EQ(sys::connect(client, &to, sizeof to), -EINPROGRESS);
    segment syn;
    REQUIRE(peer.next(syn, 1000));
    CHECK(syn.checksum_right);
    CHECK_EQ(syn.window, 15536);
    constexpr u8 expected_start[] = {2, 4, 0x0f, 0x2c, 4, 2, 8, 10};
    constexpr u8 expected_end[] = {1, 3, 3, 0};
    REQUIRE_EQ(syn.options_length, 20U);
    CHECK_EQ(memcmp(syn.options, expected_start, sizeof expected_start), 0);
    CHECK_EQ(memcmp(syn.options + 16, expected_end, sizeof expected_end), 0);
    sys::close(client);
}

TEST_CASE(held_back_writes_leave_as_ten_then_twenty_and_three_duplicates_resend_at_once)
{
    scripted_peer peer;
    active_connection connection = open_to_peer(peer);
    for (int i = 0; i < 3; ++i)
        CHECK_EQ(sys::write(connection.descriptor, "0123456789", 10), 10);
    segment first;
    REQUIRE(peer.next(first, 1000, connection.port));
    CHECK_EQ(first.length, 10U);
    segment none;
    CHECK(!peer.next(none, 200, connection.port),
          "a second segment left before the first was acknowledged");

    peer.send(connection.port, ACK, connection.peer_next, connection.our_next + 10);
    segment second;
    REQUIRE(peer.next(second, 1000, connection.port));
    CHECK_EQ(second.length, 20U);
    CHECK_EQ(second.seq, connection.our_next + 10);

    // Three duplicates of the acknowledgement of the first segment: the second goes again.
    long before = ticks();
    for (int i = 0; i < 3; ++i)
        peer.send(connection.port, ACK, connection.peer_next, connection.our_next + 10);
    segment again;
    REQUIRE(peer.next(again, 1000, connection.port));
    CHECK_EQ(again.seq, connection.our_next + 10);
    CHECK_EQ(again.length, 20U);
    CHECK(again.tick - before < 20, "resent after %ld ticks", again.tick - before);
    sys::close(connection.descriptor);
}

TEST_CASE(a_listener_resends_its_syn_ack_on_schedule_and_drops_the_request)
{
    scripted_peer peer;
    constexpr u16 port = 6200;
    int listener = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    inet_socket_address name = {
        .family = AF_INET, .port = to_be16(port), .address = be32::from_host(LOOPBACK), .zero = {}};
    REQUIRE_EQ(sys::bind(listener, &name, sizeof name), 0);
    REQUIRE_EQ(sys::listen(listener, 5), 0);
    peer.send(port, SYN, PEER_ISN, 0);
    long start = ticks();
    constexpr long expected_seconds[] = {0, 3, 9, 21, 45, 93, 189, 309};
    for (long when : expected_seconds) {
        segment synack;
        REQUIRE(peer.next(synack, 200 * 1000, port), "no SYN-ACK at %ld s", when);
        CHECK_EQ(synack.flags, SYN | ACK);
        CHECK_EQ(synack.ack, PEER_ISN + 1);
        long seconds = (synack.tick - start) / 100;
        CHECK_RANGE(seconds, when, when + 1);
    }
    segment late;
    CHECK(!peer.next(late, 200 * 1000, port), "a ninth SYN-ACK");
    sys::close(listener);
}

TEST_CASE(an_idle_connection_with_keepalive_is_probed_then_dropped)
{
    scripted_peer peer;
    active_connection connection = open_to_peer(peer);
    int on = 1;
    REQUIRE_EQ(sys::setsockopt(connection.descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on), 0);
    long start = ticks();
    long previous = 0;
    int probes = 0;
    segment probe;
    while (peer.next(probe, 8000 * 1000, connection.port)) {
        CHECK_EQ(probe.seq, connection.our_next - 1);
        CHECK_EQ(probe.length, 0U);
        if (probes == 0)
            CHECK_RANGE((probe.tick - start) / 100, 7200, 7200 + 75);
        else
            CHECK_RANGE(probe.tick - previous, 7400, 7600);
        previous = probe.tick;
        if (++probes == 10)
            break;
    }
    CHECK_EQ(probes, 10);
    char byte;
    CHECK_EQ(sys::read(connection.descriptor, &byte, 1), -ETIMEDOUT);
    sys::close(connection.descriptor);
}
