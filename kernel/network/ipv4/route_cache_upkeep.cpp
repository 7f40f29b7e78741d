// Keeping the route cache small and fresh: the expiry scan that visits a fifth of the chains every
// gc_interval, the collector that the destination cache calls when the cache grows past gc_thresh,
// and the delayed flush, which merges the requests of a burst of table changes into one.
//
// Every chain walk runs with bottom halves held off. The scan and the flush timer run in the timer
// bottom half; the collector in whatever context allocates, and only a task may loop in it.

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/timer.h"
#include "network/fib.h"
#include "network/utilities.h"
#include "route_cache.h"

#include <algorithm>

constinit route_cache_tunables route_tunables = {
    .flush_delay = 0,
    .min_delay = 2 * HZ,
    .max_delay = 10 * HZ,
    .max_size = 4096,
    .gc_min_interval = 5 * HZ,
    .gc_timeout = 300 * HZ,
    .gc_interval = 60 * HZ,
    .redirect_load = HZ / 50,
    .redirect_number = 9,
    .redirect_silence = (HZ / 50) << 10,
    .error_cost = HZ,
    .error_burst = 5 * HZ,
    .gc_elasticity = 8,
    .mtu_expires = 10 * 60 * HZ,
};

constinit dst* route_cache_chains[ROUTE_HASH_CHAINS] = {};

namespace {

constexpr unsigned SCAN_SHARE = ROUTE_HASH_CHAINS / 5; // chains per run of the expiry scan
constexpr unsigned GC_GOAL_STEP = ROUTE_HASH_CHAINS;

u32 flush_deadline; // 0: no flush is pending
timer_entry flush_timer;
timer_entry expire_timer;
unsigned expire_rover;

struct {
    int expire = 300 * HZ;
    int equilibrium = 0;
    u32 last_run = 0;
    unsigned rover = 0;
} collector;

route_cache_entry& route_at(dst* entry)
{
    return route_of(*entry);
}

// A broadcast or multicast input entry that others follow in its chain goes first.
bool fast_clean(const route_cache_entry& entry)
{
    return (entry.flags & (route_flag::broadcast | route_flag::multicast)) &&
           entry.key.input_interface && entry.next;
}

bool valuable(const route_cache_entry& entry)
{
    return (entry.flags & (route_flag::redirected | route_flag::notify)) || entry.expires;
}

// Whether an entry may leave the cache, given the idle ages that the caller allows.
bool may_expire(const route_cache_entry& entry, u32 timeout, u32 valuable_timeout)
{
    if (entry.refcount)
        return false;
    if (entry.expires && static_cast<s32>(jiffies - entry.expires) >= 0)
        return true;
    u32 age = jiffies - entry.last_use;
    if (age <= timeout && !fast_clean(entry))
        return false;
    if (age <= valuable_timeout && valuable(entry))
        return false;
    return true;
}

void route_cache_expire_scan(void*)
{
    u32 started = jiffies;
    for (unsigned visited = 0; visited < SCAN_SHARE; ++visited) {
        u32 timeout = static_cast<u32>(route_tunables.gc_timeout);
        expire_rover = (expire_rover + 1) & (ROUTE_HASH_CHAINS - 1);
        bottom_half_guard held;
        dst** slot = &route_cache_chains[expire_rover];
        while (dst* entry = *slot) {
            route_cache_entry& route = route_at(entry);
            bool goes;
            if (route.expires)
                goes = static_cast<s32>(jiffies - route.expires) >= 0;
            else
                goes = may_expire(route, timeout, static_cast<u32>(route_tunables.gc_timeout));
            if (!goes) {
                timeout >>= 1;
                slot = &entry->next;
                continue;
            }
            *slot = entry->next;
            route_cache_release(route);
        }
        if (jiffies != started)
            break;
    }
    mod_timer(expire_timer, started + static_cast<u32>(std::max(route_tunables.gc_interval, 1)));
}

// One sweep over up to all chains from the rover on; returns the goal still left.
int collect(int goal)
{
    unsigned chain = collector.rover;
    for (unsigned visited = 0; visited < ROUTE_HASH_CHAINS; ++visited) {
        chain = (chain + 1) & (ROUTE_HASH_CHAINS - 1);
        u32 timeout = static_cast<u32>(collector.expire);
        bottom_half_guard held;
        dst** slot = &route_cache_chains[chain];
        while (dst* entry = *slot) {
            route_cache_entry& route = route_at(entry);
            if (!may_expire(route, timeout, static_cast<u32>(route_tunables.gc_timeout))) {
                timeout >>= 1;
                slot = &entry->next;
                continue;
            }
            *slot = entry->next;
            route_cache_release(route);
            --goal;
        }
        if (goal <= 0)
            break;
    }
    collector.rover = chain;
    return goal;
}

void finish_collection()
{
    collector.expire += route_tunables.gc_min_interval;
    if (collector.expire > route_tunables.gc_timeout ||
        ipv4_dst_family_ops.entries < ipv4_dst_family_ops.gc_thresh)
        collector.expire = route_tunables.gc_timeout;
}

void flush_timer_fired(void*)
{
    route_cache_flush_now();
}

} // namespace

void route_cache_release(route_cache_entry& entry)
{
    entry.next = nullptr;
    dst_free(entry);
}

int route_cache_gc()
{
    s32 entries = ipv4_dst_family_ops.entries;
    u32 now = jiffies;
    if (now - collector.last_run < static_cast<u32>(route_tunables.gc_min_interval) &&
        entries < route_tunables.max_size)
        return 0;

    int goal = entries - route_tunables.gc_elasticity * static_cast<int>(GC_GOAL_STEP);
    if (goal > 0) {
        goal = std::max(goal / 2, static_cast<int>(GC_GOAL_STEP));
        collector.equilibrium = entries - goal;
    } else {
        collector.equilibrium = std::max(collector.equilibrium, ipv4_dst_family_ops.gc_thresh);
        goal = entries - collector.equilibrium;
        if (goal > 0) {
            collector.equilibrium += std::min(goal / 2, static_cast<int>(GC_GOAL_STEP));
            goal = entries - collector.equilibrium;
        }
    }
    if (now - collector.last_run >= static_cast<u32>(route_tunables.gc_min_interval))
        collector.last_run = now;

    if (goal <= 0) {
        collector.equilibrium += goal;
        finish_collection();
        return 0;
    }

    // Outside a bottom half, test before holding them off.
    bool may_repeat = !in_interrupt();
    while (true) {
        goal = collect(goal);
        if (goal <= 0) {
            finish_collection();
            return 0;
        }
        if (collector.expire == 0)
            break;
        collector.expire >>= 1;
        if (ipv4_dst_family_ops.entries < route_tunables.max_size)
            return 0;
        if (!may_repeat || jiffies != now)
            break;
    }
    if (ipv4_dst_family_ops.entries < route_tunables.max_size)
        return 0;
    if (net_ratelimit())
        printk("dst cache overflow\n");
    return 1;
}

void route_cache_schedule_flush(int delay)
{
    if (delay < 0)
        delay = route_tunables.min_delay;
    bool in_task = !in_interrupt();
    bool now_then = false;
    {
        bottom_half_guard held;
        if (del_timer(flush_timer) && delay > 0 && flush_deadline) {
            int left = static_cast<int>(flush_deadline - jiffies);
            if (in_task && left < route_tunables.max_delay - route_tunables.min_delay)
                left = 0;
            delay = std::min(delay, left);
        }
        if (delay <= 0) {
            now_then = true;
        } else {
            if (!flush_deadline)
                flush_deadline = jiffies + static_cast<u32>(route_tunables.max_delay);
            flush_timer.function = flush_timer_fired;
            mod_timer(flush_timer, jiffies + static_cast<u32>(delay));
        }
    }
    if (now_then)
        route_cache_flush_now();
}

void route_cache_flush_now()
{
    flush_deadline = 0;
    for (dst*& head : route_cache_chains) {
        dst* entry;
        {
            bottom_half_guard held;
            entry = head;
            head = nullptr;
        }
        while (entry) {
            dst* next = entry->next;
            route_cache_release(route_at(entry));
            entry = next;
        }
    }
}

void route_cache_start_expiry()
{
    u32 interval = static_cast<u32>(std::max(route_tunables.gc_interval, 1));
    expire_timer.function = route_cache_expire_scan;
    mod_timer(expire_timer, jiffies + interval + net_random() % interval);
}
