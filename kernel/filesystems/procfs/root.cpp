// The entries of the /proc root that exist from the start.

#include "private.h"

#include "core/boot.h"
#include "core/identity.h"
#include "core/module.h"
#include "core/resources.h"
#include "cpu_board/irq.h"
#include "cpu_board/machine.h"
#include "filesystems/block_disk.h"
#include "lib/compiler.h"
#include "memory/slab.h"
#include "memory/swap.h"
#include "vfs/devices.h"
#include "vfs/locks.h"
#include "vfs/mount.h"

namespace {

// Defines the nodes of the /proc root as static tables and registers them at boot. special and
// text build nodes at compile time: the first takes its own inode operations, the second goes
// through procfs_array_ops with a reader function. one_page turns a plain listing function into
// such a reader. proc_root_setup then registers everything in a fixed order, which decides how the
// directory is listed.
constexpr proc_node special(u16 number, const char* name, mode_t mode,
                            const inode_operations& operations, u32 size = 0)
{
    return {.inode_number = number,
            .name = name,
            .mode = mode,
            .link_count = links_for(mode),
            .size = size,
            .inode_ops = &operations};
}

constexpr proc_node text(u16 number, const char* name, int (*reader)(proc_read&))
{
    return {.inode_number = number,
            .name = name,
            .mode = S_IFREG | READ_BY_ALL,
            .inode_ops = &procfs_array_ops,
            .info_reader = reader};
}

// List is a template argument, so each instance is an ordinary function that fits info_reader and
// needs no extra data. The result is the length of the whole text, not of the part that was asked
// for.
template <void (*List)(bounded_writer&)>
int one_page(proc_read& read)
{
    List(read.page);
    return static_cast<int>(read.page.length());
}

// Fixes the kind at compile time, leaving the single parameter that one_page expects.
template <resource_kind Kind>
void list_ranges(bounded_writer& out)
{
    list_resources(Kind, out);
}

void list_version(bounded_writer& out)
{
    out.append(version_banner);
}

void list_command_line(bounded_writer& out)
{
    // The command line is passed as an argument, not as the format, so a percent sign in it is
    // printed as it stands.
    out.print("%s\n", saved_command_line);
}

// Does not use one_page because the listing can fail, and an error has to be returned in place of
// the length.
int read_swap_areas(proc_read& read)
{
    int error = list_swap_areas(read.page);
    return error ? error : static_cast<int>(read.page.length());
}

// Each group is in the order of registration. A directory lists the newest first.
constinit proc_node basic_files[] = {
    text(2, "loadavg", one_page<list_load>),
    text(3, "uptime", one_page<list_uptime>),
    text(4, "meminfo", one_page<list_memory>),
    special(5, "kmsg", S_IFREG | S_IRUSR, procfs_kmsg_ops),
    text(6, "version", one_page<list_version>),
    text(7, "cpuinfo", one_page<list_cpu_info>),
    special(11, "self", S_IFLNK | S_ACCESS_BITS, procfs_self_ops, PROC_LINK_SIZE),
};

// Kept out of the tables because its size is known only at boot and must be set before it is
// registered.
constinit proc_node kcore = special(15, "kcore", S_IFREG | S_IRUSR, procfs_kcore_ops);

constinit proc_node subsystem_files[] = {
    text(16, "modules", one_page<list_modules>),
    text(22, "ksyms", list_kernel_symbols),
    text(17, "stat", one_page<list_statistics>),
    text(18, "devices", one_page<list_device_majors>),
    text(19, "partitions", one_page<list_partitions>),
    text(20, "interrupts", one_page<list_interrupts>),
    text(21, "filesystems", one_page<list_filesystems>),
};

constinit proc_node resource_files[] = {
    text(23, "dma", one_page<list_dma>),
    text(24, "ioports", one_page<list_ranges<resource_kind::io_port>>),
    text(25, "memory", one_page<list_ranges<resource_kind::memory>>),
    text(27, "cmdline", one_page<list_command_line>),
    text(33, "locks", list_file_locks),
    text(29, "mounts", one_page<list_mounts>),
    text(30, "swaps", read_swap_areas),
    text(35, "slabinfo", one_page<list_slab_caches>),
};

constinit proc_node profile =
    special(26, "profile", S_IFREG | READ_BY_ALL | S_IWUSR, procfs_profile_ops);

// Takes each node by reference, so that proc_register gets the table's own node, which lasts, and
// not a copy on the stack.
BOOT_CODE void add_to_root(std::span<proc_node> entries)
{
    for (proc_node& entry : entries)
        proc_register(proc_root, entry);
}

} // namespace

constinit proc_node proc_root =
    special(proc_number::root, "/proc", PROC_DIRECTORY, procfs_root_ops);
constinit proc_node proc_sys_root = special(28, "sys", PROC_DIRECTORY, proc_dir_inode_operations);
constinit proc_node proc_root_fs = special(41, "fs", PROC_DIRECTORY, proc_dir_inode_operations);

// These are null until proc_root_setup has created the directories, so code that adds entries
// beneath them has to run after it.
proc_node* proc_net;
proc_node* proc_scsi;
proc_node* proc_bus;
proc_node* procfs_sysvipc_dir;

BOOT_CODE void proc_root_setup()
{
    // The root is its own parent, so going up from it stays in it.
    proc_root.parent = &proc_root;
    register_process_entries();
    add_to_root(basic_files);

    proc_net = create_proc_entry("net", S_IFDIR, nullptr);
    proc_scsi = create_proc_entry("scsi", S_IFDIR, nullptr);
    procfs_sysvipc_dir = create_proc_entry("sysvipc", S_IFDIR, nullptr);
    proc_register(proc_root, proc_sys_root);

    // One page for the header that kcore_read puts in front, and then memory up to high_memory in
    // whole pages. With 32 MB and pages of 4096 bytes this is 0x2000000 + 0x1000 = 0x2001000.
    kcore.size = page_align_down(high_memory) - KERNEL_BASE + PAGE_SIZE;
    proc_register(proc_root, kcore);
    add_to_root(subsystem_files);
    proc_register(proc_root, proc_root_fs);
    add_to_root(resource_files);
    // Without a profile shift the file does not exist at all. The extra word in the size is the
    // step that profile_read puts before the counters: 1000 counters give 1001 * 4 = 4004 bytes.
    if (profile_shift) {
        profile.size = (profile_length + 1) * sizeof(u32);
        proc_register(proc_root, profile);
    }

    register_terminal_entries();
    proc_bus = create_proc_entry("bus", S_IFDIR, nullptr);
}
