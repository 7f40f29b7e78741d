// A card cabled to a tap device in the run's own network namespace: the machine's own stack
// answers an ARP request sent through net_registers, learns the guest's address from it, and so
// sends its datagrams straight to the card.
// @net tap:orvek0
// @before ip address add 10.9.0.1/24 dev orvek0
// @during for try in $(seq 400); do ip neighbour show 10.9.0.2 dev orvek0 | grep -q 02:4f:52:00:00:01 && break; sleep 0.05; done; for try in 1 2 3; do echo probe >/dev/udp/10.9.0.2/9; sleep 0.2; done
// @module net_registers
// @capture network.pcap
// @after $TOP/tools/check-capture network.pcap

#include "support/harness.h"
#include "support/test_network.h"

using namespace test_network;

namespace {

constexpr u8 machine_address[] = {10, 9, 0, 1};
constexpr u8 guest_address[] = {10, 9, 0, 2};
constexpr size_t arp_size = 42;
constexpr size_t type_at = 12, operation_at = 20, sender_at = 22, target_at = 32;
constexpr u8 arp_type[] = {0x08, 0x06};
constexpr u8 request_head[] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01}; // Ethernet, IPv4, request
constexpr u8 reply[] = {0x00, 0x02};
constexpr size_t protocol_at = 23;
constexpr u8 ipv4_type[] = {0x08, 0x00};
constexpr u8 udp = 17;
constexpr int patience_ms = 10000;
constexpr int poll_ms = 10;
constexpr int asking_ms = 200;

std::string arp_request(const std::array<u8, address_size>& own)
{
    std::string frame(arp_size, '\0');
    auto put = [&](size_t at, const auto& bytes) {
        memcpy(frame.data() + at, &bytes[0], sizeof bytes);
    };
    frame.replace(0, address_size, address_size, '\xff');
    memcpy(frame.data() + address_size, own.data(), address_size);
    put(type_at, arp_type);
    put(type_at + sizeof arp_type, request_head);
    memcpy(frame.data() + sender_at, own.data(), address_size);
    put(sender_at + address_size, guest_address);
    put(target_at + address_size, machine_address);
    return frame;
}

std::string_view bytes_of(const auto& array)
{
    return {reinterpret_cast<const char*>(&array[0]), sizeof array};
}

// The next frame of this type, within the patience.
std::string next_frame(const card_access& card, std::string_view type, int patience = patience_ms)
{
    for (int waited = 0; waited < patience; waited += poll_ms) {
        if (!(card.read(card::status) & card::received)) {
            sleep_ms(poll_ms);
            continue;
        }
        std::string frame = card.take_received();
        if (frame.size() >= arp_size && std::string_view(frame).substr(type_at, 2) == type)
            return frame;
    }
    return {};
}

} // namespace

TEST_CASE(the_machines_stack_answers_arp_and_learns)
{
    REQUIRE_EQ(load_module("net_registers"), 0);
    card_access card(0);
    card.write(card::control, card::receive);
    // The machine drops what it sends until it has seen the tap's carrier come up.
    std::string answer;
    for (int asked = 0; answer.empty() && asked < patience_ms; asked += asking_ms) {
        card.transmit(arp_request(card.address()));
        answer = next_frame(card, bytes_of(arp_type), asking_ms);
    }
    REQUIRE(!answer.empty(), "no ARP reply");
    std::string_view view = answer;
    CHECK_EQ(view.substr(operation_at, 2), bytes_of(reply));
    CHECK_EQ(view.substr(sender_at + address_size, 4), bytes_of(machine_address));
    CHECK_EQ(view.substr(target_at + address_size, 4), bytes_of(guest_address));

    std::string datagram = next_frame(card, bytes_of(ipv4_type));
    REQUIRE(!datagram.empty(), "no datagram from the machine");
    CHECK_EQ(std::string_view(datagram).substr(0, address_size), bytes_of(card.address()));
    CHECK_EQ(datagram[protocol_at], udp);
}
