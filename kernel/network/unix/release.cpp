// The end of a Unix sock: its release from the socket, its destruction, and the timer that frees a
// record that peers or charged buffers still point at.
//
// Freeing a queued buffer may close the files passed in it, and a file may be a further Unix
// socket whose own queue holds more. Such buffers go to one queue that the outermost release
// empties, so a chain of any length costs one level of stack. The timer runs in the timer bottom
// half and touches only the sock it belongs to, which is on no chain by then, and the count of
// socks, which tasks change with bottom halves held off.

#include "core/bottom_half.h"
#include "core/timer.h"
#include "unix_internal.h"
#include "vfs/dentry.h"

namespace {

constinit skbuff_queue deferred;
bool freeing_deferred;

// Both tasks and the destroy timer end socks: the count changes with the timer held off.
void free_record(sock& sk)
{
    {
        bottom_half_guard held;
        --unix_sock_count;
    }
    sk_free(sk);
}

bool still_referenced(sock& sk)
{
    brief_interrupt_guard masked;
    return unix_area(sk).locks != 0 || sk.snd_charged != 0;
}

void unix_destroy_timer(void* data)
{
    sock& sk = *static_cast<sock*>(data);
    if (still_referenced(sk))
        mod_timer(sk.timer, jiffies + unix_retry_delay());
    else
        free_record(sk);
}

// A request that no listener will accept takes the sock made for it along.
void free_one(skbuff& buffer)
{
    if ((unix_control(buffer).attributes & UNIX_CONNECTION_REQUEST) && buffer.sock)
        unix_release_sock(*buffer.sock);
    kfree_skb(buffer);
}

} // namespace

void unix_defer_free(skbuff& buffer)
{
    skb_queue_tail(deferred, buffer);
}

bool unix_freeing_deferred()
{
    return freeing_deferred;
}

bool unix_free_deferred()
{
    if (freeing_deferred)
        return false;
    freeing_deferred = true;
    while (skbuff* buffer = skb_dequeue(deferred))
        free_one(*buffer);
    freeing_deferred = false;
    return true;
}

int unix_release(socket& owner, socket*)
{
    sock* sk = std::exchange(owner.sock, nullptr);
    if (!sk)
        return 0;
    if (owner.state != socket_state::unconnected)
        owner.state = socket_state::disconnecting;
    unix_release_sock(*sk);
    return 0;
}

void unix_release_sock(sock& sk)
{
    sk.state_change(sk);
    sk.dead = 1;
    sk.socket = nullptr;
    sk.sleep = nullptr;
    if (sk.state == sock_state::listen)
        wake_interruptible_sleepers(unix_ack_wait);
    if (sk.type == SOCK_DGRAM)
        wake_interruptible_sleepers(unix_dgram_wait);

    if (sock* peer = std::exchange(sk.pair, nullptr)) {
        if (sk.type == SOCK_STREAM && peer->pair == &sk) {
            peer->data_ready(*peer, 0);
            peer->shutdown = sock_shutdown::receive | sock_shutdown::send;
        }
        unix_unlock(*peer);
    }

    bool outermost = !unix_freeing_deferred();
    unix_destroy_socket(sk);
    if (outermost)
        unix_gc();
}

void unix_destroy_socket(sock& sk)
{
    unix_remove_from_table(sk);
    while (skbuff* buffer = skb_dequeue(sk.receive_queue))
        unix_defer_free(*buffer);
    unix_free_deferred();

    unix_sock_area& area = unix_area(sk);
    if (dentry* bound = std::exchange(area.dentry, nullptr))
        dput(*bound);

    if (still_referenced(sk)) {
        sk.state = sock_state::close;
        sk.dead = 1;
        sk.timer.data = &sk;
        sk.timer.function = unix_destroy_timer;
        mod_timer(sk.timer, jiffies + unix_delete_delay);
        return;
    }
    free_record(sk);
}
