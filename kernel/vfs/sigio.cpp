// Telling the owners of files in asynchronous mode that there is something to do.
//
// This runs in interrupts, so the current task says nothing about who may be signalled: that is
// decided by the ids of whoever named the owner.

#include "core/printk.h"
#include "core/signal.h"
#include "vfs/fasync.h"
#include "vfs/file.h"

namespace {

bool may_signal(const file_owner& owner, const task_record& task)
{
    return owner.euid == 0 || owner.euid == task.uid || owner.euid == task.suid ||
           owner.uid == task.uid || owner.uid == task.suid;
}

void send_sigio_to_task(task_record& task, const file_owner& owner, int descriptor)
{
    if (!may_signal(owner, task))
        return;

    if (owner.signal) {
        signal_info info = {
            .signal = owner.signal,
            .code = signal_code::io,
            .pid = owner.pid,
            .uid = static_cast<uid_t>(descriptor),
        };
        if (post_signal(owner.signal, info, task) == 0)
            return;
    }
    send_sig(SIGIO, task, sent_by::kernel);
}

void send_sigio(const file_owner& owner, int descriptor)
{
    if (owner.pid > 0) {
        if (task_record* task = find_task_by_pid(owner.pid))
            send_sigio_to_task(*task, owner, descriptor);
    } else if (owner.pid < 0) {
        for (task_record& task : task_list)
            if (-task.pgrp == owner.pid)
                send_sigio_to_task(task, owner, descriptor);
    }
}

} // namespace

void kill_fasync(const fasync_list& listeners)
{
    for (const fasync_struct& listener : listeners) {
        if (listener.magic != FASYNC_MAGIC) {
            printk("kill_fasync: bad magic number in fasync_struct!\n");
            return;
        }
        send_sigio(listener.file->owner, listener.descriptor);
    }
}
