// Bottom halves and task queues.
//
// Interrupt handlers raise bottom halves and add to queues, so both are taken over with interrupts
// masked and then run with them enabled. What is raised or queued meanwhile waits for the next run.

#include "core/bottom_half.h"

#include <utility>

void (*bh_base[BOTTOM_HALF_COUNT])();
u32 bh_active;
u32 bh_mask;
int bh_mask_count[BOTTOM_HALF_COUNT];
int local_bh_count;
int local_irq_count;

task_queue tq_timer;
task_queue tq_immediate;
task_queue tq_scheduler;

void bh_install(bottom_half slot, void (*routine)())
{
    unsigned number = std::to_underlying(slot);
    interrupt_guard masked;
    bh_base[number] = routine;
    bh_mask_count[number] = 0;
    bh_mask |= 1U << number;
}

void bh_disable(bottom_half slot)
{
    unsigned number = std::to_underlying(slot);
    interrupt_guard masked;
    bh_mask &= ~(1U << number);
    ++bh_mask_count[number];
}

void bh_enable(bottom_half slot)
{
    unsigned number = std::to_underlying(slot);
    interrupt_guard masked;
    // A slot with no routine stays off, so that a mark cannot run a null one.
    if (--bh_mask_count[number] == 0 && bh_base[number])
        bh_mask |= 1U << number;
}

void run_bottom_halves()
{
    if (in_interrupt())
        return;

    bottom_half_guard running;
    mask_interrupts();
    u32 due = bh_active & bh_mask;
    bh_active &= ~due;
    enable_interrupts();

    for (unsigned number = 0; due; ++number, due >>= 1) {
        if (due & 1)
            bh_base[number]();
    }
    mask_interrupts();
}

void task_queue_add(task_queue_item& item, task_queue& queue)
{
    interrupt_guard masked;
    if (!std::exchange(item.sync, true))
        item.next = std::exchange(queue.first, &item);
}

void task_queue_run(task_queue& queue)
{
    if (queue.empty())
        return;

    task_queue_item* next;
    {
        interrupt_guard masked;
        next = std::exchange(queue.first, nullptr);
    }
    while (next) {
        // Once `sync` is clear the item is its owner's again, to queue anew or to free.
        task_queue_item item = *next;
        compiler_barrier();
        next->sync = false;
        item.routine(item.data);
        next = item.next;
    }
}
