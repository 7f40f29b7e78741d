// ARP and the routes that lean on it, on the test network's first card, with its peer port playing
// the hosts beyond it.
// @net peer
// @module net_peer test_net

#include "abi/arp.h"
#include "abi/inet.h"
#include "abi/netdevice.h"
#include "abi/route.h"
#include "runtime/output.h"
#include "support/harness.h"
#include "support/inet_accounting.h"
#include "support/simulator.h"
#include "support/test_network.h"
#include "support/wire_bytes.h"

#include <string.h>
#include <string>

using namespace test_network;

namespace {

constexpr unsigned SIOCSIFFLAGS = 0x8914;
constexpr unsigned SIOCGIFFLAGS = 0x8913;
constexpr unsigned SIOCSIFADDR = 0x8916;
constexpr unsigned SIOCSIFNETMASK = 0x891c;
constexpr u8 card_address[address_size] = {0x02, 0x4f, 0x52, 0, 0, 0x01};
constexpr u8 peer_address[address_size] = {0x02, 0, 0, 0, 0, 0x09};
constexpr u8 our_ip[4] = {192, 168, 1, 5};
constexpr u8 peer_ip[4] = {192, 168, 1, 9};
constexpr u8 other_ip[4] = {192, 168, 1, 7};
constexpr u16 ETH_P_ARP = 0x0806;
constexpr u16 ETH_P_IP = 0x0800;
constexpr u16 ARP_REQUEST = 1;
constexpr u16 ARP_REPLY = 2;
constexpr u16 PEER_PORT = 5000;

// An ARP packet in a frame from the peer.
void make_arp(u8* frame, u16 operation, const u8* sender_ip, const u8* target_ip,
              const u8* destination)
{
    memset(frame, 0, header_size + ARP_LENGTH);
    memcpy(frame, destination, address_size);
    memcpy(frame + address_size, peer_address, address_size);
    put16(frame + 2 * address_size, ETH_P_ARP);
    put_arp_message(frame + header_size, operation, peer_address, sender_ip,
                    operation == ARP_REPLY ? card_address : nullptr, target_ip);
}

void set_address(int sock, unsigned request, const u8* address, const char* device = "eth0")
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
    wanted.flags |= IFF_UP;
    REQUIRE_EQ(sys::ioctl(sock, SIOCSIFFLAGS, &wanted), 0);
}

// lo as init leaves it, and the card on 192.168.1.0/24.
void bring_up_card(int sock)
{
    constexpr u8 loopback_ip[4] = {127, 0, 0, 1};
    set_address(sock, SIOCSIFADDR, loopback_ip, "lo");
    bring_up(sock, "lo");
    REQUIRE_EQ(load_module("net_peer"), 0);
    REQUIRE_EQ(load_module("test_net"), 0);
    set_address(sock, SIOCSIFADDR, our_ip);
    constexpr u8 mask[4] = {255, 255, 255, 0};
    set_address(sock, SIOCSIFNETMASK, mask);
    bring_up(sock, "eth0");
}

// The next frame the card sent, or 0 bytes after the wait.
long next_frame(int peer, u8* frame, size_t size, int milliseconds = 200)
{
    poll_record waiting{.descriptor = peer, .events = POLLIN, .returned_events = 0};
    if (sys::poll(&waiting, 1, milliseconds) != 1)
        return 0;
    return sys::read(peer, frame, size);
}

// Frames other than ARP and IPv4 (none are expected) are skipped.
long next_of_type(int peer, u8* frame, size_t size, u16 type, int milliseconds = 200)
{
    for (;;) {
        long got = next_frame(peer, frame, size, milliseconds);
        if (got <= 0 || get16(frame + 2 * address_size) == type)
            return got;
    }
}

} // namespace

TEST_CASE_IN_INIT(a_request_is_answered_and_a_reply_releases_what_waited)
{
    inet_nothing_left check;
    long sock = sys::socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(sock >= 0);
    bring_up_card(static_cast<int>(sock));
    descriptor peer{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    REQUIRE(peer >= 0);
    u8 frame[1600];
    while (next_frame(peer, frame, sizeof frame, 50) > 0) {
    }
    // Coming up joined the all-hosts group, and the card's filter has its address.
    CHECK_CONTAINS(file_text("/proc/net/dev_mcast"), "01005e000001");

    // Who has 192.168.1.5? We do, and learn the asker on the way.
    constexpr u8 broadcast[address_size] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    make_arp(frame, ARP_REQUEST, peer_ip, our_ip, broadcast);
    REQUIRE_EQ(sys::write(peer, frame, header_size + ARP_LENGTH),
               static_cast<long>(header_size + ARP_LENGTH));
    u8 sent[1600] = {};
    REQUIRE(next_of_type(peer, sent, sizeof sent, ETH_P_ARP) >=
            static_cast<long>(header_size + ARP_LENGTH));
    const u8* arp = sent + header_size;
    CHECK(memcmp(sent, peer_address, address_size) == 0, "the reply goes to the asker");
    CHECK_EQ(get16(arp + 6), ARP_REPLY);
    CHECK(memcmp(arp + 8, card_address, address_size) == 0);
    CHECK(memcmp(arp + 14, our_ip, 4) == 0);
    CHECK(memcmp(arp + 18, peer_address, address_size) == 0);
    CHECK(memcmp(arp + 24, peer_ip, 4) == 0);
    CHECK_CONTAINS(file_text("/proc/net/arp"),
                   "192.168.1.9      0x1         0x2         02:00:00:00:00:09     *"
                   "                 eth0\n");

    // A datagram to a host not yet known waits while ARP asks for it.
    inet_socket_address to = {
        .family = AF_INET, .port = to_be16(PEER_PORT), .address = {}, .zero = {}};
    memcpy(&to.address, other_ip, 4);
    REQUIRE_EQ(sys::sendto(static_cast<int>(sock), "wait", 4, 0, &to, sizeof to), 4);
    REQUIRE(next_of_type(peer, sent, sizeof sent, ETH_P_ARP) > 0);
    CHECK_EQ(get16(sent + header_size + 6), ARP_REQUEST);
    CHECK(memcmp(sent + header_size + 24, other_ip, 4) == 0);

    make_arp(frame, ARP_REPLY, other_ip, our_ip, card_address);
    REQUIRE_EQ(sys::write(peer, frame, header_size + ARP_LENGTH),
               static_cast<long>(header_size + ARP_LENGTH));
    REQUIRE(next_of_type(peer, sent, sizeof sent, ETH_P_IP) > 0);
    CHECK(memcmp(sent, peer_address, address_size) == 0, "now addressed to the host");
    CHECK(memcmp(sent + header_size + 16, other_ip, 4) == 0);
    sys::close(static_cast<int>(sock));
}

// The reply names the asker's own link address, so a request for our address is answered even
// when no entry for the asker could be made.
TEST_CASE_IN_INIT(a_request_is_answered_when_the_asker_cannot_be_learned)
{
    needs_simulator();
    constexpr u8 asker_ip[4] = {192, 168, 1, 11};
    constexpr u8 broadcast[address_size] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    descriptor peer{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    REQUIRE(peer >= 0);
    u8 frame[1600];
    while (next_frame(peer, frame, sizeof frame, 50) > 0) {
    }
    make_arp(frame, ARP_REQUEST, asker_ip, our_ip, broadcast);
    simulator("fail neigh_find_or_create 1");
    REQUIRE_EQ(sys::write(peer, frame, header_size + ARP_LENGTH),
               static_cast<long>(header_size + ARP_LENGTH));
    u8 sent[1600] = {};
    REQUIRE(next_of_type(peer, sent, sizeof sent, ETH_P_ARP) >=
                static_cast<long>(header_size + ARP_LENGTH),
            "no reply");
    const u8* arp = sent + header_size;
    CHECK(memcmp(sent, peer_address, address_size) == 0, "the reply goes to the asker");
    CHECK_EQ(get16(arp + 6), ARP_REPLY);
    CHECK(memcmp(arp + 14, our_ip, 4) == 0);
    CHECK(memcmp(arp + 24, asker_ip, 4) == 0);
    CHECK(file_text("/proc/net/arp").find("192.168.1.11 ") == std::string_view::npos,
          "an entry was made after all");
    simulator("fail off");
}

TEST_CASE_IN_INIT(a_silent_host_is_asked_three_times_then_given_up)
{
    inet_nothing_left check;
    constexpr u8 silent_ip[4] = {192, 168, 1, 77};
    constexpr int IP_RECVERR = 11;
    constexpr unsigned MSG_ERRQUEUE = 0x2000;
    constexpr int ASKS = 3;
    long sock = sys::socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(sock >= 0);
    descriptor peer{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    REQUIRE(peer >= 0);
    int on = 1;
    REQUIRE_EQ(sys::setsockopt(static_cast<int>(sock), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);

    inet_socket_address to = {
        .family = AF_INET, .port = to_be16(PEER_PORT), .address = {}, .zero = {}};
    memcpy(&to.address, silent_ip, 4);
    REQUIRE_EQ(sys::sendto(static_cast<int>(sock), "lost", 4, 0, &to, sizeof to), 4);
    u8 sent[1600];
    long first_tick = 0;
    for (int ask = 0; ask < ASKS; ++ask) {
        REQUIRE(next_of_type(peer, sent, sizeof sent, ETH_P_ARP, 2000) > 0, "ask %d", ask);
        CHECK(memcmp(sent + header_size + 24, silent_ip, 4) == 0);
        if (ask == 0)
            first_tick = ticks();
    }
    CHECK_RANGE(ticks() - first_tick, 2 * ticks_per_second - 5, 2 * ticks_per_second + 5);
    CHECK_EQ(next_of_type(peer, sent, sizeof sent, ETH_P_ARP, 1500), 0, "no fourth ask");

    // The datagram's sender hears that the host cannot be reached.
    char data[8];
    alignas(u32) u8 control[64] = {};
    iovec piece = {.base = address_of(data), .len = sizeof data};
    msghdr header = {};
    header.iov = address_of(&piece);
    header.iov_count = 1;
    header.control = address_of(control);
    header.control_len = sizeof control;
    REQUIRE_EQ(sys::recvmsg(static_cast<int>(sock), &header, MSG_ERRQUEUE | MSG_DONTWAIT), 4);
    extended_error report;
    memcpy(&report, control + sizeof(cmsghdr), sizeof report);
    CHECK_EQ(report.error, static_cast<u32>(EHOSTUNREACH));
    CHECK_EQ(report.icmp_type, 3);
    CHECK_EQ(report.icmp_code, 1);
    sys::close(static_cast<int>(sock));
}

TEST_CASE_IN_INIT(a_published_address_is_answered_for_when_forwarding)
{
    inet_nothing_left check;
    constexpr unsigned SIOCSARP = 0x8955;
    constexpr unsigned SIOCADDRT = 0x890b;
    constexpr unsigned SIOCDELRT = 0x890c;
    // A host beyond another device: one on the card's own network is never answered for.
    constexpr u8 proxied_ip[4] = {10, 9, 9, 9};
    constexpr u8 broadcast[address_size] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    long sock = sys::socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(sock >= 0);
    descriptor peer{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    REQUIRE(peer >= 0);
    arp_request_record published = {};
    published.protocol_address.family = AF_INET;
    memcpy(&published.protocol_address.address, proxied_ip, 4);
    published.flags = ATF_PUBL;
    strcpy(published.device, "eth0");
    REQUIRE_EQ(sys::ioctl(static_cast<int>(sock), SIOCSARP, &published), 0);
    route_entry_record route = {};
    route.destination.family = AF_INET;
    memcpy(&route.destination.address, proxied_ip, 4);
    route.mask = {.family = AF_INET, .port = {}, .address = INADDR_BROADCAST, .zero = {}};
    route.flags = RTF_UP | RTF_HOST;
    static const char device[] = "lo";
    route.device_name = address_of(device);
    REQUIRE_EQ(sys::ioctl(static_cast<int>(sock), SIOCADDRT, &route), 0);

    u8 frame[64], sent[1600];
    make_arp(frame, ARP_REQUEST, peer_ip, proxied_ip, broadcast);
    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/ip_forward", "0\n"), 0);
    REQUIRE_EQ(sys::write(peer, frame, header_size + ARP_LENGTH),
               static_cast<long>(header_size + ARP_LENGTH));
    CHECK_EQ(next_of_type(peer, sent, sizeof sent, ETH_P_ARP, 1500), 0, "not without forwarding");

    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/ip_forward", "1\n"), 0);
    REQUIRE_EQ(sys::write(peer, frame, header_size + ARP_LENGTH),
               static_cast<long>(header_size + ARP_LENGTH));
    REQUIRE(next_of_type(peer, sent, sizeof sent, ETH_P_ARP, 1500) > 0);
    const u8* arp = sent + header_size;
    CHECK_EQ(get16(arp + 6), ARP_REPLY);
    CHECK(memcmp(arp + 8, card_address, address_size) == 0);
    CHECK(memcmp(arp + 14, proxied_ip, 4) == 0);
    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/ip_forward", "0\n"), 0);
    CHECK_EQ(sys::ioctl(static_cast<int>(sock), SIOCDELRT, &route), 0);
    sys::close(static_cast<int>(sock));
}

namespace {

// An IPv4 header without options at `ip`, its checksum made.
void make_ip_header(u8* ip, u16 total, u8 protocol, const u8* source, const u8* destination)
{
    memset(ip, 0, 20);
    ip[0] = 0x45;
    put16(ip + 2, total);
    ip[8] = 64;
    ip[9] = protocol;
    memcpy(ip + 12, source, 4);
    memcpy(ip + 16, destination, 4);
    put16(ip + 10, internet_checksum(ip, 20));
}

} // namespace

TEST_CASE_IN_INIT(a_redirect_moves_a_route_to_the_gateway_it_names)
{
    inet_nothing_left check;
    constexpr unsigned SIOCSARP = 0x8955;
    constexpr unsigned SIOCADDRT = 0x890b;
    constexpr unsigned SIOCDELRT = 0x890c;
    constexpr u8 far_ip[4] = {10, 7, 7, 7};
    constexpr u8 other_address[address_size] = {0x02, 0, 0, 0, 0, 0x07};
    constexpr u8 ICMP_REDIRECT = 5, FOR_THE_HOST = 1;
    constexpr size_t IP_LENGTH = 20, ICMP_LENGTH = 8, QUOTED = IP_LENGTH + 8;
    long sock = sys::socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(sock >= 0);
    descriptor peer{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    REQUIRE(peer >= 0);

    // By default through the peer; the other host's link address is known for good.
    route_entry_record route = {};
    route.destination.family = AF_INET;
    route.mask.family = AF_INET;
    route.gateway.family = AF_INET;
    memcpy(&route.gateway.address, peer_ip, 4);
    route.flags = RTF_UP | RTF_GATEWAY;
    REQUIRE_EQ(sys::ioctl(static_cast<int>(sock), SIOCADDRT, &route), 0);
    arp_request_record known = {};
    known.protocol_address.family = AF_INET;
    memcpy(&known.protocol_address.address, other_ip, 4);
    known.hardware_address.family = 1;
    memcpy(known.hardware_address.data, other_address, address_size);
    known.flags = ATF_PERM | ATF_COM;
    strcpy(known.device, "eth0");
    REQUIRE_EQ(sys::ioctl(static_cast<int>(sock), SIOCSARP, &known), 0);

    inet_socket_address far = {
        .family = AF_INET, .port = to_be16(PEER_PORT), .address = {}, .zero = {}};
    memcpy(&far.address, far_ip, 4);
    REQUIRE_EQ(sys::connect(static_cast<int>(sock), &far, sizeof far), 0);
    CHECK_CONTAINS(file_text("/proc/net/rt_cache"), "\t0707070A\t0901A8C0\t");

    // The peer says that 10.7.7.7 is better reached through another host.
    auto redirect_to = [&](const u8* new_gateway) {
        u8 frame[header_size + IP_LENGTH + ICMP_LENGTH + QUOTED];
        memcpy(frame, card_address, address_size);
        memcpy(frame + address_size, peer_address, address_size);
        put16(frame + 2 * address_size, ETH_P_IP);
        u8* ip = frame + header_size;
        make_ip_header(ip, IP_LENGTH + ICMP_LENGTH + QUOTED, 1, peer_ip, our_ip);
        u8* icmp = ip + IP_LENGTH;
        memset(icmp, 0, ICMP_LENGTH + QUOTED);
        icmp[0] = ICMP_REDIRECT;
        icmp[1] = FOR_THE_HOST;
        memcpy(icmp + 4, new_gateway, 4);
        make_ip_header(icmp + ICMP_LENGTH, QUOTED, 17, our_ip, far_ip);
        put16(icmp + 2, internet_checksum(icmp, ICMP_LENGTH + QUOTED));
        REQUIRE_EQ(sys::write(peer, frame, sizeof frame), static_cast<long>(sizeof frame));
        sleep_ms(20);
    };
    redirect_to(other_ip);
    CHECK_CONTAINS(file_text("/proc/net/rt_cache"), "\t0707070A\t0701A8C0\t");

    // Without shared media the new gateway must share a prefix of ours with the old one and, with
    // secure redirects (on by default), be the gateway of a route of ours already.
    constexpr u8 off_link_ip[4] = {10, 9, 9, 9};
    route_entry_record by_other = route;
    by_other.destination.address = be32::from_host(0x0a080000);
    by_other.mask.address = be32::from_host(0xffff0000);
    memcpy(&by_other.gateway.address, other_ip, 4);
    const struct {
        const u8* new_gateway;
        const char* secure; // the setting, on all devices and on eth0
        bool other_is_a_gateway;
        const char* cached; // the gateway of the route afterwards
    } rows[] = {{off_link_ip, "0\n", false, "\t0707070A\t0901A8C0\t"},
                {other_ip, "0\n", false, "\t0707070A\t0701A8C0\t"},
                {other_ip, "1\n", false, "\t0707070A\t0901A8C0\t"},
                {other_ip, "1\n", true, "\t0707070A\t0701A8C0\t"}};
    auto set_on_both = [](const char* name, const char* value) {
        for (const char* device : {"all", "eth0"})
            REQUIRE_EQ(write_file(formatted("/proc/sys/net/ipv4/conf/%s/%s", device, name), value),
                       0);
    };
    set_on_both("shared_media", "0\n");
    for (const auto& row : rows) {
        set_on_both("secure_redirects", row.secure);
        if (row.other_is_a_gateway)
            REQUIRE_EQ(sys::ioctl(static_cast<int>(sock), SIOCADDRT, &by_other), 0);
        REQUIRE_EQ(write_file("/proc/sys/net/ipv4/route/flush", "0\n"), 0);
        REQUIRE_EQ(sys::connect(static_cast<int>(sock), &far, sizeof far), 0);
        CHECK_CONTAINS(file_text("/proc/net/rt_cache"), "\t0707070A\t0901A8C0\t");
        redirect_to(row.new_gateway);
        CHECK_CONTAINS(file_text("/proc/net/rt_cache"), row.cached, "to %d.%d.%d.%d, secure %c%s",
                       row.new_gateway[0], row.new_gateway[1], row.new_gateway[2],
                       row.new_gateway[3], row.secure[0],
                       row.other_is_a_gateway ? ", a gateway" : "");
    }
    CHECK_EQ(sys::ioctl(static_cast<int>(sock), SIOCDELRT, &by_other), 0);
    set_on_both("shared_media", "1\n");

    CHECK_EQ(sys::ioctl(static_cast<int>(sock), SIOCDELRT, &route), 0);
    sys::close(static_cast<int>(sock));
}

// Set and delete without a device name take the device that reaches the address on its own
// network; an address that nothing reaches is refused as routing refuses it.
TEST_CASE_IN_INIT(an_entry_named_without_a_device_goes_on_the_device_that_reaches_it)
{
    inet_nothing_left check;
    constexpr unsigned SIOCDARP = 0x8953;
    constexpr unsigned SIOCGARP = 0x8954;
    constexpr unsigned SIOCSARP = 0x8955;
    constexpr u8 known_ip[4] = {192, 168, 1, 44};
    constexpr u8 known_address[address_size] = {0x02, 0, 0, 0, 0, 0x44};
    constexpr u8 unreached_ip[4] = {10, 200, 0, 1};
    constexpr u16 ETHERNET = 1;
    long sock = sys::socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(sock >= 0);
    auto record_for = [&](const u8* ip, u32 flags, const char* device) {
        arp_request_record record = {};
        record.protocol_address.family = AF_INET;
        memcpy(&record.protocol_address.address, ip, 4);
        record.hardware_address.family = ETHERNET;
        memcpy(record.hardware_address.data, known_address, address_size);
        record.flags = flags;
        strcpy(record.device, device);
        return record;
    };

    arp_request_record record = record_for(known_ip, ATF_PERM, "");
    CHECK_EQ(sys::ioctl(static_cast<int>(sock), SIOCSARP, &record), 0);
    arp_request_record got = record_for(known_ip, 0, "eth0");
    memset(got.hardware_address.data, 0, sizeof got.hardware_address.data);
    CHECK_EQ(sys::ioctl(static_cast<int>(sock), SIOCGARP, &got), 0);
    CHECK_EQ(got.flags, ATF_PERM | ATF_COM);
    CHECK(memcmp(got.hardware_address.data, known_address, address_size) == 0);

    record = record_for(known_ip, 0, "");
    CHECK_EQ(sys::ioctl(static_cast<int>(sock), SIOCDARP, &record), 0);
    got = record_for(known_ip, 0, "eth0");
    long answer = sys::ioctl(static_cast<int>(sock), SIOCGARP, &got);
    CHECK(answer == -ENXIO || (answer == 0 && got.flags == 0), "%ld, flags %#x", answer, got.flags);

    record = record_for(unreached_ip, ATF_PERM, "");
    CHECK_EQ(sys::ioctl(static_cast<int>(sock), SIOCSARP, &record), -ENETUNREACH);
    CHECK_EQ(sys::ioctl(static_cast<int>(sock), SIOCDARP, &record), -ENETUNREACH);
    sys::close(static_cast<int>(sock));
}

// Errors toward a host beyond the card share one bucket on its route: six at once, then one for
// each second that passed.
TEST_CASE_IN_INIT(errors_toward_a_peer_are_limited_in_rate)
{
    inet_nothing_left check;
    constexpr u16 CLOSED_PORT = 9;
    constexpr u8 IPPROTO_UDP_NUMBER = 17;
    constexpr u8 ICMP_DEST_UNREACHABLE = 3, PORT_UNREACHABLE = 3;
    constexpr size_t IP_LENGTH = 20, UDP_LENGTH = 8, PAYLOAD = 4;
    constexpr int BURST = 10, BUCKET = 6, LATER = 3;
    descriptor peer{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    REQUIRE(peer >= 0);
    u8 frame[header_size + IP_LENGTH + UDP_LENGTH + PAYLOAD] = {};
    memcpy(frame, card_address, address_size);
    memcpy(frame + address_size, peer_address, address_size);
    put16(frame + 2 * address_size, ETH_P_IP);
    u8* ip = frame + header_size;
    make_ip_header(ip, IP_LENGTH + UDP_LENGTH + PAYLOAD, IPPROTO_UDP_NUMBER, peer_ip, our_ip);
    u8* udp = ip + IP_LENGTH;
    put16(udp, PEER_PORT);
    put16(udp + 2, CLOSED_PORT);
    put16(udp + 4, UDP_LENGTH + PAYLOAD);
    memcpy(udp + UDP_LENGTH, "knok", PAYLOAD);

    auto refusals_after = [&](int sent) {
        for (int i = 0; i < sent; ++i)
            REQUIRE_EQ(sys::write(peer, frame, sizeof frame), static_cast<long>(sizeof frame));
        int refusals = 0;
        u8 reply[1600];
        while (next_of_type(peer, reply, sizeof reply, ETH_P_IP) > 0) {
            const u8* answer = reply + header_size;
            if (answer[9] == 1 && answer[IP_LENGTH] == ICMP_DEST_UNREACHABLE &&
                answer[IP_LENGTH + 1] == PORT_UNREACHABLE && memcmp(answer + 16, peer_ip, 4) == 0)
                ++refusals;
        }
        return refusals;
    };
    sleep_ms(7000); // a full bucket, whatever came before
    CHECK_EQ(refusals_after(BURST), BUCKET);
    CHECK_EQ(refusals_after(LATER), 0, "the bucket is empty");
    sleep_ms(1000);
    CHECK_EQ(refusals_after(LATER), 1, "a second later");
}

// What ARP believes of what it hears: a probe for one of our addresses is answered, one for
// another host is not, a reply about a host never asked for makes no entry, and a second reply
// soon after the first cannot move a host to another link address.
TEST_CASE_IN_INIT(arp_believes_only_what_it_may)
{
    inet_nothing_left check;
    constexpr u8 nobody[4] = {0, 0, 0, 0};
    constexpr u8 unknown_ip[4] = {192, 168, 1, 66};
    constexpr u8 broadcast[address_size] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    constexpr u8 moved_address[address_size] = {0x02, 0, 0, 0, 0, 0x99};
    constexpr u8 moved_again[address_size] = {0x02, 0, 0, 0, 0, 0x98};
    constexpr int LOCK_MS = 1000;
    descriptor peer{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    REQUIRE(peer >= 0);
    u8 frame[header_size + ARP_LENGTH], sent[1600];
    auto say = [&] {
        REQUIRE_EQ(sys::write(peer, frame, sizeof frame), static_cast<long>(sizeof frame));
    };
    // The start of a host's line in the report: its address, and then its link address.
    auto entry_of = [](const u8* ip, const u8* link) {
        std::string text{formatted("%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]).c_str()};
        text.resize(17, ' ');
        if (link)
            text += formatted("0x1         0x2         %02X:%02X:%02X:%02X:%02X:%02X", link[0],
                              link[1], link[2], link[3], link[4], link[5])
                        .c_str();
        return text;
    };

    make_arp(frame, ARP_REQUEST, nobody, our_ip, broadcast);
    say();
    REQUIRE(next_of_type(peer, sent, sizeof sent, ETH_P_ARP) > 0, "a probe for our address");
    const u8* arp = sent + header_size;
    CHECK_EQ(get16(arp + 6), ARP_REPLY);
    CHECK(memcmp(sent, peer_address, address_size) == 0, "to the prober");
    CHECK(memcmp(arp + 8, card_address, address_size) == 0);
    CHECK(memcmp(arp + 14, our_ip, 4) == 0 && memcmp(arp + 24, our_ip, 4) == 0);
    CHECK(memcmp(arp + 18, card_address, address_size) == 0);
    make_arp(frame, ARP_REQUEST, nobody, other_ip, broadcast);
    say();
    CHECK_EQ(next_of_type(peer, sent, sizeof sent, ETH_P_ARP), 0, "a probe for another host");

    make_arp(frame, ARP_REPLY, unknown_ip, our_ip, card_address);
    say();
    sleep_ms(20);
    CHECK(std::string_view{file_text("/proc/net/arp")}.find(entry_of(unknown_ip, nullptr)) ==
              std::string_view::npos,
          "no entry for a host never asked for");

    // The peer's entry was last changed long ago: the first reply moves it, the second not.
    make_arp(frame, ARP_REPLY, peer_ip, our_ip, card_address);
    memcpy(frame + header_size + 8, moved_address, address_size);
    say();
    memcpy(frame + header_size + 8, moved_again, address_size);
    say();
    sleep_ms(20);
    CHECK_CONTAINS(file_text("/proc/net/arp"), entry_of(peer_ip, moved_address));
    sleep_ms(LOCK_MS);
    memcpy(frame + header_size + 8, peer_address, address_size);
    say();
    sleep_ms(20);
    CHECK_CONTAINS(file_text("/proc/net/arp"), entry_of(peer_ip, peer_address));
}
