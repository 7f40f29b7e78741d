// The operations on names. The file layer has checked the caller's rights and holds the semaphores
// of the directories.
//
// Each does all that can fail before it changes a name, and changes names and link counts together,
// before it waits for any write.

#include "directory.h"

namespace {

void change_links(inode& node, int change)
{
    node.link_count += change;
    mark_inode_dirty(node);
}

// Makes an inode, has `fill` give it its contents and enters it in the directory. If any of that
// fails, the inode is left without links and so deleted.
template <typename Fill>
int make_named_inode(inode& directory, dentry& name, mode_t mode, dev_t device, Fill fill)
{
    error_or<ref<inode>> node = ext2_new_inode(directory, mode);
    if (!node)
        return node.error();
    ext2_set_operations(*node, device);

    ext2_entry entry;
    int error = fill(*node);
    if (!error)
        error = ext2_add_entry(directory, name.name.view(), *node, entry);
    if (error) {
        node->link_count = 0;
        return error;
    }

    if (node->is_directory()) {
        change_links(*node, +1);
        change_links(directory, +1);
    }
    mark_inode_dirty(*node);
    ext2_commit_block(directory, *entry.block);
    d_instantiate(name, node.take());
    return 0;
}

// -EIO when the disk has another inode under the name than the cache.
int find_own_entry(inode& directory, const dentry& name, ext2_entry& entry)
{
    if (int error = ext2_find_entry(directory, name.name.view(), entry))
        return error;
    return entry->inode_number == name.inode->number ? 0 : -EIO;
}

error_or<ref<dentry>> ext2_lookup(inode& directory, dentry& name)
{
    if (name.name.length > EXT2_MAX_NAME)
        return -ENAMETOOLONG;
    ext2_entry entry;
    ref<inode> node;
    int error = ext2_find_entry(directory, name.name.view(), entry);
    if (!error) {
        node = iget(*directory.superblock, entry->inode_number);
        if (!node)
            return -EACCES;
    } else if (error != -ENOENT) {
        return error;
    }
    d_add(name, std::move(node));
    return nullptr;
}

int ext2_mknod(inode& directory, dentry& name, mode_t mode, dev_t device)
{
    return make_named_inode(directory, name, mode, device, [](inode&) { return 0; });
}

int ext2_create(inode& directory, dentry& name, mode_t mode)
{
    return ext2_mknod(directory, name, S_IFREG | (mode & S_PERMISSION_BITS), NO_DEVICE);
}

int ext2_mkdir(inode& directory, dentry& name, mode_t mode)
{
    if (directory.link_count >= EXT2_MAX_LINKS)
        return -EMLINK;
    mode = S_IFDIR | (mode & S_PERMISSION_BITS) | (directory.mode & S_ISGID);
    return make_named_inode(directory, name, mode, NO_DEVICE,
                            [&](inode& made) { return ext2_start_directory(made, directory); });
}

int ext2_symlink(inode& directory, dentry& name, const char* target)
{
    return make_named_inode(directory, name, S_IFLNK | S_ACCESS_BITS, NO_DEVICE,
                            [&](inode& made) { return ext2_write_link(made, target); });
}

int ext2_link(dentry& old_name, inode& directory, dentry& name)
{
    inode& node = *old_name.inode;
    if (node.is_directory())
        return -EPERM;
    if (node.link_count >= EXT2_MAX_LINKS)
        return -EMLINK;
    ext2_entry entry;
    if (int error = ext2_add_entry(directory, name.name.view(), node, entry))
        return error;

    node.change_time = current_second();
    change_links(node, +1);
    ext2_commit_block(directory, *entry.block);
    d_instantiate(name, ref{&node});
    return 0;
}

int ext2_unlink(inode& directory, dentry& name)
{
    ext2_entry entry;
    if (int error = find_own_entry(directory, name, entry))
        return error;
    inode& node = *name.inode;
    if (node.link_count == 0) {
        ext2_fs_warning(*node.superblock, "ext2_unlink", "Deleting nonexistent file (%u), %d",
                        node.number, node.link_count);
        node.link_count = 1;
    }
    if (int error = ext2_delete_entry(directory, entry))
        return error;

    node.change_time = directory.change_time;
    change_links(node, -1);
    ext2_commit_block(directory, *entry.block);

    // The deletion waits for the users of its indirect blocks, and damage can make this one such.
    entry = {};
    d_delete(name);
    return 0;
}

int ext2_rmdir(inode& directory, dentry& name)
{
    ext2_entry entry;
    if (int error = find_own_entry(directory, name, entry))
        return error;
    inode& node = *name.inode;
    if (!empty_dir(node))
        return -ENOTEMPTY;
    if (int error = ext2_delete_entry(directory, entry))
        return error;

    constexpr u32 links_when_empty = 2;
    if (node.link_count != links_when_empty) {
        ext2_fs_warning(*node.superblock, "ext2_rmdir", "empty directory has nlink!=2 (%d)",
                        node.link_count);
    }
    node.link_count = 0;
    node.size = 0;
    node.version = ++event;
    node.change_time = directory.change_time;
    mark_inode_dirty(node);
    change_links(directory, -1);
    ext2_commit_block(directory, *entry.block);
    d_delete(name);
    return 0;
}

// Finds the ".." of a directory that may be moved.
int check_directory_move(inode& moved, inode* replaced, const inode& from, const inode& to,
                         ext2_entry& parent_entry)
{
    if (replaced && !empty_dir(*replaced))
        return -ENOTEMPTY;
    if (int error = ext2_find_parent_entry(moved, parent_entry))
        return error;
    if (parent_entry->inode_number != from.number)
        return -EIO;
    return !replaced && &from != &to && to.link_count >= EXT2_MAX_LINKS ? -EMLINK : 0;
}

// Makes `name` stand for `moved`, in its old record if it has one.
int take_over_name(inode& directory, const dentry& name, const inode& moved, ext2_entry& entry)
{
    int error = name.inode ? ext2_find_entry(directory, name.name.view(), entry) : -ENOENT;
    if (error == -ENOENT)
        return ext2_add_entry(directory, name.name.view(), moved, entry);
    if (error)
        return error;
    ext2_set_entry(*entry.record, moved);
    ext2_mark_dirty(*entry.block);
    ext2_directory_changed(directory);
    return 0;
}

int ext2_rename(inode& from, dentry& old_name, inode& to, dentry& new_name)
{
    inode& moved = *old_name.inode;
    inode* replaced = new_name.inode.get();
    ext2_entry old_entry, new_entry, parent_entry;
    if (int error = ext2_find_entry(from, old_name.name.view(), old_entry))
        return error;
    if (old_entry->inode_number != moved.number)
        return -ENOENT;
    if (moved.is_directory()) {
        if (int error = check_directory_move(moved, replaced, from, to, parent_entry))
            return error;
    }
    if (int error = take_over_name(to, new_name, moved, new_entry))
        return error;

    // The search has found every record up to this one sound, so it cannot fail.
    ext2_delete_entry(from, old_entry);

    if (replaced) {
        replaced->change_time = current_second();
        if (replaced->is_directory())
            replaced->link_count = 0;
        else if (replaced->link_count > 0)
            --replaced->link_count;
        mark_inode_dirty(*replaced);
    }
    if (parent_entry) {
        ext2_set_entry(*parent_entry.record, to);
        change_links(from, -1);
        if (!replaced)
            change_links(to, +1);
        ext2_commit_block(moved, *parent_entry.block);
    }

    // The new name first, so that a crash in between leaves the file with two rather than none.
    ext2_commit_block(to, *new_entry.block);
    ext2_commit_block(from, *old_entry.block);
    return 0;
}

} // namespace

constinit const inode_operations ext2_directory_inode_operations = {
    .default_file_operations = &ext2_directory_file_operations,
    .create = ext2_create,
    .lookup = ext2_lookup,
    .link = ext2_link,
    .unlink = ext2_unlink,
    .symlink = ext2_symlink,
    .mkdir = ext2_mkdir,
    .rmdir = ext2_rmdir,
    .mknod = ext2_mknod,
    .rename = ext2_rename,
};
