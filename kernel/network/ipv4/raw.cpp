// Raw IPv4 sockets: socks of one protocol each, which receive a copy of every local datagram of
// it, header included, and send datagrams whose payload, or whole datagram, the user writes.
//
// The table has 32 chains, by the protocol's low 5 bits; it changes and is searched with bottom
// halves held off. Delivery runs in the network bottom half; the socket calls in tasks.

#include "network/raw.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/task.h"
#include "cpu_board/user_access.h"
#include "lib/scope_exit.h"
#include "memory/slab.h"
#include "network/datagram.h"
#include "network/fib.h"
#include "network/icmp.h"
#include "network/inet_family.h"
#include "network/iovec.h"
#include "network/ip.h"
#include "network/ip_io.h"
#include "network/ip_options.h"
#include "network/ip_output.h"
#include "network/ip_route.h"
#include "network/ip_socket_options.h"
#include "network/snmp.h"
#include "network/sock_helpers.h"
#include "network/udp.h"

#include <algorithm>

sock_hash_chain raw_hash[RAW_HASH_CHAINS];

namespace {

constexpr int RAW_MAX_LENGTH = 65535;
constexpr unsigned RAW_SEND_FLAGS = MSG_DONTROUTE | MSG_DONTWAIT;
constexpr int SOL_RAW = 255;
constexpr int ICMP_FILTER_OPTION = 1;
constexpr u8 ICMP_FILTER_TYPES = 32;

bool warned_about_family;

// The ICMP types that a protocol-1 sock does not want, one bit each.
u32& icmp_filter(sock& sk)
{
    return inet_area(sk).icmp_filter;
}

void raw_close_sock(sock& sk, long)
{
    sk.state = sock_state::close;
    sk.prot->unhash(sk);
    if (sk.type == SOCK_RAW && sk.local_port != IPPROTO_RAW)
        ip_router_alert_control(sk, false, nullptr);
    sk.dead = 1;
    inet_socket_teardown(sk);
}

int raw_init_sock(sock& sk)
{
    if (sk.local_port == IPPROTO_ICMP)
        icmp_filter(sk) = 0;
    return 0;
}

int raw_bind(sock& sk, const socket_address* address, int length)
{
    if (sk.state != sock_state::close || length < static_cast<int>(sizeof(inet_socket_address)))
        return -EINVAL;
    const inet_socket_address& wanted = inet_address_of(*address);
    route_type type = fib_address_type(wanted.address);
    if (wanted.address != INADDR_ANY && !inet_may_bind_to(type))
        return -EADDRNOTAVAIL;
    sk.rcv_saddr = wanted.address;
    sk.saddr = wanted.address;
    if (type == route_type::broadcast || type == route_type::multicast)
        sk.saddr = INADDR_ANY; // sent from whichever address routing picks
    inet_drop_route(sk);
    return 0;
}

// What the fillers copy from, and the route whose source a written header may take.
struct raw_send_header {
    const iovec* vector;
    be32 source;
    route_cache_entry* route;
};

int raw_fill_fragment(const void* data, u8* into, u32 offset, u32 count)
{
    const auto& send = *static_cast<const raw_send_header*>(data);
    return memcpy_fromiovec_at(into, send.vector, offset, count);
}

// The user's header is completed where it leaves fields to us; one that is malformed goes out as
// written, so that such headers can be sent on purpose.
int raw_fill_fragment_hdrincl(const void* data, u8* into, u32 offset, u32 count)
{
    const auto& send = *static_cast<const raw_send_header*>(data);
    if (int error = memcpy_fromiovec_at(into, send.vector, offset, count))
        return error;
    if (offset || count < IP_HEADER_MIN)
        return 0;
    auto& header = *reinterpret_cast<ip_header*>(into);
    if (header.length() < IP_HEADER_MIN || header.length() > count)
        return 0;
    if (header.source == be32{})
        header.source = send.route->source;
    header.total_length = to_be16(static_cast<u16>(count));
    if (header.id == be16{})
        header.id = ip_take_id();
    ip_send_check(header);
    return 0;
}

// The address a datagram goes to: the one the message names, or the connected peer. A name of the
// unspecified family is taken, once with a warning.
int raw_destination_of(const sock& sk, const msghdr& message, be32& destination)
{
    if (!message.name) {
        if (sk.state != sock_state::established)
            return -EINVAL;
        destination = sk.dest_addr;
        return 0;
    }
    if (message.name_len < sizeof(inet_socket_address))
        return -EINVAL;
    const auto& to = *pointer_to<const inet_socket_address>(message.name);
    if (to.family != AF_INET) {
        if (!warned_about_family) {
            warned_about_family = true;
            printk("<6>%s forgot to set AF_INET in raw sendmsg. Fix it!\n", current->comm);
        }
        if (to.family != AF_UNSPEC)
            return -EINVAL;
    }
    destination = to.address;
    return 0;
}

// The route of one datagram, with a reference of the caller's.
int raw_route(sock& sk, const msghdr& message, const ip_send_cookie& cookie, be32 destination,
              route_cache_entry*& route)
{
    inet_sock_area& inet = inet_area(sk);
    be32 source = cookie.address;
    be32 route_to = destination;
    if (const ip_options_record* options = cookie.options) {
        if (inet.hdr_included)
            return -EINVAL;
        if (options->source_route) {
            if (destination == be32{})
                return -EINVAL;
            route_to = options->first_hop;
        }
    }

    u8 tos = static_cast<u8>((inet.tos & ROUTE_TOS_MASK) | sk.local_route |
                             ((message.flags & MSG_DONTROUTE) ? ROUTE_TOS_ONLINK : 0));
    s32 interface = cookie.interface_index;
    if (ipv4_is_multicast(destination)) {
        if (!interface)
            interface = inet.mc_ifindex;
        if (source == be32{})
            source = inet.mc_addr;
    }
    return inet_datagram_route(sk, route, route_to, source, tos, interface);
}

int raw_send_datagram(sock& sk, msghdr& message, int length)
{
    if (length > RAW_MAX_LENGTH)
        return -EMSGSIZE;
    if (message.flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (message.flags & ~RAW_SEND_FLAGS)
        return -EINVAL;
    inet_sock_area& inet = inet_area(sk);
    if (inet.hdr_included && length < static_cast<int>(IP_HEADER_MIN))
        return -EINVAL;
    be32 destination;
    if (int error = raw_destination_of(sk, message, destination))
        return error;

    ip_send_cookie cookie = {.address = sk.saddr, .interface_index = sk.bound_ifindex};
    ip_options_record* own_options = nullptr;
    scope_exit free_options{[&] { kfree(own_options); }}; // also when a later message is refused
    if (message.control_len)
        if (int error = ip_control_message_parse(message, cookie, own_options))
            return error;
    if (!cookie.options)
        cookie.options = inet.options;

    route_cache_entry* route;
    if (int error = raw_route(sk, message, cookie, destination, route))
        return error;
    scope_exit release_route{[&] { drop_reference(*route); }};

    raw_send_header send = {
        .vector = pointer_to<const iovec>(message.iov), .source = route->source, .route = route};
    cookie.address = destination == be32{} ? route->destination : destination;
    int error =
        ip_send_datagram(sk, inet.hdr_included ? raw_fill_fragment_hdrincl : raw_fill_fragment,
                         &send, length, cookie, *route, message.flags);
    return error ? error : length;
}

int raw_receive_user(sock& sk, msghdr& message, int length, bool dont_wait, unsigned flags,
                     int* address_length)
{
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    *address_length = sizeof(inet_socket_address);
    if (flags & MSG_ERRQUEUE)
        return ip_read_error_queue(sk, message, length);

    int error = 0;
    skbuff* buffer = skb_recv_datagram(sk, flags, dont_wait, error);
    if (!buffer)
        return error;

    u32 copied = buffer->len;
    if (static_cast<u32>(length) < copied) {
        copied = length;
        message.flags |= MSG_TRUNC;
    }
    error = skb_copy_datagram_iovec(*buffer, 0, pointer_to<iovec>(message.iov), copied);
    if (!error) {
        sk.stamp = buffer->stamp;
        if (message.name)
            *pointer_to<inet_socket_address>(message.name) = {
                .family = AF_INET,
                .port = {},
                .address = load_unaligned<be32>(buffer->network_header + IP_SOURCE_OFFSET),
                .zero = {}};
        if (inet_area(sk).cmsg_flags)
            ip_cmsg_recv(message, *buffer);
    }
    skb_free_datagram(sk, *buffer);
    return error ? error : static_cast<int>(copied);
}

int raw_setsockopt(sock& sk, int level, int name, user_ptr<const void> value, int length)
{
    if (level != SOL_RAW)
        return ip_socket_option_set(sk, level, name, value, length);
    if (name != ICMP_FILTER_OPTION)
        return -ENOPROTOOPT;
    if (sk.local_port != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    u32 filter = 0;
    size_t size = std::clamp<int>(length, 0, sizeof filter);
    if (user_copy_in(&filter, value, size))
        return -EFAULT;
    icmp_filter(sk) = filter;
    return 0;
}

int raw_getsockopt(sock& sk, int level, int name, user_ptr<void> value, user_ptr<int> length)
{
    if (level != SOL_RAW)
        return ip_socket_option_get(sk, level, name, value, length);
    if (name != ICMP_FILTER_OPTION)
        return -ENOPROTOOPT;
    if (sk.local_port != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    int wanted;
    if (user_read_value(wanted, length.as<const int>()))
        return -EFAULT;
    wanted = std::clamp<int>(wanted, 0, sizeof(u32));
    u32 filter = icmp_filter(sk);
    if (user_write_value(wanted, length) || user_copy_out(value, &filter, wanted))
        return -EFAULT;
    return 0;
}

void raw_hash_insert(sock& sk)
{
    inet_chain_insert(raw_hash, sk);
}

void raw_hash_move(sock& sk)
{
    inet_chain_move(raw_hash, sk);
}

} // namespace

int raw_queue_to_sock(sock& sk, skbuff& buffer)
{
    if (!sock_queue_charged(sk, buffer, sk.receive_queue)) {
        ++ip_statistics.InDiscards;
        kfree_skb(buffer);
        return -1;
    }
    if (!sk.dead)
        sk.data_ready(sk, buffer.len);
    ++ip_statistics.InDelivers;
    return 0;
}

sock* raw_lookup(sock* from, u16 protocol, be32 remote, be32 local, int interface_index)
{
    for (sock* sk = from; sk; sk = raw_chain_next(*sk)) {
        if (sk->local_port != protocol || (sk->dead && sk->state == sock_state::close))
            continue;
        if (sk->dest_addr != INADDR_ANY && sk->dest_addr != remote)
            continue;
        if (sk->rcv_saddr != INADDR_ANY && sk->rcv_saddr != local)
            continue;
        if (sk->bound_ifindex && sk->bound_ifindex != interface_index)
            continue;
        return sk;
    }
    return nullptr;
}

namespace {

int interface_of(const skbuff& buffer)
{
    return buffer.dst ? route_of(*buffer.dst).input_interface : 0;
}

// Whether a raw ICMP sock has asked not to see this message.
bool is_filtered(sock& sk, const skbuff& buffer, const ip_header& ip)
{
    if (ip.protocol != IPPROTO_ICMP || buffer.len < ip.length() + 1)
        return false;
    u8 type = buffer.network_header[ip.length()];
    return type < ICMP_FILTER_TYPES && (icmp_filter(sk) & (1U << type));
}

void raw_receive_one(sock& sk, skbuff& buffer)
{
    const auto& ip = *reinterpret_cast<const ip_header*>(buffer.network_header);
    // The sock reads the datagram from its IP header on.
    if (buffer.data > buffer.network_header)
        skb_push(buffer, buffer.data - buffer.network_header);
    u32 total = ip.total_length.host();
    if (buffer.len > total)
        skb_trim(buffer, total);
    buffer.transport_header = buffer.network_header;
    raw_queue_to_sock(sk, buffer);
}

} // namespace

sock* raw_deliver(skbuff& buffer, const ip_header& ip, unsigned chain_index)
{
    int interface = interface_of(buffer);
    auto next_match = [&](sock* from) {
        return from ? raw_lookup(from, ip.protocol, ip.source, ip.destination, interface) : nullptr;
    };
    bottom_half_guard held;
    sock* match = next_match(raw_chain_first(raw_hash[chain_index]));
    while (match) {
        sock* following = next_match(raw_chain_next(*match));
        if (!is_filtered(*match, buffer, ip)) {
            if (!following)
                return match;
            if (skbuff* copy = skb_clone(buffer, ALLOC_ATOMIC))
                raw_receive_one(*match, *copy);
        }
        match = following;
    }
    return nullptr;
}

// The sock gets the buffer that the delivery above handed back.
void raw_receive(sock& sk, skbuff& buffer)
{
    raw_receive_one(sk, buffer);
}

void raw_icmp_error(sock& sk, skbuff& buffer)
{
    bool recv_errors = inet_area(sk).recv_errors;
    if (!recv_errors && sk.state != sock_state::established)
        return;
    const icmp_header& icmp = icmp_header_of(buffer);
    u8 code = icmp.code;
    u32 info = 0;
    int error = EHOSTUNREACH;
    bool fatal = false;
    switch (icmp.type) {
    case icmp_type::source_quench:
        return;
    case icmp_type::parameter_problem:
        error = EPROTO;
        fatal = true;
        info = icmp.problem_pointer();
        break;
    case icmp_type::dest_unreachable:
        if (code == icmp_unreachable::fragmentation_needed) {
            error = EMSGSIZE;
            fatal = inet_area(sk).pmtu_mode != pmtu_discovery::dont;
            info = icmp.next_hop_mtu();
        } else if (code <= icmp_unreachable::highest) {
            error = icmp_error_map[code].error;
            fatal = icmp_error_map[code].fatal;
        }
        break;
    default:
        break;
    }
    if (recv_errors)
        ip_queue_icmp_error(sk, buffer, error, be16{}, info, icmp_quoted_datagram(buffer));
    if (recv_errors || fatal) {
        sk.err = error;
        sk.error_report(sk);
    }
}

constinit transport_protocol_ops raw_transport = {
    .socks = {},
    .close = raw_close_sock,
    .connect = datagram_connect,
    .accept = nullptr,
    .retransmit = nullptr,
    .write_wakeup = nullptr,
    .read_wakeup = nullptr,
    .poll = datagram_poll,
    .ioctl = nullptr,
    .init = raw_init_sock,
    .destroy = nullptr,
    .shutdown = nullptr,
    .setsockopt = raw_setsockopt,
    .getsockopt = raw_getsockopt,
    .sendmsg = raw_send_datagram,
    .recvmsg = raw_receive_user,
    .bind = raw_bind,
    .backlog_receive = raw_queue_to_sock,
    .hash = raw_hash_insert,
    .unhash = inet_chain_remove,
    .rehash = raw_hash_move,
    .pick_port = nullptr,
    .port_conflict = nullptr,
    .name = "RAW",
};
