// Replacing the current task's program.
//
// Until `flush_old_exec` succeeds a failure leaves the caller as it was. After that there is no
// program to return to, and a loader that fails ends the task with a signal.

#include "private.h"

#include "core/process.h"
#include "core/signal.h"
#include "cpu_board/cache.h"
#include "cpu_board/thread.h"
#include "cpu_board/tlb.h"
#include "lib/string.h"
#include "memory/address_space.h"
#include "vfs/descriptors.h"
#include "vfs/path.h"

namespace {

int gather_strings(binprm& program, user_string_array arguments, user_string_array environment)
{
    if (int error = copy_strings_kernel({&program.filename, 1}, program))
        return error;
    program.exec = program.p;

    if (int error = copy_user_strings(program.envc, environment, program))
        return error;
    return copy_user_strings(program.argc, arguments, program);
}

int exec_release_mm()
{
    mm_struct& old = *current->mm;
    if (old.users == 1 && &old != &boot_mm) {
        flush_cache_mm(old);
        vfork_release();
        exit_mmap(old);
        tlb_invalidate_mm(old);
        return 0;
    }

    mm_struct* fresh = make_empty_address_space();
    if (!fresh)
        return -ENOMEM;
    current->mm = fresh;
    activate_current_mm();
    vfork_release();
    memory_context_put(old);
    return 0;
}

// Both or neither: the handlers become the task's own, and the address space an empty one.
int unshare_handlers_and_memory()
{
    signal_handlers* own = nullptr;
    if (current->sig->count > 1) {
        own = copy_signal_handlers(*current->sig);
        if (!own)
            return -ENOMEM;
    }

    int error = exec_release_mm();
    if (own)
        signal_handlers_put(error ? *own : *std::exchange(current->sig, own));
    return error;
}

} // namespace

const char* program_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int do_execve(const char* path, user_string_array arguments, user_string_array environment,
              entry_frame& frame)
{
    error_or<ref<dentry>> file = open_namei(path, 0, 0);
    if (!file)
        return file.error();

    binprm program{path, file.take()};
    program.argc = count_user_pointers(arguments);
    if (program.argc < 0)
        return program.argc;
    program.envc = count_user_pointers(environment);
    if (program.envc < 0)
        return program.envc;

    if (int result = prepare_binprm(program); result < 0)
        return result;
    if (int error = gather_strings(program, arguments, environment))
        return error;
    return search_binary_handler(program, frame);
}

int flush_old_exec(binprm& program)
{
    if (int error = unshare_handlers_and_memory())
        return error;

    // Settled in one step: a tracer must never find a program dumpable that it may not read.
    if (program.new_uid != current->euid || program.new_gid != current->egid ||
        permission(*program.dentry->inode, MAY_READ))
        current->dumpable = false;
    else if (current->euid == current->uid && current->egid == current->gid)
        current->dumpable = true;

    copy_string(current->comm, program_name(program.filename));
    release_fpu();
    reset_signal_handlers(*current);
    close_descriptors_for_exec();
    return 0;
}
