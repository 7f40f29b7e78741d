// Small settings of a process, and the calls that lead nowhere.

#include "abi/errno.h"
#include "abi/process.h"
#include "core/syscalls.h"
#include "core/task.h"
#include "vfs/fs_context.h"

#include <utility>

// Reads and changes single fields of the calling task, or just answers `-ENOSYS`.
long sys_umask(mode_t mask)
{
    constexpr mode_t permission_bits = 0777;
    // Stores the new mask and returns the old one. Other bits are dropped: 02022 is kept as 022.
    return std::exchange(current->fs_context->umask, mask & permission_bits);
}

long sys_process_control(int option, int argument)
{
    if (option != SET_PARENT_DEATH_SIGNAL || argument > SIGNAL_COUNT)
        return -EINVAL;
    current->parent_death_signal = argument;
    return 0;
}

long sys_process_accounting()
{
    return -ENOSYS;
}

long sys_unassigned()
{
    return -ENOSYS;
}
