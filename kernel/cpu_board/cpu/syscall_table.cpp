// The one list of system calls. How each is to be called follows from its handler's signature, and
// every number that is not listed answers -ENOSYS.

#include "syscall_table.h"

#include "core/ipc.h"
#include "core/module.h"
#include "core/syscalls.h"
#include "core/sysctl.h"
#include "cpu_board/entry_frame.h"
#include "cpu_board/syscalls.h"
#include "memory/syscalls.h"
#include "network/syscalls.h"
#include "vfs/exec.h"
#include "vfs/syscalls.h"

#include <type_traits>

// See `syscall_handler`.
#pragma clang diagnostic ignored "-Wcast-function-type-mismatch"

namespace {

// Ties a call to its row in the table. The pairs serve only while the table is being built, and
// nothing looks a call up in them at run time.
struct listed_call {
    // The number as programs load it into v0, so it still includes FIRST_SYSCALL and is no index
    // into the table.
    int number;
    syscall_row row;
};

// Reads everything from the parameter types. `sys_sigaction`, with three plain parameters, gets a
// count of 3 and needs no frame. `sys_sigsuspend`, with a frame and a mask, gets a count of 1 and
// both frame flags set. `sys_mmap` gets 6 and needs the frame only because two of its arguments
// are on the user stack.
template <typename... Parameters>
consteval syscall_row row_for(long (*handler)(Parameters...))
{
    // Only the exact type `entry_frame&` counts. Its position is not checked here, but `invoke`
    // passes the frame as the first argument, so a handler must declare it first.
    constexpr bool takes_frame = (std::is_same_v<Parameters, entry_frame&> || ...);
    // The frame is supplied by the kernel and not by the program, so it is left out: the bool
    // subtracts 1 or 0.
    constexpr unsigned count = sizeof...(Parameters) - takes_frame;
    // `invoke` passes exactly six values. A frame takes one of those places, which leaves such a
    // handler at most five arguments of its own.
    static_assert(sizeof...(Parameters) <= MAX_ARGUMENTS);

    // A handler would trust its caller to have narrowed a smaller one.
    static_assert(((std::is_reference_v<Parameters> || sizeof(Parameters) == sizeof(u32)) && ...));

    // The test makes the compiler fold a cast that is no constant expression.
    return {.handler =
                __builtin_constant_p(0) ? reinterpret_cast<syscall_handler>(handler) : nullptr,
            .argument_count = count,
            .takes_frame = takes_frame,
            .needs_frame = takes_frame || count > REGISTER_ARGUMENTS};
}

// For a call whose handler uses fewer arguments than the call has: the others are still fetched,
// so that a bad user stack is refused as it is for every call of that many.
consteval syscall_row with_arguments(unsigned count, syscall_row row)
{
    // Replaces the count taken from the signature. `fetch_stack_arguments` goes by this number, so
    // with 5 it loads the fifth word from the user stack, and a fault there makes the call fail
    // with -EFAULT before the handler runs.
    row.argument_count = count;
    // Has to be worked out again, because the larger count may be what first brings in the user
    // stack. A row that already needed the frame keeps the flag, even when the count fits the
    // registers.
    row.needs_frame = row.needs_frame || count > REGISTER_ARGUMENTS;
    return row;
}

// One more than the registers hold. It is used both to raise a count and to check it, so the two
// cannot drift apart.
constexpr unsigned FIVE_ARGUMENTS = 5;

// The order of the entries does not matter, since each is stored by its number, but if a number
// were listed twice the later entry would win silently. Two numbers may share a handler, as
// SYS_sigsuspend and SYS_rt_sigsuspend do. A new call with more than four arguments must also go
// into one of the two lists below, or the build stops.
constexpr listed_call CALLS[] = {
    {SYS_indirect, row_for(sys_indirect)},
    {SYS_exit, row_for(sys_exit)},
    {SYS_fork, row_for(sys_fork)},
    {SYS_read, row_for(sys_read)},
    {SYS_write, row_for(sys_write)},
    {SYS_open, row_for(sys_open)},
    {SYS_close, row_for(sys_close)},
    {SYS_waitpid, row_for(sys_waitpid)},
    {SYS_creat, row_for(sys_creat)},
    {SYS_link, row_for(sys_link)},
    {SYS_unlink, row_for(sys_unlink)},
    {SYS_execve, row_for(sys_execve)},
    {SYS_chdir, row_for(sys_chdir)},
    {SYS_time, row_for(sys_time)},
    {SYS_mknod, row_for(sys_mknod)},
    {SYS_chmod, row_for(sys_chmod)},
    {SYS_lchown, row_for(sys_lchown)},
    {SYS_old_stat, row_for(sys_old_stat)},
    {SYS_lseek, row_for(sys_lseek)},
    {SYS_getpid, row_for(sys_getpid)},
    {SYS_mount, row_for(sys_mount)},
    {SYS_umount, row_for(sys_umount)},
    {SYS_setuid, row_for(sys_setuid)},
    {SYS_getuid, row_for(sys_getuid)},
    {SYS_stime, row_for(sys_stime)},
    {SYS_ptrace, row_for(ptrace_call)},
    {SYS_alarm, row_for(sys_alarm)},
    {SYS_old_fstat, row_for(sys_old_fstat)},
    {SYS_pause, row_for(sys_pause)},
    {SYS_utime, row_for(sys_utime)},
    {SYS_access, row_for(sys_access)},
    {SYS_nice, row_for(sys_nice)},
    {SYS_sync, row_for(sys_sync)},
    {SYS_kill, row_for(sys_kill)},
    {SYS_rename, row_for(sys_rename)},
    {SYS_mkdir, row_for(sys_mkdir)},
    {SYS_rmdir, row_for(sys_rmdir)},
    {SYS_dup, row_for(sys_dup)},
    {SYS_pipe, row_for(sys_pipe)},
    {SYS_times, row_for(sys_times)},
    {SYS_brk, row_for(sys_brk)},
    {SYS_setgid, row_for(sys_setgid)},
    {SYS_getgid, row_for(sys_getgid)},
    {SYS_geteuid, row_for(sys_geteuid)},
    {SYS_getegid, row_for(sys_getegid)},
    {SYS_acct, row_for(sys_process_accounting)},
    {SYS_umount_flags, row_for(sys_umount_flags)},
    {SYS_ioctl, row_for(sys_ioctl)},
    {SYS_fcntl, row_for(sys_fcntl)},
    {SYS_setpgid, row_for(sys_setpgid)},
    {SYS_old_uname, row_for(sys_old_uname)},
    {SYS_umask, row_for(sys_umask)},
    {SYS_chroot, row_for(sys_chroot)},
    {SYS_ustat, row_for(sys_device_fs_statistics)},
    {SYS_dup2, row_for(sys_dup2)},
    {SYS_getppid, row_for(sys_getppid)},
    {SYS_getpgrp, row_for(sys_getpgrp)},
    {SYS_setsid, row_for(sys_setsid)},
    {SYS_sigaction, row_for(sys_sigaction)},
    {SYS_sgetmask, row_for(sys_sgetmask)},
    {SYS_ssetmask, row_for(sys_ssetmask)},
    {SYS_setreuid, row_for(sys_setreuid)},
    {SYS_setregid, row_for(sys_setregid)},
    {SYS_sigsuspend, row_for(sys_sigsuspend)},
    {SYS_sigpending, row_for(sys_sigpending)},
    {SYS_sethostname, row_for(sys_set_hostname)},
    {SYS_setrlimit, row_for(sys_setrlimit)},
    {SYS_getrlimit, row_for(sys_getrlimit)},
    {SYS_getrusage, row_for(sys_getrusage)},
    {SYS_gettimeofday, row_for(sys_gettimeofday)},
    {SYS_settimeofday, row_for(sys_settimeofday)},
    {SYS_getgroups, row_for(sys_getgroups)},
    {SYS_setgroups, row_for(sys_set_supplementary_groups)},
    {SYS_symlink, row_for(sys_symlink)},
    {SYS_old_lstat, row_for(sys_old_lstat)},
    {SYS_readlink, row_for(sys_readlink)},
    {SYS_uselib, row_for(sys_use_library)},
    {SYS_swapon, row_for(sys_swapon)},
    {SYS_reboot, row_for(sys_reboot)},
    {SYS_readdir, row_for(sys_readdir)},
    {SYS_mmap, row_for(sys_mmap)},
    {SYS_munmap, row_for(sys_munmap)},
    {SYS_truncate, row_for(sys_truncate)},
    {SYS_ftruncate, row_for(sys_ftruncate)},
    {SYS_fchmod, row_for(sys_fchmod)},
    {SYS_fchown, row_for(sys_fchown)},
    {SYS_getpriority, row_for(sys_getpriority)},
    {SYS_setpriority, row_for(sys_setpriority)},
    {SYS_statfs, row_for(sys_fs_statistics)},
    {SYS_fstatfs, row_for(sys_fd_fs_statistics)},
    {SYS_port_permission, row_for(sys_port_permission)},
    {SYS_socketcall, row_for(sys_socketcall)},
    {SYS_syslog, row_for(sys_syslog)},
    {SYS_setitimer, row_for(sys_setitimer)},
    {SYS_getitimer, row_for(sys_getitimer)},
    {SYS_stat, row_for(sys_stat)},
    {SYS_lstat, row_for(sys_lstat)},
    {SYS_fstat, row_for(sys_fstat)},
    {SYS_short_uname, row_for(sys_short_uname)},
    {SYS_vhangup, row_for(sys_hangup_tty)},
    {SYS_idle, row_for(sys_idle)},
    {SYS_wait4, row_for(sys_wait4)},
    {SYS_swapoff, row_for(sys_swapoff)},
    {SYS_sysinfo, row_for(sys_sysinfo)},
    {SYS_ipc, row_for(sys_ipc)},
    {SYS_fsync, row_for(sys_fsync)},
    {SYS_sigreturn, row_for(sys_sigreturn)},
    {SYS_clone, row_for(sys_clone)},
    {SYS_setdomainname, row_for(sys_set_domainname)},
    {SYS_uname, row_for(sys_uname)},
    {SYS_adjtimex, row_for(sys_adjtimex)},
    {SYS_mprotect, row_for(sys_mprotect)},
    {SYS_sigprocmask, row_for(sys_sigprocmask)},
    {SYS_module_create, row_for(sys_module_create)},
    {SYS_init_module, with_arguments(FIVE_ARGUMENTS, row_for(sys_init_module))},
    {SYS_module_delete, row_for(sys_module_delete)},
    {SYS_kernel_symbols, row_for(sys_copy_kernel_symbols)},
    {SYS_quotactl, row_for(sys_quota_control)},
    {SYS_getpgid, row_for(sys_getpgid)},
    {SYS_fchdir, row_for(sys_fchdir)},
    {SYS_bdflush, row_for(sys_bdflush)},
    {SYS_fs_type_query, row_for(sys_fs_type_query)},
    {SYS_personality, row_for(sys_personality)},
    {SYS_setfsuid, row_for(sys_set_filesystem_uid)},
    {SYS_setfsgid, row_for(sys_set_filesystem_gid)},
    {SYS_lseek_wide, row_for(sys_lseek_wide)},
    {SYS_getdents, row_for(sys_get_dir_entries)},
    {SYS_select, row_for(sys_select)},
    {SYS_flock, row_for(sys_flock)},
    {SYS_msync, row_for(sys_msync)},
    {SYS_readv, row_for(sys_readv)},
    {SYS_writev, row_for(sys_writev)},
    {SYS_cacheflush, row_for(sys_cacheflush)},
    {SYS_sysmips, row_for(sys_sysmips)},
    {SYS_getsid, row_for(sys_getsid)},
    {SYS_fdatasync, row_for(sys_fdatasync)},
    {SYS_sysctl, row_for(sys_sysctl)},
    {SYS_mlock, row_for(sys_mlock)},
    {SYS_munlock, row_for(sys_munlock)},
    {SYS_mlockall, row_for(sys_mlockall)},
    {SYS_munlockall, row_for(sys_munlockall)},
    {SYS_sched_setparam, row_for(sys_sched_setparam)},
    {SYS_sched_getparam, row_for(sys_sched_getparam)},
    {SYS_sched_setscheduler, row_for(sys_sched_setscheduler)},
    {SYS_sched_getscheduler, row_for(sys_sched_getscheduler)},
    {SYS_sched_yield, row_for(sys_sched_yield)},
    {SYS_sched_get_priority_max, row_for(sys_sched_get_priority_max)},
    {SYS_sched_get_priority_min, row_for(sys_sched_get_priority_min)},
    {SYS_sched_rr_get_interval, row_for(sys_sched_rr_get_interval)},
    {SYS_nanosleep, row_for(sys_nanosleep)},
    {SYS_mremap, row_for(sys_mremap)},
    {SYS_accept, row_for(sys_accept)},
    {SYS_bind, row_for(sys_bind)},
    {SYS_connect, row_for(sys_connect)},
    {SYS_getpeername, row_for(sys_getpeername)},
    {SYS_getsockname, row_for(sys_getsockname)},
    {SYS_getsockopt, row_for(sys_getsockopt)},
    {SYS_listen, row_for(sys_listen)},
    {SYS_recv, row_for(sys_recv)},
    {SYS_recvfrom, row_for(sys_recvfrom)},
    {SYS_recvmsg, row_for(sys_recvmsg)},
    {SYS_send, row_for(sys_send)},
    {SYS_sendmsg, row_for(sys_sendmsg)},
    {SYS_sendto, row_for(sys_sendto)},
    {SYS_setsockopt, row_for(sys_setsockopt)},
    {SYS_shutdown, row_for(sys_shutdown)},
    {SYS_socket, row_for(sys_socket)},
    {SYS_socketpair, row_for(sys_socketpair)},
    {SYS_setresuid, row_for(sys_set_uid_triple)},
    {SYS_getresuid, row_for(sys_get_uid_triple)},
    {SYS_module_query, row_for(sys_module_query)},
    {SYS_poll, row_for(sys_poll)},
    {SYS_nfs_server_control, row_for(sys_nfs_server_control)},
    {SYS_setresgid, row_for(sys_set_gid_triple)},
    {SYS_getresgid, row_for(sys_get_gid_triple)},
    {SYS_prctl, with_arguments(FIVE_ARGUMENTS, row_for(sys_process_control))},
    {SYS_rt_sigaction, row_for(sys_rt_sigaction)},
    {SYS_rt_sigprocmask, row_for(sys_rt_sigprocmask)},
    {SYS_rt_sigpending, row_for(sys_rt_sigpending)},
    {SYS_rt_sigtimedwait, row_for(sys_rt_sigtimedwait)},
    {SYS_rt_sigqueueinfo, row_for(sys_rt_sigqueueinfo)},
    {SYS_rt_sigsuspend, row_for(sys_sigsuspend)},
    {SYS_pread, row_for(sys_pread)},
    {SYS_pwrite, row_for(sys_pwrite)},
    {SYS_chown, row_for(sys_chown)},
    {SYS_getcwd, row_for(sys_getcwd)},
    {SYS_capget, row_for(sys_capability_get)},
    {SYS_capset, row_for(sys_capability_set)},
    {SYS_sigaltstack, row_for(sys_sigaltstack)},
    {SYS_sendfile, row_for(sys_sendfile)},
};

// Runs in the compiler, which turns mistakes in the list into build errors: a number outside the
// table would index past the array, and that is not allowed in a constant expression.
consteval std::array<syscall_row, SYSCALL_COUNT> make_table()
{
    std::array<syscall_row, SYSCALL_COUNT> table;
    // Every slot gets a real handler first, then the listed calls replace theirs. `find_call`
    // returns null only for numbers outside the table, so a gap inside it is called like any other
    // row and must not hold a null pointer.
    table.fill(row_for(sys_unassigned));
    // The same subtraction as in `find_call`, so the first number of the range lands at index 0.
    // Both must change together.
    for (auto [number, row] : CALLS)
        table[number - FIRST_SYSCALL] = row;
    return table;
}

// The calls whose arguments run on to the user stack, as the ABI has them. A handler that uses
// fewer is given its count by `with_arguments`; one that takes more than the ABI passes is a fault.
constexpr int FIVE_ARGUMENT_CALLS[] = {SYS_mount,        SYS_init_module, SYS_lseek_wide,
                                       SYS_select,       SYS_getsockopt,  SYS_setsockopt,
                                       SYS_module_query, SYS_prctl};
// Here all of the last two words come from the user stack. A number belongs in one list only; in
// both, it would be held to six.
constexpr int SIX_ARGUMENT_CALLS[] = {SYS_mmap,   SYS_ipc,   SYS_recvfrom,
                                      SYS_sendto, SYS_pread, SYS_pwrite};

// Compares each row's count, which came from the handler's signature, with what the ABI says. This
// catches a handler that was given or has lost a parameter without the list being changed, which
// would otherwise fetch too many or too few words at run time.
consteval bool stack_arguments_as_listed(const std::array<syscall_row, SYSCALL_COUNT>& table)
{
    // Goes over the whole table and not just the listed calls, so the rows that `sys_unassigned`
    // fills are held to the same rule.
    for (unsigned index = 0; index < SYSCALL_COUNT; ++index) {
        int number = static_cast<int>(index + FIRST_SYSCALL);
        // A call in neither list may use the registers and no more.
        unsigned listed = REGISTER_ARGUMENTS;
        // Each pass keeps the value found so far unless the number matches, so a match survives
        // the rest of the loop.
        for (int five : FIVE_ARGUMENT_CALLS)
            listed = five == number ? FIVE_ARGUMENTS : listed;
        for (int six : SIX_ARGUMENT_CALLS)
            listed = six == number ? MAX_ARGUMENTS : listed;
        // The frame is not part of this count, so a handler that takes one is judged by the
        // program's arguments alone.
        unsigned count = table[index].argument_count;
        // A listed call must match exactly, any other has only an upper limit. SYS_select with 5
        // passes and with 4 would fail, although four fit the registers; SYS_read with 3 passes,
        // and with 5 it would fail for not being listed.
        if (listed > REGISTER_ARGUMENTS ? count != listed : count > REGISTER_ARGUMENTS)
            return false;
    }
    return true;
}

} // namespace

// Builds a table just for the check. Both functions exist only at compile time, so this costs the
// kernel nothing.
static_assert(stack_arguments_as_listed(make_table()));

// `constinit` guarantees that the table is complete in the kernel image, with no start-up code to
// fill it, so calls can be looked up before any constructor has run. Being const, it cannot be
// given new handlers at run time: a call is added through the list above.
constinit const std::array<syscall_row, SYSCALL_COUNT> sys_call_table = make_table();
