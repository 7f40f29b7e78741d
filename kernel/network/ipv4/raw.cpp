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
#include "network/inet_family.h"
#include "network/ip_socket_options.h"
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
    // Until the forwarding tables classify addresses, only the wildcard names a local one.
    if (wanted.address != INADDR_ANY)
        return -EADDRNOTAVAIL;
    sk.rcv_saddr = wanted.address;
    sk.saddr = wanted.address;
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
        kfree_skb(buffer);
        return -1;
    }
    if (!sk.dead)
        sk.data_ready(sk, buffer.len);
    return 0;
}

sock* raw_lookup(sock* from, u16 protocol, be32 remote, be32 local, int interface_index)
{
    for (sock* sk = from; sk; sk = static_cast<sock*>(sock_hash_chain::after(*sk))) {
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
