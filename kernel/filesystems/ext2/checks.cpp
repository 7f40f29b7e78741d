// What a mount checks: that every group holds its own parts, and that bitmaps and counts agree.

#include "volume.h"

namespace {

// Compares what the disk says about itself in three independent passes. The descriptor pass stops
// at the first part that lies outside its group and returns false, which tells its caller not to
// rely on those descriptors. The two bitmap passes only report: they count the clear bits of each
// group, compare them with the group's stored count, and then compare the sum with the
// superblock's. Nothing here corrects a count or a bitmap.
constexpr char BLOCK_CHECK[] = "ext2_check_blocks_bitmap";
constexpr char INODE_CHECK[] = "ext2_check_inodes_bitmap";

void check_system_blocks(superblock& super, u32 group, const ext2_group_record& record,
                         const ext2_bitmap& bitmap)
{
    const ext2_mount_info& info = ext2_info(super);
    u32 first = info.first_block_of(group);
    auto is_free = [&](u32 block) {
        // Bit 0 stands for the group's first block, so with 8192 blocks to a group and data from
        // block 1, block 8193 is bit 0 of group 1. The remainder drops the group number, so a
        // block of another group would be looked up in the wrong bitmap.
        return !bitmap.is_set((block - info.disk->first_data_block) % info.blocks_per_group);
    };

    if (ext2_group_has_copy(info, group)) {
        if (is_free(first))
            ext2_fs_error(super, BLOCK_CHECK, "Superblock in group %d is marked free", group);
        for (u32 index = 0; index < info.descriptor_blocks; ++index) {
            if (is_free(first + 1 + index)) {
                ext2_fs_error(super, BLOCK_CHECK, "Descriptor block #%d in group %d is marked free",
                              index, group);
            }
        }
    }
    if (is_free(record.block_bitmap))
        ext2_fs_error(super, BLOCK_CHECK, "Block bitmap for group %d is marked free", group);
    if (is_free(record.inode_bitmap))
        ext2_fs_error(super, BLOCK_CHECK, "Inode bitmap for group %d is marked free", group);
    for (u32 index = 0; index < info.inode_table_blocks; ++index) {
        if (is_free(record.inode_table + index)) {
            ext2_fs_error(super, BLOCK_CHECK,
                          "Block #%d of the inode table in group %d is marked free", index, group);
        }
    }
}

} // namespace

bool ext2_check_descriptors(superblock& super, u32 descriptor_block)
{
    const ext2_mount_info& info = ext2_info(super);
    // The last descriptor block may be partly filled: with a shift of 5 and 40 groups, block 1
    // covers groups 32 to 39, not 63.
    u32 end = std::min((descriptor_block + 1) << info.descriptor_shift, info.group_count);
    for (u32 group = descriptor_block << info.descriptor_shift; group < end; ++group) {
        auto lies_inside = [&](const char* part, u32 block, u32 count) {
            // A block below the group wraps to a huge offset, so one comparison catches both
            // sides: 8000 in a group that starts at 8193 gives 4294967103. Subtracting the offset
            // from the group size, instead of adding the count to it, cannot overflow.
            u32 offset = block - info.first_block_of(group);
            if (offset < info.blocks_per_group && count <= info.blocks_per_group - offset &&
                !info.overlaps_own_blocks(block, count))
                return true;
            ext2_fs_error(super, "ext2_check_descriptors",
                          "%s for group %d not in group (block %u)!", part, group, block);
            return false;
        };
        ext2_group record = ext2_get_group_desc(super, group);
        if (!lies_inside("Block bitmap", record->block_bitmap, 1) ||
            !lies_inside("Inode bitmap", record->inode_bitmap, 1) ||
            !lies_inside("Inode table", record->inode_table, info.inode_table_blocks))
            return false;
    }
    return true;
}

void ext2_check_blocks_bitmap(superblock& super)
{
    // Allocating and freeing blocks take the same lock, so bits and counts cannot drift apart
    // halfway through the comparison.
    superblock_guard locked{super};
    const ext2_mount_info& info = ext2_info(super);
    u32 total = 0;
    for (u32 group = 0; group < info.group_count; ++group) {
        buffer_head* buffer = load_block_bitmap(super, group);
        // A group whose bitmap cannot be loaded adds nothing to the total, so its free blocks also
        // show up as a mismatch with the superblock below.
        if (!buffer)
            continue;
        ext2_bitmap bitmap{buffer->as<u32>()};
        ext2_group place = ext2_get_group_desc(super, group);
        check_system_blocks(super, group, *place.record, bitmap);

        // Counts the whole bitmap block, so bits beyond the end of a short group have to be set,
        // or they pass for free blocks.
        u32 counted = bitmap.count_clear_bits(super.block_size);
        if (counted != place->free_blocks) {
            ext2_fs_error(super, BLOCK_CHECK,
                          "Wrong free blocks count for group %d, stored = %d, counted = %u", group,
                          place->free_blocks, counted);
        }
        // Sums what the bitmaps show, not the stored counts, so a wrong group count does not spill
        // into the superblock's comparison.
        total += counted;
    }
    if (total != info.disk->free_blocks) {
        ext2_fs_error(super, BLOCK_CHECK,
                      "Wrong free blocks count in super block, stored = %u, counted = %u",
                      info.disk->free_blocks, total);
    }
}

void ext2_check_inodes_bitmap(superblock& super)
{
    superblock_guard locked{super};
    const ext2_mount_info& info = ext2_info(super);
    u32 total = 0;
    for (u32 group = 0; group < info.group_count; ++group) {
        buffer_head* buffer = load_inode_bitmap(super, group);
        if (!buffer)
            continue;
        ext2_bitmap bitmap{buffer->as<u32>()};
        // Only the bytes that stand for inodes are counted, 256 of them for 2048 inodes; the rest
        // of the block is ignored.
        u32 counted = bitmap.count_clear_bits(info.inodes_per_group / BITS_PER_BYTE);
        u32 stored = ext2_get_group_desc(super, group)->free_inodes;
        if (counted != stored) {
            ext2_fs_error(super, INODE_CHECK,
                          "Wrong free inodes count in group %d, stored = %d, counted = %u", group,
                          stored, counted);
        }
        total += counted;
    }
    if (total != info.disk->free_inodes) {
        ext2_fs_error(super, INODE_CHECK,
                      "Wrong free inodes count in super block, stored = %u, counted = %u",
                      info.disk->free_inodes, total);
    }
}
