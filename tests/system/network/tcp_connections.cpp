// TCP between local programs over the loopback device: the handshake, data both ways, the closing
// states, resets, and what the socket calls report on the way.
// @seconds 400

#include "abi/fcntl.h"
#include "abi/inet.h"
#include "support/harness.h"
#include "support/inet_accounting.h"

#include <string.h>

namespace {

constexpr u32 LOOPBACK = 0x7f000001;
constexpr u16 SERVER_PORT = 6000; // each case listens on a port of its own
// Lies below the ports the cases listen on, 6000 to 6005, so a connect here finds no listener.
constexpr u16 CLOSED_PORT = 5999;
constexpr u16 FIRST_AUTOMATIC_PORT = 1024;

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

int stream_socket()
{
    int descriptor = static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0));
    REQUIRE(descriptor >= 0, "socket: %d", descriptor);
    return descriptor;
}

// Any failure on the way ends the case, so the descriptor returned is already listening and is the
// caller's to close.
int listener_on(u16 port)
{
    int descriptor = stream_socket();
    inet_socket_address name = address(LOOPBACK, port);
    REQUIRE_EQ(sys::bind(descriptor, &name, sizeof name), 0);
    REQUIRE_EQ(sys::listen(descriptor, 5), 0);
    return descriptor;
}

long connect_to(int descriptor, u16 port)
{
    inet_socket_address name = address(LOOPBACK, port);
    return sys::connect(descriptor, &name, sizeof name);
}

// A connected pair: the client's end and the server's accepted end.
struct connection : pinned {
    // Connect comes before accept in the same process; that works because the kernel finishes the
    // handshake into the listener's backlog without waiting for accept.
    explicit connection(u16 port)
    {
        bring_up_loopback();
        listener = listener_on(port);
        client = stream_socket();
        REQUIRE_EQ(connect_to(client, port), 0);
        server = static_cast<int>(sys::accept(listener, nullptr, nullptr));
        REQUIRE(server >= 0, "accept: %d", server);
    }
    ~connection()
    {
        // Closing the client first leaves TIME-WAIT on its automatic port, unless the case has
        // already closed the server's end.
        sys::close(client);
        sys::close(server);
        sys::close(listener);
    }

    int listener = -1;
    int client = -1;
    int server = -1;
};

// Reads exactly `length` bytes, or fails the case.
void read_all(int descriptor, u8* into, size_t length)
{
    // TCP keeps no message boundaries, so one write may arrive over several reads. A 0, the end of
    // the stream, counts as failure here.
    size_t got = 0;
    while (got < length) {
        long n = sys::read(descriptor, into + got, length - got);
        REQUIRE(n > 0, "read: %ld after %zu of %zu", n, got, length);
        got += static_cast<size_t>(n);
    }
}

// The quotient keeps the pattern from repeating every 256 bytes: byte 256 is 1 where byte 0 is 0,
// so a block out of place can be noticed.
u8 pattern(size_t at)
{
    return static_cast<u8>((at * 7 + at / 251) & 0xff);
}

// The Internet checksum's sum of big-endian 16-bit words, folded but not complemented. `sum`
// carries in an earlier part. An odd last byte counts as the high half of a word: 01 02 03 gives
// 0x0102 + 0x0300 = 0x0402.
u32 sum_bytes(const u8* bytes, size_t length, u32 sum)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<u32>(bytes[i]) << 8 | bytes[i + 1];
    if (length & 1)
        sum += static_cast<u32>(bytes[length - 1]) << 8;
    // Adds the carries back in until 16 bits are enough: 0x1fffe becomes 0xffff.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// What a raw socket sees of the segments that lo carries: how many, how many with a wrong
// checksum, and the most data that one held.
struct segment_watch : pinned {
    // The descriptor's initializer runs before this body, so the socket is already open. It must
    // not block, because drain reads until nothing is queued.
    segment_watch() { REQUIRE_EQ(sys::fcntl(descriptor, F_SETFL, O_NONBLOCK), 0); }
    ~segment_watch() { sys::close(descriptor); }

    void drain()
    {
        // Must hold a whole packet, or the cut-off rest would count as a bad checksum. With 3872
        // bytes of data and 52 of headers and timestamps, a full one on lo takes 3924.
        static u8 packet[4096];
        constexpr u8 TCP = 6;
        long n;
        while ((n = sys::recv(descriptor, packet, sizeof packet, 0)) > 0) {
            size_t ip_length = (packet[0] & 0xfU) * 4;
            size_t tcp_length = static_cast<size_t>(n) - ip_length;
            const u8* tcp = packet + ip_length;
            ++segments;
            // The pseudo-header: source and destination address from byte 12 on, the protocol and
            // the TCP length. The total may pass 16 bits here, as the next sum folds it.
            u32 pseudo = sum_bytes(packet + 12, 8, 0) + TCP + static_cast<u32>(tcp_length);
            // The segment's own checksum field is part of the sum, so an intact segment comes to
            // 0xffff.
            if (sum_bytes(tcp, tcp_length, pseudo) != 0xffff)
                ++bad_checksums;
            // The high half of byte 12 is the TCP header's length in words: 8 with timestamps, so
            // 3904 - 32 leaves 3872 bytes of data.
            largest = std::max(largest, static_cast<u32>(tcp_length - (tcp[12] >> 4) * 4U));
        }
    }

    int descriptor = static_cast<int>(sys::socket(AF_INET, SOCK_RAW, IPPROTO_TCP));
    long segments = 0;
    long bad_checksums = 0;
    u32 largest = 0;
};

// Reads `length` bytes and checks them against the pattern as they come, or fails the case.
void read_checked(int descriptor, size_t length, segment_watch& watch)
{
    static u8 chunk[16 * 1024];
    size_t got = 0;
    while (got < length) {
        long n = sys::read(descriptor, chunk, std::min(sizeof chunk, length - got));
        REQUIRE(n > 0, "read: %ld after %zu of %zu", n, got, length);
        for (long i = 0; i < n; ++i) {
            if (chunk[i] != pattern(got + static_cast<size_t>(i))) {
                // Repeats the failed comparison to report the first wrong byte with its place in
                // the stream, then stops, since after a slip nearly all later bytes would fail
                // too.
                CHECK_EQ(chunk[i], pattern(got + static_cast<size_t>(i)), "byte %zu",
                         got + static_cast<size_t>(i));
                return;
            }
        }
        got += static_cast<size_t>(n);
        // Emptied after each read, because a raw socket's queue is limited and segments that
        // overflow it would go uncounted.
        watch.drain();
    }
}

} // namespace

TEST_CASE(a_connection_carries_data_both_ways_and_closes)
{
    inet_nothing_left check;
    connection pair{SERVER_PORT};
    inet_socket_address name = {};
    int length = sizeof name;
    CHECK_EQ(sys::getsockname(pair.client, &name, &length), 0);
    // Expects the lowest automatic port, so it fails if anything earlier still holds 1024.
    CHECK_EQ(name.port.host(), FIRST_AUTOMATIC_PORT);

    CHECK_EQ(sys::write(pair.client, "hello", 5), 5);
    char text[8] = {};
    read_all(pair.server, reinterpret_cast<u8*>(text), 5);
    CHECK_EQ(memcmp(text, "hello", 5), 0);
    CHECK_EQ(sys::write(pair.server, "back", 4), 4);
    read_all(pair.client, reinterpret_cast<u8*>(text), 4);
    CHECK_EQ(memcmp(text, "back", 4), 0);

    // 1 shuts down the sending side alone: the server reads end of stream, yet its own byte still
    // reaches the client.
    CHECK_EQ(sys::shutdown(pair.client, 1), 0);
    CHECK_EQ(sys::read(pair.server, text, sizeof text), 0);
    CHECK_EQ(sys::write(pair.server, "x", 1), 1);
    CHECK_EQ(sys::read(pair.client, text, 1), 1);
    CHECK_EQ(text[0], 'x');
}

TEST_CASE(odd_sized_pieces_arrive_whole_and_in_order_both_ways)
{
    inet_nothing_left check;
    connection pair{SERVER_PORT + 1};
    constexpr size_t total = 1024 * 1024;
    // 3873 is one byte more than a full segment on lo carries. The seven sizes add up to 86857, so
    // if each write is taken whole, twelve rounds and a little more fill the megabyte and the last
    // write is cut to 1411 bytes.
    constexpr size_t pieces[] = {1, 7, 1000, 3873, 4095, 65536, 12345};
    static u8 out[total];
    for (size_t i = 0; i < total; ++i)
        out[i] = pattern(i);
    segment_watch watch;

    auto write_all = [&](int descriptor) {
        size_t sent = 0;
        for (size_t k = 0; sent < total; ++k) {
            size_t n = std::min(pieces[k % std::size(pieces)], total - sent);
            long written = sys::write(descriptor, out + sent, n);
            CHECK(written > 0, "write: %ld", written);
            // CHECK does not end the function, so without this return a failing write would be
            // repeated forever.
            if (written <= 0)
                return;
            sent += static_cast<size_t>(written);
        }
    };
    // The writers need processes of their own: a megabyte outgrows the buffers, and the second
    // direction stalls until the first has been read through.
    pid_t forth = spawn([&] { write_all(pair.client); });
    pid_t back = spawn([&] { write_all(pair.server); });
    read_checked(pair.server, total, watch);
    read_checked(pair.client, total, watch);
    wait_for(forth);
    wait_for(back);
    watch.drain();

    constexpr u32 largest_payload = 3872; // lo's MTU less the headers and the timestamps
    CHECK(watch.segments > 100, "only %ld segments seen", watch.segments);
    CHECK_EQ(watch.bad_checksums, 0L);
    // Equality asks for two things: at least one segment was filled completely, and none was
    // larger.
    CHECK_EQ(watch.largest, largest_payload);
}

TEST_CASE(connecting_to_a_closed_port_is_refused_and_a_second_connect_is_refused_too)
{
    inet_nothing_left check;
    bring_up_loopback();
    int client = stream_socket();
    CHECK_EQ(connect_to(client, CLOSED_PORT), -ECONNREFUSED);
    sys::close(client);

    connection pair{SERVER_PORT + 2};
    CHECK_EQ(connect_to(pair.client, SERVER_PORT + 2), -EISCONN);
}

TEST_CASE(a_refused_connect_still_fails_after_its_error_was_read)
{
    inet_nothing_left check;
    bring_up_loopback();
    int client = stream_socket();
    REQUIRE_EQ(sys::fcntl(client, F_SETFL, O_NONBLOCK), 0);
    CHECK_EQ(connect_to(client, CLOSED_PORT), -EINPROGRESS);
    sleep_ms(100);
    int error = 0;
    int length = sizeof error;
    // Reading SO_ERROR also clears it, yet the socket must remember that its connect failed: the
    // next one returns -ECONNABORTED and does not start a fresh attempt.
    CHECK_EQ(sys::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &length), 0);
    CHECK_EQ(error, ECONNREFUSED);
    CHECK_EQ(connect_to(client, CLOSED_PORT), -ECONNABORTED);
    sys::close(client);
}

TEST_CASE(a_connection_accepted_without_waiting_is_connected_and_cannot_listen)
{
    inet_nothing_left check;
    bring_up_loopback();
    int listener = listener_on(SERVER_PORT + 4);
    int client = stream_socket();
    REQUIRE_EQ(connect_to(client, SERVER_PORT + 4), 0);
    // The connection is already queued, so accept succeeds at once even without blocking. The
    // accept further down finds the queue empty and gets -EAGAIN.
    REQUIRE_EQ(sys::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
    int server = static_cast<int>(sys::accept(listener, nullptr, nullptr));
    REQUIRE(server >= 0, "accept: %d", server);
    CHECK_EQ(sys::listen(server, 5), -EINVAL);
    inet_socket_address peer = {};
    int length = sizeof peer;
    CHECK_EQ(sys::getpeername(server, &peer, &length), 0);
    CHECK_EQ(sys::write(server, "ok", 2), 2);
    char text[2];
    CHECK_EQ(sys::read(client, text, sizeof text), 2);
    CHECK_EQ(sys::accept(listener, nullptr, nullptr), -EAGAIN);
    sys::close(client);
    sys::close(server);
    sys::close(listener);
}

TEST_CASE(closing_with_unread_data_resets_the_peer)
{
    inet_nothing_left check;
    connection pair{SERVER_PORT + 3};
    CHECK_EQ(sys::write(pair.client, "unread", 6), 6);
    // The bytes must have arrived before the close, since it is unread data that turns the close
    // into a reset and not an ordinary FIN.
    sleep_ms(100);
    sys::close(pair.server);
    pair.server = -1;
    sleep_ms(100);
    char text[8];
    CHECK_EQ(sys::read(pair.client, text, sizeof text), -ECONNRESET);
    // The read has already consumed the reset's error, so writing now gives -EPIPE. MSG_NOSIGNAL
    // spares this process the SIGPIPE, which the next line lets kill a child.
    CHECK_EQ(sys::send(pair.client, "x", 1, MSG_NOSIGNAL), -EPIPE);
    CHECK_EQ(in_child([&] { sys::write(pair.client, "x", 1); }), SIGPIPE);
}

// The accepted end closes first, so it is the server's side that waits in TIME-WAIT on the
// listener's port, and outlives the listener there.
TEST_CASE(closing_the_accepted_end_first_leaves_nothing_once_time_wait_ends)
{
    inet_nothing_left check;
    connection pair{SERVER_PORT + 5};
    CHECK_EQ(sys::write(pair.client, "ok", 2), 2);
    char text[2];
    // Takes both bytes, as closing with data unread would send a reset and leave no TIME-WAIT
    // behind.
    read_all(pair.server, reinterpret_cast<u8*>(text), sizeof text);
    sys::close(pair.server);
    pair.server = -1;
    CHECK_EQ(sys::read(pair.client, text, sizeof text), 0);
}
