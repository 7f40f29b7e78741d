// Datagrams with IP options from the host behind the first card: source routes followed through
// us to the second card's network or refused, a source route reversed in our echo reply, and full
// timestamp options counted or refused.
// @net peer
// @net peer
// @module net_peer test_net
// @capture network.pcap
// @after $TOP/tools/check-capture network.pcap any

#include "support/forwarding_rig.h"
#include "support/inet_accounting.h"

#include <string>

using namespace forwarding_rig;

namespace {

constexpr u8 LOOSE_ROUTE = 131, STRICT_ROUTE = 137, TIMESTAMP = 68, END_OF_OPTIONS = 0;
constexpr u8 TIMES_ONLY = 0;
constexpr u8 IPPROTO_ICMP_NUMBER = 1;
constexpr u8 ICMP_ECHO_REPLY = 0, ICMP_ECHO_REQUEST = 8;
constexpr u8 ICMP_DEST_UNREACHABLE = 3, SOURCE_ROUTE_FAILED = 5;
constexpr u8 ICMP_PARAMETER_PROBLEM = 12;
constexpr size_t OPTION_ROOM = 8; // one option of 7 or 8 bytes, padded
constexpr size_t FRAME_ROOM = 1600;
constexpr u16 PAYLOAD = 16;
constexpr u16 QUIET_PORT = 40000; // that no dissector of the capture claims
constexpr u8 TTL = 64;
constexpr u8 FIRST_OPTION = IP_HEADER;
constexpr u8 ROUTE_POINTER_FIRST = 4;
constexpr u8 TIMESTAMP_POINTER_FIRST = 5;
constexpr u8 OVERFLOW_SHIFT = 4;
constexpr u8 MOST_OVERFLOWS = 15;
constexpr u8 beyond_gateway[4] = {10, 5, 0, 1}; // reached through the second host
constexpr u8 earlier_hop[4] = {192, 168, 1, 77};
constexpr const char* ACCEPT_ALL = "/proc/sys/net/ipv4/conf/all/accept_source_route";

// An option of one address: a source route whose pointer is given.
std::string route_option(u8 kind, u8 pointer, const u8* address)
{
    std::string option = {static_cast<char>(kind), 7, static_cast<char>(pointer)};
    option.append(reinterpret_cast<const char*>(address), 4);
    return option;
}

// A timestamp option of one slot, already used, with this many overflows.
std::string full_timestamp(u8 overflows)
{
    return {static_cast<char>(TIMESTAMP),
            8,
            TIMESTAMP_POINTER_FIRST + 4,
            static_cast<char>(overflows << OVERFLOW_SHIFT | TIMES_ONLY),
            1,
            2,
            3,
            4};
}

// A frame from the first host to `destination`: UDP, or an echo request when `echo` is set.
size_t make_frame(u8* frame, const u8* destination, std::string option, bool echo = false)
{
    option.resize(OPTION_ROOM, static_cast<char>(END_OF_OPTIONS));
    size_t header = IP_HEADER + OPTION_ROOM;
    u16 total = static_cast<u16>(header + PAYLOAD);
    u8* ip = start_datagram(frame, destination, total,
                            echo ? IPPROTO_ICMP_NUMBER : IPPROTO_UDP_NUMBER, TTL, header);
    memcpy(ip + IP_HEADER, option.data(), OPTION_ROOM);
    seal_header(ip);
    u8* payload = ip + header;
    if (echo) {
        payload[0] = ICMP_ECHO_REQUEST;
        put16(payload + 2, internet_checksum(payload, PAYLOAD));
    } else {
        put16(payload, QUIET_PORT);
        put16(payload + 2, QUIET_PORT + 1);
        put16(payload + 4, PAYLOAD);
    }
    return header_size + total;
}

struct hosts {
    descriptor first{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    descriptor second{open_misc_device(peer_names[1], O_RDWR | O_NONBLOCK)};
    u8 frame[FRAME_ROOM];

    hosts()
    {
        REQUIRE(first >= 0 && second >= 0);
        while (next_ip_frame(first, frame, sizeof frame, 0) > 0 ||
               next_ip_frame(second, frame, sizeof frame, 0) > 0) {
        }
    }

    void send(const u8* destination, const std::string& option, bool echo = false)
    {
        size_t length = make_frame(frame, destination, option, echo);
        REQUIRE_EQ(sys::write(first, frame, length), static_cast<long>(length));
    }

    // The IP header of the next frame the host was sent, or null.
    const u8* next_datagram(int peer)
    {
        return next_ip_frame(peer, frame, sizeof frame) > 0 ? frame + header_size : nullptr;
    }
};

void set_switch(const char* path, bool on)
{
    REQUIRE_EQ(write_file(path, on ? "1\n" : "0\n"), 0, "%s", path);
}

} // namespace

TEST_CASE_IN_INIT(setting_up)
{
    set_up();
    REQUIRE_EQ(run_program({"/sbin/route", "add", "-net", "10.5.0.0", "netmask", "255.255.0.0",
                            "gw", "192.168.2.9"}),
               0);
    // The earlier hop of the reversed route is the first host under another address.
    descriptor sock{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    arp_request_record known = {};
    known.protocol_address.family = AF_INET;
    memcpy(&known.protocol_address.address, earlier_hop, 4);
    known.hardware_address.family = ARP_ETHERNET;
    memcpy(known.hardware_address.data, host_address[0], address_size);
    known.flags = ATF_PERM | ATF_COM;
    strcpy(known.device, card_name[0]);
    REQUIRE_EQ(sys::ioctl(sock, 0x8955, &known), 0);
    set_switch("/proc/sys/net/ipv4/ip_forward", true);
    // Source routes are followed only where every device and the device itself allow it.
    set_switch(ACCEPT_ALL, true);
    // Errors toward a host are paced from start-up on: a second gives the first one room.
    sleep_ms(1000);
}

// Addressed to us with a route on to the next hop: it leaves the second card for that hop, and
// the slot it used names our address there. A strict route may only name a neighbour.
TEST_CASE_IN_INIT(a_source_route_through_us_is_followed_when_it_may_be)
{
    inet_nothing_left check;
    struct {
        u8 kind;
        const u8* next_hop;
        const u8* link_destination; // of the forwarded frame; null when refused
    } const cases[] = {
        {LOOSE_ROUTE, host_ip[1], host_address[1]},
        {STRICT_ROUTE, host_ip[1], host_address[1]},
        {LOOSE_ROUTE, beyond_gateway, host_address[1]},
        {STRICT_ROUTE, beyond_gateway, nullptr},
    };
    for (const auto& each : cases) {
        hosts peers;
        peers.send(own_ip[0], route_option(each.kind, ROUTE_POINTER_FIRST, each.next_hop));
        const u8* ip = peers.next_datagram(peers.second);
        if (!each.link_destination) {
            CHECK(!ip, "a strict route past a gateway goes nowhere");
            const u8* error = peers.next_datagram(peers.first);
            REQUIRE(error, "the sender hears");
            const u8* icmp = error + (error[0] & 0xf) * 4;
            CHECK_EQ(icmp[0], ICMP_DEST_UNREACHABLE);
            CHECK_EQ(icmp[1], SOURCE_ROUTE_FAILED);
            continue;
        }
        REQUIRE(ip, "kind %u", each.kind);
        CHECK(memcmp(peers.frame, each.link_destination, address_size) == 0);
        CHECK(memcmp(ip + 16, each.next_hop, 4) == 0, "the next hop is the destination");
        CHECK_EQ(ip[8], TTL - 1);
        const u8* option = ip + FIRST_OPTION;
        CHECK_EQ(option[0], each.kind);
        CHECK_EQ(option[2], ROUTE_POINTER_FIRST + 4, "the slot is used");
        CHECK(memcmp(option + 3, own_ip[1], 4) == 0, "and records where it left us");
        CHECK_EQ(ones_complement_sum(ip, IP_HEADER + OPTION_ROOM), 0xffff, "header checksum");
    }
}

TEST_CASE_IN_INIT(source_routes_are_refused_when_they_are_not_ours_to_follow)
{
    inet_nothing_left check;
    hosts peers;
    // A strict route that passes us without naming us.
    peers.send(host_ip[1], route_option(STRICT_ROUTE, ROUTE_POINTER_FIRST, beyond_gateway));
    CHECK(!peers.next_datagram(peers.second));
    const u8* error = peers.next_datagram(peers.first);
    REQUIRE(error);
    const u8* icmp = error + (error[0] & 0xf) * 4;
    CHECK_EQ(icmp[0], ICMP_PARAMETER_PROBLEM);
    CHECK_EQ(icmp[4], 16, "the pointer");

    // With source routing switched off, a route through us is dropped without a word.
    set_switch(ACCEPT_ALL, false);
    peers.send(own_ip[0], route_option(LOOSE_ROUTE, ROUTE_POINTER_FIRST, host_ip[1]));
    CHECK(!peers.next_datagram(peers.second));
    CHECK(!peers.next_datagram(peers.first));
    set_switch(ACCEPT_ALL, true);
}

// An echo request that came by way of an earlier hop goes back the same way: to that hop first,
// with the route's last slot naming its sender.
TEST_CASE_IN_INIT(an_echo_reply_takes_the_source_route_back)
{
    inet_nothing_left check;
    hosts peers;
    peers.send(own_ip[0], route_option(LOOSE_ROUTE, ROUTE_POINTER_FIRST + 4, earlier_hop), true);
    const u8* ip = peers.next_datagram(peers.first);
    REQUIRE(ip);
    CHECK(memcmp(ip + 16, earlier_hop, 4) == 0, "to the earlier hop");
    const u8* option = ip + FIRST_OPTION;
    CHECK_EQ(option[0], LOOSE_ROUTE);
    CHECK_EQ(option[1], 7);
    CHECK_EQ(option[2], ROUTE_POINTER_FIRST);
    CHECK(memcmp(option + 3, host_ip[0], 4) == 0, "and then to the sender");
    const u8* icmp = ip + (ip[0] & 0xf) * 4;
    CHECK_EQ(icmp[0], ICMP_ECHO_REPLY);
}

// A full timestamp option counts its overflow, in the reply too, until the count is full.
TEST_CASE_IN_INIT(a_full_timestamp_option_counts_overflows_up_to_fifteen)
{
    inet_nothing_left check;
    hosts peers;
    peers.send(own_ip[0], full_timestamp(0), true);
    const u8* ip = peers.next_datagram(peers.first);
    REQUIRE(ip);
    const u8* icmp = ip + (ip[0] & 0xf) * 4;
    CHECK_EQ(icmp[0], ICMP_ECHO_REPLY);
    const u8* option = ip + FIRST_OPTION;
    CHECK_EQ(option[0], TIMESTAMP);
    CHECK_EQ(option[3] >> OVERFLOW_SHIFT, 1);
    CHECK_EQ(option[2], TIMESTAMP_POINTER_FIRST + 4, "nothing more is stamped");

    peers.send(own_ip[0], full_timestamp(MOST_OVERFLOWS), true);
    ip = peers.next_datagram(peers.first);
    REQUIRE(ip);
    icmp = ip + (ip[0] & 0xf) * 4;
    CHECK_EQ(icmp[0], ICMP_PARAMETER_PROBLEM);
    CHECK_EQ(icmp[4], FIRST_OPTION + 3, "the pointer names the count's byte");
}
