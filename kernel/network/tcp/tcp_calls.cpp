// The smaller socket calls of TCP: poll, the TCP requests of ioctl, the options of level 6, and the
// wake-up of writers when send space comes back.
//
// Tasks only, but for the writer wake-up, which runs wherever a sent buffer is freed.

#include "abi/fcntl.h"
#include "abi/poll.h"
#include "cpu_board/user_access.h"
#include "network/socket_layer.h"
#include "tcp_private.h"
#include "vfs/poll.h"

// Answers a task's questions about a connection from the counters and sequence numbers in its
// sock, and changes the few settings a task may choose. Poll and the writer wake-up share one
// measure of send room, so both call a sock writable at the same fill level. A listening sock
// takes its own path in poll, which looks for a finished connection instead of data. The option
// calls keep the sending mode in sk.no_delay, which the segment code reads later, and hand other
// levels to the address family's handler.
int tcp_readable(sock& sk);

namespace {

namespace tcp_request {
constexpr unsigned readable = 0x467f;
constexpr unsigned send_space = 0x7472;
constexpr unsigned at_mark = 0x40047307;
} // namespace tcp_request

namespace tcp_option_name {
constexpr int no_delay = 1;
constexpr int max_segment = 2;
constexpr int hold_partial = 3;
} // namespace tcp_option_name

namespace nagle {
// The three modes exclude each other because they share the field sk.no_delay.
// tcp_send_fin_segment compares that field with a literal 0, so the value of on must stay 0.
constexpr u8 on = 0;
constexpr u8 off = 1;
constexpr u8 full_segments_only = 2;
} // namespace nagle

constexpr int TCP_MAX_REQUESTED_MSS = 32767;

// The difference is signed and clamped, so a sock charged beyond its limit has no room rather than
// a huge amount: 1000 - 1500 gives 0. After a shutdown of the sending side the answer is 0
// whatever the buffers hold.
s32 free_send_space(const sock& sk)
{
    if (sk.shutdown & sock_shutdown::send)
        return 0;
    return std::max<s32>(0, sk.snd_buf - sk.snd_charged);
}

// The lock keeps the request queue still during the walk. The link that the search fills in is not
// needed here, as nothing is unlinked.
unsigned tcp_listen_poll(sock& sk)
{
    lock_sock(sk);
    open_request** link = nullptr;
    bool ready = tcp_find_ready_request(sk.tcp, link);
    release_sock(sk);
    return ready ? POLLIN | POLLRDNORM : 0;
}

} // namespace

void tcp_wake_writer(sock& sk)
{
    if (sk.dead)
        return;
    if (sk.sleep)
        wake_interruptible_sleepers(*sk.sleep);
    // Sleepers are woken on each call, but the async notice waits until free space is at least
    // half of what is charged. With snd_buf 60000, a charge of 40000 leaves 20000 and passes;
    // 45000 leaves 15000 against 22500 and does not.
    if (free_send_space(sk) >= sk.snd_charged / 2 && sk.socket)
        sock_wake_async(sk.socket, async_wake::space);
}

unsigned tcp_socket_poll(open_file& file, socket& owner, poll_wait_table* table)
{
    sock& sk = *owner.sock;
    // Queueing comes before the state is read, so a change that happens after the checks still
    // wakes the caller.
    if (table && sk.sleep)
        poll_wait(file, *sk.sleep, table);
    if (sk.state == sock_state::listen)
        return tcp_listen_poll(sk);
    tcp_control_block& tp = sk.tcp;
    unsigned mask = 0;
    if (sk.err)
        mask |= POLLERR;
    if (sk.shutdown & sock_shutdown::receive)
        mask |= POLLHUP;
    if (sk.state != sock_state::syn_sent && sk.state != sock_state::syn_recv) {
        // With copied and urgent_seq at 1000 and rcv_next at 1001, the one unread byte is the
        // urgent one. Unless urgent data is read inline, a normal read would not return it, so it
        // must not raise POLLIN.
        bool only_urgent = tp.copied == tp.urgent_seq && tp.rcv_next == tp.copied + 1 &&
                           !sk.urg_inline && tp.urgent_data;
        if (tp.rcv_next != tp.copied && !only_urgent)
            mask |= POLLIN | POLLRDNORM;
        if (!(sk.shutdown & sock_shutdown::send)) {
            if (free_send_space(sk) >= sk.snd_charged / 2)
                mask |= POLLOUT;
            else
                owner.flags |= socket_flag::no_space;
        }
        if (tp.urgent_data & tcp_urgent::captured)
            mask |= POLLPRI;
    }
    return mask;
}

int tcp_socket_ioctl(sock& sk, unsigned command, unsigned long argument)
{
    int answer;
    switch (command) {
    case tcp_request::readable:
        if (sk.state == sock_state::listen)
            return -EINVAL;
        lock_sock(sk);
        answer = tcp_readable(sk);
        release_sock(sk);
        break;
    case tcp_request::send_space:
        if (sk.state == sock_state::listen)
            return -EINVAL;
        answer = free_send_space(sk);
        break;
    case tcp_request::at_mark:
        // True when urgent data is known and the next byte to be read is the urgent one.
        answer = sk.tcp.urgent_data && sk.tcp.urgent_seq == sk.tcp.copied;
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return user_write_value(answer, user_ptr<int>{argument}) ? -EFAULT : 0;
}

int tcp_socket_option_set(sock& sk, int level, int name, user_ptr<const void> value, int length)
{
    if (level != IPPROTO_TCP)
        return sk.tcp.family_ops->setsockopt(sk, level, name, value, length);
    // A longer value is accepted, but only its first int is read.
    if (length < static_cast<int>(sizeof(int)))
        return -EINVAL;
    int number;
    if (user_read_value(number, user_ptr<const int>{value.address()}))
        return -EFAULT;
    switch (name) {
    case tcp_option_name::no_delay:
        // Refused for zero as well as nonzero values: hold_partial must be cleared before no_delay
        // can be touched.
        if (sk.no_delay == nagle::full_segments_only)
            return -EINVAL;
        sk.no_delay = number ? nagle::off : nagle::on;
        return 0;
    case tcp_option_name::max_segment:
        if (number < 1 || number > TCP_MAX_REQUESTED_MSS)
            return -EINVAL;
        // The range check above makes the cast to u16 lossless. tcp_start_connect takes this value
        // as mss_limit, where 0 means that none was requested.
        sk.tcp.requested_mss = static_cast<u16>(number);
        return 0;
    case tcp_option_name::hold_partial:
        if (sk.no_delay == nagle::off)
            return -EINVAL;
        if (number) {
            sk.no_delay = nagle::full_segments_only;
        } else {
            // The mode changes before the push, so that tcp_push already runs under the new mode
            // and not under the one that holds partial segments.
            sk.no_delay = nagle::on;
            lock_sock(sk);
            tcp_push(sk);
            release_sock(sk);
        }
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int tcp_socket_option_get(sock& sk, int level, int name, user_ptr<void> value, user_ptr<int> length)
{
    if (level != IPPROTO_TCP)
        return sk.tcp.family_ops->getsockopt(sk, level, name, value, length);
    int size;
    if (user_read_value(size, user_ptr<const int>{length.address()}))
        return -EFAULT;
    // The minimum is taken as int, so a negative size stays negative for the check below; compared
    // as unsigned, -1 would have become 4.
    size = std::min<int>(size, sizeof(int));
    int answer;
    switch (name) {
    case tcp_option_name::no_delay:
        answer = sk.no_delay == nagle::off;
        break;
    case tcp_option_name::max_segment:
        answer = sk.tcp.requested_mss;
        break;
    case tcp_option_name::hold_partial:
        answer = sk.no_delay == nagle::full_segments_only;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (size < 0)
        return -EINVAL;
    // The length goes back first, then that many bytes of the answer. A size of 2 copies the first
    // two bytes of the int, and 0 copies none.
    if (user_write_value(size, length) || user_copy_out(value, &answer, static_cast<size_t>(size)))
        return -EFAULT;
    return 0;
}
