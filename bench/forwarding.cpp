// What a datagram costs that passes from the host behind one test card to the host behind the
// other: the kernel's work from the first card's taking the frame in to the second card's starting
// to send it, which the simulator's cards time.
// @net peer
// @net peer
// @module net_peer test_net

#include "support/cost.h"
#include "support/forwarding_rig.h"

using namespace forwarding_rig;

TEST_CASE_IN_INIT(forwarding_between_the_cards)
{
    needs_simulator();
    constexpr unsigned rounds = 32;
    constexpr u16 small = 64;
    constexpr u8 ttl = 64;
    set_up();
    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/ip_forward", "1\n"), 0);
    descriptor first{open_misc_device(peer_names[0], O_RDWR)};
    descriptor second{open_misc_device(peer_names[1], O_RDWR)};
    REQUIRE(first >= 0 && second >= 0);
    u8 frame[header_size + small], passed[header_size + small];
    size_t length = make_datagram(frame, small, ttl);
    auto through = [&] {
        sys::write(first, frame, length);
        CHECK_EQ(sys::read(second, passed, sizeof passed), static_cast<long>(length));
        // Both counts are low words of the same counter, so their difference is right.
        return static_cast<unsigned long>(simulator("get net1.started_at")) -
               static_cast<unsigned long>(simulator("get net0.taken_at"));
    };
    through();
    unsigned long forwarding = 0;
    for (unsigned round = 0; round < rounds; ++round)
        forwarding += through();
    report_cost("a datagram forwarded between the two cards", forwarding, rounds, 3000);
    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/ip_forward", "0\n"), 0);
}
