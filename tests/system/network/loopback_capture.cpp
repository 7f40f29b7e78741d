// The copy of each frame that leaves lo for the capture file, while the bottom half sends on lo
// too. The first card holds an echo request from its host, whose route goes by lo, until the
// simulator raises the card's interrupt at a point of a task's send on lo; the bottom half then
// answers by lo while the task's frame may be in the middle of its copy. Every frame recorded must
// be whole.
// @net peer
// @net peer
// @module net_peer test_net net_registers lo_capture
// @capture lo.pcap
// @after $TOP/tools/check-capture lo.pcap any 'icmp.type == 0 && ip.dst == 192.168.1.9' 256 'icmp.type == 8 && ip.dst == 127.0.0.1' 257
// @seconds 300

#include "abi/route.h"
#include "support/forwarding_rig.h"
#include "support/simulator.h"

using namespace forwarding_rig;

namespace {

constexpr u8 IPPROTO_ICMP_NUMBER = 1;
constexpr u8 ICMP_ECHO_REQUEST = 8;
constexpr size_t ICMP_HEADER = 8;
constexpr u16 ECHO_TOTAL = IP_HEADER + ICMP_HEADER;
constexpr size_t LONG_ECHO = 3000; // a long copy, within lo's MTU
constexpr u8 TTL = 64;
constexpr u16 TRIALS = 256;
constexpr size_t FRAME_ROOM = 1600;

// An ICMP echo request of `size` bytes, its checksum set.
void seal_echo(u8* icmp, size_t size, u16 sequence)
{
    icmp[0] = ICMP_ECHO_REQUEST;
    put16(icmp + 6, sequence);
    put16(icmp + 2, 0);
    put16(icmp + 2, internet_checksum(icmp, size));
}

size_t make_echo_request(u8* frame)
{
    u8* ip = start_datagram(frame, own_ip[0], ECHO_TOTAL, IPPROTO_ICMP_NUMBER, TTL);
    seal_header(ip);
    seal_echo(ip + IP_HEADER, ECHO_TOTAL - IP_HEADER, 0);
    return header_size + ECHO_TOTAL;
}

// Sends the first host's traffic by lo, so that answers to it leave from the bottom half by lo.
void route_first_host_by_lo(int sock)
{
    constexpr unsigned SIOCADDRT = 0x890b;
    static char device[] = "lo";
    route_entry_record route = {};
    route.destination = {.family = AF_INET, .port = {}, .address = {}, .zero = {}};
    memcpy(&route.destination.address, host_ip[0], 4);
    route.mask = route.destination;
    route.mask.address = be32::from_host(0xffffffff);
    route.flags = RTF_UP | RTF_HOST;
    route.device_name = address_of(device);
    REQUIRE_EQ(sys::ioctl(sock, SIOCADDRT, &route), 0);
}

} // namespace

TEST_CASE_IN_INIT(a_frame_that_the_bottom_half_sends_during_a_copy_spoils_no_other)
{
    needs_simulator();
    set_up();
    REQUIRE_EQ(load_module("net_registers"), 0);
    REQUIRE_EQ(load_module("lo_capture"), 0);
    // Frames that arrive wait in the card; only its sends interrupt by themselves.
    card_access(0).write(card::interrupt_enable, card::sent | card::error | card::link_changed);
    descriptor card_host{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    descriptor ping{sys::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP_NUMBER)};
    REQUIRE(ping >= 0);
    route_first_host_by_lo(ping);
    inet_socket_address self = {
        .family = AF_INET, .port = {}, .address = INADDR_LOOPBACK, .zero = {}};

    u8 request[FRAME_ROOM];
    size_t request_length = make_echo_request(request);
    static u8 echo[LONG_ECHO], answer[LONG_ECHO + 64];
    auto send = [&](u16 sequence) {
        seal_echo(echo, sizeof echo, sequence);
        unsigned long start = instructions();
        REQUIRE_EQ(sys::sendto(ping, echo, sizeof echo, 0, &self, sizeof self),
                   static_cast<long>(sizeof echo));
        return instructions() - start;
    };
    auto drain = [&] {
        int got = 0;
        while (sys::recv(ping, answer, sizeof answer, MSG_DONTWAIT) > 0)
            ++got;
        return got;
    };
    unsigned long path = send(0);
    int copies = drain();
    REQUIRE(copies > 0, "the long echo comes back");
    // Points spread over the whole send, close enough that several fall within the frame's copy.
    unsigned step = static_cast<unsigned>(path / TRIALS) + 1;
    for (u16 trial = 0; trial < TRIALS; ++trial) {
        REQUIRE_EQ(sys::write(card_host, request, request_length),
                   static_cast<long>(request_length));
        interrupt_after(trial * step);
        send(static_cast<u16>(trial + 1));
        // Besides the long echo: the host's request, and the answer that lo brings back.
        CHECK_EQ(drain(), copies + 2, "interrupted at %u of %lu", trial * step, path);
    }
}
