// Every command. table.cpp has their options.
#pragma once

#include "commands/command.h"

// Declares the entry points of the commands that are built into one program. They share the
// signature of the run member of a command, so that a row of the table can point to each of them.
// A command gets its options and operands already taken apart in the invocation; the limits on the
// number of operands stand in its row. None returns a result: a command reports failure through
// exit_status, which complain sets to 1, or by leaving with a status of its own. A new command
// needs its declaration here as well as its row.
void command_cat(const invocation&);
void command_chmod(const invocation&);
void command_chown(const invocation&);
void command_cp(const invocation&);
void command_date(const invocation&);
void command_dd(const invocation&);
void command_df(const invocation&);
void command_dmesg(const invocation&);
void command_echo(const invocation&);
void command_false(const invocation&);
void command_free(const invocation&);
void command_grep(const invocation&);
void command_head(const invocation&);
void command_id(const invocation&);
void command_ifconfig(const invocation&);
void command_kill(const invocation&);
void command_ln(const invocation&);
void command_lock(const invocation&);
void command_ls(const invocation&);
void command_mkdir(const invocation&);
void command_mknod(const invocation&);
void command_mount(const invocation&);
void command_mv(const invocation&);
void command_ping(const invocation&);
void command_ps(const invocation&);
void command_pwd(const invocation&);
void command_rm(const invocation&);
void command_route(const invocation&);
void command_rmdir(const invocation&);
void command_sleep(const invocation&);
void command_stty(const invocation&);
void command_su(const invocation&);
void command_sync(const invocation&);
void command_tail(const invocation&);
void command_tcp(const invocation&);
void command_tee(const invocation&);
void command_touch(const invocation&);
void command_true(const invocation&);
void command_udp(const invocation&);
void command_umount(const invocation&);
void command_uname(const invocation&);
void command_wc(const invocation&);
void command_halt(const invocation&);
void command_insmod(const invocation&);
void command_lsmod(const invocation&);
void command_mkswap(const invocation&);
void command_modprobe(const invocation&);
void command_portmap(const invocation&);
void command_statd(const invocation&);
void command_reboot(const invocation&);
void command_rmmod(const invocation&);
void command_swapoff(const invocation&);
void command_swapon(const invocation&);
