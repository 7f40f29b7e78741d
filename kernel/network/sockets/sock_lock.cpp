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

} // namespace

void lock_sock(sock& sk)
{
    ++local_bh_count;
    compiler_barrier();
    if (sk.lock_owned) {
        waiter queued{sk.lock_waiters};
        for (;;) {
            set_current_state(task_state::uninterruptible | task_state::exclusive);
            if (!sk.lock_owned)
                break;
            --local_bh_count;
            schedule();
            ++local_bh_count;
        }
        set_current_state(task_state::running);
    }
    sk.lock_owned = 1;
    compiler_barrier();
    --local_bh_count;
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

void sklist_remove_socket(sock_hash_chain&, sock& sk)
{
    bottom_half_guard held_off;
    sk.hash_link.unlink_if_linked();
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
