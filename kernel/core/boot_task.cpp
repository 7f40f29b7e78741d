// The task that runs start-up and then idles. Every other task is a copy of it at some remove, so
// its limits and capabilities are the ones that the system begins with.

#include "core/exec_domain.h"
#include "core/process.h"
#include "core/signal.h"
#include "memory/address_space.h"
#include "timekeeping.h"
#include "vfs/descriptors.h"
#include "vfs/fs_context.h"

namespace {

constexpr capability_set BOOT_CAPABILITIES =
    ALL_CAPABILITIES & ~capability_bit(capability::set_capabilities);

constexpr resource_limit UNLIMITED = {RLIM_INFINITY, RLIM_INFINITY};
constexpr u32 TASKS_PER_USER = MAX_TASKS / 2;

constinit signal_handlers boot_signal_handlers;

constexpr task_record& self = boot_task_block.task;

} // namespace

constinit task_block boot_task_block = {
    .task =
        {
            .exec_domain = &default_exec_domain,
            .counter = DEFAULT_PRIORITY,
            .priority = DEFAULT_PRIORITY,
            .run_link = {&self.run_link, &self.run_link}, // so that waking it queues nothing
            .birth_parent = &self,
            .parent = &self,
            .real_timer = {.data = &self, .function = real_timer_expired},
            .cap_effective = BOOT_CAPABILITIES,
            .cap_inheritable = BOOT_CAPABILITIES,
            .cap_permitted = ALL_CAPABILITIES,
            .rlim =
                {
                    UNLIMITED,                        // processor time
                    UNLIMITED,                        // file size
                    UNLIMITED,                        // data
                    {8 * MB, RLIM_INFINITY},          // stack
                    {0, RLIM_INFINITY},               // core file
                    {OPEN_MAX, OPEN_MAX},             // open files
                    UNLIMITED,                        // address space
                    UNLIMITED,                        // resident set
                    {TASKS_PER_USER, TASKS_PER_USER}, // processes
                    UNLIMITED,                        // locked memory
                },
            .comm = "swapper",
            .fs_context = &boot_fs_context,
            .files = &boot_descriptor_table,
            .mm = &boot_mm,
            .sig = &boot_signal_handlers,
            .sigqueue_tail = &self.sigqueue,
        },
};

task_record* reaper_task = &self;
