// The signals that wait for a task: their queue of records, and taking them off it.
//
// A real-time signal stays pending while a record of it is queued. It can also be pending without
// one, when none was to be had; the others never have any.

#include "pending_signals.h"

#include "core/printk.h"
#include "core/signal.h"
#include "cpu_board/interrupts.h"
#include "lib/compiler.h"
#include "lib/format.h"
#include "memory/slab.h"

#include <bit>
#include <utility>

int nr_queued_signals;
int max_queued_signals = 1024;

namespace {

constinit slab_cache<signal_queue> record_cache;

// The link that points at the first record of `signal` from `link` on, or the queue's last link.
signal_queue** find_record(signal_queue** link, int signal)
{
    while (*link && (*link)->info.signal != signal)
        link = &(*link)->next;
    return link;
}

void remove_record(task_record& task, signal_queue** link)
{
    signal_queue* record = std::exchange(*link, (*link)->next);
    if (!*link)
        task.sigqueue_tail = link;
    record_cache.destroy(record);
    --nr_queued_signals;
}

// Takes the oldest record of a signal, if there is one. The signal stays pending until the last.
[[gnu::noinline]] bool take_record(task_record& task, int signal, signal_info* info)
{
    signal_queue** link = find_record(&task.sigqueue, signal);
    if (!*link)
        return false;
    if (info)
        *info = (*link)->info;
    remove_record(task, link);
    if (!*find_record(link, signal))
        task.signal.remove(signal);
    return true;
}

// 0 for an empty set.
int lowest_signal(const signal_set& set)
{
    int first = 1;
    for (u32 word : set.words) {
        if (word)
            return first + std::countr_zero(word);
        first += signal_set::word_bits;
    }
    return 0;
}

} // namespace

BOOT_CODE void signal_init()
{
    if (!record_cache.create("signal_queue", CACHE_LINE_ALIGN))
        panic("Cannot create signal queue cache");
}

bool queue_signal_record(task_record& task, int signal, const signal_info& info)
{
    if (nr_queued_signals >= max_queued_signals)
        return false;
    signal_queue* record = record_cache.make(ALLOC_ATOMIC);
    if (!record)
        return false;

    record->info = info;
    record->info.signal = signal;
    *std::exchange(task.sigqueue_tail, &record->next) = record;
    ++nr_queued_signals;
    return true;
}

void discard_signal(task_record& task, int signal)
{
    for (auto link = find_record(&task.sigqueue, signal); *link; link = find_record(link, signal))
        remove_record(task, link);
    task.signal.remove(signal);
    recalc_sigpending(task);
}

int dequeue_signal(const signal_set& mask, signal_info* info)
{
    interrupt_guard masked;
    task_record& task = *current;
    int signal = lowest_signal(task.signal & ~mask);
    if (!signal) {
        if (&mask == &task.blocked && std::exchange(task.sigpending, false))
            printk("<2>SIG: sigpending lied\n");
        return 0;
    }

    if (signal < SIGRTMIN || !take_record(task, signal, info)) {
        task.signal.remove(signal);
        if (info)
            *info = {.signal = signal};
    }
    recalc_sigpending(task);
    return signal;
}

void flush_signals(task_record& task)
{
    interrupt_guard masked;
    task.sigpending = false;
    task.signal = {};
    while (task.sigqueue)
        remove_record(task, &task.sigqueue);
}

void print_signal_set(bounded_writer& out, const signal_set& set)
{
    for (int word = signal_set::word_count - 1; word >= 0; --word)
        out.print("%08x", set.words[word]);
}
