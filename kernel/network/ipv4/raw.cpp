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
#include "network/datagram.h"
#include "network/fib.h"
#include "network/icmp.h"
#include "network/inet_family.h"
#include "network/ip.h"
#include "network/ip_socket_options.h"
#include "network/snmp.h"
#include "network/sock_helpers.h"
#include "network/udp.h"

#include <algorithm>

sock_hash_chain raw_hash[RAW_HASH_CHAINS];

namespace {

constexpr unsigned CHAIN_MASK = RAW_HASH_CHAINS - 1;
constexpr int RAW_MAX_LENGTH = 65535;
constexpr unsigned RAW_SEND_FLAGS = MSG_DONTROUTE | MSG_DONTWAIT;
constexpr unsigned MSG_ERRQUEUE = 0x2000;
constexpr int SOL_RAW = 255;
constexpr int ICMP_FILTER_OPTION = 1;
constexpr size_t IP_SOURCE_OFFSET = 12;
constexpr u8 ICMP_FILTER_TYPES = 32;
constexpr u32 ICMP_HEADER_BYTES = 8;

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

int raw_send_datagram(sock& sk, msghdr& message, int length)
{
    if (length > RAW_MAX_LENGTH)
        return -EMSGSIZE;
    if (message.flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (message.flags & ~RAW_SEND_FLAGS)
        return -EINVAL;

    if (message.name) {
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
    } else if (sk.state != sock_state::established) {
        return -EINVAL;
    }
    if (inet_area(sk).options && inet_area(sk).hdr_included)
        return -EINVAL;
    // Without a routing table there is no way out.
    return -ENETUNREACH;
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
    bottom_half_guard held;
    sk.hash_index = sk.local_port & CHAIN_MASK;
    raw_hash[sk.hash_index].push_front(sk);
}

void raw_hash_remove(sock& sk)
{
    bottom_half_guard held;
    sk.hash_link.unlink_if_linked();
}

void raw_hash_move(sock& sk)
{
    bottom_half_guard held;
    sk.hash_link.unlink_if_linked();
    sk.hash_index = sk.local_port & CHAIN_MASK;
    raw_hash[sk.hash_index].push_front(sk);
}

} // namespace

int raw_queue_to_sock(sock& sk, skbuff& buffer)
{
    bool fits;
    {
        brief_interrupt_guard masked;
        fits = sk.rcv_charged + static_cast<s32>(buffer.truesize) < sk.rcv_buf;
        if (fits) {
            buffer.sock = &sk;
            buffer.destructor = sock_rfree;
            sk.rcv_charged += buffer.truesize;
            __skb_queue_tail(sk.receive_queue, buffer);
        }
    }
    if (!fits) {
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
    u32 total = ip.total_length.host();
    u32 held = buffer.tail - buffer.network_header;
    if (held > total)
        skb_trim(buffer, buffer.len - (held - total));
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
    const u8* icmp = buffer.transport_header;
    u8 type = icmp[0];
    u8 code = icmp[1];
    u32 info = 0;
    int error = EHOSTUNREACH;
    bool fatal = false;
    switch (type) {
    case icmp_type::source_quench:
        return;
    case icmp_type::parameter_problem:
        error = EPROTO;
        fatal = true;
        info = icmp[4];
        break;
    case icmp_type::dest_unreachable:
        if (code == icmp_unreachable::fragmentation_needed) {
            error = EMSGSIZE;
            fatal = inet_area(sk).pmtu_mode != pmtu_discovery::dont;
            info = load_unaligned<be16>(icmp + 6).host();
        } else if (code <= icmp_unreachable::highest) {
            error = icmp_error_map[code].error;
            fatal = icmp_error_map[code].fatal;
        }
        break;
    default:
        break;
    }
    if (recv_errors)
        ip_queue_icmp_error(sk, buffer, error, be16{}, info,
                            buffer.transport_header + ICMP_HEADER_BYTES);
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
    .unhash = raw_hash_remove,
    .rehash = raw_hash_move,
    .pick_port = nullptr,
    .port_conflict = nullptr,
    .name = "RAW",
};
