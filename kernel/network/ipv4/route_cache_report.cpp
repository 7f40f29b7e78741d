// "rt_cache" under /proc/net: one 128-byte line for each cached route. The walk holds bottom
// halves off, so that no chain changes under it.

#include "abi/stat.h"
#include "core/bottom_half.h"
#include "filesystems/procfs.h"
#include "lib/format.h"
#include "network/neighbour.h"
#include "network/netdevice.h"
#include "route_cache.h"

namespace {

constexpr size_t LINE = 128;

void print_entry(bounded_writer& page, const route_cache_entry& route)
{
    char line[LINE];
    bounded_writer text(line);
    const header_cache_entry* cache = route.hh;
    text.print("%s\t%08X\t%08X\t%8X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u\t%02X\t%d\t%1d\t%08X",
               route.dev ? route.dev->name : "*", route.destination.raw(), route.gateway.raw(),
               route.flags, static_cast<int>(route.refcount), static_cast<u32>(route.use_count), 0,
               route.source.raw(), static_cast<int>(route.pmtu), route.window, route.rtt,
               route.key.tos, cache ? static_cast<int>(cache->refcount) : -1,
               cache && cache->output == dev_queue_xmit ? 1 : 0, route.specific_destination.raw());
    page.print("%-127s\n", line);
}

} // namespace

int route_cache_proc_read(proc_read& read)
{
    read.page.print("%-127s\n", "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource"
                                "\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\tHHUptod\tSpecDst");
    bottom_half_guard held;
    for (dst* head : route_cache_chains) {
        for (dst* entry = head; entry; entry = entry->next) {
            if (read.satisfied())
                return read.window();
            print_entry(read.page, route_of(*entry));
        }
    }
    return read.window();
}
