// Mounting: finding the superblock, and refusing one whose numbers the rest could not rely on.

#include "vfs/mount.h"
#include "core/printk.h"
#include "filesystems/ext2.h"
#include "memory/slab.h"
#include "vfs/devices.h"
#include "volume.h"

#include <limits>

namespace {

// 0 when it does not fit.
u32 size_from_shift(u32 shift)
{
    // Shifting a u32 by 32 or more is undefined, hence the test. From a shift of 22 on, the single
    // bit of 1024 drops out at the top, which gives 0 as well.
    return shift < std::numeric_limits<u32>::digits ? EXT2_MIN_BLOCK_SIZE << shift : 0;
}

// Returns false so that a check can report and fail in one statement. refuse does the same, but
// prints even when the mount is silent.
bool not_ext2(const superblock& super, bool silent)
{
    if (!silent)
        printk("VFS: Can't find an ext2 filesystem on dev %s.\n", bdevname(super.device));
    return false;
}

bool refuse(const char* reason)
{
    printk("EXT2-fs: %s\n", reason);
    return false;
}

// Switches the device to blocks of `block_size`, and reads the one that holds the superblock.
bool read_super_block(superblock& super, u32 block_size)
{
    ext2_mount_info& info = ext2_info(super);
    // Buffers held from an earlier read have the old block size, so they go before the device is
    // switched.
    ext2_release_buffers(info);
    set_blocksize(super.device, block_size);

    u32 location = info.options.super_location;
    u32 per_block = block_size / KB;
    // The location counts in KB. A location of 1 is block 1, offset 0 with blocks of 1024 bytes,
    // and block 0, offset 1024 with blocks of 4096.
    info.super_buffer = bread(super.device, location / per_block, block_size).release();
    if (!info.super_buffer)
        return false;
    info.disk = info.super_buffer->as<ext2_disk_super>(location % per_block * KB);
    super.block_size = block_size;
    super.block_size_bits = std::countr_zero(block_size);
    return true;
}

// Only the superblock can tell the block size, so it may have to be read twice.
bool find_super_block(superblock& super, bool silent)
{
    ext2_mount_info& info = ext2_info(super);
    u32 hardware_size = get_hardblocksize(super.device);
    // The first try uses the smallest block size that both ext2 and the device can take.
    if (!read_super_block(super, std::max(hardware_size, EXT2_MIN_BLOCK_SIZE)))
        return refuse("unable to read superblock");
    if (info.disk->magic != EXT2_MAGIC)
        return not_ext2(super, silent);
    if (!ext2_knows_features(super, *info.disk, !super.is_read_only()))
        return false;

    u32 block_size = size_from_shift(info.disk->block_size_shift);
    // The first read will do for blocks of 1024 bytes. A size out of range also passes here, but
    // check_sizes compares it with the size in use and refuses it, as it does 1024-byte blocks on
    // a device that had to be read in larger ones.
    if (block_size <= EXT2_MIN_BLOCK_SIZE || block_size > EXT2_MAX_BLOCK_SIZE)
        return true;
    if (hardware_size > block_size)
        return refuse("blocksize too small for device.");
    if (!read_super_block(super, block_size))
        return refuse("Couldn't read superblock on 2nd try.");
    // The second read has replaced info.disk, so its magic is checked anew.
    return info.disk->magic == EXT2_MAGIC || refuse("Magic mismatch, very weird !");
}

bool check_sizes(const superblock& super, const ext2_disk_super& disk, bool silent)
{
    // The fixed revision has no field for the inode size, so there is nothing to compare.
    if (disk.revision != ext2_revision::fixed && disk.inode_size != sizeof(ext2_disk_inode)) {
        printk("EXT2-fs: unsupported inode size: %d\n", disk.inode_size);
        return false;
    }
    u32 fragment_size = size_from_shift(disk.fragment_size_shift);
    if (fragment_size == 0)
        return not_ext2(super, silent);
    if (size_from_shift(disk.block_size_shift) != super.block_size) {
        if (!silent)
            printk("VFS: Unsupported blocksize on dev %s.\n", bdevname(super.device));
        return false;
    }
    if (fragment_size != super.block_size) {
        printk("EXT2-fs: fragsize %u != blocksize %u (not supported yet)\n", fragment_size,
               super.block_size);
        return false;
    }
    return true;
}

bool check_counts(const superblock& super, const ext2_disk_super& disk)
{
    auto fits_a_bitmap = [&](const char* what, u32 count) {
        // A bitmap fills one block and has a bit for each item: 1024 bytes have room for 8192.
        bool fits = count <= super.block_size * BITS_PER_BYTE;
        if (!fits)
            printk("EXT2-fs: #%s per group too big: %u\n", what, count);
        return fits;
    };
    if (!fits_a_bitmap("blocks", disk.blocks_per_group) ||
        !fits_a_bitmap("fragments", disk.fragments_per_group) ||
        !fits_a_bitmap("inodes", disk.inodes_per_group))
        return false;
    // Both become divisors, the first in record_geometry and the second in find_in_table.
    if (disk.blocks_per_group == 0 || disk.inodes_per_group == 0)
        return refuse("no blocks or no inodes per group");
    // Otherwise the subtraction in record_geometry would wrap around or leave no groups at all.
    return disk.block_count > disk.first_data_block || refuse("no data blocks");
}

void record_geometry(superblock& super)
{
    ext2_mount_info& info = ext2_info(super);
    const ext2_disk_super& disk = *info.disk;
    u32 descriptors_per_block = super.block_size / sizeof(ext2_group_record);

    super.magic = disk.magic;
    info.blocks_per_group = disk.blocks_per_group;
    info.inodes_per_group = disk.inodes_per_group;
    info.inode_table_blocks =
        divide_up(disk.inodes_per_group, super.block_size / sizeof(ext2_disk_inode));
    // Rounded up to count a shorter last group: 20000 blocks with the first data block at 1 leave
    // 19999, which in groups of 8192 make 3.
    info.group_count = divide_up(disk.block_count - disk.first_data_block, disk.blocks_per_group);
    info.descriptor_blocks = divide_up(info.group_count, descriptors_per_block);
    // 32 descriptors in a block give a shift of 5. In the same way, 256 addresses in a block of
    // 1024 bytes give an address_shift of 8.
    info.descriptor_shift = std::countr_zero(descriptors_per_block);
    info.address_shift = std::countr_zero(super.block_size / sizeof(u32));
    info.first_ordinary_inode = disk.revision == ext2_revision::fixed
                                    ? ext2_inode_number::first_ordinary
                                    : disk.first_ordinary_inode;
    info.compatible_features = disk.compatible_features;
    info.incompatible_features = disk.incompatible_features;
    info.read_only_compatible_features = disk.read_only_compatible_features;
    info.mount_state = disk.state;
    // A value of 0 from the options gives way to the superblock's own.
    if (info.options.reserved_uid == 0)
        info.options.reserved_uid = disk.reserved_uid;
    if (info.options.reserved_gid == 0)
        info.options.reserved_gid = disk.reserved_gid;
}

// The array and its buffers belong to info as soon as they are stored, so a failure simply returns
// and leaves the release to ext2_mount_super.
bool read_descriptors(superblock& super)
{
    ext2_mount_info& info = ext2_info(super);
    info.descriptor_buffers =
        make_owned_array<buffer_head*>(ALLOC_KERNEL, info.descriptor_blocks).release();
    if (!info.descriptor_buffers)
        return refuse("not enough memory");

    std::span buffers{info.descriptor_buffers, info.descriptor_blocks};
    // A failure halfway must leave null, and not stray pointers, in the entries that were not
    // reached.
    std::fill(buffers.begin(), buffers.end(), nullptr);

    // Each is checked at once, since a damaged count can ask for more of them than memory holds.
    u32 first = info.super_buffer->block + 1;
    for (u32 index = 0; index < buffers.size(); ++index) {
        buffers[index] = bread(super.device, first + index, super.block_size).release();
        if (!buffers[index])
            return refuse("unable to read group descriptors");
        if (!ext2_check_descriptors(super, index))
            return refuse("group descriptors corrupted !");
    }
    return true;
}

// Each step relies on the one before: the sizes and counts are checked before record_geometry
// divides by them, and read_descriptors needs the number of descriptor blocks from there. The lock
// ends with this routine, so read_root runs without it.
bool read_layout(superblock& super, bool silent)
{
    superblock_guard locked{super};
    if (!find_super_block(super, silent))
        return false;
    const ext2_disk_super& disk = *ext2_info(super).disk;
    if (!check_sizes(super, disk, silent) || !check_counts(super, disk))
        return false;
    record_geometry(super);
    return read_descriptors(super);
}

bool read_root(superblock& super)
{
    // iget reads the root through these operations, so they must be in place first.
    super.operations = &ext2_super_operations;
    if (ref<inode> root = iget(super, ext2_inode_number::root); root && root->is_directory())
        super.root = d_alloc_root(std::move(root));
    if (super.root)
        return true;

    // The next mount to use this record must not find it in the cache.
    invalidate_inodes(super);
    return refuse("get root inode failed");
}

superblock* ext2_mount_super(superblock& super, char* data, bool silent)
{
    ext2_mount_info& info = ext2_info(super);
    info = {};
    // The options come first because they say where the superblock lies. The chain stops at the
    // first step that fails, and the lines below then undo what was set up.
    if (ext2_parse_mount_options(data, info.options) && read_layout(super, silent) &&
        read_root(super)) {
        ext2_prepare_mount(super);
        return &super;
    }

    ext2_release_buffers(info);
    super.operations = nullptr;
    super.dirty = false;
    super.device = NO_DEVICE;
    return nullptr;
}

constinit fs_type ext2_type = {
    .name = "ext2",
    .flags = FS_REQUIRES_DEVICE,
    .superblock_reader = ext2_mount_super,
};

} // namespace

// An unknown incompatible feature rules out every mount, an unknown read-only compatible one just
// a writable mount. The fixed revision has no feature fields and passes at once.
bool ext2_knows_features(const superblock& super, const ext2_disk_super& disk, bool writing)
{
    if (disk.revision == ext2_revision::fixed)
        return true;
    bool readable = !(disk.incompatible_features & ~ext2_incompatible::known);
    bool writable = !(disk.read_only_compatible_features & ~ext2_read_only_compatible::known);
    if (readable && (writable || !writing))
        return true;
    printk("EXT2-fs: %s: couldn't mount%s because of unsupported optional features.\n",
           bdevname(super.device), readable ? " RDWR" : "");
    return false;
}

BOOT_CODE int register_ext2_fs()
{
    return register_filesystem(&ext2_type);
}
