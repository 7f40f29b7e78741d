// TIME-WAIT: a closed connection gives up its sock for a small bucket that keeps its four-tuple
// and its port for a while, and answers the segments that still arrive for it.
//
// Buckets live in the upper half of the established table, on their port's owner chain and on one
// of the eight slot lists of the slow timer. All changes hold bottom halves off.

#include "tcp_private.h"

void tcp_enter_time_wait(sock& sk)
{
    tcp_tw_bucket* bucket = tcp_tw_cache.make(ALLOC_ATOMIC);
    if (!bucket) {
        tcp_set_closed(sk);
    } else {
        bucket->dest_addr = sk.dest_addr;
        bucket->rcv_saddr = sk.rcv_saddr;
        bucket->bound_ifindex = sk.bound_ifindex;
        bucket->local_port = sk.local_port;
        bucket->src_port = sk.src_port;
        bucket->dest_port = sk.dest_port;
        bucket->family = sk.family;
        bucket->reuse_addr = sk.reuse_addr;
        bucket->rcv_next = sk.tcp.rcv_next;
        bucket->family_ops = sk.tcp.family_ops;
        bucket->state = sock_state::time_wait;
        {
            bottom_half_guard held_off;
            if (sk.hash_link.linked()) {
                sk.hash_link.unlink();
                tcp_forget_cached(sk);
            }
            tcp_bind_bucket* port = sk.bind_bucket;
            if (sk.port_link.linked() && port) {
                sk.port_link.unlink();
                port->owners.push_front(*bucket);
            }
            bucket->bucket = port;
            sk.bind_bucket = nullptr;
            if (sk.proto_link.linked()) {
                bucket->proto_link.link_after(sk.proto_link);
                sk.proto_link.unlink();
                --tcp_transport.inuse;
            }
            tcp_established_table[sk.hash_index + tcp_established_size / 2].push_front(*bucket);
        }
        tcp_timewait_schedule(*bucket);
        if (sk.state == sock_state::established)
            tcp_uncount(tcp_counters.CurrEstab);
        sk.state = sock_state::close;
        tcp_arm_sock_timer(sk, tcp_sock_timer::done,
                           std::min<u32>(2 * sk.tcp.srtt, TCP_DONE_DELAY_CAP));
    }
    sk.shutdown = sock_shutdown::receive | sock_shutdown::send;
    if (!sk.dead && sk.state_change)
        sk.state_change(sk);
}

void tcp_timewait_release(tcp_tw_bucket& bucket)
{
    {
        bottom_half_guard held_off;
        if (bucket.port_link.linked()) {
            bucket.port_link.unlink();
            if (bucket.bucket && bucket.bucket->owners.empty())
                tcp_bucket_lost_owner(*bucket.bucket);
        }
        bucket.hash_link.unlink_if_linked();
        bucket.proto_link.unlink_if_linked();
    }
    tcp_tw_cache.destroy(&bucket);
}

int tcp_timewait_segment(tcp_tw_bucket& bucket, skbuff& buffer, const tcp_header& header)
{
    tcp_segment_info& info = tcp_segment(buffer);
    if ((header.flags & (tcp_flag::syn | tcp_flag::rst)) == tcp_flag::syn &&
        seq_after(info.seq, bucket.rcv_next)) {
        const tcp_family_ops* ops = bucket.family_ops;
        u32 isn = bucket.rcv_next + TCP_TIMEWAIT_ISN_STEP;
        tcp_timewait_unschedule(bucket);
        tcp_timewait_release(bucket);
        sock_lookup_fields* found = ops->lookup_sock(buffer, header);
        if (!found || found->is_time_wait())
            return 0;
        sock& sk = sock_of(*found);
        if (sk.lock_owned)
            return 0;
        tcp_charge_to(sk, buffer);
        return ops->connection_request(sk, buffer, isn ? isn : 1) < 0 ? 1 : 0;
    }
    if (!(header.flags & (tcp_flag::syn | tcp_flag::rst))) {
        if (header.flags & tcp_flag::ack)
            tcp_timewait_reschedule(bucket);
        // A FIN that the peer sends again means our last ACK was lost: send it once more.
        if ((header.flags & (tcp_flag::fin | tcp_flag::ack)) == (tcp_flag::fin | tcp_flag::ack) &&
            info.end_seq == bucket.rcv_next)
            tcp_v4_send_timewait_ack(buffer, bucket.rcv_next);
        return 0;
    }
    if (!sysctl_tcp_rfc1337) {
        tcp_timewait_unschedule(bucket);
        tcp_timewait_release(bucket);
    }
    return (header.flags & tcp_flag::rst) ? 0 : 1;
}
