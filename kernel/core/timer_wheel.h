// The five-level wheel that holds the dynamic timers.
//
// The first level has a slot for each of the next 256 ticks. A slot of a further level spans a
// whole turn of the level below, into which it is emptied when that turn begins. So arming and
// disarming take constant time, and a timer moves at most once per level. The wheel locks nothing.
#pragma once

#include "core/timer.h"

class timer_wheel {
public:
    constexpr explicit timer_wheel(u32 start = 0) : wheel_time_(start) {}

    // The timer leaves again through its own link.
    void insert(timer_entry& timer, const volatile u32& now)
    {
        slot_for(timer.expires, now).push_front(timer);
    }

    // Unlinks each timer that is due by `now` and hands it to `fire`, which may arm and disarm any.
    template <typename Fire>
    void run(const volatile u32& now, Fire fire)
    {
        for (; static_cast<s32>(now - wheel_time_) >= 0; ++wheel_time_) {
            unsigned index = wheel_time_ % near_slots;
            if (index == 0)
                cascade(now);
            while (timer_entry* timer = near_[index].pop_front())
                fire(*timer);
        }
    }

private:
    using slot = chain<timer_entry, &timer_entry::link>;

    static constexpr unsigned near_bits = 8;
    static constexpr unsigned far_bits = 6;
    static constexpr unsigned near_slots = 1U << near_bits;
    static constexpr unsigned far_slots = 1U << far_bits;
    static constexpr unsigned far_levels = 4;

    static constexpr unsigned shift_of(unsigned level) { return near_bits + level * far_bits; }

    static constexpr unsigned index_of(u32 tick, unsigned level)
    {
        return (tick >> shift_of(level)) % far_slots;
    }

    slot& slot_for(u32 expires, const volatile u32& now)
    {
        // To a wheel that lags behind `now`, the farthest future also looks like the past.
        u32 distance = expires - wheel_time_;
        if (static_cast<s32>(distance) < 0 && static_cast<s32>(now - expires) >= 0)
            return near_[wheel_time_ % near_slots];
        if (distance < near_slots)
            return near_[expires % near_slots];

        unsigned level = 0;
        while (distance >> shift_of(level) >= far_slots)
            ++level;
        return far_[level][index_of(expires, level)];
    }

    void cascade(const volatile u32& now)
    {
        for (unsigned level = 0; level < far_levels; ++level) {
            unsigned index = index_of(wheel_time_, level);
            while (timer_entry* timer = far_[level][index].pop_front())
                insert(*timer, now);
            if (index != 0)
                break;
        }
    }

    u32 wheel_time_; // the first tick that has not been run
    slot near_[near_slots];
    slot far_[far_levels][far_slots];
};
