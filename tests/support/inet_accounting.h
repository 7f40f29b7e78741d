// What AF_INET keeps while sockets live: the socks on each transport's list, the socks and buffers
// taken from their caches, TCP's port and TIME-WAIT buckets, and the cached routes that something
// still holds. A case that closes everything it opened must leave all of them as it found them,
// once the closing timers have run.
#pragma once

#include "runtime/text.h"
#include "support/check.h"
#include "support/harness.h"

#include <string>

struct inet_figures {
    long tcp_socks;
    long udp_socks;
    long raw_socks;
    long socks;
    long buffers;
    long bind_buckets;
    long time_wait_buckets;
    long held_routes;

    // Cached routes with references: a route that outlives every user of it is never freed.
    static long routes_held()
    {
        constexpr int reference_count_column = 4;
        std::string cache{file_text("/proc/net/rt_cache")};
        std::string_view lines = cache;
        take_until(lines, '\n'); // the header
        long held = 0;
        while (!lines.empty()) {
            std::string_view line = take_until(lines, '\n');
            std::string_view column = line;
            for (int skip = 0; skip < reference_count_column; ++skip)
                take_until(column, '\t');
            column = take_until(column, '\t');
            held += !column.empty() && column != "0";
        }
        return held;
    }

    static inet_figures now()
    {
        std::string sockstat{file_text("/proc/net/sockstat")};
        std::string slabs = "\n" + std::string{file_text("/proc/slabinfo")};
        return {
            .tcp_socks = number_after(sockstat, "TCP: inuse "),
            .udp_socks = number_after(sockstat, "UDP: inuse "),
            .raw_socks = number_after(sockstat, "RAW: inuse "),
            .socks = number_after(slabs, "\nsock "),
            .buffers = number_after(slabs, "\nskbuff_head_cache "),
            .bind_buckets = number_after(slabs, "\ntcp_bind_bucket "),
            .time_wait_buckets = number_after(slabs, "\ntcp_tw_bucket "),
            .held_routes = routes_held(),
        };
    }

    bool operator==(const inet_figures&) const = default;
};

// Checks on leaving that the figures are back at their start. TIME-WAIT lasts up to 60 seconds
// and a closed sock's final teardown waits a little longer, so it waits for them first.
struct inet_nothing_left : pinned {
    inet_figures start = inet_figures::now();

    ~inet_nothing_left()
    {
        constexpr int most_seconds = 70;
        inet_figures end = inet_figures::now();
        for (int second = 0; second < most_seconds && !(end == start); ++second) {
            sleep_ms(1000);
            end = inet_figures::now();
        }
        CHECK_EQ(end.tcp_socks, start.tcp_socks);
        CHECK_EQ(end.udp_socks, start.udp_socks);
        CHECK_EQ(end.raw_socks, start.raw_socks);
        CHECK_EQ(end.socks, start.socks);
        CHECK_EQ(end.buffers, start.buffers);
        CHECK_EQ(end.bind_buckets, start.bind_buckets);
        CHECK_EQ(end.time_wait_buckets, start.time_wait_buckets);
        CHECK_EQ(end.held_routes, start.held_routes);
    }
};
