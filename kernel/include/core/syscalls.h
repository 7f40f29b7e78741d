// The system calls of the kernel core.
#pragma once

#include "abi/capability.h"
#include "abi/resource.h"
#include "abi/scheduling.h"
#include "abi/signal.h"
#include "abi/system.h"
#include "abi/time.h"
#include "lib/user_ptr.h"

// Processes and their groups.
[[noreturn]] long sys_exit(int value);
long sys_waitpid(pid_t pid, user_ptr<int> status, u32 options);
long sys_wait4(pid_t pid, user_ptr<int> status, u32 options, user_ptr<resource_usage> usage);
long sys_getpid();
long sys_getppid();
long sys_setpgid(pid_t pid, pid_t group);
long sys_getpgid(pid_t pid);
long sys_getpgrp();
long sys_setsid();
long sys_getsid(pid_t pid);
long sys_umask(mode_t mask);
long sys_process_control(int option, int argument);
long sys_personality(u32 personality);

// Scheduling.
long sys_nice(int increment);
long sys_getpriority(unsigned which, int who);
long sys_setpriority(unsigned which, int who, int nice);
long sys_sched_setparam(pid_t pid, user_ptr<const scheduling_parameters> parameters);
long sys_sched_getparam(pid_t pid, user_ptr<scheduling_parameters> parameters);
long sys_sched_setscheduler(pid_t pid, int policy,
                            user_ptr<const scheduling_parameters> parameters);
long sys_sched_getscheduler(pid_t pid);
long sys_sched_yield();
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
long sys_sched_rr_get_interval(pid_t pid, user_ptr<time_span> interval);

// Signals.
long sys_kill(pid_t pid, int signal);
long sys_sgetmask();
long sys_ssetmask(u32 mask);
long sys_sigpending(user_ptr<u32> set);
long sys_sigprocmask(int how, user_ptr<const u32> set, user_ptr<u32> old);
long sys_rt_sigaction(int signal, user_ptr<const signal_action> action, user_ptr<signal_action> old,
                      size_t set_size);
long sys_rt_sigprocmask(int how, user_ptr<const signal_set> set, user_ptr<signal_set> old,
                        size_t set_size);
long sys_rt_sigpending(user_ptr<signal_set> set, size_t set_size);
long sys_rt_sigtimedwait(user_ptr<const signal_set> set, user_ptr<signal_info> info,
                         user_ptr<const time_span> timeout, size_t set_size);
long sys_rt_sigqueueinfo(pid_t pid, int signal, user_ptr<const signal_info> info);

// Timers and the clock.
long sys_alarm(unsigned seconds);
long sys_setitimer(unsigned which, user_ptr<const interval_timer> value,
                   user_ptr<interval_timer> old);
long sys_getitimer(unsigned which, user_ptr<interval_timer> value);
long sys_nanosleep(user_ptr<const time_span> request, user_ptr<time_span> remaining);
long sys_time(user_ptr<s32> location);
long sys_stime(user_ptr<const s32> seconds);
long sys_gettimeofday(user_ptr<time_value> time, user_ptr<time_zone> zone);
long sys_settimeofday(user_ptr<const time_value> time, user_ptr<const time_zone> zone);
long sys_adjtimex(user_ptr<clock_adjustment> record);

// Users, groups and capabilities.
long sys_getuid();
long sys_geteuid();
long sys_getgid();
long sys_getegid();
long sys_setuid(uid_t uid);
long sys_setgid(gid_t gid);
long sys_setreuid(uid_t real, uid_t effective);
long sys_setregid(gid_t real, gid_t effective);
long sys_set_uid_triple(uid_t real, uid_t effective, uid_t saved);
long sys_set_gid_triple(gid_t real, gid_t effective, gid_t saved);
long sys_get_uid_triple(user_ptr<uid_t> real, user_ptr<uid_t> effective, user_ptr<uid_t> saved);
long sys_get_gid_triple(user_ptr<gid_t> real, user_ptr<gid_t> effective, user_ptr<gid_t> saved);
long sys_set_filesystem_uid(uid_t uid);
long sys_set_filesystem_gid(gid_t gid);
long sys_getgroups(int count, user_ptr<gid_t> groups);
long sys_set_supplementary_groups(unsigned count, user_ptr<const gid_t> groups);
long sys_capability_get(user_ptr<capability_header> header, user_ptr<capability_data> data);
long sys_capability_set(user_ptr<capability_header> header, user_ptr<const capability_data> data);

// Limits and usage.
long sys_setrlimit(unsigned resource, user_ptr<const resource_limit> limit);
long sys_getrlimit(unsigned resource, user_ptr<resource_limit> limit);
long sys_getrusage(int who, user_ptr<resource_usage> usage);
long sys_times(user_ptr<process_times> times);

// The system as a whole.
long sys_uname(user_ptr<utsname> names);
long sys_set_hostname(user_ptr<const char> name, size_t length);
long sys_set_domainname(user_ptr<const char> name, size_t length);
long sys_sysinfo(user_ptr<system_info> info);
long sys_syslog(log_command command, user_ptr<char> buffer, int length);
long sys_reboot(u32 magic_1, u32 magic_2, reboot_command command, user_ptr<const char> argument);
long sys_process_accounting();
long sys_unassigned();
