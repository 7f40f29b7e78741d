// Reports of damage, and what becomes of the mount afterwards. Only a panic sleeps.

#include "core/printk.h"
#include "lib/format.h"
#include "vfs/devices.h"
#include "volume.h"

namespace {

// Formats a report into one static buffer, prints it with the device and function names, and acts
// on the damage. Errors and panics first record the damage in the superblock; an error then
// carries on, turns the mount read-only or panics, while a warning just prints. The buffer is
// shared, so each report has to be printed before the next is formatted.
char message[256];

[[gnu::format(printf, 1, 0)]] void format_message(const char* format, va_list arguments)
{
    bounded_writer{message}.vprint(format, arguments);
}

void record_damage(superblock& super)
{
    // Leaves the superblock of a read-only mount unchanged, also after an earlier error made it
    // read-only.
    if (super.is_read_only())
        return;
    ext2_mount_info& info = ext2_info(super);
    info.mount_state |= ext2_state::has_errors;
    info.disk->state |= ext2_state::has_errors;
    ext2_mark_super_dirty(super);
}

// A mount option outranks the disk's own setting, and if several are set the severest wins.
ext2_behaviour behaviour_of(const ext2_mount_info& info)
{
    if (info.options.has(ext2_option::errors_panic))
        return ext2_behaviour::panic;
    if (info.options.has(ext2_option::errors_remount))
        return ext2_behaviour::remount_read_only;
    if (info.options.has(ext2_option::errors_continue))
        return ext2_behaviour::carry_on;
    return info.disk->error_behaviour;
}

[[noreturn]] void give_up(superblock& super, const char* function)
{
    // The panic syncs, and would wait for ever for a lock that this task holds.
    super.locked = false;
    super.flags |= MS_RDONLY;
    panic("EXT2-fs panic (device %s): %s: %s\n", bdevname(super.device), function, message);
}

} // namespace

void ext2_fs_error(superblock& super, const char* function, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    format_message(format, arguments);
    va_end(arguments);

    // Has to precede the switch to read-only below, after which record_damage would return without
    // marking anything.
    record_damage(super);
    ext2_behaviour behaviour = behaviour_of(ext2_info(super));
    if (behaviour == ext2_behaviour::panic)
        give_up(super, function);
    printk("<2>EXT2-fs error (device %s): %s: %s\n", bdevname(super.device), function, message);
    if (behaviour == ext2_behaviour::remount_read_only) {
        printk("Remounting filesystem read-only\n");
        super.flags |= MS_RDONLY;
    }
}

void ext2_fs_panic(superblock& super, const char* function, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    format_message(format, arguments);
    va_end(arguments);

    record_damage(super);
    give_up(super, function);
}

void ext2_fs_warning(superblock& super, const char* function, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    format_message(format, arguments);
    va_end(arguments);

    printk("<4>EXT2-fs warning (device %s): %s: %s\n", bdevname(super.device), function, message);
}
