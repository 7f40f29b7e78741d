// A device's IPv4 state, made when it is first given an address: its own ARP parameters, and the
// all-hosts group when the device is up already.
// @net peer
// @module net_peer test_net

#include "abi/inet.h"
#include "abi/netdevice.h"
#include "support/harness.h"
#include "support/inet_accounting.h"

#include <string.h>

namespace {

constexpr unsigned SIOCGIFFLAGS = 0x8913;
constexpr unsigned SIOCSIFFLAGS = 0x8914;
constexpr unsigned SIOCSIFADDR = 0x8916;
constexpr u32 CARD_ADDRESS = 0xc0a80105; // 192.168.1.5

} // namespace

TEST_CASE_IN_INIT(an_address_on_a_device_that_is_up_brings_its_state)
{
    inet_nothing_left check;
    REQUIRE_EQ(load_module("net_peer"), 0);
    REQUIRE_EQ(load_module("test_net"), 0);
    descriptor sock{static_cast<int>(sys::socket(AF_INET, SOCK_DGRAM, 0))};
    REQUIRE(sock >= 0);
    ifreq request = {};
    strcpy(request.name, "eth0");
    REQUIRE_EQ(sys::ioctl(sock, SIOCGIFFLAGS, &request), 0);
    request.flags |= IFF_UP;
    REQUIRE_EQ(sys::ioctl(sock, SIOCSIFFLAGS, &request), 0);
    CHECK_EQ(sys::open("/proc/sys/net/ipv4/neigh/eth0/ucast_solicit", O_RDONLY), -ENOENT);

    inet_socket_address own = {
        .family = AF_INET, .port = {}, .address = be32::from_host(CARD_ADDRESS), .zero = {}};
    memcpy(&request.address, &own, sizeof own);
    REQUIRE_EQ(sys::ioctl(sock, SIOCSIFADDR, &request), 0);
    CHECK_EQ(file_text("/proc/sys/net/ipv4/neigh/eth0/ucast_solicit"), "3\n");
    CHECK_CONTAINS(file_text("/proc/net/dev_mcast"), "01005e000001");
}
