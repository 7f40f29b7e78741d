// The tables in which TCP finds its connections: the established table with its TIME-WAIT half,
// the listening table and the cache of the last connection found for each peer port.
//
// They are made at start-up and never resized. Every search and change holds bottom halves off,
// since the network bottom half reads them.

#include "core/printk.h"
#include "lib/string.h"
#include "tcp_private.h"

sock_hash_chain* tcp_established_table;
unsigned tcp_established_size;
sock_hash_chain tcp_listening_table[32];
chain<tcp_bind_bucket, &tcp_bind_bucket::link>* tcp_bind_table;
unsigned tcp_bind_size;

slab_cache<open_request> tcp_request_cache;
slab_cache<tcp_tw_bucket> tcp_tw_cache;
slab_cache<tcp_bind_bucket> tcp_bucket_cache;

namespace {

constexpr unsigned LISTEN_CHAINS = 32;
constexpr unsigned CACHE_ENTRIES = 32;
constexpr unsigned MIN_ORDER = 5;
constexpr unsigned PAGES_PER_TABLE_PAGE = 256; // one table page for each 256 of memory

sock* last_lookup[CACHE_ENTRIES];

unsigned cache_index(be16 port)
{
    u16 p = port.raw();
    return (p ^ (p >> 7)) & (CACHE_ENTRIES - 1);
}

// Whole zeroed pages for a table: the order that succeeded, or -1.
address_t table_pages(unsigned& order)
{
    for (;;) {
        address_t pages = __get_free_pages(ALLOC_ATOMIC, order);
        if (pages) {
            memset(pointer_to<void>(pages), 0, PAGE_SIZE << order);
            return pages;
        }
        if (order == MIN_ORDER)
            return 0;
        --order;
    }
}

bool matches(const sock_lookup_fields& candidate, be32 peer, be16 peer_port, be32 local,
             u16 local_port, s32 ifindex)
{
    return candidate.dest_addr == peer && candidate.rcv_saddr == local &&
           candidate.dest_port == peer_port && candidate.local_port == local_port &&
           (candidate.bound_ifindex == 0 || candidate.bound_ifindex == ifindex);
}

// Makes the sock an owner of its port's bucket, as its bucket's rules say; the bucket's locked
// and picked flags end here. A sock that took the port through a bind is an owner already, so
// that a port-sharer that leaves first cannot have the bucket collected under it. Its lock must
// end all the same: whatever owner leaves the bucket last, a TIME-WAIT bucket included, then
// hands it to the collector.
void bind_to_bucket(sock& sk)
{
    tcp_bind_bucket* bucket =
        sk.port_link.linked() ? sk.bind_bucket : tcp_bucket_find(sk.local_port);
    if (!bucket)
        return;
    bool reusing = sk.reuse_addr && sk.state != sock_state::listen;
    if (sk.port_link.linked()) {
        bucket->flags &= ~(tcp_bucket_flag::locked | tcp_bucket_flag::picked);
        if (!reusing)
            bucket->flags &= ~tcp_bucket_flag::fast_reuse;
        return;
    }
    if (!bucket->owners.empty()) {
        if (!reusing)
            bucket->flags &= ~tcp_bucket_flag::fast_reuse;
    } else {
        bucket->flags = reusing ? tcp_bucket_flag::fast_reuse : 0;
    }
    bucket->owners.push_front(sk);
    sk.bind_bucket = bucket;
}

} // namespace

void tcp_init()
{
    if (!tcp_request_cache.create("tcp_open_request"))
        panic("tcp_init: Cannot alloc open_request cache.");
    if (!tcp_bucket_cache.create("tcp_bind_bucket"))
        panic("tcp_init: Cannot alloc tcp_bind_bucket cache.");
    if (!tcp_tw_cache.create("tcp_tw_bucket"))
        panic("tcp_init: Cannot alloc tcp_tw_bucket cache.");

    unsigned order = MIN_ORDER;
    while ((1U << order) < (total_ram_pages / PAGES_PER_TABLE_PAGE))
        ++order;

    address_t established = table_pages(order);
    if (!established)
        panic("Failed to allocate TCP established hash table\n");
    tcp_established_size = (PAGE_SIZE << order) / sizeof(sock_hash_chain);
    tcp_established_table = pointer_to<sock_hash_chain>(established);

    address_t bind = table_pages(order);
    if (!bind)
        panic("Failed to allocate TCP bind hash table\n");
    tcp_bind_size = (PAGE_SIZE << order) / sizeof(tcp_bind_table[0]);
    tcp_bind_table = pointer_to<chain<tcp_bind_bucket, &tcp_bind_bucket::link>>(bind);

    printk("TCP: Hash tables configured (established %d bind %d)\n", tcp_established_size,
           tcp_bind_size);
}

void tcp_forget_cached(sock& sk)
{
    sock*& entry = last_lookup[cache_index(sk.dest_port)];
    if (entry == &sk)
        entry = nullptr;
}

void tcp_hash_insert(sock& sk)
{
    if (sk.state == sock_state::close)
        return;
    bottom_half_guard held_off;
    unsigned index = tcp_established_hash(sk.rcv_saddr, sk.local_port, sk.dest_addr, sk.dest_port);
    sk.hash_index = static_cast<s32>(index);
    tcp_established_table[index].push_front(sk);
    bind_to_bucket(sk);
}

// The sock keeps its port until its teardown or its TIME-WAIT bucket takes it.
void tcp_hash_remove(sock& sk)
{
    bottom_half_guard held_off;
    if (sk.hash_link.linked()) {
        sk.hash_link.unlink();
        tcp_forget_cached(sk);
    }
}

void tcp_hash_move(sock& sk)
{
    bottom_half_guard held_off;
    if (sk.hash_link.linked()) {
        sk.hash_link.unlink();
        tcp_forget_cached(sk);
    }
    if (sk.state == sock_state::close)
        return;
    if (sk.state == sock_state::listen) {
        tcp_listening_table[sk.local_port & (LISTEN_CHAINS - 1)].push_front(sk);
        bind_to_bucket(sk);
        return;
    }
    unsigned index = tcp_established_hash(sk.rcv_saddr, sk.local_port, sk.dest_addr, sk.dest_port);
    sk.hash_index = static_cast<s32>(index);
    tcp_established_table[index].push_front(sk);
}

sock* tcp_listener_lookup(be32 local, u16 local_port, s32 ifindex)
{
    bottom_half_guard held_off;
    sock* best = nullptr;
    int best_score = 0;
    for (sock_lookup_fields& fields : tcp_listening_table[local_port & (LISTEN_CHAINS - 1)]) {
        sock& sk = sock_of(fields);
        if (sk.local_port != local_port)
            continue;
        if (sk.rcv_saddr && sk.rcv_saddr != local)
            continue;
        if (sk.bound_ifindex && sk.bound_ifindex != ifindex)
            continue;
        int score = 1 + (sk.rcv_saddr ? 1 : 0) + (sk.bound_ifindex ? 1 : 0);
        if (score == 3)
            return &sk;
        if (score > best_score) {
            best = &sk;
            best_score = score;
        }
    }
    return best;
}

sock_lookup_fields* tcp_v4_lookup(be32 peer, be16 peer_port, be32 local, be16 local_port,
                                  s32 ifindex)
{
    bottom_half_guard held_off;
    u16 port = local_port.host();
    sock*& cached = last_lookup[cache_index(peer_port)];
    if (cached && matches(*cached, peer, peer_port, local, port, ifindex))
        return cached;

    unsigned index = tcp_established_hash(local, port, peer, peer_port);
    for (sock_lookup_fields& candidate : tcp_established_table[index]) {
        if (!matches(candidate, peer, peer_port, local, port, ifindex))
            continue;
        if (candidate.state == sock_state::established)
            cached = &sock_of(candidate);
        return &candidate;
    }
    for (sock_lookup_fields& candidate : tcp_established_table[index + tcp_established_size / 2]) {
        if (matches(candidate, peer, peer_port, local, port, ifindex))
            return &candidate;
    }
    return tcp_listener_lookup(local, port, ifindex);
}

int tcp_v4_unique_tuple(sock& sk)
{
    bottom_half_guard held_off;
    tcp_bind_bucket* bucket = tcp_bucket_find(sk.local_port);
    if (!bucket || bucket->owners.empty())
        return 1;
    sock_lookup_fields* found = tcp_v4_lookup(sk.dest_addr, sk.dest_port, sk.rcv_saddr,
                                              to_be16(sk.local_port), sk.bound_ifindex);
    return !found || found->state == sock_state::listen;
}
