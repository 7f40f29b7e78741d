// Work that interrupt handlers put off: numbered bottom halves, and task queues.
//
// Bottom halves run with interrupts enabled on the way out of the kernel and in `schedule`. They
// never nest and must not sleep.
#pragma once

#include "cpu_board/interrupts.h"
#include "lib/compiler.h"

// Lower numbers run first.
enum class bottom_half : u8 {
    timer = 0,
    console = 1,
    timer_queue = 2,
    serial = 4,
    network = 9,
    immediate = 11,
    keyboard = 12,
};

constexpr unsigned BOTTOM_HALF_COUNT = 32;

extern void (*bh_base[BOTTOM_HALF_COUNT])();
extern u32 bh_active;
extern u32 bh_mask;
extern int bh_mask_count[BOTTOM_HALF_COUNT];
extern int local_bh_count;
extern int local_irq_count;

inline bool in_interrupt()
{
    return local_irq_count + local_bh_count != 0;
}

void bh_install(bottom_half slot, void (*routine)());
void bh_disable(bottom_half slot);
void bh_enable(bottom_half slot);

// For a caller that has interrupts masked already.
inline void bh_raise_masked(bottom_half slot)
{
    bh_active |= 1U << static_cast<unsigned>(slot);
}

inline void bh_raise(bottom_half slot)
{
    interrupt_guard masked;
    bh_raise_masked(slot);
}

// Returns with interrupts masked if it ran any.
extern "C" void run_bottom_halves();

// Holds off all bottom halves for a scope, in which the task must not sleep.
class [[nodiscard]] bottom_half_guard : pinned {
public:
    bottom_half_guard()
    {
        ++local_bh_count;
        compiler_barrier();
    }

    ~bottom_half_guard()
    {
        compiler_barrier();
        --local_bh_count;
    }
};

struct task_queue_item {
    task_queue_item* next = nullptr;
    bool sync = false; // queued and not yet run
    void (*routine)(void* data) = nullptr;
    void* data = nullptr;
};

struct task_queue {
    task_queue_item* first = nullptr;

    bool empty() const { return !first; }
};

extern task_queue tq_timer;     // run at the next tick
extern task_queue tq_immediate; // run when `bottom_half::immediate` is raised
extern task_queue tq_scheduler; // run by `schedule`, in a task

// Does nothing for an item that is already queued.
void task_queue_add(task_queue_item& item, task_queue& queue);

// Runs the items that are queued now, the newest first.
void task_queue_run(task_queue& queue);
