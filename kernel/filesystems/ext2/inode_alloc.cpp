// Allocating and freeing inodes. Directories are spread over the groups, and everything else stays
// with its directory for as long as there is room.

#include "core/printk.h"
#include "inode.h"

namespace {

// Hands out inode numbers and takes them back. A new inode gets a group, then the first clear bit
// in that group's bitmap, and only once it has a number are its other fields filled and the inode
// hashed. The bitmap, the group's descriptor and the superblock's total all record what is free,
// and they change under the superblock's lock. Freeing clears the inode in memory before its bit.
constexpr u32 NO_GROUP = ~0U;
constexpr u32 FIRST_GENERATION = 1;

// Of the groups with a fair share of free inodes, the one with the most free blocks.
u32 group_for_directory(superblock& super)
{
    const ext2_mount_info& info = ext2_info(super);
    // The floor of 1 keeps out groups without a free inode when the average rounds down to 0, as
    // with 5 free inodes in 8 groups.
    u32 fair_share = std::max(info.disk->free_inodes / info.group_count, 1U);
    u32 best = NO_GROUP;
    // Below any real count, so that a group with no free blocks can still be chosen.
    int most_blocks = -1;
    for (u32 group = 0; group < info.group_count; ++group) {
        ext2_group place = ext2_get_group_desc(super, group);
        if (place->free_inodes >= fair_share && place->free_blocks > most_blocks) {
            best = group;
            most_blocks = place->free_blocks;
        }
    }
    return best;
}

// Growing strides scatter the overflow of full groups; a plain search makes sure of the rest.
u32 group_for_file(superblock& super, u32 home)
{
    u32 count = ext2_info(super).group_count;
    auto has_room = [&](u32 group) { return ext2_get_group_desc(super, group)->free_inodes > 0; };
    if (has_room(home))
        return home;

    u32 group = home;
    // From group 0 of 8, the strides 1, 2 and 4 try groups 1, 3 and 7.
    for (u32 stride = 1; stride < count; stride *= 2) {
        group = (group + stride) % count;
        if (has_room(group))
            return group;
    }
    // Starts at 2, since the first stride has already tried the next group.
    for (u32 distance = 2; distance < count; ++distance) {
        group = (home + distance) % count;
        if (has_room(group))
            return group;
    }
    return NO_GROUP;
}

// `change` is -1 for an inode taken and +1 for one freed. The number of directories moves the
// opposite way to the free counts. Both callers hold the superblock's lock.
void change_free_inodes(superblock& super, u32 group, bool directory, int change)
{
    ext2_group place = ext2_get_group_desc(super, group);
    place->free_inodes += change;
    if (directory)
        place->directories -= change;
    ext2_mark_dirty(*place.buffer);
    ext2_info(super).disk->free_inodes += change;
    ext2_mark_super_dirty(super);
}

bool is_ordinary(const ext2_mount_info& info, u32 number)
{
    return number >= info.first_ordinary_inode && number <= info.disk->inode_count;
}

// Finds `node`, which has its mode, a group and a number.
int claim_number(inode& node, inode& directory)
{
    superblock& super = *directory.superblock;
    const ext2_mount_info& info = ext2_info(super);
    superblock_guard locked{super};
    u32 group = node.is_directory() ? group_for_directory(super)
                                    : group_for_file(super, ext2_part(directory).group);
    if (group == NO_GROUP)
        return -ENOSPC;
    buffer_head* buffer = load_inode_bitmap(super, group);
    if (!buffer)
        return -EIO;

    ext2_bitmap bitmap{buffer->as<u32>()};
    u32 bit = bitmap.find_clear_bit(0, info.inodes_per_group);
    // The descriptor promised a free inode and the bitmap has none, so the two disagree.
    if (bit == info.inodes_per_group) {
        ext2_fs_error(super, "ext2_new_inode", "Free inodes count corrupted in group %d", group);
        return -ENOSPC;
    }
    bitmap.set(bit);
    ext2_commit_bitmap(super, *buffer);

    // With 2048 inodes per group, bit 10 of group 2 is inode 2 * 2048 + 10 + 1 = 4107.
    // ext2_free_inode goes back the same way: 4106 % 2048 = 10.
    u32 number = group * info.inodes_per_group + bit + 1;
    if (!is_ordinary(info, number)) {
        ext2_fs_error(super, "ext2_new_inode",
                      "reserved inode or inode > inodes count - block_group = %d,inode=%d", group,
                      number);
        return -ENOSPC;
    }
    change_free_inodes(super, group, node.is_directory(), -1);
    node.number = number;
    ext2_part(node).group = group;
    return 0;
}

void inherit(inode& node, inode& directory)
{
    bool takes_group = ext2_info(*directory.superblock).options.has(ext2_option::directory_group) ||
                       (directory.mode & S_ISGID);
    node.uid = current->fsuid;
    node.gid = takes_group ? directory.gid : current->fsgid;

    u32 flags = ext2_part(directory).flags & ~ext2_flag::indexed;
    if (node.is_symlink())
        flags &= ~(ext2_flag::immutable | ext2_flag::append_only);
    ext2_part(node).flags = flags;
    // Only the synchronous flag reaches the file layer's flags here; the others stay in the ext2
    // part.
    node.flags = flags & ext2_flag::synchronous ? MS_SYNCHRONOUS : 0;
}

bool may_be_freed(const inode& node)
{
    if (node.use_count > 1)
        printk("ext2_free_inode: inode has count=%d\n", node.use_count);
    else if (node.link_count > 0)
        printk("ext2_free_inode: inode has nlink=%d\n", node.link_count);
    else
        return true;
    return false;
}

} // namespace

error_or<ref<inode>> ext2_new_inode(inode& directory, mode_t mode)
{
    // A directory without links has been removed, and nothing may be added to it.
    if (directory.link_count == 0)
        return -EPERM;
    ref<inode> node = get_empty_inode();
    if (!node)
        return -ENOMEM;
    // The part is cleared before claim_number, which stores the group in it. The mode must be
    // there by then too, since the type decides how the group is chosen.
    ext2_part(*node) = {};
    node->mode = mode;
    if (int error = claim_number(*node, directory))
        return error;

    node->superblock = directory.superblock;
    node->device = directory.device;
    node->link_count = 1;
    node->block_size = PAGE_SIZE;
    node->access_time = node->change_time = node->modification_time = current_second();
    node->generation = FIRST_GENERATION;
    node->version = ++event;
    // Makes copy_to_disk blank the record first, so that nothing remains of an earlier inode with
    // this number.
    ext2_part(*node).is_new = true;
    inherit(*node, directory);
    // The hash goes by number, so this has to wait until claim_number has succeeded.
    insert_inode_hash(*node);
    mark_inode_dirty(*node);
    return node;
}

void ext2_free_inode(inode& node)
{
    if (!may_be_freed(node))
        return;
    superblock& super = *node.superblock;
    const ext2_mount_info& info = ext2_info(super);
    superblock_guard locked{super};
    u32 number = node.number;
    if (!is_ordinary(info, number)) {
        ext2_fs_error(super, "free_inode", "reserved inode or nonexistent inode");
        return;
    }
    u32 group = ext2_part(node).group;
    buffer_head* buffer = load_inode_bitmap(super, group);
    if (!buffer)
        return;

    // The record must be done with before its number can be given out again.
    bool was_directory = node.is_directory();
    clear_inode(node);

    ext2_bitmap bitmap{buffer->as<u32>()};
    u32 bit = (number - 1) % info.inodes_per_group;
    // An inode whose bit is already clear must not be counted as free a second time.
    if (!bitmap.is_set(bit)) {
        ext2_fs_warning(super, "ext2_free_inode", "bit already cleared for inode %u", number);
        return;
    }
    bitmap.clear(bit);
    change_free_inodes(super, group, was_directory, +1);
    ext2_commit_bitmap(super, *buffer);
}
