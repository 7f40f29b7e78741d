// Echo requests of the largest size from a host that the card's peer port plays. The kernel
// answers one whole, in 44 fragments; a reply that would not fit beside fragments that still wait
// to leave is not begun, rather than cut short into fragments that nobody can use.
// @net peer
// @module net_peer test_net

#include "support/harness.h"
#include "support/simulator.h"
#include "support/test_network.h"
#include "support/wire_bytes.h"

#include <string.h>

using namespace test_network;

namespace {

constexpr u8 card_address[address_size] = {0x02, 0x4f, 0x52, 0, 0, 0x01};
constexpr u8 peer_address[address_size] = {0x02, 0, 0, 0, 0, 0x09};
constexpr u8 our_ip[4] = {192, 168, 1, 5};
constexpr u8 peer_ip[4] = {192, 168, 1, 9};
constexpr u16 ETH_P_IP = 0x0800, ETH_P_ARP = 0x0806;
constexpr u16 ARP_REQUEST = 1;
constexpr size_t IP_HEADER = 20, ICMP_HEADER = 8;
constexpr size_t PAYLOAD = 65000;
constexpr size_t MESSAGE = ICMP_HEADER + PAYLOAD;
constexpr size_t PIECE = 1480; // of a 1500-byte frame, a multiple of 8
constexpr int FRAGMENTS = (MESSAGE + PIECE - 1) / PIECE;
constexpr u8 ECHO_REQUEST = 8, ECHO_REPLY = 0, ICMP = 1;
constexpr u16 MORE_FRAGMENTS = 0x2000;

void frame_header(u8* frame, u16 type)
{
    memcpy(frame, card_address, address_size);
    memcpy(frame + address_size, peer_address, address_size);
    put16(frame + 2 * address_size, type);
}

u8 message[MESSAGE];
u8 frame[header_size + IP_HEADER + PIECE];

// Writes the echo request with this identification as fragments onto the card's cable.
void send_request(int peer, u16 id)
{
    memset(message, 0, ICMP_HEADER);
    message[0] = ECHO_REQUEST;
    put16(message + 4, id);
    for (size_t i = 0; i < PAYLOAD; ++i)
        message[ICMP_HEADER + i] = static_cast<u8>(i * 7 + id);
    put16(message + 2, internet_checksum(message, MESSAGE));
    for (size_t offset = 0; offset < MESSAGE; offset += PIECE) {
        size_t length = std::min(PIECE, MESSAGE - offset);
        frame_header(frame, ETH_P_IP);
        u8* ip = frame + header_size;
        memset(ip, 0, IP_HEADER);
        ip[0] = 0x45;
        put16(ip + 2, static_cast<u16>(IP_HEADER + length));
        put16(ip + 4, id);
        bool last = offset + length == MESSAGE;
        put16(ip + 6, static_cast<u16>(offset / 8 | (last ? 0 : MORE_FRAGMENTS)));
        ip[8] = 64;
        ip[9] = ICMP;
        memcpy(ip + 12, peer_ip, 4);
        memcpy(ip + 16, our_ip, 4);
        put16(ip + 10, internet_checksum(ip, IP_HEADER));
        memcpy(ip + IP_HEADER, message + offset, length);
        long size = static_cast<long>(header_size + IP_HEADER + length);
        REQUIRE_EQ(sys::write(peer, frame, static_cast<size_t>(size)), size);
    }
}

struct reply_count {
    int fragments = 0;
    u32 bytes = 0;
};

// The fragments of the echo replies that the card sent until none came for a while, by the
// request they answer: the first of its two. A reply leaves from its last fragment to its first,
// which alone shows whose reply it is; all carry the reply's own identification.
void count_replies(int peer, u16 first_id, reply_count (&counts)[2])
{
    constexpr int most_datagrams = 4;
    struct datagram {
        u16 ip_id = 0;
        int request = -1;
        reply_count count;
    } seen[most_datagrams];
    int datagrams = 0;
    u8 sent[1600];
    long quiet_until = ticks() + 50;
    while (ticks() < quiet_until) {
        long got = sys::read(peer, sent, sizeof sent);
        if (got < 0) {
            sleep_ms(10);
            continue;
        }
        quiet_until = ticks() + 50;
        const u8* ip = sent + header_size;
        if (got < static_cast<long>(header_size + IP_HEADER) ||
            get16(sent + 2 * address_size) != ETH_P_IP || ip[9] != ICMP)
            continue;
        size_t header = (ip[0] & 0xf) * 4U;
        int at = 0;
        while (at < datagrams && seen[at].ip_id != get16(ip + 4))
            ++at;
        REQUIRE(at < most_datagrams, "more replies than were asked for");
        if (at == datagrams)
            seen[datagrams++].ip_id = get16(ip + 4);
        ++seen[at].count.fragments;
        seen[at].count.bytes += get16(ip + 2) - static_cast<u32>(header);
        const u8* icmp = ip + header;
        if ((get16(ip + 6) & 0x1fff) == 0 && icmp[0] == ECHO_REPLY)
            seen[at].request = get16(icmp + 4) - first_id;
    }
    for (int at = 0; at < datagrams; ++at) {
        REQUIRE(seen[at].request == 0 || seen[at].request == 1,
                "a reply without its first fragment, %d fragments", seen[at].count.fragments);
        counts[seen[at].request] = seen[at].count;
    }
}

} // namespace

TEST_CASE(the_largest_echo_is_answered_whole_or_not_at_all)
{
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    REQUIRE_EQ(load_module("net_peer"), 0);
    REQUIRE_EQ(load_module("test_net"), 0);
    REQUIRE_EQ(
        run_program({"/sbin/ifconfig", "eth0", "192.168.1.5", "netmask", "255.255.255.0", "up"}),
        0);
    descriptor peer{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    REQUIRE(peer >= 0);
    // Asking for our address makes us know the peer's, so the replies need not wait for ARP.
    u8 arp[header_size + ARP_LENGTH] = {};
    frame_header(arp, ETH_P_ARP);
    memset(arp, 0xff, address_size);
    put_arp_message(arp + header_size, ARP_REQUEST, peer_address, peer_ip, nullptr, our_ip);
    REQUIRE_EQ(sys::write(peer, arp, sizeof arp), static_cast<long>(sizeof arp));

    constexpr u16 first_id = 100;
    reply_count alone[2];
    send_request(peer, first_id);
    count_replies(peer, first_id, alone);
    CHECK_EQ(alone[0].fragments, FRAGMENTS);
    CHECK_EQ(alone[0].bytes, static_cast<u32>(MESSAGE));

    // Two while the card's transmitter is held: the second reply finds the first one's fragments
    // still waiting, and charged.
    reply_count both[2];
    simulator("net 0 hold");
    send_request(peer, first_id);
    send_request(peer, first_id + 1);
    simulator("net 0 release");
    count_replies(peer, first_id, both);
    CHECK_EQ(both[0].fragments, FRAGMENTS);
    CHECK_EQ(both[0].bytes, static_cast<u32>(MESSAGE));
    CHECK_EQ(both[1].fragments, 0, "the second reply was begun");
}
