// Charging memory to socks: send and receive buffers against their allowances, option memory
// against a limit for each sock, and the wait of a sender for send space.
//
// A charge is a buffer's `truesize`, taken back by its destructor, which may run in an interrupt:
// the counters change with interrupts masked.

#include "core/scheduler.h"
#include "network/skb_routines.h"
#include "network/sock_helpers.h"
#include "network/socket_layer.h"

int sysctl_wmem_max = 32767;
int sysctl_rmem_max = 32767;
int sysctl_wmem_default = 32767;
int sysctl_rmem_default = 32767;
int sysctl_optmem_max = 10240;

namespace {

void charge(s32& counter, s32 change)
{
    brief_interrupt_guard masked;
    counter += change;
}

skbuff* charged_buffer(sock& sk, u32 size, unsigned mask, s32& counter, void (*destructor)(skbuff&))
{
    skbuff* buffer = alloc_skb(size, mask);
    if (buffer) {
        charge(counter, buffer->truesize);
        buffer->destructor = destructor;
        buffer->sock = &sk;
    }
    return buffer;
}

bool may_send(const sock& sk)
{
    return sk.snd_charged < sk.snd_buf || (sk.shutdown & sock_shutdown::send) || sk.err;
}

// Until there is send space, the send side is shut, an error is pending or a signal comes. The
// sock has a socket to sleep on.
void wait_for_send_space(sock& sk)
{
    if (sk.socket)
        sk.socket->flags &= ~socket_flag::no_space;
    waiter queued{*sk.sleep};
    while (!signal_pending()) {
        set_current_state(task_state::interruptible);
        if (may_send(sk))
            break;
        schedule();
    }
    set_current_state(task_state::running);
}

} // namespace

skbuff* sock_wmalloc(sock& sk, u32 size, bool force, unsigned mask)
{
    if (!force && sk.snd_charged >= sk.snd_buf)
        return nullptr;
    return charged_buffer(sk, size, mask, sk.snd_charged, sock_wfree);
}

skbuff* sock_rmalloc(sock& sk, u32 size, bool force, unsigned mask)
{
    if (!force && sk.rcv_charged >= sk.rcv_buf)
        return nullptr;
    return charged_buffer(sk, size, mask, sk.rcv_charged, sock_rfree);
}

void sock_wfree(skbuff& buffer)
{
    sock& sk = *buffer.sock;
    charge(sk.snd_charged, -static_cast<s32>(buffer.truesize));
    sk.write_space(sk);
}

void sock_rfree(skbuff& buffer)
{
    charge(buffer.sock->rcv_charged, -static_cast<s32>(buffer.truesize));
}

bool sock_queue_charged(sock& sk, skbuff& buffer, skbuff_queue& queue)
{
    brief_interrupt_guard masked;
    if (sk.rcv_charged + static_cast<s32>(buffer.truesize) >= sk.rcv_buf)
        return false;
    buffer.sock = &sk;
    buffer.destructor = sock_rfree;
    sk.rcv_charged += buffer.truesize;
    __skb_queue_tail(queue, buffer);
    return true;
}

void* sock_kmalloc(sock& sk, size_t size, unsigned mask)
{
    if (static_cast<s64>(sk.opt_charged) + static_cast<s64>(size) >= sysctl_optmem_max)
        return nullptr;
    // Charged first, so that a sleep in the allocation cannot let another call past the limit.
    charge(sk.opt_charged, size);
    void* memory = kmalloc(size, mask);
    if (!memory)
        charge(sk.opt_charged, -static_cast<s32>(size));
    return memory;
}

void sock_kfree_s(sock& sk, void* memory, size_t size)
{
    kfree_s(memory, size);
    charge(sk.opt_charged, -static_cast<s32>(size));
}

s32 sock_rspace(const sock* sk)
{
    if (!sk)
        return 0;
    s32 room = sk->rcv_buf - sk->rcv_charged;
    return room > 0 ? room : 0;
}

skbuff* sock_alloc_send_skb(sock& sk, u32 size, u32 fallback, bool dont_wait, int& error)
{
    constexpr unsigned NO_IO = ALLOC_BUFFER;
    for (;;) {
        if (int pending = sock_error(sk)) {
            error = -pending;
            return nullptr;
        }
        if (sk.shutdown & sock_shutdown::send) {
            error = -EPIPE;
            return nullptr;
        }

        u32 wanted = size;
        if (fallback) {
            if (skbuff* buffer = sock_wmalloc(sk, size, false, NO_IO))
                return buffer;
            wanted = fallback;
        }
        if (skbuff* buffer = sock_wmalloc(sk, wanted, false, sk.alloc_mask))
            return buffer;

        // Within the allowance, it was memory that was short: waiting for the allowance would
        // never end, and trying again at once would never sleep.
        if (sk.snd_charged < sk.snd_buf) {
            error = -ENOBUFS;
            return nullptr;
        }

        if (sk.socket)
            sk.socket->flags |= socket_flag::no_space;
        if (dont_wait || !sk.sleep) {
            error = -EAGAIN;
            return nullptr;
        }
        if (signal_pending()) {
            error = -ERESTARTSYS;
            return nullptr;
        }
        wait_for_send_space(sk);
    }
}
