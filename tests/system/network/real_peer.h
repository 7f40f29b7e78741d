// The guest's side of the tests in which the build machine's own stack is the peer: the card is
// cabled to the tap device orvek0 in the run's own namespace, where real_peer.py plays the
// machine's programs. Both ends keep to 10.9.0.0/24, which nothing routes anywhere else.
#pragma once

#include "abi/inet.h"
#include "abi/netdevice.h"
#include "abi/poll.h"
#include "support/harness.h"
#include "support/wire_bytes.h"

#include <string.h>

namespace real_peer {

constexpr unsigned SIOCGIFFLAGS = 0x8913;
constexpr unsigned SIOCSIFFLAGS = 0x8914;
constexpr unsigned SIOCSIFADDR = 0x8916;
constexpr unsigned SIOCSIFNETMASK = 0x891c;

constexpr u8 machine_ip[4] = {10, 9, 0, 1};
constexpr u8 guest_ip[4] = {10, 9, 0, 2};
constexpr u8 network_mask[4] = {255, 255, 255, 0};
// The tap's address, which the test sets on the machine's side before booting.
constexpr std::string_view machine_mac = "02:00:00:00:00:09";

// Payloads: the first fills a 1500-byte frame exactly, the others are cut into three fragments,
// the last of an odd length, which the checksum must carry across them.
constexpr size_t sizes[] = {1472, 4000, 2999};
constexpr size_t largest = 4000;
constexpr int rounds = 3;

// Ports, as real_peer.py has them.
constexpr u16 done_port = 7009;
constexpr u16 machine_echo_port = 7000;
constexpr u16 guest_echo_port = 7002;
constexpr u16 machine_closed_port = 7005;

// How long to wait for the machine, which may lose the first frames while the tap's carrier
// comes up, and how often to ask again.
constexpr int patience_ms = 40000;
constexpr int asking_ms = 300;
constexpr int tries = patience_ms / asking_ms;

inline inet_socket_address at(const u8* address, u16 port)
{
    inet_socket_address name = {
        .family = AF_INET, .port = to_be16(port), .address = {}, .zero = {}};
    memcpy(&name.address, address, 4);
    return name;
}

inline void set_address(int sock, unsigned request, const char* device, const u8* address)
{
    ifreq wanted = {};
    strcpy(wanted.name, device);
    inet_socket_address name = at(address, 0);
    memcpy(&wanted.address, &name, sizeof name);
    REQUIRE_EQ(sys::ioctl(sock, request, &wanted), 0, "%s", device);
}

inline void bring_up(int sock, const char* device)
{
    ifreq wanted = {};
    strcpy(wanted.name, device);
    REQUIRE_EQ(sys::ioctl(sock, SIOCGIFFLAGS, &wanted), 0, "%s", device);
    wanted.flags |= IFF_UP;
    REQUIRE_EQ(sys::ioctl(sock, SIOCSIFFLAGS, &wanted), 0, "%s", device);
}

// lo as init leaves it, and eth0 on the tap's network.
inline void bring_up_card()
{
    descriptor sock{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    REQUIRE(sock >= 0, "%d", +sock);
    constexpr u8 loopback_ip[4] = {127, 0, 0, 1};
    set_address(sock, SIOCSIFADDR, "lo", loopback_ip);
    bring_up(sock, "lo");
    REQUIRE_EQ(load_module("test_net"), 0);
    set_address(sock, SIOCSIFADDR, "eth0", guest_ip);
    set_address(sock, SIOCSIFNETMASK, "eth0", network_mask);
    bring_up(sock, "eth0");
}

// A socket of this type, bound to the guest's address and `port` if it is given.
inline int open_socket(int type, int protocol, u16 port = 0)
{
    int sock = static_cast<int>(sys::socket(AF_INET, type, protocol));
    REQUIRE(sock >= 0, "socket: %d", sock);
    if (port) {
        inet_socket_address name = at(guest_ip, port);
        REQUIRE_EQ(sys::bind(sock, &name, sizeof name), 0);
    }
    return sock;
}

inline bool readable(int sock, int milliseconds)
{
    poll_record waiting{.descriptor = sock, .events = POLLIN, .returned_events = 0};
    return sys::poll(&waiting, 1, milliseconds) == 1;
}

// The bytes of a payload, which the far side checks: `seed` tells the guest's from the machine's.
inline u8 pattern(size_t index, unsigned seed)
{
    return static_cast<u8>(index * 7 + seed);
}

inline bool has_pattern(const u8* data, size_t size, unsigned seed)
{
    for (size_t i = 0; i < size; ++i)
        if (data[i] != pattern(i, seed))
            return false;
    return true;
}

constexpr u8 ECHO_REPLY = 0;
constexpr u8 ECHO_REQUEST = 8;
constexpr size_t ICMP_HEADER = 8;
constexpr size_t MOST_IP_HEADER = 60;

// Writes into `message` an echo request with `size` bytes of the pattern as its data, and gives
// its length.
inline size_t echo_request(u8* message, u16 identifier, u16 sequence, size_t size, unsigned seed)
{
    memset(message, 0, ICMP_HEADER);
    message[0] = ECHO_REQUEST;
    put16(message + 4, identifier);
    put16(message + 6, sequence);
    for (size_t i = 0; i < size; ++i)
        message[ICMP_HEADER + i] = pattern(i, seed);
    put16(message + 2, internet_checksum(message, ICMP_HEADER + size));
    return ICMP_HEADER + size;
}
} // namespace real_peer
