// The texts about load, time, memory and activity.

#include "private.h"

#include "abi/system.h"
#include "core/clock.h"
#include "core/process.h"
#include "core/scheduler.h"
#include "core/statistics.h"
#include "cpu_board/memory_report.h"
#include "memory/page_cache.h"
#include "memory/swap.h"

#include <numeric>

// Formats the kernel's own counters into the texts for load, uptime, memory and activity. The
// functions do not depend on each other, and each makes its whole text in one call. Where ticks
// are used, jiffies is read once at the start, so that the figures derived from it agree.
void list_load(bounded_writer& out)
{
    constexpr u32 one = 1U << LOAD_FRACTION_BITS;
    constexpr u32 half_a_hundredth = one / 200;
    for (u32 average : load_average) {
        // Rounds to the nearest hundredth; the loop variable is a copy, so the stored average is
        // unchanged. With 11 fraction bits, one is 2048 and the addition is 10: 3062 becomes 3072,
        // printed as 1.50.
        average += half_a_hundredth;
        out.print("%u.%02u ", average / one, average % one * 100 / one);
    }
    out.print("%d/%d %d\n", nr_running, nr_tasks, last_pid);
}

void list_uptime(bounded_writer& out)
{
    // The remainder is printed directly as two decimals, so 12345 ticks show as 123.45. Another
    // tick rate would need a conversion.
    static_assert(HZ == 100, "ticks are shown as hundredths");
    u32 now = jiffies;
    // All time charged to the boot task, user and system, is shown as idle time.
    u32 idle = boot_task().user_time + boot_task().system_time;
    out.print("%u.%02u %u.%02u\n", now / HZ, now % HZ, idle / HZ, idle % HZ);
}

void list_memory(bounded_writer& out)
{
    system_info memory{};
    swap_summary swap{};
    si_meminfo(memory);
    swap_usage_info(swap);
    unsigned long cached = page_cache_size * PAGE_SIZE;

    out.append("        total:    used:    free:  shared: buffers:  cached:\n");
    out.print("Mem:  %8u %8u %8u %8u %8u %8lu\n", memory.total_memory,
              memory.total_memory - memory.free_memory, memory.free_memory, memory.shared_memory,
              memory.buffer_memory, cached);
    out.print("Swap: %8lu %8lu %8lu\n", swap.total, swap.total - swap.free, swap.free);

    // The same figures again, one to a line and in kB, where the table above is in bytes.
    const struct {
        const char* label;
        unsigned long bytes;
    } figures[] = {
        {"MemTotal:", memory.total_memory},
        {"MemFree:", memory.free_memory},
        {"MemShared:", memory.shared_memory},
        {"Buffers:", memory.buffer_memory},
        {"Cached:", cached},
        {"SwapTotal:", swap.total},
        {"SwapFree:", swap.free},
    };
    for (auto [label, bytes] : figures)
        out.print("%-11s%8lu kB\n", label, bytes / KB);
}

void list_statistics(bounded_writer& out)
{
    using drive = kernel_statistics::drive;
    // Pointers to members let one loop print every line: a line for each counter, with a column
    // for each drive.
    static constexpr struct {
        const char* label;
        u32 drive::* counter;
    } drive_lines[] = {
        {"disk", &drive::requests},
        {"disk_rio", &drive::reads},
        {"disk_wio", &drive::writes},
        {"disk_rblk", &drive::sectors_read},
        {"disk_wblk", &drive::sectors_written},
    };

    u32 now = jiffies;
    // The last figure is what remains of all ticks: 1000 in total with 200, 50 and 150 counted
    // leaves 600.
    out.print("cpu  %u %u %u %u\n", kstat.user_ticks, kstat.nice_ticks, kstat.system_ticks,
              now - kstat.user_ticks - kstat.nice_ticks - kstat.system_ticks);
    for (auto [label, counter] : drive_lines) {
        out.append(label);
        for (const drive& each : kstat.drives)
            out.print(" %u", each.*counter);
        out.put('\n');
    }

    // The sum of all interrupts comes first, then each count. The line is left open here and
    // closed by the newline that starts the last print.
    out.print("page %u %u\nswap %u %u\nintr %u", kstat.pages_in, kstat.pages_out,
              kstat.swap_pages_in, kstat.swap_pages_out,
              std::accumulate(std::begin(kstat.interrupts), std::end(kstat.interrupts), 0U));
    for (u32 count : kstat.interrupts)
        out.print(" %u", count);
    // The boot time is the current second less the whole seconds of uptime.
    out.print("\nctxt %u\nbtime %u\nprocesses %u\n", kstat.context_switches,
              current_second() - now / HZ, total_forks);
}
