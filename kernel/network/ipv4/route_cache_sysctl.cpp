// The net/ipv4/route tunables, and "flush", whose writing empties the route cache after the delay
// written.

#include "abi/errno.h"
#include "core/sysctl.h"
#include "network/fib.h"
#include "route_cache.h"

namespace {

constexpr mode_t TUNABLE = 0644;
constexpr mode_t WRITE_ONLY = 0200;

int route_flush_sysctl_handler(sysctl_entry& row, bool write, open_file& file,
                               user_ptr<char> buffer, size_t& length)
{
    if (!write)
        return -EINVAL;
    if (int error = proc_dointvec(row, write, file, buffer, length))
        return error;
    route_cache_schedule_flush(route_tunables.flush_delay);
    return 0;
}

// The same through the system call, which cannot read it either.
int route_flush_binary(sysctl_entry& row, sysctl_request& request)
{
    if (int error = sysctl_copy_plainly(row, request))
        return error;
    if (request.writes())
        route_cache_schedule_flush(route_tunables.flush_delay);
    return 1;
}

} // namespace

constinit sysctl_entry ipv4_route_table[] = {
    {.number = 1,
     .name = "flush",
     .data = &route_tunables.flush_delay,
     .max_length = sizeof(int),
     .mode = WRITE_ONLY,
     .text_handler = route_flush_sysctl_handler,
     .binary_handler = route_flush_binary},
    sysctl_ticks(2, "min_delay", TUNABLE, route_tunables.min_delay),
    sysctl_ticks(3, "max_delay", TUNABLE, route_tunables.max_delay),
    sysctl_integers(4, "gc_thresh", TUNABLE, ipv4_dst_family_ops.gc_thresh),
    sysctl_integers(5, "max_size", TUNABLE, route_tunables.max_size),
    sysctl_ticks(6, "gc_min_interval", TUNABLE, route_tunables.gc_min_interval),
    sysctl_ticks(7, "gc_timeout", TUNABLE, route_tunables.gc_timeout),
    sysctl_ticks(8, "gc_interval", TUNABLE, route_tunables.gc_interval),
    sysctl_integers(9, "redirect_load", TUNABLE, route_tunables.redirect_load),
    sysctl_integers(10, "redirect_number", TUNABLE, route_tunables.redirect_number),
    sysctl_integers(11, "redirect_silence", TUNABLE, route_tunables.redirect_silence),
    sysctl_integers(12, "error_cost", TUNABLE, route_tunables.error_cost),
    sysctl_integers(13, "error_burst", TUNABLE, route_tunables.error_burst),
    sysctl_integers(14, "gc_elasticity", TUNABLE, route_tunables.gc_elasticity),
    sysctl_ticks(15, "mtu_expires", TUNABLE, route_tunables.mtu_expires),
    {},
};
