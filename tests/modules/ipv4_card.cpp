// IPv4 on an Ethernet card: the address it is given and the routes that come with it, and the
// input routes of datagrams that arrive on it.

#include "abi/inet.h"
#include "abi/route.h"
#include "core/module.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "network/fib.h"
#include "network/inet_address.h"
#include "network/ip.h"
#include "network/ip_io.h"
#include "network/ip_route.h"
#include "network/netdevice.h"
#include "network/skb_routines.h"
#include "network/snmp.h"
#include "network/utilities.h"
#include "support/check.h"

namespace {

constexpr unsigned ADD_ROUTE = 0x890b, DELETE_ROUTE = 0x890c;
constexpr unsigned SET_ADDRESS = 0x8916, GET_BROADCAST = 0x8919, GET_NETMASK = 0x891b;
constexpr u16 ETHERNET_TYPE_IP = 0x0800;

// Gives the address in network order. The first part is cast because 192 << 24 does not fit in an
// int.
constexpr be32 address(u8 a, u8 b, u8 c, u8 d)
{
    return to_be32(static_cast<u32>(a) << 24 | b << 16 | c << 8 | d);
}

constexpr be32 OWN = address(192, 168, 1, 5);
constexpr be32 NEIGHBOUR = address(192, 168, 1, 9);
constexpr be32 OTHER_NEIGHBOUR = address(192, 168, 1, 7);

// Makes one ioctl on a request in kernel memory. The reply overwrites the request's address, so
// after a failure `answer` may hold no more than the `value` sent.
int interface_request(unsigned command, be32 value, be32* answer = nullptr)
{
    ifreq argument = {};
    strncpy(argument.name, "eth0", IFNAMSIZ - 1);
    inet_socket_address where = {.family = AF_INET, .address = value};
    memcpy(&argument.address, &where, sizeof where);
    int result;
    {
        // The ioctl expects a user pointer; the kernel segment lets it take this stack address.
        kernel_segment_guard kernel;
        result = devinet_ioctl(command, user_ptr<void>{address_of(&argument)});
    }
    if (answer) {
        memcpy(&where, &argument.address, sizeof where);
        *answer = where.address;
    }
    return result;
}

// The input route of a datagram from `source` to `destination` that came in on `device`.
int input_route(netdevice& device, be32 destination, be32 source, route_cache_entry*& route)
{
    skbuff* buffer = alloc_skb(64, ALLOC_KERNEL);
    if (!CHECK(buffer))
        return -ENOMEM;
    buffer->dev = &device;
    buffer->protocol = be16::from_host(ETHERNET_TYPE_IP);
    int error = ip_route_input_cached(*buffer, destination, source, 0, device);
    route = buffer->dst ? &route_of(*buffer->dst) : nullptr;
    // Freeing the buffer drops its reference, so the caller gets one of its own and must drop it.
    if (route)
        take_reference(*route);
    kfree_skb(*buffer); // the buffer's reference goes with it
    return error;
}

void the_address_brings_its_routes(netdevice& card)
{
    CHECK_EQ(interface_request(SET_ADDRESS, OWN), 0);
    be32 mask, broadcast;
    CHECK_EQ(interface_request(GET_NETMASK, {}, &mask), 0);
    CHECK(mask == address(255, 255, 255, 0));
    CHECK_EQ(interface_request(GET_BROADCAST, {}, &broadcast), 0);
    CHECK(broadcast == address(192, 168, 1, 255));
    rtnl_lock();
    CHECK_EQ(dev_change_flags(card, card.flags | IFF_UP), 0);
    rtnl_unlock();
    CHECK(fib_address_type(OWN) == route_type::local);
    CHECK(fib_address_type(address(192, 168, 1, 255)) == route_type::broadcast);
    // Both ends of the subnet count as broadcast, .0 as well as .255.
    CHECK(fib_address_type(address(192, 168, 1, 0)) == route_type::broadcast);
    CHECK(fib_address_type(NEIGHBOUR) == route_type::unicast);
}

void arrivals_are_routed_by_what_they_are_for(netdevice& card)
{
    route_cache_entry* route = nullptr;
    CHECK_EQ(input_route(card, OWN, NEIGHBOUR, route), 0);
    if (route) {
        CHECK(route->type == route_type::local);
        CHECK(route->flags & route_flag::local);
        CHECK(route->flags & route_flag::direct_source);
        CHECK(route->specific_destination == OWN);
        drop_reference(*route);
    }
    CHECK_EQ(input_route(card, INADDR_BROADCAST, NEIGHBOUR, route), 0);
    if (route) {
        CHECK(route->flags & route_flag::broadcast);
        drop_reference(*route);
    }
    CHECK_EQ(input_route(card, OWN, INADDR_LOOPBACK, route), -EINVAL, "a loopback source");
    CHECK_EQ(input_route(card, OTHER_NEIGHBOUR, NEIGHBOUR, route), -EINVAL, "not forwarding");

    // Forwarding on: a datagram for a neighbour on the same wire is sent on, and its sender
    // told of the better way.
    ipv4_devconf.forwarding = 1;
    // Setting the flag is only half of the switch: this call carries the change on, and
    // `ip_statistics.Forwarding` is checked after it further down.
    ipv4_forwarding_change();
    CHECK_EQ(input_route(card, OTHER_NEIGHBOUR, NEIGHBOUR, route), 0);
    if (route) {
        CHECK(route->dev == &card);
        CHECK(route->flags & route_flag::do_redirect);
        CHECK(!(route->flags & route_flag::local));
        CHECK_EQ(route->pmtu, card.mtu);
        drop_reference(*route);
    }
    // On input a missing route is no failure of the lookup: it returns 0 and a route that carries
    // the positive error number.
    CHECK_EQ(input_route(card, address(10, 0, 0, 1), NEIGHBOUR, route), 0, "unreachable");
    if (route) {
        CHECK(route->type == route_type::unreachable);
        CHECK_EQ(route->error, ENETUNREACH);
        drop_reference(*route);
    }
    ipv4_devconf.forwarding = 0;
    ipv4_forwarding_change();
}

// A datagram of `length` bytes from the neighbour to another one, held once more by the caller.
skbuff* passing_through(netdevice& card, u8 ttl, u32 length, bool dont_fragment)
{
    skbuff* buffer = alloc_skb(length + 32, ALLOC_KERNEL);
    if (!CHECK(buffer))
        return nullptr;
    skb_reserve(*buffer, 32);
    u8* start = skb_put(*buffer, length);
    memset(start, 0, length);
    auto& header = *reinterpret_cast<ip_header*>(start);
    // 0x45 is version 4 with a header of 5 words, 20 bytes. The checksum is made afterwards, since
    // it covers these fields.
    header = {.version_length = 0x45,
              .total_length = to_be16(static_cast<u16>(length)),
              .fragment = to_be16(dont_fragment ? ip_fragment_bits::dont_fragment : 0),
              .ttl = ttl,
              .protocol = 17,
              .source = NEIGHBOUR,
              .destination = OTHER_NEIGHBOUR};
    ip_send_check(header);
    buffer->dev = &card;
    buffer->protocol = be16::from_host(ETHERNET_TYPE_IP);
    buffer->network_header = start;
    if (!CHECK_EQ(ip_route_input_cached(*buffer, OTHER_NEIGHBOUR, NEIGHBOUR, 0, card), 0)) {
        kfree_skb(*buffer);
        return nullptr;
    }
    // One reference goes to the input routine; the other stays with the caller, who can still read
    // the header afterwards and has to free the buffer.
    take_reference(*buffer);
    return buffer;
}

void forwarding_takes_one_off_the_ttl(netdevice& card)
{
    ipv4_devconf.forwarding = 1;
    ipv4_forwarding_change();
    // The value follows the SNMP convention: 1 while forwarding, 2 while not.
    CHECK_EQ(ip_statistics.Forwarding, 1U);

    u32 forwarded = ip_statistics.ForwDatagrams;
    if (skbuff* buffer = passing_through(card, 2, 100, false)) {
        const auto& header = *reinterpret_cast<const ip_header*>(buffer->network_header);
        CHECK_EQ(buffer->dst->input(*buffer), 0);
        CHECK_EQ(header.ttl, 1);
        // A good header summed with its own checksum gives 0, so this shows that the checksum was
        // adjusted for the new TTL.
        CHECK_EQ(ip_header_checksum(&header, IP_HEADER_MIN), 0);
        CHECK_EQ(ip_statistics.ForwDatagrams, forwarded + 1);
        kfree_skb(*buffer);
    }
    // A TTL of 1 would reach 0, so the datagram is refused and not counted as forwarded.
    if (skbuff* buffer = passing_through(card, 1, 100, false)) {
        CHECK_EQ(buffer->dst->input(*buffer), -1, "the last hop of its life");
        CHECK_EQ(ip_statistics.ForwDatagrams, forwarded + 1);
        kfree_skb(*buffer);
    }
    u32 refused = ip_statistics.FragFails;
    // 100 bytes over the card's MTU with fragmenting forbidden: it cannot pass, and counts as a
    // failed fragmentation.
    if (skbuff* buffer = passing_through(card, 64, card.mtu + 100, true)) {
        CHECK_EQ(buffer->dst->input(*buffer), -1, "too long to pass whole");
        CHECK_EQ(ip_statistics.FragFails, refused + 1);
        kfree_skb(*buffer);
    }

    ipv4_devconf.forwarding = 0;
    ipv4_forwarding_change();
    CHECK_EQ(ip_statistics.Forwarding, 2U);
}

void output_routes_leave_by_the_card(netdevice& card)
{
    route_cache_entry* route = nullptr;
    // No source is given, so the lookup picks the card's own address. A destination on the wire is
    // its own gateway.
    CHECK_EQ(ip_route_output(route, NEIGHBOUR, {}, 0, 0), 0);
    if (route) {
        CHECK(route->dev == &card);
        CHECK(route->source == OWN);
        CHECK(route->gateway == NEIGHBOUR);
        CHECK_EQ(route->flags, 0U);
        drop_reference(*route);
    }
    // Unlike the input lookup, this one returns the error itself.
    CHECK_EQ(ip_route_output(route, address(10, 0, 0, 1), {}, 0, 0), -ENETUNREACH);
}

// A deleted route stays in the table as a zombie until the next purge.
void a_deleted_route_lingers()
{
    route_entry_record record = {};
    record.destination = {.family = AF_INET, .address = address(10, 4, 0, 0)};
    record.mask = {.family = AF_INET, .address = address(255, 255, 0, 0)};
    static const char device[] = "eth0";
    record.device_name = address_of(device);
    kernel_segment_guard kernel;
    user_ptr<const void> argument{address_of(&record)};
    CHECK_EQ(ip_rt_ioctl(ADD_ROUTE, argument), 0);
    CHECK_EQ(ip_rt_ioctl(DELETE_ROUTE, argument), 0);
    // The zombie is no longer matched, so there is nothing left to delete.
    CHECK_EQ(ip_rt_ioctl(DELETE_ROUTE, argument), -ESRCH);
}

} // namespace

int init_module()
{
    // A main table that exists means IPv4 has been set up already, and it is not set up twice.
    if (!fib_main_table)
        ipv4_receive_init();
    netdevice* card = dev_get("eth0");
    if (!CHECK(card))
        return -ENODEV;
    the_address_brings_its_routes(*card);
    arrivals_are_routed_by_what_they_are_for(*card);
    forwarding_takes_one_off_the_ttl(*card);
    output_routes_leave_by_the_card(*card);
    a_deleted_route_lingers();
    return 0;
}

void cleanup_module() {}
