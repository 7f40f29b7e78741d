// Making and tearing down AF_INET socks, and the transports' lists of bound socks.
//
// A sock is on its transport's list from the moment it has a port until its teardown; the list
// changes with bottom halves held off, since the receive bottom half walks the lookup tables that
// the same events change. Teardown waits, re-armed every 10 seconds, while buffers still charge the
// sock. Creation may sleep; teardown may run from the sock's timer.

#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/task.h"
#include "memory/slab.h"
#include "network/dst.h"
#include "network/inet_family.h"
#include "network/snmp.h"
#include "network/sock_helpers.h"

namespace {

constexpr u32 DESTROY_RETRY_TICKS = 10 * HZ;
constexpr int OBSOLETE_PACKET_FAMILY = AF_PACKET;

int packet_socket_uses;

// The sock's own timer: a teardown that had to wait for its buffers comes back here.
void inet_sock_timer(void* data)
{
    sock& sk = *static_cast<sock*>(data);
    if (sk.timeout == inet_timer_reason::destroy)
        inet_socket_teardown(sk);
}

int hand_to_packet_family(socket& owner, int protocol)
{
    const net_family* packet = net_families[OBSOLETE_PACKET_FAMILY];
    if (!packet)
        return -ESOCKTNOSUPPORT;
    if (packet_socket_uses++ == 0)
        printk("<6>%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
    return packet->create(owner, protocol);
}

// Picks the transport and the operations for the socket's type. 0 or an error.
int choose_transport(socket& owner, sock& sk, int& protocol)
{
    inet_sock_area& inet = inet_area(sk);
    switch (owner.type) {
    case SOCK_DGRAM:
        if (protocol && protocol != IPPROTO_UDP)
            return -EPROTONOSUPPORT;
        protocol = IPPROTO_UDP;
        sk.no_check = 0;
        sk.prot = &udp_transport;
        owner.ops = &inet_dgram_ops;
        inet.pmtu_mode = pmtu_discovery::dont;
        return 0;
    case SOCK_RAW:
        if (!capable(capability::net_raw))
            return -EPERM;
        if (!protocol)
            return -EPROTONOSUPPORT;
        sk.reuse_addr = 1;
        inet.pmtu_mode = pmtu_discovery::dont;
        sk.local_port = protocol;
        sk.prot = &raw_transport;
        owner.ops = &inet_dgram_ops;
        if (protocol == IPPROTO_RAW)
            inet.hdr_included = 1;
        return 0;
    case SOCK_STREAM:
        if (protocol && protocol != IPPROTO_TCP)
            return -EPROTONOSUPPORT;
        protocol = IPPROTO_TCP;
        sk.no_check = 0;
        sk.prot = &tcp_transport;
        owner.ops = &inet_stream_socket_ops;
        inet.pmtu_mode = sysctl_ip_no_pmtu_disc ? pmtu_discovery::dont : pmtu_discovery::want;
        return 0;
    default:
        return -ESOCKTNOSUPPORT;
    }
}

} // namespace

void inet_protocol_list_add(sock& sk)
{
    bottom_half_guard held;
    if (sk.proto_link.linked())
        return;
    sk.prot->socks.push_front(sk);
    if (++sk.prot->inuse > sk.prot->highest)
        sk.prot->highest = sk.prot->inuse;
}

void inet_drop_route(sock& sk)
{
    if (dst* route = std::exchange(sk.dst_cache, nullptr))
        drop_reference(*route);
}

int inet_socket_create(socket& owner, int protocol)
{
    if (owner.type == SOCK_PACKET)
        return hand_to_packet_family(owner, protocol);

    owner.state = socket_state::unconnected;
    sock* sk = sk_alloc(AF_INET, ALLOC_KERNEL, true);
    if (!sk)
        return -ENOBUFS;

    if (int error = choose_transport(owner, *sk, protocol)) {
        sk_free(*sk);
        return error;
    }

    sock_init_data(&owner, *sk);
    sk->destruct = nullptr; // the family area holds no memory of `kmalloc`
    sk->detached = 0;
    sk->family = AF_INET;
    sk->protocol = protocol;
    sk->backlog_rcv = sk->prot->backlog_receive;
    sk->timer.function = inet_sock_timer;
    sk->timer.data = sk;

    inet_sock_area& inet = inet_area(*sk);
    inet.uc_ttl = static_cast<int>(ip_statistics.DefaultTTL);
    inet.mc_ttl = 1;
    inet.mc_loop = 1;
    inet.mc_ifindex = 0;
    inet.mc_memberships = nullptr;

    if (sk->local_port) {
        sk->src_port = to_be16(sk->local_port);
        sk->prot->hash(*sk);
        inet_protocol_list_add(*sk);
    }

    if (sk->prot->init)
        if (int error = sk->prot->init(*sk)) {
            inet_socket_teardown(*sk);
            return error;
        }
    return 0;
}

int inet_autobind(sock& sk)
{
    if (sk.local_port)
        return 0;
    u16 port = sk.prot->pick_port ? sk.prot->pick_port() : 0;
    if (!port)
        return -EAGAIN;
    sk.local_port = port;
    sk.src_port = to_be16(port);
    sk.prot->hash(sk);
    inet_protocol_list_add(sk);
    return 0;
}

void inet_socket_teardown(sock& sk)
{
    del_timer(sk.timer);
    if (sk.prot->destroy)
        sk.prot->destroy(sk);

    skb_queue_purge(sk.receive_queue);
    skb_queue_purge(sk.error_queue);

    bool charged;
    {
        brief_interrupt_guard masked;
        charged = sk.rcv_charged || sk.snd_charged;
    }
    if (charged) {
        sk.destroy = 1;
        sk.ack_backlog = 0;
        sk.timeout = inet_timer_reason::destroy;
        mod_timer(sk.timer, jiffies + DESTROY_RETRY_TICKS);
        return;
    }

    {
        bottom_half_guard held;
        if (sk.proto_link.linked()) {
            sk.proto_link.unlink();
            --sk.prot->inuse;
        }
        sk.prot->unhash(sk);
    }
    kfree(std::exchange(inet_area(sk).options, nullptr));
    inet_drop_route(sk);
    sk_free(sk);
}
