// What the files of /proc share.
#pragma once

#include "core/task.h"
#include "filesystems/procfs.h"
#include "vfs/file.h"

// A reader is asked for no more than this at once, so that its last line still fits the page.
constexpr size_t PROC_READ_LIMIT = 3072;

constexpr mode_t READ_BY_ALL = S_IRUSR | S_IRGRP | S_IROTH;
constexpr mode_t PROC_DIRECTORY = S_IFDIR | READ_BY_ALL | S_IXUSR | S_IXGRP | S_IXOTH;
constexpr u32 PROC_LINK_SIZE = 64;
constexpr size_t PROC_LONGEST_NAME = 255;

// A directory is also named by its own ".".
constexpr u32 links_for(mode_t mode)
{
    return (mode & S_IFMT) == S_IFDIR ? 2 : 1;
}

// An inode number is a pid in the high half, 0 outside the process directories, and an entry's
// number in the low half.
namespace proc_number {
constexpr u32 root = 1;
constexpr u32 process_directory = 2;
constexpr u32 cwd = 5, process_root = 6, exe = 7;
constexpr u32 first_dynamic = 4096;
constexpr u32 dynamic_count = 4096;
constexpr u32 descriptor_link = 0x8000; // plus the descriptor
constexpr unsigned pid_shift = 16;

constexpr u32 of(pid_t pid, u32 entry)
{
    return static_cast<u32>(pid) << pid_shift | entry;
}

constexpr pid_t pid_in(u32 number)
{
    return static_cast<pid_t>(number >> pid_shift);
}

constexpr u32 entry_in(u32 number)
{
    return number % (1U << pid_shift);
}

// Inodes that whoever registers them fills in alone.
constexpr bool is_reserved(u32 number)
{
    constexpr u32 first_reserved = first_dynamic + dynamic_count;
    return number - first_reserved < dynamic_count;
}
} // namespace proc_number

// Null once the process is gone. Good until the caller sleeps.
inline task_record* task_of(const inode& node)
{
    return find_task_by_pid(proc_number::pid_in(node.number));
}

// The tree.
bool attach_inode(proc_node& entry, inode& node); // false if the inode has its entry already
void detach_inode(inode& node);
extern proc_node process_template;
void register_process_entries();
void register_terminal_entries();

// Inodes. Getting one may sleep, so an entry that could be removed is bound to it afterwards.
ref<inode> proc_get_inode(superblock& super, u32 number, proc_node* entry = nullptr);
void bind_inode(inode& node, proc_node& entry);
void procfs_pid_fill_inode(inode& node, bool made);
extern const dentry_cache_operations procfs_dentry_ops;

// Directories.
error_or<ref<dentry>> procfs_dir_lookup(inode& directory, dentry& entry);
int procfs_dir_list(open_file& file, directory_filler& filler);
error_or<ref<dentry>> add_proc_dentry(dentry& entry, ref<inode> node);
bool list_dots(open_file& file, directory_filler& filler, u32 parent_number);
bool list_number(open_file& file, directory_filler& filler, unsigned name, u32 inode_number);

// The value of a name that is all decimal digits and below `limit`, or -1.
int decimal_name(const dentry& entry, unsigned limit);

extern const inode_operations procfs_root_ops;
extern const inode_operations procfs_dynamic_dir_ops;

// Files.
s64 procfs_generic_seek(open_file& file, s64 offset, unsigned origin);

// Copies out what `text` has at `position`, and moves that on.
long read_from_text(std::string_view text, user_ptr<char> buffer, size_t count, s64& position);

// For a readlink operation.
int copy_link_target(std::string_view target, user_ptr<char> buffer, size_t size);

extern const inode_operations procfs_file_ops;
extern const inode_operations procfs_array_ops;
extern const inode_operations procfs_link_ops;
extern const inode_operations procfs_kmsg_ops;
extern const inode_operations procfs_kcore_ops;
extern const inode_operations procfs_profile_ops;
extern const inode_operations procfs_self_ops;

void list_load(bounded_writer& out);
void list_uptime(bounded_writer& out);
void list_memory(bounded_writer& out);
void list_statistics(bounded_writer& out);

// Processes.
int procfs_permission(inode& node, unsigned mask);
int procfs_process_text(bounded_writer& out, const inode& node);
void procfs_status_text(bounded_writer& out, task_record& task);
void procfs_stat_text(bounded_writer& out, task_record& task);
void procfs_statm_text(bounded_writer& out, task_record& task);
void procfs_cmdline_text(bounded_writer& out, task_record& task);
void procfs_environ_text(bounded_writer& out, task_record& task);

extern const inode_operations procfs_process_link_ops;
extern const inode_operations procfs_fd_dir_ops;
extern const inode_operations procfs_maps_ops;
extern const inode_operations procfs_mem_ops;
