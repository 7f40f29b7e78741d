// Unloading a card's driver while the card is in use: its addresses, routes, groups, neighbours
// and parameters go with it, sockets bound to it stay usable to close, and the card comes back
// when the driver is loaded again.
// @net peer
// @module net_peer test_net
// @seconds 120

#include "abi/arp.h"
#include "abi/inet.h"
#include "abi/netdevice.h"
#include "runtime/text.h"
#include "support/harness.h"
#include "support/inet_accounting.h"

#include <string.h>
#include <string>

namespace {

constexpr unsigned SIOCSARP = 0x8955;
constexpr int IP_ADD_MEMBERSHIP = 35;
constexpr u32 CARD_ADDRESS = 0xc0a80105; // 192.168.1.5
constexpr u32 NEIGHBOUR = 0xc0a80109;    // 192.168.1.9
constexpr u32 PROXIED = 0xc0a80120;      // 192.168.1.32
constexpr u32 GROUP = 0xe0000105;        // 224.0.1.5
constexpr u16 PORT = 6100;
constexpr u8 NEIGHBOUR_LINK[6] = {2, 0, 0, 0, 0, 9};
constexpr u16 ETHERNET_HARDWARE = 1;
constexpr const char* ROUTE_FLUSH = "/proc/sys/net/ipv4/route/flush";

inet_socket_address address(u32 host, u16 port)
{
    return {.family = AF_INET, .port = to_be16(port), .address = be32::from_host(host), .zero = {}};
}

// Objects in use in every slab cache, one line each, as "name count"; but for those of the files
// that the programs run here bring into the caches.
std::string slab_use()
{
    std::string_view text = file_text("/proc/slabinfo");
    take_until(text, '\n'); // the version line
    std::string use;
    while (!text.empty()) {
        std::string_view line = take_until(text, '\n');
        std::string_view name = word_at(line, 0);
        if (name == "buffer_head" || name == "dentry_cache" || name == "filp")
            continue;
        use.append(name).append(" ").append(word_at(line, 1)).append("\n");
    }
    return use;
}

// The lines of a report that name the device.
std::string lines_naming(const char* path, std::string_view device)
{
    std::string_view text = file_text(path);
    std::string found;
    while (!text.empty()) {
        std::string_view line = take_until(text, '\n');
        if (line.find(device) != std::string_view::npos)
            found.append(line).append("\n");
    }
    return found;
}

void configure_card()
{
    REQUIRE_EQ(
        run_program({"/sbin/ifconfig", "eth0", "192.168.1.5", "netmask", "255.255.255.0", "up"}),
        0);
    REQUIRE_EQ(run_program({"/sbin/route", "add", "-net", "10.1.0.0", "netmask", "255.255.0.0",
                            "gw", "192.168.1.9"}),
               0);
}

void add_neighbours(int sock)
{
    for (auto [host, flags] : {std::pair{NEIGHBOUR, ATF_PERM}, std::pair{PROXIED, ATF_PUBL}}) {
        arp_request_record record = {};
        record.protocol_address = address(host, 0);
        record.hardware_address.family = ETHERNET_HARDWARE;
        memcpy(record.hardware_address.data, NEIGHBOUR_LINK, sizeof NEIGHBOUR_LINK);
        record.flags = flags;
        strcpy(record.device, "eth0");
        REQUIRE_EQ(sys::ioctl(sock, SIOCSARP, &record), 0, "%#x", host);
    }
}

// Loads the driver, puts the card to use in every way, and unloads it under its users.
void use_the_card_and_unload_it()
{
    inet_nothing_left check;
    std::string groups_before{file_text("/proc/net/dev_mcast")};
    REQUIRE_EQ(load_module("test_net"), 0);
    configure_card();
    descriptor bound{static_cast<int>(sys::socket(AF_INET, SOCK_DGRAM, 0))};
    descriptor connected{static_cast<int>(sys::socket(AF_INET, SOCK_DGRAM, 0))};
    descriptor listener{static_cast<int>(sys::socket(AF_INET, SOCK_STREAM, 0))};
    REQUIRE(bound >= 0 && connected >= 0 && listener >= 0);
    add_neighbours(bound);

    inet_socket_address own = address(CARD_ADDRESS, PORT);
    REQUIRE_EQ(sys::bind(bound, &own, sizeof own), 0);
    REQUIRE_EQ(sys::bind(listener, &own, sizeof own), 0);
    REQUIRE_EQ(sys::listen(listener, 1), 0);
    multicast_request join = {.group = be32::from_host(GROUP),
                              .interface_address = be32::from_host(CARD_ADDRESS),
                              .interface_index = 0};
    REQUIRE_EQ(sys::setsockopt(bound, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
    inet_socket_address peer = address(NEIGHBOUR, PORT);
    REQUIRE_EQ(sys::connect(connected, &peer, sizeof peer), 0);
    REQUIRE_EQ(sys::send(connected, "before", 6, 0), 6);

    CHECK_CONTAINS(lines_naming("/proc/net/route", "eth0"), "0000010A");
    CHECK_CONTAINS(lines_naming("/proc/net/arp", "eth0"), "192.168.1.9");
    CHECK_CONTAINS(lines_naming("/proc/net/dev_mcast", "eth0"), "01005e000105");
    CHECK_CONTAINS(lines_naming("/proc/net/rt_cache", "eth0"), "eth0");
    REQUIRE_EQ(unload_module("test_net"), 0);

    for (const char* report : {"/proc/net/dev", "/proc/net/route", "/proc/net/arp",
                               "/proc/net/dev_mcast", "/proc/net/rt_cache"})
        CHECK_EQ(lines_naming(report, "eth0"), "", "%s", report);
    for (const char* directory : {"/proc/sys/net/ipv4/conf/eth0", "/proc/sys/net/ipv4/neigh/eth0"})
        CHECK_EQ(sys::open(directory, O_RDONLY), -ENOENT, "%s", directory);
    CHECK_EQ(file_text("/proc/net/dev_mcast"), groups_before);
    // The address is gone: the sockets keep their names, but a source that is no longer ours
    // routes nowhere, and nobody may take the address.
    CHECK_EQ(sys::send(connected, "after", 5, 0), -EINVAL);
    inet_socket_address again = address(CARD_ADDRESS, PORT + 1);
    descriptor late{static_cast<int>(sys::socket(AF_INET, SOCK_DGRAM, 0))};
    CHECK_EQ(sys::bind(late, &again, sizeof again), -EADDRNOTAVAIL);
}

} // namespace

TEST_CASE_IN_INIT(a_card_unloaded_in_use_leaves_nothing_behind_and_comes_back)
{
    REQUIRE_EQ(load_module("net_peer"), 0);
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    REQUIRE_EQ(run_program({"/sbin/route"}), 0); // its program file is cached from now on

    // The forwarding table's zones of the card's prefixes stay once made; all else goes.
    use_the_card_and_unload_it();
    write_file(ROUTE_FLUSH, "0\n");
    std::string slabs_after_first = slab_use();
    use_the_card_and_unload_it();
    write_file(ROUTE_FLUSH, "0\n");
    CHECK_EQ(slab_use(), slabs_after_first);
}
