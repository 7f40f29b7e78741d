// The table of mounts, which remembers what each was called in order to list it.

#include "lib/string.h"
#include "mounting.h"
#include "vfs/path.h"

namespace {

// Keeps a record of each mount in a list and prints that list as text. A record is made first,
// with its names copied from user space, and gets its superblock, device and flags when it joins
// the list. From then on it is found by device number, with the last hit remembered, until it is
// unlinked and freed.
struct flag_name {
    u32 flag;
    const char* name;
};

constexpr flag_name listed_flags[] = {
    {MS_NOEXEC, "noexec"},         {MS_NOSUID, "nosuid"}, {MS_NODEV, "nodev"},
    {MS_SYNCHRONOUS, "sync"},      {MS_MANDLOCK, "mand"}, {MS_NOATIME, "noatime"},
    {MS_NODIRATIME, "nodiratime"},
};

constinit list<vfsmnt, &vfsmnt::link> mount_list;
// The result of the last successful search, tried before the list is walked. It must be cleared
// before its record is freed.
vfsmnt* last_found;

// Fails only for lack of memory. A file system without a device needs no name for it.
bool copy_name(owned<char>& copy, user_ptr<const char> user_name)
{
    if (!user_name)
        return true;

    error_or<name_page> name = getname(user_name);
    // A name that is empty, too long or unreadable leaves the copy null and still counts as
    // success, so the mount goes on without it.
    if (!name)
        return name.error() != -ENOMEM;

    copy = make_owned_array<char>(ALLOC_KERNEL, strlen(name.value().text()) + 1);
    if (copy)
        strcpy(copy.get(), name.value().text());
    return static_cast<bool>(copy);
}

void print_mount(bounded_writer& out, const vfsmnt& mount)
{
    // The superblock knows best: a file system may have made itself read-only after an error.
    const superblock& super = *mount.super;
    out.print("%s %s %s %s", mount.device_name.get(), mount.directory_name.get(), super.type->name,
              super.is_read_only() ? "ro" : "rw");

    // The names follow the table's order, so MS_NODEV and MS_NOSUID on a writable mount give
    // "rw,nosuid,nodev".
    for (const auto& [flag, name] : listed_flags)
        if (mount.flags & flag)
            out.print(",%s", name);
    if (super.type->list_options)
        super.type->list_options(super, out);
    out.append(" 0 0\n");
}

} // namespace

owned<vfsmnt> make_vfsmnt(user_ptr<const char> device_name, user_ptr<const char> directory_name)
{
    owned<vfsmnt> record = make_owned<vfsmnt>(ALLOC_KERNEL);
    if (!record || !copy_name(record->device_name, device_name) ||
        !copy_name(record->directory_name, directory_name))
        return nullptr;
    return record;
}

void add_vfsmnt(owned<vfsmnt> record, superblock& super)
{
    record->super = &super;
    record->device = super.device;
    record->flags = super.flags;
    // The list owns the record from here on, until remove_vfsmnt frees it.
    mount_list.push_back(*record.release());
}

vfsmnt* lookup_vfsmnt(dev_t device)
{
    if (last_found && last_found->device == device)
        return last_found;

    for (vfsmnt& mount : mount_list)
        if (mount.device == device)
            return last_found = &mount;
    return nullptr;
}

void remove_vfsmnt(dev_t device)
{
    if (vfsmnt* mount = lookup_vfsmnt(device)) {
        // The lookup has just made this very record the remembered one.
        last_found = nullptr;
        mount->link.unlink();
        kmalloc_delete(mount);
    }
}

void list_mounts(bounded_writer& out)
{
    for (vfsmnt& mount : mount_list) {
        size_t line_start = out.length();
        print_mount(out, mount);
        // A line that did not fit is cut off at its start, so the reader gets whole lines only.
        if (out.overflowed())
            return out.truncate(line_start);
    }
}
