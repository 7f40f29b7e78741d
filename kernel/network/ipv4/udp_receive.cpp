// UDP's receive side: checking a datagram, finding its sock or socks, and turning ICMP errors about
// datagrams we sent into errors of their socks.
//
// All of it runs in the network bottom half; the table is searched with bottom halves held off.

#include "core/bottom_half.h"
#include "network/icmp.h"
#include "network/inet_family.h"
#include "network/inet_protocol.h"
#include "network/ip.h"
#include "network/ip_socket_options.h"
#include "network/skb_routines.h"
#include "network/snmp.h"
#include "network/tcp_setup.h"
#include "network/transport_checksum.h"
#include "network/udp.h"

namespace {

constexpr u32 BROADCAST_OR_MULTICAST = route_flag::broadcast | route_flag::multicast;

ip_header& ip_of(skbuff& buffer)
{
    return *reinterpret_cast<ip_header*>(buffer.network_header);
}

// 0 to accept, -1 to drop.
int udp_checksum_start(skbuff& buffer, const udp_header& header, u16 length, be32 source,
                       be32 destination)
{
    if (!header.checksum)
        return 0;
    switch (buffer.csum_state) {
    case checksum_state::unnecessary:
        return 0;
    case checksum_state::from_device:
        return csum_tcpudp_magic(source, destination, length, IPPROTO_UDP, buffer.csum) ? -1 : 0;
    default: {
        u32 sum = csum_partial(&header, length, 0);
        return csum_tcpudp_magic(source, destination, length, IPPROTO_UDP, sum) ? -1 : 0;
    }
    }
}

int interface_of(const skbuff& buffer)
{
    return buffer.dst ? route_of(*buffer.dst).input_interface : 0;
}

bool takes_group_datagram(const sock& sk, u16 port, be32 source, be16 source_port, be32 destination,
                          int interface)
{
    return sk.local_port == port && !(sk.dead && sk.state == sock_state::close) &&
           (sk.dest_addr == be32{} || sk.dest_addr == source) &&
           (sk.dest_port == be16{} || sk.dest_port == source_port) &&
           (sk.rcv_saddr == be32{} || sk.rcv_saddr == destination) &&
           (!sk.bound_ifindex || sk.bound_ifindex == interface);
}

// The next sock on the chain from `from` that takes the datagram, or null.
sock* next_member(sock_lookup_fields* from, const udp_header& header, const ip_header& ip,
                  int interface)
{
    for (sock_lookup_fields* at = from; at; at = sock_hash_chain::after(*at))
        if (takes_group_datagram(sock_of(*at), header.destination.host(), ip.source, header.source,
                                 ip.destination, interface))
            return &sock_of(*at);
    return nullptr;
}

// Every sock on the port gets a copy; the last takes the buffer itself.
void udp_deliver_multicast(skbuff& buffer, const udp_header& header, const ip_header& ip)
{
    int interface = interface_of(buffer);
    bottom_half_guard held;
    sock_hash_chain& chain = udp_hash[header.destination.host() & (UDP_HASH_CHAINS - 1)];
    sock* match = next_member(chain.front(), header, ip, interface);
    if (!match) {
        kfree_skb(buffer);
        return;
    }
    while (sock* next = next_member(sock_hash_chain::after(*match), header, ip, interface)) {
        if (skbuff* copy = skb_clone(buffer, ALLOC_ATOMIC))
            udp_queue_to_sock(*match, *copy);
        match = next;
    }
    udp_queue_to_sock(*match, buffer);
}

// The error an ICMP message stands for, and whether it ends the exchange; false when it is no
// error to report. Fragmentation needed is one only to a sock that does path-MTU discovery,
// which sets DF on what it sends.
bool udp_error_of(const icmp_header& icmp, sock& sk, int& error, bool& fatal)
{
    error = EHOSTUNREACH;
    fatal = false;
    switch (icmp.type) {
    case icmp_type::source_quench:
        return false;
    case icmp_type::dest_unreachable:
        if (icmp.code == icmp_unreachable::fragmentation_needed) {
            if (inet_area(sk).pmtu_mode == pmtu_discovery::dont)
                return false;
            error = EMSGSIZE;
            fatal = true;
        } else if (icmp.code <= icmp_unreachable::highest) {
            error = icmp_error_map[icmp.code].error;
            fatal = icmp_error_map[icmp.code].fatal;
        }
        return true;
    case icmp_type::parameter_problem:
        error = EPROTO;
        fatal = true;
        return true;
    default:
        return true;
    }
}

} // namespace

int udp_receive(skbuff& buffer, unsigned length)
{
    skb_pull(buffer, buffer.transport_header - buffer.data);
    ++ip_statistics.InDelivers;

    auto& header = *reinterpret_cast<udp_header*>(buffer.data);
    u16 datagram_length = header.length.host();
    if (length < UDP_HEADER_BYTES || datagram_length > length ||
        datagram_length < UDP_HEADER_BYTES) {
        ++udp_counters.InErrors;
        kfree_skb(buffer);
        return 0;
    }
    if (buffer.len > datagram_length) {
        skb_trim(buffer, datagram_length);
        // What the device summed covers the bytes cut off: sum what is left instead.
        if (buffer.csum_state == checksum_state::from_device)
            buffer.csum_state = checksum_state::to_compute;
    }

    ip_header& ip = ip_of(buffer);
    if (buffer.dst && (route_of(*buffer.dst).flags & BROADCAST_OR_MULTICAST)) {
        if (udp_checksum_start(buffer, header, datagram_length, ip.source, ip.destination)) {
            ++udp_counters.InErrors;
            kfree_skb(buffer);
            return 0;
        }
        udp_deliver_multicast(buffer, header, ip);
        return 0;
    }

    sock* sk;
    {
        bottom_half_guard held;
        sk = udp_lookup(ip.source, header.source, ip.destination, header.destination.host(),
                        interface_of(buffer));
    }
    if (!sk) {
        ++udp_counters.NoPorts;
        icmp_send(buffer, icmp_type::dest_unreachable, icmp_unreachable::port, 0);
        kfree_skb(buffer);
        return 0;
    }
    if (udp_checksum_start(buffer, header, datagram_length, ip.source, ip.destination)) {
        ++udp_counters.InErrors;
        kfree_skb(buffer);
        return 0;
    }
    udp_queue_to_sock(*sk, buffer);
    return 0;
}

void udp_icmp_error(skbuff& buffer, u8* inner)
{
    u32 length = buffer.tail - inner;
    auto& ip = *reinterpret_cast<ip_header*>(inner);
    u32 inner_header = ip.length();
    if (length < inner_header + UDP_HEADER_BYTES) {
        ++icmp_counters.InErrors;
        return;
    }
    const auto& header = *reinterpret_cast<const udp_header*>(inner + inner_header);

    // The datagram was ours, so its source is our address.
    sock* sk;
    {
        bottom_half_guard held;
        sk = udp_lookup(ip.destination, header.destination, ip.source, header.source.host(),
                        interface_of(buffer));
    }
    if (!sk) {
        ++icmp_counters.InErrors;
        return;
    }

    const icmp_header& icmp = icmp_header_of(buffer);
    int error;
    bool fatal;
    if (!udp_error_of(icmp, *sk, error, fatal))
        return;
    bool recv_errors = inet_area(*sk).recv_errors;
    if (!fatal && !recv_errors)
        return;
    if (sk->bsd_compat && sk->state != sock_state::established)
        return;
    if (recv_errors) {
        u32 info = 0;
        if (icmp.type == icmp_type::parameter_problem)
            info = icmp.problem_pointer();
        else if (icmp.type == icmp_type::dest_unreachable &&
                 icmp.code == icmp_unreachable::fragmentation_needed)
            info = icmp.next_hop_mtu();
        ip_queue_icmp_error(*sk, buffer, error, header.destination, info,
                            inner + inner_header + UDP_HEADER_BYTES);
    }
    sk->err = error;
    sk->error_report(*sk);
}

constinit inet_protocol_handler udp_protocol = {
    .receive = udp_receive,
    .error = udp_icmp_error,
    .next = &tcp_protocol,
    .protocol = IPPROTO_UDP,
    .name = "UDP",
};
