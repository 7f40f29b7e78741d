// The tick. Its interrupt only counts; the timer bottom half does the work, for all the ticks that
// have piled up since it last ran.

#include "core/bottom_half.h"
#include "core/signal.h"
#include "core/statistics.h"
#include "cpu_board/entry_frame.h"
#include "timekeeping.h"

#include <utility>

volatile u32 jiffies;
u32 lost_ticks;
kernel_statistics kstat;
u32 load_average[3];

namespace {

constexpr int LOAD_PERIOD = 5 * HZ;
constexpr u32 LOAD_ONE = 1U << LOAD_FRACTION_BITS;

// What a period leaves of each average: e^(-5 s / 1 min), and so for 5 and 15 minutes.
constexpr u32 LOAD_DECAY[] = {1884, 2014, 2037};

u32 lost_system_ticks; // those of `lost_ticks` that interrupted the kernel
int load_countdown = LOAD_PERIOD;

void update_load_average(u32 ticks)
{
    load_countdown -= static_cast<int>(ticks);
    if (load_countdown >= 0)
        return;
    load_countdown += LOAD_PERIOD;

    u32 active = 0;
    for (const task_record& task : task_list) {
        if (task.state == task_state::running || (task.state & task_state::uninterruptible))
            active += LOAD_ONE;
    }
    const u32* decay = LOAD_DECAY;
    for (u32& load : load_average) {
        load = (load * *decay + active * (LOAD_ONE - *decay)) >> LOAD_FRACTION_BITS;
        ++decay;
    }
}

void charge_time_slice(task_record& task, u32 user, u32 system)
{
    task.counter -= static_cast<int>(user + system);
    if (task.counter < 0) {
        task.counter = 0;
        task.need_resched = true;
    }
    (task.priority < DEFAULT_PRIORITY ? kstat.nice_ticks : kstat.user_ticks) += user;
    kstat.system_ticks += system;
}

// A task over its limit is warned at every full second, and killed when over the maximum.
void enforce_cpu_limit(task_record& task, u32 ticks)
{
    const resource_limit& limit = task.rlim[RLIMIT_CPU];
    u32 used = task.user_time + task.system_time;
    if (used / HZ <= limit.current)
        return;
    if (used % HZ < ticks)
        send_sig(SIGXCPU, task, sent_by::kernel);
    if (used / HZ > limit.maximum)
        send_sig(SIGKILL, task, sent_by::kernel);
}

// Returns whether the timer has run out. One with the value 0 is off.
bool count_down(u32& value, u32 reload, u32 ticks)
{
    if (value == 0)
        return false;
    bool expired = value <= ticks;
    value = expired ? reload : value - ticks;
    return expired;
}

void charge_task(task_record& task, u32 ticks, u32 system)
{
    u32 user = ticks - system;
    if (&task != &boot_task())
        charge_time_slice(task, user, system);

    task.user_time += user;
    task.system_time += system;
    task.processor_user_time += user;
    task.processor_system_time += system;
    enforce_cpu_limit(task, ticks);

    if (count_down(task.it_virt_value, task.it_virt_incr, user))
        send_sig(SIGVTALRM, task, sent_by::kernel);
    if (count_down(task.it_prof_value, task.it_prof_incr, ticks))
        send_sig(SIGPROF, task, sent_by::kernel);
}

} // namespace

void clock_tick(const entry_frame& interrupted)
{
    jiffies = jiffies + 1;
    ++lost_ticks;
    if (!interrupted.from_user())
        ++lost_system_ticks;

    bh_raise_masked(bottom_half::timer);
    if (!tq_timer.empty())
        bh_raise_masked(bottom_half::timer_queue);
}

void timer_bottom_half()
{
    // In one masked stretch, so that a tick is always either in `lost_ticks` or in `xtime`.
    mask_interrupts();
    u32 ticks = std::exchange(lost_ticks, 0);
    u32 system = std::exchange(lost_system_ticks, 0);
    for (u32 left = ticks; left; --left)
        advance_wall_clock();
    enable_interrupts();

    if (ticks) {
        update_load_average(ticks);
        charge_task(*current, ticks, system);
    }
    run_static_timers();
    run_dynamic_timers();
}
