// The driver of the test network's cards, with the peer ports playing what lies beyond them.
// @net peer
// @net peer
// @module test_net net_peer card_queue
// @capture network.pcap
// @after $TOP/tools/check-capture network.pcap any

#include "support/harness.h"
#include "support/test_network.h"

#include <string>

using namespace test_network;

namespace {

constexpr u16 experimental_type = 0x88b5;
constexpr size_t payload_size = 50;
constexpr u32 queue_length = 100;
constexpr u8 peer_address[address_size] = {0x02, 0, 0, 0, 0, 0x09};
constexpr u8 urgent_mark = 0xff;

// The "dev" line of a device, split into its words.
std::string line_of(std::string_view name)
{
    std::string_view text = file_text("/proc/net/dev");
    size_t at = text.find(std::string{name} + ":");
    if (at == std::string_view::npos)
        return {};
    size_t start = text.rfind('\n', at) + 1;
    return std::string{text.substr(start, text.find('\n', at) - start)};
}

} // namespace

TEST_CASE_IN_INIT(each_card_with_a_cable_becomes_a_device)
{
    clear_kernel_log();
    REQUIRE_EQ(load_module("net_peer"), 0);
    REQUIRE_EQ(load_module("test_net"), 0);
    std::string_view log = kernel_log();
    CHECK_CONTAINS(log, "<6>eth0: test network card 0, 02:4f:52:00:00:01\n");
    CHECK_CONTAINS(log, "<6>eth1: test network card 1, 02:4f:52:00:00:02\n");
    CHECK_CONTAINS(line_of("eth1"), "eth1:       0       0");
}

// The first frame was on its way when the rest came: the urgent one follows it, then the others in
// order, all but the one that found the queue full.
TEST_CASE_IN_INIT(a_busy_card_queues_by_priority)
{
    REQUIRE_EQ(load_module("card_queue"), 0);
    descriptor peer{open_misc_device(peer_names[0], O_RDWR | O_NONBLOCK)};
    u8 frame[window_size];
    std::string order;
    for (long length; (length = sys::read(peer, frame, sizeof frame)) > 0;) {
        CHECK_EQ(length, static_cast<long>(header_size + payload_size));
        CHECK(memcmp(frame, peer_address, address_size) == 0);
        CHECK(frame[12] == experimental_type >> 8 && frame[13] == (experimental_type & 0xff));
        order.push_back(static_cast<char>(frame[header_size]));
    }
    std::string expected{'\0', static_cast<char>(urgent_mark)};
    for (u32 number = 1; number <= queue_length + 1; ++number)
        expected.push_back(static_cast<char>(number));
    CHECK(order == expected, "%zu frames", order.size());
    CHECK_CONTAINS(line_of("eth0"), "  6592     103");
}

// Frames to the card's address and to the group it joined arrive; those to another group do not.
TEST_CASE(frames_from_the_peer_are_received)
{
    descriptor peer{open_misc_device(peer_names[0])};
    constexpr struct {
        u8 destination[address_size];
    } rows[] = {{{0x02, 0x4f, 0x52, 0, 0, 0x01}},
                {{0x01, 0, 0x5e, 0, 0, 0x01}},
                {{0x01, 0, 0x5e, 0, 0, 0x02}}};
    for (const auto& row : rows) {
        u8 frame[64] = {};
        memcpy(frame, row.destination, address_size);
        memcpy(frame + address_size, peer_address, address_size);
        frame[12] = experimental_type >> 8;
        frame[13] = experimental_type & 0xff;
        CHECK_EQ(sys::write(peer, frame, sizeof frame), static_cast<long>(sizeof frame));
    }
    sleep_ms(20);
    CHECK_CONTAINS(line_of("eth0"),
                   "eth0:     128       2    0    0    0     0          0         1");
    // Nobody takes the experimental type, and eth1 is down: neither counts as dropped by the
    // backlog.
    CHECK_EQ(file_text("/proc/net/dev_stat"), "00000000 00000000 00000000 00000000 00000000\n");
}
