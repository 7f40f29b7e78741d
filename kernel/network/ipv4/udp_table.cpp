// The table of UDP socks by local port: hashing, the choice of an automatic port, the test for a
// port already taken, and the lookup of the sock a datagram is for.
//
// 128 chains, by the low 7 bits of the port. Everything here runs with bottom halves held off,
// since the receive bottom half searches the same chains.

#include "abi/inet.h"
#include "core/bottom_half.h"
#include "network/inet_family.h"
#include "network/udp.h"

sock_hash_chain udp_hash[UDP_HASH_CHAINS];

constexpr int DEFAULT_LOCAL_PORT_LOW = 1024;
constexpr int DEFAULT_LOCAL_PORT_HIGH = 4999;
int sysctl_local_port_range[2] = {DEFAULT_LOCAL_PORT_LOW, DEFAULT_LOCAL_PORT_HIGH};

namespace {

constexpr unsigned CHAIN_MASK = UDP_HASH_CHAINS - 1;
constexpr int NO_CHAIN_YET = 32767;
constexpr int BEST_SCORE = 4;

int port_rover;

sock_hash_chain& chain_of(u16 port)
{
    return udp_hash[port & CHAIN_MASK];
}

bool is_gone(const sock& sk)
{
    return sk.dead && sk.state == sock_state::close;
}

bool port_is_held(u16 port)
{
    for (sock_lookup_fields& member : chain_of(port))
        if (member.local_port == port)
            return true;
    return false;
}

// Brings a port that walked past the top back into the range. A range of at least one chain per
// residue keeps the port's chain; a narrower one wraps.
int fold_into_range(int port, int low, int high)
{
    if (port <= high)
        return port;
    int span = high - low + 1;
    if (span >= static_cast<int>(UDP_HASH_CHAINS))
        return low + ((port - low) & CHAIN_MASK);
    return low + (port - low) % span;
}

// The first port from `start` on its chain that no sock holds, or 0 when the range has none. A
// range narrower than the chains is searched port by port.
u16 first_free_on_chain(int start, int low, int high)
{
    int span = high - low + 1;
    bool wide = span >= static_cast<int>(UDP_HASH_CHAINS);
    int step = wide ? UDP_HASH_CHAINS : 1;
    int tries = wide ? span / static_cast<int>(UDP_HASH_CHAINS) + 1 : span;
    int port = fold_into_range(start, low, high);
    for (int tried = 0; tried < tries; ++tried) {
        if (!port_is_held(port))
            return port;
        port = fold_into_range(port + step, low, high);
    }
    return 0;
}

} // namespace

void udp_hash_insert(sock& sk)
{
    inet_chain_insert(udp_hash, sk);
}

void udp_hash_move(sock& sk)
{
    inet_chain_move(udp_hash, sk);
}

// The search prefers an empty chain and otherwise the shortest, so that chains stay short. The
// range never holds more than 65535 ports, so a bounded walk finds a free one if there is one.
u16 udp_pick_port()
{
    bottom_half_guard held;
    int low = sysctl_local_port_range[0];
    int high = sysctl_local_port_range[1];
    int span = high - low + 1;
    if (port_rover < low || port_rover > high)
        port_rover = low;

    int best = port_rover;
    int best_length = NO_CHAIN_YET;
    int steps = span < static_cast<int>(UDP_HASH_CHAINS) ? span : UDP_HASH_CHAINS;
    for (int i = 0; i < steps; ++i) {
        int port = fold_into_range(port_rover + i, low, high);
        int length = 0;
        for (sock_lookup_fields& member : chain_of(port)) {
            (void)member;
            if (++length >= best_length)
                break;
        }
        if (length == 0) {
            port_rover = port;
            return port;
        }
        if (length < best_length) {
            best_length = length;
            best = port;
        }
    }

    u16 chosen = first_free_on_chain(best, low, high);
    if (chosen)
        port_rover = chosen;
    return chosen;
}

int udp_port_conflict(sock& sk, u16 port)
{
    bottom_half_guard held;
    for (sock_lookup_fields& member : chain_of(port)) {
        sock& other = sock_of(member);
        if (&other == &sk || other.local_port != port || other.bound_ifindex != sk.bound_ifindex)
            continue;
        bool shared = sk.reuse_addr && other.reuse_addr && other.state != sock_state::listen;
        if (other.rcv_saddr != INADDR_ANY && sk.rcv_saddr != INADDR_ANY) {
            if (other.rcv_saddr == sk.rcv_saddr && !shared)
                return 1;
        } else if (!shared) {
            return 1;
        }
    }
    return 0;
}

sock* udp_lookup(be32 remote_address, be16 remote_port, be32 local_address, u16 local_port,
                 int interface_index)
{
    sock* best = nullptr;
    int best_score = -1;
    for (sock_lookup_fields& member : chain_of(local_port)) {
        sock& candidate = sock_of(member);
        if (candidate.local_port != local_port || is_gone(candidate))
            continue;
        int score = 0;
        if (candidate.rcv_saddr != INADDR_ANY) {
            if (candidate.rcv_saddr != local_address)
                continue;
            ++score;
        }
        if (candidate.dest_addr != INADDR_ANY) {
            if (candidate.dest_addr != remote_address)
                continue;
            ++score;
        }
        if (candidate.dest_port != be16{}) {
            if (candidate.dest_port != remote_port)
                continue;
            ++score;
        }
        if (candidate.bound_ifindex) {
            if (candidate.bound_ifindex != interface_index)
                continue;
            ++score;
        }
        if (score == BEST_SCORE)
            return &candidate;
        if (score > best_score) {
            best = &candidate;
            best_score = score;
        }
    }
    return best;
}
