// The two tables that lead from a special file's major number to its driver.

#include "vfs/devices.h"

#include "core/module.h"
#include "core/printk.h"
#include "lib/format.h"
#include "lib/string.h"
#include "terminals/tty.h"
#include "vfs/buffer.h"
#include "vfs/file.h"
#include "vfs/pipe.h"

namespace {

// Two tables with a row for each major number, one for character and one for block devices, lead
// from an inode's device number to the operations of the registered driver. Opening a special file
// first runs the default open here, which looks the driver up, may ask for a module, puts the
// driver's operations into the open file and passes the call on to the driver's own open.
// Registration, release, disk change checks and device names use the same tables.
constexpr size_t DEVICE_NAME_SIZE = 48;

class major_table {
public:
    // Major 0 asks for a number to be chosen, which is then the result; a major given by the
    // caller yields 0 on success.
    int add(unsigned major, const char* name, const open_file_operations& operations)
    {
        if (major >= MAJOR_COUNT)
            return -EINVAL;
        unsigned chosen = major ? major : highest_free();
        // No free row shows up as 0, so row 0 is never filled. Registering the same operations
        // again under their major is allowed and replaces the name.
        if (chosen == 0 || (rows_[chosen].operations && rows_[chosen].operations != &operations))
            return -EBUSY;
        // Only the pointers are kept, so the name and the operations must outlive the
        // registration.
        rows_[chosen] = {name, &operations};
        return major ? 0 : static_cast<int>(chosen);
    }

    int remove(unsigned major, const char* name)
    {
        // The call to operations() comes first because it also checks the range before the row is
        // indexed. The name must match, so one driver cannot take out another's row by its number
        // alone.
        if (!operations(major) || strcmp(rows_[major].name, name) != 0)
            return -EINVAL;
        rows_[major] = {};
        return 0;
    }

    const open_file_operations* operations(unsigned major) const
    {
        return major < MAJOR_COUNT ? rows_[major].operations : nullptr;
    }

    // `kind` is "char" or "block", here and below.
    const open_file_operations* lookup(unsigned major, unsigned minor, const char* kind) const
    {
        // Several drivers share each terminal major, so one may be missing though it is registered.
        bool missing = major == TTY_MAJOR || major == TTY_AUXILIARY_MAJOR
                           ? !tty_driver_for_device(make_device(major, minor))
                           : major != 0 && major < MAJOR_COUNT && !operations(major);
        // A block major 8 without a driver asks for "block-major-8".
        if (missing) {
            char module_name[DEVICE_NAME_SIZE];
            bounded_writer{module_name}.print("%s-major-%d", kind, major);
            request_module(module_name);
        }
        // Looked up again, since the module may have registered its driver in the meantime.
        return operations(major);
    }

    // The text lives in the table's own buffer until the next call on the same table. An
    // unregistered block device 8,1 gives "unknown-block(8,1)".
    const char* describe(dev_t device, const char* kind)
    {
        bounded_writer out{description_};
        if (operations(major_of(device)))
            out.append(rows_[major_of(device)].name);
        else
            out.print("unknown-%s", kind);
        out.print("(%d,%d)", major_of(device), minor_of(device));
        return description_;
    }

    // Stops before a line that does not fit, and tells whether all did.
    bool list(const char* heading, bounded_writer& out) const
    {
        bool fits = out.print_whole("%s", heading);
        for (unsigned major = 0; fits && major < MAJOR_COUNT; ++major) {
            if (rows_[major].operations)
                fits = out.print_whole("%3d %s\n", major, rows_[major].name);
        }
        return fits;
    }

private:
    // Searches from the top down and stops at 0 without testing that row, so 0 means that all
    // others are taken.
    unsigned highest_free() const
    {
        unsigned major = MAJOR_COUNT - 1;
        while (major != 0 && rows_[major].operations)
            --major;
        return major;
    }

    // A row is in use exactly when its operations are set.
    struct {
        const char* name;
        const open_file_operations* operations;
    } rows_[MAJOR_COUNT];
    char description_[DEVICE_NAME_SIZE];
};

// Static storage starts out zeroed, so every row is free before the first registration.
major_table char_majors;
major_table block_majors;

int open_driver(inode& node, open_file& file, const open_file_operations* operations)
{
    // Set before the driver's open runs, so that open can install other operations and have them
    // stay.
    file.operations = operations;
    if (!operations)
        return -ENODEV;
    return operations->open ? operations->open(node, file) : 0;
}

constinit const open_file_operations default_char_fops = {.open = char_device_open};
constinit const open_file_operations default_block_fops = {.open = blkdev_open};

} // namespace

constinit const inode_operations chrdev_inode_operations = {
    .default_file_operations = &default_char_fops,
};

constinit const inode_operations blkdev_inode_operations = {
    .default_file_operations = &default_block_fops,
};

int register_chrdev(unsigned major, const char* name, const open_file_operations& operations)
{
    return char_majors.add(major, name, operations);
}

int register_blkdev(unsigned major, const char* name, const open_file_operations& operations)
{
    return block_majors.add(major, name, operations);
}

int unregister_chrdev(unsigned major, const char* name)
{
    return char_majors.remove(major, name);
}

int unregister_blkdev(unsigned major, const char* name)
{
    return block_majors.remove(major, name);
}

const open_file_operations* get_char_fops(unsigned major, unsigned minor)
{
    return char_majors.lookup(major, minor, "char");
}

const open_file_operations* get_blkfops(unsigned major)
{
    return block_majors.lookup(major, 0, "block");
}

int char_device_open(inode& node, open_file& file)
{
    dev_t device = node.special_device;
    return open_driver(node, file, get_char_fops(major_of(device), minor_of(device)));
}

int blkdev_open(inode& node, open_file& file)
{
    return open_driver(node, file, get_blkfops(major_of(node.special_device)));
}

// With only an inode at hand, the driver is found again by number, and its release must cope with
// a null file.
int blkdev_release(inode& node)
{
    const open_file_operations* operations = get_blkfops(major_of(node.special_device));
    return operations && operations->release ? operations->release(node, nullptr) : 0;
}

bool check_disk_change(dev_t device)
{
    // Asks the table directly, so a check never loads a module.
    const open_file_operations* operations = block_majors.operations(major_of(device));
    if (!operations || !operations->check_media_change || !operations->check_media_change(device))
        return false;

    printk("<7>VFS: Disk change detected on device %s\n", bdevname(device));
    if (superblock* super = get_super(device); super && invalidate_inodes(*super))
        printk("VFS: busy inodes on changed media.\n");
    // Cached blocks of the old disk must go before the driver revalidates, or it could be handed
    // them as the new disk's contents.
    invalidate_buffers(device);
    if (operations->revalidate)
        operations->revalidate(device);
    return true;
}

void init_special_inode(inode& node, mode_t mode, dev_t device)
{
    node.mode = mode;
    // Sockets and bogus modes keep this null.
    node.operations = nullptr;
    if (node.is_char_device() || node.is_block_device()) {
        node.operations =
            node.is_char_device() ? &chrdev_inode_operations : &blkdev_inode_operations;
        node.special_device = device;
    } else if (node.is_fifo()) {
        init_fifo(node);
    } else if (!node.is_socket()) {
        printk("<7>init_special_inode: bogus imode (%o)\n", mode);
    }
}

// The buffer is shared by all callers, so two results cannot be used in one message. Major 8,
// minor 17 gives "08:11".
const char* kdevname(dev_t device)
{
    static char text[sizeof "ff:ff"];
    bounded_writer{text}.print("%02x:%02x", major_of(device), minor_of(device));
    return text;
}

const char* bdevname(dev_t device)
{
    return block_majors.describe(device, "block");
}

const char* cdevname(dev_t device)
{
    return char_majors.describe(device, "char");
}

void list_device_majors(bounded_writer& out)
{
    if (char_majors.list("Character devices:\n", out))
        block_majors.list("\nBlock devices:\n", out);
}
