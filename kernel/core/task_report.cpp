// The dump of all tasks that a console key asks for. It may run in an interrupt.

#include "core/printk.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "cpu_board/interrupts.h"
#include "lib/format.h"
#include "task_table.h"

#include <bit>

namespace {

// Prints two lines for each task on `task_list`: print_task() starts the first, print_family()
// ends it and print_signals() writes the second. The column widths have to agree with the headings
// in show_task_states(). The boot task is not on the list and so does not appear.
char state_letter(int state)
{
    constexpr std::string_view by_lowest_bit = "SDZTW";
    if (state == task_state::running)
        return 'R';
    // The lowest set bit picks the letter: 6 is 0b110, so bit 1 gives 'D'. A bit past the last
    // letter shows as a blank.
    size_t bit = std::countr_zero(static_cast<unsigned>(state));
    return bit < by_lowest_bit.size() ? by_lowest_bit[bit] : ' ';
}

// The run of zeros above the record: stack that was never used, if the block began clean.
size_t free_stack_bytes(const task_record& task)
{
    size_t bytes = 0;
    // The stack grows down towards the record, so the walk starts at the end that is used last.
    // Words 0, 0, 0, 7 give 12 bytes.
    for (u32 word : reinterpret_cast<const task_block&>(task).stack) {
        if (word)
            break;
        bytes += sizeof(word);
    }
    return bytes;
}

void print_relative(const task_record* relative, int width)
{
    if (relative)
        printk("%*d", width, relative->pid);
    else
        printk("%*s", width, "");
}

void print_family(const task_record& task)
{
    constexpr int child_width = 5;
    constexpr int sibling_width = 7;
    // link_task() adds children at the front, so `before` finds a younger sibling and `after` an
    // older one.
    print_relative(task.children.front(), child_width);
    printk(" ");
    print_relative(task.parent->children.before(task), sibling_width);
    if (const task_record* older = task.parent->children.after(task))
        printk(" %5d", older->pid);
    printk("\n");
}

void print_signals(const task_record& task)
{
    constexpr size_t set_digits = SIGNAL_COUNT / 4;
    // Each set has one char beyond its digits: the space after the first, the terminator after the
    // second.
    char text[2 * (set_digits + 1)];
    bounded_writer sets{text};

    // An interrupt handler may send a signal and change the queue during the walk.
    interrupt_guard masked;
    print_signal_set(sets, task.signal);
    sets.put(' ');
    print_signal_set(sets, task.blocked);
    printk("   sig: %d %s :", task.sigpending != 0, text);
    for (const signal_queue* record = task.sigqueue; record; record = record->next)
        printk(" %d", record->info.signal);
    printk(" X\n");
}

void print_task(const task_record& task)
{
    int slot = task_slot_number(task);
    printk("%-8s %3d %c", task.comm, &task == current ? -slot : slot, state_letter(task.state));
    // Both branches print 10 characters, which keeps the later columns in line.
    if (&task == current)
        printk(" current  ");
    else
        printk(" %08lX ", task.scheduled_from);
    printk("%5u %5d %6d ", free_stack_bytes(task), task.pid, task.parent->pid);
    print_family(task);
    print_signals(task);
}

} // namespace

void show_task_states()
{
    printk("\n                         free                        sibling\n");
    printk("  task             PC    stack   pid father child younger older\n");
    for (const task_record& task : task_list)
        print_task(task);
}
