// The system calls that depend on the processor. A handler that needs the caller's registers takes
// the frame ahead of its arguments.
#pragma once

#include "abi/signal.h"
#include "abi/system.h"
#include "abi/types.h"
#include "lib/user_ptr.h"

struct entry_frame;

long sys_indirect(entry_frame& frame);

long sys_fork(entry_frame& frame);
long sys_clone(entry_frame& frame, u32 flags, address_t stack);
long sys_execve(entry_frame& frame, user_ptr<const char> path,
                user_ptr<const user_ptr<const char>> arguments,
                user_ptr<const user_ptr<const char>> environment);
long sys_idle();
long ptrace_call(int request, pid_t pid, address_t address, u32 data);

long sys_sigaction(int signal, user_ptr<const signal_action> action, user_ptr<signal_action> old);
long sys_sigsuspend(entry_frame& frame, user_ptr<const signal_set> mask);
long sys_pause();
long sys_sigaltstack(entry_frame& frame, user_ptr<const signal_stack> wanted,
                     user_ptr<signal_stack> old);
long sys_sigreturn(entry_frame& frame);

long sys_pipe(entry_frame& frame);
long sys_mmap(address_t address, size_t length, unsigned protection, unsigned flags,
              unsigned descriptor, u32 offset);
long sys_short_uname(user_ptr<short_utsname> names);
long sys_old_uname(user_ptr<old_utsname> names);
long sys_cacheflush();
long sys_sysmips(int command, u32 first, u32 second);

// There are no ports to grant: always -ENOSYS.
long sys_port_permission(unsigned first, unsigned count, int on);
