// The registry of file-system types.

#include "core/module.h"
#include "cpu_board/user_access.h"
#include "filesystems/ext2.h"
#include "filesystems/procfs.h"
#include "lib/string.h"
#include "mounting.h"
#include "netfs/lockd/xdr.h"
#include "netfs/nfs/nfs.h"
#include "vfs/path.h"
#include "vfs/syscalls.h"

// Keeps the known file-system types in order of registration, found by name or by position.
// Mounting goes through get_fs_type, which may load a module for a name that is not listed, and
// sys_fs_type_query lets programs turn names into positions and back. The list links the callers'
// own records, so a type must stay in memory until it is unregistered.
constinit list<fs_type, &fs_type::link> file_system_types;

namespace {

fs_type* find_type(const char* name)
{
    for (fs_type& type : file_system_types)
        if (strcmp(type.name, name) == 0)
            return &type;
    return nullptr;
}

// Null gives the number of types.
int position_of(const fs_type* wanted)
{
    int position = 0;
    for (fs_type& type : file_system_types) {
        if (&type == wanted)
            break;
        ++position;
    }
    // Without a match the loop has counted the whole list, which is why null gives 2 when two
    // types are registered.
    return position;
}

int fs_type_index(user_ptr<const char> user_name)
{
    error_or<name_page> name = getname(user_name);
    if (!name)
        return name.error();

    fs_type* type = find_type(name.value().text());
    return type ? position_of(type) : -EINVAL;
}

int fs_type_name(unsigned position, user_ptr<char> buffer)
{
    for (fs_type& type : file_system_types)
        if (position-- == 0)
            return user_copy_out(buffer, type.name, strlen(type.name) + 1) ? -EFAULT : 0;
    return -EINVAL;
}

int fs_type_count()
{
    return position_of(nullptr);
}

} // namespace

// The first is the one that a mount call without a type gets.
BOOT_CODE void register_builtin_filesystems()
{
    register_ext2_fs();
    register_proc_fs();
    nlm_xdr_constants_init();
    nfs_fs_setup();
}

int register_filesystem(fs_type* type)
{
    if (!type)
        return -EINVAL;
    // Refuses a record that is already linked, which would damage the list, and a second type of
    // the same name, which find_type could never reach.
    if (type->link.linked() || find_type(type->name))
        return -EBUSY;

    file_system_types.push_back(*type);
    return 0;
}

int unregister_filesystem(fs_type* type)
{
    if (!type || !type->link.linked())
        return -EINVAL;

    type->link.unlink();
    return 0;
}

fs_type* get_fs_type(const char* name)
{
    if (!name)
        return file_system_types.front();
    if (fs_type* type = find_type(name))
        return type;
    // Loading a module does not prove that it registered this type, so the list is searched again
    // and the result may still be null.
    return request_module(name) == 0 ? find_type(name) : nullptr;
}

void list_filesystems(bounded_writer& out)
{
    // Stops at the first line that does not fit.
    for (fs_type& type : file_system_types)
        if (!out.print_whole("%s\t%s\n", type.flags & FS_REQUIRES_DEVICE ? "" : "nodev", type.name))
            break;
}

long sys_fs_type_query(unsigned option, unsigned long first, unsigned long second)
{
    // What the arguments mean depends on the option: `first` is a user pointer for FS_TYPE_INDEX
    // but a position for FS_TYPE_NAME, and only the latter uses `second`.
    switch (option) {
    case FS_TYPE_INDEX:
        return fs_type_index(user_ptr<const char>{first});
    case FS_TYPE_NAME:
        return fs_type_name(first, user_ptr<char>{second});
    case FS_TYPE_COUNT:
        return fs_type_count();
    default:
        return -EINVAL;
    }
}

long sys_nfs_server_control()
{
    return -ENOSYS;
}

long sys_quota_control()
{
    return -ENOSYS;
}
