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

    // lo went down at the end and took every route through it, zombies too; its own network is
    // the local table's and does not show.
    constexpr size_t LINE = 128;
    std::string_view route = file_text("/proc/net/route");
    CHECK_EQ(route.size(), LINE);
    CHECK_EQ(route.substr(0, 6), std::string_view{"Iface\t"});
    CHECK_EQ(route.back(), '\n');
}
