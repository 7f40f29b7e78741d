// Reading and writing the files of /proc, whose text is made anew, one page at a time, by every
// read.

#include "private.h"

#include "cpu_board/user_access.h"
#include "memory/page_alloc.h"
#include "vfs/path.h"

namespace {

// No text is this long, so the readers need not think of longer offsets.
bool is_beyond_any_text(s64 position)
{
    return position < 0 || position > INT32_MAX;
}

// What a reader has made for one position.
struct text_piece {
    const char* bytes = nullptr;
    long length = 0; // or an error
    // Lets a reader count the position in units of its own, such as records, rather than bytes.
    size_t step = 0; // for the position, if that is not the length
    bool last = false;
};

// Sorts out what a reader left in `start`. Null means that the page holds the text from its
// beginning; a pointer into the page marks the first byte wanted; a value below the page's address
// is no pointer but a step for the position.
text_piece piece_of(const proc_read& read, long length)
{
    text_piece piece{.bytes = read.start, .length = length, .last = read.end};
    // Errors and the end of the text pass through unchanged for deliver to return.
    if (length <= 0)
        return piece;

    if (!read.start) {
        // With 100 bytes made and offset 30, 70 remain from page + 30. An offset of 200 skips just
        // 100 and leaves a length of 0, which ends the read.
        size_t skipped = std::min<size_t>(read.offset, length);
        piece.bytes = read.page.data() + skipped;
        piece.length -= static_cast<long>(skipped);
    } else if (read.start < read.page.data()) {
        piece.bytes = read.page.data();
        // A `start` of 5 moves the position by 5, however many bytes are copied.
        piece.step = address_of(read.start);
    }
    // A reader may make more than was asked for, and the caller's buffer has room for `count`
    // only.
    piece.length = std::min(piece.length, static_cast<long>(read.count));
    return piece;
}

// Returns the bytes that it copied, or an error.
long deliver(const text_piece& piece, user_ptr<char> buffer, s64& position)
{
    if (piece.length <= 0)
        return piece.length;
    // user_copy_out returns the bytes it could not copy. A partial copy therefore counts as
    // success, and -EFAULT is left for the case where nothing arrived.
    long copied =
        piece.length - static_cast<long>(user_copy_out(buffer, piece.bytes, piece.length));
    if (copied == 0)
        return -EFAULT;
    position += piece.step ? piece.step : copied;
    return copied;
}

text_piece ask_reader(open_file& file, char* page, size_t count, s64 position)
{
    proc_node* entry = proc_node_of(file.inode());
    // An empty piece has length 0, which the caller sees as the end of the file.
    if (!entry || is_beyond_any_text(position))
        return {};

    bounded_writer out{page, PAGE_SIZE};
    proc_read read{out, static_cast<size_t>(position), count, entry->data,
                   file.is_readable() && file.is_writable()};
    // An info_reader takes precedence. A text_reader works with `read` itself, including its
    // `end`.
    if (!entry->info_reader)
        return entry->text_reader ? piece_of(read, entry->text_reader(read)) : text_piece{};

    int length = entry->info_reader(read);
    // Fewer bytes than asked for means that the text is finished. The cast keeps the comparison
    // signed; as a size_t, an error such as -5 would look like a huge length.
    read.end = length < static_cast<int>(count);
    return piece_of(read, length);
}

long procfs_generic_read(open_file& file, user_ptr<char> buffer, size_t count, s64& position)
{
    owned_page page = owned_page::allocate();
    if (!page)
        return -ENOMEM;

    long total = 0;
    // Reads in pieces, as one page holds a single answer: a request for 5000 bytes asks for up to
    // 3072 first, then for what remains. Each deliver moves the position from which the next piece
    // is made.
    while (count) {
        text_piece piece =
            ask_reader(file, page.text(), std::min(count, PROC_READ_LIMIT), position);
        long copied = deliver(piece, buffer + total, position);
        // Bytes already delivered outweigh a later error. The failed piece has not moved the
        // position, so the next call tries it again.
        if (copied <= 0)
            return total ? total : copied;
        total += copied;
        count -= copied;
        // A short copy means that the user's buffer faulted partway, so going on would leave a
        // gap.
        if (piece.last || copied < piece.length)
            break;
    }
    return total;
}

long procfs_generic_write(open_file& file, user_ptr<const char> text, size_t count, s64&)
{
    proc_node* entry = proc_node_of(file.inode());
    return entry && entry->text_writer ? entry->text_writer(file, text, count, entry->data) : -EIO;
}

long procfs_array_read(open_file& file, user_ptr<char> buffer, size_t count, s64& position)
{
    owned_page page = owned_page::allocate();
    if (!page)
        return -ENOMEM;
    if (is_beyond_any_text(position))
        return 0;

    inode& node = file.inode();
    proc_node* entry = proc_node_of(node);
    bounded_writer out{page.text(), PAGE_SIZE};
    proc_read read{out, static_cast<size_t>(position), std::min(count, PROC_READ_LIMIT)};
    // Stands when nothing can make a text for this inode. Being negative, it goes through piece_of
    // and deliver to the caller.
    int length = -EBADF;
    // A pid in the number selects the process's text. That is made in full each time and leaves
    // `read.start` null, so piece_of cuts out the part at the position. There is no loop here: one
    // call returns one piece.
    if (proc_number::pid_in(node.number))
        length = procfs_process_text(out, node);
    else if (entry && entry->info_reader)
        length = entry->info_reader(read);
    return deliver(piece_of(read, length), buffer, position);
}

error_or<owned_page> read_target(dentry& link)
{
    owned_page page = owned_page::allocate();
    if (!page)
        return -ENOMEM;
    proc_node* entry = proc_node_of(*link.inode);
    if (!entry || !entry->link_reader)
        return -ENOENT;

    bounded_writer target{page.text(), PAGE_SIZE};
    // The page is returned along with the text in it, so the target lives as long as the caller
    // keeps the result.
    entry->link_reader(*entry, target);
    return page;
}

int procfs_link_read(dentry& link, user_ptr<char> buffer, size_t size)
{
    error_or<owned_page> target = read_target(link);
    return target ? copy_link_target(target.value().text(), buffer, size) : target.error();
}

error_or<ref<dentry>> procfs_link_follow(dentry& link, ref<dentry> base, unsigned flags)
{
    error_or<owned_page> target = read_target(link);
    if (!target)
        return target.error();
    // The target is looked up as a path from `base`, unlike a process's links, which lead to a
    // dentry directly.
    return lookup_dentry(target.value().text(), std::move(base), flags);
}

constexpr open_file_operations generic_file_ops = {
    .seek = procfs_generic_seek,
    .read = procfs_generic_read,
    .write = procfs_generic_write,
};

constexpr open_file_operations array_file_ops = {.read = procfs_array_read};

} // namespace

constinit const inode_operations procfs_file_ops = {.default_file_operations = &generic_file_ops};
constinit const inode_operations proc_net_inode_operations = {.default_file_operations =
                                                                  &generic_file_ops};
constinit const inode_operations procfs_array_ops = {.default_file_operations = &array_file_ops};

constinit const inode_operations procfs_link_ops = {
    .readlink = procfs_link_read,
    .follow_link = procfs_link_follow,
};

s64 procfs_generic_seek(open_file& file, s64 offset, unsigned origin)
{
    if (origin != SEEK_SET && origin != SEEK_CUR)
        return -EINVAL;
    // The sum is stored in `offset` before the second test reads it. From position 100, SEEK_CUR
    // with -150 gives -50 and -EINVAL, and the position stays at 100.
    if (__builtin_add_overflow(offset, origin == SEEK_CUR ? file.position : 0, &offset) ||
        offset < 0)
        return -EINVAL;
    return file.position = offset;
}

long read_from_text(std::string_view text, user_ptr<char> buffer, size_t count, s64& position)
{
    // As an unsigned value a negative position is huge, so it ends here too. remove_prefix needs
    // this check, as it must not go past the end.
    if (static_cast<u64>(position) >= text.size())
        return 0;
    text.remove_prefix(position);
    return deliver({text.data(), static_cast<long>(std::min(count, text.size()))}, buffer,
                   position);
}

int copy_link_target(std::string_view target, user_ptr<char> buffer, size_t size)
{
    // A long target is cut to the buffer and no terminator is added. Unlike deliver, this fails
    // even if part of the copy succeeded.
    size = std::min(size, target.size());
    return user_copy_out(buffer, target.data(), size) ? -EFAULT : static_cast<int>(size);
}
