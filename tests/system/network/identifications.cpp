// A datagram that a task sends and one that the bottom half sends meanwhile take different
// identifications. The card holds an echo request back until the simulator raises the card's
// interrupt at a chosen instruction while the task sends, at every instruction of its path in turn;
// the bottom half answers the request there.
// @net peer
// @net peer
// @module net_peer test_net net_registers
// @seconds 120

#include "support/forwarding_rig.h"
#include "support/simulator.h"

using namespace forwarding_rig;

namespace {

constexpr u8 IPPROTO_ICMP_NUMBER = 1;
constexpr u8 ICMP_ECHO_REQUEST = 8;
constexpr u16 ECHO_TOTAL = IP_HEADER + 8;
constexpr u8 TTL = 64;
constexpr unsigned CARD_LINE = 18; // the first card's interrupt
constexpr unsigned INSTRUCTIONS_PER_US = 100;
constexpr u16 PORT = 6000;
constexpr size_t FRAME_ROOM = 1600;

size_t make_echo_request(u8* frame)
{
    u8* ip = start_datagram(frame, own_ip[0], ECHO_TOTAL, IPPROTO_ICMP_NUMBER, TTL);
    seal_header(ip);
    u8* icmp = ip + IP_HEADER;
    icmp[0] = ICMP_ECHO_REQUEST;
    put16(icmp + 2, static_cast<u16>(~ones_sum(icmp, ECHO_TOTAL - IP_HEADER)));
    return header_size + ECHO_TOTAL;
}

// Raises the card's interrupt this many instructions from now.
void interrupt_after(unsigned count)
{
    char line[64];
    bounded_writer{line}.print("after %u.%02uus irq %u once", count / INSTRUCTIONS_PER_US,
                               count % INSTRUCTIONS_PER_US, CARD_LINE);
    simulator(line);
}

} // namespace

TEST_CASE_IN_INIT(the_task_and_the_bottom_half_never_share_an_identification)
{
    needs_simulator();
    set_up();
    REQUIRE_EQ(load_module("net_registers"), 0);
    descriptor peer{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    card_access card(0);
    // Frames that arrive wait in the card; only its sends interrupt by themselves.
    card.write(card::interrupt_enable, card::sent | card::error | card::link_changed);

    descriptor sock{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    inet_socket_address host = {
        .family = AF_INET, .port = to_be16(PORT), .address = {}, .zero = {}};
    memcpy(&host.address, host_ip[0], 4);
    REQUIRE_EQ(sys::connect(sock, &host, sizeof host), 0);
    u8 frame[FRAME_ROOM];
    size_t request_length = make_echo_request(frame);
    u8 request[FRAME_ROOM];
    memcpy(request, frame, request_length);

    unsigned long start = instructions();
    REQUIRE_EQ(sys::send(sock, "x", 1, 0), 1);
    unsigned long path = instructions() - start;
    while (next_ip_frame(peer, frame, sizeof frame, 50) > 0) {
    }

    unsigned shared = 0;
    for (unsigned at = 0; at < path && shared == 0; ++at) {
        REQUIRE_EQ(sys::write(peer, request, request_length), static_cast<long>(request_length));
        interrupt_after(at);
        REQUIRE_EQ(sys::send(sock, "x", 1, 0), 1);
        u16 ids[2];
        int seen = 0;
        while (seen < 2 && next_ip_frame(peer, frame, sizeof frame) > 0)
            ids[seen++] = get16(frame + header_size + 4);
        REQUIRE_EQ(seen, 2, "the datagram and the reply, interrupted at %u", at);
        shared += ids[0] == ids[1];
        CHECK(ids[0] != ids[1], "both %#x, interrupted at %u of %lu", ids[0], at, path);
    }
}
