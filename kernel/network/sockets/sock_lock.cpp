// The user lock of a sock, and the simple sock lists with their delayed destruction.
//
// A task holds the user lock while it works on a sock; the network bottom half, which must not
// sleep, appends what arrives meanwhile to the backlog, and the releasing task hands it on. The
// lock's flag and the backlog change with bottom halves held off.

#include "core/bottom_half.h"
#include "core/scheduler.h"
#include "network/sock_helpers.h"

namespace {

constexpr u32 DESTROY_RETRY_TICKS = 10 * HZ;

void retry_destroy(void* data)
{
    sklist_destroy_socket(nullptr, *static_cast<sock*>(data));
}

// The bottom half reads the flag to choose between the sock and its backlog, so the flag is taken
// with it held off.
bool try_take_user_lock(sock& sk)
{
    bottom_half_guard held_off;
    if (sk.lock_owned)
        return false;
    sk.lock_owned = 1;
    return true;
}

} // namespace

void lock_sock(sock& sk)
{
    if (try_take_user_lock(sk))
        return;
    waiter queued{sk.lock_waiters};
    for (;;) {
        set_current_state(task_state::uninterruptible | task_state::exclusive);
        if (try_take_user_lock(sk))
            break;
        schedule();
    }
    set_current_state(task_state::running);
}

void release_sock(sock& sk)
{
    bottom_half_guard held_off;
    sk.lock_owned = 0;
    if (!sk.backlog.empty()) {
        list<skbuff, &skbuff::link> arrived;
        arrived.take_all(sk.backlog);
        while (skbuff* buffer = arrived.pop_front()) {
            buffer->link = {};
            if (sk.backlog_rcv)
                sk.backlog_rcv(sk, *buffer);
            else
                kfree_skb(*buffer);
        }
    }
    wake_sleepers(sk.lock_waiters);
}

void sklist_insert_socket(sock_hash_chain& list, sock& sk)
{
    bottom_half_guard held_off;
    list.push_front(sk);
}

void sklist_remove_socket(sock_hash_chain& list, sock& sk)
{
    bottom_half_guard held_off;
    for (const sock_lookup_fields& entry : list) {
        if (&entry == &sk) {
            sk.hash_link.unlink();
            return;
        }
    }
}

void sklist_destroy_socket(sock_hash_chain* list, sock& sk)
{
    if (list)
        sklist_remove_socket(*list, sk);
    skb_queue_purge(sk.receive_queue);
    if (sk.snd_charged == 0 && sk.rcv_charged == 0 && sk.dead) {
        sk_free(sk);
        return;
    }
    sk.timer.data = &sk;
    sk.timer.function = retry_destroy;
    mod_timer(sk.timer, jiffies + DESTROY_RETRY_TICKS);
}
