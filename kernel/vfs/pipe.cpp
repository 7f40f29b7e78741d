// Pipes: moving bytes through the ring, and making a new pipe.
//
// A writer holds the inode's semaphore for its whole call, so writes never mix. A piece whose copy
// faults is neither consumed nor stored.

#include "vfs/pipe.h"

#include "core/scheduler.h"
#include "core/signal.h"
#include "cpu_board/user_access.h"
#include "internal.h"
#include "lib/scope_exit.h"
#include "pipe_record.h"
#include "vfs/descriptors.h"
#include "vfs/poll.h"

#include <algorithm>

namespace {

constexpr size_t CAPACITY = PAGE_SIZE;
static_assert(PIPE_BUF <= CAPACITY);

constexpr unsigned READABLE = POLLIN | POLLRDNORM;

size_t unread_bytes(const inode& node)
{
    return node.size;
}

size_t free_bytes(const inode& node)
{
    return CAPACITY - node.size;
}

// Keeps everybody else out of the ring for a scope, and then has them look at it again.
class [[nodiscard]] copying_guard : pinned {
public:
    explicit copying_guard(pipe_record& pipe) : pipe_(pipe) { pipe_.busy = true; }

    ~copying_guard()
    {
        pipe_.busy = false;
        wake_interruptible_sleepers(pipe_.wait);
    }

private:
    pipe_record& pipe_;
};

// This and `fill` move `count` bytes, in one piece or in two around the end of the ring. They
// return how much was moved, which falls short of `count` only at a fault.
size_t drain(inode& node, pipe_record& pipe, user_ptr<char> buffer, size_t count)
{
    copying_guard copying{pipe};
    size_t first = std::min(count, CAPACITY - pipe.start);
    if (user_copy_out(buffer, pipe.page.text() + pipe.start, first))
        return 0;
    if (first < count && user_copy_out(buffer + first, pipe.page.text(), count - first))
        count = first;
    pipe.start = (pipe.start + count) % CAPACITY;
    node.size -= count;
    return count;
}

size_t fill(inode& node, pipe_record& pipe, user_ptr<const char> buffer, size_t count)
{
    copying_guard copying{pipe};
    size_t end = (pipe.start + unread_bytes(node)) % CAPACITY;
    size_t first = std::min(count, CAPACITY - end);
    if (user_copy_in(pipe.page.text() + end, buffer, first))
        return 0;
    if (first < count && user_copy_in(pipe.page.text(), buffer + first, count - first))
        count = first;
    node.size += count;
    return count;
}

long pipe_read(open_file& file, user_ptr<char> buffer, size_t count, s64& position)
{
    if (&position != &file.position)
        return -ESPIPE;

    inode& node = file.inode();
    pipe_record& pipe = *node.pipe;
    while (node.size == 0 || pipe.busy) {
        bool at_end = node.size == 0 && pipe.writers.open == 0;
        if (file.is_nonblocking())
            return at_end && !pipe.busy ? 0 : -EAGAIN;
        if (at_end || count == 0)
            return 0;
        if (signal_pending())
            return -ERESTARTSYS;
        interruptible_sleep_on(pipe.wait);
    }
    if (count == 0)
        return pipe.writers.open ? -EAGAIN : 0;

    size_t done = drain(node, pipe, buffer, std::min(count, unread_bytes(node)));
    if (done == 0)
        return -EFAULT;
    update_atime(node);
    return done;
}

int broken_pipe()
{
    send_sig(SIGPIPE, *current, sent_by::process);
    return -EPIPE;
}

bool must_wait(const inode& node, size_t needed)
{
    return free_bytes(node) < needed || node.pipe->busy;
}

[[gnu::noinline]] int wait_for_room(open_file& file, size_t needed)
{
    pipe_record& pipe = *file.inode().pipe;
    while (must_wait(file.inode(), needed)) {
        if (pipe.readers.open == 0)
            return broken_pipe();
        if (signal_pending())
            return -ERESTARTSYS;
        if (file.is_nonblocking())
            return -EAGAIN;
        interruptible_sleep_on(pipe.wait);
    }
    return 0;
}

// The caller holds the semaphore.
long write_pieces(open_file& file, user_ptr<const char> buffer, size_t count)
{
    inode& node = file.inode();
    size_t needed = count <= PIPE_BUF ? count : 1;
    size_t done = 0;
    while (done < count) {
        if (int error = must_wait(node, needed) ? wait_for_room(file, needed) : 0)
            return done ? static_cast<long>(done) : error;

        size_t wanted = std::min(count - done, free_bytes(node));
        size_t stored = fill(node, *node.pipe, buffer + done, wanted);
        done += stored;
        if (stored < wanted)
            return done ? static_cast<long>(done) : -EFAULT;
    }
    return static_cast<long>(done);
}

long pipe_write(open_file& file, user_ptr<const char> buffer, size_t count, s64& position)
{
    if (&position != &file.position)
        return -ESPIPE;

    inode& node = file.inode();
    if (node.pipe->readers.open == 0)
        return broken_pipe();
    if (sem_down_interruptible(node.sem))
        return -ERESTARTSYS;
    semaphore_guard locked{node.sem, semaphore_guard::adopt{}};

    long result = write_pieces(file, buffer, count);
    node.modification_time = node.change_time = current_second();

    // A FIFO works on a read-only file system too, where its inode must not be written back.
    if (!(node.state & inode_state::dirty) && !node.is_read_only())
        __mark_inode_dirty(node);
    return result;
}

unsigned pipe_poll(open_file& file, poll_wait_table* table)
{
    pipe_record& pipe = *file.inode().pipe;
    poll_wait(file, pipe.wait, table);
    return (file.inode().size ? READABLE : POLLOUT) | (pipe.writers.open ? 0 : POLLHUP) |
           (pipe.readers.open ? 0 : POLLERR);
}

// Makes an ordinary reader of a FIFO's reader once there is, or has been, a writer.
bool try_connect(open_file& file)
{
    if (file.inode().size == 0 && file.inode().pipe->writers.open == 0)
        return false;
    file.operations = &fifo_read_fops;
    return true;
}

long connecting_read(open_file& file, user_ptr<char> buffer, size_t count, s64& position)
{
    if (&position != &file.position)
        return -ESPIPE;
    return try_connect(file) ? pipe_read(file, buffer, count, position) : 0;
}

// A writer that has not come yet has not hung up either.
unsigned connecting_poll(open_file& file, poll_wait_table* table)
{
    poll_wait(file, file.inode().pipe->wait, table);
    try_connect(file);
    return file.inode().size ? READABLE : POLLOUT;
}

template <typename Buffer>
long wrong_end(open_file&, Buffer, size_t, s64&)
{
    return -EBADF;
}

s64 pipe_seek(open_file&, s64, unsigned)
{
    return -ESPIPE;
}

int pipe_ioctl(inode& node, open_file&, unsigned request, unsigned long argument)
{
    return request == FIONREAD ? user_write_value(node.size, user_ptr<s32>{argument}) : -EINVAL;
}

void count_ends(pipe_record& pipe, const open_file& file, int change)
{
    if (file.is_readable())
        pipe.readers.open += change;
    if (file.is_writable())
        pipe.writers.open += change;
}

// A pipe is opened anew through a link in /proc. A file that is neither end would not keep the
// record in being.
int pipe_open(inode& node, open_file& file)
{
    if (!node.pipe)
        return -ENXIO;
    if (!file.is_readable() && !file.is_writable())
        return -EINVAL;
    count_ends(*node.pipe, file, 1);
    return 0;
}

int pipe_release(inode& node, open_file* file)
{
    count_ends(*node.pipe, *file, -1);
    pipe_end_closed(node);
    return 0;
}

constexpr open_file_operations end_operations(decltype(pipe_read)* read,
                                              decltype(pipe_write)* write,
                                              decltype(pipe_poll)* poll = pipe_poll)
{
    return {
        .seek = pipe_seek,
        .read = read,
        .write = write,
        .poll = poll,
        .ioctl = pipe_ioctl,
        .open = pipe_open,
        .release = pipe_release,
    };
}

constexpr inode_operations pipe_inode_operations = {.default_file_operations = &pipe_rdwr_fops};

ref<inode> make_pipe_inode()
{
    ref<inode> node = get_empty_inode();
    if (node) {
        node->operations = &pipe_inode_operations;
        node->state = inode_state::dirty; // so that nobody tries to queue it for writing
        node->mode = S_IFIFO | S_IRUSR | S_IWUSR;
        node->uid = current->fsuid;
        node->gid = current->fsgid;
        node->block_size = CAPACITY;
        set_all_times(*node);
    }
    return node;
}

void install_end(unsigned descriptor, ref<open_file> file, const ref<dentry>& entry, u32 flags)
{
    file->dentry = ref{entry};
    file->flags = flags;
    file->mode = file_mode::from_open_flags(flags);
    file->operations = file->is_writable() ? &pipe_write_fops : &pipe_read_fops;
    if (file->is_writable())
        ++file->inode().write_count;
    count_ends(*file->inode().pipe, *file, 1);
    install_descriptor(descriptor, std::move(file));
}

} // namespace

constexpr open_file_operations pipe_read_fops = end_operations(pipe_read, wrong_end);
constexpr open_file_operations pipe_write_fops = end_operations(wrong_end, pipe_write);
constexpr open_file_operations pipe_rdwr_fops = end_operations(pipe_read, pipe_write);
constexpr open_file_operations fifo_connecting_read_fops =
    end_operations(connecting_read, wrong_end, connecting_poll);

owned<pipe_record> allocate_pipe_record(unsigned page_mask)
{
    owned<pipe_record> pipe = make_owned<pipe_record>(ALLOC_KERNEL);
    if (pipe)
        pipe->page = owned_page::allocate(page_mask);
    return pipe && pipe->page ? std::move(pipe) : nullptr;
}

void pipe_end_closed(inode& node)
{
    if (node.pipe->readers.open || node.pipe->writers.open)
        return wake_interruptible_sleepers(node.pipe->wait);

    kmalloc_delete(std::exchange(node.pipe, nullptr));
    node.size = 0;
}

int create_pipe_files(int (&descriptors)[2])
{
    ref<open_file> read_end = get_empty_filp();
    ref<open_file> write_end = read_end ? get_empty_filp() : nullptr;
    ref<inode> node = write_end ? make_pipe_inode() : nullptr;
    owned<pipe_record> pipe = node ? allocate_pipe_record(ALLOC_USER) : nullptr;
    if (!pipe)
        return -ENFILE;

    std::span<int> reserved{descriptors, 0};
    scope_exit undo{[&] { std::ranges::for_each(reserved, release_unused_fd); }};
    for (int& descriptor : descriptors) {
        descriptor = get_unused_fd();
        if (descriptor < 0)
            return descriptor;
        reserved = {descriptors, reserved.size() + 1};
    }

    ref<dentry> entry = d_alloc_root(std::move(node));
    if (!entry)
        return -ENOMEM;

    undo.dismiss();
    entry->inode->pipe = pipe.release();
    install_end(descriptors[0], std::move(read_end), entry, O_RDONLY);
    install_end(descriptors[1], std::move(write_end), entry, O_WRONLY);
    return 0;
}
