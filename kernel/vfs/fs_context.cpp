// A task's root and working directory: sharing them, changing them and naming things from them.

#include "vfs/fs_context.h"

#include "cpu_board/user_access.h"
#include "internal.h"
#include "vfs/path.h"
#include "vfs/syscalls.h"

// Gives each task a root and a working directory, in a context that tasks either share by a count
// of users or copy. The calls that change a directory look it up, check that it can be entered and
// then move the reference into the context, so sharers see the change at once. Paths are built
// from the end of a buffer backwards, while walking from an entry up to the task's root.
[[clang::no_destroy]] constinit fs_context boot_fs_context;

namespace {

int check_enterable(const found_dentry& found)
{
    if (!found)
        return found.error();
    if (!found->inode->is_directory())
        return -ENOTDIR;
    return permission(*found->inode, MAY_EXEC);
}

int change_directory(found_dentry found)
{
    if (int error = check_enterable(found))
        return error;

    current->fs_context->current_directory = found.take();
    return 0;
}

// Writes the text just before `start` and returns its new beginning: with `start` at offset 100,
// "usr" fills 97 to 99 and 97 comes back. The caller makes sure that there is room.
char* prepend(char* start, std::string_view text)
{
    return start - text.copy(start - text.size(), text.size());
}

struct built_path {
    char* start;
    bool whole;
};

// `d_path`, and whether everything fitted.
built_path build_path(const dentry& entry, char* buffer, size_t size)
{
    char* end = buffer + size - 1;
    *end = '\0';
    if (entry.is_deleted())
        end = prepend(end, " (deleted)");

    char* start = end;
    bool whole = true;
    // The root is compared before the step through `covers`, so a task whose root is itself a
    // mounted root stops there and does not climb out of it.
    for (const dentry* at = &entry; current->fs_context->root != at; at = at->parent) {
        at = at->covers;
        if (at->is_root())
            break;

        // Strictly less, to leave a byte for the slash: a name of 3 needs 4 bytes. When it does
        // not fit, the path lacks its leading parts, which d_path passes on and sys_getcwd
        // refuses.
        whole = at->name.length < static_cast<size_t>(start - buffer);
        if (!whole)
            break;
        start = prepend(prepend(start, at->name.view()), "/");
    }
    // If the walk added nothing, the entry is the root itself and gets a lone slash.
    return {start == end ? prepend(start, "/") : start, whole};
}

} // namespace

int copy_fs_context(bool share, task_record& child)
{
    fs_context& original = *current->fs_context;
    if (share) {
        // Each sharer is counted, and exit_fs frees the context when the last one leaves.
        ++original.users;
        child.fs_context = &original;
        return 0;
    }

    child.fs_context = kmalloc_new<fs_context>(ALLOC_KERNEL);
    if (!child.fs_context)
        return -ENOMEM;

    child.fs_context->umask = original.umask;
    child.fs_context->root = ref{original.root};
    child.fs_context->current_directory = ref{original.current_directory};
    return 0;
}

void exit_fs(task_record& task)
{
    fs_context* context = std::exchange(task.fs_context, nullptr);
    if (context && --context->users == 0)
        kmalloc_delete(context);
}

long sys_chdir(user_path path)
{
    return change_directory(namei(path));
}

long sys_fchdir(unsigned descriptor)
{
    return change_directory(dentry_from_descriptor(descriptor));
}

long sys_chroot(user_path path)
{
    found_dentry found = namei(path);
    if (int error = check_enterable(found))
        return error;
    if (!capable(capability::sys_chroot))
        return -EPERM;

    // Only the root changes; the working directory stays where it was.
    current->fs_context->root = found.take();
    return 0;
}

char* d_path(const dentry& entry, char* buffer, size_t size)
{
    return build_path(entry, buffer, size).start;
}

long sys_getcwd(user_ptr<char> buffer, size_t size)
{
    // Allocation may sleep, so it is done before the directory is looked at, and its failure is
    // reported only after the check for deletion.
    owned_page page = owned_page::allocate(ALLOC_USER);
    const dentry& directory = *current->fs_context->current_directory;
    if (directory.is_deleted())
        return -ENOENT;
    if (!page)
        return -ENOMEM;

    built_path path = build_path(directory, page.text(), PAGE_SIZE);
    if (!path.whole)
        return -ENAMETOOLONG;

    // Counts the final zero: "/usr" gives 5, so a buffer of 4 gets -ERANGE.
    size_t length = page.text() + PAGE_SIZE - path.start;
    if (length > size)
        return -ERANGE;
    return user_copy_out(buffer, path.start, length) ? -EFAULT : static_cast<long>(length);
}
