// Regular files. Their data goes through the page cache, which finds the disk by `ext2_get_block`.

#include "inode.h"
#include "vfs/page_buffers.h"

namespace {

s64 ext2_file_lseek(open_file& file, s64 offset, unsigned origin)
{
    u64 position = offset;
    if (origin == SEEK_CUR)
        position += file.position;
    else if (origin == SEEK_END)
        position += static_cast<u32>(file.inode().size);
    if (!std::in_range<u32>(position))
        return -EINVAL;

    if (std::cmp_not_equal(position, file.position)) {
        file.position = position;
        file.read_ahead.sequential = false;
        file.version = ++event;
    }
    return position;
}

// Set-group-id without group execute asks for mandatory locks, and grants nothing.
void drop_set_id(inode& node)
{
    mode_t granting = node.mode & (node.mode & S_IXGRP ? S_ISUID | S_ISGID : S_ISUID);
    if (granting && !capable(capability::keep_set_id))
        node.mode &= ~granting;
}

long ext2_file_write(open_file& file, user_ptr<const char> buffer, size_t count, s64& position)
{
    // Keeps out a truncation, and another writer that would append at the same place.
    inode& node = file.inode();
    semaphore_guard alone{node.sem};
    long written = generic_file_write(file, buffer, count, position, block_write_partial_page);

    // What failed may have left blocks, or part of its bytes, beyond the end.
    if (std::cmp_less(written, count)) {
        truncate_inode_pages(node, node.size);
        ext2_cut_to_size(node);
    }

    if (written > 0) {
        drop_set_id(node);
        node.modification_time = node.change_time = current_second();
        mark_inode_dirty(node);
    }
    return written;
}

int ext2_open_file(inode& node, open_file& file)
{
    return ext2_is_huge(node) && file.is_writable() ? -EFBIG : 0;
}

int ext2_release_file(inode& node, open_file* file)
{
    if (file->is_writable())
        ext2_discard_prealloc(node);
    return 0;
}

constinit const open_file_operations ext2_file_operations = {
    .seek = ext2_file_lseek,
    .read = generic_file_read,
    .write = ext2_file_write,
    .ioctl = ext2_ioctl,
    .mmap = generic_file_mmap,
    .open = ext2_open_file,
    .release = ext2_release_file,
    .fsync = ext2_sync_file,
};

} // namespace

constinit const inode_operations ext2_file_inode_operations = {
    .default_file_operations = &ext2_file_operations,
    .block_map = ext2_get_block,
    .read_page = block_read_full_page,
    .write_page = block_write_full_page,
    .flush_page = block_flushpage,
    .truncate = ext2_truncate_file,
};
