// Inodes on their way between the table on the disk and memory, and their deletion.

#include "inode.h"

#include "core/printk.h"
#include "lib/string.h"
#include "vfs/devices.h"

namespace {

// Copies inodes between the table on the disk and memory, and takes a deleted inode apart. Both
// directions find the record through find_in_table; reading then copies it out and sets operations
// and flags, while writing copies into the table's buffer and marks that dirty. One store routine
// stops at the dirty buffer, and the other also writes it at once. Removal records the deletion
// time first, then frees the blocks, and gives up the inode number last.
constexpr u32 HUGE_SIZE_STAND_IN = 0xFFFFFFFF;

// Stands for an id of more than 16 bits, whose lower half alone might be root's.
constexpr u16 OVERFLOW_ID = 0xFFFE;

// One flag in its three forms: the bit in the inode's record, the one in `inode::flags` and the
// one in `inode::attribute_flags`.
struct flag_meaning {
    u32 on_disk;
    u32 flag;
    u32 attribute;
};

constexpr flag_meaning flag_meanings[] = {
    {ext2_flag::synchronous, MS_SYNCHRONOUS, inode_attribute::synchronous},
    {ext2_flag::append_only, inode_flag::append_only, inode_attribute::append_only},
    {ext2_flag::immutable, inode_flag::immutable, inode_attribute::immutable},
    {ext2_flag::no_access_time, MS_NOATIME, inode_attribute::no_access_time},
};

// An inode's place in its table. Empty when it could not be had.
struct table_entry {
    ref<buffer_head> block;
    ext2_disk_inode* record = nullptr;
    u32 group = 0;
};

enum class purpose { reading, writing };

bool is_access_inode(u32 number)
{
    return number == ext2_inode_number::access_index || number == ext2_inode_number::access_data;
}

// Turns the inode number into a group, a block of that group's table and a record in the block.
// Reading accepts the two access inodes besides the root and the ordinary ones; writing does not.
// A failure is reported and gives an empty entry.
table_entry find_in_table(const inode& node, purpose why)
{
    superblock& super = *node.superblock;
    const ext2_mount_info& info = ext2_info(super);
    const char* function = why == purpose::reading ? "ext2_read_inode" : "ext2_write_inode";
    u32 number = node.number;
    bool allowed = number == ext2_inode_number::root || number >= info.first_ordinary_inode ||
                   (why == purpose::reading && is_access_inode(number));
    if (!allowed || number > info.disk->inode_count) {
        ext2_fs_error(super, function, "bad inode number: %u", number);
        return {};
    }
    u32 group = (number - 1) / info.inodes_per_group;
    if (group >= info.group_count) {
        ext2_fs_error(super, function, "group >= groups count");
        return {};
    }

    // Numbers start at 1. With 128-byte records and 1024-byte blocks, inode 12 of group 0 has
    // offset 11 * 128 = 1408, which is block 1 of the table, byte 384.
    u32 offset = (number - 1) % info.inodes_per_group * sizeof(ext2_disk_inode);
    u32 block = ext2_get_group_desc(super, group)->inode_table + (offset >> super.block_size_bits);
    ref<buffer_head> buffer = bread(super.device, block, super.block_size);
    if (!buffer) {
        ext2_fs_error(super, function, "unable to read inode block - inode=%u, block=%u", number,
                      block);
        return {};
    }
    auto* record = buffer->as<ext2_disk_inode>(offset & (super.block_size - 1));
    // The record points into the buffer, so the reference has to travel with it.
    return {.block = std::move(buffer), .record = record, .group = group};
}

// Walking so many holes, and reporting each, would take for ever.
bool is_boundless_directory(const inode& node, const ext2_disk_inode& disk)
{
    superblock& super = *node.superblock;
    if ((disk.mode & S_IFMT) != S_IFDIR ||
        disk.size >> super.block_size_bits <= ext2_info(super).disk->block_count)
        return false;
    ext2_fs_error(super, "ext2_read_inode", "directory #%u is larger than its disk", node.number);
    return true;
}

void copy_from_disk(inode& node, const ext2_disk_inode& disk)
{
    ext2_inode_part& part = ext2_part(node);
    // Starts from zeros, so that is_new, the preallocation and the sequential goal hold nothing
    // from an earlier use of this memory.
    part = {};
    memcpy(part.slots, disk.slots, sizeof(part.slots));
    part.flags = disk.flags;
    part.deletion_time = disk.deletion_time;
    part.size_high = disk.size_high;
    part.file_access_block = disk.file_access_block;
    part.fragment_address = disk.fragment_address;
    part.fragment_number = disk.fragment_number;
    part.fragment_size = disk.fragment_size;

    node.mode = disk.mode;
    node.uid = disk.uid;
    node.gid = disk.gid;
    node.link_count = disk.link_count;
    // ext2_is_huge looks at the mode and at size_high, so both must be copied before this.
    node.size = ext2_is_huge(node) ? HUGE_SIZE_STAND_IN : disk.size;
    node.access_time = disk.access_time;
    node.change_time = disk.change_time;
    node.modification_time = disk.modification_time;
    node.blocks = disk.sectors;
    node.generation = disk.generation;
}

u16 id_on_disk(u32 id)
{
    return std::in_range<u16>(id) ? id : OVERFLOW_ID;
}

void copy_to_disk(ext2_disk_inode& disk, inode& node)
{
    const ext2_inode_part& part = ext2_part(node);
    if (part.is_new)
        disk = {};
    memcpy(disk.slots, part.slots, sizeof(disk.slots));
    // In memory a device's number is in special_device; on the disk it takes the first slot, where
    // ext2_read_inode looks for it.
    if (node.is_char_device() || node.is_block_device())
        disk.slots[0] = node.special_device;
    disk.flags = part.flags;
    disk.deletion_time = part.deletion_time;
    disk.size_high = part.size_high;
    disk.file_access_block = part.file_access_block;
    disk.fragment_address = part.fragment_address;
    disk.fragment_number = part.fragment_number;
    disk.fragment_size = part.fragment_size;

    disk.mode = node.mode;
    disk.uid = id_on_disk(node.uid);
    disk.gid = id_on_disk(node.gid);
    disk.link_count = node.link_count;
    if (!ext2_is_huge(node))
        disk.size = node.is_fifo() ? 0 : node.size; // a FIFO's counts bytes that are only in memory
    disk.access_time = node.access_time;
    disk.change_time = node.change_time;
    disk.modification_time = node.modification_time;
    disk.sectors = node.blocks;
    disk.generation = node.generation;
}

// The dirty block of the table, or null.
ref<buffer_head> store_in_table(inode& node)
{
    // It was never read, so it has nothing to put in place of what the disk holds.
    if (is_bad_inode(node))
        return nullptr;
    table_entry entry = find_in_table(node, purpose::writing);
    if (entry.record) {
        copy_to_disk(*entry.record, node);
        ext2_mark_dirty(*entry.block);
    }
    // The entry is empty after a failure, and both callers turn the null into -EIO.
    return std::move(entry.block);
}

// Only damage leads a name to such an inode. One that was deleted before still names its old
// blocks, which may be another file's by now.
bool must_be_left_alone(inode& node)
{
    const ext2_inode_part& part = ext2_part(node);
    return node.number < ext2_info(*node.superblock).first_ordinary_inode || is_bad_inode(node) ||
           part.deletion_time != 0 || (node.is_read_only() && !part.is_new);
}

} // namespace

void ext2_set_operations(inode& node, dev_t device)
{
    if (node.is_regular())
        node.operations = &ext2_file_inode_operations;
    else if (node.is_directory())
        node.operations = &ext2_directory_inode_operations;
    else if (node.is_symlink())
        node.operations = &ext2_symlink_inode_operations;
    else
        init_special_inode(node, node.mode, device);
}

u32 ext2_apply_flags(inode& node)
{
    u32 attributes = 0;
    for (const flag_meaning& meaning : flag_meanings) {
        // Clearing comes first, so that a flag taken off the inode's own set also disappears here.
        node.flags &= ~meaning.flag;
        if (ext2_part(node).flags & meaning.on_disk) {
            node.flags |= meaning.flag;
            attributes |= meaning.attribute;
        }
    }
    return attributes;
}

void ext2_read_inode(inode& node)
{
    table_entry entry = find_in_table(node, purpose::reading);
    // Once the inode is marked bad, store_in_table and must_be_left_alone keep away from its
    // record on the disk.
    if (!entry.record || is_boundless_directory(node, *entry.record))
        return make_bad_inode(node);

    copy_from_disk(node, *entry.record);
    // copy_from_disk clears the whole part, so the group can only go in afterwards.
    ext2_part(node).group = entry.group;
    node.block_size = PAGE_SIZE;
    node.version = ++event;
    if (!is_access_inode(node.number))
        ext2_set_operations(node, ext2_part(node).slots[0]);
    node.attribute_flags = ext2_apply_flags(node);
}

int ext2_store_inode(inode& node)
{
    return store_in_table(node) ? 0 : -EIO;
}

int ext2_store_inode_wait(inode& node)
{
    ref<buffer_head> block = store_in_table(node);
    if (!block)
        return -EIO;
    int error = write_buffer_now(*block);
    if (error)
        printk("IO error syncing ext2 inode [%s:%08x]\n", bdevname(node.device), node.number);
    return error;
}

void ext2_remove_inode(inode& node)
{
    if (must_be_left_alone(node))
        return;

    // A time of 0 would say that it has not been deleted.
    ext2_part(node).deletion_time = std::max(static_cast<u32>(current_second()), 1U);
    // A synchronous inode waits for this write before its blocks are freed; otherwise the table's
    // buffer is only marked dirty.
    if (ext2_is_synchronous(node))
        ext2_store_inode_wait(node);
    else
        ext2_store_inode(node);

    // With a size of 0 every block lies beyond the size, so ext2_free_beyond_size takes them all.
    // Preallocated blocks are not named by the inode yet and are given back separately.
    node.size = 0;
    ext2_discard_prealloc(node);
    // A device's first slot holds its number and not a block, so the type decides whether the
    // slots may be followed.
    if (node.blocks > 0 && (node.is_regular() || node.is_directory() || node.is_symlink()))
        ext2_free_beyond_size(node);
    ext2_free_inode(node);
}
