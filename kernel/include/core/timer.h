// The tick and timers. A timer's function runs in the timer bottom half and must not sleep.
#pragma once

#include "lib/list.h"

struct entry_frame;

constexpr int HZ = 100;

// Ticks since boot. It wraps: compare only through `time_reached`.
extern volatile u32 jiffies;

inline bool time_reached(u32 tick)
{
    return static_cast<s32>(jiffies - tick) >= 0;
}

// Ticks that `jiffies` counts and the wall clock does not yet.
extern u32 lost_ticks;

// The board's tick interrupt calls this with interrupts masked.
void clock_tick(const entry_frame& interrupted);

// Its owner must `del_timer` it before freeing it.
struct timer_entry {
    chain_link link = {};
    u32 expires = 0;
    void* data = nullptr;
    void (*function)(void* data) = nullptr;

    bool pending() const { return link.linked(); }
};

void add_timer(timer_entry& timer);
void mod_timer(timer_entry& timer, u32 expires);

// Returns whether the timer was pending.
bool del_timer(timer_entry& timer);

// A static timer is armed by its bit in `timer_active`.
struct static_timer {
    u32 expires;
    void (*fn)();
};

constexpr unsigned STATIC_TIMER_COUNT = 32;
constexpr unsigned SERIAL_TIMER = 2;

extern static_timer timer_table[STATIC_TIMER_COUNT];
extern u32 timer_active;
