// Memory for RPC tasks and their buffers. Swap traffic must not wait for memory, so it may have
// one last-ditch buffer of a page when the allocator fails it.
//
// `rpc_allocate` sleeps only for a synchronous task; `rpc_free` may be called anywhere.

#include "core/printk.h"
#include "core/scheduler.h"
#include "memory/slab.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"

namespace {

constexpr size_t LAST_DITCH_SIZE = 4096;
constexpr long RETRY_TICKS = 6;

alignas(8) constinit u8 last_ditch_buffer[LAST_DITCH_SIZE];
int last_ditch_users;

unsigned allocation_mask(u16 task_flags)
{
    if (task_flags & rpc_task_flag::swapper)
        return ALLOC_ATOMIC;
    if (task_flags & rpc_task_flag::async)
        return ALLOC_KERNEL | ALLOC_HIGH;
    return ALLOC_KERNEL;
}

} // namespace

void* rpc_allocate(u16 task_flags, size_t size)
{
    unsigned mask = allocation_mask(task_flags);
    for (;;) {
        if (void* memory = kmalloc(size, mask)) {
            if (rpc_tracing(rpc_trace::scheduler))
                printk("RPC:      allocated buffer %p\n", memory);
            return memory;
        }
        if (task_flags & rpc_task_flag::swapper) {
            if (size <= LAST_DITCH_SIZE && ++last_ditch_users == 1) {
                if (rpc_tracing(rpc_trace::scheduler))
                    printk("RPC:      used last-ditch swap buffer\n");
                return last_ditch_buffer;
            }
            if (size <= LAST_DITCH_SIZE)
                --last_ditch_users;
        }
        if (task_flags & rpc_task_flag::async)
            return nullptr;
        set_current_state(task_state::interruptible);
        schedule_timeout(RETRY_TICKS);
        if (signal_pending())
            return nullptr;
    }
}

void rpc_free(void* memory)
{
    if (memory == last_ditch_buffer) {
        last_ditch_users = 0;
        return;
    }
    kfree(memory);
}
