// The files of /proc/scsi, which hand everything to a hook that a module may set.

#include "private.h"

#include "cpu_board/user_access.h"
#include "memory/page_alloc.h"

// Passes reads and writes of the /proc/scsi files to the function set here, using one kernel page
// as the buffer and the inode number to say which file is meant. While it is null, a read gives a
// fixed line and a write fails with -ENOPKG.
int (*dispatch_scsi_info_ptr)(unsigned, char*, char*&, size_t, size_t, bool);

namespace {

long scsi_read(open_file& file, user_ptr<char> buffer, size_t count, s64& position)
{
    if (!dispatch_scsi_info_ptr)
        return read_from_text("No low-level scsi modules are currently present\n", buffer, count,
                              position);
    owned_page page = owned_page::allocate();
    if (!page)
        return -ENOMEM;

    long total = 0;
    // The hook is tested again on each round, so once it is cleared the read ends with what was
    // copied so far.
    while (count && dispatch_scsi_info_ptr && position <= INT32_MAX) {
        size_t asked = std::min(count, PROC_READ_LIMIT);
        // Passed by reference: the hook may move it, and the copy is made from wherever it then
        // points.
        char* start = page.text();
        long length =
            dispatch_scsi_info_ptr(file.inode().number, page.text(), start, position, asked, false);
        length = std::min(length, static_cast<long>(asked));
        if (length > 0 && user_copy_out(buffer + total, start, length))
            length = -EFAULT;
        // An error after some data is held back, and the bytes already copied are reported.
        if (length < 0)
            return total ? total : length;

        position += length;
        total += length;
        // A short answer means the end: 300 bytes when 1000 were asked for stop the loop.
        count = static_cast<size_t>(length) < asked ? 0 : count - length;
    }
    return total;
}

long scsi_write(open_file& file, user_ptr<const char> text, size_t count, s64&)
{
    // A write reaches the hook in one call, so a longer one is refused and not split.
    if (count > PROC_READ_LIMIT)
        return -EOVERFLOW;
    owned_page page = owned_page::allocate();
    if (!page)
        return -ENOMEM;
    if (user_copy_in(page.text(), text, count))
        return -EFAULT;
    if (!dispatch_scsi_info_ptr)
        return -ENOPKG;

    char* start = page.text();
    return dispatch_scsi_info_ptr(file.inode().number, page.text(), start, 0, count, true);
}

constexpr open_file_operations scsi_file_ops = {
    .seek = procfs_generic_seek,
    .read = scsi_read,
    .write = scsi_write,
    .readdir = procfs_dir_list,
};

} // namespace

constinit const inode_operations proc_scsi_inode_operations = {
    .default_file_operations = &scsi_file_ops,
    .lookup = procfs_dir_lookup,
};
