// Loading the root file system into a RAM disk at boot, from the carried image or from floppies.
//
// The image goes to the disk as any writer's data would, through the disk's device file, the buffer
// cache and the request layer. A load that fails leaves the root device as it was.

#include "core/boot.h"
#include "core/printk.h"
#include "cpu_board/user_access.h"
#include "filesystems/block_ramdisk.h"
#include "image_file.h"
#include "lib/string.h"
#include "major_rules.h"
#include "memory/slab.h"
#include "ramdisk.h"
#include "terminals/setup.h"
#include "vfs/buffer.h"
#include "vfs/mount.h"

#include <algorithm>
#include <bit>

BOOT_CODE image_file::image_file(dev_t device, u32 mode)
{
    node_.special_device = device;
    entry_.inode = ref<inode>::adopt(&node_);
    file_.dentry = ref<dentry>::adopt(&entry_);
    file_.mode = mode;
}

// The three records belong to no cache, which must not be handed them.
BOOT_CODE image_file::~image_file()
{
    static_cast<void>(file_.dentry.release());
    static_cast<void>(entry_.inode.release());
}

BOOT_CODE bool image_file::open()
{
    file_.position = 0;
    is_open_ = blkdev_open(node_, file_) == 0;
    return is_open_ && (file_.mode & file_mode::write ? file_.operations->write != nullptr
                                                      : file_.operations->read != nullptr);
}

BOOT_CODE void image_file::close()
{
    if (std::exchange(is_open_, false) && file_.operations->release)
        file_.operations->release(node_, &file_);
}

BOOT_CODE void image_file::seek_to_block(u32 block)
{
    s64 position = s64{block} * KB;
    if (file_.operations->seek)
        file_.operations->seek(file_, position, SEEK_SET);
    file_.position = position;
}

BOOT_CODE size_t image_file::read(std::span<u8> bytes)
{
    kernel_segment_guard kernel_buffers;
    long count = file_.operations->read(file_, as_user_ptr(bytes.data()).as<char>(), bytes.size(),
                                        file_.position);
    return std::max(count, 0L);
}

BOOT_CODE size_t image_file::write(std::span<const u8> bytes)
{
    kernel_segment_guard kernel_buffers;
    long count = file_.operations->write(file_, as_user_ptr(bytes.data()).as<const char>(),
                                         bytes.size(), file_.position);
    return std::max(count, 0L);
}

BOOT_CODE int image_file::sync()
{
    return file_.operations->fsync ? file_.operations->fsync(file_, entry_) : 0;
}

namespace {

// What an image is known by: the start of its first block, or of its second.
union image_header {
    u8 bytes[SECTOR_SIZE];

    struct {
        char magic[8];
        u32 big_endian_size;
    } romfs;

    struct {
        u16 inodes, zones;
        u16 unused[3];
        u16 zone_shift;
        u32 largest_file;
        u16 magic;
    } zoned;

    struct {
        u32 inodes, blocks;
        u32 unused[4];
        u32 block_shift;
        u32 more_unused[7];
        u16 magic;
    } ext2;
};

constexpr char ROMFS_MAGIC[] = "-rom1fs-";
constexpr u16 ZONED_MAGIC = 0x137f;
constexpr u16 ZONED_LONG_NAMES_MAGIC = 0x138f;
constexpr u16 EXT2_MAGIC = 0xef53;

// What a short read leaves in a header.
constexpr u8 UNREAD_BYTE = 0xe5;

constexpr u32 BLOCKS_PER_SPINNER_STEP = 16;

struct image_kind {
    enum { unknown, compressed, plain } form = unknown;
    u32 blocks = 0; // of a plain one, in KB
};

// A size that overflows is too big for any disk.
BOOT_CODE image_kind plain_image(const char* name, int start_block, u32 units, u32 shift)
{
    printk("<5>RAMDISK: %s filesystem found at block %d\n", name, start_block);
    u64 blocks = u64{units} << std::min<u32>(shift, 32);
    return {image_kind::plain, static_cast<u32>(std::min<u64>(blocks, INT32_MAX))};
}

BOOT_CODE image_kind detect_image_kind(image_file& source, int start_block)
{
    // A short read leaves the rest as it was, which must not pass for a magic number.
    image_header header;
    auto read_block = [&](u32 block) {
        memset(&header, UNREAD_BYTE, sizeof header);
        source.seek_to_block(block);
        source.read(header.bytes);
    };

    read_block(start_block);
    if (has_gzip_magic(header.bytes[0], header.bytes[1])) {
        printk("<5>RAMDISK: Compressed image found at block %d\n", start_block);
        return {image_kind::compressed};
    }
    if (memcmp(header.romfs.magic, ROMFS_MAGIC, sizeof header.romfs.magic) == 0)
        return plain_image("romfs", start_block,
                           divide_up(std::byteswap(header.romfs.big_endian_size), KB), 0);

    read_block(start_block + 1U);
    if (header.zoned.magic == ZONED_MAGIC || header.zoned.magic == ZONED_LONG_NAMES_MAGIC)
        return plain_image("Minix", start_block, header.zoned.zones, header.zoned.zone_shift);
    if (header.ext2.magic == EXT2_MAGIC)
        return plain_image("ext2", start_block, header.ext2.blocks, header.ext2.block_shift);

    printk("<5>RAMDISK: Couldn't find valid RAM disk image starting at %d.\n", start_block);
    return {};
}

// How many blocks one medium of the source holds, or 0.
BOOT_CODE u32 medium_capacity(dev_t source, u32 image_blocks)
{
    if (source == make_device(RAMDISK_MAJOR, INITRD_MINOR))
        return image_blocks;
    const int* kilobytes = minor_entry(blk_size, source);
    return kilobytes ? static_cast<u16>(*kilobytes) : 0;
}

BOOT_CODE bool change_medium(image_file& source, u32 finished)
{
    printk("done disk #%d.\n", finished);
    invalidate_buffers(source.device());
    source.close();
    printk("Please insert disk #%d and press ENTER\n", finished + 1);
    wait_for_console_key();
    if (!source.open()) {
        printk("Error opening disk.\n");
        return false;
    }
    printk("Loading disk #%d... ", finished + 1);
    return true;
}

BOOT_CODE bool copy_plain_image(image_file& source, image_file& output, u32 blocks)
{
    if (blocks > ramdisk_length() / KB) {
        printk("RAMDISK: image too big! (%d/%ld blocks)\n", blocks, ramdisk_length() / KB);
        return false;
    }
    owned<u8> buffer = make_owned_array<u8>(ALLOC_KERNEL, KB);
    if (!buffer) {
        printk("<3>RAMDISK: could not allocate buffer\n");
        return false;
    }
    u32 capacity = medium_capacity(source.device(), blocks);
    if (capacity == 0 || blocks == 0) {
        printk("<3>RAMDISK: could not determine device size\n");
        return false;
    }

    printk("<5>RAMDISK: Loading %d blocks [%d disk%s] into ram disk... ", blocks,
           divide_up(blocks, capacity), capacity < blocks ? "s" : "");
    std::span bytes{buffer.get(), KB};
    unsigned spinner = 0;
    for (u32 block = 0; block < blocks; ++block) {
        if (block > 0 && block % capacity == 0) {
            if (!change_medium(source, block / capacity))
                return false;
            spinner = 0;
        }
        if (source.read(bytes) != KB || output.write(bytes) != KB) {
            printk("failed at block %d.\n", block);
            return false;
        }
        if (block % BLOCKS_PER_SPINNER_STEP == 0)
            printk("%c\b", "|/-\\"[spinner++ % 4]);
    }
    printk("done.\n");
    return true;
}

// What the writes left in the buffer cache is written back, and its memory given back: the disk
// has its own copy, from which the root is read as it is needed.
BOOT_CODE bool write_back(image_file& output)
{
    if (output.sync() != 0) {
        printk("<3>RAMDISK: the image could not be written\n");
        return false;
    }
    release_buffers(output.device());
    return true;
}

BOOT_CODE bool load(image_file& source, image_file& output, int start_block)
{
    image_kind kind = detect_image_kind(source, start_block);
    if (kind.form == image_kind::unknown)
        return false;
    source.seek_to_block(start_block);
    bool copied = kind.form == image_kind::compressed
                      ? gunzip_into_ramdisk(source, output)
                      : copy_plain_image(source, output, kind.blocks);
    return copied && write_back(output);
}

BOOT_CODE void load_image_into_ramdisk(dev_t device, int start_block, unsigned unit)
{
    dev_t disk = make_device(RAMDISK_MAJOR, unit);
    owned<image_file> source = make_owned<image_file>(ALLOC_KERNEL, device, file_mode::read);
    owned<image_file> output =
        make_owned<image_file>(ALLOC_KERNEL, disk, file_mode::read | file_mode::write);
    if (!source || !output)
        return;

    bool loaded = source->open() && output->open() && load(*source, *output, start_block);
    if (loaded) {
        invalidate_buffers(device);
        ROOT_DEV = disk;
    }
    source->close();
}

} // namespace

BOOT_CODE void load_initrd_image()
{
    load_image_into_ramdisk(make_device(RAMDISK_MAJOR, INITRD_MINOR), ramdisk_options.start_block,
                            0);
}

BOOT_CODE void load_floppy_image(unsigned unit)
{
    if (!ramdisk_options.load_floppy ||
        (major_of(ROOT_DEV) != FLOPPY_MAJOR && major_of(real_root_dev) != FLOPPY_MAJOR))
        return;
    if (ramdisk_options.prompt) {
        printk("<5>VFS: Insert root floppy disk to be loaded into RAM disk and press ENTER\n");
        wait_for_console_key();
    }
    load_image_into_ramdisk(ROOT_DEV, ramdisk_options.start_block, unit);
}
