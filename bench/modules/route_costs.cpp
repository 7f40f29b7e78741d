// The costs of output route lookups: a hit in the route cache, and a miss that the forwarding
// tables resolve.

#include "abi/inet.h"
#include "abi/route.h"
#include "core/module.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "network/fib.h"
#include "network/inet_address.h"
#include "network/ip_io.h"
#include "network/ip_route.h"
#include "network/netdevice.h"
#include "network/utilities.h"
#include "support/cost.h"

namespace {

// On loading, brings lo up with a route for a test network, then measures output lookups towards
// that network. Repeating one address gives cache hits, while a new address in each round forces
// the tables to be consulted. The cache is flushed at the end.
constexpr unsigned rounds = 1000;
constexpr be32 NETWORK = be32::from_host(0x0a000000); // 10.0.0.0/8, on lo
constexpr be32 NETWORK_MASK = be32::from_host(0xff000000);

void bring_lo_up()
{
    // Without a main table there is nowhere to put the route, so the IPv4 set-up runs first if it
    // has not yet.
    if (!fib_main_table)
        ipv4_receive_init();
    if (ipv4_interface_address* own = inet_address_alloc()) {
        own->local = own->address = INADDR_LOOPBACK;
        own->mask = NETWORK_MASK;
        own->prefix_length = 8;
        strncpy(own->label, "lo", IFNAMSIZ - 1);
        // The address and the interface flags are changed under the one lock.
        rtnl_lock();
        inet_set_address(loopback_dev, own);
        dev_change_flags(loopback_dev, loopback_dev.flags | IFF_UP);
        rtnl_unlock();
    }
    route_entry_record record = {};
    record.destination = {.family = AF_INET, .address = NETWORK};
    record.mask = {.family = AF_INET, .address = NETWORK_MASK};
    static const char device[] = "lo";
    record.device_name = address_of(device);
    // The record and the device name lie in kernel memory, which the call would otherwise refuse
    // as user pointers.
    kernel_segment_guard kernel;
    ip_rt_ioctl(0x890b, user_ptr<const void>{address_of(&record)});
}

void look_up(be32 destination)
{
    route_cache_entry* route;
    // A successful lookup hands back a counted reference, which must be dropped or the entry could
    // not be freed.
    if (ip_route_output(route, destination, INADDR_LOOPBACK, 0, 0) == 0)
        drop_reference(*route);
}

} // namespace

int init_module()
{
    bring_lo_up();
    be32 cached = be32::from_host(0x0a000001);
    // Puts the entry in the cache, so that the measured lookups all find it.
    look_up(cached);
    report_cost("output route, a cache hit", measure(rounds, [&] { look_up(cached); }), rounds,
                150);
    u32 next = 0x0a010000;
    report_cost("output route, a miss resolved by the tables",
                measure(rounds, [&] { look_up(be32::from_host(next++)); }), rounds, 2500);
    route_cache_flush_now();
    return 0;
}
