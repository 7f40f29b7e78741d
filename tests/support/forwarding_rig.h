// Two test network cards with a host beyond each: eth0 on 192.168.1.0/24 with 192.168.1.9
// behind it, eth1 on 192.168.2.0/24, MTU 576, with 192.168.2.9. Both hosts' link addresses are
// set for good, so that nothing waits for ARP. The peer ports play the two hosts.
#pragma once

#include "abi/arp.h"
#include "abi/inet.h"
#include "abi/netdevice.h"
#include "abi/poll.h"
#include "runtime/text.h"
#include "support/harness.h"
#include "support/simulator.h"
#include "support/test_network.h"
#include "support/wire_bytes.h"

#include <string.h>

namespace forwarding_rig {

using namespace test_network;

constexpr u8 card_address[2][address_size] = {{0x02, 0x4f, 0x52, 0, 0, 0x01},
                                              {0x02, 0x4f, 0x52, 0, 0, 0x02}};
constexpr u8 host_address[2][address_size] = {{0x02, 0, 0, 0, 0, 0x09}, {0x02, 0, 0, 0, 0, 0x0a}};
constexpr u8 own_ip[2][4] = {{192, 168, 1, 5}, {192, 168, 2, 5}};
constexpr u8 host_ip[2][4] = {{192, 168, 1, 9}, {192, 168, 2, 9}};
constexpr const char* card_name[2] = {"eth0", "eth1"};
constexpr int narrow_mtu = 576;
constexpr u16 ETH_P_IP = 0x0800;
constexpr size_t IP_HEADER = 20;
constexpr u8 IPPROTO_UDP_NUMBER = 17;
constexpr u16 DONT_FRAGMENT = 0x4000;
constexpr u16 MORE_FRAGMENTS = 0x2000;
constexpr u16 OFFSET_BITS = 0x1fff;
constexpr u8 VERSION_4 = 0x40;
constexpr u16 DATAGRAM_ID = 0x1234;
constexpr u16 SOURCE_PORT = 5000, DESTINATION_PORT = 5001;
constexpr u16 ARP_ETHERNET = 1;
constexpr size_t UDP_HEADER = 8;

inline void interface_request(int sock, unsigned command, const char* device, ifreq& request)
{
    strcpy(request.name, device);
    REQUIRE_EQ(sys::ioctl(sock, command, &request), 0, "%#x on %s", command, device);
}

inline void set_address(int sock, unsigned command, const char* device, const u8* value)
{
    ifreq request = {};
    inet_socket_address inet = {.family = AF_INET, .port = {}, .address = {}, .zero = {}};
    memcpy(&inet.address, value, 4);
    memcpy(&request.address, &inet, sizeof inet);
    interface_request(sock, command, device, request);
}

inline void bring_up(int sock, const char* device)
{
    constexpr unsigned SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914;
    ifreq request = {};
    interface_request(sock, SIOCGIFFLAGS, device, request);
    request.flags |= IFF_UP;
    interface_request(sock, SIOCSIFFLAGS, device, request);
}

// lo as init leaves it, both cards up with their addresses, and both hosts known.
inline void set_up()
{
    constexpr unsigned SIOCSIFADDR = 0x8916, SIOCSIFNETMASK = 0x891c, SIOCSIFMTU = 0x8922;
    constexpr unsigned SIOCSARP = 0x8955;
    constexpr u8 loopback_ip[4] = {127, 0, 0, 1}, mask[4] = {255, 255, 255, 0};
    descriptor sock{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    REQUIRE(sock >= 0);
    set_address(sock, SIOCSIFADDR, "lo", loopback_ip);
    bring_up(sock, "lo");
    REQUIRE_EQ(load_module("net_peer"), 0);
    REQUIRE_EQ(load_module("test_net"), 0);
    for (int card = 0; card < 2; ++card) {
        set_address(sock, SIOCSIFADDR, card_name[card], own_ip[card]);
        set_address(sock, SIOCSIFNETMASK, card_name[card], mask);
        bring_up(sock, card_name[card]);
        arp_request_record known = {};
        known.protocol_address.family = AF_INET;
        memcpy(&known.protocol_address.address, host_ip[card], 4);
        known.hardware_address.family = ARP_ETHERNET;
        memcpy(known.hardware_address.data, host_address[card], address_size);
        known.flags = ATF_PERM | ATF_COM;
        strcpy(known.device, card_name[card]);
        REQUIRE_EQ(sys::ioctl(sock, SIOCSARP, &known), 0);
    }
    ifreq request = {};
    request.value = narrow_mtu;
    interface_request(sock, SIOCSIFMTU, "eth1", request);
}

// The frame of a datagram of `total` bytes from the first host to `destination`: the Ethernet
// header and the IP header but for its checksum, the rest cleared. Gives the IP header.
inline u8* start_datagram(u8* frame, const u8* destination, u16 total, u8 protocol, u8 ttl,
                          size_t header_length = IP_HEADER)
{
    memcpy(frame, card_address[0], address_size);
    memcpy(frame + address_size, host_address[0], address_size);
    put16(frame + 2 * address_size, ETH_P_IP);
    u8* ip = frame + header_size;
    memset(ip, 0, total);
    ip[0] = static_cast<u8>(VERSION_4 | header_length / 4);
    put16(ip + 2, total);
    put16(ip + 4, DATAGRAM_ID);
    ip[8] = ttl;
    ip[9] = protocol;
    memcpy(ip + 12, host_ip[0], 4);
    memcpy(ip + 16, destination, 4);
    return ip;
}

// Completes the header with its checksum.
inline void seal_header(u8* ip)
{
    put16(ip + 10, internet_checksum(ip, (ip[0] & 0xfU) * 4));
}

// A UDP datagram of `total` bytes in a frame from the first host to the second, by way of us.
inline size_t make_datagram(u8* frame, u16 total, u8 ttl, u16 fragment_word = 0)
{
    u8* ip = start_datagram(frame, host_ip[1], total, IPPROTO_UDP_NUMBER, ttl);
    put16(ip + 6, fragment_word);
    seal_header(ip);
    u8* udp = ip + IP_HEADER;
    put16(udp, SOURCE_PORT);
    put16(udp + 2, DESTINATION_PORT);
    put16(udp + 4, static_cast<u16>(total - IP_HEADER));
    for (size_t at = IP_HEADER + UDP_HEADER; at < total; ++at)
        ip[at] = static_cast<u8>(at);
    return header_size + total;
}

// The next IPv4 frame that the host behind `card` was sent, or 0 bytes after the wait.
inline long next_ip_frame(int peer, u8* frame, size_t size, int milliseconds = 200)
{
    for (;;) {
        poll_record waiting{.descriptor = peer, .events = POLLIN, .returned_events = 0};
        if (sys::poll(&waiting, 1, milliseconds) != 1)
            return 0;
        long got = sys::read(peer, frame, size);
        if (got <= 0 || get16(frame + 2 * address_size) == ETH_P_IP)
            return got;
    }
}

// Raises the first card's interrupt this many instructions from now, so that the bottom half takes
// a frame held in the card at that point of what the task is doing.
inline void interrupt_after(unsigned count)
{
    constexpr unsigned CARD_LINE = 18;
    constexpr unsigned INSTRUCTIONS_PER_US = 100;
    char line[64];
    bounded_writer{line}.print("after %u.%02uus irq %u once", count / INSTRUCTIONS_PER_US,
                               count % INSTRUCTIONS_PER_US, CARD_LINE);
    simulator(line);
}

} // namespace forwarding_rig
