// The slow timer that all connections share, with its four periodic tasks: SYN-ACKs for pending
// requests, keepalive probes, the end of TIME-WAIT and the collection of unused bind buckets.
//
// A task runs only while its count is not 0, and the timer sleeps while all four are 0. Counts
// change with interrupts masked. The tasks run in the timer bottom half and pass over socks whose
// user lock is held.

#include "tcp_private.h"

// Drives four periodic tasks from one timer, each with its own count, period and last run in
// tcp_slow_timers. tcp_slow_count_add arms the timer when a count leaves 0; tcp_slow_timer_run
// then calls the handlers that are due and sets the timer for the nearest deadline left. TIME-WAIT
// buckets wait in a ring of eight lists, one of which is emptied at each reaping, so a bucket's
// place in the ring is its deadline. Whoever adds work must raise the matching count, or the task
// may never run for it.
void tcp_bucket_collect(tcp_slow_timer_slot& slot);

namespace {

// Must stay a power of two, because the ring index wraps by masking with TIME_WAIT_SLOTS - 1.
constexpr unsigned TIME_WAIT_SLOTS = 8;

void tcp_synack_scan(tcp_slow_timer_slot& slot);
void tcp_keepalive_scan(tcp_slow_timer_slot& slot);
void tcp_timewait_reap(tcp_slow_timer_slot& slot);
void tcp_slow_timer_run(void*);

timer_entry tcp_slow_timer = {
    .link = {}, .expires = 0, .data = nullptr, .function = tcp_slow_timer_run};

using death_list = chain<tcp_tw_bucket, &tcp_tw_bucket::death_link>;
death_list death_row[TIME_WAIT_SLOTS];
// Index of the list the next reaping empties; the list just behind it is therefore the last to
// come round.
unsigned tcp_tw_slot;
unsigned tcp_keepalive_start;

// Pulls the timer forward when needed but never pushes it back, as another task may be waiting for
// the earlier time. With expiry at 1000, a task due at 900 moves it to 900; with expiry at 800 it
// stays. The signed difference keeps this right when jiffies wraps.
void tcp_slow_timer_arm(tcp_slow_timer_slot& slot)
{
    u32 now = jiffies;
    slot.last = now;
    u32 when = now + slot.period;
    if (tcp_slow_timer.pending()) {
        if (static_cast<s32>(tcp_slow_timer.expires - when) >= 0)
            mod_timer(tcp_slow_timer, when);
    } else {
        mod_timer(tcp_slow_timer, when);
    }
}

void tcp_slow_timer_run(void*)
{
    u32 now = jiffies;
    bool have_next = false;
    s32 next = 0;
    for (tcp_slow_timer_slot& slot : tcp_slow_timers) {
        if (!slot.count)
            continue;
        // With last 1000 and period 500, a run at 1200 finds 300 ticks left, while a run at 1600
        // finds -100 and calls the handler.
        s32 due = static_cast<s32>(slot.last + slot.period - now);
        if (due <= 0) {
            slot.handler(slot);
            slot.last = now;
            due = static_cast<s32>(slot.period);
        }
        // The count is read again because the handler may have brought it to 0, and an empty task
        // must not keep the timer going.
        if (slot.count && (!have_next || due < next)) {
            next = due;
            have_next = true;
        }
    }
    if (have_next)
        mod_timer(tcp_slow_timer, now + static_cast<u32>(next));
}

// Resends or drops the requests of one listener whose SYN-ACK is due.
void tcp_request_timeouts(sock& listener, tcp_control_block& tp, u32 now)
{
    // Walking by the address of the link lets a request be taken out, the first one included,
    // without tracking its predecessor.
    open_request** link = &tp.request_queue;
    while (open_request* request = *link) {
        if (request->child || !time_reached(request->expires)) {
            link = &request->next;
            continue;
        }
        tcp_unlink_request(tp, *request, link);
        if (request->synack_count < sysctl_tcp_retries1) {
            request->ops->resend_synack(listener, *request);
            ++request->synack_count;
            request->expires = now + tcp_backed_off(TCP_TIMEOUT_INIT, request->synack_count);
            // A resent request goes to the tail, so this same walk can meet it again; its new
            // expiry lies ahead, so it is then skipped and the loop ends.
            request->next = nullptr;
            *tp.request_queue_tail = request;
            tp.request_queue_tail = &request->next;
        } else {
            request->ops->release(*request);
            // Each dropped request gives back its share of both the task's count and the
            // listener's request_count.
            tcp_slow_count_add(tcp_slow::synack, -1);
            --tp.request_count;
            tcp_request_cache.destroy(request);
        }
    }
}

void tcp_synack_scan(tcp_slow_timer_slot&)
{
    u32 now = jiffies;
    for (sock_hash_chain& chain : tcp_listening_table) {
        for (sock_lookup_fields& fields : chain.removable()) {
            sock& listener = sock_of(fields);
            // A listener in use by a task is left alone; its overdue requests wait for the next
            // scan.
            if (listener.lock_owned || !listener.tcp.request_queue)
                continue;
            tcp_request_timeouts(listener, listener.tcp, now);
        }
    }
}

void tcp_keepalive_scan(tcp_slow_timer_slot&)
{
    u32 now = jiffies;
    // One run covers an eighth of the table and stops early once enough probes are sent, which
    // bounds the time spent in the bottom half.
    unsigned span = tcp_established_size / 8;
    int probes = 0;
    constexpr u32 kept_alive = state_bit(sock_state::established) |
                               state_bit(sock_state::close_wait) | state_bit(sock_state::fin_wait2);
    for (unsigned index = tcp_keepalive_start;
         index < tcp_keepalive_start + span && probes < sysctl_tcp_max_ka_probes; ++index) {
        for (sock_lookup_fields& fields : tcp_established_table[index].removable()) {
            sock& sk = sock_of(fields);
            if (!sk.keepalive || sk.lock_owned || !(state_bit(sk.state) & kept_alive))
                continue;
            tcp_control_block& tp = sk.tcp;
            if (static_cast<s32>(now - tp.last_rcv_time) < sysctl_tcp_keepalive_time)
                continue;
            // With the limit at 9, counts 0 to 9 send a probe and a visit that finds 10 closes the
            // connection.
            if (tp.probes_sent <= static_cast<u32>(sysctl_tcp_keepalive_probes)) {
                ++tp.probes_sent;
                tp.pending = tcp_probe::keepalive;
                tcp_send_window_probe(sk);
                if (++probes >= sysctl_tcp_max_ka_probes)
                    break;
            } else {
                // An error noted earlier in err_soft tells the user more than a plain timeout, so
                // it takes precedence.
                sk.err = sk.err_soft ? sk.err_soft : ETIMEDOUT;
                // This unhashes the sock in the middle of the walk, so the loop has to go through
                // removable().
                tcp_set_closed(sk);
                sk.shutdown = sock_shutdown::receive | sock_shutdown::send;
                if (!sk.dead && sk.state_change)
                    sk.state_change(sk);
            }
        }
    }
    // The start cycles through four spans in the lower half of the table: with 1024 chains it goes
    // 0, 128, 256, 384 and back to 0. A given chain is thus visited every fourth run. The start
    // moves a whole span even after an early stop, so chains passed over wait for the next round.
    tcp_keepalive_start = (tcp_keepalive_start + span) & (tcp_established_size / 2 - 1);
}

void tcp_timewait_reap(tcp_slow_timer_slot& slot)
{
    death_list& taken = death_row[tcp_tw_slot];
    tcp_tw_slot = (tcp_tw_slot + 1) & (TIME_WAIT_SLOTS - 1);
    s32 reaped = 0;
    while (tcp_tw_bucket* bucket = taken.pop_front()) {
        tcp_timewait_release(*bucket);
        ++reaped;
    }
    brief_interrupt_guard masked;
    // Lowered once for the whole batch, with interrupts masked against other changes of the count.
    slot.count -= reaped;
}

} // namespace

// Indexed by the tcp_slow constants, so the order of the rows must match them.
constinit tcp_slow_timer_slot tcp_slow_timers[tcp_slow::count] = {
    {.count = 0, .period = HZ / 2, .last = 0, .handler = tcp_synack_scan},
    {.count = 0, .period = 1875, .last = 0, .handler = tcp_keepalive_scan},
    {.count = 0, .period = 750, .last = 0, .handler = tcp_timewait_reap},
    {.count = 0, .period = HZ, .last = 0, .handler = tcp_bucket_collect},
};

void tcp_slow_count_add(unsigned slot, s32 amount)
{
    tcp_slow_timer_slot& entry = tcp_slow_timers[slot];
    bool was_idle;
    {
        brief_interrupt_guard masked;
        was_idle = entry.count == 0;
        entry.count += amount;
        if (entry.count < 0)
            entry.count = 0;
    }
    // Only the step from idle arms the timer: 0 to 1 does, 1 to 2 does not, and a decrement at 0
    // is clamped and does nothing.
    if (was_idle && entry.count)
        tcp_slow_timer_arm(entry);
}

void tcp_timewait_schedule(tcp_tw_bucket& bucket)
{
    // The list behind the next one to be emptied gives the longest wait. With tcp_tw_slot at 3 the
    // bucket goes into 2 and is reaped on the eighth run; at 0 the unsigned wrap and the mask give
    // 7.
    unsigned slot = (tcp_tw_slot - 1) & (TIME_WAIT_SLOTS - 1);
    {
        bottom_half_guard held_off;
        death_row[slot].push_front(bucket);
        bucket.death_slot = static_cast<s32>(slot);
    }
    tcp_slow_count_add(tcp_slow::time_wait, 1);
}

// Restarts the wait by moving the bucket to the farthest list. The count is left alone, since a
// bucket that only changes lists is already counted.
void tcp_timewait_reschedule(tcp_tw_bucket& bucket)
{
    unsigned slot = (tcp_tw_slot - 1) & (TIME_WAIT_SLOTS - 1);
    bottom_half_guard held_off;
    bucket.death_link.unlink_if_linked();
    death_row[slot].push_front(bucket);
    bucket.death_slot = static_cast<s32>(slot);
}

void tcp_timewait_unschedule(tcp_tw_bucket& bucket)
{
    {
        bottom_half_guard held_off;
        // A bucket no longer on a list must not lower the count a second time.
        if (!bucket.death_link.linked())
            return;
        bucket.death_link.unlink();
    }
    tcp_slow_count_add(tcp_slow::time_wait, -1);
}
