// IPv4 as kernel code sees it, before any socket can use it: lo's address and routes, route
// requests and output lookups, the receive path's header checks and the reassembly of crafted
// fragments.

#include "abi/inet.h"
#include "abi/route.h"
#include "core/module.h"
#include "core/scheduler.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "network/fib.h"
#include "network/inet_address.h"
#include "network/inet_protocol.h"
#include "network/inet_sock.h"
#include "network/ip.h"
#include "network/ip_io.h"
#include "network/ip_option_record.h"
#include "network/ip_options_ops.h"
#include "network/ip_output.h"
#include "network/ip_reassembly.h"
#include "network/ip_route.h"
#include "network/netdevice.h"
#include "network/skb_routines.h"
#include "network/snmp.h"
#include "network/sock_helpers.h"
#include "network/utilities.h"
#include "support/check.h"

namespace {

// Drives the IPv4 code from `init_module`: it builds datagrams by hand, feeds them to `ip_rcv` on
// lo, and compares the statistics and what a registered test protocol was handed. The first step
// must come first, because it gives lo its address and gets the route that crafted datagrams
// carry. Handlers and output routines leave what they saw in the shared records `delivered`,
// `reported` and `pieces`, which a check clears before it reads them. Checks that add routes or
// change limits undo this at their end, since the next ones count on a clean table.
constexpr unsigned ADD_ROUTE = 0x890b, DELETE_ROUTE = 0x890c;
constexpr u8 TEST_PROTOCOL = 99;
constexpr u32 LINK_ROOM = 16;
// Fragment offsets are counted in units of 8 bytes, so a piece of 24 bytes moves the offset by 3.
constexpr u32 FRAGMENT_DATA = 24; // a multiple of 8
constexpr u32 WHOLE_DATA = 3 * FRAGMENT_DATA;
constexpr u16 MORE = ip_fragment_bits::more_fragments;
// What an output lookup gives when no route matches. `path_mtu_to` returns it cast to u32, so the
// comparisons cast it too.
constexpr int NO_ROUTE = -128;
constexpr u8 ICMP_PARAMETER_PROBLEM = 12;

// Gives the address in network order. The first part is cast because a value of 128 or more
// shifted by 24 does not fit in an int.
be32 address(u8 a, u8 b, u8 c, u8 d)
{
    return to_be32(static_cast<u32>(a) << 24 | b << 16 | c << 8 | d);
}

// What the test protocol was handed.
struct {
    int datagrams;
    unsigned length;
    u8 data[WHOLE_DATA];
    u8 options[IP_OPTIONS_MAX];
} delivered;

// Owns the buffer it is handed, and frees it once the interesting parts are saved. A plain 20-byte
// header has no options, and then nothing is copied for them.
int test_receive(skbuff& buffer, unsigned length)
{
    ++delivered.datagrams;
    delivered.length = length;
    const auto& header = *reinterpret_cast<const ip_header*>(buffer.network_header);
    memcpy(delivered.options, buffer.network_header + IP_HEADER_MIN,
           header.length() - IP_HEADER_MIN);
    // The copy stops at the 72 bytes there is room for, while `length` keeps the true size, so a
    // datagram that is too long still shows.
    memcpy(delivered.data, buffer.transport_header, std::min(length, WHOLE_DATA));
    kfree_skb(buffer);
    return 0;
}

// The last ICMP error that came back about a datagram of the test protocol.
struct {
    int errors;
    u8 type, code, pointer;
} reported;

// The buffer's data starts at the ICMP header here: type, code, and at byte 4 the pointer of a
// parameter problem. It is left to the caller to free.
void test_error(skbuff& buffer, u8*)
{
    ++reported.errors;
    reported.type = buffer.data[0];
    reported.code = buffer.data[1];
    reported.pointer = buffer.data[4];
}

inet_protocol_handler test_protocol = {
    .receive = test_receive, .error = test_error, .protocol = TEST_PROTOCOL};

// The module keeps one reference from its first step to the end of `init_module`; each crafted
// datagram takes another for itself.
route_cache_entry* loopback_route;

void lo_gets_its_address_and_comes_up()
{
    ipv4_interface_address* own = inet_address_alloc();
    if (!CHECK(own))
        return;
    own->local = own->address = INADDR_LOOPBACK;
    own->mask = address(255, 0, 0, 0);
    own->prefix_length = 8;
    strncpy(own->label, "lo", IFNAMSIZ - 1);
    // Address and flags are changed under the rtnl lock, the lookups afterwards are made without
    // it.
    rtnl_lock();
    CHECK_EQ(inet_set_address(loopback_dev, own), 0);
    CHECK_EQ(dev_change_flags(loopback_dev, loopback_dev.flags | IFF_UP), 0);
    rtnl_unlock();
    CHECK(fib_address_type(INADDR_LOOPBACK) == route_type::local);
    // The prefix is 8 bits long, so the last address of 127.x is the broadcast address.
    CHECK(fib_address_type(address(127, 255, 255, 255)) == route_type::broadcast);
    CHECK(fib_address_type(address(10, 0, 0, 1)) == route_type::unicast);
    CHECK_EQ(ip_route_output(loopback_route, INADDR_LOOPBACK, {}, 0, 0), 0);
    CHECK(loopback_route->dev == &loopback_dev);
    CHECK_EQ(loopback_route->flags, route_flag::local);
    // Later checks expect the same 3924 from routes through lo that set no MTU of their own.
    CHECK_EQ(loopback_route->pmtu, 3924U);
}

// An `mtu` of 0 leaves RTF_MTU unset, and the route then takes the MTU of lo.
int route_request(unsigned command, be32 destination, be32 mask, u32 mtu)
{
    route_entry_record record = {};
    record.destination = {.family = AF_INET, .address = destination};
    record.mask = {.family = AF_INET, .address = mask};
    static const char device[] = "lo";
    record.device_name = address_of(device);
    if (mtu) {
        record.flags = RTF_MTU;
        record.mtu = mtu;
    }
    // The record lies on the kernel stack, which the ioctl would not accept as a user pointer
    // without this.
    kernel_segment_guard kernel;
    return ip_rt_ioctl(command, user_ptr<const void>{address_of(&record)});
}

// Returns a failed lookup's negative error as a u32, so one comparison covers both outcomes. The
// route found stays in the cache after its reference is dropped, and a later call can get it from
// there.
u32 path_mtu_to(be32 destination)
{
    route_cache_entry* route = nullptr;
    int error = ip_route_output(route, destination, INADDR_LOOPBACK, 0, 0);
    if (error)
        return static_cast<u32>(error);
    u32 mtu = route->pmtu;
    drop_reference(*route);
    return mtu;
}

void routes_are_added_found_and_deleted()
{
    be32 wide = address(10, 0, 0, 0), narrow = address(10, 1, 0, 0);
    be32 wide_mask = address(255, 0, 0, 0), narrow_mask = address(255, 255, 0, 0);
    CHECK_EQ(route_request(ADD_ROUTE, wide, wide_mask, 1500), 0);
    CHECK_EQ(route_request(ADD_ROUTE, narrow, narrow_mask, 576), 0);
    CHECK_EQ(path_mtu_to(address(10, 1, 2, 3)), 576U);
    CHECK_EQ(path_mtu_to(address(10, 2, 0, 1)), 1500U);
    CHECK_EQ(path_mtu_to(address(11, 0, 0, 1)), static_cast<u32>(NO_ROUTE));
    CHECK_EQ(route_request(ADD_ROUTE, narrow, narrow_mask, 576), -EEXIST);

    // A path MTU below what every link carries would cut datagrams into nothing.
    be32 tiny = address(10, 3, 0, 0);
    CHECK_EQ(route_request(ADD_ROUTE, tiny, narrow_mask, 10), 0);
    CHECK_EQ(path_mtu_to(address(10, 3, 0, 1)), static_cast<u32>(IP_MIN_MTU));
    CHECK_EQ(route_request(DELETE_ROUTE, tiny, narrow_mask, 0), 0);
    CHECK_EQ(route_request(ADD_ROUTE, wide, address(255, 0, 255, 0), 0), -EINVAL);
    CHECK_EQ(route_request(ADD_ROUTE, address(10, 0, 0, 1), address(255, 255, 255, 0), 0), -EINVAL);
    CHECK_EQ(route_request(DELETE_ROUTE, narrow, narrow_mask, 0), 0);
    CHECK_EQ(route_request(DELETE_ROUTE, narrow, narrow_mask, 0), -ESRCH);
    CHECK_EQ(ip_rt_ioctl(0x8900, user_ptr<const void>{}), -EINVAL);

    // The cache forgets the learned routes at a flush, and then finds the wider one.
    route_cache_flush_now();
    CHECK_EQ(path_mtu_to(address(10, 1, 2, 3)), 1500U);
    CHECK_EQ(route_request(DELETE_ROUTE, wide, wide_mask, 0), 0);
    // Routes learned from the deleted entries would otherwise still answer lookups in later
    // checks.
    route_cache_flush_now();
}

// The answer comes back in `argument` itself, so a caller that asks for something loses the
// address it passed in.
int interface_request(unsigned command, ifreq& argument)
{
    kernel_segment_guard kernel;
    return devinet_ioctl(command, user_ptr<void>{address_of(&argument)});
}

ifreq interface_address(const char* name, be32 value)
{
    ifreq argument = {};
    strncpy(argument.name, name, IFNAMSIZ - 1);
    inet_socket_address where = {.family = AF_INET, .address = value};
    memcpy(&argument.address, &where, sizeof where);
    return argument;
}

be32 address_in(const ifreq& argument)
{
    return reinterpret_cast<const inet_socket_address&>(argument.address).address;
}

void aliases_get_their_own_addresses()
{
    constexpr unsigned SET_ADDRESS = 0x8916, GET_ADDRESS = 0x8915, GET_NETMASK = 0x891b,
                       SET_NETMASK = 0x891c, GET_BROADCAST = 0x8919;
    ifreq alias = interface_address("lo:1", address(192, 168, 1, 1));
    // Until it is given an address, the alias does not exist, and asking for one fails.
    CHECK_EQ(interface_request(GET_ADDRESS, alias), -EADDRNOTAVAIL);
    CHECK_EQ(interface_request(SET_ADDRESS, alias), 0);
    ifreq asked = interface_address("lo:1", {});
    CHECK_EQ(interface_request(GET_NETMASK, asked), 0);
    CHECK(address_in(asked) == address(255, 255, 255, 0));
    CHECK_EQ(interface_request(GET_ADDRESS, asked), 0);
    CHECK(address_in(asked) == address(192, 168, 1, 1));
    CHECK_EQ(interface_request(GET_BROADCAST, asked), 0);
    CHECK(address_in(asked) == be32{}); // lo has no broadcast
    CHECK(fib_address_type(address(192, 168, 1, 1)) == route_type::local);

    ifreq multicast = interface_address("lo:1", address(224, 0, 0, 1));
    CHECK_EQ(interface_request(SET_ADDRESS, multicast), -EINVAL);
    ifreq holes = interface_address("lo:1", address(255, 0, 255, 0));
    CHECK_EQ(interface_request(SET_NETMASK, holes), -EINVAL);
    // This expects a machine on which no card has registered as eth0.
    ifreq missing = interface_address("eth0", address(10, 0, 0, 1));
    CHECK_EQ(interface_request(SET_ADDRESS, missing), -ENODEV);

    // Address 0 takes the alias's address away again.
    ifreq gone = interface_address("lo:1", {});
    CHECK_EQ(interface_request(SET_ADDRESS, gone), 0);
    CHECK_EQ(interface_request(GET_ADDRESS, gone), -EADDRNOTAVAIL);
    // With the address gone it is like that of any other host, and no longer local.
    CHECK(fib_address_type(address(192, 168, 1, 1)) == route_type::unicast);
}

// A datagram from and to this host, carrying `data_length` bytes at fragment `word`.
skbuff* crafted(u16 id, u16 word, u32 data_length, u8 fill, u8 version_length = 0x45)
{
    skbuff* buffer = alloc_skb(LINK_ROOM + IP_HEADER_MIN + data_length, ALLOC_KERNEL);
    CHECK(buffer);
    skb_reserve(*buffer, LINK_ROOM);
    u8* start = skb_put(*buffer, IP_HEADER_MIN + data_length);
    auto& header = *reinterpret_cast<ip_header*>(start);
    header = {.version_length = version_length,
              .total_length = to_be16(static_cast<u16>(IP_HEADER_MIN + data_length)),
              .id = to_be16(id),
              .fragment = to_be16(word),
              .ttl = IP_DEFAULT_TTL,
              .protocol = TEST_PROTOCOL,
              .source = INADDR_LOOPBACK,
              .destination = INADDR_LOOPBACK};
    for (u32 i = 0; i < data_length; ++i)
        start[IP_HEADER_MIN + i] = static_cast<u8>(fill + i);
    // The checksum covers the fields set above, so a caller that changes one of them has to make
    // it again.
    ip_send_check(header);
    buffer->dev = &loopback_dev;
    buffer->protocol = to_be16(0x0800);
    // The buffer gives this reference back when it is freed, so the module's own must not be used
    // up here.
    take_reference(*loopback_route);
    buffer->dst = loopback_route;
    return buffer;
}

pack_handler handler = {};

// Gives the buffer away: it may be freed by the time this returns, so anything needed from it has
// to be read before.
void receive(skbuff* buffer)
{
    ip_rcv(*buffer, loopback_dev, handler);
}

void headers_are_checked_before_they_are_trusted()
{
    const struct {
        const char* what;
        u8 version_length;
        u16 total_length; // 0: as built
    } bad[] = {
        {"version 6", 0x65, 0},
        {"header length 4", 0x44, 0},
        {"header length 15 in 20 bytes", 0x4f, 0},
        {"total length inside the header", 0x45, 12},
        {"total length beyond the buffer", 0x45, 200},
    };
    // Each row must raise the error count by exactly one. 0x44 claims a header of 16 bytes, less
    // than the smallest, and 0x4f one of 60, more than the whole 28-byte datagram.
    for (const auto& c : bad) {
        u32 errors = ip_statistics.InHdrErrors;
        skbuff* buffer = crafted(1, 0, 8, 0, c.version_length);
        auto& header = *reinterpret_cast<ip_header*>(buffer->data);
        if (c.total_length) {
            header.total_length = to_be16(c.total_length);
            // The checksum is made good again, so that the length is the only thing wrong with the
            // header.
            ip_send_check(header);
        }
        receive(buffer);
        CHECK_EQ(ip_statistics.InHdrErrors, errors + 1, "%s", c.what);
    }
    u32 errors = ip_statistics.InHdrErrors;
    skbuff* short_one = crafted(1, 0, 0, 0);
    skb_trim(*short_one, IP_HEADER_MIN - 1);
    receive(short_one);
    CHECK_EQ(ip_statistics.InHdrErrors, errors + 1, "a 19-byte frame");

    // Link-layer padding is trimmed off: a 28-byte datagram in 60 bytes brings 8.
    skbuff* padded = crafted(2, 0, 40, 0);
    auto& header = *reinterpret_cast<ip_header*>(padded->data);
    header.total_length = to_be16(28);
    ip_send_check(header);
    delivered = {};
    receive(padded);
    CHECK_EQ(delivered.datagrams, 1);
    CHECK_EQ(delivered.length, 8U);
}

// Sends the three fragments of one datagram in the given order, and checks what arrives.
void reassemble(const char* what, u16 id, std::initializer_list<int> order, bool extra = false)
{
    u32 complete = ip_statistics.ReasmOKs;
    delivered = {};
    for (int part : order) {
        // The offset in units of 8: parts 0, 1 and 2 get 0, 3 and 6. The last part goes without
        // MORE, which is how the receiver learns the full length.
        u16 word = static_cast<u16>(part * FRAGMENT_DATA / 8);
        if (part < 2)
            word |= MORE;
        receive(crafted(id, word, FRAGMENT_DATA, static_cast<u8>(part * FRAGMENT_DATA)));
    }
    if (extra) {
        // A piece of the middle, wholly inside what has come.
        receive(crafted(id, static_cast<u16>(FRAGMENT_DATA / 8) | MORE, 8,
                        static_cast<u8>(FRAGMENT_DATA)));
    }
    CHECK_EQ(delivered.datagrams, 1, "%s", what);
    CHECK_EQ(delivered.length, WHOLE_DATA, "%s", what);
    bool intact = true;
    for (u32 i = 0; i < WHOLE_DATA; ++i)
        intact &= delivered.data[i] == static_cast<u8>(i);
    CHECK(intact, "%s", what);
    // One datagram is counted as reassembled, however many fragments it took.
    CHECK_EQ(ip_statistics.ReasmOKs, complete + 1, "%s", what);
}

void fragments_make_one_datagram()
{
    // Each case has an id of its own, so its fragments cannot fall into the queue of another.
    reassemble("in order", 10, {0, 1, 2});
    reassemble("reversed", 11, {2, 1, 0});
    reassemble("duplicated", 12, {0, 1, 1, 2});
    reassemble("shuffled", 13, {1, 2, 0});

    // A fragment wholly inside its predecessor is dropped alone; the datagram completes.
    delivered = {};
    // The pieces cover bytes 0 to 47, 8 to 15 and 48 to 71. The middle one brings nothing new, and
    // the outer two make up the 72 bytes.
    receive(crafted(14, MORE, 2 * FRAGMENT_DATA, 0));
    receive(crafted(14, static_cast<u16>(8 / 8) | MORE, 8, 8));
    receive(crafted(14, static_cast<u16>(2 * FRAGMENT_DATA / 8), FRAGMENT_DATA,
                    static_cast<u8>(2 * FRAGMENT_DATA)));
    CHECK_EQ(delivered.datagrams, 1, "contained");
    CHECK_EQ(delivered.length, WHOLE_DATA, "contained");

    // Overlapping: the second starts inside the first and runs into the third.
    delivered = {};
    // The pieces cover bytes 0 to 15, 8 to 55 and 48 to 71. Where two of them overlap both carry
    // the same values, so the check does not depend on which copy is kept.
    receive(crafted(15, MORE, 16, 0));
    receive(crafted(15, static_cast<u16>(8 / 8) | MORE, 48, 8));
    receive(crafted(15, static_cast<u16>(48 / 8), 24, 48));
    CHECK_EQ(delivered.datagrams, 1, "overlapping");
    CHECK_EQ(delivered.length, WHOLE_DATA, "overlapping");
    bool intact = true;
    for (u32 i = 0; i < WHOLE_DATA; ++i)
        intact &= delivered.data[i] == static_cast<u8>(i);
    CHECK(intact, "overlapping");
    // All queues of these cases are finished, so nothing may remain charged.
    CHECK_EQ(ip_frag_mem, 0U);
}

void oversized_and_lone_fragments_fail()
{
    u32 fails = ip_statistics.ReasmFails;
    // 65528 is the highest offset the field can hold, and 16 bytes from there end at 65544, more
    // than an IP datagram can be long.
    receive(crafted(20, static_cast<u16>(65528 / 8), 16, 0));
    CHECK_EQ(ip_statistics.ReasmFails, fails + 1);

    int saved = sysctl_ipfrag_time;
    // Two ticks, so that the sleep of five below outlasts the queue's timer. The old value is put
    // back at the end.
    sysctl_ipfrag_time = 2;
    u32 timeouts = ip_statistics.ReasmTimeout;
    u32 held = ip_frag_mem; // the oversized fragment's queue waits out its own time
    // A queue is charged for itself, its header copy, its fragment's record and buffer.
    constexpr u32 QUEUE_CHARGE = 48, HEADER_COPY_CHARGE = 72, FRAGMENT_CHARGE = 28;
    skbuff* lone = crafted(21, MORE, FRAGMENT_DATA, 0);
    // Read now, because the buffer belongs to the receive path after the next line.
    u32 buffer_size = lone->truesize;
    receive(lone);
    CHECK_EQ(ip_frag_mem - held, QUEUE_CHARGE + HEADER_COPY_CHARGE + FRAGMENT_CHARGE + buffer_size);
    sleep_ticks(5);
    CHECK_EQ(ip_statistics.ReasmTimeout, timeouts + 1);
    // The timeout gives back the whole charge, while the older queue keeps its own.
    CHECK_EQ(ip_frag_mem, held);
    sysctl_ipfrag_time = saved;
}

// The pieces that fragmenting hands to its output routine.
constinit struct {
    int count = 0; // the first four are kept
    u32 lengths[4] = {};
    u16 words[4] = {};
    be16 ids[4] = {};
    bool sums_hold = true;
} pieces;

// Takes the place of a route's output routine and, like one, owns the buffer. Pieces after the
// fourth are only counted. The length is taken without the basic 20 bytes, so any options count as
// part of it.
int collect_piece(skbuff& buffer)
{
    auto& header = *reinterpret_cast<ip_header*>(buffer.network_header);
    if (pieces.count < 4) {
        pieces.lengths[pieces.count] = header.total_length.host() - IP_HEADER_MIN;
        pieces.words[pieces.count] = header.fragment_word();
        pieces.ids[pieces.count] = header.id;
        // A good header summed with its own checksum gives 0; one bad piece turns the flag off for
        // the rest of the run.
        pieces.sums_hold &= ip_header_checksum(&header, header.length()) == 0;
    }
    ++pieces.count;
    kfree_skb(buffer);
    return 0;
}

// The caller owns a reference to the route. After a failed lookup the result may be null, which
// callers test for where they go on to use it.
route_cache_entry* route_to(be32 destination)
{
    route_cache_entry* route = nullptr;
    CHECK_EQ(ip_route_output(route, destination, INADDR_LOOPBACK, 0, 0), 0);
    return route;
}

void long_datagrams_are_cut_to_the_path()
{
    // 3980 bytes of data over an MTU of 1500: each piece has room for 1500 - 20 = 1480, a multiple
    // of 8, so they carry 1480, 1480 and 1020.
    constexpr u32 LONG = 4000 - IP_HEADER_MIN;
    be32 network = address(10, 9, 0, 0);
    CHECK_EQ(route_request(ADD_ROUTE, network, address(255, 255, 0, 0), 1500), 0);
    route_cache_entry* route = route_to(address(10, 9, 0, 1));
    if (!route)
        return;
    skbuff* buffer = crafted(30, 0, LONG, 0);
    // The crafted datagram comes with the route to lo. That reference has to be dropped before the
    // route with the smaller MTU takes its place.
    drop_reference(*buffer->dst);
    buffer->dst = route; // takes our reference
    // This buffer skips the receive path, so the header's place is set by hand.
    buffer->network_header = buffer->data;
    u32 created = ip_statistics.FragCreates, done = ip_statistics.FragOKs;
    pieces = {.sums_hold = true};
    ip_fragment(*buffer, collect_piece);
    CHECK_EQ(pieces.count, 3);
    CHECK_EQ(pieces.lengths[0], 1480U);
    CHECK_EQ(pieces.lengths[1], 1480U);
    CHECK_EQ(pieces.lengths[2], LONG - 2 * 1480);
    CHECK_EQ(pieces.words[0], MORE);
    // The second piece starts at 1480 / 8 = 185, the third at 370. Only the last goes without
    // MORE.
    CHECK_EQ(pieces.words[1], static_cast<u16>(MORE | 1480 / 8));
    CHECK_EQ(pieces.words[2], static_cast<u16>(2 * 1480 / 8));
    CHECK(pieces.ids[0] == pieces.ids[2]);
    CHECK(pieces.sums_hold);
    // Three fragments were created, but they count as one datagram cut successfully.
    CHECK_EQ(ip_statistics.FragCreates, created + 3);
    CHECK_EQ(ip_statistics.FragOKs, done + 1);
    CHECK_EQ(route_request(DELETE_ROUTE, network, address(255, 255, 0, 0), 0), 0);
}

// The header stands for the one quoted in an ICMP error that names no MTU, passed as 0. The kernel
// then has to guess from the datagram's length, and takes the next usual size below 1500, which is
// 1492.
void fragmentation_needed_guesses_a_plateau()
{
    ip_header header = {.version_length = 0x45,
                        .total_length = to_be16(1500),
                        .source = INADDR_LOOPBACK,
                        .destination = address(10, 8, 0, 1)};
    be32 network = address(10, 8, 0, 0);
    CHECK_EQ(route_request(ADD_ROUTE, network, address(255, 255, 0, 0), 0), 0);
    route_cache_entry* route = route_to(header.destination);
    if (!route)
        return;
    CHECK_EQ(route->pmtu, 3924U);
    CHECK_EQ(route_frag_needed(header, 0), 1492);
    CHECK_EQ(route->pmtu, 1492U);
    // A learned MTU must run out some time, or the path could never return to a larger one.
    CHECK(route->expires != 0);

    // At a path MTU of 1500 itself, the header comes off first.
    route->pmtu = 1500;
    // 1500 - 20 = 1480 lies below 1492 already, so the next size down is 576.
    CHECK_EQ(route_frag_needed(header, 0), 576);
    CHECK_EQ(route->pmtu, 576U);
    drop_reference(*route);
    CHECK_EQ(route_request(DELETE_ROUTE, network, address(255, 255, 0, 0), 0), 0);
}

// A datagram whose header carries `options`, padded to whole words.
skbuff* with_options(std::initializer_list<u8> options)
{
    u32 length = (static_cast<u32>(options.size()) + 3) & ~3U;
    skbuff* buffer = crafted(40, 0, length + 8, 0);
    auto& header = *reinterpret_cast<ip_header*>(buffer->data);
    header.version_length = static_cast<u8>(0x40 | (IP_HEADER_MIN + length) / 4);
    memset(buffer->data + IP_HEADER_MIN, ip_option::end, length);
    memcpy(buffer->data + IP_HEADER_MIN, options.begin(), options.size());
    ip_send_check(header);
    return buffer;
}

void options_are_filled_in_or_refused()
{
    delivered = {};
    // Type, length 11 and pointer 4, then two slots of four bytes. This host fills the first, so
    // the pointer goes from 4 to 8 and the second slot stays zero.
    receive(with_options({ip_option::record_route, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
    CHECK_EQ(delivered.datagrams, 1);
    CHECK_EQ(delivered.options[2], 8, "the pointer moves past this host's slot");
    CHECK(load_unaligned<be32>(delivered.options + 3) == INADDR_LOOPBACK);
    CHECK(load_unaligned<be32>(delivered.options + 7) == be32{});

    // A record route too short to hold a slot: the sender hears which byte is wrong.
    u32 errors = ip_statistics.InHdrErrors;
    reported = {};
    // The length byte says 2, which does not even cover the pointer. It is the second byte after
    // the 20-byte header, so the error points at byte 21, counted from 1, or 20 + 1 counted from
    // 0.
    receive(with_options({ip_option::record_route, 2, 0, 0}));
    CHECK_EQ(ip_statistics.InHdrErrors, errors + 1);
    sleep_ticks(2); // the answer comes back through lo's backlog
    CHECK_EQ(reported.errors, 1);
    CHECK_EQ(reported.type, ICMP_PARAMETER_PROBLEM);
    CHECK_EQ(reported.code, 0);
    CHECK_EQ(reported.pointer, IP_HEADER_MIN + 1, "the option's length byte");

    // Source routes are taken only when "all" accepts them too, and it does not by default.
    delivered = {};
    receive(with_options({ip_option::loose_route, 7, 4, 127, 0, 0, 1}));
    CHECK_EQ(delivered.datagrams, 0);
}

void the_evictor_keeps_fragments_under_the_mark()
{
    int high = sysctl_ipfrag_high_thresh, low = sysctl_ipfrag_low_thresh;
    u32 before = ip_frag_mem;
    receive(crafted(50, MORE, FRAGMENT_DATA, 0));
    // What one queue with a single fragment costs. The limits below are set in multiples of it, on
    // top of what is held already.
    u32 one = ip_frag_mem - before;
    sysctl_ipfrag_high_thresh = static_cast<int>(before + 3 * one);
    sysctl_ipfrag_low_thresh = static_cast<int>(before + one);
    // Five new ids make five new queues, enough to pass the high mark of three. The bound checked
    // afterwards leaves room for one queue above it.
    for (u16 id = 51; id < 56; ++id)
        receive(crafted(id, MORE, FRAGMENT_DATA, 0));
    CHECK_RANGE(ip_frag_mem, before, before + 4 * one);
    sysctl_ipfrag_low_thresh = -1; // stops once nothing is left, and does not stop the system
    // With a high mark of 0 anything held is too much, so at most the newest fragment may be left.
    sysctl_ipfrag_high_thresh = 0;
    receive(crafted(56, MORE, FRAGMENT_DATA, 0));
    CHECK_RANGE(ip_frag_mem, 0U, one);
    sysctl_ipfrag_high_thresh = high;
    sysctl_ipfrag_low_thresh = low;
}

// The sender's callback for fetching data: it is asked for any part of the payload by offset, and
// returns 0 for success.
int copy_payload(const void* data, u8* into, u32 offset, u32 count)
{
    memcpy(into, static_cast<const u8*>(data) + offset, count);
    return 0;
}

// Datagrams too long for their path are built as fragments from their end.
void datagrams_are_built_from_their_end()
{
    // 2972 = 1480 + 1480 + 12. The piece of 12 bytes at offset 2960 comes out first and without
    // MORE, and the one at offset 0 last.
    constexpr u32 PAYLOAD = 2972;
    be32 network = address(10, 6, 0, 0);
    CHECK_EQ(route_request(ADD_ROUTE, network, address(255, 255, 0, 0), 1500), 0);
    route_cache_entry* route = route_to(address(10, 6, 0, 1));
    sock* sk = sk_alloc(AF_INET, ALLOC_KERNEL, true);
    auto* payload = static_cast<u8*>(kmalloc(PAYLOAD, ALLOC_KERNEL));
    if (!CHECK(route && sk && payload))
        return;
    sock_init_data(nullptr, *sk);
    inet_area(*sk).uc_ttl = IP_DEFAULT_TTL;
    sk->protocol = TEST_PROTOCOL;
    // The cache may still hand this entry to others, so its real output routine is put back before
    // the reference is dropped.
    int (*output)(skbuff&) = route->output;
    route->output = collect_piece;

    u32 created = ip_statistics.FragCreates;
    pieces = {};
    ip_send_cookie cookie = {};
    CHECK_EQ(
        ip_send_datagram(*sk, copy_payload, payload, PAYLOAD, cookie, *route, MSG_DONTWAIT_FLAG),
        0);
    CHECK_EQ(pieces.count, 3);
    CHECK_EQ(pieces.lengths[0], 12U);
    CHECK_EQ(pieces.lengths[1], 1480U);
    CHECK_EQ(pieces.lengths[2], 1480U);
    CHECK_EQ(pieces.words[0], static_cast<u16>(2960 / 8));
    CHECK_EQ(pieces.words[1], static_cast<u16>(MORE | 1480 / 8));
    CHECK_EQ(pieces.words[2], MORE);
    CHECK(pieces.ids[0] == pieces.ids[1] && pieces.ids[1] == pieces.ids[2]);
    CHECK(pieces.sums_hold);
    CHECK_EQ(ip_statistics.FragCreates, created + 3);

    pieces = {};
    // With the 20-byte header this makes 65536, one more than the length field can hold. The
    // payload has only 2972 bytes, so the refusal has to come before any are copied.
    CHECK_EQ(ip_send_datagram(*sk, copy_payload, payload, 65516, cookie, *route, MSG_DONTWAIT_FLAG),
             -EMSGSIZE);
    // In this mode a datagram may not be fragmented, so the same 2972 bytes that were cut above
    // are now refused.
    inet_area(*sk).pmtu_mode = pmtu_discovery::always;
    CHECK_EQ(
        ip_send_datagram(*sk, copy_payload, payload, PAYLOAD, cookie, *route, MSG_DONTWAIT_FLAG),
        -EMSGSIZE);
    // Neither refusal may have sent a piece before it failed.
    CHECK_EQ(pieces.count, 0);
    inet_area(*sk).pmtu_mode = pmtu_discovery::dont;

    // Nothing to send but options: one datagram of the header alone.
    static const u8 record_route[] = {7, 7, 4, 0, 0, 0, 0, 0};
    ip_options_record* options = nullptr;
    CHECK_EQ(ip_options_from_user(options, record_route, sizeof record_route, false), 0);
    cookie.options = options;
    CHECK_EQ(ip_send_datagram(*sk, copy_payload, payload, 0, cookie, *route, MSG_DONTWAIT_FLAG), 0);
    CHECK_EQ(pieces.count, 1);
    // There is no data, so the 8 bytes after the basic header are the options alone.
    CHECK_EQ(pieces.lengths[0], static_cast<u32>(sizeof record_route));
    CHECK_EQ(pieces.words[0], 0);
    kfree(options);

    route->output = output;
    drop_reference(*route);
    kfree(payload);
    // The collected pieces were freed, so nothing may still be charged to the socket when it goes.
    CHECK_EQ(sk->snd_charged, 0);
    sk_free(*sk);
    CHECK_EQ(route_request(DELETE_ROUTE, network, address(255, 255, 0, 0), 0), 0);
}

} // namespace

extern dst* route_cache_chains[ROUTE_HASH_CHAINS]; // the route cache's own

namespace {

int cached_routes()
{
    int count = 0;
    for (dst* head : route_cache_chains) {
        for (dst* entry = head; entry; entry = entry->next)
            ++count;
    }
    return count;
}

void flushes_wait_but_not_for_ever()
{
    route_cache_flush_now();
    // Dropping the reference does not take the entry out of the cache, so exactly this one is
    // counted. The module's older route to lo left the table with the flush and lives on by its
    // reference.
    drop_reference(*route_to(INADDR_LOOPBACK));
    CHECK_EQ(cached_routes(), 1);
    route_cache_schedule_flush(0);
    CHECK_EQ(cached_routes(), 0, "a flush without delay");

    constexpr int DELAY = 50;
    drop_reference(*route_to(INADDR_LOOPBACK));
    route_cache_schedule_flush(DELAY);
    sleep_ticks(DELAY / 2);
    CHECK_EQ(cached_routes(), 1, "before the delay");
    // Together with the first sleep this makes 75 ticks, past the delay of 50.
    sleep_ticks(DELAY);
    CHECK_EQ(cached_routes(), 0, "after the delay");
}

// Routes that are all held cannot be collected: the cache stops growing at its largest size.
void a_full_cache_of_held_routes_refuses_more()
{
    constexpr int LARGEST = 4096;
    be32 network = address(10, 7, 0, 0);
    CHECK_EQ(route_request(ADD_ROUTE, network, address(255, 255, 0, 0), 0), 0);
    auto* held = static_cast<route_cache_entry**>(kmalloc(LARGEST * sizeof(void*), ALLOC_KERNEL));
    if (!CHECK(held))
        return;
    int made = 0;
    int error = 0;
    while (made < LARGEST + 1) {
        // Spreads the counter over the last two bytes, so each round asks for a new destination:
        // 300 becomes 10.7.1.44.
        be32 destination = address(10, 7, static_cast<u8>(made >> 8), static_cast<u8>(made));
        route_cache_entry* route = nullptr;
        error = ip_route_output(route, destination, INADDR_LOOPBACK, 0, 0);
        if (error)
            break;
        // `held` has no slot for this one, so a route too many is dropped at once and `error`
        // stays 0, which fails the check below.
        if (made == LARGEST) {
            drop_reference(*route);
            break;
        }
        held[made++] = route;
    }
    CHECK_EQ(error, -ENOBUFS);
    CHECK_EQ(made, LARGEST - 1); // and the route to this host, which the module holds
    // A flush only frees entries that nobody holds, so the references have to go first.
    for (int i = 0; i < made; ++i)
        drop_reference(*held[i]);
    kfree(held);
    route_cache_flush_now();
    CHECK_EQ(cached_routes(), 0);
    CHECK_EQ(route_request(DELETE_ROUTE, network, address(255, 255, 0, 0), 0), 0);
}

// Taking lo down kills the routes through it; bringing it up again restores its own.
void lo_going_down_takes_its_routes()
{
    be32 network = address(10, 5, 0, 0);
    CHECK_EQ(route_request(ADD_ROUTE, network, address(255, 255, 0, 0), 0), 0);
    CHECK_EQ(path_mtu_to(address(10, 5, 0, 1)), 3924U);
    rtnl_lock();
    CHECK_EQ(dev_change_flags(loopback_dev, loopback_dev.flags & ~IFF_UP), 0);
    rtnl_unlock();
    // Forgets the route learned just above, so that the next lookup has to ask the tables.
    route_cache_flush_now();
    CHECK_EQ(path_mtu_to(address(10, 5, 0, 1)), static_cast<u32>(NO_ROUTE));
    // The route went down with its device, so there is nothing left to delete.
    CHECK_EQ(route_request(DELETE_ROUTE, network, address(255, 255, 0, 0), 0), -ESRCH);
    rtnl_lock();
    CHECK_EQ(dev_change_flags(loopback_dev, loopback_dev.flags | IFF_UP), 0);
    rtnl_unlock();
    CHECK(fib_address_type(INADDR_LOOPBACK) == route_type::local);
    CHECK_EQ(path_mtu_to(INADDR_LOOPBACK), 3924U);
    // Only lo's own routes come back; one that was added by request has to be added again.
    CHECK_EQ(path_mtu_to(address(10, 5, 0, 1)), static_cast<u32>(NO_ROUTE));
}

} // namespace

int init_module()
{
    if (!fib_main_table)
        ipv4_receive_init();
    // Must be in place before the first datagram is received, or nothing would reach
    // `test_receive`.
    inet_add_protocol(test_protocol);
    lo_gets_its_address_and_comes_up();
    routes_are_added_found_and_deleted();
    aliases_get_their_own_addresses();
    headers_are_checked_before_they_are_trusted();
    fragments_make_one_datagram();
    oversized_and_lone_fragments_fail();
    options_are_filled_in_or_refused();
    the_evictor_keeps_fragments_under_the_mark();
    long_datagrams_are_cut_to_the_path();
    fragmentation_needed_guesses_a_plateau();
    flushes_wait_but_not_for_ever();
    a_full_cache_of_held_routes_refuses_more();
    datagrams_are_built_from_their_end();
    lo_going_down_takes_its_routes();
    // The handler lies in this module's memory, so it is taken off the list before the module can
    // be unloaded.
    inet_del_protocol(test_protocol);
    drop_reference(*loopback_route);
    return 0;
}

// Nothing is left to undo: `init_module` has removed the protocol and dropped its route already.
void cleanup_module() {}
