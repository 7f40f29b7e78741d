// The end of AF_INET sockets: once closed, TCP and UDP give back their socks, buffers, ports and
// TIME-WAIT buckets, and an orphan left in FIN_WAIT2 is closed when the FIN time-out ends.
// @seconds 300

#include "abi/inet.h"
#include "runtime/text.h"
#include "support/harness.h"
#include "support/inet_accounting.h"

#include <string.h>

namespace {

constexpr u32 LOOPBACK = 0x7f000001;
constexpr u16 PORT = 7000; // each case takes ports of its own from here
constexpr const char* FIN_TIMEOUT = "/proc/sys/net/ipv4/tcp_fin_timeout";
constexpr int FIN_WAIT2_LINE = 5;

inet_socket_address address(u16 port)
{
    return {
        .family = AF_INET, .port = to_be16(port), .address = be32::from_host(LOOPBACK), .zero = {}};
}

void bring_up_loopback()
{
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
}

int open_socket(int type)
{
    int descriptor = static_cast<int>(sys::socket(AF_INET, type, 0));
    REQUIRE(descriptor >= 0, "socket: %d", descriptor);
    return descriptor;
}

long bind_to(int descriptor, u16 port)
{
    inet_socket_address name = address(port);
    return sys::bind(descriptor, &name, sizeof name);
}

int listener_on(u16 port)
{
    int descriptor = open_socket(SOCK_STREAM);
    REQUIRE_EQ(bind_to(descriptor, port), 0);
    REQUIRE_EQ(sys::listen(descriptor, 5), 0);
    return descriptor;
}

struct connection : pinned {
    explicit connection(u16 port)
    {
        listener = listener_on(port);
        client = open_socket(SOCK_STREAM);
        inet_socket_address name = address(port);
        REQUIRE_EQ(sys::connect(client, &name, sizeof name), 0);
        server = static_cast<int>(sys::accept(listener, nullptr, nullptr));
        REQUIRE(server >= 0, "accept: %d", server);
    }

    int listener = -1;
    int client = -1;
    int server = -1;
};

// Lines of /proc/net/tcp in the given state.
int tcp_lines_in_state(int state)
{
    const char wanted[] = {' ', "0123456789ABCDEF"[state >> 4], "0123456789ABCDEF"[state & 15], ' ',
                           0};
    std::string text{file_text("/proc/net/tcp")};
    int count = 0;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        if (at + 1 + 33 + 4 <= text.size() && text.compare(at + 1 + 33, 4, wanted) == 0)
            ++count;
    return count;
}

} // namespace

TEST_CASE(a_closed_tcp_connection_gives_everything_back)
{
    bring_up_loopback();
    inet_nothing_left check;
    {
        connection pair{PORT};
        char text[8] = {};
        CHECK_EQ(sys::write(pair.client, "ping", 4), 4);
        CHECK_EQ(sys::read(pair.server, text, sizeof text), 4);
        CHECK_EQ(sys::write(pair.server, "pong", 4), 4);
        CHECK_EQ(sys::read(pair.client, text, sizeof text), 4);
        sys::close(pair.listener);
        sys::close(pair.client);
        CHECK_EQ(sys::read(pair.server, text, sizeof text), 0);
        sys::close(pair.server);
    }
    // The listener's port is free again once the passive closer's final teardown has run; the
    // active closer's TIME-WAIT holds only its own port.
    sleep_ms(3000);
    int again = open_socket(SOCK_STREAM);
    CHECK_EQ(bind_to(again, PORT), 0);
    sys::close(again);
}

TEST_CASE(a_closed_listener_frees_its_port)
{
    bring_up_loopback();
    inet_nothing_left check;
    int listener = listener_on(PORT + 1);
    int rival = open_socket(SOCK_STREAM);
    CHECK_EQ(bind_to(rival, PORT + 1), -EADDRINUSE);
    sys::close(listener);
    sleep_ms(100);
    CHECK_EQ(bind_to(rival, PORT + 1), 0);
    sys::close(rival);
}

TEST_CASE(a_reset_connection_gives_everything_back)
{
    bring_up_loopback();
    inet_nothing_left check;
    connection pair{PORT + 2};
    CHECK_EQ(sys::write(pair.client, "unread", 6), 6);
    sleep_ms(100);
    sys::close(pair.server); // unread data: a reset, no TIME-WAIT
    sleep_ms(100);
    char text[8];
    CHECK_EQ(sys::read(pair.client, text, sizeof text), -ECONNRESET);
    sys::close(pair.client);
    sys::close(pair.listener);
}

TEST_CASE(closed_udp_sockets_give_everything_back)
{
    bring_up_loopback();
    inet_nothing_left check;
    int receiver = open_socket(SOCK_DGRAM);
    REQUIRE_EQ(bind_to(receiver, PORT + 3), 0);
    int sender = open_socket(SOCK_DGRAM);
    inet_socket_address to = address(PORT + 3);
    for (int i = 0; i < 3; ++i)
        CHECK_EQ(sys::sendto(sender, "datagram", 8, 0, &to, sizeof to), 8);
    char text[16];
    CHECK_EQ(sys::read(receiver, text, sizeof text), 8);
    sys::close(sender);
    sys::close(receiver); // with two datagrams still queued
    int again = open_socket(SOCK_DGRAM);
    CHECK_EQ(bind_to(again, PORT + 3), 0);
    sys::close(again);
}

TEST_CASE(an_orphan_in_fin_wait2_is_closed_when_the_fin_time_out_ends)
{
    bring_up_loopback();
    std::string saved{file_text(FIN_TIMEOUT)};
    REQUIRE_EQ(write_file(FIN_TIMEOUT, "5\n"), 0);
    {
        inet_nothing_left check;
        connection pair{PORT + 4};
        sys::close(pair.listener);
        sys::close(pair.client); // the server never closes: the client waits in FIN_WAIT2
        sleep_ms(500);
        CHECK_EQ(tcp_lines_in_state(FIN_WAIT2_LINE), 1);
        sleep_ms(3000);
        CHECK_EQ(tcp_lines_in_state(FIN_WAIT2_LINE), 1);
        sleep_ms(5000);
        CHECK_EQ(tcp_lines_in_state(FIN_WAIT2_LINE), 0);
        sys::close(pair.server);
    }
    write_file(FIN_TIMEOUT, saved);
}

// A listener's multicast memberships stay its own: a connection it accepted takes none of them
// away when it closes.
TEST_CASE(closing_an_accepted_connection_leaves_its_listener_s_memberships)
{
    constexpr int IP_ADD_MEMBERSHIP = 35;
    constexpr int IP_DROP_MEMBERSHIP = 36;
    constexpr int LOOPBACK_INDEX = 1;
    bring_up_loopback();
    inet_nothing_left check;
    int listener = open_socket(SOCK_STREAM);
    multicast_request request = {.group = be32::from_host(0xe0000109), // 224.0.1.9
                                 .interface_address = {},
                                 .interface_index = LOOPBACK_INDEX};
    auto membership = [&](int name) {
        return sys::setsockopt(listener, IPPROTO_IP, name, &request, sizeof request);
    };
    REQUIRE_EQ(membership(IP_ADD_MEMBERSHIP), 0);
    REQUIRE_EQ(bind_to(listener, PORT + 5), 0);
    REQUIRE_EQ(sys::listen(listener, 5), 0);
    int client = open_socket(SOCK_STREAM);
    inet_socket_address name = address(PORT + 5);
    REQUIRE_EQ(sys::connect(client, &name, sizeof name), 0);
    int server = static_cast<int>(sys::accept(listener, nullptr, nullptr));
    REQUIRE(server >= 0, "accept: %d", server);
    sys::close(server);
    sys::close(client);
    CHECK_EQ(membership(IP_DROP_MEMBERSHIP), 0);
    CHECK_EQ(membership(IP_DROP_MEMBERSHIP), -EADDRNOTAVAIL);
    sys::close(listener);
}

// A bound socket keeps its port until it closes: neither a sharer of the port that closes first
// nor its own refused connect lets the collector free the port under it.
TEST_CASE(a_bound_socket_keeps_its_port_when_a_sharer_closes_or_its_connect_fails)
{
    constexpr int collector_ms = 1500; // more than the collector's period
    bring_up_loopback();
    inet_nothing_left check;
    int on = 1;
    for (bool sharer : {true, false}) {
        const char* which = sharer ? "sharer closed" : "connect refused";
        u16 port = sharer ? PORT + 6 : PORT + 7;
        int kept = open_socket(SOCK_STREAM);
        REQUIRE_EQ(sys::setsockopt(kept, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        REQUIRE_EQ(bind_to(kept, port), 0);
        if (sharer) {
            int other = open_socket(SOCK_STREAM);
            REQUIRE_EQ(sys::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
            REQUIRE_EQ(bind_to(other, port), 0);
            sys::close(other);
        } else {
            inet_socket_address nobody = address(PORT + 8);
            CHECK_EQ(sys::connect(kept, &nobody, sizeof nobody), -ECONNREFUSED, "%s", which);
        }
        sleep_ms(collector_ms);
        CHECK_EQ(sys::listen(kept, 5), 0, "%s", which);
        int rival = open_socket(SOCK_STREAM);
        CHECK_EQ(bind_to(rival, port), -EADDRINUSE, "%s", which);
        sys::close(rival);
        sys::close(kept);
    }
}
