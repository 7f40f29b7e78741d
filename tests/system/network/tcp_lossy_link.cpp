// TCP sending to the build machine's own stack over a link that loses chosen frames. The machine
// reports what it holds with SACK blocks (and timestamps), and only the lost segments go again,
// at once and not on the retransmission timer. Its side is tcp_lossy_peer.py, which checks the
// data; tshark then counts the guest's resends in the capture.
// @net tap:orvek0
// @before ip address add 10.9.0.1/24 dev orvek0
// @during python3 $HERE/tcp_lossy_peer.py
// @module test_net
// @capture network.pcap
// @after $TOP/tools/check-capture network.pcap any "tcp.analysis.retransmission && ip.src == 10.9.0.2" 3 "tcp.analysis.fast_retransmission && ip.src == 10.9.0.2" 3
// @seconds 120

#include "machine_peer.h"
#include "support/net_reports.h"
#include "support/simulator.h"

#include <string.h>

using namespace machine_peer;

namespace {

constexpr u16 PORT = 41010;
constexpr size_t TOTAL = 256 * 1024;

u8 pattern(size_t at)
{
    return static_cast<u8>((at * 7 + 1 + at / 251) & 0xff);
}

u8 chunk[TOTAL];

// Sends TOTAL bytes with the frames that the line names lost on the way; what the machine says it
// received.
long send_with_losses(const char* const (&losses)[2])
{
    int connection = connect_when_listening(PORT);
    for (size_t i = 0; i < TOTAL; ++i)
        chunk[i] = pattern(i);
    for (const char* loss : losses)
        if (loss)
            simulator(loss);
    size_t sent = 0;
    while (sent < TOTAL) {
        long n = sys::write(connection, chunk + sent, TOTAL - sent);
        REQUIRE(n > 0, "write: %ld after %zu", n, sent);
        sent += static_cast<size_t>(n);
    }
    REQUIRE_EQ(sys::shutdown(connection, SHUT_WR), 0);
    char answer[16] = {};
    long length = 0;
    for (long n; (n = sys::read(connection, answer + length, sizeof answer - 1 - length)) > 0;)
        length += n;
    sys::close(connection);
    return number_after(std::string_view(answer, static_cast<size_t>(length)), "");
}

} // namespace

TEST_CASE_IN_INIT(the_card_comes_up)
{
    REQUIRE_EQ(load_module("test_net"), 0);
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    REQUIRE_EQ(
        run_program({"/sbin/ifconfig", "eth0", "10.9.0.2", "netmask", "255.255.255.0", "up"}), 0);
}

// One lost segment, and then two lost far apart, with segments that arrived between: each hole
// is resent once, and nothing the machine reported holding.
TEST_CASE(the_holes_that_sack_blocks_show_are_resent_and_nothing_else)
{
    struct transfer {
        const char* losses[2];
        long resends;
    };
    constexpr transfer transfers[] = {
        {{"net 0 lose 20", nullptr}, 1},
        {{"net 0 lose 40", "net 0 lose 60"}, 2},
    };
    simulator("count tcp_resend_unsacked");
    for (const transfer& each : transfers) {
        long before = snmp_figure("Tcp", "RetransSegs");
        long sack_passes = simulator("get calls.tcp_resend_unsacked");
        CHECK_EQ(send_with_losses(each.losses), static_cast<long>(TOTAL), "%s", each.losses[0]);
        CHECK_EQ(snmp_figure("Tcp", "RetransSegs") - before, each.resends, "%s", each.losses[0]);
        CHECK(simulator("get calls.tcp_resend_unsacked") > sack_passes,
              "%s: no resend was driven by SACK", each.losses[0]);
    }
}
