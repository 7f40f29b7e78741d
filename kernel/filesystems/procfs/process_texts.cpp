// The texts "status", "stat" and "statm" of a process. Nothing here sleeps.

#include "private.h"

#include "core/signal.h"
#include "cpu_board/thread.h"
#include "lib/string.h"
#include "memory/address_space.h"
#include "memory/page_walk.h"
#include "terminals/tty.h"

#include <bit>

namespace {

// Produces the "status", "stat" and "statm" texts from a task record, all written into the
// caller's bounded_writer. The first is built from labelled lines, the second is one line of
// fields known only by their position, and the third is seven page counts gathered by walking the
// page tables. "status" and "stat" share state_name and signal_dispositions, so both report the
// same state and signal sets. The helpers append directly to the writer, so the order of the calls
// is the order of the output.
constexpr unsigned long KILOBYTES_PER_PAGE = PAGE_SIZE / KB;

// The mask keeps the bits below task_state::exclusive, and the position of the highest one left
// selects the name. No bit gives width 0 and "R (running)"; a value of 4 has width 3 and gives "Z
// (zombie)". A new state bit needs its name at the matching place in the table. "stat" prints just
// the first character, so each name has to start with its letter.
const char* state_name(const task_record& task)
{
    static constexpr const char* names[] = {"R (running)", "S (sleeping)", "D (disk sleep)",
                                            "Z (zombie)",  "T (stopped)",  "W (paging)"};
    return names[std::bit_width<unsigned>(task.state & (task_state::exclusive - 1))];
}

// Sorts the signals with a non-default action into ignored and caught; those at SIG_DFL are in
// neither set. Numbers start at 1, not 0. A task without a signal table leaves both sets empty,
// since the loop condition tests task.sig before each use.
struct signal_dispositions {
    explicit signal_dispositions(const task_record& task)
    {
        for (int signal = 1; task.sig && signal <= SIGNAL_COUNT; ++signal) {
            if (address_t handler = task.sig->action(signal).action_handler; handler != SIG_DFL)
                (handler == SIG_IGN ? ignored : caught).add(signal);
        }
    }

    signal_set ignored, caught;
};

// Escapes backslash and newline, so that a name cannot end its line early and pass for further
// fields. A newline comes out as a backslash and "n", a backslash as two. strnlen keeps the scan
// inside the array even when no terminator is found.
void print_name(bounded_writer& out, const task_record& task)
{
    out.append("Name:\t");
    for (char character : std::string_view{task.comm, strnlen(task.comm, sizeof task.comm)}) {
        if (character == '\\' || character == '\n')
            out.put('\\');
        out.put(character == '\n' ? 'n' : character);
    }
    out.put('\n');
}

void print_identity(bounded_writer& out, const task_record& task)
{
    out.print("State:\t%s\nPid:\t%d\nPPid:\t%d\n", state_name(task), task.pid, task.parent->pid);
    out.print("Uid:\t%d\t%d\t%d\t%d\n", task.uid, task.euid, task.suid, task.fsuid);
    out.print("Gid:\t%d\t%d\t%d\t%d\nGroups:\t", task.gid, task.egid, task.sgid, task.fsgid);
    for (gid_t group : std::span{task.groups, task.ngroups})
        out.print("%d ", group);
    out.put('\n');
}

// Sorts the areas into four sums in kB. Without a file, an area is stack if it grows down and data
// otherwise. With a file, it counts only if it is executable and not writable, so a program's
// writable file mappings appear in none of the four.
void print_memory(bounded_writer& out, const mm_struct& mm)
{
    unsigned long data = 0, stack = 0, program = 0, libraries = 0;
    for (const vm_area_struct& area : mm.areas) {
        if (!area.file)
            (area.has(AREA_GROWSDOWN) ? stack : data) += area.size() / KB;
        else if (area.has(AREA_EXEC) && !area.has(AREA_WRITE))
            (area.has(AREA_EXECUTABLE) ? program : libraries) += area.size() / KB;
    }

    // These three are kept in pages and need the factor, which is 4 for pages of 4096 bytes. The
    // four sums printed after them are in kB already.
    out.print("VmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmRSS:\t%8lu kB\n",
              mm.total_vm * KILOBYTES_PER_PAGE, mm.locked_vm * KILOBYTES_PER_PAGE,
              mm.rss * KILOBYTES_PER_PAGE);
    out.print("VmData:\t%8lu kB\nVmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\n", data, stack,
              program, libraries);
}

void print_signals(bounded_writer& out, const char* label, const signal_set& set)
{
    out.print("%s:\t", label);
    print_signal_set(out, set);
    out.put('\n');
}

// Gives 0 for the caller itself and for a running task, as neither is waiting anywhere.
address_t procfs_wait_channel(const task_record& task)
{
    return &task == current || task.state == task_state::running ? 0 : task.scheduled_from;
}

// The signed difference stays right when jiffies wraps: with expires at 5 and jiffies at
// 0xFFFFFFFE it is 7. A pending timer whose time has passed gives a negative number, shown as 0.
u32 ticks_left(const timer_entry& timer)
{
    return timer.pending() ? std::max(static_cast<s32>(timer.expires - jiffies), 0) : 0;
}

void print_address_space(bounded_writer& out, const task_record& task)
{
    const mm_struct& mm = *task.mm;
    size_t size = 0;
    for (const vm_area_struct& area : mm.areas)
        size += area.size();

    // Only a task that runs a program has a frame of user registers.
    bool has_frame = &mm != &boot_mm && user_frame(task).from_user();
    // The size is in bytes, but rss stays in pages, unlike in "status". The frame is read only
    // when has_frame is set; otherwise the stack pointer and program counter are shown as 0.
    out.print("%u %ld %u %lu %lu %lu %u %lu ", size, mm.rss, task.rlim[RLIMIT_RSS].current,
              mm.start_code, mm.end_code, mm.start_stack,
              has_frame ? user_frame(task).regs[reg::sp] : 0, has_frame ? user_frame(task).epc : 0);
}

} // namespace

void procfs_status_text(bounded_writer& out, task_record& task)
{
    print_name(out, task);
    print_identity(out, task);
    // A task on boot_mm gets no Vm lines at all, so readers of the text cannot count on them.
    if (task.mm != &boot_mm)
        print_memory(out, *task.mm);

    signal_dispositions dispositions{task};
    print_signals(out, "SigPnd", task.signal);
    print_signals(out, "SigBlk", task.blocked);
    print_signals(out, "SigIgn", dispositions.ignored);
    print_signals(out, "SigCgt", dispositions.caught);
    out.print("CapInh:\t%016x\nCapPrm:\t%016x\nCapEff:\t%016x\n", task.cap_inheritable,
              task.cap_permitted, task.cap_effective);
}

// Readers find the fields by position, so every value needs a placeholder when it is absent.
// Without a terminal the device is 0 and its process group -1.
void procfs_stat_text(bounded_writer& out, task_record& task)
{
    out.print("%d (%s) %c %d %d %d %d %d %u ", task.pid, task.comm, *state_name(task),
              task.parent->pid, task.pgrp, task.session, task.tty ? task.tty->device : 0,
              task.tty ? task.tty->pgrp : -1, task.flags);
    out.print("%u %u %u %u ", task.min_flt, task.cmin_flt, task.maj_flt, task.cmaj_flt);
    out.print("%u %u %d %d ", task.user_time, task.system_time, task.children_user_time,
              task.children_system_time);
    // Both figures are subtracted from the default, so a larger counter gives a smaller number; a
    // counter of 7 takes off (7 + 1) / 2 = 4. The literal 0 only holds a place in the line.
    out.print("%d %d 0 %u %u ", DEFAULT_PRIORITY - (task.counter + 1) / 2,
              DEFAULT_PRIORITY - task.priority, ticks_left(task.real_timer), task.start_time);
    print_address_space(out, task);

    signal_dispositions dispositions{task};
    // Only the first word of each set is shown, with its top bit cleared: 0x80000001 is printed as
    // 1.
    for (const signal_set& set :
         {task.signal, task.blocked, dispositions.ignored, dispositions.caught})
        out.print("%u ", set.words[0] & INT32_MAX);
    out.print("%lu %u %u %d %d\n", procfs_wait_channel(task), task.nswap, task.cnswap,
              task.exit_signal, task.processor);
}

void procfs_statm_text(bounded_writer& out, task_record& task)
{
    constexpr address_t libraries_start = 0x60000000;
    int size = 0, shared = 0, dirty = 0, text = 0, library = 0, data = 0;
    for (const vm_area_struct& area : task.mm->areas) {
        // The tests run in order, so an executable area is text wherever it lies. An area that
        // ends exactly at libraries_start still counts as data. The reference lets the callback
        // below add to the chosen counter.
        int& resident = area.has(AREA_EXECUTABLE)                                 ? text
                        : area.has(AREA_GROWSDOWN) || area.end <= libraries_start ? data
                                                                                  : library;
        for_each_entry(*task.mm->page_dir, area.start, area.end, "statm_pte_range: bad pmd",
                       [&](page_entry entry, address_t) {
                           ++size;
                           // An entry that is not present counts towards size alone.
                           if (!entry.present())
                               return;
                           ++resident;
                           dirty += entry.dirty();
                           // maps_ram is tested first because page_at is meant for frames of RAM.
                           // A page counts as shared once its frame has more than one user.
                           shared += entry.maps_ram() && page_at(entry.page()).count > 1;
                       });
    }
    out.print("%d %d %d %d %d %d %d\n", size, text + library + data, shared, text, library, data,
              dirty);
}
