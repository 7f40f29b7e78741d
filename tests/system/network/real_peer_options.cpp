// IP options between the build machine's ping and the kernel, across the tap: a recorded route and
// timestamps of each kind come back with the kernel's entries, on the way in and on the way out.
// @net tap:orvek0
// @before ip link set orvek0 address 02:00:00:00:00:09
// @before sysctl -qw net.ipv6.conf.orvek0.disable_ipv6=1
// @before ip address add 10.9.0.1/24 dev orvek0
// @during python3 $HERE/real_peer.py options
// @module test_net
// @seconds 120
// @capture network.pcap
// @after $TOP/tools/check-capture network.pcap any 'icmp.type == 0 && ip.src == 10.9.0.2 && ip.opt.type == 7' 3 'icmp.type == 0 && ip.src == 10.9.0.2 && ip.opt.type == 68' 9

#include "real_peer.h"

using namespace real_peer;

TEST_CASE_IN_INIT(the_machines_pings_with_options_are_answered)
{
    bring_up_card();
    descriptor done{open_socket(SOCK_DGRAM, 0, done_port)};
    descriptor hello{open_socket(SOCK_DGRAM, 0)};
    // The machine knows us by our requests for its address, which these datagrams need; the first
    // may be lost while the tap's carrier comes up.
    inet_socket_address closed = at(machine_ip, machine_closed_port);
    char word[8] = {};
    int asked = 0;
    for (; asked < tries * 2 && !readable(done, asking_ms); ++asked)
        sys::sendto(hello, "hi", 2, 0, &closed, sizeof closed);
    REQUIRE(asked < tries * 2, "the machine never said it was done");
    CHECK_EQ(sys::recv(done, word, sizeof word, 0), 4);
    CHECK(memcmp(word, "done", 4) == 0);
}
