// The questions routing asks of both tables: the route to an address, what kind of address it
// is, and the purge that removes deleted and dead routes. Callable from the bottom half, except
// the purge, which runs under `rtnl_sem`.

#include "abi/errno.h"
#include "fib_internal.h"
#include "network/ip.h"

constinit forwarding_table* fib_local_table = nullptr;
constinit forwarding_table* fib_main_table = nullptr;

int forwarding_lookup(const route_key& key, forwarding_result& result)
{
    for (forwarding_table* table : {fib_local_table, fib_main_table}) {
        if (table && table->lookup(*table, key, result) == 0)
            return 0;
    }
    return -ENETUNREACH;
}

route_type fib_address_type(be32 address)
{
    if (ipv4_is_zero_network(address) || ipv4_is_class_e(address))
        return route_type::broadcast;
    if (ipv4_is_multicast(address))
        return route_type::multicast;
    if (!fib_local_table)
        return route_type::broadcast;
    route_key key = {.destination = address};
    forwarding_result result;
    if (fib_local_table->lookup(*fib_local_table, key, result) == 0)
        return result.type;
    return route_type::unicast;
}

netdevice* fib_local_device(be32 address)
{
    if (!fib_local_table)
        return nullptr;
    route_key key = {.destination = address};
    forwarding_result result;
    if (fib_local_table->lookup(*fib_local_table, key, result) || result.type != route_type::local)
        return nullptr;
    return fib_result_device(result);
}

void fib_purge_tables()
{
    int freed = 0;
    for (forwarding_table* table : {fib_main_table, fib_local_table}) {
        if (table)
            freed += table->flush(*table);
    }
    if (freed)
        route_cache_schedule_flush(-1);
}
