// Reading and changing the capability sets of tasks.

#include "core/syscalls.h"
#include "cpu_board/user_access.h"
#include "task_table.h"

namespace {

// A caller with another version is told ours.
int read_header(user_ptr<capability_header> header, pid_t& pid)
{
    user_ptr<u32> version_field = header.field(&capability_header::version);
    u32 version;
    if (int error = user_read_value(version, version_field))
        return error;
    // A mismatch fails even when our version is written back without trouble, so the pid is only
    // read from a header whose version agrees.
    if (version != CAPABILITY_VERSION)
        return user_write_value(CAPABILITY_VERSION, version_field) ? -EFAULT : -EINVAL;
    return user_read_value(pid, header.field(&capability_header::pid));
}

task_record* target_of(pid_t pid)
{
    // The caller stands in for a negative pid too, so sys_capability_set weighs such a request
    // against the caller's own sets. A positive pid may find no task and give null, which both
    // callers check for.
    return pid <= 0 || pid == current->pid ? current : find_task_by_pid(pid);
}

bool lies_within(capability_set part, capability_set whole)
{
    // With part 0b0110 and whole 0b0011 the bit 0b0100 is left over, so the answer is false. An
    // empty part lies within anything.
    return (part & ~whole) == 0;
}

// The caller can give only what it has, but the target may keep what is already its own.
bool may_grant(const capability_data& sets, const task_record& target)
{
    return lies_within(sets.inheritable, current->cap_permitted | target.cap_inheritable) &&
           lies_within(sets.permitted, current->cap_permitted | target.cap_permitted) &&
           lies_within(sets.effective, sets.permitted);
}

void grant(const capability_data& sets, task_record& task)
{
    task.cap_effective = sets.effective;
    task.cap_permitted = sets.permitted;
    task.cap_inheritable = sets.inheritable;
}

bool is_among(const task_record& task, pid_t negative_pid)
{
    // The caller and init are left out here, but not in the group case below.
    if (negative_pid == EVERY_PROCESS)
        return &task != current && task.pid != INIT_PID;
    return task.pgrp == group_named_by(negative_pid);
}

} // namespace

long sys_capability_get(user_ptr<capability_header> header, user_ptr<capability_data> data)
{
    pid_t pid;
    if (int error = read_header(header, pid))
        return error;
    // A negative pid can name many tasks, and the answer has room for the sets of one.
    if (pid < 0)
        return -EINVAL;
    const task_record* task = target_of(pid);
    if (!task)
        return -ESRCH;
    return user_write_value({task->cap_effective, task->cap_permitted, task->cap_inheritable},
                            data);
}

long sys_capability_set(user_ptr<capability_header> header, user_ptr<const capability_data> data)
{
    pid_t pid;
    if (int error = read_header(header, pid))
        return error;
    // Only a pid of 0 does without the capability. The caller's own pid, given as a number, needs
    // it.
    if (pid != 0 && !capable(capability::set_capabilities))
        return -EPERM;
    capability_data sets;
    if (int error = user_read_value(sets, data))
        return error;

    task_record* target = target_of(pid);
    if (!target)
        return -ESRCH;
    if (!may_grant(sets, *target))
        return -EPERM;

    if (pid >= 0) {
        grant(sets, *target);
        return 0;
    }
    for (task_record& task : task_list) {
        if (is_among(task, pid))
            grant(sets, task);
    }
    // A group with no members is no error: the loop changes nothing and the call succeeds.
    return 0;
}
