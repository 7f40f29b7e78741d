// The UDP and raw tables of socks: chains by the low bits of the local port, a power of two of
// them. They change with bottom halves held off, since the receive bottom half searches them.

#include "core/bottom_half.h"
#include "network/inet_family.h"

void inet_chain_insert(std::span<sock_hash_chain> table, sock& sk)
{
    bottom_half_guard held;
    sk.hash_index = sk.local_port & (table.size() - 1);
    table[sk.hash_index].push_front(sk);
}

void inet_chain_remove(sock& sk)
{
    bottom_half_guard held;
    sk.hash_link.unlink_if_linked();
}

void inet_chain_move(std::span<sock_hash_chain> table, sock& sk)
{
    bottom_half_guard held;
    sk.hash_link.unlink_if_linked();
    sk.hash_index = sk.local_port & (table.size() - 1);
    table[sk.hash_index].push_front(sk);
}
