// Process ids, groups and sessions. A group is no record: it is the tasks that carry its number.

#include "process_group.h"

#include "abi/errno.h"
#include "core/process.h"
#include "core/signal.h"
#include "core/syscalls.h"
#include "task_table.h"

namespace {

// Answers questions about groups and sessions by walking `task_list` and comparing the numbers in
// each task. `any_member` stops at the first task that passes its test, and the orphan check,
// `sys_setpgid` and `sys_setsid` are built on it. A group therefore exists just as long as some
// task carries its number.
template <typename Test>
bool any_member(pid_t group, Test test)
{
    for (const task_record& task : task_list) {
        if (task.pgrp == group && test(task))
            return true;
    }
    return false;
}

} // namespace

pid_t process_group_session(pid_t group)
{
    pid_t session = -1;
    for (const task_record& task : task_list) {
        if (task.session <= 0)
            continue;
        if (task.pgrp == group)
            return task.session;
        // The task whose pid is the group's number may have moved to another group, so it is only
        // a fallback, and the walk goes on looking for a real member.
        if (task.pid == group)
            session = task.session;
    }
    return session;
}

bool orphaned_process_group(pid_t group)
{
    // One live member with such a parent is enough to save the group. A group with no members
    // counts as orphaned too.
    return !any_member(group, [](const task_record& member) {
        return member.state != task_state::zombie && member.parent->pid != INIT_PID &&
               is_job_of(member, *member.parent);
    });
}

void hang_up_if_orphaned(pid_t group)
{
    auto stopped = [](const task_record& member) { return member.state == task_state::stopped; };
    if (orphaned_process_group(group) && any_member(group, stopped)) {
        // The hangup is sent first, so that it is already pending when the stopped members
        // continue.
        kill_pg(group, SIGHUP, sent_by::kernel);
        kill_pg(group, SIGCONT, sent_by::kernel);
    }
}

long sys_getpid()
{
    return current->pid;
}

long sys_getppid()
{
    // A tracer can stand in as `parent`, but the answer stays the real one.
    return current->birth_parent->pid;
}

long sys_getpgrp()
{
    return current->pgrp;
}

long sys_getpgid(pid_t pid)
{
    const task_record* task = task_named_by(pid);
    return task ? task->pgrp : -ESRCH;
}

long sys_getsid(pid_t pid)
{
    const task_record* task = task_named_by(pid);
    return task ? task->session : -ESRCH;
}

long sys_setpgid(pid_t pid, pid_t group)
{
    if (group == 0)
        group = pid ? pid : current->pid;
    if (group < 0)
        return -EINVAL;
    task_record* task = task_named_by(pid);
    if (!task)
        return -ESRCH;

    if (task->parent == current || task->birth_parent == current) {
        if (task->session != current->session)
            return -EPERM;
        if (task->did_exec)
            return -EACCES;
    } else if (task != current) {
        return -ESRCH;
    }
    if (task->session_leader)
        return -EPERM;

    auto in_session = [](const task_record& member) { return member.session == current->session; };
    // A task may found a group under its own pid. Any other number must already have a member in
    // the caller's session.
    if (group != task->pid && !any_member(group, in_session))
        return -EPERM;
    task->pgrp = group;
    return 0;
}

long sys_setsid()
{
    // A group leader is refused, since its group's other members would stay behind in the old
    // session under the same number.
    if (any_member(current->pid, [](const task_record&) { return true; }))
        return -EPERM;

    current->session_leader = true;
    current->session = current->pgrp = current->pid;
    current->tty = nullptr;
    current->tty_old_pgrp = 0;
    return current->session;
}
