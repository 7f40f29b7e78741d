// TCP's rarer roads over the loopback device: urgent data, a reader that stops and lets the window
// close, the TIME-WAIT that keeps a closed connection's port, and a peer that never answers.
// @seconds 1300
// @skip gxemul minutes of ticks are minutes of the host's time there

#include "abi/fcntl.h"
#include "abi/inet.h"
#include "abi/poll.h"
#include "support/harness.h"
#include "support/inet_accounting.h"

#include <string.h>

namespace {

constexpr u32 LOOPBACK = 0x7f000001;
constexpr u32 SILENT_PEER = 0x0a010005; // 10.1.0.5, routed to lo and answered by nobody
constexpr unsigned SIOCATMARK = 0x40047307;
constexpr unsigned SIOCSPGRP = 0x80047308;
constexpr int SO_RCVBUF = 8;
constexpr int SMALL_RECEIVE_BUFFER = 2048;
// The cases listen on distinct ports, with 6110 and 6104 derived further down, so a port that one
// case leaves in TIME-WAIT cannot make another case's bind fail.
constexpr u16 URGENT_PORT = 6100;
constexpr u16 WINDOW_PORT = 6101;
constexpr u16 SMALL_WINDOW_PORT = 6102;
constexpr u16 TIME_WAIT_PORT = 6103;
constexpr u16 SILENT_PORT = 80;
// The port must still be refused after the shorter time and free again one second after the
// longer, so the accepted span runs from about 52 to 61 seconds.
constexpr int TIME_WAIT_LONGEST_MS = 60 * 1000;
constexpr int TIME_WAIT_SHORTEST_MS = 52 * 1000;
constexpr int SYN_GIVE_UP_MS = 789 * 1000;

// Takes the host address and port in host byte order and stores both in network order, so callers
// must not swap them beforehand.
inet_socket_address address(u32 host_address, u16 port)
{
    return {.family = AF_INET,
            .port = to_be16(port),
            .address = be32::from_host(host_address),
            .zero = {}};
}

void bring_up_loopback()
{
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
}

// The sys calls return a negated error number, as the -EAGAIN and -EINVAL checks below show, so a
// negative descriptor is itself the error that gets printed. The caller closes what it receives.
int stream_socket()
{
    int descriptor = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    REQUIRE(descriptor >= 0, "socket: %d", descriptor);
    return descriptor;
}

long connect_to(int descriptor, u32 host, u16 port)
{
    inet_socket_address name = address(host, port);
    return sys::connect(descriptor, &name, sizeof name);
}

// The clients here connect without binding, so asking the socket is how a case learns which port
// the kernel chose. It has to be asked while the descriptor is still open.
u16 local_port(int descriptor)
{
    inet_socket_address name = {};
    int length = sizeof name;
    CHECK_EQ(sys::getsockname(descriptor, &name, &length), 0);
    return name.port.host();
}

// Hands the result back instead of requiring success, because the TIME-WAIT cases expect
// -EADDRINUSE from it.
long bind_to(int descriptor, u16 port)
{
    inet_socket_address name = address(LOOPBACK, port);
    return sys::bind(descriptor, &name, sizeof name);
}

// One process can hold both ends because the kernel completes the handshake for a listening socket
// by itself: connect returns while the connection waits in the backlog, and accept then picks it
// up. The listener must therefore be listening before the client connects.
struct connection : pinned {
    explicit connection(u16 port, int receive_buffer = 0)
    {
        bring_up_loopback();
        listener = stream_socket();
        // Set on the listener before it listens, since the accepted socket inherits its buffer
        // size from there and the window offered in the handshake depends on it. Zero leaves the
        // default size.
        if (receive_buffer)
            REQUIRE_EQ(sys::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                                       sizeof receive_buffer),
                       0);
        REQUIRE_EQ(bind_to(listener, port), 0);
        REQUIRE_EQ(sys::listen(listener, 5), 0);
        client = stream_socket();
        REQUIRE_EQ(connect_to(client, LOOPBACK, port), 0);
        server = static_cast<int>(sys::accept(listener, nullptr, nullptr));
        REQUIRE(server >= 0, "accept: %d", server);
    }
    ~connection()
    {
        // The client goes first, so unless a case has closed an end itself, TIME-WAIT falls on the
        // client's automatic port and not on the port the case listens on.
        sys::close(client);
        sys::close(server);
        sys::close(listener);
    }

    // -1 stands for an end that is not open. A case that closes an end itself puts -1 back, or the
    // destructor would close the same number again, which might by then belong to another
    // descriptor. Closing -1 merely fails, and that result is ignored.
    int listener = -1;
    int client = -1;
    int server = -1;
};

// The state that /proc/net/tcp shows for the sock with this local port, or "" when none.
std::string_view state_of(u16 port)
{
    std::string_view text = file_text("/proc/net/tcp");
    constexpr char hex[] = "0123456789ABCDEF";
    char wanted[4];
    // The file prints ports as four upper-case hex digits, so 6103 is looked for as "17D7" and
    // 1024 as "0400", leading zero included.
    for (int i = 0; i < 4; ++i)
        wanted[i] = hex[(port >> (12 - 4 * i)) & 0xf];
    // Columns in a row such as "   0: 0100007F:0400 0100007F:17D7 06": the index takes 6
    // characters, the address 8 and the colon 1, which puts the local port at 15; the remote
    // address and port follow, and the state stands at 34.
    constexpr size_t local_port_at = 15, state_at = 34;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end - at);
        // The length test keeps both substr calls inside the line. The first row with the port
        // wins, which matters where a listener and its accepted connection share one.
        if (line.size() > state_at + 2 &&
            line.substr(local_port_at, 4) == std::string_view{wanted, 4})
            return line.substr(state_at, 2);
        // A last line without a newline gives npos; substr has already cut the line to what is
        // left, and the text's size ends the loop.
        at = end == std::string_view::npos ? text.size() : end + 1;
    }
    return "";
}

// Volatile because a signal handler changes it while the case reads it in ordinary code.
volatile int urgent_signals;

// The product alone repeats after 256 bytes; the quotient shifts it, so data displaced by a
// multiple of 256 can be noticed. Byte 512 is 1 where byte 0 is 0.
u8 pattern(size_t at)
{
    return static_cast<u8>((at * 13 + at / 509) & 0xff);
}

// Writes until the closed window and the full send buffer refuse, then lets the reader take all.
void stall_and_resume(connection& pair)
{
    // Must exceed what the send and receive buffers hold together, otherwise the writer would run
    // out of data before being refused. The arrays are static to keep a megabyte off the stack.
    constexpr size_t most = 512 * 1024;
    static u8 out[most];
    static u8 in[most];
    for (size_t i = 0; i < most; ++i)
        out[i] = pattern(i);
    // This same process does the reading later, so a blocking write against a closed window would
    // wait forever.
    REQUIRE_EQ(sys::fcntl(pair.client, F_SETFL, O_NONBLOCK), 0);
    size_t sent = 0;
    long written = 0;
    while (sent < most && (written = sys::write(pair.client, out + sent, 1000)) > 0) {
        sent += static_cast<size_t>(written);
        sleep_ms(1);
    }
    // If all the data was accepted, `written` is still positive from the last write and this check
    // fails as well as the next.
    CHECK_EQ(written, -EAGAIN, "after %zu bytes", sent);
    CHECK(sent < most);

    size_t got = 0;
    // The server's end still blocks. Once its own buffer is empty, the rest can come only from the
    // client's send buffer, so the loop finishes only if reading has reopened the window. An end
    // of stream or an error fails the case.
    while (got < sent) {
        long n = sys::read(pair.server, in + got, sent - got);
        REQUIRE(n > 0, "read: %ld after %zu of %zu", n, got, sent);
        got += static_cast<size_t>(n);
    }
    CHECK_EQ(memcmp(in, out, sent), 0);
}

} // namespace

TEST_CASE(the_tunables_show_their_defaults_and_the_times_in_seconds)
{
    inet_nothing_left check;
    struct row {
        const char* path;
        const char* text;
    };
    // The comparison covers the whole file, newline included. The times are the telling rows: 7200
    // seconds would read 720000 if the kernel showed its 10 ms ticks.
    constexpr row rows[] = {
        {"/proc/sys/net/ipv4/tcp_timestamps", "1\n"},
        {"/proc/sys/net/ipv4/tcp_syn_retries", "10\n"},
        {"/proc/sys/net/ipv4/tcp_keepalive_time", "7200\n"},
        {"/proc/sys/net/ipv4/tcp_fin_timeout", "180\n"},
        {"/proc/sys/net/ipv4/tcp_retries1", "7\n"},
        {"/proc/sys/net/ipv4/tcp_max_syn_backlog", "128\n"},
    };
    for (const row& each : rows)
        CHECK_EQ(file_text(each.path), std::string_view{each.text}, "%s", each.path);
    // The control sockets of ICMP and of TCP, before any case opens a raw socket of its own.
    CHECK_CONTAINS(file_text("/proc/net/sockstat"), "RAW: inuse 2 highest 2");
    // With 32 MB the tables take the smallest size.
    CHECK_CONTAINS(kernel_log(), "IP Protocols: ICMP, UDP, TCP");
    CHECK_CONTAINS(kernel_log(), "TCP: Hash tables configured (established 32768 bind 32768)");
}

// The TCP-level options read back what was set, and the sending modes exclude each other.
TEST_CASE(the_tcp_options_read_back_what_was_set)
{
    inet_nothing_left check;
    constexpr int TCP_NODELAY = 1, TCP_MAXSEG = 2, TCP_HOLD_PARTIAL = 3, UNKNOWN = 4;
    struct step {
        int option;
        int value;
        long set;                  // the result of setting it
        int nodelay, maxseg, hold; // what each then reads
    };
    // The rows run in order on one socket and each builds on the state the last one left, so they
    // cannot be reordered. A refused setting must change nothing: after 0 and 32768 the segment
    // size still reads 1000. Any nonzero TCP_NODELAY reads back as 1, as the row with 5 shows.
    constexpr step steps[] = {
        {TCP_NODELAY, 0, 0, 0, 0, 0},          {TCP_MAXSEG, 1000, 0, 0, 1000, 0},
        {TCP_MAXSEG, 0, -EINVAL, 0, 1000, 0},  {TCP_MAXSEG, 32768, -EINVAL, 0, 1000, 0},
        {TCP_NODELAY, 5, 0, 1, 1000, 0},       {TCP_HOLD_PARTIAL, 1, -EINVAL, 1, 1000, 0},
        {TCP_NODELAY, 0, 0, 0, 1000, 0},       {TCP_HOLD_PARTIAL, 1, 0, 0, 1000, 1},
        {TCP_NODELAY, 1, -EINVAL, 0, 1000, 1}, {UNKNOWN, 1, -ENOPROTOOPT, 0, 1000, 1},
    };
    int descriptor = stream_socket();
    for (const step& each : steps) {
        CHECK_EQ(
            sys::setsockopt(descriptor, IPPROTO_TCP, each.option, &each.value, sizeof each.value),
            each.set, "option %d to %d", each.option, each.value);
        // Indexed by option - 1 below, which relies on the three options being numbered 1, 2 and 3
        // in this order.
        const int wanted[] = {each.nodelay, each.maxseg, each.hold};
        for (int option : {TCP_NODELAY, TCP_MAXSEG, TCP_HOLD_PARTIAL}) {
            int value = -1;
            int length = sizeof value;
            CHECK_EQ(sys::getsockopt(descriptor, IPPROTO_TCP, option, &value, &length), 0);
            CHECK_EQ(length, static_cast<int>(sizeof value));
            CHECK_EQ(value, wanted[option - 1], "option %d after setting %d to %d", option,
                     each.option, each.value);
        }
    }
    // A value is at most a word long; a shorter buffer takes its first bytes.
    long wide[2] = {-1, -1};
    // Offers room for two longs; the call must cut the length to 4 and leave the second long at
    // -1.
    int length = sizeof wide;
    CHECK_EQ(sys::getsockopt(descriptor, IPPROTO_TCP, TCP_MAXSEG, wide, &length), 0);
    CHECK_EQ(length, 4);
    CHECK_EQ(wide[0], 1000L);
    CHECK_EQ(wide[1], -1L);
    // 1000 is 0x03e8, stored as e8 03 on a little-endian machine, so the first two bytes alone
    // still read as 1000.
    short narrow = -1;
    length = sizeof narrow;
    CHECK_EQ(sys::getsockopt(descriptor, IPPROTO_TCP, TCP_MAXSEG, &narrow, &length), 0);
    CHECK_EQ(length, 2);
    CHECK_EQ(narrow, 1000);
    int value = 0;
    length = sizeof value;
    CHECK_EQ(sys::getsockopt(descriptor, IPPROTO_TCP, UNKNOWN, &value, &length), -ENOPROTOOPT);
    // The value is the valid 1000; it is the length of 2 that gets refused. Reading accepts a
    // short buffer, setting does not.
    CHECK_EQ(sys::setsockopt(descriptor, IPPROTO_TCP, TCP_MAXSEG, &narrow, sizeof narrow), -EINVAL);
    sys::close(descriptor);
}

TEST_CASE(urgent_data_signals_the_owner_and_is_read_apart)
{
    inet_nothing_left check;
    connection pair{URGENT_PORT};
    // Handler and owner must both be in place before the send: SIGURG is ignored by default and
    // goes to the owner of the receiving socket, so a later setup would miss it.
    handle_signal(SIGURG, [](int) { urgent_signals = urgent_signals + 1; });
    pid_t self = sys::getpid();
    REQUIRE_EQ(sys::ioctl(pair.server, SIOCSPGRP, &self), 0);

    // MSG_OOB marks just the last byte of a send as urgent, so 'a' and 'b' travel as ordinary data
    // and 'c' is kept apart.
    CHECK_EQ(sys::send(pair.client, "abc", 3, MSG_OOB), 3);
    sleep_ms(100);
    CHECK_EQ(urgent_signals, 1);
    poll_record watched = {
        .descriptor = pair.server, .events = POLLPRI | POLLIN, .returned_events = 0};
    CHECK_EQ(sys::poll(&watched, 1, 0), 1);
    CHECK(watched.returned_events & POLLPRI);

    char text[4] = {};
    // There is room for 4 bytes but the read stops at the mark with 2. The socket then stands at
    // the mark, 'c' is fetched with MSG_OOB, and a second attempt fails because the byte has been
    // taken.
    CHECK_EQ(sys::read(pair.server, text, sizeof text), 2);
    CHECK_EQ(memcmp(text, "ab", 2), 0);
    int at_mark = 0;
    CHECK_EQ(sys::ioctl(pair.server, SIOCATMARK, &at_mark), 0);
    CHECK_EQ(at_mark, 1);
    CHECK_EQ(sys::recv(pair.server, text, 1, MSG_OOB), 1);
    CHECK_EQ(text[0], 'c');
    CHECK_EQ(sys::recv(pair.server, text, 1, MSG_OOB), -EINVAL);
}

// With urgent data in line every byte is read as data, also when a second urgent mark arrives
// while the reader waits at the first.
TEST_CASE(urgent_bytes_in_line_are_all_read)
{
    inet_nothing_left check;
    connection pair{URGENT_PORT + 10};
    int on = 1;
    REQUIRE_EQ(sys::setsockopt(pair.server, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on), 0);
    // Lets the final loop end with an error when nothing is left, where a blocking read would wait
    // for more.
    REQUIRE_EQ(sys::fcntl(pair.server, F_SETFL, O_NONBLOCK), 0);
    char text[8] = {};
    CHECK_EQ(sys::send(pair.client, "ab", 2, MSG_OOB), 2);
    sleep_ms(100);
    long got = sys::read(pair.server, text, sizeof text);
    CHECK_EQ(got, 1, "the read did not stop at the urgent mark");
    // The reader has taken 'a' and stands before the urgent 'b'. This send moves the mark on to
    // 'd', and 'b' must not be lost with its old mark.
    CHECK_EQ(sys::send(pair.client, "cd", 2, MSG_OOB), 2);
    sleep_ms(100);
    long n;
    // Each read may stop at a mark, so it takes several. The buffer holds 8 bytes for the expected
    // 4, so a byte delivered twice would show in the count.
    while (got > 0 && got < static_cast<long>(sizeof text) &&
           (n = sys::read(pair.server, text + got, sizeof text - static_cast<size_t>(got))) > 0)
        got += n;
    CHECK_EQ(got, 4);
    CHECK_EQ(memcmp(text, "abcd", 4), 0, "read %.*s", static_cast<int>(got), text);
}

TEST_CASE(a_stalled_reader_closes_the_window_and_reading_reopens_it)
{
    inet_nothing_left check;
    connection pair{WINDOW_PORT};
    stall_and_resume(pair);
}

TEST_CASE(a_receive_buffer_below_two_segments_still_reopens_its_window)
{
    inet_nothing_left check;
    // A receiver that waited for two full segments of free space before announcing its window
    // would never do so with this buffer, and the reads would hang.
    connection pair{SMALL_WINDOW_PORT, SMALL_RECEIVE_BUFFER};
    stall_and_resume(pair);
}

TEST_CASE(a_closed_connection_keeps_its_port_in_time_wait_for_about_a_minute)
{
    inet_nothing_left check;
    connection pair{TIME_WAIT_PORT};
    u16 port = local_port(pair.client);
    u16 server_port = local_port(pair.server);
    sys::close(pair.client);
    pair.client = -1;
    sleep_ms(100);
    // 05 is FIN-WAIT-2: the client's FIN has been acknowledged but the server has not closed. 08
    // is CLOSE-WAIT on the server's side. The listener has the same local port, so this relies on
    // the connection's row coming before the listener's.
    CHECK_EQ(state_of(port), std::string_view{"05"});
    CHECK_EQ(state_of(server_port), std::string_view{"08"});
    char text[4];
    CHECK_EQ(sys::read(pair.server, text, sizeof text), 0);
    sys::close(pair.server);
    pair.server = -1;
    sleep_ms(100);

    // 06 is TIME-WAIT, reached once the server's FIN arrives. It stays with the client because the
    // client closed first.
    CHECK_EQ(state_of(port), std::string_view{"06"});
    int again = stream_socket();
    CHECK_EQ(bind_to(again, port), -EADDRINUSE);
    sleep_ms(TIME_WAIT_SHORTEST_MS);
    CHECK_EQ(bind_to(again, port), -EADDRINUSE);
    CHECK_EQ(state_of(port), std::string_view{"06"});
    // 60 - 52 + 1 = 9 more seconds, about 61 in all. The socket that was refused twice must then
    // bind, so a failed bind has to leave it usable.
    sleep_ms(TIME_WAIT_LONGEST_MS - TIME_WAIT_SHORTEST_MS + 1000);
    CHECK_EQ(state_of(port), std::string_view{});
    CHECK_EQ(bind_to(again, port), 0);
    sys::close(again);
}

// Only when the closed connection and the new socket both ask for reuse may they share the port.
TEST_CASE(a_port_in_time_wait_is_shared_only_when_both_ask_for_reuse)
{
    inet_nothing_left check;
    int on = 1;
    bring_up_loopback();
    int listener = stream_socket();
    REQUIRE_EQ(bind_to(listener, TIME_WAIT_PORT + 1), 0);
    REQUIRE_EQ(sys::listen(listener, 5), 0);
    int client = stream_socket();
    // The option has to be set before the client connects, which `connection` gives no chance to
    // do; hence the pair is built by hand here.
    REQUIRE_EQ(sys::setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    REQUIRE_EQ(connect_to(client, LOOPBACK, TIME_WAIT_PORT + 1), 0);
    int server = static_cast<int>(sys::accept(listener, nullptr, nullptr));
    REQUIRE(server >= 0, "accept: %d", server);
    u16 port = local_port(client);
    sys::close(client);
    char text[1];
    CHECK_EQ(sys::read(server, text, sizeof text), 0);
    sys::close(server);
    sys::close(listener);
    sleep_ms(100);
    // Required, since the binds below prove nothing unless the port really is in TIME-WAIT.
    REQUIRE_EQ(state_of(port), std::string_view{"06"});

    // Tried before the reusing socket, which would otherwise hold the port itself and be a second
    // reason for the refusal.
    int plain = stream_socket();
    CHECK_EQ(bind_to(plain, port), -EADDRINUSE);
    int reusing = stream_socket();
    REQUIRE_EQ(sys::setsockopt(reusing, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    CHECK_EQ(bind_to(reusing, port), 0);
    sys::close(plain);
    sys::close(reusing);
}

TEST_CASE(a_silent_peer_times_the_connect_out)
{
    inet_nothing_left check;
    bring_up_loopback();
    REQUIRE_EQ(run_program({"/sbin/route", "add", "-net", "10.1.0.0", "netmask", "255.255.0.0",
                            "dev", "lo"}),
               0);
    // Sees every segment that lo carries to the peer.
    int watcher = static_cast<int>(sys::socket(AF_INET, SOCK_RAW, IPPROTO_TCP));
    REQUIRE(watcher >= 0, "socket: %d", watcher);
    REQUIRE_EQ(sys::fcntl(watcher, F_SETFL, O_NONBLOCK), 0);
    int client = stream_socket();
    // Ticks are 10 ms, so 789 seconds are 78900 of them. The unsigned difference stays right if
    // the counter wraps meanwhile.
    u32 start = ticks();
    CHECK_EQ(connect_to(client, SILENT_PEER, SILENT_PORT), -ETIMEDOUT);
    u32 waited_ms = (ticks() - start) * 10;
    CHECK_RANGE(waited_ms, SYN_GIVE_UP_MS - 1000, SYN_GIVE_UP_MS + 1000);

    constexpr int syns_sent = 12; // the first and tcp_syn_retries + 1 more
    constexpr size_t destination_at = 16, flags_in_tcp = 13;
    constexpr u8 SYN = 0x02;
    int syns = 0;
    u8 packet[256];
    long n;
    while ((n = sys::recv(watcher, packet, sizeof packet, 0)) > 0) {
        // The low half of the first byte gives the IP header's length in 32-bit words: 0x45 means
        // 5 * 4 = 20 bytes, which puts the TCP flags at byte 33.
        size_t tcp = (packet[0] & 0xfU) * 4;
        u32 destination = static_cast<u32>(packet[destination_at]) << 24 |
                          packet[destination_at + 1] << 16 | packet[destination_at + 2] << 8 |
                          packet[destination_at + 3];
        // The length is tested before the flags are read. Comparing the whole flags byte counts
        // pure SYNs and leaves out a SYN with ACK.
        if (destination == SILENT_PEER && static_cast<size_t>(n) > tcp + flags_in_tcp &&
            packet[tcp + flags_in_tcp] == SYN)
            ++syns;
    }
    CHECK_EQ(syns, syns_sent);
    sys::close(watcher);
    sys::close(client);
}
