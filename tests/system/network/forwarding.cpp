// Datagrams that pass from the host behind one card to the host behind the other: only when
// forwarding is on, a hop older, and cut to the second card's MTU or refused when they may not be.
// @net peer
// @net peer
// @module net_peer test_net
// @capture network.pcap
// @after $TOP/tools/check-capture network.pcap any

#include "support/forwarding_rig.h"
#include "support/inet_accounting.h"
#include "support/net_reports.h"

using namespace forwarding_rig;

namespace {

constexpr u8 ICMP_DEST_UNREACHABLE = 3, FRAGMENTATION_NEEDED = 4;
constexpr u8 ICMP_TIME_EXCEEDED = 11, TTL_EXCEEDED = 0;
constexpr u8 IPPROTO_ICMP_NUMBER = 1;
constexpr u8 DEFAULT_TTL = 64;
constexpr u16 SMALL = 64, LARGE = 1500;
constexpr size_t FRAME_ROOM = 1600;
constexpr u16 ICMP_ERROR_LONGEST = 576;

struct hosts {
    descriptor first{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    descriptor second{open_misc_device(peer_names[1], O_RDWR | O_NONBLOCK)};

    hosts()
    {
        REQUIRE(first >= 0 && second >= 0);
        u8 frame[FRAME_ROOM];
        while (next_ip_frame(first, frame, sizeof frame, 0) > 0 ||
               next_ip_frame(second, frame, sizeof frame, 0) > 0) {
        }
    }

    void send(u16 total, u8 ttl, u16 fragment_word = 0) const
    {
        u8 frame[FRAME_ROOM];
        size_t length = make_datagram(frame, total, ttl, fragment_word);
        REQUIRE_EQ(sys::write(first, frame, length), static_cast<long>(length));
    }
};

void set_forwarding(bool on)
{
    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/ip_forward", on ? "1\n" : "0\n"), 0);
}

// The ICMP error that the first host was sent: its type, code and rest word.
struct icmp_error {
    u8 type = 0, code = 0;
    u16 rest_low = 0;
    u16 total_length = 0; // of the datagram that carries it
};

icmp_error error_back(const hosts& peers)
{
    u8 frame[FRAME_ROOM];
    long length = next_ip_frame(peers.first, frame, sizeof frame);
    if (length <= 0)
        return {};
    const u8* ip = frame + header_size;
    CHECK_EQ(ip[9], IPPROTO_ICMP_NUMBER);
    CHECK(memcmp(ip + 16, host_ip[0], 4) == 0, "back to the first host");
    const u8* icmp = ip + IP_HEADER;
    CHECK_EQ(ones_complement_sum(icmp, get16(ip + 2) - IP_HEADER), 0xffff, "ICMP checksum");
    return {.type = icmp[0],
            .code = icmp[1],
            .rest_low = get16(icmp + 6),
            .total_length = get16(ip + 2)};
}

} // namespace

TEST_CASE_IN_INIT(setting_up)
{
    set_up();
}

TEST_CASE_IN_INIT(nothing_passes_without_forwarding)
{
    inet_nothing_left check;
    hosts peers;
    set_forwarding(false);
    peers.send(SMALL, 2);
    u8 frame[FRAME_ROOM];
    CHECK_EQ(next_ip_frame(peers.second, frame, sizeof frame), 0);
    CHECK_EQ(next_ip_frame(peers.first, frame, sizeof frame), 0, "and nothing is said");
}

TEST_CASE_IN_INIT(a_forwarded_datagram_is_a_hop_older)
{
    inet_nothing_left check;
    hosts peers;
    set_forwarding(true);
    peers.send(SMALL, 2);
    u8 frame[FRAME_ROOM];
    REQUIRE_EQ(next_ip_frame(peers.second, frame, sizeof frame),
               static_cast<long>(header_size + SMALL));
    CHECK(memcmp(frame, host_address[1], address_size) == 0, "to the second host");
    CHECK(memcmp(frame + address_size, card_address[1], address_size) == 0, "from eth1");
    const u8* ip = frame + header_size;
    CHECK_EQ(ip[8], 1, "TTL");
    CHECK_EQ(ones_complement_sum(ip, IP_HEADER), 0xffff, "header checksum");

    // One that has no hop left is refused, and the sender hears so.
    peers.send(SMALL, 1);
    CHECK_EQ(next_ip_frame(peers.second, frame, sizeof frame), 0);
    icmp_error error = error_back(peers);
    CHECK_EQ(error.type, ICMP_TIME_EXCEEDED);
    CHECK_EQ(error.code, TTL_EXCEEDED);
    set_forwarding(false);
}

TEST_CASE_IN_INIT(a_datagram_too_large_for_the_next_card_is_cut_unless_it_may_not_be)
{
    inet_nothing_left check;
    hosts peers;
    set_forwarding(true);
    peers.send(LARGE, 64, DONT_FRAGMENT);
    u8 frame[FRAME_ROOM];
    CHECK_EQ(next_ip_frame(peers.second, frame, sizeof frame), 0);
    icmp_error error = error_back(peers);
    CHECK_EQ(error.type, ICMP_DEST_UNREACHABLE);
    CHECK_EQ(error.code, FRAGMENTATION_NEEDED);
    CHECK_EQ(error.rest_low, narrow_mtu, "the next hop's MTU");
    CHECK_EQ(error.total_length, ICMP_ERROR_LONGEST, "as much of the datagram as fits");

    // The data is cut at multiples of 8 bytes: 552, 552 and the 376 left.
    peers.send(LARGE, 64);
    constexpr u16 pieces[] = {552, 552, 376};
    u16 offset = 0;
    for (size_t piece = 0; piece < std::size(pieces); ++piece) {
        long length = next_ip_frame(peers.second, frame, sizeof frame);
        REQUIRE(length > 0, "fragment %u", piece);
        const u8* ip = frame + header_size;
        CHECK_EQ(get16(ip + 2), IP_HEADER + pieces[piece], "fragment %u", piece);
        u16 word = get16(ip + 6);
        CHECK_EQ((word & OFFSET_BITS) * 8, offset, "fragment %u", piece);
        CHECK_EQ((word & MORE_FRAGMENTS) != 0, piece + 1 < std::size(pieces), "fragment %u", piece);
        CHECK_EQ(ones_complement_sum(ip, IP_HEADER), 0xffff, "fragment %u", piece);
        offset = static_cast<u16>(offset + pieces[piece]);
    }
    CHECK_EQ(next_ip_frame(peers.second, frame, sizeof frame), 0, "no more");
    set_forwarding(false);
}

// Errors toward the first host share one bucket, but those that path-MTU discovery needs are
// never held back.
TEST_CASE_IN_INIT(fragmentation_needed_is_never_limited)
{
    inet_nothing_left check;
    constexpr int BURST = 10, BUCKET = 6;
    hosts peers;
    set_forwarding(true);
    sleep_ms(7000); // a full bucket
    auto errors_after = [&](int sent, u16 total, u8 ttl, u16 fragment_word) {
        for (int i = 0; i < sent; ++i)
            peers.send(total, ttl, fragment_word);
        int errors = 0;
        u8 frame[FRAME_ROOM];
        while (next_ip_frame(peers.first, frame, sizeof frame) > 0)
            errors += frame[header_size + 9] == IPPROTO_ICMP_NUMBER;
        return errors;
    };
    CHECK_EQ(errors_after(BURST, SMALL, 1, 0), BUCKET, "time exceeded");
    CHECK_EQ(errors_after(BURST, LARGE, 64, DONT_FRAGMENT), BURST, "fragmentation needed");
    u8 frame[FRAME_ROOM];
    while (next_ip_frame(peers.second, frame, sizeof frame) > 0) {
    }
    set_forwarding(false);
}

// Whether a datagram is passed on is the arrival device's own switch, and a change of it takes
// effect at once.
TEST_CASE_IN_INIT(the_arrival_devices_switch_decides)
{
    inet_nothing_left check;
    hosts peers;
    set_forwarding(true);
    struct {
        const char* arrival;
        const char* departure;
        bool passes;
    } const cases[] = {{"1\n", "1\n", true}, {"0\n", "1\n", false}, {"1\n", "0\n", true}};
    for (const auto& each : cases) {
        REQUIRE_EQ(write_file("/proc/sys/net/ipv4/conf/eth0/forwarding", each.arrival), 0);
        REQUIRE_EQ(write_file("/proc/sys/net/ipv4/conf/eth1/forwarding", each.departure), 0);
        peers.send(SMALL, 2);
        u8 frame[FRAME_ROOM];
        CHECK_EQ(next_ip_frame(peers.second, frame, sizeof frame) > 0, each.passes,
                 "arriving %.1s, leaving %.1s", each.arrival, each.departure);
        CHECK_EQ(file_text("/proc/sys/net/ipv4/ip_forward"), "1\n");
    }
    set_forwarding(false);
}

namespace {

// An ICMP message of `type` from the first host to us, with a word of data.
size_t make_icmp(u8* frame, u8 type, const u8* word)
{
    constexpr u16 TOTAL = IP_HEADER + 12;
    u8* ip = start_datagram(frame, own_ip[0], TOTAL, IPPROTO_ICMP_NUMBER, DEFAULT_TTL);
    seal_header(ip);
    u8* icmp = ip + IP_HEADER;
    icmp[0] = type;
    memcpy(icmp + 8, word, 4);
    put16(icmp + 2, internet_checksum(icmp, TOTAL - IP_HEADER));
    return header_size + TOTAL;
}

} // namespace

// A mask request is not answered. A mask reply from a neighbour is only checked, and only by a
// router that logs what is odd: one that our address does not have is logged.
TEST_CASE_IN_INIT(address_masks_are_only_checked)
{
    inet_nothing_left check;
    constexpr u8 ADDRESS_MASK_REQUEST = 17, ADDRESS_MASK_REPLY = 18;
    constexpr u8 ours[4] = {255, 255, 255, 0}, wider[4] = {255, 255, 0, 0};
    constexpr std::string_view WRONG = "Wrong address mask FFFF0000 from C0A80109/eth0";
    hosts peers;
    u8 frame[FRAME_ROOM];
    long requests = snmp_figure("Icmp", "InAddrMasks");
    size_t length = make_icmp(frame, ADDRESS_MASK_REQUEST, ours);
    REQUIRE_EQ(sys::write(peers.first, frame, length), static_cast<long>(length));
    CHECK_EQ(next_ip_frame(peers.first, frame, sizeof frame), 0, "no answer");
    CHECK_EQ(snmp_figure("Icmp", "InAddrMasks"), requests + 1);

    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/conf/all/log_martians", "1\n"), 0);
    struct {
        bool forwarding;
        const u8* mask;
        bool logged;
    } const cases[] = {{false, wider, false}, {true, ours, false}, {true, wider, true}};
    long replies = snmp_figure("Icmp", "InAddrMaskReps");
    for (const auto& each : cases) {
        set_forwarding(each.forwarding);
        clear_kernel_log();
        length = make_icmp(frame, ADDRESS_MASK_REPLY, each.mask);
        REQUIRE_EQ(sys::write(peers.first, frame, length), static_cast<long>(length));
        CHECK_EQ(next_ip_frame(peers.first, frame, sizeof frame), 0, "no answer");
        CHECK_EQ(kernel_log().find(WRONG) != std::string_view::npos, each.logged,
                 "forwarding %d, mask %u bits", each.forwarding, each.mask == ours ? 24 : 16);
    }
    CHECK_EQ(snmp_figure("Icmp", "InAddrMaskReps"), replies + static_cast<long>(std::size(cases)));
    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/conf/all/log_martians", "0\n"), 0);
    set_forwarding(false);
}
