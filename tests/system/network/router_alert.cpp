// Datagrams passing through with the router-alert option: the raw socks that asked for them take
// them in place of the next hop.
// @net peer
// @module net_peer test_net

#include "abi/inet.h"
#include "abi/netdevice.h"
#include "support/harness.h"
#include "support/inet_accounting.h"
#include "support/test_network.h"

#include <string.h>

using namespace test_network;

namespace {

constexpr unsigned SIOCSIFFLAGS = 0x8914;
constexpr unsigned SIOCGIFFLAGS = 0x8913;
constexpr unsigned SIOCSIFADDR = 0x8916;
constexpr unsigned SIOCSIFNETMASK = 0x891c;
constexpr int IP_ROUTER_ALERT = 5;
// Shared by the datagram's protocol byte and the raw socks, so the two match.
constexpr u8 PROTOCOL = 99;
constexpr u8 card_address[address_size] = {0x02, 0x4f, 0x52, 0, 0, 0x01};
constexpr u8 peer_address[address_size] = {0x02, 0, 0, 0, 0, 0x09};
constexpr u8 our_ip[4] = {192, 168, 1, 5};
constexpr u8 peer_ip[4] = {192, 168, 1, 9};
// Neither ours nor the peer's, but on the same /24: forwarding to it needs an ARP request for this
// very address, which is the sign the test looks for.
constexpr u8 other_ip[4] = {192, 168, 1, 7};
constexpr u16 ETH_P_ARP = 0x0806;
constexpr u16 ETH_P_IP = 0x0800;
constexpr size_t HEADER_LENGTH = 24; // with the four bytes of the option
constexpr size_t PAYLOAD = 8;
constexpr size_t DATAGRAM = HEADER_LENGTH + PAYLOAD;
constexpr size_t SHORTEST_FRAME = 60;

// Network order, high byte first: 0x0800 is stored as 08 00.
void put16(u8* at, u16 value)
{
    at[0] = static_cast<u8>(value >> 8);
    at[1] = static_cast<u8>(value);
}

u16 get16(const u8* at)
{
    return static_cast<u16>(at[0] << 8 | at[1]);
}

void set_address(int sock, unsigned request, const u8* address, const char* device)
{
    ifreq wanted = {};
    strcpy(wanted.name, device);
    inet_socket_address inet = {.family = AF_INET, .port = {}, .address = {}, .zero = {}};
    memcpy(&inet.address, address, 4);
    memcpy(&wanted.address, &inet, sizeof inet);
    REQUIRE_EQ(sys::ioctl(sock, request, &wanted), 0);
}

void bring_up(int sock, const char* device)
{
    ifreq wanted = {};
    strcpy(wanted.name, device);
    REQUIRE_EQ(sys::ioctl(sock, SIOCGIFFLAGS, &wanted), 0);
    // The flags were read first, so that setting them back adds IFF_UP and keeps the rest.
    wanted.flags |= IFF_UP;
    REQUIRE_EQ(sys::ioctl(sock, SIOCSIFFLAGS, &wanted), 0);
}

// A frame from the peer to another host on its network, by way of us, asking routers to look.
void make_alerting_datagram(u8* frame)
{
    // `frame` must have room for 60 bytes. The zeros serve as padding after the 32-byte datagram
    // and as the checksum field while the sum is taken.
    memset(frame, 0, SHORTEST_FRAME);
    memcpy(frame, card_address, address_size);
    memcpy(frame + address_size, peer_address, address_size);
    put16(frame + 2 * address_size, ETH_P_IP);
    u8* ip = frame + header_size;
    // Version 4 and a header of 24 / 4 = 6 words, so 0x46: five words plus one for the option.
    ip[0] = 0x40 | HEADER_LENGTH / 4;
    // The length leaves out the frame's padding, so receivers see 32 bytes.
    put16(ip + 2, DATAGRAM);
    ip[8] = 64;
    ip[9] = PROTOCOL;
    memcpy(ip + 12, peer_ip, 4);
    memcpy(ip + 16, other_ip, 4);
    // Option type 148, length 4, value 0.
    constexpr u8 router_alert[4] = {148, 4, 0, 0};
    memcpy(ip + 20, router_alert, sizeof router_alert);
    u32 sum = 0;
    for (size_t at = 0; at < HEADER_LENGTH; at += 2)
        sum += get16(ip + at);
    // Folds the carries back in, twice because the first fold may carry again. Here the words add
    // up to 0x29de7, which folds to 0x9de9, and its complement 0x6216 is stored.
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    put16(ip + 10, static_cast<u16>(~sum));
    memcpy(ip + HEADER_LENGTH, "alerting", PAYLOAD);
}

// The next frame of this type that the card sent, or 0 bytes after the wait.
long next_of_type(int peer, u8* frame, size_t size, u16 type, int milliseconds)
{
    // Frames of other types are read and dropped, and each one starts the wait afresh, so
    // `milliseconds` is the longest silence and not the whole time. A failed read's result is
    // returned as it is.
    for (;;) {
        poll_record waiting{.descriptor = peer, .events = POLLIN, .returned_events = 0};
        if (sys::poll(&waiting, 1, milliseconds) != 1)
            return 0;
        long got = sys::read(peer, frame, size);
        if (got <= 0 || get16(frame + 2 * address_size) == type)
            return got;
    }
}

// The caller owns the plain descriptor and must close it.
int alerted_raw_sock()
{
    long sock = sys::socket(AF_INET, SOCK_RAW, PROTOCOL);
    REQUIRE(sock >= 0);
    int value = 1;
    REQUIRE_EQ(
        sys::setsockopt(static_cast<int>(sock), IPPROTO_IP, IP_ROUTER_ALERT, &value, sizeof value),
        0);
    return static_cast<int>(sock);
}

} // namespace

TEST_CASE_IN_INIT(listeners_take_alerting_datagrams_in_place_of_the_next_hop)
{
    // Declared first, so it is destroyed last, after `control` and `peer` have closed.
    inet_nothing_left check;
    descriptor control{static_cast<int>(sys::socket(AF_INET, SOCK_DGRAM, 0))};
    REQUIRE(control >= 0);
    constexpr u8 loopback_ip[4] = {127, 0, 0, 1};
    set_address(control, SIOCSIFADDR, loopback_ip, "lo");
    bring_up(control, "lo");
    REQUIRE_EQ(load_module("net_peer"), 0);
    REQUIRE_EQ(load_module("test_net"), 0);
    set_address(control, SIOCSIFADDR, our_ip, "eth0");
    constexpr u8 mask[4] = {255, 255, 255, 0};
    set_address(control, SIOCSIFNETMASK, mask, "eth0");
    bring_up(control, "eth0");
    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/ip_forward", "1\n"), 0);
    descriptor peer{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    REQUIRE(peer >= 0);
    u8 frame[1600];
    // No frame is expected to have type 0, so this discards whatever bringing the card up sent,
    // until 50 ms pass in silence. A leftover ARP frame would spoil the check below that none is
    // sent.
    while (next_of_type(peer, frame, sizeof frame, 0, 50) > 0) {
    }

    int first = alerted_raw_sock();
    int second = alerted_raw_sock();
    u8 alerting[SHORTEST_FRAME];
    make_alerting_datagram(alerting);
    REQUIRE_EQ(sys::write(peer, alerting, sizeof alerting), static_cast<long>(sizeof alerting));
    // Each sock must get its own copy, IP header included, hence 32 bytes with the payload at 24.
    // MSG_DONTWAIT requires delivery to be over by the time the write returns.
    for (int sock : {first, second}) {
        u8 got[64];
        CHECK_EQ(sys::recv(sock, got, sizeof got, MSG_DONTWAIT), static_cast<long>(DATAGRAM));
        CHECK(memcmp(got + HEADER_LENGTH, "alerting", PAYLOAD) == 0);
    }
    CHECK_EQ(next_of_type(peer, frame, sizeof frame, ETH_P_ARP, 500), 0, "taken, not passed on");

    // Once nobody listens, it goes on towards its destination.
    sys::close(first);
    // Both must be closed before the same datagram is written again, or a remaining listener would
    // take it.
    sys::close(second);
    REQUIRE_EQ(sys::write(peer, alerting, sizeof alerting), static_cast<long>(sizeof alerting));
    // It leaves by the way it came, so a redirect to the peer may be asked for first.
    constexpr size_t TARGET_ADDRESS = 24;
    bool asked = false;
    // Requests for other addresses are passed over; 1500 ms without an ARP frame ends the search
    // with `asked` still false. The target address follows 8 fixed bytes, the sender's 6 + 4 and
    // the target's 6, which makes 24.
    while (!asked && next_of_type(peer, frame, sizeof frame, ETH_P_ARP, 1500) > 0)
        asked = memcmp(frame + header_size + TARGET_ADDRESS, other_ip, 4) == 0;
    CHECK(asked, "asks for the next hop");
    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/ip_forward", "0\n"), 0);
}
