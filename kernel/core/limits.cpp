// What a task may use, and what it has used.

#include "abi/poll.h"
#include "core/clock.h"
#include "core/process.h"
#include "core/syscalls.h"
#include "cpu_board/user_access.h"

#include <algorithm>

// Sets and reads a task's resource limits, and reports the processor time, faults and swaps it has
// used. Both limit calls check the resource number before it indexes the current task's `rlim`
// array. A new limit is copied in and checked as a whole before it replaces the old one, so a
// refused call changes nothing. The usage calls gather their figures in a local record and copy
// that out in one go.
long sys_setrlimit(unsigned resource, user_ptr<const resource_limit> limit)
{
    if (resource >= RLIMIT_COUNT)
        return -EINVAL;
    resource_limit wanted;
    if (int error = user_read_value(wanted, limit))
        return error;

    // The larger of the two values stands for both, so a current value above the old maximum needs
    // the capability too.
    u32 highest = std::max(wanted.current, wanted.maximum);
    if (highest > RLIM_INFINITY)
        return -EINVAL;
    if (highest > current->rlim[resource].maximum && !capable(capability::sys_resource))
        return -EPERM;
    if (resource == RLIMIT_NOFILE && highest > OPEN_MAX)
        return -EPERM;
    current->rlim[resource] = wanted;
    return 0;
}

long sys_getrlimit(unsigned resource, user_ptr<resource_limit> limit)
{
    if (resource >= RLIMIT_COUNT)
        return -EINVAL;
    return user_write_value(current->rlim[resource], limit);
}

int fill_rusage(const task_record& task, int who, user_ptr<resource_usage> destination)
{
    // RUSAGE_SELF gives `own`, RUSAGE_CHILDREN gives `children`, and any other `who` gives their
    // sum: with 5 and 3 that is 5, 3 or 8. `sys_getrusage` lets only the first two through.
    auto chosen = [who](u32 own, u32 children) {
        return (who != RUSAGE_CHILDREN ? own : 0) + (who != RUSAGE_SELF ? children : 0);
    };
    resource_usage usage{
        .user_time = ticks_to_time_value(chosen(task.user_time, task.children_user_time)),
        .system_time = ticks_to_time_value(chosen(task.system_time, task.children_system_time)),
        .minor_faults = chosen(task.min_flt, task.cmin_flt),
        .major_faults = chosen(task.maj_flt, task.cmaj_flt),
        .swaps = chosen(task.nswap, task.cnswap),
    };
    return user_write_value(usage, destination);
}

long sys_getrusage(int who, user_ptr<resource_usage> usage)
{
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN)
        return -EINVAL;
    return fill_rusage(*current, who, usage);
}

long sys_times(user_ptr<process_times> times)
{
    process_times used{.user = current->user_time,
                       .system = current->system_time,
                       .children_user = current->children_user_time,
                       .children_system = current->children_system_time};
    // A null pointer skips the copy, so a caller can ask for the tick count alone.
    if (times && user_write_value(used, times))
        return -EFAULT;
    return static_cast<long>(jiffies);
}
