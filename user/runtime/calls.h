// The system calls, as `sys::name(arguments)`. Each gives the kernel's value or the negative error
// number. For a call that is not listed, or arguments of the wrong type, there is `system_call`.
#pragma once

#include "abi/capability.h"
#include "abi/dirent.h"
#include "abi/errno.h"
#include "abi/fcntl.h"
#include "abi/mman.h"
#include "abi/module.h"
#include "abi/mount.h"
#include "abi/poll.h"
#include "abi/process.h"
#include "abi/resource.h"
#include "abi/scheduling.h"
#include "abi/signal.h"
#include "abi/socket.h"
#include "abi/stat.h"
#include "abi/syscall_numbers.h"
#include "abi/system.h"
#include "abi/termios.h"
#include "abi/time.h"
#include "runtime/system_call.h"

namespace sys {

using path = const char*;

// An argument that may be given as a number or as a pointer.
struct word {
    // Deliberately implicit, so that callers can pass a pointer, an address or a plain 0 without a
    // cast.
    word(auto given) : value(as_call_argument(given)) {}
    // Explicit, so a `word` turns back into a number only where a conversion is spelled out.
    explicit operator long() const { return value; }

    long value;
};

// Each system call is an empty object whose type holds its number and its parameter types.
// Arguments convert to those types at the call, so a wrong count or an unsuitable pointer fails to
// compile. For example, the nullptr given to `nanosleep` arrives as a `time_span*`.
template <long Number, typename... Parameters>
struct call {
    // Static, because the object has no state: everything the call needs is in its type.
    [[gnu::always_inline]] static long operator()(Parameters... arguments)
    {
        // The arguments go on in the order in which the parameters are declared, so each list
        // below must keep the kernel's order.
        return system_call(Number, arguments...);
    }
};

// Processes.
inline constexpr call<SYS_fork> fork;
// The second parameter is a `word`, so either an address or 0 will do.
inline constexpr call<SYS_clone, u32, word> clone;
// Returns only on failure, so whatever comes back is an error. Both arrays must end with a null
// pointer.
inline constexpr call<SYS_execve, path, const char* const*, const char* const*> execve;
// Gives the process number of the child collected. With -1 it takes any child, so a caller waiting
// for one in particular must compare the result and ask again, as init does.
inline constexpr call<SYS_waitpid, pid_t, int*, u32> waitpid;
inline constexpr call<SYS_wait4, pid_t, int*, u32, resource_usage*> wait4;
inline constexpr call<SYS_getpid> getpid;
inline constexpr call<SYS_getppid> getppid;
inline constexpr call<SYS_setpgid, pid_t, pid_t> setpgid;
inline constexpr call<SYS_getpgid, pid_t> getpgid;
inline constexpr call<SYS_getpgrp> getpgrp;
inline constexpr call<SYS_setsid> setsid;
inline constexpr call<SYS_getsid, pid_t> getsid;
inline constexpr call<SYS_prctl, int, int> prctl;
inline constexpr call<SYS_personality, u32> personality;
// The last two are words because the request decides whether they are addresses or numbers.
inline constexpr call<SYS_ptrace, int, pid_t, word, word> ptrace;
inline constexpr call<SYS_getrlimit, unsigned, resource_limit*> getrlimit;
inline constexpr call<SYS_setrlimit, unsigned, const resource_limit*> setrlimit;
inline constexpr call<SYS_getrusage, int, resource_usage*> getrusage;
inline constexpr call<SYS_times, process_times*> times;

// Scheduling.
inline constexpr call<SYS_nice, int> nice;
inline constexpr call<SYS_getpriority, unsigned, int> getpriority;
inline constexpr call<SYS_setpriority, unsigned, int, int> setpriority;
inline constexpr call<SYS_sched_setparam, pid_t, const scheduling_parameters*> sched_setparam;
inline constexpr call<SYS_sched_getparam, pid_t, scheduling_parameters*> sched_getparam;
inline constexpr call<SYS_sched_setscheduler, pid_t, int, const scheduling_parameters*>
    sched_setscheduler;
inline constexpr call<SYS_sched_getscheduler, pid_t> sched_getscheduler;
inline constexpr call<SYS_sched_yield> sched_yield;
inline constexpr call<SYS_sched_get_priority_max, int> sched_get_priority_max;
inline constexpr call<SYS_sched_get_priority_min, int> sched_get_priority_min;
inline constexpr call<SYS_sched_rr_get_interval, pid_t, time_span*> sched_rr_get_interval;

// Identity.
inline constexpr call<SYS_getuid> getuid;
inline constexpr call<SYS_geteuid> geteuid;
inline constexpr call<SYS_getgid> getgid;
inline constexpr call<SYS_getegid> getegid;
// For root this sets the real, effective and saved ids together, so there is no way back; drop
// groups and the group id first.
inline constexpr call<SYS_setuid, uid_t> setuid;
inline constexpr call<SYS_setgid, gid_t> setgid;
inline constexpr call<SYS_setreuid, uid_t, uid_t> setreuid;
inline constexpr call<SYS_setregid, gid_t, gid_t> setregid;
inline constexpr call<SYS_setresuid, uid_t, uid_t, uid_t> setresuid;
inline constexpr call<SYS_setresgid, gid_t, gid_t, gid_t> setresgid;
inline constexpr call<SYS_getresuid, uid_t*, uid_t*, uid_t*> getresuid;
inline constexpr call<SYS_getresgid, gid_t*, gid_t*, gid_t*> getresgid;
inline constexpr call<SYS_setfsuid, uid_t> setfsuid;
inline constexpr call<SYS_setfsgid, gid_t> setfsgid;
// Takes the capacity first and gives the number of groups stored, or an error if they do not fit.
inline constexpr call<SYS_getgroups, int, gid_t*> getgroups;
// Replaces the whole supplementary list; it does not add to it.
inline constexpr call<SYS_setgroups, unsigned, const gid_t*> setgroups;
inline constexpr call<SYS_capget, capability_header*, capability_data*> capget;
inline constexpr call<SYS_capset, capability_header*, const capability_data*> capset;

// Signals.
inline constexpr call<SYS_kill, pid_t, int> kill;
inline constexpr call<SYS_pause> pause;
inline constexpr call<SYS_sigaction, int, const signal_action*, signal_action*> sigaction;
// The masks here are single u32 words; the rt_ variants below take a `signal_set`.
inline constexpr call<SYS_sigprocmask, int, const u32*, u32*> sigprocmask;
inline constexpr call<SYS_sigpending, u32*> sigpending;
inline constexpr call<SYS_sigsuspend, const signal_set*> sigsuspend;
inline constexpr call<SYS_sigaltstack, const signal_stack*, signal_stack*> sigaltstack;
inline constexpr call<SYS_sgetmask> sgetmask;
inline constexpr call<SYS_ssetmask, u32> ssetmask;
// The closing size_t is the size of the signal set in bytes, not a count of signals.
inline constexpr call<SYS_rt_sigaction, int, const signal_action*, signal_action*, size_t>
    rt_sigaction;
inline constexpr call<SYS_rt_sigprocmask, int, const signal_set*, signal_set*, size_t>
    rt_sigprocmask;
inline constexpr call<SYS_rt_sigpending, signal_set*, size_t> rt_sigpending;
// Unlike its rt_ neighbours, this one is declared without the size of the set.
inline constexpr call<SYS_rt_sigsuspend, const signal_set*> rt_sigsuspend;
inline constexpr call<SYS_rt_sigtimedwait, const signal_set*, signal_info*, const time_span*,
                      size_t>
    rt_sigtimedwait;
inline constexpr call<SYS_rt_sigqueueinfo, pid_t, int, const signal_info*> rt_sigqueueinfo;

// Time.
inline constexpr call<SYS_time, s32*> time;
inline constexpr call<SYS_stime, const s32*> stime;
inline constexpr call<SYS_gettimeofday, time_value*, time_zone*> gettimeofday;
inline constexpr call<SYS_settimeofday, const time_value*, const time_zone*> settimeofday;
inline constexpr call<SYS_adjtimex, clock_adjustment*> adjtimex;
inline constexpr call<SYS_alarm, unsigned> alarm;
inline constexpr call<SYS_setitimer, unsigned, const interval_timer*, interval_timer*> setitimer;
inline constexpr call<SYS_getitimer, unsigned, interval_timer*> getitimer;
// If a signal cuts the sleep short, the second argument receives the time left; null means that
// the caller does not want it.
inline constexpr call<SYS_nanosleep, const time_span*, time_span*> nanosleep;

// Memory.
inline constexpr call<SYS_mmap, word, size_t, unsigned, unsigned, int, u32> mmap;
// The address is a `word`, so callers may hold it as a pointer or as a number.
inline constexpr call<SYS_munmap, word, size_t> munmap;
inline constexpr call<SYS_mremap, word, size_t, size_t, unsigned> mremap;
inline constexpr call<SYS_mprotect, word, size_t, unsigned> mprotect;
inline constexpr call<SYS_msync, word, size_t, unsigned> msync;
inline constexpr call<SYS_mlock, word, size_t> mlock;
inline constexpr call<SYS_munlock, word, size_t> munlock;
inline constexpr call<SYS_mlockall, unsigned> mlockall;
inline constexpr call<SYS_munlockall> munlockall;
inline constexpr call<SYS_swapon, path, unsigned> swapon;
inline constexpr call<SYS_swapoff, path> swapoff;
// Declared without parameters, so no address range can be given through this object.
inline constexpr call<SYS_cacheflush> cacheflush;

// Open files.
inline constexpr call<SYS_creat, path, mode_t> creat;
inline constexpr call<SYS_close, int> close;
inline constexpr call<SYS_dup, int> dup;
// Closes the second descriptor first if it is open. When both numbers are equal nothing is closed
// or copied, so a caller that closes the original afterwards must check for that case.
inline constexpr call<SYS_dup2, int, int> dup2;
inline constexpr call<SYS_flock, int, unsigned> flock;
// May give fewer bytes than asked for; 0 means the end of the file.
inline constexpr call<SYS_read, int, void*, size_t> read;
// May write only part of the buffer, so a caller that needs all of it written has to loop.
inline constexpr call<SYS_write, int, const void*, size_t> write;
inline constexpr call<SYS_readv, int, const io_vector*, size_t> readv;
inline constexpr call<SYS_writev, int, const io_vector*, size_t> writev;
inline constexpr call<SYS_sendfile, int, int, s32*, size_t> sendfile;
// The signed 32-bit offset reaches no further than 2147483647; larger positions need `lseek_wide`.
inline constexpr call<SYS_lseek, int, s32, unsigned> lseek;
// The offset travels as two u32 halves, and the new position comes back through the s64 pointer,
// not as the result.
inline constexpr call<SYS_lseek_wide, int, u32, u32, s64*, unsigned> lseek_wide;
inline constexpr call<SYS_readdir, int, void*, size_t> readdir;
inline constexpr call<SYS_getdents, int, void*, size_t> getdents;
// The first argument is the highest descriptor plus one. The kernel overwrites the sets with its
// answer, so they must be filled again before each call.
inline constexpr call<SYS_select, int, descriptor_set*, descriptor_set*, descriptor_set*,
                      time_value*>
    select;
// The timeout is in milliseconds; a negative one waits without limit and 0 returns at once.
inline constexpr call<SYS_poll, poll_record*, unsigned, int> poll;
inline constexpr call<SYS_fstat, int, stat_record*> fstat;
inline constexpr call<SYS_old_fstat, int, old_stat_record*> old_fstat;
inline constexpr call<SYS_fchmod, int, mode_t> fchmod;
inline constexpr call<SYS_fchown, int, uid_t, gid_t> fchown;
inline constexpr call<SYS_ftruncate, int, s32> ftruncate;
inline constexpr call<SYS_fsync, int> fsync;
inline constexpr call<SYS_fdatasync, int> fdatasync;
inline constexpr call<SYS_vhangup> vhangup;

// Sockets.
inline constexpr call<SYS_socket, int, int, int> socket;
inline constexpr call<SYS_socketpair, int, int, int, int*> socketpair;
// Address layouts differ between socket families, so the address is an untyped pointer with its
// length beside it.
inline constexpr call<SYS_bind, int, const void*, int> bind;
inline constexpr call<SYS_connect, int, const void*, int> connect;
inline constexpr call<SYS_listen, int, int> listen;
// The length is read as well as written: set it to the buffer's size before each call.
inline constexpr call<SYS_accept, int, void*, int*> accept;
inline constexpr call<SYS_getsockname, int, void*, int*> getsockname;
inline constexpr call<SYS_getpeername, int, void*, int*> getpeername;
inline constexpr call<SYS_send, int, const void*, size_t, unsigned> send;
inline constexpr call<SYS_recv, int, void*, size_t, unsigned> recv;
inline constexpr call<SYS_sendto, int, const void*, size_t, unsigned, const void*, int> sendto;
inline constexpr call<SYS_recvfrom, int, void*, size_t, unsigned, void*, int*> recvfrom;
inline constexpr call<SYS_shutdown, int, int> shutdown;
inline constexpr call<SYS_setsockopt, int, int, int, const void*, int> setsockopt;
inline constexpr call<SYS_getsockopt, int, int, int, void*, int*> getsockopt;
inline constexpr call<SYS_sendmsg, int, const msghdr*, unsigned> sendmsg;
inline constexpr call<SYS_recvmsg, int, msghdr*, unsigned> recvmsg;
// One entry for many socket operations: the number picks the operation and the array holds its
// arguments as words.
inline constexpr call<SYS_socketcall, int, const u32*> socketcall;

// Names.
inline constexpr call<SYS_chdir, path> chdir;
inline constexpr call<SYS_fchdir, int> fchdir;
inline constexpr call<SYS_chroot, path> chroot;
inline constexpr call<SYS_getcwd, char*, size_t> getcwd;
inline constexpr call<SYS_umask, mode_t> umask;
inline constexpr call<SYS_access, path, unsigned> access;
// Follows symbolic links, so a dangling link gives -ENOENT.
inline constexpr call<SYS_stat, path, stat_record*> stat;
// Describes a symbolic link itself. Tree walks need this one so as not to wander out through a
// link.
inline constexpr call<SYS_lstat, path, stat_record*> lstat;
inline constexpr call<SYS_old_stat, path, old_stat_record*> old_stat;
inline constexpr call<SYS_old_lstat, path, old_stat_record*> old_lstat;
// Gives the length of the text and writes no terminating zero; the caller must leave room for one
// and add it.
inline constexpr call<SYS_readlink, path, char*, int> readlink;
inline constexpr call<SYS_chmod, path, mode_t> chmod;
inline constexpr call<SYS_chown, path, uid_t, gid_t> chown;
// Changes the owner of a symbolic link itself, not of the file it points to.
inline constexpr call<SYS_lchown, path, uid_t, gid_t> lchown;
inline constexpr call<SYS_truncate, path, s32> truncate;
inline constexpr call<SYS_utime, path, const file_times*> utime;
// The mode carries the file type as well as the permissions, and the last argument is the device
// number for device files.
inline constexpr call<SYS_mknod, path, mode_t, u32> mknod;
// Gives -EEXIST if the name is taken, whether by a directory or by something else.
inline constexpr call<SYS_mkdir, path, mode_t> mkdir;
inline constexpr call<SYS_rmdir, path> rmdir;
inline constexpr call<SYS_link, path, path> link;
// The first path is stored as plain text and need not exist; only the second is created.
inline constexpr call<SYS_symlink, path, path> symlink;
inline constexpr call<SYS_unlink, path> unlink;
// Replaces an existing target in one step, but cannot cross file systems: it then gives -EXDEV,
// which mv answers by copying.
inline constexpr call<SYS_rename, path, path> rename;
inline constexpr call<SYS_uselib, path> uselib;

// File systems.
inline constexpr call<SYS_mount, path, path, const char*, u32, const char*> mount;
inline constexpr call<SYS_umount, path> umount;
inline constexpr call<SYS_umount_flags, path, u32> umount_flags;
inline constexpr call<SYS_statfs, path, fs_statistics*> statfs;
inline constexpr call<SYS_fstatfs, int, fs_statistics*> fstatfs;
inline constexpr call<SYS_ustat, u32, device_fs_statistics*> ustat;
inline constexpr call<SYS_fs_type_query, unsigned, word, word> fs_type_query;
inline constexpr call<SYS_sync> sync;
inline constexpr call<SYS_bdflush, int, word> bdflush;

// Modules.
inline constexpr call<SYS_module_create, const char*, size_t> module_create;
inline constexpr call<SYS_init_module, const char*, const void*> init_module;
inline constexpr call<SYS_module_delete, const char*> module_delete;
// The leading `::` names the global type, since inside `sys` the same name belongs to this object.
inline constexpr call<SYS_module_query, const char*, ::module_query, void*, size_t, u32*>
    module_query;
inline constexpr call<SYS_kernel_symbols, kernel_symbol*> kernel_symbols;

// The system.
inline constexpr call<SYS_uname, utsname*> uname;
inline constexpr call<SYS_sethostname, const char*, size_t> sethostname;
inline constexpr call<SYS_setdomainname, const char*, size_t> setdomainname;
inline constexpr call<SYS_sysinfo, system_info*> sysinfo;
inline constexpr call<SYS_syslog, log_command, char*, int> syslog;
inline constexpr call<SYS_sysctl, void*> sysctl;
inline constexpr call<SYS_reboot, u32, u32, reboot_command, const char*> reboot;

// A function and not a `call` object, so that it can be marked as never returning.
[[noreturn]] inline void exit(int status)
{
    // The parent sees only the low eight bits of the status: 256 would look like 0.
    system_call(SYS_exit, status);
    // The compiler cannot tell that the call above does not return; the trap keeps the noreturn
    // promise in any case.
    __builtin_trap();
}

// Gives the break that is in force afterwards.
inline address_t brk(word new_break)
{
    // The result is an address, so it must not be tested for a negative error. A refused request
    // shows as a break other than the one asked for.
    return system_call(SYS_brk, new_break);
}

// A function, because a `call` object cannot have default arguments. The mode counts only when
// O_CREAT makes a new file.
inline long open(path name, u32 flags, mode_t mode = 0)
{
    return system_call(SYS_open, name, flags, mode);
}

// The command decides whether the argument is a number, a pointer or unused, hence a `word` that
// defaults to 0.
inline long fcntl(int descriptor, unsigned command, word argument = 0)
{
    return system_call(SYS_fcntl, descriptor, command, argument);
}

// As with `fcntl`, the request settles what the argument means; a pointer must suit that request,
// which the compiler cannot check.
inline long ioctl(int descriptor, unsigned request, word argument = 0)
{
    return system_call(SYS_ioctl, descriptor, request, argument);
}

// `ends` becomes the reading end, then the writing end.
inline long pipe(int ends[2])
{
    // The kernel hands back two values here, so this uses the trap directly, where `system_call`
    // gives just one.
    auto [reader, writer] = trap_to_kernel(SYS_pipe);
    // On failure the first value is the error number, and `ends` is left unwritten.
    if (reader < 0)
        return reader;
    ends[0] = reader;
    ends[1] = writer;
    return 0;
}

// A 64-bit argument starts at an even word, so the fourth is padding.
inline long pread(int descriptor, void* buffer, size_t count, s64 position)
{
    // The low half goes first: position 5368709120 is 0x140000000, passed as 0x40000000 and then
    // 1. Dropping the padding would shift both halves by a word.
    return system_call(SYS_pread, descriptor, buffer, count, 0, u32(position), u32(position >> 32));
}

// The position is split and padded as in `pread`, so the two must change together.
inline long pwrite(int descriptor, const void* buffer, size_t count, s64 position)
{
    return system_call(SYS_pwrite, descriptor, buffer, count, 0, u32(position),
                       u32(position >> 32));
}

// Specific to MIPS; the command gives the two words their meaning, and either may be left out.
inline long sysmips(int command, word first = 0, word second = 0)
{
    return system_call(SYS_sysmips, command, first, second);
}

// Semaphores, message queues and shared memory share this one call, and the operation selects
// among them. The pointer comes after three numbers, so a caller that needs it must also supply
// `second` and `third`, as 0 if they are unused.
inline long ipc(u32 operation, word first, word second = 0, word third = 0, word pointer = 0,
                word fifth = 0)
{
    return system_call(SYS_ipc, operation, first, second, third, pointer, fifth);
}

} // namespace sys
