// Opening a FIFO: the first open gives it a buffer, and the two ends wait for each other.

#include "core/scheduler.h"
#include "pipe_record.h"
#include "vfs/pipe.h"

namespace {

int attach_pipe_record(inode& node)
{
    if (node.pipe)
        return 0;

    owned<pipe_record> pipe = allocate_pipe_record(ALLOC_KERNEL);
    if (node.pipe)
        return 0; // another task was quicker while this one slept
    if (!pipe)
        return -ENOMEM;

    node.pipe = pipe.release();
    node.size = 0;
    return 0;
}

int wait_for_peer(pipe_record& pipe, pipe_end& own, const pipe_end& peer)
{
    if (peer.open)
        return 0;

    ++own.waiting;
    int error = wait_until_interruptible(pipe.wait, [&] { return peer.open != 0; });
    if (--own.waiting == 0)
        wake_sleepers(pipe.wait);
    return error;
}

int join(pipe_record& pipe, pipe_end& own, const pipe_end& peer, bool needs_peer)
{
    if (++own.open == 1)
        wake_interruptible_sleepers(pipe.wait);

    if (int error = needs_peer ? wait_for_peer(pipe, own, peer) : 0) {
        --own.open;
        return error;
    }

    // The peers that were waiting must see this end before it can be closed again. They have been
    // woken, so this is brief, and a signal does not end it.
    wait_until(pipe.wait, [&] { return peer.waiting == 0; });
    return 0;
}

int open_end(pipe_record& pipe, open_file& file)
{
    switch (file.mode) {
    case file_mode::read:
        if (int error = join(pipe, pipe.readers, pipe.writers, !file.is_nonblocking()))
            return error;
        file.operations = pipe.writers.open ? &fifo_read_fops : &fifo_connecting_read_fops;
        return 0;

    case file_mode::write:
        if (file.is_nonblocking() && pipe.readers.open == 0)
            return -ENXIO;
        file.operations = &fifo_write_fops;
        return join(pipe, pipe.writers, pipe.readers, true);

    case file_mode::read | file_mode::write:
        file.operations = &fifo_rdwr_fops;
        join(pipe, pipe.readers, pipe.writers, false);
        return join(pipe, pipe.writers, pipe.readers, false);

    default:
        return -EINVAL;
    }
}

int fifo_file_open(inode& node, open_file& file)
{
    if (int error = attach_pipe_record(node))
        return error;

    int error = open_end(*node.pipe, file);
    if (error)
        pipe_end_closed(node);
    return error;
}

constexpr open_file_operations fifo_open_fops = {.open = fifo_file_open};
constexpr inode_operations fifo_inode_operations = {.default_file_operations = &fifo_open_fops};

} // namespace

void init_fifo(inode& node)
{
    node.operations = &fifo_inode_operations;
}
