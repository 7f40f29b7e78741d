// Kernel messages and the ways of giving up. All may be called from any context.
#pragma once

// A line may start with a level, "<0>" (most urgent) to "<7>". Returns the formatted length.
[[gnu::format(printf, 1, 2)]] int printk(const char* format, ...);

// Seconds from a panic to the restart. With 0 or less the system stays stopped.
extern int panic_timeout;

// Stops the system.
[[noreturn, gnu::cold, gnu::format(printf, 1, 2)]] void panic(const char* format, ...);

// Ends the current task with the fatal-fault report, as a store to address 0 does.
[[noreturn, gnu::cold]] void force_oops();

// Reports a broken invariant at the caller's line and ends the current task.
[[noreturn, gnu::cold]] void bug(const char* file = __builtin_FILE(), int line = __builtin_LINE());

inline void bug_if(bool broken, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    if (broken)
        bug(file, line);
}
