// Arming and disarming a timer, among few and among many.

#include "core/module.h"
#include "core/timer.h"
#include "support/cost.h"

#include <span>

namespace {

// Arms a crowd of timers, then measures adding and deleting one more among them. Comparing 10
// pending timers with 10,000 shows whether the cost depends on the size of the crowd.
constexpr unsigned few = 10;
constexpr unsigned many = 10'000;
constexpr unsigned rounds = 100;
constexpr u32 far_ahead = 1000;

constinit timer_entry crowd[many];

unsigned long cost_among(unsigned pending)
{
    // Expiries are spread from 1,000 ticks ahead, up to 10,999 for the large crowd, so that none
    // falls due during the measurement.
    for (unsigned number = 0; number < pending; ++number)
        mod_timer(crowd[number], jiffies + far_ahead + number);

    // Keeps the timer tick from adding its own work to the count.
    interrupt_guard no_tick;
    timer_entry timer{.expires = crowd[0].expires};
    unsigned long cost = measure(rounds, [&] {
        add_timer(timer);
        del_timer(timer);
    });
    // Leaves no timer of this crowd pending for the next measurement, or after the module has
    // gone.
    for (timer_entry& each : std::span{crowd, pending})
        del_timer(each);
    return cost;
}

} // namespace

int init_module()
{
    unsigned long among_few = cost_among(few);
    report_cost("add and delete a timer, 10 pending", among_few, rounds);
    report_cost("the same with 10,000 pending, as a ratio", cost_among(many), among_few, 1.0);
    return 0;
}
