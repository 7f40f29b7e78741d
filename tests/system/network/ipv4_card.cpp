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
    // The deleted 10.4.0.0/16 shows, not up, until the tables are purged.
    constexpr size_t LINE = 128;
    std::string_view route = file_text("/proc/net/route");
    CHECK_EQ(route.size(), 3 * LINE);
    constexpr std::string_view zombie =
        "eth0\t0000040A\t00000000\t0000\t0\t0\t0\t0000FFFF\t0\t0\t0 ";
    CHECK_CONTAINS(route, zombie);
    constexpr std::string_view network =
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0 ";
    CHECK_CONTAINS(route, network);

    // The cached route to the neighbour: by eth0, unreferenced, used once, from our address.
    std::string_view cache = file_text("/proc/net/rt_cache");
    CHECK_EQ(cache.size() % LINE, 0U);
    CHECK_CONTAINS(cache,
                   "eth0\t0901A8C0\t0901A8C0\t       0\t0\t1\t0\t0501A8C0\t1500\t0\t300\t00\t-1"
                   "\t0\t0501A8C0 ");
}
