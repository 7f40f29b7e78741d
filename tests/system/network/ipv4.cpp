// IPv4 tried by a module before sockets can reach it, and the reports that it leaves.
// @module ipv4_paths
// @seconds 60

#include "support/harness.h"

#include <string_view>

TEST_CASE_IN_INIT(ipv4_paths_hold)
{
    clear_kernel_log();
    CHECK_EQ(load_module("ipv4_paths"), 0);
    std::string_view log = kernel_log();
    CHECK_CONTAINS(log, "<6>Oversized packet received from 127.0.0.1\n");

    // Deleted routes stay as zombies, not up, until the tables are next purged; lo's own network
    // is the local table's and does not show.
    constexpr size_t LINE = 128;
    std::string_view route = file_text("/proc/net/route");
    CHECK_EQ(route.size(), 3 * LINE);
    CHECK_EQ(route.substr(0, 6), std::string_view{"Iface\t"});
    constexpr std::string_view narrow =
        "lo\t0000010A\t00000000\t0000\t0\t0\t0\t0000FFFF\t576\t0\t0 ";
    constexpr std::string_view wide =
        "lo\t0000000A\t00000000\t0000\t0\t0\t0\t000000FF\t1500\t0\t0 ";
    CHECK_EQ(route.substr(LINE, narrow.size()), narrow);
    CHECK_EQ(route.substr(2 * LINE, wide.size()), wide);
    CHECK_EQ(route[2 * LINE - 1], '\n');
}
