// The socket side of UDP: its transport record, connecting, sending, reading a datagram out and
// its requests.
//
// Tasks, but for `udp_queue_to_sock`, which the receive bottom half and `release_sock` run.

#include "core/bottom_half.h"
#include "cpu_board/user_access.h"
#include "network/datagram.h"
#include "network/inet_family.h"
#include "network/ip_socket_options.h"
#include "network/snmp.h"
#include "network/sock_helpers.h"
#include "network/udp.h"

void udp_hash_insert(sock& sk);
void udp_hash_remove(sock& sk);
void udp_hash_move(sock& sk);

namespace {

constexpr u32 UDP_HEADER_LENGTH = 8;
constexpr int UDP_MAX_PAYLOAD = 65535;
constexpr unsigned UDP_SEND_FLAGS = MSG_DONTROUTE | MSG_DONTWAIT | MSG_NOSIGNAL;
constexpr unsigned MSG_ERRQUEUE = 0x2000;
constexpr size_t IP_SOURCE_OFFSET = 12; // in the IPv4 header

namespace request {
constexpr unsigned bytes_readable = 0x467f;
constexpr unsigned output_space = 0x7472;
} // namespace request

void udp_close_sock(sock& sk, long)
{
    sk.state = sock_state::close;
    udp_hash_remove(sk);
    sk.dead = 1;
    inet_socket_teardown(sk);
}

int udp_send_datagram(sock& sk, msghdr& message, int length)
{
    if (length > UDP_MAX_PAYLOAD)
        return -EMSGSIZE;
    if (message.flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (message.flags & ~UDP_SEND_FLAGS)
        return -EINVAL;

    if (message.name) {
        if (message.name_len < sizeof(inet_socket_address))
            return -EINVAL;
        const auto& to = *pointer_to<const inet_socket_address>(message.name);
        if (to.family != AF_INET || to.port == be16{})
            return -EINVAL;
    } else if (sk.state != sock_state::established) {
        return -ENOTCONN;
    }
    // Without a routing table there is no way out.
    return -ENETUNREACH;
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

    u32 copied = buffer->len - UDP_HEADER_LENGTH;
    if (static_cast<u32>(length) < copied) {
        copied = length;
        message.flags |= MSG_TRUNC;
    }
    error =
        skb_copy_datagram_iovec(*buffer, UDP_HEADER_LENGTH, pointer_to<iovec>(message.iov), copied);
    if (!error) {
        sk.stamp = buffer->stamp;
        if (message.name) {
            auto& name = *pointer_to<inet_socket_address>(message.name);
            name = {.family = AF_INET,
                    .port = load_unaligned<be16>(buffer->transport_header),
                    .address = load_unaligned<be32>(buffer->network_header + IP_SOURCE_OFFSET),
                    .zero = {}};
        }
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
        value = first ? static_cast<int>(first->len - UDP_HEADER_LENGTH) : 0;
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
    // Without a routing table there is no route to any address.
    return -ENETUNREACH;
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
    .unhash = udp_hash_remove,
    .rehash = udp_hash_move,
    .pick_port = udp_pick_port,
    .port_conflict = udp_port_conflict,
    .name = "UDP",
};
