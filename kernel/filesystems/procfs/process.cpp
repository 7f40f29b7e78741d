// A process's directory: what is in it, and who may look.
//
// An inode names its process only by the pid, so every operation finds the task anew, and again
// after it has slept.

#include "private.h"

#include "lib/compiler.h"
#include "vfs/fs_context.h"
#include "vfs/path.h"

namespace {

// Describes the one process directory that all pids share, and decides who may see what in it. At
// start-up the table's entries are registered below process_template; an inode later adds the pid
// that tells one process from another. Reading a text file goes through procfs_process_text, which
// matches the inode's entry number against the table, finds the task and checks access before
// writing. Links and directories use procfs_permission instead, which refreshes the inode's owner
// before testing it.
struct process_entry {
    proc_node node;
    // Null for entries whose content does not come from procfs_process_text.
    void (*text)(bounded_writer&, task_record&) = nullptr;
};

constexpr proc_node entry(u16 number, const char* name, mode_t mode,
                          const inode_operations& operations)
{
    return {.inode_number = number,
            .name = name,
            .mode = mode,
            .link_count = links_for(mode),
            .inode_ops = &operations,
            .inode_filler = procfs_pid_fill_inode};
}

constexpr mode_t PUBLIC_TEXT = S_IFREG | READ_BY_ALL;
constexpr mode_t PRIVATE_LINK = S_IFLNK | S_IRUSR | S_IWUSR | S_IXUSR;

// The numbers fill the low half of an inode number and have to differ from each other. Those taken
// from proc_number are also the cases by which target_of picks a link's target.
constinit process_entry entries[] = {
    {entry(3, "status", PUBLIC_TEXT, procfs_array_ops), procfs_status_text},
    {entry(4, "mem", S_IFREG | S_IRUSR | S_IWUSR, procfs_mem_ops)},
    {entry(proc_number::cwd, "cwd", PRIVATE_LINK, procfs_process_link_ops)},
    {entry(proc_number::process_root, "root", PRIVATE_LINK, procfs_process_link_ops)},
    {entry(proc_number::exe, "exe", PRIVATE_LINK, procfs_process_link_ops)},
    {entry(8, "fd", S_IFDIR | S_IRUSR | S_IXUSR, procfs_fd_dir_ops)},
    {entry(9, "environ", S_IFREG | S_IRUSR, procfs_array_ops), procfs_environ_text},
    {entry(10, "cmdline", PUBLIC_TEXT, procfs_array_ops), procfs_cmdline_text},
    {entry(11, "stat", PUBLIC_TEXT, procfs_array_ops), procfs_stat_text},
    {entry(12, "statm", PUBLIC_TEXT, procfs_array_ops), procfs_statm_text},
    {entry(13, "maps", S_IFIFO | READ_BY_ALL, procfs_maps_ops)},
};

bool procfs_process_denied(const process_entry& entry, const task_record& task)
{
    if (task.state == task_state::zombie)
        return true;
    // Files that everyone may read need no further check, so "status" stops here while "environ"
    // goes on.
    if (entry.node.mode & S_IROTH)
        return false;

    // The same user is not enough: the task must be dumpable and hold no capability that the
    // reader lacks. With 0b110 permitted to the task and 0b010 to the reader, 0b100 remains and
    // the task does not count as own.
    bool own = current->fsuid == task.euid && task.dumpable &&
               !(task.cap_permitted & ~current->cap_permitted);
    return !own && !capable(capability::dac_override);
}

// A process outside the reader's root would be a way out of it.
bool lives_within_own_root(const task_record& task)
{
    const dentry* at = task.fs_context ? task.fs_context->root.get() : nullptr;
    while (at && at != current->fs_context->root.get()) {
        // `covers` leads from the root of a mount to the directory it is mounted on, so the climb
        // continues across mounts.
        const dentry* above = at->covers->parent;
        // The topmost dentry is its own parent, which ends the climb without a match. A task
        // rooted at "/" is thus outside for a reader rooted at "/jail", while the reverse is
        // allowed.
        at = above == at ? nullptr : above;
    }
    return at;
}

} // namespace

constinit proc_node process_template =
    entry(proc_number::process_directory, "<pid>", PROC_DIRECTORY, proc_dir_inode_operations);

BOOT_CODE void register_process_entries()
{
    // procfs_dir_list takes the number for ".." from this parent.
    process_template.parent = &proc_root;
    for (process_entry& each : entries)
        proc_register(process_template, each.node);
}

// What belongs to a process that gained privileges is root's, all but the directory itself.
void procfs_pid_fill_inode(inode& node, bool made)
{
    if (!made)
        return;
    const task_record* task = task_of(node);
    bool owned = task && (task->dumpable ||
                          proc_number::entry_in(node.number) == proc_number::process_directory);
    // A process that is gone also leaves its inode to root.
    node.uid = owned ? task->euid : 0;
    node.gid = owned ? task->egid : 0;
}

int procfs_permission(inode& node, unsigned mask)
{
    // The inode may be older than the process's present identity.
    procfs_pid_fill_inode(node, true);
    const task_record* task = task_of(node);
    // The owner must be fresh before generic_permission compares it with the caller. A refused
    // mode, a vanished task and a foreign root all give -EACCES.
    return generic_permission(node, mask) == 0 && task && lives_within_own_root(*task) ? 0
                                                                                       : -EACCES;
}

int procfs_process_text(bounded_writer& out, const inode& node)
{
    for (const process_entry& each : entries) {
        // An entry without a text function is passed over like a wrong number, so "mem" would end
        // in -EBADF.
        if (each.node.inode_number != proc_number::entry_in(node.number) || !each.text)
            continue;
        task_record* task = task_of(node);
        // Checked at each read, so a file opened earlier stops working once the process exits or
        // changes identity.
        if (!task || procfs_process_denied(each, *task))
            return -EIO;
        each.text(out, *task);
        return static_cast<int>(out.length());
    }
    return -EBADF;
}
