// Local ports: the bind bucket of each port in use, the rules by which socks share a port, and the
// automatic choice of a free one.
//
// A sock owns its port's bucket from the moment it gets the port until its teardown or until its
// TIME-WAIT bucket takes its place; a bucket without owners and without its locked flag waits for
// the collector of the slow timer. Everything here holds bottom halves off.

#include "tcp_private.h"

u16 tcp_port_rover = 1023;

namespace {

auto& bind_chain(u16 port)
{
    return tcp_bind_table[port & (tcp_bind_size - 1)];
}

bool reusing(const sock& sk)
{
    return sk.reuse_addr && sk.state != sock_state::listen;
}

bool conflicts(const sock_lookup_fields& owner, const sock& sk)
{
    if (&owner == &sk || owner.bound_ifindex != sk.bound_ifindex)
        return false;
    if (sk.reuse_addr && owner.reuse_addr && owner.state != sock_state::listen)
        return false;
    return !owner.rcv_saddr || !sk.rcv_saddr || owner.rcv_saddr == sk.rcv_saddr;
}

// Takes the sock onto the bucket's owners at once.
void own(sock& sk, tcp_bind_bucket& bucket)
{
    if (!sk.port_link.linked())
        bucket.owners.push_front(sk);
    sk.bind_bucket = &bucket;
}

} // namespace

tcp_bind_bucket* tcp_bucket_find(u16 port)
{
    for (tcp_bind_bucket* bucket = bind_chain(port).front(); bucket;
         bucket = bind_chain(port).after(*bucket)) {
        if (bucket->port == port)
            return bucket;
    }
    return nullptr;
}

tcp_bind_bucket* tcp_bucket_create(u16 port)
{
    tcp_bind_bucket* bucket = tcp_bucket_cache.make(ALLOC_ATOMIC);
    if (!bucket)
        return nullptr;
    bucket->port = port;
    bucket->flags = tcp_bucket_flag::locked;
    bucket->owners.reset();
    bind_chain(port).push_front(*bucket);
    return bucket;
}

void tcp_bucket_lost_owner(tcp_bind_bucket&)
{
    tcp_slow_count_add(tcp_slow::bucket_gc, 1);
}

int tcp_port_conflict(sock& sk, u16 port)
{
    bottom_half_guard held_off;
    tcp_bind_bucket* bucket = tcp_bucket_find(port);
    if (bucket && !bucket->owners.empty()) {
        if (!((bucket->flags & tcp_bucket_flag::fast_reuse) && sk.reuse_addr)) {
            for (sock_lookup_fields& owner : bucket->owners) {
                if (conflicts(owner, sk))
                    return 1;
            }
        }
        own(sk, *bucket);
        return 0;
    }
    if (!bucket) {
        bucket = tcp_bucket_create(port);
        if (!bucket)
            return 1;
        if (reusing(sk))
            bucket->flags |= tcp_bucket_flag::fast_reuse;
        own(sk, *bucket);
        return 0;
    }
    if (!(bucket->flags & tcp_bucket_flag::locked)) {
        bucket->flags = tcp_bucket_flag::locked;
        if (reusing(sk))
            bucket->flags |= tcp_bucket_flag::fast_reuse;
        tcp_slow_count_add(tcp_slow::bucket_gc, -1);
    } else if (bucket->flags & tcp_bucket_flag::picked) {
        bucket->flags &= ~tcp_bucket_flag::picked;
    } else if (!(sk.reuse_addr && (bucket->flags & tcp_bucket_flag::fast_reuse))) {
        return 1;
    }
    own(sk, *bucket);
    return 0;
}

u16 tcp_pick_port()
{
    bottom_half_guard held_off;
    int low = sysctl_local_port_range[0];
    int high = sysctl_local_port_range[1];
    int remaining = high - low + 1;
    int rover = tcp_port_rover;
    bool found = false;
    while (remaining-- > 0) {
        ++rover;
        if (rover < low || rover > high)
            rover = low;
        if (!tcp_bucket_find(static_cast<u16>(rover))) {
            found = true;
            break;
        }
    }
    tcp_port_rover = static_cast<u16>(rover);
    if (!found)
        return 0;
    tcp_bind_bucket* bucket = tcp_bucket_create(static_cast<u16>(rover));
    if (!bucket)
        return 0;
    bucket->flags |= tcp_bucket_flag::picked;
    return static_cast<u16>(rover);
}

// A port was claimed and no connection made; or the sock is torn down.
void tcp_bucket_release(sock& sk)
{
    bottom_half_guard held_off;
    tcp_bind_bucket* bucket = tcp_bucket_find(sk.local_port);
    if (!bucket)
        return;
    if (sk.port_link.linked() && sk.bind_bucket == bucket) {
        sk.port_link.unlink();
        sk.bind_bucket = nullptr;
        if (bucket->owners.empty() && !(bucket->flags & tcp_bucket_flag::locked))
            tcp_bucket_lost_owner(*bucket);
    }
    if (bucket->owners.empty() && (bucket->flags & tcp_bucket_flag::locked)) {
        bucket->flags &= ~(tcp_bucket_flag::locked | tcp_bucket_flag::fast_reuse);
        tcp_bucket_lost_owner(*bucket);
    }
}

void tcp_bucket_collect(tcp_slow_timer_slot& slot)
{
    bottom_half_guard held_off;
    s32 freed = 0;
    for (unsigned index = 0; index < tcp_bind_size; ++index) {
        auto& chain = tcp_bind_table[index];
        for (tcp_bind_bucket* bucket = chain.front(); bucket;) {
            tcp_bind_bucket* next = chain.after(*bucket);
            if (bucket->owners.empty() && !(bucket->flags & tcp_bucket_flag::locked)) {
                bucket->link.unlink();
                tcp_bucket_cache.destroy(bucket);
                ++freed;
            }
            bucket = next;
        }
    }
    brief_interrupt_guard masked;
    slot.count = std::max(0, slot.count - freed);
}
