// Mounting, remounting and unmounting, and the mount of the root at boot.
//
// A mount holds a reference on the directory that it covers, and its superblock holds one on its
// root. Every other entry of a file system holds its parent, so once the unused ones are pruned, a
// root with one reference proves that nothing is in use.

#include "vfs/mount.h"

#include "core/printk.h"
#include "cpu_board/user_access.h"
#include "filesystems/block.h"
#include "internal.h"
#include "mounting.h"
#include "vfs/buffer_flush.h"
#include "vfs/devices.h"
#include "vfs/fs_context.h"
#include "vfs/path.h"
#include "vfs/syscalls.h"

#include <algorithm>

dev_t ROOT_DEV;
u32 root_mount_flags = MS_RDONLY;

namespace {

constexpr u32 USER_FLAGS = ~(MS_MAGIC_MASK | MS_REMOUNT | MS_MOVES_DENTRIES);
constexpr u32 REMOUNTABLE_FLAGS = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_SYNCHRONOUS |
                                  MS_MANDLOCK | MS_NOATIME | MS_NODIRATIME;

// One mount or unmount at a time.
constinit counting_sem mount_sem;

struct mount_request {
    user_path device_name;
    user_path directory_name;
    const char* type_name;
    u32 flags;
    user_ptr<const char> data;
};

// The data may be text or a record of any size, so all that could belong to it is taken: up to the
// end of its area. The page ends in a zero whatever it holds, and is empty for a null address.
error_or<owned_page> copy_mount_options(user_ptr<const char> data)
{
    if (!data)
        return owned_page{};

    vm_area_struct* area = find_vma(current->mm, data.address());
    if (!area || area->start > data.address() || !area->has(AREA_READ))
        return -EFAULT;
    // User memory cannot be read up to its very end, and its last word is never text.
    address_t end = std::min<address_t>(area->end, USER_SPACE_END - 1);
    size_t size = std::min<size_t>(end - data.address(), PAGE_SIZE - 1);

    owned_page page = owned_page::allocate_zeroed();
    if (!page)
        return -ENOMEM;
    if (user_copy_in(page.text(), data, size))
        return -EFAULT;
    return page;
}

u32 device_mode(u32 mount_flags)
{
    return mount_flags & MS_RDONLY ? file_mode::read : file_mode::read | file_mode::write;
}

bool is_idle_root(const dentry& root)
{
    return root.d_count == 1;
}

bool fs_may_mount(const superblock& super)
{
    return super.root && is_idle_root(*super.root) && super.root == super.root->covers;
}

int check_mount_point(const dentry& directory)
{
    if (!directory.inode->is_directory())
        return -ENOTDIR;
    if (directory.covers != &directory)
        return -EBUSY;
    if (directory.mounts != &directory) {
        printk("VFS: mount - already mounted\n");
        return -EBUSY;
    }
    return 0;
}

void attach_mount_point(ref<dentry> directory, dentry& root)
{
    directory->mounts = &root;
    root.covers = directory.release();
}

int detach_root_dentry(superblock& super)
{
    if (!is_idle_root(*super.root) || super.root->inode->state != 0)
        return -EBUSY;

    ref<dentry> root = std::move(super.root);
    dentry* directory = std::exchange(root->covers, root.get());
    if (root != directory) {
        directory->mounts = directory;
        dput(*directory);
    }
    return 0;
}

int mount_device_on_dir(dev_t device, const mount_request& request)
{
    error_or<owned_page> data = copy_mount_options(request.data);
    if (!data)
        return data.error();
    if (!(request.flags & MS_RDONLY) && is_read_only(device))
        return -EACCES;

    found_dentry directory = namei(request.directory_name);
    if (!directory)
        return directory.error();
    owned<vfsmnt> record = make_vfsmnt(request.device_name, request.directory_name);
    if (!record)
        return -ENOMEM;

    semaphore_guard alone{mount_sem};
    if (int error = check_mount_point(*directory))
        return error;

    superblock* super =
        read_device_super(device, request.type_name, request.flags, data.value().text(), false);
    if (!super)
        return -EINVAL;
    if (!fs_may_mount(*super))
        return -EBUSY;

    add_vfsmnt(std::move(record), *super);
    attach_mount_point(directory.take(), *super->root);
    return 0;
}

int mount_without_device(const mount_request& request)
{
    dev_t device = get_unnamed_dev();
    if (device == NO_DEVICE)
        return -EMFILE;

    int error = mount_device_on_dir(device, request);
    if (error)
        put_unnamed_dev(device);
    return error;
}

// The driver stays open for as long as the device is mounted.
int mount_block_device(const mount_request& request)
{
    found_dentry found = namei(request.device_name);
    if (!found)
        return found.error();

    inode& node = *found->inode;
    if (!node.is_block_device())
        return -ENOTBLK;
    if (node.has_mount_flag(MS_NODEV))
        return -EACCES;
    if (major_of(node.special_device) >= MAJOR_COUNT)
        return -ENXIO;

    const open_file_operations* driver = get_blkfops(major_of(node.special_device));
    if (!driver)
        return -ENOTBLK;

    open_file file = {.dentry = found.take(), .mode = device_mode(request.flags)};
    if (int error = driver->open ? driver->open(node, file) : 0)
        return error;

    int error = mount_device_on_dir(node.special_device, request);
    if (error && driver->release)
        driver->release(node, nullptr);
    return error;
}

void write_back(superblock& super)
{
    shrink_dcache_sb(super);
    fsync_dev(super.device);
}

int remount_super(superblock& super, u32 flags, char* data)
{
    if (flags & MS_RDONLY) {
        if (!super.is_read_only() && !may_remount_read_only(super))
            return -EBUSY;
    } else if (is_read_only(super.device)) {
        return -EACCES;
    }

    if (auto remount = super.operation(&superblock_operations::remount))
        if (int error = remount(super, flags, data))
            return error;

    super.flags = (super.flags & ~REMOUNTABLE_FLAGS) | (flags & REMOUNTABLE_FLAGS);
    if (vfsmnt* mount = lookup_vfsmnt(super.device))
        mount->flags = super.flags;

    // Tasks may have written while this slept, and so has the remount operation.
    fsync_dev(super.device);
    drop_clean_inodes(super);
    return 0;
}

int remount_dir(user_path path, u32 flags, user_ptr<const char> user_data)
{
    error_or<owned_page> data = copy_mount_options(user_data);
    if (!data)
        return data.error();
    found_dentry found = namei(path);
    if (!found)
        return found.error();

    superblock* super = found->inode->superblock;
    if (!super)
        return -ENODEV;
    if (super->root != found.value())
        return -EINVAL;

    write_back(*super);
    return remount_super(*super, flags, data.value().text());
}

// The root cannot go, so it is made read-only instead.
int unmount_device(dev_t device, u32 flags)
{
    superblock* super = get_super(device);
    if (!super || !super->root)
        return -ENOENT;

    if (flags & UMOUNT_FORCE)
        if (auto begin = super->operation(&superblock_operations::umount_begin))
            begin(*super);

    write_back(*super);
    if (device == ROOT_DEV)
        return super->is_read_only() ? 0 : remount_super(*super, MS_RDONLY, nullptr);

    // Such data would go with its file's pages.
    if (has_deferred_writes(device))
        return -EBUSY;
    if (int error = detach_root_dentry(*super))
        return error;

    // First, so that nobody lists the options of a file system that is being taken apart.
    remove_vfsmnt(device);

    // Its last user may have written and left while the first write-back slept.
    fsync_dev(device);
    release_super(*super);
    return 0;
}

// A driver learns from an inode which device is meant.
ref<inode> scratch_inode_for(dev_t device)
{
    ref<inode> node = get_empty_inode();
    if (node)
        node->special_device = device;
    return node;
}

int umount_dev(dev_t device, u32 flags)
{
    ref<inode> node = scratch_inode_for(device);
    if (!node)
        return -ENOMEM;
    if (major_of(device) >= MAJOR_COUNT)
        return -ENXIO;

    fsync_dev(device);
    semaphore_guard alone{mount_sem};
    if (int error = unmount_device(device, flags))
        return error;

    fsync_dev(device);
    if (device != ROOT_DEV) {
        blkdev_release(*node);
        put_unnamed_dev(device);
    }
    return 0;
}

// The device that a block-device node or the root of a mount stands for, or an error. The name is
// not kept, since that would make the file system busy.
int device_named_by(user_path name)
{
    found_dentry found = namei(name);
    if (!found)
        return found.error();

    const inode& node = *found->inode;
    if (node.is_block_device())
        return node.has_mount_flag(MS_NODEV) ? -EACCES : node.special_device;

    const superblock* super = node.superblock;
    return super && super->root && super->root->inode == &node ? super->device : -EINVAL;
}

BOOT_CODE bool open_root_device()
{
    ref<inode> node = scratch_inode_for(ROOT_DEV);
    if (!node)
        return false;

    auto open = [&] {
        open_file file = {.mode = device_mode(root_mount_flags)};
        return blkdev_open(*node, file);
    };
    int error = open();
    if (error == -EROFS) {
        root_mount_flags |= MS_RDONLY;
        error = open();
    }
    return error == 0;
}

BOOT_CODE superblock* read_root_super()
{
    if (!open_root_device()) {
        printk("VFS: Cannot open root device %s\n", kdevname(ROOT_DEV));
        return nullptr;
    }

    for (fs_type& type : file_system_types)
        if (type.flags & FS_REQUIRES_DEVICE)
            if (auto* super =
                    read_device_super(ROOT_DEV, type.name, root_mount_flags, nullptr, true))
                return super;
    return nullptr;
}

} // namespace

long sys_mount(user_path device, user_path directory, user_ptr<const char> type, u32 flags,
               user_ptr<const char> data)
{
    if (!capable(capability::sys_admin))
        return -EPERM;

    if ((flags & MS_MAGIC_MASK) != MS_MAGIC) {
        flags = 0;
        data = nullptr;
    }
    if (flags & MS_REMOUNT)
        return remount_dir(directory, flags & USER_FLAGS, data);

    error_or<owned_page> type_name = copy_mount_options(type);
    if (!type_name)
        return type_name.error();
    const fs_type* found = get_fs_type(type_name.value().text());
    if (!found)
        return -ENODEV;

    // By the caller's name for it, which outlasts a module that is unloaded while this sleeps.
    mount_request request = {.device_name = device,
                             .directory_name = directory,
                             .type_name = type_name.value().text(),
                             .flags = flags & USER_FLAGS,
                             .data = data};
    return found->flags & FS_REQUIRES_DEVICE ? mount_block_device(request)
                                             : mount_without_device(request);
}

long sys_umount_flags(user_path name, u32 flags)
{
    if (!capable(capability::sys_admin))
        return -EPERM;

    int device = device_named_by(name);
    return device < 0 ? device : umount_dev(static_cast<dev_t>(device), flags);
}

long sys_umount(user_path name)
{
    return sys_umount_flags(name, 0);
}

BOOT_CODE void mount_root_at_boot()
{
    superblock* super = read_root_super();
    if (!super)
        panic("VFS: Unable to mount root fs on %s", kdevname(ROOT_DEV));

    current->fs_context->root = ref{super->root};
    current->fs_context->current_directory = ref{super->root};
    printk("VFS: Mounted root (%s filesystem)%s.\n", super->type->name,
           super->is_read_only() ? " readonly" : "");

    kernel_segment_guard kernel_names;
    owned<vfsmnt> record = make_vfsmnt(as_user_ptr(+"/dev/root"), as_user_ptr(+"/"));
    if (!record)
        panic("VFS: add_vfsmnt failed for root fs");
    add_vfsmnt(std::move(record), *super);
}
