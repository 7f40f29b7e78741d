// The misc major: finds the driver of a minor and hands the file over to it.

#include "terminals/misc.h"

#include "char_devices.h"
#include "core/module.h"
#include "core/printk.h"
#include "cpu_board/board_devices.h"
#include "filesystems/procfs.h"
#include "lib/compiler.h"
#include "vfs/devices.h"
#include "vfs/file.h"

#include <bit>

namespace {

constexpr unsigned DYNAMIC_MINORS = 64;
constexpr size_t LONGEST_LISTING = 4000;

// The newest first, so that it shadows an older one with the same fixed minor.
constinit list<misc_device_entry, &misc_device_entry::link> misc_devices;
u64 used_minors;

u64 bit_of(unsigned minor)
{
    return minor < DYNAMIC_MINORS ? u64{1} << minor : 0;
}

misc_device_entry* find(unsigned minor)
{
    for (misc_device_entry& entry : misc_devices)
        if (entry.minor == minor)
            return &entry;
    return nullptr;
}

int misc_open(inode& node, open_file& file)
{
    unsigned minor = minor_of(node.special_device);
    file.operations = nullptr;
    if (!find(minor)) {
        char name[sizeof "char-major-000-000"];
        bounded_writer{name}.print("char-major-%d-%d", MISC_MAJOR, minor);
        request_module(name);
    }

    if (misc_device_entry* entry = find(minor))
        file.operations = entry->operations;
    auto open = file.operation(&open_file_operations::open);
    return open ? open(node, file) : -ENODEV;
}

int read_listing(proc_read& read)
{
    for (const misc_device_entry& entry : misc_devices)
        if (read.page.length() < LONGEST_LISTING)
            read.page.print("%3i %s\n", entry.minor, entry.name ? entry.name : "");
    return read.window();
}

constexpr open_file_operations misc_operations = {.open = misc_open};

} // namespace

int misc_register(misc_device_entry& entry)
{
    if (entry.link.linked())
        return -EBUSY;
    if (entry.minor == MISC_DYNAMIC_MINOR) {
        if (!~used_minors)
            return -EBUSY;
        entry.minor = std::bit_width(~used_minors) - 1;
    }
    used_minors |= bit_of(entry.minor);
    misc_devices.push_front(entry);
    return 0;
}

int misc_deregister(misc_device_entry& entry)
{
    if (!entry.link.linked())
        return -EINVAL;
    entry.link.unlink();
    if (entry.minor != 0)
        used_minors &= ~bit_of(entry.minor);
    return 0;
}

BOOT_CODE void misc_devices_setup()
{
    if (proc_node* listing = create_proc_entry("misc", 0, nullptr))
        listing->text_reader = read_listing;
    tpanel_init();
    if (register_chrdev(MISC_MAJOR, "misc", misc_operations))
        printk("unable to get major %d for misc devices\n", MISC_MAJOR);
}
