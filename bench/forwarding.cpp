// What a datagram costs that passes from the host behind one test card to the host behind the
// other: from its arrival to its departure, and the second host's read of it.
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
    constexpr u16 unwanted_type = 0x88b5; // for experiments: no handler takes it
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
    };
    through();
    auto executed = [](auto action) {
        long start = simulator("get executed");
        for (unsigned round = 0; round < rounds; ++round)
            action();
        return static_cast<unsigned long>(simulator("get executed") - start);
    };
    // The first host's write, and the kernel's taking a frame in, cost what a frame costs that
    // no protocol wants; the second host's read stays in.
    u8 unwanted[header_size + small];
    memcpy(unwanted, frame, sizeof unwanted);
    put16(unwanted + 2 * address_size, unwanted_type);
    unsigned long taking_in = executed([&] { sys::write(first, unwanted, length); });
    unsigned long forwarding = executed(through);
    report_cost("a datagram forwarded between the two cards, with its read", forwarding - taking_in,
                rounds, 4000);
    REQUIRE_EQ(write_file("/proc/sys/net/ipv4/ip_forward", "0\n"), 0);
}
