// The life of superblocks, and the questions that are asked of a whole file system.
//
// Records stay on `super_blocks` for ever, so a walk may sleep. But a record may have been given to
// another device by then.

#include "vfs/superblock.h"

#include "core/module.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "cpu_board/user_access.h"
#include "internal.h"
#include "mounting.h"
#include "vfs/devices.h"
#include "vfs/path.h"
#include "vfs/syscalls.h"

constinit list<superblock, &superblock::link> super_blocks;
int nr_super_blocks;
// Limits the records ever allocated, not the file systems mounted at once: released records are
// reused and `nr_super_blocks` never falls.
int max_super_blocks = 256;

namespace {

// By minor, under major 0.
bool unnamed_dev_in_use[UINT8_MAX + 1];

superblock* find_super(dev_t device)
{
    for (superblock& super : super_blocks)
        if (super.device == device)
            return &super;
    return nullptr;
}

// Prefers a record without a device and allocates only if none can be reused. A free record that
// is still locked is reported and passed over, since its lock holder may still be using it.
// Returns null at the limit or when memory runs out.
superblock* get_empty_super()
{
    for (superblock& super : super_blocks) {
        if (super.device)
            continue;
        if (!super.locked)
            return &super;
        printk("VFS: empty superblock %p locked!\n", &super);
    }
    if (nr_super_blocks >= max_super_blocks)
        return nullptr;

    auto* super = kmalloc_new<superblock>(ALLOC_USER);
    if (super) {
        ++nr_super_blocks;
        super_blocks.push_back(*super);
    }
    return super;
}

// Wipes what the record's previous user left behind. The device is set before the reader runs, so
// from then on `get_super` finds the record under that number.
void prepare_for_reader(superblock& super, dev_t device, const fs_type& type, u32 flags)
{
    super.device = device;
    super.type = &type;
    super.flags = flags;
    super.block_size = super.block_size_bits = super.magic = 0;
    super.dirty = false;
    super.operations = nullptr;
    super.fs_part = {};
    sem_init(super.rename_sem, 1);
}

void write_if_dirty(superblock& super)
{
    if (super.dirty)
        if (auto write = super.operation(&superblock_operations::write_super))
            write(super);
}

int report_statistics(const found_dentry& found, user_ptr<fs_statistics> buffer)
{
    if (!found)
        return found.error();

    superblock* super = found->inode->superblock;
    auto statfs = super ? super->operation(&superblock_operations::statfs) : nullptr;
    return statfs ? statfs(*super, buffer, sizeof(fs_statistics)) : -ENODEV;
}

} // namespace

// Returning only means that the lock was seen free. The record may have changed hands during the
// sleep, so callers must check the device again.
void __wait_on_super(superblock& super)
{
    wait_until(super.wait, [&] { return !super.locked; });
}

superblock* get_super(dev_t device)
{
    if (device == NO_DEVICE)
        return nullptr;

    // If the record lost its device while we slept, the search starts afresh, as another record
    // may hold the device by now. It ends with a match or when no record is left for the device.
    while (superblock* super = find_super(device)) {
        wait_on_super(*super);
        if (super->device == device)
            return super;
    }
    return nullptr;
}

superblock* read_device_super(dev_t device, const char* type_name, u32 flags, char* data,
                              bool silent)
{
    if (device == NO_DEVICE)
        return nullptr;

    check_disk_change(device);
    // A device that already has a superblock gets that one back as it is: `type_name`, `flags` and
    // `data` are ignored, and the module's use count is not raised again.
    if (superblock* existing = get_super(device))
        return existing;

    fs_type* type = get_fs_type(type_name);
    if (!type) {
        printk("VFS: on device %s: get_fs_type(%s) failed\n", kdevname(device), type_name);
        return nullptr;
    }

    // The type's code runs from here until the superblock is released.
    module_use_get(type->module);
    superblock* super = get_empty_super();
    if (!super) {
        module_use_put(type->module);
        return nullptr;
    }

    prepare_for_reader(*super, device, *type, flags);
    if (!type->superblock_reader(*super, data, silent)) {
        // Inodes that the reader left in the cache would pass for those of the record's next user.
        invalidate_inodes(*super);
        super->device = NO_DEVICE;
        module_use_put(type->module);
        return nullptr;
    }
    // Set once more, so that the record belongs to this device whatever the reader did to the
    // field.
    super->device = device;
    return super;
}

// Undoes `read_device_super`. The device is cleared while the lock is still held, so a sleeper in
// `get_super` wakes to a record that no longer matches. The module is let go last, after the final
// call into its code.
void release_super(superblock& super)
{
    write_if_dirty(super);

    superblock_guard locked{super};
    if (auto put = super.operation(&superblock_operations::put_super))
        put(super);
    if (invalidate_inodes(super))
        printk("VFS: Busy inodes after unmount. Self-destruct in 5 seconds.  Have a nice day...\n");
    super.device = NO_DEVICE;
    module_use_put(super.type->module);
}

void sync_supers(dev_t device)
{
    for (superblock& super : super_blocks) {
        if (!super.is_selected_by(device) || !super.dirty)
            continue;
        // The wait may sleep, so both conditions are tested again afterwards: the selection here,
        // the dirty flag in `write_if_dirty`.
        wait_on_super(super);
        if (super.is_selected_by(device))
            write_if_dirty(super);
    }
}

dev_t get_unnamed_dev()
{
    // Minor 0 is never handed out, which leaves 1 to 255. The exchange claims the minor and tells
    // whether it was free in one step.
    for (unsigned minor = 1; minor < std::size(unnamed_dev_in_use); ++minor)
        if (!std::exchange(unnamed_dev_in_use[minor], true))
            return make_device(0, minor);
    return NO_DEVICE;
}

void put_unnamed_dev(dev_t device)
{
    // Numbers that did not come from `get_unnamed_dev` are ignored, so a caller may pass a real
    // device too.
    if (device == NO_DEVICE || major_of(device) != 0)
        return;
    if (!std::exchange(unnamed_dev_in_use[minor_of(device)], false))
        printk("VFS: put_unnamed_dev: freeing unused device %s\n", kdevname(device));
}

long sys_fs_statistics(user_path path, user_ptr<fs_statistics> buffer)
{
    return report_statistics(namei(path), buffer);
}

long sys_fd_fs_statistics(unsigned descriptor, user_ptr<fs_statistics> buffer)
{
    return report_statistics(dentry_from_descriptor(descriptor), buffer);
}

long sys_device_fs_statistics(u32 device, user_ptr<device_fs_statistics> buffer)
{
    superblock* super = get_super(static_cast<dev_t>(device));
    if (!super || !super->root)
        return -EINVAL;

    auto statfs = super->operation(&superblock_operations::statfs);
    if (!statfs)
        return -ENOSYS;

    fs_statistics full = {};
    {
        // The reference on the root is held across `statfs`, which may sleep. The segment guard
        // lets `statfs` write to a kernel address through a user pointer; it must end before the
        // result is copied out, so that `buffer` is checked as a user address again.
        ref<dentry> keeps_mounted{super->root};
        kernel_segment_guard kernel_buffer;
        if (int error = statfs(*super, as_user_ptr(&full), sizeof full))
            return error;
    }
    return user_write_value({.free_blocks = full.free_blocks, .free_files = full.free_files},
                            buffer);
}
