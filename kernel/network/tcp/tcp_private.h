// What the files of TCP share: its tunables, its tables, and the routines that one file of TCP
// calls in another.
//
// The tables change with bottom halves held off; a sock's connection state belongs to whoever holds
// its user lock, or to the bottom half while nobody does.
#pragma once

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/timer.h"
#include "memory/slab.h"
#include "network/dst.h"
#include "network/inet_family.h"
#include "network/inet_reports.h"
#include "network/inet_sock.h"
#include "network/skb_routines.h"
#include "network/snmp.h"
#include "network/sock_helpers.h"
#include "network/tcp.h"
#include "network/tcp_setup.h"
#include "network/tcp_wire.h"
#include "network/transport.h"

#include <algorithm>

// Lowest and highest port, both inclusive: tcp_pick_port tries high - low + 1 candidates.
extern int sysctl_local_port_range[2]; // shared with UDP

// A tick is 10 ms, as the 24 days of TCP_PAWS_AGE show, so this is 200 ms, the maximum 120 seconds
// and the initial value 3 seconds.
constexpr u32 TCP_RTO_MIN = 20;       // ticks
constexpr u32 TCP_RTO_MAX = 12000;    // ticks
constexpr u32 TCP_TIMEOUT_INIT = 300; // ticks, before any sample
// A 576-byte datagram less 20 bytes each of IP and TCP header.
constexpr u16 TCP_DEFAULT_MSS = 536;
// The largest u16, so that taking the minimum with it leaves an MSS derived from an IPv4 path MTU
// unchanged.
constexpr u16 TCP_NO_MSS_LIMIT = 0xffff;
constexpr u32 TCP_NO_SSTHRESH = 0x7fffffff;
constexpr u16 TCP_LISTEN_LIMIT = 128;
constexpr u32 TCP_DONE_DELAY_CAP = 250; // ticks
constexpr u32 TCP_MAX_WINDOW = 65535;
// The largest shift the window scale option allows. 65535 << 14 is 1073725440, just under 2^30,
// which keeps window edges within reach of signed sequence comparison.
constexpr int TCP_MAX_SHIFT = 14;
constexpr u32 TCP_MAX_SCALED_WINDOW = 65535U << TCP_MAX_SHIFT;
// 24 * 86400 * 100 - 1: one tick short of 24 full days.
constexpr u32 TCP_PAWS_AGE = 207359999; // 24 days of ticks
constexpr u32 TCP_TIMEWAIT_ISN_STEP = 128000;
// 20 bytes of header and 12 of options: two NOPs, kind, length and two words.
constexpr int TCP_TIMESTAMP_HEADER = 32; // with the aligned timestamp block
constexpr u32 TCP_SEND_RESERVE = TRANSPORT_HEADER_RESERVE + 32;

// Reasons of the per-sock protocol timer that TCP arms.
namespace tcp_sock_timer {
constexpr s32 close = sock_timer_reason::close; // the FIN_WAIT2 time of an orphan
constexpr s32 done = sock_timer_reason::done;   // the final close
} // namespace tcp_sock_timer

// Selectors of `tcp_reset_xmit_timer`.
namespace tcp_timer {
constexpr int write = 1;
constexpr int retransmit = 2;
constexpr int delayed_ack = 3;
// Armed by the output side when data is queued, nothing is in flight and no probe is pending.
constexpr int probe = 8;
} // namespace tcp_timer

// The shared slow timer's four tasks.
struct tcp_slow_timer_slot {
    s32 count = 0; // the task runs while it is not 0
    u32 period = 0;
    u32 last = 0;
    // Gets its own slot so that it can lower `count` by the work it finished, as
    // tcp_bucket_collect does.
    void (*handler)(tcp_slow_timer_slot& slot) = nullptr;
};

namespace tcp_slow {
constexpr unsigned synack = 0;
constexpr unsigned keepalive = 1;
constexpr unsigned time_wait = 2;
// Its count follows the buckets that have neither owners nor the locked flag. Losing the last
// claim adds one, claiming such a bucket again takes one away, and the collector subtracts what it
// freed.
constexpr unsigned bucket_gc = 3;
constexpr unsigned count = 4;
} // namespace tcp_slow

extern tcp_slow_timer_slot tcp_slow_timers[tcp_slow::count];

// Adds one to a slot's count (or takes one away), arming the slow timer when it leaves 0.
void tcp_slow_count_add(unsigned slot, s32 amount);

// The lookup tables.
extern sock_hash_chain* tcp_established_table; // E chains: connections, then TIME-WAIT
// Half of this has to be a power of two, because the hash masks with size / 2 - 1.
extern unsigned tcp_established_size;
extern sock_hash_chain tcp_listening_table[32];
extern chain<tcp_bind_bucket, &tcp_bind_bucket::link>* tcp_bind_table;
// Has to be a power of two: a port picks its chain by masking, so with 512 chains port 1025 lands
// in chain 1.
extern unsigned tcp_bind_size;
// The last port tried. The next search starts one above it and wraps to the low end of the range,
// so successive picks move through the range.
extern u16 tcp_port_rover;

extern slab_cache<open_request> tcp_request_cache;
extern slab_cache<tcp_tw_bucket> tcp_tw_cache;
extern slab_cache<tcp_bind_bucket> tcp_bucket_cache;

extern const tcp_family_ops ipv4_tcp_family_ops;
extern const open_request_ops tcp_v4_request_ops;
extern socket* tcp_control_socket;

// The index of a connection among the E/2 chains of the lower half.
inline unsigned tcp_established_hash(be32 local, u16 local_port, be32 peer, be16 peer_port)
{
    // The local port is mixed in host order and the peer's in network order; insertion and lookup
    // have to pass them alike or they reach different chains. With 1024 chains the mask is 511.
    return (local.raw() ^ local_port ^ peer.raw() ^ peer_port.raw()) &
           (tcp_established_size / 2 - 1);
}

// Steps back from the member to the record around it, so the block has to be the one inside a
// sock, never a separate copy.
inline sock& tcp_sock_of_block(tcp_control_block& block)
{
    return *record_of<sock, &sock::tcp>(&block);
}

// Valid only once `transport_header` is set; tcp_send_segment sets it right after pushing the
// header.
inline tcp_header& tcp_header_of(skbuff& buffer)
{
    return *reinterpret_cast<tcp_header*>(buffer.transport_header);
}

// Length in sequence space, where SYN and FIN take one number each: 100 bytes with a FIN count
// 101. The unsigned difference survives a wrap: from 0xfffffff0 to 0x10 is 32.
inline u32 segment_length(skbuff& buffer)
{
    tcp_segment_info& info = tcp_segment(buffer);
    return info.end_seq - info.seq;
}

// Counters change with interrupts masked: the processor has no atomic instructions.
inline void tcp_count(u32& counter, u32 amount = 1)
{
    brief_interrupt_guard masked;
    counter += amount;
}

// There is no floor: taking one from 0 wraps to the largest u32, so each call has to match an
// earlier count.
inline void tcp_uncount(u32& counter)
{
    brief_interrupt_guard masked;
    --counter;
}

// A shift of the timeout that cannot wrap to a re-arm at once.
inline u32 tcp_backed_off(u32 timeout, u32 shift)
{
    // Compares before shifting, so the shift cannot overflow, and rejects shifts of 32 or more,
    // which C++ leaves undefined. For 300 ticks, shift 5 gives 9600; at shift 6 the limit is 12000
    // >> 6 = 187, so the result is 12000.
    if (shift >= 32 || timeout > (TCP_RTO_MAX >> std::min<u32>(shift, 31)))
        return TCP_RTO_MAX;
    return std::min(timeout << shift, TCP_RTO_MAX);
}

// Packets in flight.
inline u32 tcp_in_flight(const tcp_control_block& block)
{
    // Ten sent, one sent again and four in `fack_count` give 7. The sum is unsigned: a
    // `fack_count` above the other two would wrap and block sending in tcp_send_test.
    return block.packets_out + block.retrans_out - block.fack_count;
}

// Records and their life (tcp_sock.cpp).
int tcp_init_sock(sock& sk);
void tcp_destroy_sock(sock& sk);
void tcp_set_closed(sock& sk);
void tcp_set_state(sock& sk, u8 state);
void tcp_arm_sock_timer(sock& sk, s32 reason, u32 ticks);
void tcp_v4_peer_address(sock& sk, socket_address& address);

// Tables (tcp_tables.cpp, tcp_ports.cpp, tcp_time_wait.cpp).
void tcp_hash_insert(sock& sk);
void tcp_hash_remove(sock& sk);
void tcp_hash_move(sock& sk);
// Returns 0 when the range is full or no bucket can be made. Otherwise the port is held by a
// locked bucket without owners, until tcp_port_conflict claims it for a sock or tcp_bucket_release
// gives it up.
u16 tcp_pick_port();
// More than a question: a result of 0 means the sock now owns the port's bucket. 1 means a
// conflict or a failed allocation.
int tcp_port_conflict(sock& sk, u16 port);
// Does not look for an existing bucket, so call tcp_bucket_find first, under the same hold on
// bottom halves. The new bucket is locked, which keeps the collector away until it has an owner.
tcp_bind_bucket* tcp_bucket_create(u16 port);
// Takes no guard itself. The caller keeps bottom halves off for as long as it uses the result,
// since the collector may free an idle bucket.
tcp_bind_bucket* tcp_bucket_find(u16 port);
void tcp_bucket_release(sock& sk);
// Only counts; the bucket is not touched. Call it once when a bucket becomes both ownerless and
// unlocked, or the collector's count drifts from the table.
void tcp_bucket_lost_owner(tcp_bind_bucket& bucket);
sock_lookup_fields* tcp_v4_lookup(be32 peer, be16 peer_port, be32 local, be16 local_port,
                                  s32 ifindex);
sock_lookup_fields* tcp_v4_lookup_segment(skbuff& buffer, const tcp_header& header);
sock* tcp_listener_lookup(be32 local, u16 local_port, s32 ifindex);
int tcp_v4_unique_tuple(sock& sk);
void tcp_enter_time_wait(sock& sk);
int tcp_timewait_segment(tcp_tw_bucket& bucket, skbuff& buffer, const tcp_header& header);
void tcp_timewait_release(tcp_tw_bucket& bucket);
void tcp_forget_cached(sock& sk);

// Output (tcp_output.cpp, tcp_window.cpp, tcp_segments.cpp, tcp_retransmit.cpp,
// tcp_control_segments.cpp).
void tcp_send_segment(sock& sk, skbuff& buffer);
// With `queue_only` set, nothing is sent and no timer is armed, so the caller has to follow with
// tcp_push or a similar call.
void tcp_queue_segment(sock& sk, skbuff& buffer, bool queue_only);
void tcp_send_pending(sock& sk);
bool tcp_send_test(sock& sk, skbuff& unsent);
void tcp_push(sock& sk);
u32 tcp_current_mss(sock& sk);
u32 tcp_select_window(sock& sk);
// Also stores the result in the sock, along with the path MTU it came from, which is how
// tcp_current_mss notices a change.
u32 tcp_mss_from_pmtu(sock& sk, u32 pmtu);
void tcp_initial_window(s32 space, u32 mss, u32& window, u8& shift, u32& clamp, bool scaling);
// A negative result means failure; tcp_send_pending then stops sending.
int tcp_split_segment(sock& sk, skbuff& buffer, u32 length);
void tcp_merge_next_segment(sock& sk, skbuff& buffer, u32 mss);
int tcp_resend_segment(sock& sk, skbuff& buffer);
void tcp_resend_queue(sock& sk);
void tcp_resend_unsacked(sock& sk);
void tcp_resend_oversized(sock& sk);
void tcp_send_fin_segment(sock& sk);
void tcp_send_reset_now(sock& sk);
void tcp_send_ack_now(sock& sk);
void tcp_schedule_ack(tcp_control_block& block, u32 max_delay);
void tcp_send_window_probe(sock& sk);
void tcp_send_zero_window_probe(sock& sk);
void tcp_start_connect(sock& sk, skbuff& syn, u32 pmtu);
int tcp_send_synack_simultaneous(sock& sk);
skbuff* tcp_build_synack(sock& listener, dst& route, open_request& request, u32 mss);
void tcp_send_clone(sock& sk, skbuff& buffer, unsigned mask);
be32 tcp_prediction_pattern(const tcp_control_block& block);
u32 tcp_checksum_data(skbuff& buffer);

// Input (tcp_options.cpp, tcp_input.cpp, tcp_states.cpp, tcp_receive_queue.cpp, tcp_sack.cpp).
int tcp_receive_established(sock& sk, skbuff& buffer, tcp_header& header, u32 length);
int tcp_receive_other_states(sock& sk, skbuff& buffer, tcp_header& header, u32 length);
void tcp_parse_options(sock* sk, const tcp_header& header, tcp_control_block& block,
                       bool no_extended);
bool tcp_fast_parse_and_paws(sock& sk, skbuff& buffer, tcp_header& header, u32 length);
int tcp_segment_acceptable(const tcp_control_block& block, u32 seq, u32 end_seq);
bool tcp_receive_acceptable(const tcp_control_block& block, u32 seq, u32 end_seq);
void tcp_reset_received(sock& sk);
void tcp_fin(skbuff& buffer, sock& sk, const tcp_header& header);
int tcp_data(skbuff& buffer, sock& sk, u32 length);
void tcp_queue_data(sock& sk, skbuff& buffer);
void tcp_ofo_drain(sock& sk);
int prune_queue(sock& sk);
void tcp_urgent_pointer(sock& sk, const tcp_header& header);
void tcp_urgent_capture(sock& sk, skbuff& buffer, const tcp_header& header, u32 length);
void tcp_ack_delay_estimate(tcp_control_block& block);
void tcp_check_send(sock& sk, skbuff& unsent);
void tcp_peer_mss_rule(tcp_control_block& block, u32 data_length);
void tcp_psh_rule(tcp_control_block& block, skbuff& buffer);
void tcp_ack_decision(sock& sk);
void tcp_sack_add_block(sock& sk, skbuff& buffer);
void tcp_sack_merge(tcp_control_block& block);
void tcp_sack_trim_block(tcp_control_block& block, skbuff& buffer);
void tcp_sack_extend_block(tcp_control_block& block, skbuff& old_buffer, skbuff& new_buffer);

// Acknowledgements (tcp_ack.cpp).
int tcp_process_ack(sock& sk, const tcp_header& header, u32 seq, u32 ack, u32 length);
void tcp_mark_sacked(sock& sk, const u8* blocks, int count);

// Timers (tcp_timers.cpp, tcp_slow_timer.cpp).
void tcp_init_timers(sock& sk);
void tcp_stop_timers(sock& sk);
// `ticks` is a delay from now, not a time; the output side passes the current `rto`.
void tcp_reset_xmit_timer(sock& sk, int selector, u32 ticks);
void tcp_clear_xmit_timer(sock& sk, int selector);
int tcp_write_error(sock& sk, bool forced);
void tcp_timewait_schedule(tcp_tw_bucket& bucket);
void tcp_timewait_reschedule(tcp_tw_bucket& bucket);
void tcp_timewait_unschedule(tcp_tw_bucket& bucket);

// IPv4 (tcp_ipv4.cpp, tcp_requests.cpp, tcp_child.cpp).
int tcp_v4_socket_receive(sock& sk, skbuff& buffer);
int tcp_v4_connect(sock& sk, const socket_address* address, int length);
int tcp_v4_handle_syn(sock& listener, skbuff& buffer, u32 isn);
sock* tcp_v4_accept_child(sock& listener, skbuff& buffer, open_request& request, dst* route);
sock* tcp_create_child(sock& listener, open_request& request, skbuff& buffer);
sock* tcp_make_child_sock(sock& listener, open_request& request, skbuff& buffer);
sock* tcp_check_request(sock& listener, skbuff& buffer, open_request& request);
open_request* tcp_v4_find_request(tcp_control_block& block, be32 peer, be32 local, be16 port,
                                  open_request**& link);
void tcp_v4_reset_request(sock& listener, skbuff& buffer);
int tcp_v4_send_synack(sock& listener, open_request& request);
void tcp_v4_free_request(open_request& request);
void tcp_v4_send_reset(skbuff& buffer);
void tcp_v4_send_timewait_ack(skbuff& buffer, u32 rcv_next);
int tcp_v4_transmit(skbuff& buffer);
void tcp_v4_set_checksum(sock& sk, tcp_header& header, int length, skbuff& buffer);
int tcp_v4_rebuild_header(sock& sk);
void tcp_unlink_request(tcp_control_block& block, open_request& request, open_request** link);
void tcp_charge_to(sock& sk, skbuff& buffer);
void tcp_backlog_add(sock& sk, skbuff& buffer);

// Socket calls (tcp_send.cpp, tcp_receive.cpp, tcp_close.cpp, tcp_calls.cpp).
void tcp_wake_writer(sock& sk);
// Does nothing on a closed sock.
void tcp_ack_after_read(sock& sk);
void tcp_close_sock(sock& sk, long linger);
int tcp_close_transition(sock& sk, bool orphaned);
void tcp_drop_pending_requests(sock& listener);
open_request* tcp_find_ready_request(tcp_control_block& block, open_request**& link);
sock* tcp_accept_connection(sock& sk, unsigned file_flags);
void tcp_shutdown_send(sock& sk, int how);
unsigned tcp_socket_poll(open_file& file, socket& owner, poll_wait_table* table);
int tcp_socket_ioctl(sock& sk, unsigned command, unsigned long argument);
int tcp_socket_option_set(sock& sk, int level, int name, user_ptr<const void> value, int length);
int tcp_socket_option_get(sock& sk, int level, int name, user_ptr<void> value,
                          user_ptr<int> length);
int tcp_v4_send_message(sock& sk, msghdr& message, int length);
int tcp_send_user_data(sock& sk, msghdr& message);
// Returns the bytes copied or a negative error. An error met after some bytes were copied is not
// reported by that call, except for a failed copy to the user. `address_length` may be null.
int tcp_receive_user_data(sock& sk, msghdr& message, int length, bool dont_wait, unsigned flags,
                          int* address_length);
// Frees read buffers from the head and stops at the first that is unread or still referenced. With
// `copied` above 0 it also sends an ACK if the window at least doubled: 2000 left and 4000 now
// qualifies when 2000 plus one MSS is within the clamp.
void tcp_release_read_buffers(sock& sk, int copied);
