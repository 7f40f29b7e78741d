// The timer wheel over spans of time that no booted system could wait for.

#include "kernel/core/timer_wheel.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// A wheel that is stepped one tick at a time.
struct stepped_wheel {
    explicit stepped_wheel(u32 start) : wheel(start), now(start - 1) {}

    template <typename Fire>
    void advance(u32 ticks, Fire fire)
    {
        while (ticks--)
            wheel.run(++now, fire);
    }

    std::vector<timer_entry*> fired_in(u32 ticks)
    {
        std::vector<timer_entry*> fired;
        advance(ticks, [&](timer_entry& timer) { fired.push_back(&timer); });
        return fired;
    }

    timer_wheel wheel;
    u32 now;
};

TEST(timer_wheel, every_level_fires_on_the_very_tick_also_across_the_wrap)
{
    constexpr u32 longest = (1U << 26) + (1U << 20);
    for (u32 start : {0U, 0U - (1U << 25) - 77}) {
        std::vector<u32> distances = {0, 1, longest};
        for (unsigned bits : {8, 14, 20, 26})
            distances.insert(distances.end(), {(1U << bits) - 1, 1U << bits, (1U << bits) + 1});
        std::mt19937 random{start};
        for (int count = 0; count < 2000; ++count)
            distances.push_back((random() % longest) >> (random() % 24));

        stepped_wheel clock{start};
        std::vector<timer_entry> timers(distances.size());
        for (size_t index = 0; index < timers.size(); ++index) {
            timers[index].expires = start + distances[index];
            clock.wheel.insert(timers[index], clock.now);
        }

        size_t fired = 0;
        clock.advance(longest + 1, [&](timer_entry& timer) {
            EXPECT_EQ(timer.expires, clock.now);
            EXPECT_FALSE(timer.pending());
            ++fired;
        });
        EXPECT_EQ(fired, timers.size());
    }
}

TEST(timer_wheel, overdue_timers_fire_at_once_and_equal_ones_newest_first)
{
    stepped_wheel clock{1000};
    timer_entry overdue{.expires = 995}, older{.expires = 1010}, newer{.expires = 1010};
    timer_entry farthest{.expires = 1000U + INT32_MAX};
    for (timer_entry* timer : {&overdue, &older, &newer, &farthest})
        clock.wheel.insert(*timer, clock.now);

    EXPECT_EQ(clock.fired_in(1), (std::vector{&overdue}));
    EXPECT_EQ(clock.fired_in(100'000), (std::vector{&newer, &older}));
    EXPECT_TRUE(farthest.pending());
}

TEST(timer_wheel, catches_up_while_a_timer_rearms_itself_and_disarms_another)
{
    constexpr u32 period = 300;
    timer_wheel wheel;
    timer_entry victim{.expires = period}, periodic{.expires = period - 1};
    u32 now = 0;
    wheel.insert(victim, now);
    wheel.insert(periodic, now);

    int rounds = 0;
    now = 100 * period;
    wheel.run(now, [&](timer_entry& timer) {
        ASSERT_EQ(&timer, &periodic);
        ++rounds;
        victim.link.unlink_if_linked();
        timer.expires += period;
        wheel.insert(timer, now);
    });
    EXPECT_EQ(rounds, 100);
}

} // namespace
