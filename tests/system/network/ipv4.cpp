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
    CHECK_CONTAINS(log, "dst cache overflow\n");

    // The three routes that the module deleted last linger as zombies, not up, until the tables
    // are next purged; lo's own network is the local table's and does not show.
    constexpr size_t LINE = 128;
    std::string_view route = file_text("/proc/net/route");
    CHECK_EQ(route.size(), 4 * LINE);
    CHECK_EQ(route.substr(0, 6), std::string_view{"Iface\t"});
    for (size_t line = LINE; line + LINE <= route.size(); line += LINE) {
        std::string_view text = route.substr(line, LINE);
        CHECK_EQ(text.substr(0, 7), std::string_view{"lo\t0000"}); // 10.7 to 10.9, raw
        CHECK_CONTAINS(text, "0A\t00000000\t0000\t0\t0\t0\t0000FFFF\t");
        CHECK_EQ(text.back(), '\n');
    }
}
