// TCP against a peer that this program plays: segments from 10.1.0.5, a prefix routed to lo, are
// written through a header-included raw socket, and what TCP sends there is read back through a
// raw TCP socket. So the peer may stay silent, hold back acknowledgements, repeat them, reorder
// data and send old timestamps.
// @seconds 17000
// @skip gxemul hours of ticks are hours of the host's time there
// @module tcp_paws

#include "abi/fcntl.h"
#include "abi/inet.h"
#include "runtime/signals.h"
#include "support/harness.h"
#include "support/inet_accounting.h"

#include <string.h>
#include <string>

namespace {

constexpr u32 PEER = 0x0a010005;
constexpr u32 OUR_ADDRESS = 0xc0a80701; // lo:1, alone in its prefix
constexpr u16 PEER_PORT = 4000;
constexpr int TCP_NODELAY = 1;
constexpr u8 FIN = 0x01;
constexpr u8 SYN = 0x02;
constexpr u8 RST = 0x04;
constexpr u8 PSH = 0x08;
constexpr u8 ACK = 0x10;
constexpr u16 PEER_WINDOW = 8192;
constexpr u32 PEER_ISN = 1000000;
constexpr unsigned IP_HEADER = 20;
constexpr unsigned TCP_HEADER = 20;
constexpr unsigned MOST_OPTIONS = 40;
constexpr u8 TCP = 6;
constexpr u8 ICMP_UNREACHABLE = 3;
constexpr u8 ICMP_SOURCE_QUENCH = 4;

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
        // The address TCP sends to the peer from: lo's own has host scope, too narrow for a route
        // to another prefix.
        REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo:1", "192.168.7.1", "netmask",
                                "255.255.255.255", "up"}),
                   0);
        // A new address empties the route cache only after a while: no route cached from the
        // address that a case before gave lo:1 may outlive it.
        REQUIRE_EQ(write_file("/proc/sys/net/ipv4/route/flush", "0\n"), 0);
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
        send_from(PEER_PORT, to_port, flags, seq, ack, data, length, options, options_length,
                  window);
    }

    void send_from(u16 from_port, u16 to_port, u8 flags, u32 seq, u32 ack,
                   const void* data = nullptr, size_t length = 0, const u8* options = nullptr,
                   unsigned options_length = 0, u16 window = PEER_WINDOW, unsigned header_words = 0)
    {
        u8 packet[IP_HEADER + TCP_HEADER + MOST_OPTIONS + 1500] = {};
        unsigned tcp_length = TCP_HEADER + options_length + static_cast<unsigned>(length);
        u8* ip = packet;
        ip[0] = 0x45;
        put16(ip + 2, static_cast<u16>(IP_HEADER + tcp_length));
        ip[8] = 64;
        ip[9] = TCP;
        put32(ip + 12, address);
        put32(ip + 16, local);
        put16(ip + 10, static_cast<u16>(~fold(sum_bytes(ip, IP_HEADER))));
        u8* tcp = packet + IP_HEADER;
        put16(tcp, from_port);
        put16(tcp + 2, to_port);
        put32(tcp + 4, seq);
        put32(tcp + 8, ack);
        tcp[12] =
            static_cast<u8>((header_words ? header_words : (TCP_HEADER + options_length) / 4) << 4);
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

    // An ICMP destination-unreachable message from the peer, quoting the start of a segment that
    // TCP sent with `data_length` bytes of data.
    void send_unreachable(u8 code, u16 from_port, u32 quoted_seq, u16 next_hop_mtu = 0,
                          u32 data_length = 0)
    {
        send_icmp_error(ICMP_UNREACHABLE, code, from_port, quoted_seq, next_hop_mtu, data_length);
    }

    void send_icmp_error(u8 type, u8 code, u16 from_port, u32 quoted_seq, u16 next_hop_mtu = 0,
                         u32 data_length = 0)
    {
        constexpr unsigned icmp_header = 8, quoted = IP_HEADER + 8;
        u8 packet[IP_HEADER + icmp_header + quoted] = {};
        u8* ip = packet;
        ip[0] = 0x45;
        put16(ip + 2, sizeof packet);
        ip[8] = 64;
        ip[9] = 1;
        put32(ip + 12, address);
        put32(ip + 16, local);
        put16(ip + 10, static_cast<u16>(~fold(sum_bytes(ip, IP_HEADER))));
        u8* icmp = packet + IP_HEADER;
        icmp[0] = type;
        icmp[1] = code;
        put16(icmp + 6, next_hop_mtu);
        u8* inner = icmp + icmp_header;
        inner[0] = 0x45;
        put16(inner + 2, static_cast<u16>(IP_HEADER + TCP_HEADER + data_length));
        inner[8] = 64;
        inner[9] = TCP;
        put32(inner + 12, local);
        put32(inner + 16, address);
        put16(inner + 10, static_cast<u16>(~fold(sum_bytes(inner, IP_HEADER))));
        put16(inner + IP_HEADER, from_port);
        put16(inner + IP_HEADER + 2, PEER_PORT);
        put32(inner + IP_HEADER + 4, quoted_seq);
        put16(icmp + 2, static_cast<u16>(~fold(sum_bytes(icmp, icmp_header + quoted))));
        inet_socket_address to = {
            .family = AF_INET, .port = {}, .address = be32::from_host(local), .zero = {}};
        CHECK_EQ(sys::sendto(out, packet, sizeof packet, 0, &to, sizeof to),
                 static_cast<long>(sizeof packet));
    }

    // The next segment TCP sent to the peer from `from_port` (any with 0), waiting at most
    // `milliseconds`; false if none.
    bool next(segment& got, unsigned milliseconds, u16 from_port = 0)
    {
        long deadline = ticks() + milliseconds / 10 + 1;
        u8 packet[2048];
        for (;;) {
            long n = sys::recv(in, packet, sizeof packet, 0);
            if (n >= static_cast<long>(IP_HEADER + TCP_HEADER) && sent_by_tcp(packet)) {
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
                // Summed as sent to the peer, which a misdirected reply was meant for.
                u8 addresses[8];
                put32(addresses, local);
                put32(addresses + 4, address);
                u32 pseudo = sum_bytes(addresses, sizeof addresses) + TCP + tcp_length;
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

    // What TCP sent to the peer. A reply that no sock sends (a reset, or TIME-WAIT's ACK) goes
    // back by the route the segment came by, and a segment from the raw socket came by a route
    // from our own address: such a reply reaches our address, not the peer's.
    bool sent_by_tcp(const u8* packet) const
    {
        u32 source = get32(packet + 12);
        u32 destination = get32(packet + 16);
        return source != address && (destination == address || destination == local);
    }

    u32 address = PEER;      // the peer's own
    u32 local = OUR_ADDRESS; // the address TCP sends to the peer from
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

// A non-blocking connect from a local socket to the peer, and the SYN it sent.
struct connect_attempt {
    int descriptor = -1;
    u16 port = 0;
    segment syn;
    inet_socket_address to = {.family = AF_INET,
                              .port = to_be16(PEER_PORT),
                              .address = be32::from_host(PEER),
                              .zero = {}};
};

connect_attempt start_connect(scripted_peer& peer, int nodelay = 0)
{
    connect_attempt attempt;
    attempt.descriptor = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    REQUIRE(attempt.descriptor >= 0);
    if (nodelay)
        sys::setsockopt(attempt.descriptor, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    REQUIRE_EQ(sys::fcntl(attempt.descriptor, F_SETFL, O_NONBLOCK), 0);
    CHECK_EQ(sys::connect(attempt.descriptor, &attempt.to, sizeof attempt.to), -EINPROGRESS);
    inet_socket_address name = {};
    int length = sizeof name;
    sys::getsockname(attempt.descriptor, &name, &length);
    attempt.port = name.port.host();
    REQUIRE(peer.next(attempt.syn, 1000, attempt.port));
    return attempt;
}

active_connection open_to_peer(scripted_peer& peer, int nodelay = 0, const u8* options = nullptr,
                               unsigned options_length = 0)
{
    active_connection made;
    connect_attempt attempt = start_connect(peer, nodelay);
    made.descriptor = attempt.descriptor;
    made.port = attempt.port;
    const segment& syn = attempt.syn;
    REQUIRE_EQ(syn.flags, SYN);
    // Without options: no timestamps, no scaling, no SACK.
    peer.send(made.port, SYN | ACK, PEER_ISN, syn.seq + 1, nullptr, 0, options, options_length);
    segment ack;
    REQUIRE(peer.next(ack, 1000, made.port));
    CHECK_EQ(ack.flags, ACK);
    CHECK_EQ(ack.ack, PEER_ISN + 1);
    made.our_next = syn.seq + 1;
    REQUIRE_EQ(sys::fcntl(made.descriptor, F_SETFL, 0), 0);
    return made;
}

// A listening socket on our address and `port`.
int listen_on(u16 port)
{
    int listener = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    inet_socket_address name = {.family = AF_INET,
                                .port = to_be16(port),
                                .address = be32::from_host(OUR_ADDRESS),
                                .zero = {}};
    REQUIRE_EQ(sys::bind(listener, &name, sizeof name), 0);
    REQUIRE_EQ(sys::listen(listener, 5), 0);
    return listener;
}

// The SACK blocks of a segment, as offsets from `base`; the count.
int sack_blocks(const segment& got, u32 base, u32 (&blocks)[4][2])
{
    for (unsigned at = 0; at + 1 < got.options_length;) {
        u8 kind = got.options[at];
        if (kind == 0)
            break;
        if (kind == 1) {
            ++at;
            continue;
        }
        u8 size = got.options[at + 1];
        if (kind == 5) {
            int count = (size - 2) / 8;
            for (int i = 0; i < count && i < 4; ++i) {
                blocks[i][0] = get32(got.options + at + 2 + 8 * i) - base;
                blocks[i][1] = get32(got.options + at + 6 + 8 * i) - base;
            }
            return count;
        }
        if (size < 2)
            break;
        at += size;
    }
    return 0;
}

constexpr int ATTEMPT_FAILS = 6;
constexpr int IN_ERRS = 12;

// A figure of a report such as /proc/net/snmp, from the second of the lines that start with
// `label`, by its column.
long report_figure(const char* path, std::string_view label, int column_wanted)
{
    std::string_view text = file_text(path);
    size_t line = text.find(label, text.find(label) + 1);
    size_t at = line + label.size();
    for (int column = 0; column < column_wanted; ++column)
        at = text.find(' ', at) + 1;
    long value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        value = value * 10 + (text[at++] - '0');
    return value;
}

long tcp_figure(int column_wanted)
{
    return report_figure("/proc/net/snmp", "Tcp: ", column_wanted);
}

// The state column of each line of /proc/net/tcp whose local port is `port`, in order.
std::string states_on(u16 port)
{
    constexpr size_t LINE = 128;
    constexpr size_t PORT_AT = 14, STATE_AT = 34;
    std::string report{file_text("/proc/net/tcp")};
    formatted local(":%04X ", port);
    std::string states;
    for (size_t at = LINE; at + LINE <= report.size(); at += LINE) {
        std::string_view line(report.data() + at, LINE);
        if (line.substr(PORT_AT, 6) == std::string_view(local))
            states += std::string(line.substr(STATE_AT, 2)) + " ";
    }
    return states;
}

constexpr u8 TIMESTAMP_AND_SACK[] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0};
constexpr unsigned TIMESTAMP_BLOCK = 12;

// The aligned timestamp block with this value.
void timestamp_block(u8 (&block)[TIMESTAMP_BLOCK], u32 value)
{
    block[0] = 1;
    block[1] = 1;
    block[2] = 8;
    block[3] = 10;
    put32(block + 4, value);
    put32(block + 8, 0);
}

constexpr u32 ALPHABET = 26;
constexpr u32 LONGEST_PIECE = 32;

// The data of the reordering cases: the alphabet over and over, from the connection's first byte.
char alphabet_at(u32 offset)
{
    return static_cast<char>('a' + offset % ALPHABET);
}

// Sends `length` bytes of it from `offset`, under a timestamp newer than the last.
void send_alphabet(scripted_peer& peer, const active_connection& connection, u32 offset, u32 length,
                   u32& tsval)
{
    u8 stamp[TIMESTAMP_BLOCK];
    timestamp_block(stamp, tsval++);
    char piece[LONGEST_PIECE];
    REQUIRE(length <= sizeof piece);
    for (u32 i = 0; i < length; ++i)
        piece[i] = alphabet_at(offset + i);
    peer.send(connection.port, ACK, connection.peer_next + offset, connection.our_next, piece,
              length, stamp, sizeof stamp);
}

// Reads `count` bytes, which must be the alphabet from its start.
void expect_alphabet(int descriptor, size_t count)
{
    char text[LONGEST_PIECE * 4];
    REQUIRE(count <= sizeof text);
    size_t got = 0;
    while (got < count) {
        long n = sys::read(descriptor, text + got, count - got);
        REQUIRE(n > 0, "read: %ld", n);
        got += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < count; ++i)
        CHECK_EQ(text[i], alphabet_at(static_cast<u32>(i)), "byte %zu", i);
}

} // namespace

constexpr const char* START_FIGURES = "/tmp/tcp_scripted_peer.start";

// What AF_INET holds before the first case, for the last to compare with.
TEST_CASE(the_figures_at_the_start_are_noted)
{
    inet_figures start = inet_figures::now();
    REQUIRE_EQ(write_file(START_FIGURES,
                          std::string_view{reinterpret_cast<const char*>(&start), sizeof start}),
               0);
}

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
    int listener = listen_on(port);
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
    constexpr long request_dropped_ms = 430 * 1000;
    CHECK_EQ(states_on(port), "03 0A ");
    sleep_ms(static_cast<unsigned>(request_dropped_ms - (ticks() - start) * 10));
    CHECK_EQ(states_on(port), "0A ", "the request outlived its last SYN-ACK");
    segment late;
    CHECK(!peer.next(late, 200 * 1000, port), "a ninth SYN-ACK");
    sys::close(listener);
}

// However many SYN-ACKs a request is given, the time to the next stays at 120 s once it got
// there: a shift of 300 ticks by 30 places or more must not come to a resend at once.
TEST_CASE(a_long_syn_ack_back_off_stays_at_two_minutes)
{
    constexpr const char* retries = "/proc/sys/net/ipv4/tcp_retries1";
    constexpr int resends = 32;
    constexpr int capped_from = 6; // 3 s << 6 is above 120 s
    constexpr long longest_ticks = 12000;
    scripted_peer peer;
    constexpr u16 port = 6206;
    REQUIRE_EQ(write_file(retries, "32\n"), 0);
    int listener = listen_on(port);
    peer.send(port, SYN, PEER_ISN, 0);
    segment previous;
    REQUIRE(peer.next(previous, 1000, port));
    for (int resend = 1; resend <= resends; ++resend) {
        segment synack;
        REQUIRE(peer.next(synack, 200 * 1000, port), "no SYN-ACK %d", resend);
        if (resend > capped_from)
            CHECK_RANGE(synack.tick - previous.tick, longest_ticks, longest_ticks + 50,
                        "SYN-ACK %d", resend);
        previous = synack;
    }
    sys::close(listener);
    REQUIRE_EQ(write_file(retries, "7\n"), 0);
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

TEST_CASE(reordered_data_draws_sack_blocks_and_is_read_in_order)
{
    scripted_peer peer;
    active_connection connection =
        open_to_peer(peer, 0, TIMESTAMP_AND_SACK, sizeof TIMESTAMP_AND_SACK);
    u32 base = connection.peer_next;
    u32 tsval = 2;
    constexpr u32 PIECE = 10;
    auto send_piece = [&](u32 offset) { send_alphabet(peer, connection, offset, PIECE, tsval); };
    // Holes before each of four pieces: with timestamps only the three newest are reported.
    constexpr u32 offsets[] = {10, 30, 50, 70};
    for (size_t n = 0; n < std::size(offsets); ++n) {
        send_piece(offsets[n]);
        segment ack;
        REQUIRE(peer.next(ack, 1000, connection.port));
        CHECK_EQ(ack.ack, base);
        u32 blocks[4][2] = {};
        int count = sack_blocks(ack, base, blocks);
        CHECK_EQ(count, static_cast<int>(std::min<size_t>(n + 1, 3)));
        CHECK_EQ(blocks[0][0], offsets[n]);
        CHECK_EQ(blocks[0][1], offsets[n] + 10);
        if (count > 1)
            CHECK_EQ(blocks[1][0], offsets[n - 1]);
    }
    for (u32 offset : {0U, 20U, 40U, 60U})
        send_piece(offset);
    expect_alphabet(connection.descriptor, std::size(offsets) * 2 * PIECE);

    // Data with a timestamp older than the last one fails, and is answered with an ACK.
    long errors = tcp_figure(IN_ERRS);
    segment ack;
    while (peer.next(ack, 100, connection.port)) {
    }
    u8 old[TIMESTAMP_BLOCK];
    timestamp_block(old, 1);
    peer.send(connection.port, ACK, base + 80, connection.our_next, "zz", 2, old, sizeof old);
    REQUIRE(peer.next(ack, 1000, connection.port));
    CHECK_EQ(ack.ack, base + 80);
    CHECK_EQ(tcp_figure(IN_ERRS), errors + 1);
    sys::close(connection.descriptor);
}

// A longer copy of a queued out-of-order segment takes its place, and its SACK block grows with it.
TEST_CASE(a_longer_copy_of_a_queued_segment_replaces_it_and_extends_its_block)
{
    scripted_peer peer;
    active_connection connection =
        open_to_peer(peer, 0, TIMESTAMP_AND_SACK, sizeof TIMESTAMP_AND_SACK);
    u32 base = connection.peer_next;
    u32 tsval = 2;
    auto send_piece = [&](u32 offset, u32 length) {
        send_alphabet(peer, connection, offset, length, tsval);
    };
    const struct {
        u32 length;
        u32 block_end;
    } copies[] = {{10, 20}, {20, 30}, {15, 30}}; // a shorter copy changes nothing
    for (auto [length, block_end] : copies) {
        send_piece(10, length);
        segment ack;
        REQUIRE(peer.next(ack, 1000, connection.port));
        CHECK_EQ(ack.ack, base);
        u32 blocks[4][2] = {};
        CHECK_EQ(sack_blocks(ack, base, blocks), 1, "%u bytes", length);
        CHECK_EQ(blocks[0][0], 10U, "%u bytes", length);
        CHECK_EQ(blocks[0][1], block_end, "%u bytes", length);
    }
    send_piece(0, copies[0].length);
    expect_alphabet(connection.descriptor, copies[1].block_end);
    sys::close(connection.descriptor);
}

TEST_CASE(a_header_length_outside_the_segment_is_counted_and_dropped)
{
    scripted_peer peer;
    constexpr u16 port = 6201;
    int listener = listen_on(port);
    long errors = tcp_figure(IN_ERRS);
    // Header lengths of 16 and of 24 bytes in a 20-byte segment.
    for (unsigned words : {4U, 6U})
        peer.send_from(PEER_PORT, port, SYN, PEER_ISN, 0, nullptr, 0, nullptr, 0, PEER_WINDOW,
                       words);
    segment answer;
    CHECK(!peer.next(answer, 500, port), "answered with flags %x", answer.flags);
    errors += 2;
    CHECK_EQ(tcp_figure(IN_ERRS), errors);
    sys::close(listener);
}

TEST_CASE(a_reset_without_ack_does_not_end_a_connect)
{
    scripted_peer peer;
    auto [client, port, syn, to] = start_connect(peer);
    peer.send(port, RST, 5, 0);
    peer.send(port, SYN | ACK, PEER_ISN, syn.seq + 1);
    segment ack;
    REQUIRE(peer.next(ack, 1000, port));
    CHECK_EQ(ack.flags, ACK);
    CHECK_EQ(sys::connect(client, &to, sizeof to), 0);
    CHECK_EQ(sys::connect(client, &to, sizeof to), -EISCONN);
    sys::close(client);
}

// The peer's last FIN again, as when our ACK of it was lost: in CLOSE_WAIT the sock answers, in
// TIME-WAIT its bucket does, or the peer would wait in LAST_ACK.
TEST_CASE(a_repeated_fin_is_acknowledged_again_in_close_wait_and_in_time_wait)
{
    scripted_peer peer;
    for (bool we_close_first : {false, true}) {
        const char* state = we_close_first ? "TIME-WAIT" : "CLOSE_WAIT";
        active_connection connection = open_to_peer(peer);
        u32 our_fin_end = connection.our_next;
        if (we_close_first) {
            sys::close(connection.descriptor);
            segment fin;
            REQUIRE(peer.next(fin, 1000, connection.port));
            CHECK_EQ(fin.flags & FIN, FIN);
            our_fin_end = fin.seq + 1;
        }
        for (int time = 0; time < 2; ++time) {
            peer.send(connection.port, FIN | ACK, connection.peer_next, our_fin_end);
            segment ack;
            REQUIRE(peer.next(ack, 1000, connection.port), "%s: FIN %d went unanswered", state,
                    time + 1);
            CHECK_EQ(ack.flags, ACK, "%s", state);
            CHECK_EQ(ack.seq, our_fin_end, "%s", state);
            CHECK_EQ(ack.ack, connection.peer_next + 1, "%s", state);
            CHECK(ack.checksum_right, "%s", state);
        }
        if (!we_close_first)
            sys::close(connection.descriptor);
    }
}

// With linger on and any time, a close waits while its FIN is unacknowledged: until the peer's
// ACK, or a signal; with a time of 0 it does not wait at all.
TEST_CASE(a_lingering_close_waits_for_its_fin_to_be_acknowledged)
{
    enum class ending { acknowledged, signalled, not_waiting };
    const struct {
        ending how;
        linger_value linger;
    } rows[] = {
        {ending::acknowledged, {1, 1}}, {ending::signalled, {1, 3}}, {ending::not_waiting, {1, 0}}};
    scripted_peer peer;
    for (auto [how, linger] : rows) {
        int row = static_cast<int>(how);
        active_connection connection = open_to_peer(peer);
        REQUIRE_EQ(
            sys::setsockopt(connection.descriptor, SOL_SOCKET, SO_LINGER, &linger, sizeof linger),
            0);
        pid_t closer = spawn([&] {
            handle_signal(SIGHUP, [](int) {});
            return sys::close(connection.descriptor) == 0 ? 0 : 1;
        });
        sys::close(connection.descriptor); // the child's is the last reference
        segment fin;
        REQUIRE(peer.next(fin, 1000, connection.port), "row %d", row);
        CHECK_EQ(fin.flags & FIN, FIN, "row %d", row);
        sleep_ms(1500); // beyond the linger time too: any time at all means for as long as it takes
        int status = -1;
        long early = sys::waitpid(closer, &status, WNOHANG);
        CHECK_EQ(early, how == ending::not_waiting ? long{closer} : 0L, "row %d", row);
        if (how == ending::not_waiting)
            CHECK_EQ(status, 0);
        if (how == ending::signalled) {
            sys::kill(closer, SIGHUP);
            CHECK_EQ(wait_for(closer), wait_status::exited(0), "row %d", row);
        }
        peer.send(connection.port, ACK, connection.peer_next, fin.seq + 1);
        if (how == ending::acknowledged)
            CHECK_EQ(wait_for(closer), wait_status::exited(0), "row %d", row);
        // The peer closes too, and the connection waits out its time.
        peer.send(connection.port, FIN | ACK, connection.peer_next, fin.seq + 1);
        segment last;
        CHECK(peer.next(last, 1000, connection.port), "row %d", row);
        CHECK_EQ(last.ack, connection.peer_next + 1, "row %d", row);
    }
}

TEST_CASE(wait_all_returns_what_it_read_before_a_reset_and_the_reset_next)
{
    scripted_peer peer;
    active_connection connection = open_to_peer(peer);
    pid_t reader = spawn([&] {
        char text[10];
        CHECK_EQ(sys::recv(connection.descriptor, text, sizeof text, MSG_WAITALL), 5);
        CHECK_EQ(sys::recv(connection.descriptor, text, sizeof text, 0), -ECONNRESET);
    });
    sleep_ms(50);
    peer.send(connection.port, ACK | PSH, connection.peer_next, connection.our_next, "12345", 5);
    sleep_ms(50);
    peer.send(connection.port, RST, connection.peer_next + 5, 0);
    wait_for(reader);
    sys::close(connection.descriptor);
}

// IP options on every segment leave that much less room in each for data.
TEST_CASE(ip_options_set_on_a_connection_shrink_its_segments)
{
    constexpr int IP_OPTIONS = 4;
    constexpr u8 four_nops[] = {1, 1, 1, 1};
    constexpr u32 peer_mss = 536; // the peer's SYN-ACK carried no MSS option
    scripted_peer peer;
    active_connection connection = open_to_peer(peer, 1);
    REQUIRE_EQ(
        sys::setsockopt(connection.descriptor, IPPROTO_IP, IP_OPTIONS, four_nops, sizeof four_nops),
        0);
    static char data[1000];
    CHECK_EQ(sys::write(connection.descriptor, data, sizeof data), static_cast<long>(sizeof data));
    segment first;
    REQUIRE(peer.next(first, 1000, connection.port));
    CHECK_EQ(first.length, peer_mss - sizeof four_nops);
    CHECK(first.checksum_right);
    sys::close(connection.descriptor);
}

// With ip_dynaddr on, a connect whose source address went away while its SYN was unanswered
// sends the next SYN from the address that routing gives now, and connects from there.
TEST_CASE(a_connect_moves_to_a_new_source_address_while_its_syn_is_out)
{
    constexpr const char* dynaddr = "/proc/sys/net/ipv4/ip_dynaddr";
    constexpr u32 moved = OUR_ADDRESS + 1;
    constexpr int syn_resent_ms = 4000;
    scripted_peer peer;
    REQUIRE_EQ(write_file(dynaddr, "2\n"), 0);
    int client = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    REQUIRE_EQ(sys::fcntl(client, F_SETFL, O_NONBLOCK), 0);
    inet_socket_address to = {.family = AF_INET,
                              .port = to_be16(PEER_PORT),
                              .address = be32::from_host(PEER),
                              .zero = {}};
    CHECK_EQ(sys::connect(client, &to, sizeof to), -EINPROGRESS);
    segment syn;
    REQUIRE(peer.next(syn, 1000));
    CHECK_EQ(peer.local, OUR_ADDRESS);
    REQUIRE_EQ(
        run_program({"/sbin/ifconfig", "lo:1", "192.168.7.2", "netmask", "255.255.255.255", "up"}),
        0);
    segment again;
    REQUIRE(peer.next(again, syn_resent_ms), "the SYN was not sent again");
    CHECK_EQ(again.flags, SYN);
    CHECK_EQ(again.seq, syn.seq);
    CHECK_EQ(peer.local, moved);
    CHECK(again.checksum_right);
    CHECK_CONTAINS(kernel_log(), "shifting sk->saddr from 192.168.7.1 to 192.168.7.2");

    inet_socket_address name = {};
    int length = sizeof name;
    sys::getsockname(client, &name, &length);
    peer.send(name.port.host(), SYN | ACK, PEER_ISN, syn.seq + 1);
    segment ack;
    REQUIRE(peer.next(ack, 1000));
    CHECK_EQ(ack.flags, ACK);
    CHECK_EQ(sys::connect(client, &to, sizeof to), 0);
    length = sizeof name;
    CHECK_EQ(sys::getsockname(client, &name, &length), 0);
    CHECK_EQ(name.address.host(), moved);
    sys::close(client);
    REQUIRE_EQ(write_file(dynaddr, "0\n"), 0);
}

// A peer that closes its window is probed with a segment one below the next sequence number,
// which it must answer, at growing intervals; once it opens the window the data follows, whole.
// So also after an answered keepalive probe, whose end lets the window probe start.
TEST_CASE(a_closed_window_is_probed_below_the_next_byte_until_it_opens)
{
    constexpr int probes_wanted = 4;
    constexpr const char* keepalive_time = "/proc/sys/net/ipv4/tcp_keepalive_time";
    scripted_peer peer;
    for (bool kept_alive : {false, true}) {
        const char* which = kept_alive ? "after keepalive" : "plain";
        active_connection connection = open_to_peer(peer, 1);
        if (kept_alive) {
            REQUIRE_EQ(write_file(keepalive_time, "10\n"), 0);
            int on = 1, off = 0;
            REQUIRE_EQ(
                sys::setsockopt(connection.descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on),
                0);
            segment probe;
            REQUIRE(peer.next(probe, 100 * 1000, connection.port), "no keepalive probe");
            CHECK_EQ(probe.seq, connection.our_next - 1);
            peer.send(connection.port, ACK, connection.peer_next, connection.our_next);
            REQUIRE_EQ(
                sys::setsockopt(connection.descriptor, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off),
                0);
            REQUIRE_EQ(write_file(keepalive_time, "7200\n"), 0);
        }
        CHECK_EQ(sys::write(connection.descriptor, "0123456789", 10), 10);
        segment first;
        REQUIRE(peer.next(first, 1000, connection.port));
        u32 next = connection.our_next + 10;
        peer.send(connection.port, ACK, connection.peer_next, next, nullptr, 0, nullptr, 0, 0);
        CHECK_EQ(sys::write(connection.descriptor, "abcdefghij", 10), 10);

        long previous_gap = 0;
        long previous_tick = ticks();
        for (int probe = 0; probe < probes_wanted; ++probe) {
            segment got;
            REQUIRE(peer.next(got, 30 * 1000, connection.port), "%s: probe %d", which, probe + 1);
            CHECK_EQ(got.seq, next - 1, "%s: probe %d", which, probe + 1);
            CHECK_EQ(got.length, 0U, "%s: probe %d", which, probe + 1);
            long gap = got.tick - previous_tick;
            if (probe > 1)
                CHECK(gap > previous_gap, "%s: probe %d after %ld ticks, the one before after %ld",
                      which, probe + 1, gap, previous_gap);
            previous_gap = gap;
            previous_tick = got.tick;
            // Still closed.
            peer.send(connection.port, ACK, connection.peer_next, next, nullptr, 0, nullptr, 0, 0);
        }
        peer.send(connection.port, ACK, connection.peer_next, next);
        segment data;
        REQUIRE(peer.next(data, 1000, connection.port));
        CHECK_EQ(data.seq, next, "%s", which);
        CHECK_EQ(data.length, 10U, "%s", which);
        sys::close(connection.descriptor);
    }
}

// A scaled window of 65536 or more does not fit the header's 16 bits, so no header can match it
// on the fast path: a FIN whose window field is 0 must not pass there for a bare ACK.
TEST_CASE(a_fin_is_seen_when_the_peer_offers_a_window_above_sixteen_bits)
{
    constexpr u8 scale_by_two[] = {1, 3, 3, 1};
    constexpr u16 half_of_64k = 32768;
    scripted_peer peer;
    active_connection connection = open_to_peer(peer, 0, scale_by_two, sizeof scale_by_two);
    peer.send(connection.port, ACK | PSH, connection.peer_next, connection.our_next, "ab", 2,
              nullptr, 0, half_of_64k);
    char text[2];
    CHECK_EQ(sys::read(connection.descriptor, text, sizeof text), 2);
    peer.send(connection.port, FIN | ACK, connection.peer_next + 2, connection.our_next, nullptr, 0,
              nullptr, 0, 0);
    sleep_ms(100);
    REQUIRE_EQ(sys::fcntl(connection.descriptor, F_SETFL, O_NONBLOCK), 0);
    CHECK_EQ(sys::read(connection.descriptor, text, sizeof text), 0);
    sys::close(connection.descriptor);
}

// A peer may ask for more scaling than there is: the complaint is a line of its own, so that the
// next message keeps its level.
TEST_CASE(a_window_scale_above_fourteen_is_logged_on_a_line_of_its_own)
{
    constexpr u8 scale_by_fifteen[] = {1, 3, 3, 15};
    scripted_peer peer;
    clear_kernel_log();
    active_connection connection = open_to_peer(peer, 0, scale_by_fifteen, sizeof scale_by_fifteen);
    CHECK_CONTAINS(kernel_log(),
                   "tcp_parse_options: Illegal window scaling value 15 >14 received.\n");
    sys::close(connection.descriptor);
}

TEST_CASE(a_write_from_a_bad_address_sends_nothing)
{
    scripted_peer peer;
    active_connection connection = open_to_peer(peer, 1);
    CHECK_EQ(sys::write(connection.descriptor, bad_pointer(), 10), -EFAULT);
    segment none;
    CHECK(!peer.next(none, 500, connection.port), "%u bytes left", none.length);
    sys::close(connection.descriptor);
}

TEST_CASE(the_hundred_and_thirtieth_pending_request_is_dropped_and_counted)
{
    scripted_peer peer;
    constexpr u16 port = 6202;
    constexpr int accepted_requests = 129;
    int listener = listen_on(port);
    long fails = tcp_figure(ATTEMPT_FAILS);
    for (int i = 0; i < accepted_requests; ++i)
        peer.send_from(static_cast<u16>(PEER_PORT + 1 + i), port, SYN, PEER_ISN, 0);
    CHECK_EQ(tcp_figure(ATTEMPT_FAILS), fails);
    peer.send_from(static_cast<u16>(PEER_PORT + 1 + accepted_requests), port, SYN, PEER_ISN, 0);
    CHECK_EQ(tcp_figure(ATTEMPT_FAILS), fails + 1);
    sys::close(listener);
}

// The SYN-ACK task counts only the requests still waiting for their handshake: a listener that
// closes with a child nobody accepted takes nothing from the count of another's request.
TEST_CASE(a_listener_closed_with_a_child_leaves_other_requests_their_syn_acks)
{
    constexpr u16 closing_port = 6204, waiting_port = 6205;
    constexpr long resend_ticks = 300;
    scripted_peer peer;
    int closing = listen_on(closing_port);
    int waiting = listen_on(waiting_port);
    int client = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    inet_socket_address to = {.family = AF_INET,
                              .port = to_be16(closing_port),
                              .address = be32::from_host(OUR_ADDRESS),
                              .zero = {}};
    REQUIRE_EQ(sys::connect(client, &to, sizeof to), 0);

    peer.send(waiting_port, SYN, PEER_ISN, 0);
    segment first;
    REQUIRE(peer.next(first, 1000, waiting_port));
    sys::close(closing);
    segment again;
    REQUIRE(peer.next(again, 5000, waiting_port), "the waiting request was not resent");
    CHECK_EQ(again.flags, SYN | ACK);
    CHECK_RANGE(again.tick - first.tick, resend_ticks, resend_ticks + 50);
    sys::close(client);
    sys::close(waiting);
}

// A listener's initial sequence numbers come from the addresses of each request, not from its
// own, which are often 0: peers at two addresses that ask at once get numbers far apart, not
// ones that differ by the clock alone.
TEST_CASE(a_listener_numbers_its_connections_by_the_peer_s_address)
{
    constexpr u16 port = 6207;
    constexpr u32 clock_apart = 200 * 1000; // microseconds, far more than between the two SYNs
    scripted_peer peer;
    int listener = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    inet_socket_address name = {
        .family = AF_INET, .port = to_be16(port), .address = INADDR_ANY, .zero = {}};
    REQUIRE_EQ(sys::bind(listener, &name, sizeof name), 0);
    REQUIRE_EQ(sys::listen(listener, 5), 0);
    u32 numbers[2];
    for (u32 other = 0; other < 2; ++other) {
        peer.address = PEER + other;
        peer.send(port, SYN, PEER_ISN, 0);
        segment synack;
        REQUIRE(peer.next(synack, 1000, port));
        numbers[other] = synack.seq;
    }
    peer.address = PEER;
    u32 apart = numbers[1] - numbers[0];
    CHECK(apart > clock_apart && -apart > clock_apart, "%u and %u", numbers[0], numbers[1]);
    sys::close(listener);
}

// A connection that a listener with keepalive made counts for keepalive from its start, so one
// torn down unaccepted takes nothing from the count of another that is kept alive.
TEST_CASE(keepalive_goes_on_when_a_listener_with_keepalive_closes_unaccepted)
{
    constexpr const char* keepalive_time = "/proc/sys/net/ipv4/tcp_keepalive_time";
    constexpr u16 port = 6208;
    int on = 1;
    scripted_peer peer;
    REQUIRE_EQ(write_file(keepalive_time, "10\n"), 0);
    active_connection kept = open_to_peer(peer);
    REQUIRE_EQ(sys::setsockopt(kept.descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on), 0);

    int listener = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    REQUIRE_EQ(sys::setsockopt(listener, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on), 0);
    inet_socket_address name = {.family = AF_INET,
                                .port = to_be16(port),
                                .address = be32::from_host(OUR_ADDRESS),
                                .zero = {}};
    REQUIRE_EQ(sys::bind(listener, &name, sizeof name), 0);
    REQUIRE_EQ(sys::listen(listener, 5), 0);
    int client = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    REQUIRE_EQ(sys::connect(client, &name, sizeof name), 0);
    sys::close(listener);
    sys::close(client);
    sleep_ms(1000);

    segment probe;
    REQUIRE(peer.next(probe, 200 * 1000, kept.port), "the kept connection was not probed");
    CHECK_EQ(probe.seq, kept.our_next - 1);
    REQUIRE_EQ(write_file(keepalive_time, "7200\n"), 0);
    sys::close(kept.descriptor);
}

TEST_CASE(a_listener_is_reported_after_its_pending_requests)
{
    scripted_peer peer;
    constexpr u16 port = 6203;
    int listener = listen_on(port);
    for (u16 from : {static_cast<u16>(PEER_PORT + 1), static_cast<u16>(PEER_PORT + 2)})
        peer.send_from(from, port, SYN, PEER_ISN, 0);
    CHECK_EQ(states_on(port), "03 03 0A ");
    sys::close(listener);
}

TEST_CASE(port_unreachable_ends_a_connect_and_a_stray_one_is_ignored)
{
    scripted_peer peer;
    auto [client, port, syn, to] = start_connect(peer);
    constexpr u8 port_unreachable = 3;
    // One that quotes a sequence number outside what was sent changes nothing.
    peer.send_unreachable(port_unreachable, port, syn.seq + 1000);
    sleep_ms(50);
    CHECK_EQ(sys::connect(client, &to, sizeof to), -EALREADY);
    peer.send_unreachable(port_unreachable, port, syn.seq);
    sleep_ms(50);
    CHECK_EQ(sys::connect(client, &to, sizeof to), -ECONNREFUSED);
    sys::close(client);
}

// When the path MTU falls, all that is in flight goes again at once in pieces that fit: also the
// tail split off the last segment, which has nothing after it on the queue.
TEST_CASE(a_smaller_path_mtu_resends_what_is_in_flight_in_pieces_at_once)
{
    constexpr u8 mss_1460[] = {2, 4, 0x05, 0xb4};
    constexpr u32 segment_size = 1460, in_flight = 2 * segment_size;
    constexpr u16 next_hop_mtu = 576;
    constexpr u32 fitting = next_hop_mtu - IP_HEADER - TCP_HEADER;
    constexpr int pieces_wanted = 6; // 536, 536 and 388 bytes of each
    constexpr long at_once_ticks = 5;
    constexpr u8 fragmentation_needed = 4;
    scripted_peer peer;
    active_connection connection = open_to_peer(peer, 1, mss_1460, sizeof mss_1460);
    static char data[in_flight];
    CHECK_EQ(sys::write(connection.descriptor, data, sizeof data), static_cast<long>(in_flight));
    for (u32 offset = 0; offset < in_flight; offset += segment_size) {
        segment sent;
        REQUIRE(peer.next(sent, 1000, connection.port));
        CHECK_EQ(sent.seq, connection.our_next + offset);
        CHECK_EQ(sent.length, segment_size);
    }

    long before = ticks();
    peer.send_unreachable(fragmentation_needed, connection.port, connection.our_next, next_hop_mtu,
                          segment_size);
    u32 covered = 0;
    int pieces = 0;
    segment piece;
    while (covered < in_flight && peer.next(piece, 1000, connection.port)) {
        CHECK_EQ(piece.seq, connection.our_next + covered, "piece %d", pieces + 1);
        CHECK(piece.length <= fitting, "piece %d has %u bytes", pieces + 1, piece.length);
        CHECK(piece.tick - before < at_once_ticks, "piece %d after %ld ticks", pieces + 1,
              piece.tick - before);
        CHECK(piece.checksum_right);
        covered += piece.length;
        ++pieces;
    }
    CHECK_EQ(covered, in_flight);
    CHECK_EQ(pieces, pieces_wanted);
    sys::close(connection.descriptor);
}

// In a recovery after a timeout, a resend of the oldest segment may take in the small segment after
// it, which the recovery pass was to send next: the pass goes on after the data merged, and the
// peer sees each resend cover whole segments, in order.
// A fragmentation-needed error whose next-hop MTU is missing, too small or not below the quoted
// datagram's length lowers the path MTU to the plateau below that length; a usable one is taken as
// it stands, and a rise is ignored.
TEST_CASE(a_fragmentation_needed_without_a_usable_mtu_takes_the_plateau_below)
{
    constexpr int IP_MTU = 14;
    constexpr u8 fragmentation_needed = 4;
    const struct {
        u16 next_hop_mtu;
        u32 quoted_data; // behind the 40 bytes of headers
        int path_mtu;
    } rows[] = {{0, 1460, 1492}, {1200, 1460, 1200}, {2000, 960, 576},
                {40, 460, 296},  {1000, 1460, 296},  {0, 256, 216}};
    scripted_peer peer;
    active_connection connection = open_to_peer(peer);
    for (auto [next_hop_mtu, quoted_data, path_mtu] : rows) {
        peer.send_unreachable(fragmentation_needed, connection.port, connection.our_next,
                              next_hop_mtu, quoted_data);
        sleep_ms(20);
        int mtu = 0, length = sizeof mtu;
        CHECK_EQ(sys::getsockopt(connection.descriptor, IPPROTO_IP, IP_MTU, &mtu, &length), 0);
        CHECK_EQ(mtu, path_mtu, "next hop %u, %u bytes quoted", next_hop_mtu, quoted_data);
    }
    sys::close(connection.descriptor);
    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/route/flush", "0\n"), 0);
}

TEST_CASE(a_recovery_pass_goes_on_after_a_segment_merged_into_the_oldest)
{
    constexpr u32 piece = 100;
    constexpr int pieces = 8;
    constexpr int acks_to_open_the_window = 7;
    struct resend {
        u32 offset, length;
    };
    struct step {
        u32 acknowledged; // from the first of the pieces
        resend answers[2];
    };
    // Three duplicates, then acknowledgements inside and at the end of what was resent; the
    // one at 310 resends the oldest segment together with the one the pass was to send next.
    constexpr step steps[] = {
        {0, {}},
        {0, {}},
        {0, {}},
        {50, {{0, 300}}},
        {60, {{0, 300}}},
        {300, {{300, 200}, {300, 200}}},
        {310, {{300, 300}}},
        {600, {{600, 200}, {600, 200}}},
        {800, {}},
    };
    scripted_peer peer;
    active_connection connection = open_to_peer(peer, 1);
    char data[piece] = {};
    for (int i = 0; i < acks_to_open_the_window; ++i) {
        CHECK_EQ(sys::write(connection.descriptor, data, piece), static_cast<long>(piece));
        segment got;
        REQUIRE(peer.next(got, 1000, connection.port));
        peer.send(connection.port, ACK, connection.peer_next, got.seq + got.length);
    }
    u32 base = connection.our_next + acks_to_open_the_window * piece;
    for (int i = 0; i < pieces; ++i)
        CHECK_EQ(sys::write(connection.descriptor, data, piece), static_cast<long>(piece));
    segment got;
    for (int i = 0; i < pieces; ++i)
        REQUIRE(peer.next(got, 1000, connection.port));
    REQUIRE(peer.next(got, 5000, connection.port), "nothing resent on the timeout");
    CHECK_EQ(got.seq, base);
    CHECK_EQ(got.length, 2 * piece);

    for (const step& at : steps) {
        peer.send(connection.port, ACK, connection.peer_next, base + at.acknowledged);
        for (const resend& expected : at.answers) {
            if (!expected.length)
                break;
            REQUIRE(peer.next(got, 1000, connection.port), "no resend after %u", at.acknowledged);
            CHECK_EQ(got.seq - base, expected.offset, "after %u", at.acknowledged);
            CHECK_EQ(got.length, expected.length, "after %u", at.acknowledged);
        }
        CHECK(!peer.next(got, 50, connection.port), "after %u: %u bytes at %u", at.acknowledged,
              got.length, got.seq - base);
    }
    sys::close(connection.descriptor);
}

// A piece that fills the gap between two ranges already reported joins them: the next ACK
// reports one range where there were two.
TEST_CASE(a_piece_between_two_sack_blocks_joins_them_into_one)
{
    struct step {
        u32 offset;
        int blocks;
        u32 first[2];
    };
    constexpr step steps[] = {{10, 1, {10, 20}}, {30, 2, {30, 40}}, {20, 1, {10, 40}}};
    scripted_peer peer;
    active_connection connection =
        open_to_peer(peer, 0, TIMESTAMP_AND_SACK, sizeof TIMESTAMP_AND_SACK);
    u32 base = connection.peer_next;
    u32 tsval = 2;
    for (const step& at : steps) {
        u8 stamp[TIMESTAMP_BLOCK];
        timestamp_block(stamp, tsval++);
        char piece[10] = {};
        peer.send(connection.port, ACK, base + at.offset, connection.our_next, piece, sizeof piece,
                  stamp, sizeof stamp);
        segment ack;
        REQUIRE(peer.next(ack, 1000, connection.port));
        CHECK_EQ(ack.ack, base);
        u32 blocks[4][2] = {};
        CHECK_EQ(sack_blocks(ack, base, blocks), at.blocks, "after %u", at.offset);
        CHECK_EQ(blocks[0][0], at.first[0], "after %u", at.offset);
        CHECK_EQ(blocks[0][1], at.first[1], "after %u", at.offset);
    }
    sys::close(connection.descriptor);
}

// A source quench halves the congestion window: of a burst of small segments that all went at
// once before, half leave before an acknowledgement.
TEST_CASE(a_source_quench_halves_what_may_be_in_flight)
{
    constexpr u32 piece = 100;
    constexpr int burst = 8;
    constexpr int acks_to_grow = 6; // from a window of 2 segments to 8
    constexpr int after_quench = 4; // half of 9, the window after the burst's acknowledgement
    scripted_peer peer;
    active_connection connection = open_to_peer(peer, 1);
    char data[piece] = {};
    u32 next = connection.our_next;
    auto segments_sent = [&](int writes) {
        for (int i = 0; i < writes; ++i)
            CHECK_EQ(sys::write(connection.descriptor, data, piece), static_cast<long>(piece));
        int sent = 0;
        segment got;
        while (peer.next(got, 100, connection.port)) {
            next = got.seq + got.length;
            ++sent;
        }
        return sent;
    };
    for (int i = 0; i < acks_to_grow; ++i) {
        CHECK_EQ(segments_sent(1), 1);
        peer.send(connection.port, ACK, connection.peer_next, next);
    }
    CHECK_EQ(segments_sent(burst), burst);
    peer.send(connection.port, ACK, connection.peer_next, next);
    peer.send_icmp_error(ICMP_SOURCE_QUENCH, 0, connection.port, next);
    CHECK_EQ(segments_sent(burst), after_quench);
    sys::close(connection.descriptor);
}

// A write while the connect is still out waits for the handshake and then sends; one that may
// not wait is refused at once, and a connect that fails ends the wait with its error.
TEST_CASE(a_write_during_the_handshake_waits_for_its_end)
{
    struct outcome {
        u8 answer;
        long written;
    };
    constexpr outcome outcomes[] = {{SYN | ACK, 5}, {RST | ACK, -ECONNREFUSED}};
    scripted_peer peer;
    for (const outcome& each : outcomes) {
        auto [client, port, syn, to] = start_connect(peer);
        CHECK_EQ(sys::write(client, "hello", 5), -EAGAIN);
        REQUIRE_EQ(sys::fcntl(client, F_SETFL, 0), 0);
        long written = each.written;
        pid_t writer = spawn([=] { CHECK_EQ(sys::write(client, "hello", 5), written); });
        segment early;
        CHECK(!peer.next(early, 200, port), "flags %x before the handshake", early.flags);
        peer.send(port, each.answer, PEER_ISN, syn.seq + 1);
        wait_for(writer);
        if (written > 0) {
            segment got;
            bool data = false;
            while (!data && peer.next(got, 1000, port))
                data = got.length == 5;
            CHECK(data, "the data never left");
            CHECK_EQ(got.seq, syn.seq + 1);
        }
        sys::close(client);
    }
}

// A reset from a peer whose connection request waits ends the request when it comes where the
// SYN left off, and is counted; one from elsewhere in the sequence space leaves it.
TEST_CASE(a_reset_ends_a_pending_request_only_in_sequence)
{
    constexpr int EMBRYONIC_RSTS = 3;
    constexpr u16 port = 6209;
    struct reset {
        u32 after_isn;
        const char* states;
        long counted;
    };
    constexpr reset resets[] = {{5, "03 0A ", 0}, {1, "0A ", 1}};
    scripted_peer peer;
    int listener = listen_on(port);
    for (const reset& each : resets) {
        peer.send(port, SYN, PEER_ISN, 0);
        segment synack;
        REQUIRE(peer.next(synack, 1000, port));
        long before = report_figure("/proc/net/netstat", "TcpExt: ", EMBRYONIC_RSTS);
        peer.send(port, RST, PEER_ISN + each.after_isn, 0);
        CHECK_EQ(states_on(port), each.states, "a reset at %u", each.after_isn);
        CHECK_EQ(report_figure("/proc/net/netstat", "TcpExt: ", EMBRYONIC_RSTS) - before,
                 each.counted, "a reset at %u", each.after_isn);
    }
    sys::close(listener);
}

// A TIME-WAIT bucket gives way to a SYN from the same peer that starts past what it received:
// the listener answers with a sequence number 128000 above the old connection's end. A reset
// ends the bucket without a reply.
TEST_CASE(a_new_syn_or_a_reset_ends_a_time_wait_bucket)
{
    constexpr u16 port = 6210;
    constexpr u32 time_wait_isn_step = 128000;
    constexpr u32 new_isn = PEER_ISN + 1000;
    scripted_peer peer;
    int listener = listen_on(port);
    for (bool by_syn : {true, false}) {
        const char* which = by_syn ? "SYN" : "reset";
        peer.send(port, SYN, PEER_ISN, 0);
        segment synack;
        REQUIRE(peer.next(synack, 1000, port));
        peer.send(port, ACK, PEER_ISN + 1, synack.seq + 1);
        int child = static_cast<int>(sys::accept(listener, nullptr, nullptr));
        REQUIRE(child >= 0, "accept: %d", child);
        sys::close(child);
        segment fin;
        REQUIRE(peer.next(fin, 1000, port));
        CHECK_EQ(fin.flags & FIN, FIN);
        peer.send(port, FIN | ACK, PEER_ISN + 1, fin.seq + 1);
        segment last_ack;
        REQUIRE(peer.next(last_ack, 1000, port));
        u32 received_to = PEER_ISN + 2;
        CHECK_EQ(last_ack.ack, received_to, "%s", which);
        CHECK_CONTAINS(states_on(port), "06 ", "%s: no TIME-WAIT", which);
        if (by_syn) {
            peer.send(port, SYN, new_isn, 0);
            segment fresh;
            REQUIRE(peer.next(fresh, 1000, port), "the new SYN was not answered");
            CHECK_EQ(fresh.flags, SYN | ACK);
            CHECK_EQ(fresh.seq, received_to + time_wait_isn_step);
            CHECK_EQ(fresh.ack, new_isn + 1);
            CHECK_EQ(states_on(port), "03 0A ");
            peer.send(port, RST, new_isn + 1, 0);
        } else {
            peer.send(port, RST, received_to, 0);
            segment none;
            CHECK(!peer.next(none, 200, port), "the reset was answered with flags %x", none.flags);
        }
        CHECK_EQ(states_on(port), "0A ", "%s", which);
    }
    sys::close(listener);
}

// What ICMP errors do to connections: a pending request whose SYN-ACK could not be delivered is
// dropped (one about another SYN-ACK is counted and changes nothing); an open connection that
// asked for errors hears of one at once, and one that did not only when it gives up.
TEST_CASE(icmp_errors_drop_a_request_and_reach_a_connection_as_it_asked)
{
    constexpr int IP_RECVERR = 11;
    constexpr int OUT_OF_WINDOW_ICMPS = 7;
    constexpr u8 host_unreachable = 1;
    constexpr u16 port = 6211;
    constexpr const char* retries = "/proc/sys/net/ipv4/tcp_retries2";
    scripted_peer peer;
    int listener = listen_on(port);
    peer.send(port, SYN, PEER_ISN, 0);
    segment synack;
    REQUIRE(peer.next(synack, 1000, port));
    long stray = report_figure("/proc/net/netstat", "TcpExt: ", OUT_OF_WINDOW_ICMPS);
    peer.send_unreachable(host_unreachable, port, synack.seq + 1);
    CHECK_EQ(states_on(port), "03 0A ");
    CHECK_EQ(report_figure("/proc/net/netstat", "TcpExt: ", OUT_OF_WINDOW_ICMPS), stray + 1);
    peer.send_unreachable(host_unreachable, port, synack.seq);
    CHECK_EQ(states_on(port), "0A ");
    sys::close(listener);

    for (bool asked : {true, false}) {
        active_connection connection = open_to_peer(peer, 1);
        int on = asked ? 1 : 0;
        REQUIRE_EQ(sys::setsockopt(connection.descriptor, IPPROTO_IP, IP_RECVERR, &on, sizeof on),
                   0);
        peer.send_unreachable(host_unreachable, connection.port, connection.our_next);
        REQUIRE_EQ(sys::fcntl(connection.descriptor, F_SETFL, O_NONBLOCK), 0);
        char byte;
        CHECK_EQ(sys::read(connection.descriptor, &byte, 1), asked ? -EHOSTUNREACH : -EAGAIN);
        if (!asked) {
            // The soft error stands in for the timeout when the peer never answers.
            REQUIRE_EQ(write_file(retries, "3\n"), 0);
            CHECK_EQ(sys::write(connection.descriptor, "x", 1), 1);
            REQUIRE_EQ(sys::fcntl(connection.descriptor, F_SETFL, 0), 0);
            CHECK_EQ(sys::read(connection.descriptor, &byte, 1), -EHOSTUNREACH);
            REQUIRE_EQ(write_file(retries, "15\n"), 0);
        }
        sys::close(connection.descriptor);
    }
}

// A connection that a listener made and nobody accepted yet hears of an ICMP error at once, as
// the listener asked, with the error number of its type. It is found as a connection: an error
// that quotes the SYN-ACK lies before what it still waits to have acknowledged, and is counted.
TEST_CASE(an_unaccepted_connection_hears_of_each_icmp_error_by_its_type)
{
    constexpr int IP_RECVERR = 11;
    constexpr int OUT_OF_WINDOW_ICMPS = 7;
    constexpr u8 ICMP_TIME_EXCEEDED = 11, ICMP_PARAMETER_PROBLEM = 12;
    constexpr u8 host_unreachable = 1;
    constexpr u16 port = 6212;
    struct error {
        u8 type, code;
        long result;
    };
    constexpr error errors[] = {{ICMP_UNREACHABLE, host_unreachable, -EHOSTUNREACH},
                                {ICMP_TIME_EXCEEDED, 0, -EHOSTUNREACH},
                                {ICMP_PARAMETER_PROBLEM, 0, -EPROTO}};
    scripted_peer peer;
    int listener = listen_on(port);
    int on = 1;
    REQUIRE_EQ(sys::setsockopt(listener, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    for (const error& each : errors) {
        peer.send(port, SYN, PEER_ISN, 0);
        segment synack;
        REQUIRE(peer.next(synack, 1000, port));
        peer.send(port, ACK, PEER_ISN + 1, synack.seq + 1);
        CHECK_CONTAINS(states_on(port), "01 ", "type %u", each.type);
        long stray = report_figure("/proc/net/netstat", "TcpExt: ", OUT_OF_WINDOW_ICMPS);
        peer.send_icmp_error(each.type, each.code, port, synack.seq);
        CHECK_EQ(report_figure("/proc/net/netstat", "TcpExt: ", OUT_OF_WINDOW_ICMPS), stray + 1,
                 "type %u", each.type);
        int child = static_cast<int>(sys::accept(listener, nullptr, nullptr));
        REQUIRE(child >= 0, "accept: %d", child);
        REQUIRE_EQ(sys::fcntl(child, F_SETFL, O_NONBLOCK), 0);
        char byte;
        CHECK_EQ(sys::read(child, &byte, 1), -EAGAIN, "type %u: the stray error", each.type);
        peer.send_icmp_error(each.type, each.code, port, synack.seq + 1);
        CHECK_EQ(sys::read(child, &byte, 1), each.result, "type %u", each.type);
        CHECK_EQ(sys::read(child, &byte, 1), -EAGAIN, "type %u: read twice", each.type);
        peer.send(port, RST, PEER_ISN + 1, 0);
        sys::close(child);
    }
    sys::close(listener);
}

TEST_CASE(a_simultaneous_open_meets_in_the_middle)
{
    scripted_peer peer;
    auto [client, port, syn, to] = start_connect(peer);
    peer.send(port, SYN, PEER_ISN, 0);
    segment synack;
    REQUIRE(peer.next(synack, 1000, port));
    CHECK_EQ(synack.flags, SYN | ACK);
    CHECK_EQ(synack.seq, syn.seq);
    CHECK_EQ(synack.ack, PEER_ISN + 1);
    peer.send(port, SYN | ACK, PEER_ISN, syn.seq + 1);
    peer.send(port, ACK | PSH, PEER_ISN + 1, syn.seq + 1, "hi", 2);
    REQUIRE_EQ(sys::fcntl(client, F_SETFL, 0), 0);
    char text[2];
    CHECK_EQ(sys::read(client, text, sizeof text), 2);
    CHECK_EQ(memcmp(text, "hi", 2), 0);
    // The peer's SYN took up no option, so what follows has a bare header.
    segment after;
    bool data_acknowledged = false;
    while (!data_acknowledged && peer.next(after, 1000, port)) {
        CHECK_EQ(after.options_length, 0U, "segment with flags %x", after.flags);
        CHECK(after.checksum_right);
        data_acknowledged = after.ack == PEER_ISN + 3;
    }
    CHECK(data_acknowledged);
    sys::close(client);
}

TEST_CASE(a_timestamp_record_older_than_24_days_takes_what_the_peer_sends)
{
    scripted_peer peer;
    active_connection connection =
        open_to_peer(peer, 0, TIMESTAMP_AND_SACK, sizeof TIMESTAMP_AND_SACK);
    u32 base = connection.peer_next;
    u8 stamp[TIMESTAMP_BLOCK];
    timestamp_block(stamp, 1000);
    peer.send(connection.port, ACK | PSH, base, connection.our_next, "ab", 2, stamp, sizeof stamp);
    char text[2];
    CHECK_EQ(sys::read(connection.descriptor, text, sizeof text), 2);

    REQUIRE_EQ(load_module("tcp_paws"), 0);
    CHECK_CONTAINS(kernel_log(), "tcp_paws: aged 1");
    // An older timestamp than the record's: the record cannot judge it any more, so it is taken.
    long errors = tcp_figure(IN_ERRS);
    timestamp_block(stamp, 10);
    peer.send(connection.port, ACK | PSH, base + 2, connection.our_next, "cd", 2, stamp,
              sizeof stamp);
    timestamp_block(stamp, 11);
    peer.send(connection.port, ACK | PSH, base + 4, connection.our_next, "ef", 2, stamp,
              sizeof stamp);
    char more[4];
    size_t got = 0;
    while (got < sizeof more) {
        long n = sys::read(connection.descriptor, more + got, sizeof more - got);
        REQUIRE(n > 0, "read: %ld", n);
        got += static_cast<size_t>(n);
    }
    CHECK_EQ(memcmp(more, "cdef", 4), 0);
    CHECK_EQ(tcp_figure(IN_ERRS), errors);
    sys::close(connection.descriptor);
}

// Every connection of the cases before ends in the end, however its peer left it: the socks, ports,
// TIME-WAIT buckets and buffers all come back.
TEST_CASE(everything_the_cases_opened_is_given_back)
{
    constexpr int most_seconds = 2400; // a silent peer's FIN is given up after about 15 minutes
    constexpr int step_ms = 10 * 1000;
    inet_figures start = {};
    REQUIRE_EQ(read_file(START_FIGURES, {reinterpret_cast<char*>(&start), sizeof start}),
               static_cast<long>(sizeof start));
    inet_figures end = inet_figures::now();
    for (int waited = 0; waited < most_seconds * 1000 && !(end == start); waited += step_ms) {
        sleep_ms(step_ms);
        end = inet_figures::now();
    }
    CHECK_EQ(end.tcp_socks, start.tcp_socks);
    CHECK_EQ(end.raw_socks, start.raw_socks);
    CHECK_EQ(end.socks, start.socks);
    CHECK_EQ(end.buffers, start.buffers);
    CHECK_EQ(end.bind_buckets, start.bind_buckets);
    CHECK_EQ(end.time_wait_buckets, start.time_wait_buckets);
}
