// UDP between the kernel and a program on the build machine, across the tap: each side sends
// datagrams that the other echoes, of a frame's size and cut into fragments, and each side's
// closed ports refuse the other's datagrams.
// @net tap:orvek0
// @before ip link set orvek0 address 02:00:00:00:00:09
// @before sysctl -qw net.ipv6.conf.orvek0.disable_ipv6=1
// @before ip address add 10.9.0.1/24 dev orvek0
// @during python3 $HERE/real_peer.py udp
// @module test_net
// @seconds 120
// @capture network.pcap
// @after $TOP/tools/check-capture network.pcap any 'ip && !(ip.addr == 10.9.0.1 && ip.addr == 10.9.0.2)' 0 'arp && !(arp.src.proto_ipv4 in {10.9.0.1, 10.9.0.2} && arp.dst.proto_ipv4 in {10.9.0.1, 10.9.0.2})' 0 'icmp' 2 'icmp.type == 3 && icmp.code == 3 && eth.src == 02:4f:52:00:00:01 && udp.dstport == 7003' 1 'icmp.type == 3 && icmp.code == 3 && eth.src == 02:00:00:00:00:09 && udp.dstport == 7005' 1 'ip.src == 10.9.0.2 && ip.flags.mf == 1' 8 'ip.src == 10.9.0.1 && ip.flags.mf == 1' 8 'udp.length == 11 && data.data == 62:79:65' 4
// @after $TOP/tools/check-capture network.pcap any 'udp.length == 1480 && ip.len == 1500 && ip.flags.mf == 0' 4 'udp.length == 4008 && ip.reassembled.length == 4008' 4 'udp.length == 3007 && ip.reassembled.length == 3007' 4 'udp.length == 4008 && ip.src == 10.9.0.2 && udp.dstport == 7000' 1 'udp.length == 4008 && ip.src == 10.9.0.1 && udp.srcport == 7000' 1 'udp.length == 4008 && ip.src == 10.9.0.1 && udp.srcport == 7001 && udp.dstport == 7002' 1 'udp.length == 4008 && ip.src == 10.9.0.2 && udp.srcport == 7002 && udp.dstport == 7001' 1

#include "real_peer.h"

using namespace real_peer;

namespace {

constexpr unsigned guest_seed = 1;   // of the datagrams the guest sends
constexpr unsigned machine_seed = 2; // and of those real_peer.py sends
constexpr std::string_view hello = "hello", bye = "bye";

u8 sent[largest], echoed[largest + 1];

// The guest's echo port, bound before real_peer.py starts sending to it.
int echo_port = -1;

// Sends `size` bytes to the machine's echo port until they come back whole, at most `most` times.
bool exchange(int sock, const void* data, size_t size, int most)
{
    inet_socket_address to = at(machine_ip, machine_echo_port);
    for (int tried = 0; tried < most; ++tried) {
        REQUIRE_EQ(sys::sendto(sock, data, size, 0, &to, sizeof to), static_cast<long>(size));
        while (readable(sock, tried + 1 < most ? asking_ms : 2000)) {
            inet_socket_address from = {};
            int from_length = sizeof from;
            long got = sys::recvfrom(sock, echoed, sizeof echoed, 0, &from, &from_length);
            CHECK(memcmp(&from.address, machine_ip, 4) == 0 &&
                      from.port.host() == machine_echo_port,
                  "an answer from elsewhere");
            if (got == static_cast<long>(size) && memcmp(echoed, data, size) == 0)
                return true; // an earlier try's echo is passed over
        }
    }
    return false;
}

} // namespace

TEST_CASE_IN_INIT(the_card_comes_up_on_the_tap)
{
    bring_up_card();
    echo_port = open_socket(SOCK_DGRAM, 0, guest_echo_port);
}

TEST_CASE(the_machines_program_echoes_our_datagrams)
{
    descriptor sock{open_socket(SOCK_DGRAM, 0)};
    REQUIRE(exchange(sock, hello.data(), hello.size(), tries), "no echo in %d tries", tries);
    for (size_t size : sizes) {
        for (size_t i = 0; i < size; ++i)
            sent[i] = pattern(i, guest_seed);
        CHECK(exchange(sock, sent, size, 1), "no echo of %zu bytes", size);
    }
    CHECK(exchange(sock, bye.data(), bye.size(), 1), "no echo of the end");
}

TEST_CASE(a_closed_port_on_the_machine_refuses_our_datagram)
{
    descriptor sock{open_socket(SOCK_DGRAM, 0)};
    inet_socket_address closed = at(machine_ip, machine_closed_port);
    REQUIRE_EQ(sys::connect(sock, &closed, sizeof closed), 0);
    // The machine limits its errors too. A refusal that comes late is given to the next call.
    long answer = 0;
    for (int tried = 0; tried < tries && answer != -ECONNREFUSED; ++tried) {
        answer = sys::send(sock, "x", 1, 0);
        if (answer == 1 && readable(sock, asking_ms))
            answer = sys::recv(sock, echoed, sizeof echoed, MSG_DONTWAIT);
        CHECK(answer == 1 || answer == -ECONNREFUSED, "%ld", answer);
    }
    CHECK_EQ(answer, -ECONNREFUSED);
}

// Closed ports of ours refuse real_peer.py's datagrams on the way.
TEST_CASE(we_echo_the_machines_datagrams)
{
    REQUIRE(echo_port >= 0);
    bool large[std::size(sizes)] = {};
    for (;;) {
        REQUIRE(readable(echo_port, patience_ms), "the machine stopped sending");
        inet_socket_address from = {};
        int from_length = sizeof from;
        long got = sys::recvfrom(echo_port, echoed, sizeof echoed, 0, &from, &from_length);
        REQUIRE(got >= 0, "%ld", got);
        CHECK(memcmp(&from.address, machine_ip, 4) == 0, "a datagram from elsewhere");
        REQUIRE_EQ(sys::sendto(echo_port, echoed, got, 0, &from, from_length), got);
        for (size_t i = 0; i < std::size(sizes); ++i)
            if (static_cast<size_t>(got) == sizes[i]) {
                CHECK(has_pattern(echoed, got, machine_seed), "%ld bytes arrived changed", got);
                large[i] = true;
            }
        if (std::string_view(reinterpret_cast<char*>(echoed), got) == bye)
            break;
    }
    for (size_t i = 0; i < std::size(sizes); ++i)
        CHECK(large[i], "no datagram of %zu bytes from the machine", sizes[i]);
}
