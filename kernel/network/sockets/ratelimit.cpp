// A token bucket for network log messages: a burst, then one message for every `message_cost`
// ticks. Any context may ask; the bucket is changed with interrupts masked.

#include "core/printk.h"
#include "core/timer.h"
#include "cpu_board/interrupts.h"
#include "network/utilities.h"

#include <utility>

constinit int net_message_cost = 5 * HZ;
constinit int net_message_burst = 10 * 5 * HZ;

namespace {

u32 tokens = 10 * 5 * HZ;
u32 last_tick;
int suppressed;

} // namespace

int net_ratelimit()
{
    int missed = 0;
    {
        interrupt_guard masked;
        u32 now = jiffies;
        tokens += now - last_tick;
        last_tick = now;
        if (tokens > static_cast<u32>(net_message_burst))
            tokens = net_message_burst;
        if (tokens < static_cast<u32>(net_message_cost)) {
            ++suppressed;
            return 0;
        }
        tokens -= net_message_cost;
        missed = std::exchange(suppressed, 0);
    }
    if (missed)
        printk("<4>NET: %d messages suppressed.\n", missed);
    return 1;
}
