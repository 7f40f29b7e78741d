// The life of a mount after it has been accepted.
//
// While the disk may be written its state says "not valid", so that a crash leaves it marked for a
// check. It gets back the state it had, plus any error seen, when the writing ends.

#include "core/printk.h"
#include "cpu_board/user_access.h"
#include "filesystems/block.h"
#include "inode.h"
#include "memory/slab.h"

#include <algorithm>

namespace {

// Signed, because a negative limit on the disk means that mounts are not counted against it.
constexpr s16 DEFAULT_MAX_MOUNT_COUNT = 20;
constexpr char DRIVER_VERSION[] = "1.0";
constexpr char DRIVER_DATE[] = "26/12/26";

// Writes past the end of the device would be lost, though each one reported success.
bool fits_device(superblock& super)
{
    const int* kilobytes = minor_entry(blk_size, super.device);
    // A device whose size is not known passes.
    if (!kilobytes || *kilobytes < 0)
        return true;
    // Widened before the multiplication, since 4 GB in bytes no longer fits 32 bits. A partial
    // block at the end does not count: 1441 KB hold 360 blocks of 4 KB.
    u64 blocks = u64{static_cast<u32>(*kilobytes)} * KB / super.block_size;
    return ext2_info(super).disk->block_count <= blocks;
}

// Null when there is none.
const char* reason_for_check(const ext2_disk_super& disk)
{
    if (!(disk.state & ext2_state::valid))
        return "mounting unchecked fs";
    if (disk.state & ext2_state::has_errors)
        return "mounting fs with errors";
    if (disk.max_mount_count >= 0 && disk.mount_count >= disk.max_mount_count)
        return "maximal mount count reached";
    // An interval of zero turns this test off. The sum is made in 64 bits, so a long interval
    // cannot wrap round to a time in the past.
    if (disk.check_interval &&
        u64{disk.check_time} + disk.check_interval <= static_cast<u32>(current_second()))
        return "checktime reached";
    return nullptr;
}

// Only marks the buffer dirty and does not wait for the write.
void store_super(superblock& super)
{
    ext2_mount_info& info = ext2_info(super);
    info.disk->write_time = current_second();
    ext2_mark_dirty(*info.super_buffer);
}

// For a writable mount this also takes the valid bit away if it has come back on the disk. A
// read-only one just loses its dirty flag, and its superblock is left alone.
void ext2_sync_super(superblock& super)
{
    if (!super.is_read_only()) {
        ext2_disk_super& disk = *ext2_info(super).disk;
        if (disk.state & ext2_state::valid) {
            disk.state &= ~ext2_state::valid;
            disk.mount_time = current_second();
        }
        store_super(super);
    }
    super.dirty = false;
}

// Undoes the marking of ext2_prepare_mount when a mount turns read-only. If the state saved at
// that time was not valid, the disk stays as it is, so a file system that came in unchecked does
// not leave as valid.
void stop_writing(superblock& super)
{
    ext2_mount_info& info = ext2_info(super);
    if ((info.disk->state & ext2_state::valid) || !(info.mount_state & ext2_state::valid))
        return;
    info.disk->state = info.mount_state;
    info.disk->mount_time = current_second();
    store_super(super);
    super.dirty = false;
}

int ext2_remount_fs(superblock& super, u32& flags, char* data)
{
    ext2_mount_info& info = ext2_info(super);
    // Only the reserved ids carry over from the running mount. The other options return to their
    // defaults unless `data` names them again.
    ext2_options options = {
        .reserved_uid = info.options.reserved_uid,
        .reserved_gid = info.options.reserved_gid,
    };
    if (!ext2_parse_mount_options(data, options))
        return -EINVAL;

    bool was_writing = !super.is_read_only();
    bool writing = !(flags & MS_RDONLY);
    // The same conditions make ext2_prepare_mount force read-only mode. Here they refuse the
    // change while nothing of the mount has been altered yet.
    if (writing && !was_writing &&
        (info.disk->revision > ext2_revision::dynamic || !fits_device(super) ||
         !ext2_knows_features(super, *info.disk, true)))
        return -EROFS;

    // Stored before ext2_prepare_mount runs, which reads the debug and check bits from here.
    info.options = options;
    if (writing == was_writing)
        return 0;
    if (!writing) {
        stop_writing(super);
        return 0;
    }
    // Has to be saved before ext2_prepare_mount clears the valid bit on the disk, or the disk
    // could never get it back. The read-only flag must go first as well, since that function
    // returns early when it is set.
    info.mount_state = info.disk->state;
    super.flags &= ~MS_RDONLY;
    ext2_prepare_mount(super);

    // Its checks may have found damage, and taken the writing away again.
    flags |= super.flags & MS_RDONLY;
    return 0;
}

// The state is put back before the buffers go, because ext2_release_buffers drops the superblock's
// buffer and sets `disk` to null. A read-only mount leaves the disk's state alone.
void ext2_release_super(superblock& super)
{
    ext2_mount_info& info = ext2_info(super);
    if (!super.is_read_only()) {
        info.disk->state = info.mount_state;
        ext2_mark_dirty(*info.super_buffer);
    }
    ext2_release_buffers(info);
}

// The blocks that no file can ever have.
u32 overhead_blocks(const ext2_mount_info& info)
{
    constexpr u32 bitmaps = 2;
    // With a first data block of 1, one descriptor block, 214 table blocks and two groups that
    // both have a copy, this comes to 1 + 2 * (2 + 2 + 214) = 437.
    u32 blocks = info.disk->first_data_block;
    for (u32 group = 0; group < info.group_count; ++group) {
        // A copy is one superblock and all the descriptor blocks. Groups without one still have
        // their bitmaps and inode table.
        if (ext2_group_has_copy(info, group))
            blocks += 1 + info.descriptor_blocks;
        blocks += bitmaps + info.inode_table_blocks;
    }
    return blocks;
}

int ext2_fs_statfs(superblock& super, user_ptr<fs_statistics> buffer, size_t size)
{
    const ext2_mount_info& info = ext2_info(super);
    const ext2_disk_super& disk = *info.disk;
    u32 overhead = info.options.has(ext2_option::no_overhead) ? 0 : overhead_blocks(info);

    // Cleared first, so that fields not set below reach the user as zeros and not as old stack
    // contents.
    fs_statistics figures = {};
    figures.type = EXT2_MAGIC;
    figures.block_size = super.block_size;
    // A last group too small for its own tables has more overhead than blocks.
    figures.blocks = disk.block_count - std::min(disk.block_count, overhead);
    figures.free_blocks = disk.free_blocks;
    // Stops at zero when the reserve is larger than what is free: 100 free with 120 reserved gives
    // 0, where a plain unsigned subtraction would wrap.
    figures.available_blocks = disk.free_blocks - std::min(disk.free_blocks, disk.reserved_blocks);
    figures.files = disk.inode_count;
    figures.free_files = disk.free_inodes;
    figures.name_length = EXT2_MAX_NAME;
    // A caller with a smaller structure gets just the front part that fits.
    return user_copy_out(buffer, &figures, std::min(size, sizeof(figures))) ? -EFAULT : 0;
}

// Clears the caller's pointer as well, so a second release of the same slot does nothing.
void release(buffer_head*& buffer)
{
    if (buffer)
        drop_reference(*std::exchange(buffer, nullptr));
}

} // namespace

// The caller must have saved the disk's state before this, since the valid bit is cleared here.
// Both tests that force read-only mode come before the first change to the superblock.
void ext2_prepare_mount(superblock& super)
{
    ext2_mount_info& info = ext2_info(super);
    ext2_disk_super& disk = *info.disk;
    if (disk.revision > ext2_revision::dynamic) {
        printk("EXT2-fs warning: revision level too high, forcing read/only mode\n");
        super.flags |= MS_RDONLY;
    }
    if (!fits_device(super)) {
        printk("EXT2-fs warning: %u blocks do not fit on the device, forcing read/only mode\n",
               disk.block_count);
        super.flags |= MS_RDONLY;
    }
    if (super.is_read_only())
        return;

    // Asked before the state, limit and count change below; afterwards every mount would look
    // unchecked.
    if (const char* reason = reason_for_check(disk))
        printk("EXT2-fs warning: %s, running e2fsck is recommended\n", reason);
    disk.state &= ~ext2_state::valid;
    if (disk.max_mount_count == 0)
        disk.max_mount_count = DEFAULT_MAX_MOUNT_COUNT;
    ++disk.mount_count;
    disk.mount_time = current_second();
    ext2_mark_super_dirty(super);

    if (info.options.has(ext2_option::debug)) {
        // The block size appears twice, for `bs` and `fs`. Options of 0x01 and 0x08 together print
        // as "mo=0009".
        printk("[EXT II FS %s, %s, bs=%u, fs=%u, gc=%u, bpg=%u, ipg=%u, mo=%04x]\n", DRIVER_VERSION,
               DRIVER_DATE, super.block_size, super.block_size, info.group_count,
               info.blocks_per_group, info.inodes_per_group, info.options.bits);
    }
    // Either of the two check bits is enough.
    if (info.options.has(ext2_option::check)) {
        ext2_check_blocks_bitmap(super);
        ext2_check_inodes_bitmap(super);
    }
}

void ext2_release_buffers(ext2_mount_info& info)
{
    // The array may be null, and so may its entries, when a mount stopped halfway. It is freed
    // only after the loop, which still reads the buffers from it.
    if (buffer_head** buffers = std::exchange(info.descriptor_buffers, nullptr)) {
        for (buffer_head*& buffer : std::span{buffers, info.descriptor_blocks})
            release(buffer);
        kfree(buffers);
    }
    for (ext2_bitmap_cache* cache : {&info.inode_bitmaps, &info.block_bitmaps}) {
        for (ext2_bitmap_cache::slot& slot : cache->slots)
            release(slot.buffer);
    }
    release(info.super_buffer);
    // It pointed into the buffer just released.
    info.disk = nullptr;
}

constinit const superblock_operations ext2_super_operations = {
    .read_inode = ext2_read_inode,
    .write_inode = [](inode& node) { ext2_store_inode(node); },
    .put_inode = ext2_discard_prealloc,
    .delete_inode = ext2_remove_inode,
    .put_super = ext2_release_super,
    .write_super = ext2_sync_super,
    .statfs = ext2_fs_statfs,
    .remount = ext2_remount_fs,
};
