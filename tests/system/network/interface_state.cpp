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
constexpr unsigned SIOCGIFADDR = 0x8915;
constexpr unsigned SIOCGIFDSTADDR = 0x8917;
constexpr unsigned SIOCSIFDSTADDR = 0x8918;
constexpr unsigned SIOCGIFBRDADDR = 0x8919;
constexpr unsigned SIOCSIFBRDADDR = 0x891a;
constexpr unsigned SIOCGIFNETMASK = 0x891b;
constexpr u32 CARD_ADDRESS = 0xc0a80105; // 192.168.1.5

// A request that carries an address for the named device.
ifreq address_request(const char* device, u32 address = 0, u16 family = AF_INET)
{
    ifreq request = {};
    strcpy(request.name, device);
    inet_socket_address given = {
        .family = family, .port = {}, .address = be32::from_host(address), .zero = {}};
    memcpy(&request.address, &given, sizeof given);
    return request;
}

long set_address(int sock, unsigned number, const char* device, u32 address, u16 family = AF_INET)
{
    ifreq request = address_request(device, address, family);
    return sys::ioctl(sock, number, &request);
}

// The address the device answers with, or the error.
s64 address_of(int sock, unsigned number, const char* device)
{
    ifreq request = address_request(device);
    if (long error = sys::ioctl(sock, number, &request))
        return error;
    inet_socket_address answer;
    memcpy(&answer, &request.address, sizeof answer);
    return s64{answer.address.host()};
}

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

// The peer starts as the address itself and the broadcast address from its class; both can be
// changed, the peer only to an address of a class.
TEST_CASE(the_peer_and_broadcast_addresses_are_set_and_read)
{
    descriptor sock{static_cast<int>(sys::socket(AF_INET, SOCK_DGRAM, 0))};
    REQUIRE(sock >= 0);
    CHECK_EQ(address_of(sock, SIOCGIFDSTADDR, "eth0"), s64{CARD_ADDRESS});
    CHECK_EQ(address_of(sock, SIOCGIFBRDADDR, "eth0"), s64{0xc0a801ff});

    const struct {
        unsigned set, get;
        const char* device;
        u32 address;
        u16 family;
        long result;
        u32 read_back;
    } rows[] = {
        {SIOCSIFBRDADDR, SIOCGIFBRDADDR, "eth0", 0xc0a8017f, AF_INET, 0, 0xc0a8017f},
        {SIOCSIFBRDADDR, SIOCGIFBRDADDR, "eth0", 0xc0a8017f, AF_INET, 0, 0xc0a8017f},
        {SIOCSIFBRDADDR, SIOCGIFBRDADDR, "eth0", 0xc0a801ff, AF_UNIX, -EINVAL, 0xc0a8017f},
        {SIOCSIFDSTADDR, SIOCGIFDSTADDR, "eth0", 0xf0000001, AF_INET, -EINVAL, CARD_ADDRESS},
        {SIOCSIFDSTADDR, SIOCGIFDSTADDR, "eth0", 0xc0a80109, AF_INET, 0, 0xc0a80109},
        {SIOCSIFDSTADDR, SIOCGIFDSTADDR, "eth0", 0xc0a80109, AF_INET, 0, 0xc0a80109},
        {SIOCSIFBRDADDR, SIOCGIFBRDADDR, "eth0:1", 0xc0a801ff, AF_INET, -EADDRNOTAVAIL, 0},
    };
    for (const auto& row : rows) {
        CHECK_EQ(set_address(sock, row.set, row.device, row.address, row.family), row.result,
                 "%#x of %s to %#x", row.set, row.device, row.address);
        s64 now = address_of(sock, row.get, row.device);
        CHECK_EQ(now, row.result == -EADDRNOTAVAIL ? s64{-EADDRNOTAVAIL} : s64{row.read_back},
                 "%#x of %s", row.get, row.device);
    }
    // The local address and its mask stay as they were.
    CHECK_EQ(address_of(sock, SIOCGIFADDR, "eth0"), s64{CARD_ADDRESS});
    CHECK_EQ(address_of(sock, SIOCGIFNETMASK, "eth0"), s64{0xffffff00});
}
