// The commands. The root image gets a link at each path named here.

#include "commands/commands.h"

namespace {

// Stands as the upper limit for commands that take any number of operands.
constexpr size_t many = command::many;

// Each entry gives the path, the function, the option letters, the fewest and most operands and
// the usage text. A colon marks a letter that takes a value, so "cn:" goes with has('c') and
// value('n') in command_dmesg. A nullptr leaves words with a leading minus among the operands,
// which command_echo needs for "-n" and command_stty for "-echo". The limits are relied on:
// command_mkswap and command_sleep use operands[0] without looking at the count, so their minimum
// of 1 must not drop.
constexpr command commands[] = {
    {"/bin/cat", command_cat, "", 0, many, "[FILE...]"},
    {"/bin/chmod", command_chmod, nullptr, 2, many, "MODE FILE..."},
    {"/bin/chown", command_chown, "h", 2, many, "[-h] OWNER[:GROUP]|:GROUP FILE..."},
    {"/bin/cp", command_cp, "r", 2, many, "[-r] FILE... TARGET"},
    {"/bin/date", command_date, "s:", 0, 1, "[-s @SECONDS|\"YYYY-MM-DD [HH:MM[:SS]]\"] [+%s]"},
    {"/bin/dd", command_dd, "", 0, many,
     "[if=FILE] [of=FILE] [bs=N] [count=N] [skip=N] [seek=N] [conv=notrunc]"},
    {"/bin/df", command_df, "i", 0, many, "[-i] [FILE...]"},
    {"/bin/dmesg", command_dmesg, "cn:", 0, 0, "[-c] [-n LEVEL]"},
    {"/bin/echo", command_echo, nullptr, 0, many, "[-n] [WORD...]"},
    {"/bin/false", command_false, nullptr, 0, many, ""},
    {"/bin/free", command_free, "", 0, 0, ""},
    {"/bin/grep", command_grep, "cinqv", 1, many, "[-cinqv] PATTERN [FILE...]"},
    {"/bin/head", command_head, "n:", 0, many, "[-n LINES] [FILE...]"},
    {"/bin/id", command_id, "", 0, 1, "[USER]"},
    {"/bin/kill", command_kill, nullptr, 1, many, "[-SIGNAL] PID..."},
    {"/bin/ln", command_ln, "fs", 2, many, "[-fs] FILE... TARGET"},
    {"/bin/lock", command_lock, "n", 1, 2, "[-n] FILE [SECONDS]"},
    {"/bin/ls", command_ls, "1adil", 0, many, "[-1adil] [FILE...]"},
    {"/bin/mkdir", command_mkdir, "p", 1, many, "[-p] DIRECTORY..."},
    {"/bin/mknod", command_mknod, "", 2, 4, "FILE p | FILE b|c MAJOR MINOR"},
    {"/bin/mount", command_mount, "o:rt:", 0, 2, "[-r] [-t TYPE] [-o OPTIONS] [DEVICE DIRECTORY]"},
    {"/bin/mv", command_mv, "f", 2, many, "FILE... TARGET"},
    {"/bin/ping", command_ping, "c:i:s:W:", 1, 1,
     "[-c COUNT] [-s SIZE] [-i SECONDS] [-W SECONDS] HOST"},
    {"/bin/ps", command_ps, "", 0, 0, ""},
    {"/bin/pwd", command_pwd, "", 0, 0, ""},
    {"/bin/rm", command_rm, "fr", 1, many, "[-fr] FILE..."},
    {"/bin/rmdir", command_rmdir, "", 1, many, "DIRECTORY..."},
    {"/bin/sleep", command_sleep, "", 1, 1, "SECONDS"},
    {"/bin/stty", command_stty, nullptr, 0, many,
     "[SPEED] [[-]MODE...] [CHARACTER ^X]... [rows N] [cols N]"},
    {"/bin/su", command_su, nullptr, 1, many, "USER [COMMAND...]"},
    {"/bin/sync", command_sync, "", 0, 0, ""},
    {"/bin/tail", command_tail, "n:", 0, many, "[-n LINES] [FILE...]"},
    {"/bin/tcp", command_tcp, nullptr, 2, 3, "listen PORT | connect HOST PORT"},
    {"/bin/tee", command_tee, "a", 0, many, "[-a] [FILE...]"},
    {"/bin/touch", command_touch, "c", 1, many, "[-c] FILE..."},
    {"/bin/true", command_true, nullptr, 0, many, ""},
    {"/bin/udp", command_udp, nullptr, 2, 3, "listen PORT [COUNT] | send HOST PORT"},
    {"/bin/umount", command_umount, "f", 1, many, "[-f] DIRECTORY|DEVICE..."},
    {"/bin/uname", command_uname, "amnrsv", 0, 0, "[-amnrsv]"},
    {"/bin/wc", command_wc, "clw", 0, many, "[-clw] [FILE...]"},
    {"/sbin/halt", command_halt, "", 0, 0, ""},
    {"/sbin/ifconfig", command_ifconfig, nullptr, 0, many,
     "[NAME [ADDRESS] [netmask MASK] [mtu N] [up|down]]"},
    {"/sbin/insmod", command_insmod, "k", 1, 1, "[-k] FILE"},
    {"/sbin/lsmod", command_lsmod, "", 0, 0, ""},
    {"/sbin/mkswap", command_mkswap, "", 1, 2, "DEVICE|FILE [KB]"},
    {"/sbin/modprobe", command_modprobe, "ks", 1, 1, "[-ks] NAME"},
    {"/sbin/portmap", command_portmap, "", 0, 1, "[ADDRESS]"},
    {"/sbin/statd", command_statd, "", 0, 1, "[PORT]"},
    {"/sbin/reboot", command_reboot, "", 0, 0, ""},
    {"/sbin/rmmod", command_rmmod, "a", 0, many, "-a | NAME..."},
    {"/sbin/route", command_route, nullptr, 0, many,
     "[add|del] [-net|-host] TARGET [netmask MASK] [gw GATEWAY] [dev NAME]"},
    {"/sbin/swapoff", command_swapoff, "", 1, many, "DEVICE|FILE..."},
    {"/sbin/swapon", command_swapon, "p:", 1, many, "[-p PRIORITY] DEVICE|FILE..."},
};

} // namespace

// The span takes its length from the array, so a new entry needs no count to be kept in step. With
// constinit the compiler insists that it is set up before any code runs, so static constructors
// elsewhere can use it whatever their order. It refers to the array without copying it, which
// works because the array lives as long as the program.
constinit const std::span<const command> command_table = commands;
