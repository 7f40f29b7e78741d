// Asking user space for a module: a short-lived thread becomes the loader program, as root.
//
// The thread starts as a copy of whoever made the request, so it sheds all of that user's state
// before it runs anything, and cannot be traced meanwhile.

#include "core/module.h"

#include "abi/syscall_numbers.h"
#include "core/printk.h"
#include "core/process.h"
#include "core/signal.h"
#include "core/syscalls.h"
#include "cpu_board/thread.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "vfs/descriptors.h"
#include "vfs/fs_context.h"
#include "vfs/syscalls.h"

char modprobe_path[LONGEST_MODPROBE_PATH + 1] = "/sbin/modprobe";

namespace {

constexpr size_t LONGEST_REQUESTED_NAME = 255;

// The thread gets its own copy, since a requester that is killed does not wait for it.
struct requested_name {
    char text[LONGEST_REQUESTED_NAME + 1];
};

void shed_requester()
{
    exit_fs(*current);
    ++boot_fs_context.users;
    current->fs_context = &boot_fs_context;

    {
        interrupt_guard masked;
        flush_signals(*current);
        reset_signal_handlers(*current);
    }

    for (unsigned descriptor = 0; descriptor < current->files->max_fds; ++descriptor) {
        if (current->files->find(descriptor))
            sys_close(descriptor);
    }

    user_count_put(*current);
    current->uid = current->euid = current->suid = current->fsuid = 0;
    current->gid = current->egid = current->sgid = current->fsgid = 0;
    current->ngroups = 0;
    current->cap_inheritable = current->cap_effective = ALL_CAPABILITIES;
    current->thread.segment = address_segment::kernel;
}

int modprobe_thread(void* argument)
{
    // A successful exec does not come back to free anything.
    const requested_name name = *owned<requested_name>{static_cast<requested_name*>(argument)};
    const char* const arguments[] = {modprobe_path, "-s", "-k", name.text, nullptr};
    static const char* const environment[] = {"HOME=/", "TERM=orvek",
                                              "PATH=/sbin:/usr/sbin:/bin:/usr/bin", nullptr};
    shed_requester();

    int error = kernel_system_call(SYS_execve, address_of(modprobe_path), address_of(arguments),
                                   address_of(environment));
    printk("<3>kmod: failed to exec %s -s -k %s, errno = %d\n", modprobe_path, name.text, -error);
    return error;
}

pid_t start_modprobe_thread(const char* name)
{
    if (strlen(name) >= sizeof(requested_name))
        return -ENAMETOOLONG;
    owned<requested_name> copy = make_owned<requested_name>(ALLOC_KERNEL);
    if (!copy)
        return -ENOMEM;
    copy_string(copy->text, name);

    bool dumpable = std::exchange(current->dumpable, false);
    pid_t thread = kernel_thread(modprobe_thread, copy.get(), CLONE_FS);
    current->dumpable = dumpable;
    if (thread >= 0)
        copy.release();
    return thread;
}

} // namespace

int request_module(const char* name)
{
    if (!current->fs_context || !current->fs_context->root) {
        printk("<3>request_module[%s]: Root fs not mounted\n", name);
        return -EPERM;
    }

    pid_t thread = start_modprobe_thread(name);
    if (thread < 0) {
        printk("<3>request_module[%s]: fork failed, errno %d\n", name, -thread);
        return thread;
    }

    signal_set blocked = set_blocked_signals(~UNBLOCKABLE_SIGNALS);
    long result = sys_waitpid(thread, nullptr, WCLONE);
    set_blocked_signals(blocked);

    if (result != thread)
        printk("<3>kmod: waitpid(%d,NULL,0) failed, returning %ld.\n", thread, result);
    return 0;
}
