// What the rest of the kernel calls of networking at start-up and in its reports.
#pragma once

struct sysctl_entry;

// Runs once, in the first process, before the flush and swap threads start.
void socket_layer_setup();

// The buffer counters, as the last lines of the memory report.
void net_buffer_stats_report();

// The "net" directory of the sysctl tree.
extern sysctl_entry net_table[];
