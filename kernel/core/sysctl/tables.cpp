// The variables of the kernel, of memory management and of the file layer.

#include "private.h"

#include "core/boot.h"
#include "core/console.h"
#include "core/identity.h"
#include "core/ipc.h"
#include "core/module.h"
#include "core/printk.h"
#include "core/reboot.h"
#include "core/signal.h"
#include "memory/page_alloc.h"
#include "memory/reclaim.h"
#include "network/setup.h"
#include "vfs/buffer_flush.h"
#include "vfs/file.h"

namespace {

// These static tables tie a number, a name and a mode to a kernel variable. The numeric system
// call acts through `binary_handler` and /proc/sys through `text_handler`. Rows are found by
// number, so they may stand in any order, but a row with number 0 must close each table, since
// rows_of() counts up to it. The tables are not const, because registering them writes
// `proc_entry` into the rows.
constexpr size_t IDENTITY_LENGTH = 64;

// The defaults suit the fields of system_utsname. A string of another size, such as modprobe_path,
// must bring its own size and handler.
constexpr sysctl_entry text(int number, const char* name, mode_t mode, char* variable,
                            size_t size = IDENTITY_LENGTH,
                            sysctl_text_handler* handler = uts_string_handler)
{
    return {.number = number,
            .name = name,
            .data = variable,
            .max_length = size,
            .mode = mode,
            .text_handler = handler,
            .binary_handler = sysctl_string};
}

constinit sysctl_entry kernel_table[] = {
    text(1, "ostype", 0444, system_utsname.system_name),
    text(2, "osrelease", 0444, system_utsname.release),
    text(4, "version", 0444, system_utsname.version),
    text(7, "hostname", 0644, system_utsname.node_name),
    text(8, "domainname", 0644, system_utsname.domain_name),
    sysctl_integers(15, "panic", 0644, panic_timeout),
    sysctl_integers(16, "real-root-dev", 0644, real_root_dev),
    sysctl_integers(22, "ctrl-alt-del", 0644, ctrl_alt_del_restarts),
    sysctl_integers(23, "printk", 0644, log_levels),
    text(28, "modprobe", 0644, modprobe_path, sizeof modprobe_path, proc_dostring),
    sysctl_integers(32, "rtsig-nr", 0444, nr_queued_signals),
    sysctl_integers(33, "rtsig-max", 0644, max_queued_signals),
    sysctl_integers(34, "shmmax", 0644, shmmax),
    {},
};

constinit sysctl_entry vm_table[] = {
    sysctl_integers(3, "freepages", 0644, freepages),
    {
        .number = 4,
        .name = "bdflush",
        .data = &bdflush_tunables,
        .max_length = sizeof bdflush_tunables,
        .mode = 0600,
        .text_handler = proc_dointvec_minmax,
        .binary_handler = sysctl_intvec,
        .limit_min = &bdflush_minimum,
        .limit_max = &bdflush_maximum,
    },
    sysctl_integers(5, "overcommit_memory", 0644, overcommit_memory),
    sysctl_integers(6, "buffermem", 0644, buffermem),
    sysctl_integers(7, "pagecache", 0644, pagecache),
    sysctl_integers(8, "kswapd", 0644, kswapd_tuning),
    sysctl_integers(9, "pagetable_cache", 0600, pagetable_cache),
    sysctl_integers(10, "page-cluster", 0600, page_cluster),
    {},
};

// There are no quotas.
int quota_counts[2];
int quota_limit;

// inode-nr and inode-state show the same structure, the first one cut off before `spare`. file-max
// opens for writing one field of the structure that file-nr shows read-only.
constinit sysctl_entry fs_table[] = {
    sysctl_integers(1, "inode-nr", 0444, inodes_stat, offsetof(inode_statistics, spare)),
    sysctl_integers(2, "inode-state", 0444, inodes_stat),
    sysctl_integers(3, "inode-max", 0644, max_inodes),
    sysctl_integers(6, "file-nr", 0444, files_stat),
    sysctl_integers(7, "file-max", 0644, files_stat.max_files),
    sysctl_integers(9, "super-nr", 0444, nr_super_blocks),
    sysctl_integers(10, "super-max", 0644, max_super_blocks),
    sysctl_integers(4, "dquot-nr", 0444, quota_counts),
    sysctl_integers(5, "dquot-max", 0644, quota_limit),
    sysctl_integers(8, "dentry-state", 0444, dentry_stat),
    {},
};

// Its only row has number 0, so rows_of() gives an empty span. Directories without variables still
// need it: with a null `child` and no text handler, sysctl_proc_register() would refuse them.
constinit sysctl_entry empty_table[1] = {};

} // namespace

constinit sysctl_entry sysctl_root_table[] = {
    sysctl_directory(1, "kernel", kernel_table), sysctl_directory(2, "vm", vm_table),
    sysctl_directory(3, "net", net_table),       sysctl_directory(4, "proc", empty_table),
    sysctl_directory(5, "fs", fs_table),         sysctl_directory(6, "debug", empty_table),
    sysctl_directory(7, "dev", empty_table),     {},
};
