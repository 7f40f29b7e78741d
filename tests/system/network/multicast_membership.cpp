// Joining and leaving multicast groups through the socket options, on the loopback device.

#include "abi/inet.h"
#include "abi/netdevice.h"
#include "abi/route.h"
#include "support/harness.h"
#include "support/inet_accounting.h"

#include <string.h>

namespace {

// Checks which joins, leaves and interface choices the IP socket options accept, and that a joined
// group's datagrams arrive. The cases work on lo, which bring_up_loopback sets up through one of
// the case's own sockets. Each case declares its inet_nothing_left object first, so that it is
// destroyed after the sockets, whose closing drops the memberships they still hold. Errors come
// back as negative numbers straight from the calls and are compared as such.
constexpr int IP_MULTICAST_IF = 32;
constexpr int IP_ADD_MEMBERSHIP = 35;
constexpr int IP_DROP_MEMBERSHIP = 36;
constexpr unsigned SIOCGIFFLAGS = 0x8913;
constexpr unsigned SIOCSIFFLAGS = 0x8914;
constexpr unsigned SIOCSIFADDR = 0x8916;
constexpr unsigned SIOCADDRT = 0x890b;
constexpr unsigned SIOCDELRT = 0x890c;
constexpr int LOOPBACK_INDEX = 1;
constexpr int MEMBERSHIP_LIMIT = 20;
constexpr u32 FIRST_GROUP = 0xe0000105; // 224.0.1.5

// Ties a UDP socket to a scope. The descriptor's initialiser runs before the constructor's body,
// so the check there sees the opened socket.
struct udp_socket : pinned {
    udp_socket() { REQUIRE(descriptor >= 0); }
    ~udp_socket() { sys::close(descriptor); }

    // The interface is named in one of three ways: by index, which is lo unless the caller says
    // otherwise, by address with index 0, or by neither, which leaves it to the route. The raw
    // result is returned so that a case can expect a particular error.
    long membership(int name, u32 group, u32 interface_address = 0,
                    int index = LOOPBACK_INDEX) const
    {
        multicast_request request = {.group = be32::from_host(group),
                                     .interface_address = be32::from_host(interface_address),
                                     .interface_index = index};
        return sys::setsockopt(descriptor, IPPROTO_IP, name, &request, sizeof request);
    }

    int descriptor = static_cast<int>(sys::socket(AF_INET, SOCK_DGRAM, 0));
};

// The loopback device has 127.0.0.1 and is up.
void bring_up_loopback(int descriptor)
{
    ifreq request = {};
    strcpy(request.name, "lo");
    inet_socket_address own = {
        .family = AF_INET, .port = {}, .address = INADDR_LOOPBACK, .zero = {}};
    memcpy(&request.address, &own, sizeof own);
    REQUIRE_EQ(sys::ioctl(descriptor, SIOCSIFADDR, &request), 0);
    // The flags are read first so that IFF_UP is added to them. Writing IFF_UP alone would clear
    // the others.
    REQUIRE_EQ(sys::ioctl(descriptor, SIOCGIFFLAGS, &request), 0);
    request.flags |= IFF_UP;
    REQUIRE_EQ(sys::ioctl(descriptor, SIOCSIFFLAGS, &request), 0);
}

} // namespace

TEST_CASE(a_membership_counts_its_joins_and_the_socket_its_memberships)
{
    inet_nothing_left check;
    udp_socket one;
    bring_up_loopback(one.descriptor);
    CHECK_EQ(one.membership(IP_ADD_MEMBERSHIP, 0x0a000001), -EINVAL);
    // No device has index 99.
    CHECK_EQ(one.membership(IP_ADD_MEMBERSHIP, FIRST_GROUP, 0, 99), -ENODEV);
    CHECK_EQ(one.membership(IP_DROP_MEMBERSHIP, FIRST_GROUP), -EADDRNOTAVAIL);

    // Joins by index are counted: two joins need two leaves, and the third leave finds nothing.
    CHECK_EQ(one.membership(IP_ADD_MEMBERSHIP, FIRST_GROUP), 0);
    CHECK_EQ(one.membership(IP_ADD_MEMBERSHIP, FIRST_GROUP), 0);
    CHECK_EQ(one.membership(IP_DROP_MEMBERSHIP, FIRST_GROUP), 0);
    CHECK_EQ(one.membership(IP_DROP_MEMBERSHIP, FIRST_GROUP), 0);
    CHECK_EQ(one.membership(IP_DROP_MEMBERSHIP, FIRST_GROUP), -EADDRNOTAVAIL);

    // With an interface address a second join of the same group is refused.
    CHECK_EQ(one.membership(IP_ADD_MEMBERSHIP, FIRST_GROUP, 0x7f000001, 0), 0);
    CHECK_EQ(one.membership(IP_ADD_MEMBERSHIP, FIRST_GROUP, 0x7f000001, 0), -EADDRINUSE);

    for (int group = 1; group < MEMBERSHIP_LIMIT; ++group)
        CHECK_EQ(one.membership(IP_ADD_MEMBERSHIP, FIRST_GROUP + group), 0, "group %d", group);
    CHECK_EQ(one.membership(IP_ADD_MEMBERSHIP, FIRST_GROUP + MEMBERSHIP_LIMIT), -ENOBUFS);

    // Another socket has a list of its own; closing the first drops all of its memberships.
    udp_socket other;
    // The very group refused above fits here, so the limit belongs to the socket and not to the
    // machine.
    CHECK_EQ(other.membership(IP_ADD_MEMBERSHIP, FIRST_GROUP + MEMBERSHIP_LIMIT), 0);
}

// With neither an index nor an address, the device that routes to the group is the one joined.
TEST_CASE(a_join_that_names_no_interface_takes_the_route_to_the_group)
{
    inet_nothing_left check;
    udp_socket sk;
    bring_up_loopback(sk.descriptor);
    CHECK_EQ(sk.membership(IP_ADD_MEMBERSHIP, FIRST_GROUP, 0, 0), -ENODEV, "no route to it");

    route_entry_record route = {};
    route.destination = {
        .family = AF_INET, .port = {}, .address = be32::from_host(0xe0000000), .zero = {}};
    route.mask = {
        .family = AF_INET, .port = {}, .address = be32::from_host(0xf0000000), .zero = {}};
    route.flags = RTF_UP;
    static const char device[] = "lo";
    route.device_name = address_of(device);
    REQUIRE_EQ(sys::ioctl(sk.descriptor, SIOCADDRT, &route), 0);
    CHECK_EQ(sk.membership(IP_ADD_MEMBERSHIP, FIRST_GROUP, 0, 0), 0);
    // The membership now names lo's index, which a leave by that index finds.
    CHECK_EQ(sk.membership(IP_DROP_MEMBERSHIP, FIRST_GROUP), 0);
    // The route belongs to the machine and not to the socket, so closing sk would leave it for
    // later cases. The same record names it for removal.
    CHECK_EQ(sys::ioctl(sk.descriptor, SIOCDELRT, &route), 0);
}

TEST_CASE(the_multicast_interface_must_be_one_of_ours)
{
    inet_nothing_left check;
    udp_socket sk;
    bring_up_loopback(sk.descriptor);
    be32 address = be32::from_host(0x7f000001);
    CHECK_EQ(sys::setsockopt(sk.descriptor, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address),
             0);
    // The option is set here with a bare address but read back into a full request, and the length
    // returned confirms that the larger form was filled.
    multicast_request answer = {};
    int length = sizeof answer;
    CHECK_EQ(sys::getsockopt(sk.descriptor, IPPROTO_IP, IP_MULTICAST_IF, &answer, &length), 0);
    CHECK_EQ(length, static_cast<int>(sizeof answer));
    CHECK_EQ(answer.interface_address.host(), 0x7f000001U);

    address = be32::from_host(0x0a000001);
    CHECK_EQ(sys::setsockopt(sk.descriptor, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address),
             -EADDRNOTAVAIL);
    // The zero address is accepted because it withdraws the choice instead of naming a device.
    address = {};
    CHECK_EQ(sys::setsockopt(sk.descriptor, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address),
             0);
}

// What is sent to a group on the loopback device reaches its members once the device has joined.
TEST_CASE(members_of_a_group_receive_what_is_sent_to_it)
{
    inet_nothing_left check;
    constexpr u16 port = 7100;
    constexpr u32 group = FIRST_GROUP + 1;
    udp_socket sender, member, other_member;
    bring_up_loopback(sender.descriptor);
    int on = 1;
    for (int sock : {member.descriptor, other_member.descriptor}) {
        // Both members bind the same port, so the option must be set on each before its bind, or
        // the second bind would fail.
        REQUIRE_EQ(sys::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        inet_socket_address name = {
            .family = AF_INET, .port = to_be16(port), .address = {}, .zero = {}};
        REQUIRE_EQ(sys::bind(sock, &name, sizeof name), 0);
    }
    inet_socket_address to = {
        .family = AF_INET, .port = to_be16(port), .address = be32::from_host(group), .zero = {}};
    // Naming lo as the outgoing interface spares the sender a route to the group.
    be32 loopback = INADDR_LOOPBACK;
    REQUIRE_EQ(
        sys::setsockopt(sender.descriptor, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback),
        0);
    char got[8] = {};
    // Sending to a group without members still succeeds; what is missing shows at the receiver.
    CHECK_EQ(sys::sendto(sender.descriptor, "nobody", 6, 0, &to, sizeof to), 6);
    CHECK_EQ(sys::recv(member.descriptor, got, sizeof got, MSG_DONTWAIT), -EAGAIN,
             "before anyone joined");

    REQUIRE_EQ(member.membership(IP_ADD_MEMBERSHIP, group), 0);
    REQUIRE_EQ(other_member.membership(IP_ADD_MEMBERSHIP, group), 0);
    CHECK_EQ(sys::sendto(sender.descriptor, "joined", 6, 0, &to, sizeof to), 6);
    for (int sock : {member.descriptor, other_member.descriptor}) {
        // The read does not wait: on lo the datagram is expected to be queued by the time sendto
        // returns. Each member gets a copy of its own.
        CHECK_EQ(sys::recv(sock, got, sizeof got, MSG_DONTWAIT), 6);
        CHECK(memcmp(got, "joined", 6) == 0);
    }
}
