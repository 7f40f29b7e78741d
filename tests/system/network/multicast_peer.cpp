// Multicast datagrams from a host beyond the test network's first card, to groups that sockets of
// ours have joined on it.
// @net peer
// @module net_peer test_net

#include "abi/inet.h"
#include "abi/netdevice.h"
#include "abi/socket.h"
#include "support/harness.h"
#include "support/inet_accounting.h"
#include "support/test_network.h"

#include <string.h>

using namespace test_network;

namespace {

// Follows multicast traffic in both directions between a simulated host on eth0's cable and two
// member sockets. bring_up_card loads the modules and configures lo and eth0; after that,
// hand-built frames written to the peer port play the remote host, and reads from that port show
// what the card sent. The single case moves from no members to two and back to none, so each stage
// depends on the memberships left by the one before.
constexpr unsigned SIOCSIFFLAGS = 0x8914;
constexpr unsigned SIOCGIFFLAGS = 0x8913;
constexpr unsigned SIOCSIFADDR = 0x8916;
constexpr unsigned SIOCSIFNETMASK = 0x891c;
constexpr int IP_MULTICAST_IF = 32;
constexpr int IP_ADD_MEMBERSHIP = 35;
constexpr int IP_DROP_MEMBERSHIP = 36;
constexpr u8 peer_address[address_size] = {0x02, 0, 0, 0, 0, 0x09};
constexpr u8 our_ip[4] = {192, 168, 1, 5};
constexpr u8 peer_ip[4] = {192, 168, 1, 9};
constexpr u32 GROUP = 0xe0000105; // 224.0.1.5
constexpr u16 GROUP_PORT = 6100;
constexpr u16 PEER_PORT = 6200;
constexpr size_t IP_HEADER = 20;
constexpr size_t UDP_HEADER = 8;
constexpr u16 ETH_P_IP = 0x0800;

// Stores a value in network order: 0x0800 becomes 08 then 00.
void put16(u8* at, u16 value)
{
    at[0] = static_cast<u8>(value >> 8);
    at[1] = static_cast<u8>(value);
}

// The Internet checksum: 16-bit words are added, the carries folded back in and the result
// inverted. The checksum field must still be zero when this runs, and the length must be even,
// since an odd last byte would be left out. For the "early" datagram the sum is 0x2362b, which
// folds to 0x362d and gives 0xc9d2.
u16 header_checksum(const u8* data, size_t length)
{
    u32 sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<u32>(data[i] << 8 | data[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(~sum);
}

// A UDP datagram from the peer to the group, in its frame; UDP's checksum is left out (0).
size_t make_group_datagram(u8* frame, u32 group, const char* text)
{
    // The frame needs room for the headers and the text. The text's closing null is not sent, so
    // "early" has 5 bytes of data.
    size_t data = strlen(text);
    memset(frame, 0, header_size + IP_HEADER + UDP_HEADER + data);
    const u8 group_mac[address_size] = {0x01,
                                        0x00,
                                        0x5e,
                                        static_cast<u8>((group >> 16) & 0x7f),
                                        static_cast<u8>(group >> 8),
                                        static_cast<u8>(group)};
    memcpy(frame, group_mac, address_size);
    memcpy(frame + address_size, peer_address, address_size);
    put16(frame + 2 * address_size, ETH_P_IP);
    u8* ip = frame + header_size;
    // Version 4 and a header of five 32-bit words, the 20 bytes of IP_HEADER.
    ip[0] = 0x45;
    put16(ip + 2, static_cast<u16>(IP_HEADER + UDP_HEADER + data));
    put16(ip + 4, 0x4d43);
    // One hop is enough, as the receiver is on the same cable.
    ip[8] = 1;
    ip[9] = IPPROTO_UDP;
    memcpy(ip + 12, peer_ip, 4);
    put16(ip + 16, static_cast<u16>(group >> 16));
    put16(ip + 18, static_cast<u16>(group));
    // Computed after the other header fields are in place, while its own field is still zero from
    // the memset.
    put16(ip + 10, header_checksum(ip, IP_HEADER));
    u8* udp = ip + IP_HEADER;
    put16(udp, PEER_PORT);
    put16(udp + 2, GROUP_PORT);
    // UDP's length counts its own header: 20 for the 12 bytes of "to the group".
    put16(udp + 4, static_cast<u16>(UDP_HEADER + data));
    memcpy(udp + UDP_HEADER, text, data);
    return header_size + IP_HEADER + UDP_HEADER + data;
}

// The request number decides whether the four bytes, given in network order, become the device's
// address or its netmask, as both calls take the same record.
void set_address(int sock, unsigned request, const u8* address, const char* device)
{
    ifreq wanted = {};
    strcpy(wanted.name, device);
    inet_socket_address inet = {.family = AF_INET, .port = {}, .address = {}, .zero = {}};
    memcpy(&inet.address, address, 4);
    memcpy(&wanted.address, &inet, sizeof inet);
    REQUIRE_EQ(sys::ioctl(sock, request, &wanted), 0);
}

// Reads the flags and writes them back with IFF_UP added, so the device's other flags survive.
void bring_up(int sock, const char* device)
{
    ifreq wanted = {};
    strcpy(wanted.name, device);
    REQUIRE_EQ(sys::ioctl(sock, SIOCGIFFLAGS, &wanted), 0);
    wanted.flags |= IFF_UP;
    REQUIRE_EQ(sys::ioctl(sock, SIOCSIFFLAGS, &wanted), 0);
}

// Order matters: the modules must be loaded before eth0 can be given an address, and the card
// comes up once its address and mask are set.
void bring_up_card(int sock)
{
    constexpr u8 loopback_ip[4] = {127, 0, 0, 1};
    set_address(sock, SIOCSIFADDR, loopback_ip, "lo");
    bring_up(sock, "lo");
    REQUIRE_EQ(load_module("net_peer"), 0);
    REQUIRE_EQ(load_module("test_net"), 0);
    set_address(sock, SIOCSIFADDR, our_ip, "eth0");
    constexpr u8 mask[4] = {255, 255, 255, 0};
    set_address(sock, SIOCSIFNETMASK, mask, "eth0");
    bring_up(sock, "eth0");
}

// A UDP socket on the group's port, shared with the other members.
int member_socket()
{
    int descriptor = static_cast<int>(sys::socket(AF_INET, SOCK_DGRAM, 0));
    REQUIRE(descriptor >= 0);
    int on = 1;
    // Must come before the bind: without it the second member could not take a port that the first
    // already holds.
    REQUIRE_EQ(sys::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    inet_socket_address name = {
        .family = AF_INET, .port = to_be16(GROUP_PORT), .address = {}, .zero = {}};
    REQUIRE_EQ(sys::bind(descriptor, &name, sizeof name), 0);
    return descriptor;
}

long membership(int descriptor, int name, u32 group)
{
    multicast_request request = {
        .group = be32::from_host(group), .interface_address = {}, .interface_index = 0};
    memcpy(&request.interface_address, our_ip, 4);
    return sys::setsockopt(descriptor, IPPROTO_IP, name, &request, sizeof request);
}

// Waits a little for the datagram, then reads it without blocking.
long read_datagram(int descriptor, char* text, size_t size)
{
    // A timeout needs no handling here: the recv that follows then returns -EAGAIN, which is how
    // the case recognises that nothing came.
    poll_record waiting{.descriptor = descriptor, .events = POLLIN, .returned_events = 0};
    sys::poll(&waiting, 1, 200);
    return sys::recv(descriptor, text, size, MSG_DONTWAIT);
}

} // namespace

TEST_CASE_IN_INIT(two_members_of_a_group_both_receive_what_the_peer_sends_it)
{
    inet_nothing_left check;
    long control = sys::socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(control >= 0);
    bring_up_card(static_cast<int>(control));
    descriptor peer{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    REQUIRE(peer >= 0);

    int first = member_socket();
    int second = member_socket();
    u8 frame[256];
    char text[32];

    // Nobody has joined yet: the datagram is not taken in.
    size_t length = make_group_datagram(frame, GROUP, "early");
    REQUIRE_EQ(sys::write(peer, frame, length), static_cast<long>(length));
    CHECK_EQ(read_datagram(first, text, sizeof text), -EAGAIN);

    CHECK_EQ(membership(first, IP_ADD_MEMBERSHIP, GROUP), 0);
    CHECK_EQ(membership(second, IP_ADD_MEMBERSHIP, GROUP), 0);
    length = make_group_datagram(frame, GROUP, "to the group");
    // Both queues are emptied in each round, so a lost or doubled copy in one round shows up as a
    // wrong result.
    for (int round = 0; round < 2; ++round) {
        REQUIRE_EQ(sys::write(peer, frame, length), static_cast<long>(length));
        for (int member : {first, second}) {
            memset(text, 0, sizeof text);
            CHECK_EQ(read_datagram(member, text, sizeof text), 12, "round %d", round);
            CHECK_EQ(memcmp(text, "to the group", 12), 0, "round %d", round);
        }
    }

    // What a member sends to the group leaves by the card and comes back to both members.
    be32 interface_address;
    // our_ip is already in network order, so its bytes are copied without conversion.
    memcpy(&interface_address, our_ip, 4);
    REQUIRE_EQ(sys::setsockopt(first, IPPROTO_IP, IP_MULTICAST_IF, &interface_address,
                               sizeof interface_address),
               0);
    inet_socket_address to = {.family = AF_INET,
                              .port = to_be16(GROUP_PORT),
                              .address = be32::from_host(GROUP),
                              .zero = {}};
    // Empties the port of frames sent so far, such as those for the joins. Otherwise the poll
    // below could report an old frame instead of the datagram.
    while (sys::read(peer, frame, sizeof frame) > 0) {
    }
    REQUIRE_EQ(sys::sendto(first, "from us", 7, 0, &to, sizeof to), 7);
    poll_record waiting{.descriptor = peer, .events = POLLIN, .returned_events = 0};
    CHECK_EQ(sys::poll(&waiting, 1, 200), 1);
    CHECK(sys::read(peer, frame, sizeof frame) >= static_cast<long>(header_size + IP_HEADER));
    // The first byte of the IPv4 group addresses on Ethernet is 01, so a frame sent to a single
    // host's address would fail here.
    CHECK_EQ(frame[0], 0x01, "to the group's link address");
    for (int member : {first, second}) {
        memset(text, 0, sizeof text);
        CHECK_EQ(read_datagram(member, text, sizeof text), 7);
        CHECK_EQ(memcmp(text, "from us", 7), 0);
    }

    // With a time to live of 0 the members here still get it, but nothing leaves by the card.
    constexpr int IP_MULTICAST_TTL = 33;
    int no_hops = 0;
    REQUIRE_EQ(sys::setsockopt(first, IPPROTO_IP, IP_MULTICAST_TTL, &no_hops, sizeof no_hops), 0);
    REQUIRE_EQ(sys::sendto(first, "stays in", 8, 0, &to, sizeof to), 8);
    for (int member : {first, second}) {
        memset(text, 0, sizeof text);
        CHECK_EQ(read_datagram(member, text, sizeof text), 8);
        CHECK_EQ(memcmp(text, "stays in", 8), 0);
    }
    // The port is read without waiting, so the card first gets time to send a frame that should
    // not be there.
    sleep_ms(50);
    CHECK_EQ(sys::read(peer, frame, sizeof frame), -EAGAIN);

    // Once both have left, the group's datagrams stay out again.
    CHECK_EQ(membership(first, IP_DROP_MEMBERSHIP, GROUP), 0);
    CHECK_EQ(membership(second, IP_DROP_MEMBERSHIP, GROUP), 0);
    REQUIRE_EQ(sys::write(peer, frame, length), static_cast<long>(length));
    CHECK_EQ(read_datagram(first, text, sizeof text), -EAGAIN);
    CHECK_EQ(read_datagram(second, text, sizeof text), -EAGAIN);

    // These are plain descriptors, closed by hand so that they are gone before the object declared
    // first in the case is destroyed.
    sys::close(first);
    sys::close(second);
    sys::close(static_cast<int>(control));
}
