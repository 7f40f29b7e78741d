// Reading and opening a program's file, for which the caller needs no right to read it.

#include "private.h"

#include "cpu_board/user_access.h"
#include "lib/scope_exit.h"
#include "vfs/descriptors.h"
#include "vfs/path.h"
#include "vfs/syscalls.h"

namespace {

const open_file_operations* default_operations(const dentry& file)
{
    return file.inode->operation(&inode_operations::default_file_operations);
}

long read_at(open_file& file, u32 offset, user_ptr<char> buffer, size_t count)
{
    auto read = file.operation(&open_file_operations::read);
    if (!read || !seek_exactly(file, offset))
        return -ENOEXEC;
    if (!user_access_ok(buffer, count))
        return -EFAULT;
    return read(file, buffer, count, file.position);
}

} // namespace

bool can_be_mapped(const dentry& file)
{
    const open_file_operations* operations = default_operations(file);
    return operations && operations->mmap;
}

bool seek_exactly(open_file& file, u32 offset)
{
    if (auto seek = file.operation(&open_file_operations::seek))
        return seek(file, offset, SEEK_SET) == offset;
    file.position = offset;
    return true;
}

long read_exec(dentry& file, u32 offset, user_ptr<char> buffer, size_t count)
{
    open_file opened;
    if (!default_operations(file) || init_private_file(opened, file, file_mode::read))
        return -ENOEXEC;

    long result = read_at(opened, offset, buffer, count);
    if (auto release = opened.operation(&open_file_operations::release))
        release(*file.inode, &opened);
    return result;
}

long read_exec_to_kernel(dentry& file, u32 offset, void* buffer, size_t count)
{
    kernel_segment_guard kernel_memory;
    return read_exec(file, offset, as_user_ptr(static_cast<char*>(buffer)), count);
}

int open_dentry(dentry& file, int flags)
{
    const open_file_operations* operations = default_operations(file);
    if (!operations)
        return -EINVAL;

    int descriptor = get_unused_fd();
    if (descriptor < 0)
        return descriptor;
    scope_exit unreserve{[&] { release_unused_fd(descriptor); }};

    ref<open_file> opened = get_empty_filp();
    if (!opened)
        return -ENFILE;
    opened->flags = flags;
    opened->mode = file_mode::from_open_flags(flags);
    opened->dentry = ref{&file};
    opened->operations = operations;

    bool writable = opened->is_writable();
    if (int error = writable ? get_write_access(*file.inode) : 0) {
        put_filp(std::move(opened));
        return error;
    }
    if (int result = operations->open ? operations->open(*file.inode, *opened) : 0) {
        if (writable)
            put_write_access(*file.inode);
        put_filp(std::move(opened));
        return result < 0 ? result : -EIO;
    }

    unreserve.dismiss();
    install_descriptor(descriptor, std::move(opened));
    return descriptor;
}

int loader_file::open(dentry& entry)
{
    int descriptor = open_dentry(entry, O_RDONLY);
    if (descriptor < 0)
        return descriptor;
    descriptor_ = descriptor;
    file_ = file_from_descriptor(descriptor);
    return 0;
}

loader_file::~loader_file()
{
    if (descriptor_ >= 0)
        sys_close(descriptor_);
}
