// What a task changes while the network bottom half reads or changes it too. The first card holds
// what the first host sends until the simulator raises the card's interrupt at a chosen instruction
// of the task's call, at every instruction of the call in turn, and the bottom half takes the frame
// there.
// @net peer
// @net peer
// @module net_peer test_net net_registers
// @seconds 300

#include "abi/route.h"
#include "runtime/text.h"
#include "support/forwarding_rig.h"
#include "support/simulator.h"

using namespace forwarding_rig;

namespace {

constexpr u8 IPPROTO_ICMP_NUMBER = 1;
constexpr u8 ICMP_ECHO_REQUEST = 8;
constexpr u16 ECHO_TOTAL = IP_HEADER + 8;
constexpr u8 TTL = 64;
constexpr u16 PORT = 6000;
constexpr size_t FRAME_ROOM = 1600;

size_t make_echo_request(u8* frame)
{
    u8* ip = start_datagram(frame, own_ip[0], ECHO_TOTAL, IPPROTO_ICMP_NUMBER, TTL);
    seal_header(ip);
    u8* icmp = ip + IP_HEADER;
    icmp[0] = ICMP_ECHO_REQUEST;
    put16(icmp + 2, internet_checksum(icmp, ECHO_TOTAL - IP_HEADER));
    return header_size + ECHO_TOTAL;
}

// The two hosts' ends of the cables; what the first sends is held in the card.
struct held_frames : pinned {
    // Puts a frame from the first host in the card.
    void arrive(const u8* frame, size_t length) const
    {
        REQUIRE_EQ(sys::write(first, frame, length), static_cast<long>(length));
    }

    descriptor first{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    descriptor second{open_misc_device(peer_names[1], O_RDWR | O_NONBLOCK)};
};

// The instructions a call takes.
template <typename Call>
unsigned long cost_of(Call call)
{
    unsigned long start = instructions();
    call();
    return instructions() - start;
}

} // namespace

TEST_CASE_IN_INIT(setting_up)
{
    needs_simulator();
    set_up();
    REQUIRE_EQ(load_module("net_registers"), 0);
    // Frames that arrive wait in the card; only its sends interrupt by themselves.
    card_access(0).write(card::interrupt_enable, card::sent | card::error | card::link_changed);
}

// A datagram that a task sends and the echo reply that the bottom half sends meanwhile take
// different identifications.
TEST_CASE_IN_INIT(the_task_and_the_bottom_half_never_share_an_identification)
{
    held_frames rig;
    descriptor sock{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    inet_socket_address host = {
        .family = AF_INET, .port = to_be16(PORT), .address = {}, .zero = {}};
    memcpy(&host.address, host_ip[0], 4);
    REQUIRE_EQ(sys::connect(sock, &host, sizeof host), 0);
    u8 request[FRAME_ROOM], frame[FRAME_ROOM];
    size_t request_length = make_echo_request(request);

    unsigned long path = cost_of([&] { REQUIRE_EQ(sys::send(sock, "x", 1, 0), 1); });
    while (next_ip_frame(rig.first, frame, sizeof frame, 50) > 0) {
    }
    bool shared = false;
    for (unsigned at = 0; at < path && !shared; ++at) {
        rig.arrive(request, request_length);
        interrupt_after(at);
        REQUIRE_EQ(sys::send(sock, "x", 1, 0), 1);
        u16 ids[2];
        int seen = 0;
        while (seen < 2 && next_ip_frame(rig.first, frame, sizeof frame) > 0)
            ids[seen++] = get16(frame + header_size + 4);
        REQUIRE_EQ(seen, 2, "the datagram and the reply, interrupted at %u", at);
        shared = ids[0] == ids[1];
        CHECK(!shared, "both %#x, interrupted at %u of %lu", ids[0], at, path);
    }
}

// A route that the bottom half uses while the task deletes it leaves nothing of it in the cache.
TEST_CASE_IN_INIT(a_route_used_while_it_is_deleted_leaves_the_cache)
{
    held_frames rig;
    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/ip_forward", "1\n"), 0);
    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/route/min_delay", "0\n"), 0); // flushes at once
    constexpr u8 beyond[4] = {10, 7, 0, 1};
    constexpr std::string_view BEYOND_IN_CACHE = "0100070A"; // as the cache shows it
    route_entry_record route = {};
    route.destination = {.family = AF_INET, .port = {}, .address = {}, .zero = {}};
    route.destination.address = be32::from_host(0x0a070000);
    route.mask = route.destination;
    route.mask.address = be32::from_host(0xffff0000);
    route.gateway = route.destination;
    memcpy(&route.gateway.address, host_ip[1], 4);
    route.flags = RTF_UP | RTF_GATEWAY;
    descriptor sock{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    constexpr unsigned SIOCADDRT = 0x890b, SIOCDELRT = 0x890c;

    u8 datagram[FRAME_ROOM], frame[FRAME_ROOM];
    constexpr u16 TOTAL = IP_HEADER + UDP_HEADER;
    u8* ip = start_datagram(datagram, beyond, TOTAL, IPPROTO_UDP_NUMBER, TTL);
    seal_header(ip);
    size_t length = header_size + TOTAL;

    REQUIRE_EQ(sys::ioctl(sock, SIOCADDRT, &route), 0);
    unsigned long path = cost_of([&] { REQUIRE_EQ(sys::ioctl(sock, SIOCDELRT, &route), 0); });
    bool stale = false;
    for (unsigned at = 0; at < path && !stale; ++at) {
        REQUIRE_EQ(sys::ioctl(sock, SIOCADDRT, &route), 0);
        rig.arrive(datagram, length);
        interrupt_after(at);
        REQUIRE_EQ(sys::ioctl(sock, SIOCDELRT, &route), 0);
        std::string_view cache = file_text("/proc/net/rt_cache");
        for (std::string_view rest = cache; !rest.empty() && !stale;) {
            std::string_view line = take_until(rest, '\n');
            stale = line.starts_with("eth1") && line.find(BEYOND_IN_CACHE) != line.npos;
        }
        CHECK(!stale, "a cached route by the deleted one, interrupted at %u of %lu", at, path);
        while (next_ip_frame(rig.second, frame, sizeof frame, 0) > 0) {
        }
    }
    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/route/min_delay", "2\n"), 0);
    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/ip_forward", "0\n"), 0);
}
