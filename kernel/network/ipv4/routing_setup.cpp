// Starting routing: the forwarding tables, the route cache's expiry scan and the two reports.

#include "abi/stat.h"
#include "core/printk.h"
#include "fib_internal.h"
#include "filesystems/procfs.h"
#include "network/inet_address.h"
#include "network/ipv4_setup.h"
#include "route_cache.h"

namespace {

constexpr mode_t READABLE_BY_ALL = 0444;
constexpr u16 ROUTE_INODE = 130;
constexpr u16 RT_CACHE_INODE = 164;

constinit proc_node route_entry = {
    .inode_number = ROUTE_INODE,
    .name = "route",
    .mode = S_IFREG | READABLE_BY_ALL,
    .info_reader = route_proc_format,
};

constinit proc_node rt_cache_entry = {
    .inode_number = RT_CACHE_INODE,
    .name = "rt_cache",
    .mode = S_IFREG | READABLE_BY_ALL,
    .info_reader = route_cache_proc_read,
};

void fib_init()
{
    if (proc_net)
        proc_register(*proc_net, route_entry);
    fib_local_table = fib_table_create(fib_table_id::local);
    fib_main_table = fib_table_create(fib_table_id::main);
    if (!fib_local_table || !fib_main_table)
        panic("IP: no memory for the forwarding tables");
    fib_frontend_init();
}

} // namespace

void ipv4_routing_init()
{
    ipv4_address_setup();
    fib_init();
    route_cache_start_expiry();
    if (proc_net)
        proc_register(*proc_net, rt_cache_entry);
}
