// The operations of an inode that its file system could not read.

#include "internal.h"

namespace {

// Takes the type of whichever slot it is put in.
template <typename Result, typename... Arguments>
Result io_error(Arguments...)
{
    return static_cast<Result>(-EIO);
}

// The link resolves to itself, so that its name can still be found and removed.
found_dentry follow_bad_link(dentry& link, ref<dentry>, unsigned)
{
    return ref{&link};
}

constexpr open_file_operations bad_file_operations = {
    .seek = io_error,
    .read = io_error,
    .write = io_error,
    .readdir = io_error,
    .poll = io_error,
    .ioctl = io_error,
    .mmap = io_error,
    .open = io_error,
    .flush = io_error,
    .release = io_error,
    .fsync = io_error,
    .fasync = io_error,
    .check_media_change = io_error,
    .revalidate = io_error,
};

constexpr inode_operations bad_inode_operations = {
    .default_file_operations = &bad_file_operations,
    .create = io_error,
    .lookup = io_error,
    .link = io_error,
    .unlink = io_error,
    .symlink = io_error,
    .mkdir = io_error,
    .rmdir = io_error,
    .mknod = io_error,
    .rename = io_error,
    .readlink = io_error,
    .follow_link = follow_bad_link,
    .block_map = io_error,
    .read_page = io_error,
    .write_page = io_error,
    .flush_page = io_error,
    .truncate = io_error,
    .permission = io_error,
    .sector_map = io_error,
    .revalidate = io_error,
};

} // namespace

void make_bad_inode(inode& node)
{
    node.mode = S_IFREG;
    set_all_times(node);
    node.operations = &bad_inode_operations;
}

bool is_bad_inode(const inode& node)
{
    return node.operations == &bad_inode_operations;
}
