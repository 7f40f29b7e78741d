// Small services that all of networking shares: a cheap generator of numbers, the limiter of
// network log messages, the lock that serialises configuration, and a parser of attribute lists.
#pragma once

#include "core/semaphore.h"
#include "lib/types.h"

#include <span>

// Not for secrets: the seed is neither protected nor hard to guess. Any context.
u32 net_random();
void net_srandom(u32 value);

// 1 when a network message may be printed now, 0 when it is to be suppressed. Any context.
int net_ratelimit();

// Both tunables are in ticks; sysctl shows them in seconds.
extern int net_message_cost;
extern int net_message_burst;

// Held by tasks that change the network configuration; never taken by a bottom half.
extern counting_sem rtnl_sem;

inline void rtnl_lock()
{
    sem_down(rtnl_sem);
}

inline void rtnl_unlock()
{
    sem_up(rtnl_sem);
}

// The header of one attribute; its data follows, and the next attribute starts `length` raised to
// a multiple of 4 further on.
struct net_attribute {
    u16 length; // header included
    u16 type;
};
static_assert(sizeof(net_attribute) == 4);

// Fills `table[t - 1]` with the last attribute of each type t from 1 to the table's size, and
// clears the rest. Always 0.
int attr_list_parse(std::span<const net_attribute*> table, const net_attribute* first,
                    size_t total_length);
