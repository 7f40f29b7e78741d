// What a Unix socket tells about itself without moving data: the answers to poll and to the two
// counting requests of ioctl.

#include "abi/poll.h"
#include "abi/termios.h"
#include "cpu_board/user_access.h"
#include "unix_internal.h"
#include "vfs/poll.h"

namespace {

s32 send_room(const sock& sk)
{
    // Charges can exceed the allowance: with `snd_buf` 1000 and 1200 charged, the answer is 0, not
    // -200.
    return std::max(sk.snd_buf - sk.snd_charged, 0);
}

} // namespace

int unix_ioctl(socket& owner, unsigned command, unsigned long argument)
{
    sock& sk = *owner.sock;
    s32 amount;
    switch (command) {
    case FIONREAD: {
        // A listener's queue holds connection requests, not data to count.
        if (sk.state == sock_state::listen)
            return -EINVAL;
        // The mask covers both the peek and the read of `len`, and ends with this block, before
        // the copy to user memory.
        brief_interrupt_guard masked;
        const skbuff* first = skb_peek(sk.receive_queue);
        // Only the first buffer counts: with 100 and 50 bytes queued, the answer is 100.
        amount = first ? static_cast<s32>(first->len) : 0;
        break;
    }
    case tty_request::output_count:
        amount = send_room(sk);
        break;
    default:
        return -EINVAL;
    }
    return user_write_value(amount, user_ptr<s32>{argument});
}

unsigned unix_poll(open_file& file, socket& owner, poll_wait_table* table)
{
    sock& sk = *owner.sock;
    // Queued before the state is read, so that a wake in between is not lost.
    poll_wait(file, *sk.sleep, table);

    unsigned mask = 0;
    if (sk.err)
        mask |= POLLERR;
    if (sk.shutdown & sock_shutdown::receive)
        mask |= POLLHUP;
    if (!sk.receive_queue.empty())
        mask |= POLLIN | POLLRDNORM;
    if (sk.type == SOCK_STREAM && sk.state == sock_state::close)
        mask |= POLLHUP;
    // The same threshold at which `unix_write_space` signals space; the peer's queue length plays
    // no part.
    if (send_room(sk) >= SOCK_MIN_WRITE_SPACE)
        mask |= POLLOUT | POLLWRBAND;
    return mask;
}
