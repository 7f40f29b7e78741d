// The life of a TCP sock: its set-up and teardown, the close step that every path shares, the
// keepalive switch, the tunables, and the records through which the family and IPv4 reach TCP.
//
// Set-up and teardown run in tasks (teardown also from the sock's timer); the close step runs
// wherever the state machine does.

#include "network/icmp.h"
#include "network/inet_reports.h"
#include "network/ip.h"
#include "network/ip_socket_options.h"
#include "tcp_private.h"
#include "vfs/inode.h"

// Sets up, closes and tears down TCP socks, and supplies the function tables through which other
// layers reach TCP. tcp_init_sock gives a new sock its starting values and the IPv4 table.
// tcp_set_closed ends the connection but keeps the sock, with a timer armed for what follows;
// tcp_destroy_sock stops the timers, empties the queues and releases the port. The keepalive count
// is shared with the slow timer, so each sock that raised it must lower it, by the switch or at
// teardown.
int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_syn_retries = 10;
int sysctl_tcp_max_ka_probes = 5;
// In timer ticks, as are the other values scaled by HZ; this one is two hours of silence.
int sysctl_tcp_keepalive_time = 7200 * HZ;
int sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_retries1 = 7;
int sysctl_tcp_retries2 = 15;
int sysctl_tcp_fin_timeout = 180 * HZ;
int sysctl_tcp_stdurg = 0;
int sysctl_tcp_rfc1337 = 0;
int sysctl_tcp_max_syn_backlog = 128;
int sysctl_ip_dynaddr = 0;
constinit const int tcp_retries1_limit[2] = {0, 255};

socket* tcp_control_socket;

namespace {

// Static, suitably aligned bytes in which the control socket's inode is placed.
alignas(inode) u8 control_inode_storage[sizeof(inode)];

} // namespace

// The caller's address must have room for an inet_socket_address; only family, port and address
// are written.
void tcp_v4_peer_address(sock& sk, socket_address& address)
{
    auto& inet = *reinterpret_cast<inet_socket_address*>(&address);
    inet.family = AF_INET;
    inet.port = sk.dest_port;
    inet.address = sk.dest_addr;
}

// The state machine calls through this table, for example to look up a segment's sock or to handle
// a SYN, and so names no IPv4 function itself.
constinit const tcp_family_ops ipv4_tcp_family_ops = {
    .transmit = tcp_v4_transmit,
    .set_checksum = tcp_v4_set_checksum,
    .rebuild_header = tcp_v4_rebuild_header,
    .connection_request = tcp_v4_handle_syn,
    .create_child = tcp_v4_accept_child,
    .lookup_sock = tcp_v4_lookup_segment,
    .network_header_len = IP_HEADER_MIN,
    .setsockopt = ip_socket_option_set,
    .getsockopt = ip_socket_option_get,
    .fill_peer_address = tcp_v4_peer_address,
    .address_len = sizeof(inet_socket_address),
};

void tcp_arm_sock_timer(sock& sk, s32 reason, u32 ticks)
{
    sock_timer_reset(sk, reason, ticks);
}

int tcp_init_sock(sock& sk)
{
    tcp_control_block& tp = sk.tcp;
    skb_queue_head_init(tp.ofo_queue);
    tcp_init_timers(sk);
    tp.rto = TCP_TIMEOUT_INIT;
    tp.rttvar = TCP_TIMEOUT_INIT;
    tp.mss_limit = TCP_NO_MSS_LIMIT;
    tp.cwnd = 2;
    tp.cwnd_count = 0;
    tp.ssthresh = TCP_NO_SSTHRESH;
    // Written directly, since a sock being set up has no established connection to take off
    // CurrEstab.
    sk.state = sock_state::close;
    sk.max_ack_backlog = TCP_LISTEN_LIMIT;
    tp.peer_mss_estimate = TCP_DEFAULT_MSS;
    sk.write_space = tcp_wake_writer;
    tp.request_queue = nullptr;
    // With the queue empty the tail points at the head link, so the first append through it also
    // sets the head.
    tp.request_queue_tail = &tp.request_queue;
    tp.family_ops = &ipv4_tcp_family_ops;
    return 0;
}

void tcp_destroy_sock(sock& sk)
{
    // Timers go first, so that none is left to work on queues that are being emptied.
    tcp_stop_timers(sk);
    if (sk.keepalive)
        tcp_slow_count_add(tcp_slow::keepalive, -1);
    skb_queue_purge(sk.write_queue);
    skb_queue_purge(sk.tcp.ofo_queue);
    // Both point into the write queue, whose segments were just purged.
    sk.tcp.unsent_head = nullptr;
    sk.tcp.resend_next = nullptr;
    if (sk.local_port)
        tcp_bucket_release(sk);
}

// Every change of state goes through here, for the count of established connections.
void tcp_set_state(sock& sk, u8 state)
{
    u8 old = sk.state;
    sk.state = state;
    // Setting the same state again must not count an established connection twice.
    if (old == state)
        return;
    if (state == sock_state::established)
        tcp_count(tcp_counters.CurrEstab);
    else if (old == sock_state::established)
        tcp_uncount(tcp_counters.CurrEstab);
}

// Leaves the error, the shutdown bits and the wake-up to the caller. The delay is twice srtt up to
// the cap: an srtt of 100 gives 200 ticks, or the cap if that is lower.
void tcp_set_closed(sock& sk)
{
    tcp_set_state(sk, sock_state::close);
    tcp_arm_sock_timer(sk, tcp_sock_timer::done,
                       std::min<u32>(2 * sk.tcp.srtt, TCP_DONE_DELAY_CAP));
    sk.prot->unhash(sk);
}

// Compares with sk.keepalive but does not store it, so the caller must set the field after this
// call. Set beforehand, it would equal `on` and the count would never change.
void tcp_keepalive_switch(sock& sk, bool on)
{
    if (static_cast<bool>(sk.keepalive) == on)
        return;
    tcp_slow_count_add(tcp_slow::keepalive, on ? 1 : -1);
}

void tcp_ip_options_set(sock& sk, u16 length)
{
    tcp_control_block& tp = sk.tcp;
    tp.ip_options_len = length;
    // Options take room from each segment, so the MSS is worked out again; with no path MTU seen
    // yet there is nothing to work from.
    if (tp.pmtu_seen)
        tcp_mss_from_pmtu(sk, tp.pmtu_seen);
}

void tcp_control_socket_setup(const net_family& family)
{
    tcp_control_socket =
        inet_control_socket_create(family, IPPROTO_TCP, control_inode_storage, "TCP");
}

// tcp_set_closed reaches tcp_hash_remove through the unhash entry here, by way of sk.prot.
transport_protocol_ops tcp_transport = {
    .socks = {},
    .close = tcp_close_sock,
    .connect = tcp_v4_connect,
    .accept = tcp_accept_connection,
    .retransmit = nullptr,
    .write_wakeup = tcp_send_window_probe,
    .read_wakeup = tcp_ack_after_read,
    .poll = tcp_socket_poll,
    .ioctl = tcp_socket_ioctl,
    .init = tcp_init_sock,
    .destroy = tcp_destroy_sock,
    .shutdown = tcp_shutdown_send,
    .setsockopt = tcp_socket_option_set,
    .getsockopt = tcp_socket_option_get,
    .sendmsg = tcp_v4_send_message,
    .recvmsg = tcp_receive_user_data,
    .bind = nullptr,
    .backlog_receive = tcp_v4_socket_receive,
    .hash = tcp_hash_insert,
    .unhash = tcp_hash_remove,
    .rehash = tcp_hash_move,
    .pick_port = tcp_pick_port,
    .port_conflict = tcp_port_conflict,
    .header_reserve = TRANSPORT_HEADER_RESERVE,
    .retransmits = 0,
    .name = "TCP",
    .inuse = 0,
    .highest = 0,
};
