// How IPv4 starts, and the tables it lends to others.
#pragma once

struct sysctl_entry;
class proc_read;

// Routing: the interface addresses, the forwarding tables, the route cache's upkeep and its
// report. Run once by the receive set-up.
void ipv4_routing_init();

// The net/ipv4/route rows, for the IPv4 sysctl table.
extern sysctl_entry ipv4_route_table[];

// The readers of "route" and "rt_cache" under /proc/net.
int route_proc_format(proc_read& read);
int route_cache_proc_read(proc_read& read);
