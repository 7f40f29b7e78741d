// IPv4 on an Ethernet card, tried by a module, and the main table that the card's address fills.
// @net peer
// @module net_peer test_net ipv4_card

#include "support/harness.h"

#include <string_view>

TEST_CASE_IN_INIT(the_card_carries_ipv4)
{
    REQUIRE_EQ(load_module("net_peer"), 0);
    REQUIRE_EQ(load_module("test_net"), 0);
    CHECK_EQ(load_module("ipv4_card"), 0);

    // 192.168.1.0/24 by eth0, up, in the main table; its own and broadcast routes are local.
    constexpr size_t LINE = 128;
    std::string_view route = file_text("/proc/net/route");
    CHECK_EQ(route.size(), 2 * LINE);
    constexpr std::string_view network =
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0 ";
    CHECK_EQ(route.substr(LINE, network.size()), network);
}
