// Allocating and freeing blocks.
//
// The search prefers the goal, then its neighbourhood, then the start of a run of eight free
// blocks, so that files grow in runs. A regular file takes the rest of such a run in advance, which
// keeps files that grow side by side from interleaving.

#include "core/identity.h"
#include "inode.h"

namespace {

constexpr u32 NEIGHBOURHOOD = 64;
constexpr u32 DEFAULT_PREALLOCATION = 8;

// A free block.
struct candidate {
    u32 group;
    u32 bit;
    buffer_head* bitmap;
};

bool may_allocate(const ext2_mount_info& info)
{
    const ext2_options& options = info.options;
    return info.disk->free_blocks > info.disk->reserved_blocks ||
           current->fsuid == options.reserved_uid ||
           (options.reserved_gid != 0 && in_group_p(options.reserved_gid)) ||
           capable(capability::sys_resource);
}

// The start of a long free run from `start` on, or else any free bit, or else `end`.
u32 find_run(const ext2_bitmap& bitmap, u32 start, u32 end)
{
    u32 byte = bitmap.find_clear_byte(start, end);
    if (byte == end)
        return bitmap.find_clear_bit(start, end);

    u32 bit = byte;
    while (bit > 0 && byte - bit < BITS_PER_BYTE - 1 && !bitmap.is_set(bit - 1))
        --bit;
    return bit;
}

u32 find_near(const ext2_bitmap& bitmap, u32 goal, u32 end)
{
    if (!bitmap.is_set(goal))
        return goal;
    u32 near_end = std::min(align_up(goal, NEIGHBOURHOOD), end);
    u32 bit = bitmap.find_clear_bit(goal, near_end);
    return bit < near_end ? bit : find_run(bitmap, near_end, end);
}

int find_free_block(superblock& super, u32 goal, candidate& found)
{
    const ext2_mount_info& info = ext2_info(super);
    const ext2_disk_super& disk = *info.disk;
    u32 end = info.blocks_per_group;
    if (goal < disk.first_data_block || goal >= disk.block_count)
        goal = disk.first_data_block;
    u32 group = (goal - disk.first_data_block) / end;

    // The goal's group comes twice: first from the goal on, and last from its start.
    for (u32 visited = 0; visited <= info.group_count; ++visited) {
        ext2_group place = ext2_get_group_desc(super, group);
        if (!place)
            return -EIO;
        if (place->free_blocks > 0) {
            buffer_head* buffer = load_block_bitmap(super, group);
            if (!buffer)
                return -EIO;
            ext2_bitmap bitmap{buffer->as<u32>()};
            u32 bit = visited == 0 ? find_near(bitmap, goal - info.first_block_of(group), end)
                                   : find_run(bitmap, 0, end);
            if (bit < end) {
                found = {.group = group, .bit = bit, .bitmap = buffer};
                return 0;
            }
            if (visited > 0) {
                ext2_fs_error(super, "ext2_new_block",
                              "Free blocks count corrupted for block group %d", group);
                break;
            }
        }
        if (++group == info.group_count)
            group = 0;
    }
    return -ENOSPC;
}

// How many blocks to take at once, if that many are free in a row.
u32 blocks_wanted(inode& owner)
{
    // Another writer may have started a preallocation while this one waited for the lock.
    if (!owner.is_regular() || ext2_part(owner).preallocated_count > 0)
        return 1;
    u32 wanted = ext2_info(*owner.superblock).disk->file_preallocation;
    return wanted ? wanted : DEFAULT_PREALLOCATION;
}

void change_free_blocks(superblock& super, const ext2_group& place, int change)
{
    place->free_blocks += change;
    ext2_mark_dirty(*place.buffer);
    ext2_info(super).disk->free_blocks += change;
    ext2_mark_super_dirty(super);
}

bool is_strict(superblock& super)
{
    return ext2_info(super).options.has(ext2_option::check_strict);
}

// The run lies in the one group.
bool free_in_group(superblock& super, u32 group, u32 first, u32 count)
{
    buffer_head* buffer = load_block_bitmap(super, group);
    if (!buffer)
        return false;

    ext2_bitmap bitmap{buffer->as<u32>()};
    u32 group_start = ext2_info(super).first_block_of(group);
    int freed = 0;
    for (u32 block = first; block < first + count; ++block) {
        if (!ext2_is_data_block(super, block)) {
            (is_strict(super) ? ext2_fs_panic : ext2_fs_error)(
                super, "ext2_free_blocks",
                "Freeing blocks in system zones - Block = %u, count = %u", first, count);
        } else if (!bitmap.is_set(block - group_start)) {
            ext2_fs_warning(super, "ext2_free_blocks", "bit already cleared for block %u", block);
        } else {
            bitmap.clear(block - group_start);
            ++freed;
        }
    }
    change_free_blocks(super, ext2_get_group_desc(super, group), freed);
    ext2_commit_bitmap(super, *buffer);
    return true;
}

// For a block that a damaged bitmap has offered.
void report_unusable(superblock& super, u32 block, u32 group)
{
    const ext2_disk_super& disk = *ext2_info(super).disk;
    if (block >= disk.block_count) {
        ext2_fs_error(super, "ext2_new_block",
                      "block(%d) >= blocks count(%d) - block_group = %d, es == %p ", block,
                      disk.block_count, group, &disk);
    } else {
        (is_strict(super) ? ext2_fs_panic : ext2_fs_error)(
            super, "ext2_new_block", "Allocating block in system zone - block = %u", block);
    }
}

} // namespace

int ext2_new_block(inode& owner, u32 goal, u32& block)
{
    superblock& super = *owner.superblock;
    const ext2_mount_info& info = ext2_info(super);
    superblock_guard locked{super};
    if (!may_allocate(info))
        return -ENOSPC;

    // Each refusal marks the block that the bitmap offered, so the search ends.
    for (;;) {
        candidate found;
        if (int error = find_free_block(super, goal, found))
            return error;

        block = info.first_block_of(found.group) + found.bit;
        ext2_group place = ext2_get_group_desc(super, found.group);
        ext2_bitmap bitmap{found.bitmap->as<u32>()};
        u32 most = std::min(
            {blocks_wanted(owner), info.blocks_per_group - found.bit, u32{place->free_blocks}});
        u32 taken = 0;
        while (taken < most && !bitmap.is_set(found.bit + taken) &&
               ext2_is_data_block(super, block + taken))
            bitmap.set(found.bit + taken++);

        if (taken > 0) {
            if (taken > 1) {
                ext2_part(owner).preallocated_block = block + 1;
                ext2_part(owner).preallocated_count = taken - 1;
            }
            change_free_blocks(super, place, -static_cast<int>(taken));
            ext2_commit_bitmap(super, *found.bitmap);
            return 0;
        }

        bitmap.set(found.bit);
        ext2_commit_bitmap(super, *found.bitmap);
        report_unusable(super, block, found.group);
        // Past the end there is nothing more to find; below it, the system's own blocks.
        if (block >= info.disk->block_count)
            return -ENOSPC;
    }
}

int ext2_alloc_block(inode& owner, u32 goal, u32& block)
{
    wait_on_super(*owner.superblock);
    ext2_inode_part& part = ext2_part(owner);
    if (part.preallocated_count > 0 &&
        (goal == part.preallocated_block || goal + 1 == part.preallocated_block)) {
        --part.preallocated_count;
        block = part.preallocated_block++;
        return 0;
    }
    ext2_discard_prealloc(owner);
    return ext2_new_block(owner, goal, block);
}

void ext2_free_blocks(inode& owner, u32 first, u32 count)
{
    superblock& super = *owner.superblock;
    const ext2_mount_info& info = ext2_info(super);
    const ext2_disk_super& disk = *info.disk;
    superblock_guard locked{super};
    if (first < disk.first_data_block || u64{first} + count > disk.block_count) {
        ext2_fs_error(super, "ext2_free_blocks",
                      "Freeing blocks not in datazone - block = %u, count = %u", first, count);
        return;
    }

    for (u32 group = (first - disk.first_data_block) / info.blocks_per_group; count > 0; ++group) {
        u32 here = std::min(count, info.first_block_of(group + 1) - first);
        if (!free_in_group(super, group, first, here))
            return;
        first += here;
        count -= here;
    }
}

void ext2_discard_prealloc(inode& owner)
{
    ext2_inode_part& part = ext2_part(owner);
    if (u32 count = std::exchange(part.preallocated_count, 0))
        ext2_free_blocks(owner, part.preallocated_block, count);
}
