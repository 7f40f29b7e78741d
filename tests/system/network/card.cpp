// The driver of the test network's cards, with the peer ports playing what lies beyond them.
// @net peer
// @net peer
// @module test_net net_peer card_queue net_registers
// @capture network.pcap
// @after $TOP/tools/check-capture network.pcap any

#include "abi/netdevice.h"
#include "abi/socket.h"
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
constexpr unsigned SIOCGIFFLAGS = 0x8913;
constexpr unsigned SIOCSIFFLAGS = 0x8914;
constexpr unsigned SIOCSIFHWADDR = 0x8924;
constexpr unsigned SIOCGIFHWADDR = 0x8927;
constexpr unsigned SIOCSIFHWBROADCAST = 0x8937;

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

// A request that names a device and carries a link address of the given family.
ifreq link_request(const char* device, u16 family, const u8* address)
{
    ifreq request = {};
    strcpy(request.name, device);
    request.address.family = family;
    memcpy(request.address.data, address, address_size);
    return request;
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

// The link address changes only while the card is down; the broadcast address whenever asked; the
// all-multicast flag reaches the card's receive control.
TEST_CASE(link_requests_reach_the_card)
{
    descriptor control{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    REQUIRE(control >= 0);
    constexpr u8 new_address[address_size] = {0x02, 0x4f, 0x52, 0, 0, 0x42};
    auto ask = [&](unsigned number, ifreq request) {
        return sys::ioctl(control, number, &request);
    };

    CHECK_EQ(ask(SIOCSIFHWADDR, link_request("lo", ARPHRD_LOOPBACK, new_address)), -EOPNOTSUPP);
    CHECK_EQ(ask(SIOCSIFHWADDR, link_request("eth1", ARPHRD_LOOPBACK, new_address)), -EINVAL);
    CHECK_EQ(ask(SIOCSIFHWADDR, link_request("eth1", ARPHRD_ETHER, new_address)), 0);
    ifreq read_back = link_request("eth1", 0, new_address);
    memset(read_back.address.data, 0, address_size);
    REQUIRE_EQ(sys::ioctl(control, SIOCGIFHWADDR, &read_back), 0);
    CHECK_EQ(read_back.address.family, ARPHRD_ETHER);
    CHECK(memcmp(read_back.address.data, new_address, address_size) == 0);

    CHECK_EQ(ask(SIOCSIFHWBROADCAST, link_request("eth1", AF_UNSPEC, new_address)), -EINVAL);
    CHECK_EQ(ask(SIOCSIFHWBROADCAST, link_request("eth1", ARPHRD_ETHER, new_address)), 0);

    REQUIRE_EQ(load_module("net_registers"), 0);
    card_access card(1);
    ifreq flags = {};
    strcpy(flags.name, "eth1");
    for (u16 wanted : {u16(IFF_UP | IFF_ALLMULTI), u16(IFF_UP), u16(0)}) {
        flags.flags = wanted;
        REQUIRE_EQ(sys::ioctl(control, SIOCSIFFLAGS, &flags), 0, "flags %#x", wanted);
        REQUIRE_EQ(sys::ioctl(control, SIOCGIFFLAGS, &flags), 0);
        CHECK_EQ(flags.flags & (IFF_UP | IFF_ALLMULTI), wanted);
        if (wanted & IFF_UP)
            CHECK_EQ(card.read(card::control) & card::all_multicast,
                     wanted & IFF_ALLMULTI ? card::all_multicast : 0U, "flags %#x", wanted);
        // An open card keeps its address.
        CHECK_EQ(ask(SIOCSIFHWADDR, link_request("eth1", ARPHRD_ETHER, new_address)),
                 wanted & IFF_UP ? -EBUSY : 0, "flags %#x", wanted);
    }
}
