// Cards whose driver registers its own records and caches no link headers: one with a header
// builder of its own, whose frames ARP finishes, and one with the standard builder, whose known
// neighbours are sent to directly. The peer ports see what goes on the wire.
// @net peer
// @net peer
// @module net_peer legacy_cards

#include "abi/arp.h"
#include "abi/inet.h"
#include "abi/netdevice.h"
#include "abi/poll.h"
#include "support/harness.h"
#include "support/test_network.h"

#include <string.h>

using namespace test_network;

namespace {

// Takes two cards from registration to removal and compares the frames they put on the wire with
// the link, IP and ARP headers they should carry. The three cases run in order on one machine and
// build on each other: the first loads the modules, the second gives the cards addresses and
// neighbours and sends datagrams, and the third unloads the driver and loads it again. Requests go
// in through ioctl calls and UDP sends, and results come back through the nonblocking peer ports,
// where card index and port index must match.
constexpr unsigned SIOCGIFMAP = 0x8970, SIOCSIFMAP = 0x8971, SIOCSARP = 0x8955;
// All ones in a map field leave the driver's own value in place. The first case sends them for
// mem_start, base_addr and irq and reads back 0, 0 and 18, while ordinary values such as mem_end
// 0x1234 are taken over.
constexpr u32 UNCHANGED_ADDRESS = 0xffffffff;
constexpr u16 UNCHANGED_BASE = 0xffff;
constexpr u8 UNCHANGED_BYTE = 0xff;
constexpr unsigned FIRST_CARD_LINE = 18;
constexpr u16 ETHERNET_HARDWARE = 1;
constexpr u16 ETH_P_IP = 0x0800, ETH_P_ARP = 0x0806;
constexpr u16 ARP_REQUEST = 1;
constexpr size_t IP_HEADER = 20, UDP_HEADER = 8;
constexpr u16 PORT = 7000;
constexpr u8 NEIGHBOUR_LINK[address_size] = {2, 0, 0, 0, 0, 9};
constexpr u32 UNKNOWN_HOST = 0xc0a8010a; // 192.168.1.10
constexpr int POLL_PATIENCE_MS = 200;

struct card_setting {
    const char* name;
    const char* address;
    u32 neighbour; // known, with NEIGHBOUR_LINK
};
constexpr card_setting settings[] = {{"eth0", "192.168.1.5", 0xc0a80109},
                                     {"eth1", "192.168.2.5", 0xc0a80209}};

inet_socket_address address(u32 host, u16 port)
{
    return {.family = AF_INET, .port = to_be16(port), .address = be32::from_host(host), .zero = {}};
}

// Reads a field in network order, high byte first: 0x08 then 0x06 gives 0x0806.
u16 get16(const u8* at)
{
    return static_cast<u16>(at[0] << 8 | at[1]);
}

// The next frame on a card's cable, waiting a little for it.
long next_frame(int peer, u8* frame, size_t size)
{
    // The result of poll is not needed: if nothing comes in time, the read on a nonblocking port
    // returns -EAGAIN. Callers cast header_size to long so that such a negative result compares as
    // smaller.
    poll_record waiting{.descriptor = peer, .events = POLLIN, .returned_events = 0};
    sys::poll(&waiting, 1, POLL_PATIENCE_MS);
    return sys::read(peer, frame, size);
}

void configure(int sock, const card_setting& card)
{
    REQUIRE_EQ(
        run_program({"/sbin/ifconfig", card.name, card.address, "netmask", "255.255.255.0", "up"}),
        0);
    // A permanent entry means that no ARP request precedes the first datagram, so the next frame
    // on the wire can be checked as IP at once.
    arp_request_record record = {};
    record.protocol_address = address(card.neighbour, 0);
    // For ARP this field carries the hardware type, 1 for Ethernet, and not an AF_ value.
    record.hardware_address.family = ETHERNET_HARDWARE;
    memcpy(record.hardware_address.data, NEIGHBOUR_LINK, address_size);
    record.flags = ATF_PERM;
    strcpy(record.device, card.name);
    REQUIRE_EQ(sys::ioctl(sock, SIOCSARP, &record), 0, "%s", card.name);
}

} // namespace

TEST_CASE_IN_INIT(the_driver_registers_its_cards_and_takes_their_maps)
{
    REQUIRE_EQ(load_module("net_peer"), 0);
    REQUIRE_EQ(load_module("legacy_cards"), 0);
    std::string_view devices = file_text("/proc/net/dev");
    CHECK_CONTAINS(devices, "eth0:");
    CHECK_CONTAINS(devices, "eth1:");

    descriptor sock{static_cast<int>(sys::socket(AF_INET, SOCK_DGRAM, 0))};
    ifreq request = {};
    strcpy(request.name, "eth0");
    request.map = {.mem_start = UNCHANGED_ADDRESS,
                   .mem_end = 0x1234,
                   .base_addr = UNCHANGED_BASE,
                   .irq = UNCHANGED_BYTE,
                   .dma = 3,
                   .port = 2};
    REQUIRE_EQ(sys::ioctl(sock, SIOCSIFMAP, &request), 0);
    // Cleared so that the values checked below come from the driver and are not left over from the
    // request.
    request.map = {};
    REQUIRE_EQ(sys::ioctl(sock, SIOCGIFMAP, &request), 0);
    CHECK_EQ(request.map.mem_start, 0U);
    CHECK_EQ(request.map.mem_end, 0x1234U);
    CHECK_EQ(request.map.base_addr, 0);
    CHECK_EQ(request.map.irq, FIRST_CARD_LINE);
    CHECK_EQ(request.map.dma, 3);
    CHECK_EQ(request.map.port, 2);
}

TEST_CASE_IN_INIT(each_card_frames_its_datagrams_for_the_neighbour)
{
    descriptor sock{static_cast<int>(sys::socket(AF_INET, SOCK_DGRAM, 0))};
    REQUIRE(sock >= 0);
    for (size_t index = 0; index < std::size(settings); ++index) {
        const card_setting& card = settings[index];
        configure(sock, card);
        descriptor peer{open_misc_device(peer_names[index], O_RDWR | O_NONBLOCK)};
        u8 frame[window_size];
        // The port must be nonblocking for this loop to end. A frame left here would be taken for
        // the datagram sent next.
        while (sys::read(peer, frame, sizeof frame) > 0) // what coming up sent
            ;
        inet_socket_address to = address(card.neighbour, PORT);
        REQUIRE_EQ(sys::sendto(sock, "framed", 6, 0, &to, sizeof to), 6);
        REQUIRE(next_frame(peer, frame, sizeof frame) >= static_cast<long>(header_size), "%s",
                card.name);
        CHECK(memcmp(frame, NEIGHBOUR_LINK, address_size) == 0, "%s: destination", card.name);
        // The last byte follows the card's place in the table: 1 for eth0 and 2 for eth1.
        const u8 own_link[address_size] = {0x02, 0x4f, 0x52, 0, 0, static_cast<u8>(1 + index)};
        CHECK(memcmp(frame + address_size, own_link, address_size) == 0, "%s: source", card.name);
        // Two six-byte addresses come first, so the type is at offset 12.
        CHECK_EQ(get16(frame + 2 * address_size), ETH_P_IP, "%s", card.name);
        CHECK(memcmp(frame + header_size + IP_HEADER + UDP_HEADER, "framed", 6) == 0, "%s",
              card.name);
    }

    // A host the first card has not heard of: its datagram waits while ARP asks for it.
    descriptor peer{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    inet_socket_address to = address(UNKNOWN_HOST, PORT);
    // The send reports all 5 bytes although the datagram cannot leave yet.
    REQUIRE_EQ(sys::sendto(sock, "waits", 5, 0, &to, sizeof to), 5);
    u8 frame[window_size];
    REQUIRE(next_frame(peer, frame, sizeof frame) >= static_cast<long>(header_size));
    CHECK_EQ(get16(frame + 2 * address_size), ETH_P_ARP);
    // In an ARP packet for IPv4 over Ethernet the operation is at offset 6. The target's IP
    // address is at 24, after 8 bytes of fixed fields, the sender's 6 + 4 bytes and the target's
    // 6-byte link address.
    const u8* arp = frame + header_size;
    CHECK_EQ(get16(arp + 6), ARP_REQUEST);
    be32 target = be32::from_host(UNKNOWN_HOST);
    CHECK(memcmp(arp + 24, &target, sizeof target) == 0, "the target");
    CHECK_EQ(sys::read(peer, frame, sizeof frame), -EAGAIN, "the datagram waits");

    // Its address becomes known (the card cannot hear replies: it is set by hand); the datagram
    // leaves, framed for that address.
    constexpr u8 UNKNOWN_LINK[address_size] = {2, 0, 0, 0, 0, 0x0a};
    arp_request_record record = {};
    record.protocol_address = to;
    record.hardware_address.family = ETHERNET_HARDWARE;
    memcpy(record.hardware_address.data, UNKNOWN_LINK, address_size);
    record.flags = ATF_PERM;
    strcpy(record.device, settings[0].name);
    // Nothing is sent again after this, so the frame read next is the one that was queued.
    REQUIRE_EQ(sys::ioctl(sock, SIOCSARP, &record), 0);
    REQUIRE(next_frame(peer, frame, sizeof frame) >= static_cast<long>(header_size));
    CHECK(memcmp(frame, UNKNOWN_LINK, address_size) == 0, "the learned destination");
    CHECK_EQ(get16(frame + 2 * address_size), ETH_P_IP);
    CHECK(memcmp(frame + header_size + IP_HEADER + UDP_HEADER, "waits", 5) == 0);
}

TEST_CASE_IN_INIT(the_cards_go_with_their_driver_and_come_back_with_it)
{
    REQUIRE_EQ(unload_module("legacy_cards"), 0);
    // The search is for the bare prefix, so a card left behind under another eth number would be
    // found too.
    CHECK_EQ(std::string_view{file_text("/proc/net/dev")}.find("eth"), std::string_view::npos);
    // Loading again shows that the unload released the names: the cards return as eth0 and eth1,
    // not under higher numbers.
    REQUIRE_EQ(load_module("legacy_cards"), 0);
    std::string_view devices = file_text("/proc/net/dev");
    CHECK_CONTAINS(devices, "eth0:");
    CHECK_CONTAINS(devices, "eth1:");
    REQUIRE_EQ(unload_module("legacy_cards"), 0);
}
