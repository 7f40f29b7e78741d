// The socket side of UDP: its transport record, connecting, sending, reading a datagram out and
// its requests.
//
// Tasks, but for `udp_queue_to_sock`, which the receive bottom half and `release_sock` run.

#include "core/bottom_half.h"
#include "cpu_board/user_access.h"
#include "lib/scope_exit.h"
#include "memory/slab.h"
#include "network/datagram.h"
#include "network/inet_family.h"
#include "network/iovec.h"
#include "network/ip.h"
#include "network/ip_options.h"
#include "network/ip_output.h"
#include "network/ip_route.h"
#include "network/ip_socket_options.h"
#include "network/snmp.h"
#include "network/sock_helpers.h"
#include "network/transport_checksum.h"
#include "network/udp.h"

#include <string.h>

namespace {

constexpr int UDP_MAX_PAYLOAD = 65535;
constexpr unsigned UDP_SEND_FLAGS = MSG_DONTROUTE | MSG_DONTWAIT | MSG_NOSIGNAL;
constexpr u16 UDP_CHECKSUM_ZERO = 0xffff; // a computed 0, which on the wire would mean none

namespace request {
constexpr unsigned bytes_readable = 0x467f;
constexpr unsigned output_space = 0x7472;
} // namespace request

void udp_close_sock(sock& sk, long)
{
    sk.state = sock_state::close;
    inet_chain_remove(sk);
    sk.dead = 1;
    inet_socket_teardown(sk);
}

// What the fillers need to build the datagram: its header, the addresses of the pseudo-header,
// the user's data and the sum of what has been copied so far.
struct udp_fragment_header {
    udp_header header;
    be32 source;
    be32 destination;
    const iovec* vector;
    u32 sum;
};

// Fragments come from the last to the first; the first completes the sum and the header.
int udp_fill_fragment(const void* data, u8* into, u32 offset, u32 count)
{
    auto& fragment =
        *const_cast<udp_fragment_header*>(static_cast<const udp_fragment_header*>(data));
    if (offset) {
        return csum_copy_fromiovec_at(into, fragment.vector, offset - UDP_HEADER_BYTES, count,
                                      fragment.sum);
    }
    if (int error = csum_copy_fromiovec_at(into + UDP_HEADER_BYTES, fragment.vector, 0,
                                           count - UDP_HEADER_BYTES, fragment.sum))
        return error;
    u32 sum = csum_partial(&fragment.header, UDP_HEADER_BYTES, fragment.sum);
    u16 checksum = csum_tcpudp_magic(fragment.source, fragment.destination,
                                     fragment.header.length.host(), IPPROTO_UDP, sum);
    fragment.header.checksum = checksum ? checksum : UDP_CHECKSUM_ZERO;
    memcpy(into, &fragment.header, UDP_HEADER_BYTES);
    return 0;
}

int udp_fill_fragment_nocheck(const void* data, u8* into, u32 offset, u32 count)
{
    const auto& fragment = *static_cast<const udp_fragment_header*>(data);
    if (offset)
        return memcpy_fromiovec_at(into, fragment.vector, offset - UDP_HEADER_BYTES, count);
    if (int error = memcpy_fromiovec_at(into + UDP_HEADER_BYTES, fragment.vector, 0,
                                        count - UDP_HEADER_BYTES))
        return error;
    memcpy(into, &fragment.header, UDP_HEADER_BYTES);
    return 0;
}

// The cached route of a connected sock, with a reference of the caller's, or null when it is gone
// or obsolete and a fresh one must be looked up.
route_cache_entry* usable_cached_route(sock& sk)
{
    dst* cached = sk.dst_cache;
    if (!cached || cached->obsolete != dst_state::valid)
        return nullptr;
    take_reference(*cached);
    {
        brief_interrupt_guard masked;
        ++cached->use_count;
    }
    return &route_of(*cached);
}

// Where a datagram goes: the address that the message names, or the connected peer, which alone
// lets the sock's cached route serve.
struct udp_target {
    be32 address;
    be16 port;
    bool connected;
};

int udp_target_of(const sock& sk, const msghdr& message, udp_target& target)
{
    if (message.name) {
        if (message.name_len < sizeof(inet_socket_address))
            return -EINVAL;
        const auto& to = *pointer_to<const inet_socket_address>(message.name);
        if (to.family != AF_INET || to.port == be16{})
            return -EINVAL;
        target = {.address = to.address, .port = to.port, .connected = false};
        return 0;
    }
    if (sk.state != sock_state::established)
        return -ENOTCONN;
    target = {.address = sk.dest_addr, .port = sk.dest_port, .connected = true};
    return 0;
}

// The route of one datagram, with a reference of the caller's. The cached route serves unless the
// message or the options ask for something of their own.
int udp_route(sock& sk, const msghdr& message, const ip_send_cookie& cookie, be32 destination,
              bool may_use_cache, route_cache_entry*& route)
{
    inet_sock_area& inet = inet_area(sk);
    be32 source = cookie.address;
    be32 route_to = destination;
    const ip_options_record* options = cookie.options;
    if (options && options->source_route) {
        if (destination == be32{})
            return -EINVAL;
        route_to = options->first_hop;
    }

    u8 tos = static_cast<u8>(inet.tos & ROUTE_TOS_MASK);
    if (sk.local_route || (message.flags & MSG_DONTROUTE) ||
        (options && (options->flags & ip_options_flag::strict_route))) {
        tos |= ROUTE_TOS_ONLINK;
        may_use_cache = false;
    }
    s32 interface = cookie.interface_index;
    if (ipv4_is_multicast(destination)) {
        if (!interface)
            interface = inet.mc_ifindex;
        if (source == be32{})
            source = inet.mc_addr;
        may_use_cache = false;
    }

    route = may_use_cache ? usable_cached_route(sk) : nullptr;
    if (route)
        return 0;
    return inet_datagram_route(sk, route, route_to, source, tos, interface);
}

int udp_send_datagram(sock& sk, msghdr& message, int length)
{
    if (length > UDP_MAX_PAYLOAD)
        return -EMSGSIZE;
    if (message.flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (message.flags & ~UDP_SEND_FLAGS)
        return -EINVAL;
    udp_target target;
    if (int error = udp_target_of(sk, message, target))
        return error;

    bool may_use_cache = target.connected;
    ip_send_cookie cookie = {.address = sk.saddr, .interface_index = sk.bound_ifindex};
    ip_options_record* own_options = nullptr;
    scope_exit free_options{[&] { kfree(own_options); }}; // also when a later message is refused
    if (message.control_len) {
        if (int error = ip_control_message_parse(message, cookie, own_options))
            return error;
        may_use_cache = false;
    }
    if (!cookie.options)
        cookie.options = inet_area(sk).options;

    route_cache_entry* route;
    if (int error = udp_route(sk, message, cookie, target.address, may_use_cache, route))
        return error;
    scope_exit release_route{[&] { drop_reference(*route); }};

    udp_fragment_header fragment = {
        .header = {.source = sk.src_port,
                   .destination = target.port,
                   .length = to_be16(static_cast<u16>(length + UDP_HEADER_BYTES)),
                   .checksum = 0},
        .source = route->source,
        .destination = target.address == be32{} ? route->destination : target.address,
        .vector = pointer_to<const iovec>(message.iov),
        .sum = 0,
    };
    cookie.address = fragment.destination;
    ip_copy_routine* filler = sk.no_check == 1 ? udp_fill_fragment_nocheck : udp_fill_fragment;
    int error = ip_send_datagram(sk, filler, &fragment, length + UDP_HEADER_BYTES, cookie, *route,
                                 message.flags);
    if (error)
        return error;
    ++udp_counters.OutDatagrams;
    return length;
}

int udp_receive_user(sock& sk, msghdr& message, int length, bool dont_wait, unsigned flags,
                     int* address_length)
{
    *address_length = sizeof(inet_socket_address);
    if (flags & MSG_ERRQUEUE)
        return ip_read_error_queue(sk, message, length);

    int error = 0;
    skbuff* buffer = skb_recv_datagram(sk, flags, dont_wait, error);
    if (!buffer)
        return error;

    u32 copied = buffer->len - UDP_HEADER_BYTES;
    if (static_cast<u32>(length) < copied) {
        copied = length;
        message.flags |= MSG_TRUNC;
    }
    error =
        skb_copy_datagram_iovec(*buffer, UDP_HEADER_BYTES, pointer_to<iovec>(message.iov), copied);
    if (!error) {
        sk.stamp = buffer->stamp;
        if (message.name) {
            auto& name = *pointer_to<inet_socket_address>(message.name);
            name = {.family = AF_INET,
                    .port = load_unaligned<be16>(buffer->transport_header),
                    .address = load_unaligned<be32>(buffer->network_header + IP_SOURCE_OFFSET),
                    .zero = {}};
        }
        if (inet_area(sk).cmsg_flags)
            ip_cmsg_recv(message, *buffer);
    }
    skb_free_datagram(sk, *buffer);
    return error ? error : static_cast<int>(copied);
}

int udp_socket_ioctl(sock& sk, unsigned command, unsigned long argument)
{
    int value;
    switch (command) {
    case request::bytes_readable: {
        if (sk.state == sock_state::listen)
            return -EINVAL;
        brief_interrupt_guard masked;
        skbuff* first = skb_peek(sk.receive_queue);
        value = first ? static_cast<int>(first->len - UDP_HEADER_BYTES) : 0;
        break;
    }
    case request::output_space:
        if (sk.state == sock_state::listen)
            return -EINVAL;
        value = sk.snd_buf - sk.snd_charged;
        if (value < 0 || (sk.shutdown & sock_shutdown::send))
            value = 0;
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return user_write_value(value, user_ptr<int>{argument}) ? -EFAULT : 0;
}

} // namespace

// The receive bottom half and `release_sock` hand a datagram to its sock here.
int udp_queue_to_sock(sock& sk, skbuff& buffer)
{
    if (!sock_queue_charged(sk, buffer, sk.receive_queue)) {
        ++udp_counters.InErrors;
        ++ip_statistics.InDiscards;
        --ip_statistics.InDelivers;
        kfree_skb(buffer);
        return -1;
    }
    if (!sk.dead)
        sk.data_ready(sk, buffer.len);
    ++udp_counters.InDatagrams;
    return 0;
}

int datagram_connect(sock& sk, const socket_address* address, int length)
{
    if (length < static_cast<int>(sizeof(inet_socket_address)))
        return -EINVAL;
    const inet_socket_address& to = inet_address_of(*address);
    if (to.family == AF_UNSPEC) {
        // A disconnected sock takes datagrams from anybody again.
        sk.saddr = INADDR_ANY;
        sk.rcv_saddr = INADDR_ANY;
        sk.dest_addr = INADDR_ANY;
        sk.dest_port = be16{};
        sk.state = sock_state::close;
        inet_drop_route(sk);
        return 0;
    }
    if (to.family != AF_INET)
        return -EAFNOSUPPORT;
    inet_drop_route(sk);

    u8 tos = static_cast<u8>(inet_area(sk).tos | sk.local_route);
    route_cache_entry* route;
    if (int error = ip_route_output(route, to.address, sk.saddr, tos, sk.bound_ifindex))
        return error;
    if (to.address == be32{} || sk.saddr == be32{}) {
        route_cache_entry* again;
        int error =
            ip_route_output(again, route->destination, route->source, tos, sk.bound_ifindex);
        drop_reference(*route);
        if (error)
            return error;
        route = again;
    }
    if ((route->flags & route_flag::broadcast) && !sk.broadcast) {
        drop_reference(*route);
        return -EACCES;
    }
    if (sk.saddr == be32{})
        sk.saddr = route->source;
    if (sk.rcv_saddr == be32{})
        sk.rcv_saddr = route->source;
    sk.dest_addr = route->destination;
    sk.dest_port = to.port;
    sk.state = sock_state::established;
    sk.dst_cache = route;
    return 0;
}

constinit transport_protocol_ops udp_transport = {
    .socks = {},
    .close = udp_close_sock,
    .connect = datagram_connect,
    .accept = nullptr,
    .retransmit = nullptr,
    .write_wakeup = nullptr,
    .read_wakeup = nullptr,
    .poll = datagram_poll,
    .ioctl = udp_socket_ioctl,
    .init = nullptr,
    .destroy = nullptr,
    .shutdown = nullptr,
    .setsockopt = ip_socket_option_set,
    .getsockopt = ip_socket_option_get,
    .sendmsg = udp_send_datagram,
    .recvmsg = udp_receive_user,
    .bind = nullptr,
    .backlog_receive = udp_queue_to_sock,
    .hash = udp_hash_insert,
    .unhash = inet_chain_remove,
    .rehash = udp_hash_move,
    .pick_port = udp_pick_port,
    .port_conflict = udp_port_conflict,
    .name = "UDP",
};
