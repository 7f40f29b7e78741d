// What networking offers kernel code, tried by a module, and the net directory of the sysctl tree.
// @module socket_family network_services

#include "abi/sysctl.h"
#include "runtime/directory.h"
#include "support/harness.h"

#include <string>
#include <string_view>

TEST_CASE_IN_INIT(the_services_hold)
{
    REQUIRE_EQ(load_module("socket_family"), 0);
    clear_kernel_log();
    CHECK_EQ(load_module("network_services"), 0);

    std::string_view log = kernel_log();
    CHECK_CONTAINS(log, "<4>NET: 1 messages suppressed.\n");
    CHECK_CONTAINS(log, "<4>Warning: kfree_skb passed an skb still on a list (from ");
    size_t warnings = 0;
    for (size_t at = 0; (at = log.find("alloc_skb called nonatomically", at)) != log.npos; ++at)
        ++warnings;
    CHECK_EQ(warnings, 4U);
}

TEST_CASE(the_net_directory_has_core)
{
    auto listed = list_directory("/proc/sys/net");
    REQUIRE(listed.has_value());
    std::string names;
    for (const std::string& name : *listed)
        if (name != "." && name != "..")
            names += name + " ";
    // The mirror lists a table's rows newest first: the reverse of core, unix, 802, ethernet, ipv4.
    CHECK_EQ(names, "ipv4 ethernet 802 unix core ");

    CHECK_EQ(file_text("/proc/sys/net/core/wmem_max"), "32767\n");
    CHECK_EQ(file_text("/proc/sys/net/core/optmem_max"), "10240\n");
    CHECK_EQ(file_text("/proc/sys/net/core/netdev_max_backlog"), "300\n");
    CHECK_EQ(file_text("/proc/sys/net/core/message_cost"), "5\n");
    CHECK_EQ(file_text("/proc/sys/net/core/message_burst"), "50\n");
    CHECK_EQ(write_file("/proc/sys/net/core/rmem_default", "1000\n"), 0);
    CHECK_EQ(file_text("/proc/sys/net/core/rmem_default"), "1000\n");

    int name[] = {3, 1, 10}; // net, core, optmem_max
    int value = 0;
    size_t length = sizeof value;
    sysctl_arguments call = {.name = address_of(name),
                             .name_length = 3,
                             .old_value = address_of(&value),
                             .old_length = address_of(&length)};
    CHECK_EQ(sys::sysctl(&call), 0);
    CHECK_EQ(value, 10240);
}
