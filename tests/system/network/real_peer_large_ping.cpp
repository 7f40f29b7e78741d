// The kernel and the build machine's own stack ping each other across the tap with the largest
// payload that fits a datagram: each request and each reply is a burst of 44 fragments, more than
// the card holds at once, and each side answers with all of the data. The machine says what it saw
// (real_peer.py), and tshark counts the kernel's fragments.
// @net tap:orvek0
// @before ip link set orvek0 address 02:00:00:00:00:09
// @before sysctl -qw net.ipv6.conf.orvek0.disable_ipv6=1
// @before ip address add 10.9.0.1/24 dev orvek0
// @during python3 $HERE/real_peer.py ping 65000
// @module test_net
// @seconds 120
// @capture network.pcap
// @after $TOP/tools/check-capture network.pcap any 'icmp.type == 8 && ip.src == 10.9.0.1 && ip.reassembled.length == 65008' 3 'icmp.type == 0 && ip.src == 10.9.0.2 && icmp.resp_to && ip.reassembled.length == 65008' 3 'icmp.type == 0 && ip.src == 10.9.0.1 && icmp.resp_to && ip.reassembled.length == 65008' 1 'icmp && icmp.type != 0 && icmp.type != 8' 0

#include "real_peer.h"

using namespace real_peer;

namespace {

constexpr size_t small = 56;
constexpr size_t large = 65000;
constexpr unsigned seed = 3;

u8 message[ICMP_HEADER + large];
u8 received[MOST_IP_HEADER + ICMP_HEADER + large + 1];

// Sends an echo request with `size` bytes of data to the machine; the length of the data that
// its reply carried, or -1 when none came in time.
long ping(int sock, u16 sequence, size_t size, int milliseconds)
{
    size_t length = echo_request(message, 0, sequence, size, seed);
    inet_socket_address to = at(machine_ip, 0);
    REQUIRE_EQ(sys::sendto(sock, message, length, 0, &to, sizeof to), static_cast<long>(length));
    long deadline = ticks() + milliseconds * ticks_per_second / 1000;
    while (readable(sock, static_cast<int>((deadline - ticks()) * 1000 / ticks_per_second))) {
        long got = sys::recv(sock, received, sizeof received, 0);
        size_t header = (received[0] & 0xf) * 4U;
        const u8* reply = received + header;
        if (got < static_cast<long>(header + ICMP_HEADER) || reply[0] != ECHO_REPLY ||
            memcmp(received + 12, machine_ip, 4) != 0 || memcmp(reply + 6, message + 6, 2) != 0)
            continue;
        size_t carried = static_cast<size_t>(got) - header - ICMP_HEADER;
        if (carried == size && !has_pattern(reply + ICMP_HEADER, size, seed))
            return -2;
        return static_cast<long>(carried);
    }
    return -1;
}

} // namespace

TEST_CASE(the_largest_pings_are_answered_whole_both_ways)
{
    bring_up_card();
    descriptor done{open_socket(SOCK_DGRAM, 0, done_port)};
    descriptor sock{open_socket(SOCK_RAW, IPPROTO_ICMP)};
    // The whole reply is one buffer, larger than a socket may queue by default.
    constexpr int room = 2 * large;
    REQUIRE_EQ(write_file("/proc/sys/net/core/rmem_max", "131072\n"), 0);
    REQUIRE_EQ(sys::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
    u16 sequence = 0;
    while (sequence < tries && ping(sock, ++sequence, small, asking_ms) != small) {
    }
    REQUIRE(sequence < tries, "no reply in %d tries", tries);
    CHECK_EQ(ping(sock, ++sequence, large, 5000), static_cast<long>(large));

    char word[8] = {};
    REQUIRE(readable(done, patience_ms), "the machine never said it was done");
    CHECK_EQ(sys::recv(done, word, sizeof word, 0), 4L);
    CHECK_EQ(std::string_view(word), std::string_view("done"));
}
