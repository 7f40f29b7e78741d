// Ages the timestamp record of every TCP connection to 10.1.0.5 past the 24 days after which it can
// no longer judge a segment, as if the connection had been idle that long.

#include "core/module.h"
#include "core/printk.h"
#include "core/timer.h"
#include "network/transport.h"

namespace {

constexpr u32 PAWS_AGE = 207359999; // ticks, 24 days
constexpr u32 PEER = 0x0a010005;

} // namespace

int init_module()
{
    int aged = 0;
    for (sock_lookup_fields& fields : tcp_transport.socks) {
        if (fields.is_time_wait() || fields.dest_addr != be32::from_host(PEER))
            continue;
        sock& sk = sock_of(fields);
        if (sk.state != sock_state::established || !sk.tcp.use_timestamps)
            continue;
        sk.tcp.ts_recent_time = jiffies - PAWS_AGE - 1;
        ++aged;
    }
    printk("tcp_paws: aged %d\n", aged);
    return 0;
}

void cleanup_module() {}
