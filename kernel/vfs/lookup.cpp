// The walk from a path to a dentry, and the check of a task's rights on an inode.
//
// The walk holds a reference on the directory it stands in and takes that directory's semaphore
// only to ask the file system for a name that is not cached.

#include "core/identity.h"
#include "core/scheduler.h"
#include "cpu_board/user_access.h"
#include "dentry_hash.h"
#include "internal.h"
#include "vfs/fs_context.h"
#include "vfs/path.h"

namespace {

constexpr int MAX_LINK_NESTING = 5;
constexpr unsigned OWNER_SHIFT = 6;
constexpr unsigned GROUP_SHIFT = 3;

[[clang::no_destroy]] constinit owned_page spare_name_page;

bool mode_allows(const inode& node, unsigned mask)
{
    mode_t granted = node.mode;
    if (current->fsuid == node.uid)
        granted >>= OWNER_SHIFT;
    else if (in_group_p(node.gid))
        granted >>= GROUP_SHIFT;
    return (mask & ~granted) == 0;
}

bool privilege_allows(const inode& node, unsigned mask)
{
    if (capable(capability::dac_override))
        return true;

    bool only_looks = node.is_directory() ? !(mask & MAY_WRITE) : mask == MAY_READ;
    return only_looks && capable(capability::dac_read_search);
}

const char* skip_slashes(const char* path)
{
    while (*path == '/')
        ++path;
    return path;
}

// `path` starts with at least one character of a name.
name_record scan_component(const char* path)
{
    const char* end = path;
    u32 hash = 0;
    u8 character = *end;
    do {
        hash = add_to_name_hash(hash, character);
        // Keeps the compiler from counting an index beside the pointer, a third more each byte.
        asm("" : "+r"(end));
        character = *++end;
    } while (character != '/' && character != '\0');
    return {path, static_cast<u32>(end - path), hash};
}

// Searching a directory is granted to everybody alike when all three of its search bits are set,
// which holds for nearly every directory of a walk; the full check would come to the same answer.
int may_search(inode& directory)
{
    constexpr mode_t search_by_all = S_IXUSR | S_IXGRP | S_IXOTH;
    if ((directory.mode & search_by_all) == search_by_all &&
        !directory.operation(&inode_operations::permission))
        return 0;
    return permission(directory, MAY_EXEC);
}

// What "." or ".." stands for; null for any other name.
dentry* reserved_name(dentry& directory, const name_record& name)
{
    if (name.text[0] != '.')
        return nullptr;
    if (name.length == 1)
        return &directory;
    if (name.length == 2 && name.text[1] == '.')
        return current->fs_context->root == &directory ? &directory : directory.covers->parent;
    return nullptr;
}

// A stale entry that cannot be hidden, because it is a directory in use, still has to serve.
ref<dentry> lookup_in_cache(dentry& directory, const name_record& name, unsigned flags)
{
    ref<dentry> entry = d_lookup(directory, name);
    if (!entry)
        return nullptr;

    auto revalidate = entry->operation(&dentry_cache_operations::revalidate);
    if (revalidate && !revalidate(*entry, flags) && d_invalidate(*entry) == 0)
        return nullptr;
    return entry;
}

found_dentry lookup_in_fs(dentry& directory, const name_record& name, unsigned flags)
{
    inode& node = *directory.inode;
    semaphore_guard locked{node.sem};
    if (ref<dentry> added_meanwhile = lookup_in_cache(directory, name, flags))
        return added_meanwhile;

    ref<dentry> entry = d_alloc(&directory, name);
    if (!entry)
        return -ENOMEM;

    auto lookup = node.operation(&inode_operations::lookup);
    if (!lookup)
        return -ENOTDIR;

    found_dentry other = lookup(node, *entry);
    if (!other || other.value())
        return other;
    return entry;
}

found_dentry find_child(dentry& directory, name_record& name, unsigned flags)
{
    if (auto hash = directory.operation(&dentry_cache_operations::hash))
        if (int error = hash(directory, name); error < 0)
            return error;

    if (dentry* reserved = reserved_name(directory, name))
        return ref{reserved};
    if (ref<dentry> cached = lookup_in_cache(directory, name, flags))
        return cached;
    return lookup_in_fs(directory, name, flags);
}

bool is_followed(const dentry& entry, unsigned flags)
{
    return (flags & lookup_flag::follow) && entry.inode &&
           entry.inode->operation(&inode_operations::follow_link);
}

// The nesting is bounded because each level is a further walk on the kernel stack.
found_dentry follow_symlink_step(ref<dentry> base, ref<dentry> link, unsigned flags)
{
    if (current->link_count >= MAX_LINK_NESTING)
        return -ELOOP;

    // The number of links is not bounded: a few that name each other many times take years.
    reschedule_if_needed();
    if (current->signal.contains(SIGKILL))
        return -EINTR;

    ++current->link_count;
    found_dentry target = link->inode->operations->follow_link(*link, std::move(base), flags);
    --current->link_count;
    return target;
}

// Moves `at` from a directory to what `name` means in it.
[[gnu::noinline]] int step(ref<dentry>& at, name_record name, unsigned flags)
{
    found_dentry found = find_child(*at, name, flags);
    if (!found)
        return found.error();

    ref<dentry> child = found.take();
    if (child->mounts != child.get())
        child = ref{child->mounts};

    if (is_followed(*child, flags)) {
        found_dentry target = follow_symlink_step(std::move(at), std::move(child), flags);
        if (!target)
            return target.error();
        child = target.take();
    }
    at = std::move(child);
    return 0;
}

// The common case of `step`, which needs neither the file system nor a second look. Else null.
dentry* plain_cached_child(const dentry& directory, const name_record& name, unsigned flags)
{
    dentry* child = directory.operations ? nullptr : find_hashed(directory, name, same_text);
    if (!child || child->operations || child->mounts != child || is_followed(*child, flags))
        return nullptr;
    return child;
}

// The child holds the directory too, so the reference that is given up cannot be its last.
void descend(ref<dentry>& at, dentry& child)
{
    --at.release()->d_count;
    at = ref{&child};
}

int check_directory(const dentry& entry, unsigned flags)
{
    if (entry.inode)
        return entry.inode->operation(&inode_operations::lookup) ? 0 : -ENOTDIR;

    bool may_be_missing = (flags & lookup_flag::slash_ok) && !(flags & lookup_flag::more);
    return may_be_missing ? 0 : -ENOENT;
}

} // namespace

int generic_permission(inode& node, unsigned mask)
{
    if (mask & MAY_WRITE) {
        if (node.is_read_only() && (node.is_regular() || node.is_directory() || node.is_symlink()))
            return -EROFS;
        if (node.is_immutable())
            return -EACCES;
    }
    return mode_allows(node, mask) || privilege_allows(node, mask) ? 0 : -EACCES;
}

int permission(inode& node, unsigned mask)
{
    auto own_check = node.operation(&inode_operations::permission);
    return (own_check ? own_check : generic_permission)(node, mask);
}

name_page::name_page()
    : page_(spare_name_page ? std::move(spare_name_page) : owned_page::allocate())
{}

void name_page::keep_if_wanted()
{
    if (!spare_name_page)
        spare_name_page = std::move(page_);
}

error_or<name_page> getname(user_ptr<const char> path)
{
    name_page page;
    if (!page)
        return -ENOMEM;

    // A string must not run on from user space into the kernel.
    size_t limit = PATH_MAX;
    if (path.address() < KERNEL_BASE && KERNEL_BASE - path.address() < limit)
        limit = KERNEL_BASE - path.address();

    long length = user_copy_string_in(page.text(), path, limit);
    if (length <= 0)
        return length == 0 ? -ENOENT : -EFAULT;
    if (static_cast<size_t>(length) >= limit)
        return -ENAMETOOLONG;
    return page;
}

found_dentry lookup_dentry(const char* path, ref<dentry> base, unsigned flags)
{
    ref<dentry> at = std::move(base);
    if (*path == '/')
        at = ref{current->fs_context->root};
    else if (!at)
        at = ref{current->fs_context->current_directory};
    if (!at)
        return -ENOENT; // the root is not mounted yet

    flags &= lookup_flag::follow | lookup_flag::directory | lookup_flag::slash_ok;
    for (path = skip_slashes(path); *path != '\0';) {
        if (int error = may_search(*at->inode))
            return error;

        name_record name = scan_component(path);
        path += name.length;
        unsigned step_flags = flags;
        if (*path == '/') {
            path = skip_slashes(path);
            step_flags |= lookup_flag::follow | lookup_flag::directory;
            if (*path != '\0')
                step_flags |= lookup_flag::more;
        }

        if (dentry* child = plain_cached_child(*at, name, step_flags))
            descend(at, *child);
        else if (int error = step(at, name, step_flags))
            return error;
        if (step_flags & lookup_flag::directory)
            if (int error = check_directory(*at, step_flags))
                return error;
    }
    return at;
}

found_dentry lookup_user_path(user_ptr<const char> path, unsigned flags)
{
    error_or<name_page> name = getname(path);
    if (!name)
        return name.error();
    return lookup_dentry(name.value().text(), nullptr, flags);
}

found_dentry __namei(user_ptr<const char> path, unsigned flags)
{
    found_dentry found = lookup_user_path(path, flags);
    if (found && !found->inode)
        return -ENOENT;
    return found;
}
