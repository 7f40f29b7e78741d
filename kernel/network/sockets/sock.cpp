// Protocol socks: the cache they come from, their defaults, and the callbacks that wake a sock's
// readers and writers.
//
// The callbacks run in whatever context made the event, bottom halves included, and never sleep.
// They do nothing once the sock has lost its socket.

#include "core/printk.h"
#include "memory/slab.h"
#include "network/sock_helpers.h"
#include "network/socket_layer.h"

#include <new>

namespace {

kmem_cache* sock_cache;

void wake_readers_and_writers(sock& sk)
{
    if (sk.sleep)
        wake_interruptible_sleepers(*sk.sleep);
}

void sock_def_wakeup(sock& sk)
{
    if (!sk.dead)
        wake_readers_and_writers(sk);
}

void sock_def_error_report(sock& sk)
{
    if (sk.dead)
        return;
    wake_readers_and_writers(sk);
    sock_wake_async(sk.socket, async_wake::io);
}

void sock_def_readable(sock& sk, int)
{
    if (sk.dead)
        return;
    wake_readers_and_writers(sk);
    sock_wake_async(sk.socket, async_wake::data);
}

// A writer is not woken until it can make real progress.
void sock_def_write_space(sock& sk)
{
    if (sk.dead || 2 * sk.snd_charged > sk.snd_buf)
        return;
    wake_readers_and_writers(sk);
    if (!(sk.shutdown & sock_shutdown::send) && sk.snd_buf - sk.snd_charged >= SOCK_MIN_WRITE_SPACE)
        sock_wake_async(sk.socket, async_wake::space);
}

void sock_def_destruct(sock& sk)
{
    kfree(std::exchange(sk.destruct_hook, nullptr));
}

} // namespace

void sk_init()
{
    sock_cache = kmem_cache_create("sock", SOCK_OBJECT_SIZE, 0, CACHE_LINE_ALIGN, nullptr, nullptr);
    if (!sock_cache)
        panic("cannot create sock cache");
}

sock* sk_alloc(int family, unsigned mask, bool zero)
{
    void* memory = kmem_cache_alloc(sock_cache, mask);
    if (!memory || !zero)
        return static_cast<sock*>(memory);
    auto* sk = new (memory) sock{};
    sk->family = family;
    return sk;
}

void sk_free(sock& sk)
{
    if (sk.destruct)
        sk.destruct(sk);
    if (sk.opt_charged)
        printk("<7>sk_free: optmem leakage (%d bytes) detected.\n", sk.opt_charged);
    kmem_cache_free(sock_cache, &sk);
}

void sock_init_data(socket* owner, sock& sk)
{
    skb_queue_head_init(sk.receive_queue);
    skb_queue_head_init(sk.write_queue);
    skb_queue_head_init(sk.error_queue);
    sk.alloc_mask = ALLOC_KERNEL;
    sk.state = sock_state::close;
    sk.timer = {};
    sk.detached = 1;
    sk.socket = owner;
    sk.rcv_buf = sysctl_rmem_default;
    sk.snd_buf = sysctl_wmem_default;
    if (owner) {
        sk.sleep = &owner->wait;
        sk.type = owner->type;
        owner->sock = &sk;
    } else {
        sk.sleep = nullptr;
    }
    sk.state_change = sock_def_wakeup;
    sk.data_ready = sock_def_readable;
    sk.write_space = sock_def_write_space;
    sk.error_report = sock_def_error_report;
    sk.destruct = sock_def_destruct;
    sk.peer_cred = {.pid = 0, .uid = static_cast<uid_t>(-1), .gid = static_cast<gid_t>(-1)};
}
