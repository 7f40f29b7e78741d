// Waiting for children, and freeing those that have exited.
//
// Reporting to the caller can sleep and can fail, so it comes first: a child is changed or released
// only once its news has arrived.

#include "core/printk.h"
#include "core/process.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "core/syscalls.h"
#include "cpu_board/user_access.h"
#include "task_life.h"
#include "task_table.h"

namespace {

struct search_result {
    bool matched = false;         // there is a child of the kind asked for
    task_record* ready = nullptr; // the youngest one that has news
};

bool is_asked_for(const task_record& child, pid_t pid, u32 options)
{
    if ((child.exit_signal != SIGCHLD) != static_cast<bool>(options & WCLONE))
        return false;
    if (pid > 0)
        return child.pid == pid;
    return pid == EVERY_PROCESS || child.pgrp == (pid ? group_named_by(pid) : current->pgrp);
}

bool has_news(const task_record& child, u32 options)
{
    if (child.state == task_state::stopped && child.exit_code)
        return (options & WUNTRACED) || (child.flags & task_flag::traced);
    return child.state == task_state::zombie;
}

search_result search_children(pid_t pid, u32 options)
{
    search_result result;
    for (task_record& child : current->children) {
        if (!is_asked_for(child, pid, options))
            continue;
        result.matched = true;
        if (has_news(child, options)) {
            result.ready = &child;
            break;
        }
    }
    return result;
}

void release_task_slot(task_record& task)
{
    if (&task == current) {
        printk("task releasing itself\n");
        return;
    }
    user_count_put(task);
    free_task_slot(task);
    unlink_task(task);
    current->cmin_flt += task.min_flt + task.cmin_flt;
    current->cmaj_flt += task.maj_flt + task.cmaj_flt;
    current->cnswap += task.nswap + task.cnswap;
    free_task_block(task);
}

void collect_zombie(task_record& child)
{
    current->children_user_time += child.user_time + child.children_user_time;
    current->children_system_time += child.system_time + child.children_system_time;
    if (child.birth_parent == current) {
        release_task_slot(child);
    } else {
        // The tracer has had its turn, and now the real parent gets one.
        reparent_task(child, *child.birth_parent);
        notify_parent(child, SIGCHLD);
    }
}

int report(const task_record& child, user_ptr<int> status, user_ptr<resource_usage> usage)
{
    int news =
        child.state == task_state::zombie ? child.exit_code : wait_status::stopped(child.exit_code);
    if (usage && fill_rusage(child, RUSAGE_BOTH, usage))
        return -EFAULT;
    return status ? user_write_value(news, status) : 0;
}

} // namespace

long sys_wait4(pid_t pid, user_ptr<int> status, u32 options, user_ptr<resource_usage> usage)
{
    if (options & ~(WNOHANG | WUNTRACED | WCLONE))
        return -EINVAL;

    for (;;) {
        search_result found;
        int error = wait_until_interruptible(current->child_exit_wait, [&] {
            found = search_children(pid, options);
            return found.ready || !found.matched || (options & WNOHANG);
        });
        if (!found.ready)
            return found.matched ? error : -ECHILD;

        task_record& child = *found.ready;
        pid_t reported = child.pid;
        bool exited = child.state == task_state::zombie;
        if (report(child, status, usage))
            return -EFAULT;

        // While the report slept a tracer may have taken the child, or a stopped one gone on.
        if (child.parent != current)
            continue;
        if (exited)
            collect_zombie(child);
        else if (child.state == task_state::stopped)
            child.exit_code = 0;
        return reported;
    }
}

long sys_waitpid(pid_t pid, user_ptr<int> status, u32 options)
{
    return sys_wait4(pid, status, options, nullptr);
}
