// Block groups: where their parts lie, and the two small caches of their bitmaps.

#include "volume.h"

namespace {

// Finds a block group's descriptor and its bitmaps, and tells whether a block may hold file data.
// Both bitmap loaders share one routine, which a bitmap_kind steers by member pointers to the
// right cache and descriptor field. Descriptors come from buffers held since the mount, while a
// bitmap is read when first asked for and kept in a slot. The slot owns the reference to the
// buffer, so callers only borrow the pointer.
struct bitmap_kind {
    ext2_bitmap_cache ext2_mount_info::* cache;
    u32 ext2_group_record::* block;
    const char* noun;
    const char* loader; // this and the next: the names that reports carry
    const char* reader;
};

constexpr bitmap_kind block_bitmaps = {&ext2_mount_info::block_bitmaps,
                                       &ext2_group_record::block_bitmap, "block",
                                       "load_block_bitmap", "read_block_bitmap"};
constexpr bitmap_kind inode_bitmaps = {&ext2_mount_info::inode_bitmaps,
                                       &ext2_group_record::inode_bitmap, "inode",
                                       "load_inode_bitmap", "read_inode_bitmap"};

constexpr char NO_SUCH_GROUP[] =
    "block_group >= groups_count - block_group = %d, groups_count = %u";

// Divides the base out for as long as it goes: 27 with base 3 ends at 1 and passes, 12 ends at 4
// and fails. The number must not be 0, which would loop for ever.
bool is_power_of(u32 number, u32 base)
{
    while (number % base == 0)
        number /= base;
    return number == 1;
}

// Brings the group's slot to the front. A group that had none takes the least recently used.
ext2_bitmap_cache::slot& most_recent_slot(ext2_bitmap_cache& cache, u32 group)
{
    u32 index = 0;
    while (index < cache.loaded && cache.slots[index].group != group)
        ++index;
    if (index == cache.loaded) {
        if (cache.loaded < cache.capacity)
            ++cache.loaded;
        else if (buffer_head* oldest = cache.slots[--index].buffer)
            drop_reference(*oldest);
        cache.slots[index] = {group, nullptr};
    }
    // Moves the slot forward one swap at a time, so the others keep their order of use and the
    // last stays the oldest.
    for (; index > 0; --index)
        std::swap(cache.slots[index], cache.slots[index - 1]);
    return cache.slots[0];
}

buffer_head* read_bitmap(superblock& super, u32 group, const bitmap_kind& kind)
{
    u32 block = ext2_get_group_desc(super, group).record->*kind.block;
    ref<buffer_head> buffer = bread(super.device, block, super.block_size);
    if (!buffer) {
        ext2_fs_error(super, kind.reader,
                      "Cannot read %s bitmap - block_group = %d, %s_bitmap = %u", kind.noun, group,
                      kind.noun, block);
    }
    return buffer.release();
}

buffer_head* load_bitmap(superblock& super, u32 group, const bitmap_kind& kind)
{
    ext2_mount_info& info = ext2_info(super);
    if (group >= info.group_count)
        ext2_fs_panic(super, kind.loader, NO_SUCH_GROUP, group, info.group_count);

    ext2_bitmap_cache& cache = info.*kind.cache;
    // With a slot for every group, the group is the index and nothing is evicted.
    ext2_bitmap_cache::slot& slot =
        info.group_count <= cache.capacity ? cache.slots[group] : most_recent_slot(cache, group);
    // A failed read leaves the buffer null, so the next call tries the disk again.
    if (!slot.buffer)
        slot = {group, read_bitmap(super, group, kind)};
    return slot.buffer;
}

} // namespace

ext2_group ext2_get_group_desc(superblock& super, u32 group)
{
    const ext2_mount_info& info = ext2_info(super);
    if (group >= info.group_count) {
        ext2_fs_error(super, "ext2_get_group_desc", NO_SUCH_GROUP, group, info.group_count);
        return {};
    }
    // With a descriptor_shift of 5, group 70 is in buffer 70 >> 5 = 2, at index 70 & 31 = 6.
    buffer_head* buffer = info.descriptor_buffers[group >> info.descriptor_shift];
    u32 index = group & ((1U << info.descriptor_shift) - 1);
    return {buffer->as<ext2_group_record>() + index, buffer};
}

bool ext2_group_has_copy(const ext2_mount_info& info, u32 group)
{
    if (!(info.read_only_compatible_features & ext2_read_only_compatible::sparse_copies))
        return true;
    // Group 0 is tested first because is_power_of would not end for it. Group 1 passes, as 3 to
    // the power 0.
    return group == 0 || is_power_of(group, 3) || is_power_of(group, 5) || is_power_of(group, 7);
}

bool ext2_is_data_block(superblock& super, u32 block)
{
    const ext2_mount_info& info = ext2_info(super);
    if (block < info.disk->first_data_block || block >= info.disk->block_count ||
        info.overlaps_own_blocks(block, 1))
        return false;
    u32 group = (block - info.disk->first_data_block) / info.blocks_per_group;
    if (block - info.first_block_of(group) <= info.descriptor_blocks &&
        ext2_group_has_copy(info, group))
        return false;
    ext2_group place = ext2_get_group_desc(super, group);
    // The subtraction is unsigned: a block below the inode table wraps to a huge number, so one
    // comparison covers both ends.
    return place && block != place->block_bitmap && block != place->inode_bitmap &&
           block - place->inode_table >= info.inode_table_blocks;
}

buffer_head* load_block_bitmap(superblock& super, u32 group)
{
    return load_bitmap(super, group, block_bitmaps);
}

buffer_head* load_inode_bitmap(superblock& super, u32 group)
{
    return load_bitmap(super, group, inode_bitmaps);
}

void ext2_commit_bitmap(superblock& super, buffer_head& bitmap)
{
    ext2_mark_dirty(bitmap);
    if (super.flags & MS_SYNCHRONOUS)
        write_buffer_now(bitmap);
}
