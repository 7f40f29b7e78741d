// A process's links: to its directories, to its program, and in "fd" to its open files. Following
// one leads straight to the file, whether or not that still has a name.

#include "private.h"

#include "memory/address_space.h"
#include "vfs/descriptors.h"
#include "vfs/fs_context.h"
#include "vfs/path.h"

namespace {

// Resolves the links of a process to live dentries and serves its "fd" directory. The inode number
// carries everything needed: the pid selects the task, and the low half is either a fixed link or
// 0x8000 plus a descriptor. Following a link checks permission, finds the task and takes a
// reference to the target; readlink goes the same way and then turns the target into text. Lookup
// and listing in "fd" work from the task's current descriptor table, and find the task again after
// a possible sleep.
constexpr s64 FIRST_DESCRIPTOR_POSITION = 2;

open_file* file_of_task(const task_record* task, unsigned descriptor)
{
    open_file* file = task && task->files ? task->files->find(descriptor) : nullptr;
    return file && file->dentry ? file : nullptr;
}

dentry* program_of(const task_record& task)
{
    for (const vm_area_struct& area : task.mm->areas) {
        // The first area with this flag and a file decides. The flag is a different one from
        // AREA_EXEC, which "maps" shows as 'x'.
        if (area.has(AREA_EXECUTABLE) && area.file)
            return area.file->dentry.get();
    }
    return nullptr;
}

dentry* target_of(const task_record& task, u32 entry)
{
    switch (entry) {
    case proc_number::cwd:
        return task.fs_context ? task.fs_context->current_directory.get() : nullptr;
    case proc_number::process_root:
        return task.fs_context ? task.fs_context->root.get() : nullptr;
    case proc_number::exe:
        return program_of(task);
    default:
        // Takes the marker off again: 0x8003 stands for descriptor 3.
        open_file* file = file_of_task(&task, entry - proc_number::descriptor_link);
        return file ? file->dentry.get() : nullptr;
    }
}

error_or<ref<dentry>> procfs_process_follow(dentry& link, ref<dentry>, unsigned)
{
    if (int error = permission(*link.inode, MAY_EXEC))
        return error;
    // Looked up after the permission check, not before, and a reference is taken on the target
    // before returning, so the result outlives the task's own use of it.
    const task_record* task = task_of(*link.inode);
    dentry* target = task ? target_of(*task, proc_number::entry_in(link.inode->number)) : nullptr;
    if (!target)
        return -ENOENT;
    return ref{target};
}

int procfs_process_readlink(dentry& link, user_ptr<char> buffer, size_t size)
{
    // Shares the permission check and the errors of following, so a link that may not be followed
    // cannot be read either.
    error_or<ref<dentry>> target = procfs_process_follow(link, nullptr, 0);
    if (!target)
        return target.error();
    owned_page page = owned_page::allocate();
    if (!page)
        return -ENOMEM;

    const inode* node = target->inode.get();
    // A socket or pipe whose dentry is its own root has no path to show and gets a form like
    // "pipe:[123]". A fifo with a name in a directory is not a root and shows its path.
    if (!target->is_root() || !node || !(node->is_socket() || node->is_fifo()))
        return copy_link_target(d_path(*target, page.text(), PAGE_SIZE), buffer, size);

    bounded_writer text{page.text(), PAGE_SIZE};
    text.print("%s:[%u]", node->is_socket() ? "socket" : "pipe", node->number);
    return copy_link_target(text.text(), buffer, size);
}

u32 link_number(const inode& directory, unsigned descriptor)
{
    // The `|` acts as an addition only while the descriptor is below 0x8000. Descriptor 3 of pid 7
    // gives 0x00078003.
    return proc_number::of(proc_number::pid_in(directory.number),
                           proc_number::descriptor_link | descriptor);
}

error_or<ref<dentry>> procfs_fd_lookup(inode& directory, dentry& entry)
{
    // The limit keeps the marker bit free. A name that is no such number gives -1, hence no inode,
    // and ends in -ENOENT below.
    int descriptor = decimal_name(entry, proc_number::descriptor_link);
    ref<inode> node =
        descriptor < 0 ? nullptr
                       : proc_get_inode(*directory.superblock, link_number(directory, descriptor));
    // Must come after proc_get_inode, which may sleep while the descriptor is closed or the
    // process exits.
    const open_file* file = file_of_task(task_of(directory), descriptor);
    if (!node || !file)
        return -ENOENT;

    // The mode shows how the file was opened: read-only gives 0500, write-only 0300, both 0700.
    // The execute bit is there in each case because following the link asks for MAY_EXEC.
    node->mode = S_IFLNK | (file->is_readable() ? S_IRUSR | S_IXUSR : 0) |
                 (file->is_writable() ? S_IWUSR | S_IXUSR : 0);
    node->size = PROC_LINK_SIZE;
    node->operations = &procfs_process_link_ops;
    // No tree entry is bound to this inode, so its owner has to be set by hand.
    procfs_pid_fill_inode(*node, true);
    return add_proc_dentry(entry, std::move(node));
}

int procfs_fd_list(open_file& file, directory_filler& filler)
{
    const inode& directory = file.inode();
    if (!list_dots(
            file, filler,
            proc_number::of(proc_number::pid_in(directory.number), proc_number::process_directory)))
        return 0;

    for (const task_record* task = task_of(directory); task && task->files;) {
        // Position 5 is descriptor 3, after the two dots.
        u64 descriptor = file.position - FIRST_DESCRIPTOR_POSITION;
        if (descriptor >= task->files->max_fds)
            break;
        if (!file_of_task(task, descriptor)) {
            // Unused descriptors still take up a position, so each descriptor keeps its place when
            // others are closed between calls.
            ++file.position;
            continue;
        }
        if (!list_number(file, filler, descriptor, link_number(directory, descriptor)))
            break;
        // Handing over the name may have slept, so the old pointer must not be used again. If the
        // process is gone, the loop ends.
        task = task_of(directory);
    }
    return 0;
}

constexpr open_file_operations fd_directory_file_ops = {.readdir = procfs_fd_list};

} // namespace

constinit const inode_operations procfs_process_link_ops = {
    .readlink = procfs_process_readlink,
    .follow_link = procfs_process_follow,
    .permission = procfs_permission,
};

constinit const inode_operations procfs_fd_dir_ops = {
    .default_file_operations = &fd_directory_file_ops,
    .lookup = procfs_fd_lookup,
    .permission = procfs_permission,
};
