// Reading and opening a program's file, for which the caller needs no right to read it.

#include "private.h"

#include "cpu_board/user_access.h"
#include "vfs/descriptors.h"
#include "vfs/path.h"

namespace {

// Turns a dentry into an open file by way of its inode's default operations, either for one read
// or to keep. A read sets up a temporary open_file on the stack, positions it, reads and releases
// it, with no descriptor involved. An open reserves a descriptor number first, then fills in and
// opens the file; publish is what finally joins the two. Until then the loader_file owns both, and
// its destructor gives the number back.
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

int call_open(open_file& file)
{
    bool writable = file.is_writable();
    if (int error = writable ? get_write_access(file.inode()) : 0)
        return error;

    auto open = file.operation(&open_file_operations::open);
    int result = open ? open(file.inode(), file) : 0;
    if (result != 0 && writable)
        put_write_access(file.inode());
    // Callers take any nonzero result as failure, but open_dentry also returns descriptors, so a
    // positive code from a driver would pass for a descriptor number.
    return result > 0 ? -EIO : result;
}

} // namespace

bool can_be_mapped(const dentry& file)
{
    const open_file_operations* operations = default_operations(file);
    return operations && operations->mmap;
}

bool holds_bytes(const dentry& file, u32 offset, size_t count)
{
    // The sum is taken in 64 bits so that it cannot wrap: offset 0xfffffff0 with count 0x20 gives
    // 0x100000010 and is refused, where 32 bits would give 0x10 and pass.
    return u64{offset} + count <= static_cast<u32>(file.inode->size);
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
    // The read path checks its buffer as a user address, so the guard has to live until read_exec
    // returns for a kernel buffer to be accepted.
    kernel_segment_guard kernel_memory;
    return read_exec(file, offset, as_user_ptr(static_cast<char*>(buffer)), count);
}

int open_dentry(dentry& file, int flags)
{
    loader_file opened;
    if (int error = opened.open(file, flags))
        return error;
    return opened.publish();
}

int loader_file::open(dentry& entry, int flags)
{
    if (!default_operations(entry))
        return -EINVAL;
    descriptor_ = get_unused_fd();
    if (descriptor_ < 0)
        return descriptor_;

    ref<open_file> opened = get_empty_filp();
    if (!opened)
        return -ENFILE;
    opened->flags = flags;
    opened->mode = file_mode::from_open_flags(flags);
    opened->dentry = ref{&entry};
    opened->operations = default_operations(entry);
    if (int error = call_open(*opened)) {
        put_filp(std::move(opened));
        return error;
    }
    file_ = std::move(opened);
    return 0;
}

int loader_file::publish()
{
    install_descriptor(descriptor_, std::move(file_));
    // The number now belongs to the installed file; leaving it here would make the destructor free
    // a descriptor that is in use.
    return std::exchange(descriptor_, -1);
}

loader_file::~loader_file()
{
    if (descriptor_ >= 0)
        release_unused_fd(descriptor_);
}
