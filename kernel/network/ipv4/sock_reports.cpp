// The AF_INET sock reports under /proc/net, "udp", "raw" and "tcp", in fixed lines of 128 bytes
// so that a reader may start at any line, and "sockstat"; and the per-sock protocol timer, which
// finishes the close of TCP socks and the teardown of every AF_INET sock.
// The walks hold bottom halves off, since the receive path changes the lists.

#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/timer.h"
#include "cpu_board/interrupts.h"
#include "filesystems/procfs.h"
#include "lib/format.h"
#include "network/inet_family.h"
#include "network/inet_reports.h"
#include "network/snmp.h"
#include "network/socket.h"
#include "network/socket_layer.h"
#include "network/tcp.h"
#include "network/tcp_setup.h"
#include "network/transport.h"
#include "vfs/inode.h"

namespace {

constexpr size_t LINE = 128;
constexpr u32 BUSY_RETRY_TICKS = 5; // while a task holds the sock
constexpr u32 DONE_TICKS = 250;

namespace timer_kind {
constexpr int none = 0;
constexpr int retransmit = 1;
constexpr int sock = 2;
} // namespace timer_kind

// Builds the lines, counting positions, and keeps only those at or after the offset.
struct line_walk {
    proc_read& read;
    size_t position = LINE; // after the header
    bool full = false;

    // Whether the next line is wanted; `add` then takes it.
    bool wants_line()
    {
        if (full)
            return false;
        position += LINE;
        return position > read.offset;
    }

    void add(const char* text)
    {
        read.page.print("%-127s\n", text);
        if (read.page.length() >= read.count + (read.offset % LINE) || read.page.room() < LINE)
            full = true;
    }
};

void timer_of(sock& sk, int& kind, u32& expires)
{
    kind = timer_kind::none;
    expires = jiffies;
    auto consider = [&](const timer_entry& timer, int which) {
        if (timer.pending() &&
            (kind == timer_kind::none || static_cast<s32>(timer.expires - expires) < 0)) {
            kind = which;
            expires = timer.expires;
        }
    };
    consider(sk.tcp.retransmit_timer, timer_kind::retransmit);
    consider(sk.timer, timer_kind::sock);
}

void sock_line(line_walk& walk, sock& sk, int number, bool tcp)
{
    int kind;
    u32 expires;
    timer_of(sk, kind, expires);
    u32 send_queue =
        tcp ? sk.tcp.queued_seq - sk.tcp.snd_unacked : static_cast<u32>(sk.snd_charged);
    u32 receive_queue = tcp ? sk.tcp.rcv_next - sk.tcp.copied : static_cast<u32>(sk.rcv_charged);
    const inode* node = sk.socket ? sk.socket->inode : nullptr;
    if (!walk.wants_line())
        return;
    char text[LINE];
    bounded_writer(text).print(
        "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08X %08X %5d %8d %d", number,
        sk.rcv_saddr.raw(), static_cast<u32>(sk.src_port.host()), sk.dest_addr.raw(),
        static_cast<u32>(sk.dest_port.host()), static_cast<u32>(sk.state), send_queue,
        receive_queue, static_cast<u32>(kind), expires - jiffies,
        static_cast<u32>(sk.tcp.retransmits), node ? static_cast<int>(node->uid) : 0,
        kind ? static_cast<int>(sk.timeout) : 0, node ? static_cast<int>(node->number) : 0);
    walk.add(text);
}

// A TCP connection in TIME-WAIT: its addresses, state 6, and when its slot is reaped.
void timewait_line(line_walk& walk, sock_lookup_fields& bucket, int number)
{
    if (!walk.wants_line())
        return;
    constexpr u32 time_wait_kind = 3;
    char text[LINE];
    bounded_writer(text).print(
        "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08X %08X %5d %8d %d", number,
        bucket.rcv_saddr.raw(), static_cast<u32>(bucket.src_port.host()), bucket.dest_addr.raw(),
        static_cast<u32>(bucket.dest_port.host()), static_cast<u32>(bucket.state), 0U, 0U,
        time_wait_kind, tcp_timewait_expiry(bucket) - jiffies, 0U, 0, 0, 0);
    walk.add(text);
}

// A connection request that a listener holds and that has no sock yet, in state 3 (SYN-RECV),
// with the time until its SYN-ACK is due again.
void request_line(line_walk& walk, const sock& listener, const open_request& request, int number)
{
    if (!walk.wants_line())
        return;
    constexpr u32 received_syn = 3;
    const inode* node = listener.socket ? listener.socket->inode : nullptr;
    char text[LINE];
    bounded_writer(text).print(
        "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08X %08X %5d %8d %u", number,
        request.local_addr.raw(), static_cast<u32>(listener.src_port.host()),
        request.peer_addr.raw(), static_cast<u32>(request.peer_port.host()), received_syn, 0U, 0U,
        static_cast<u32>(timer_kind::retransmit), request.expires - jiffies,
        static_cast<u32>(request.synack_count), node ? static_cast<int>(node->uid) : 0, 0, 0U);
    walk.add(text);
}

} // namespace

int inet_netinfo_format(transport_protocol_ops& transport, proc_read& read, bool tcp)
{
    if (read.offset < LINE)
        read.page.print("%-127s\n", "  sl  local_address rem_address   st tx_queue rx_queue tr "
                                    "tm->when retrnsmt   uid  timeout inode");
    line_walk walk{read};
    {
        bottom_half_guard held;
        int number = 0;
        // A listener's connection requests come before it, and take their numbers even once
        // they have socks of their own, which are listed for themselves.
        for (sock_lookup_fields& fields : transport.socks) {
            if (walk.full)
                break;
            if (fields.is_time_wait()) {
                timewait_line(walk, fields, number++);
                continue;
            }
            sock& sk = sock_of(fields);
            if (tcp && sk.state == sock_state::listen) {
                for (const open_request* request = sk.tcp.request_queue; request;
                     request = request->next) {
                    if (!request->child)
                        request_line(walk, sk, *request, number);
                    ++number;
                }
            }
            sock_line(walk, sk, number++, tcp);
        }
    }
    size_t skipped = read.offset >= LINE ? read.offset % LINE : read.offset;
    read.start = read.page.data() + std::min(skipped, read.page.length());
    size_t available = read.page.length() > skipped ? read.page.length() - skipped : 0;
    read.end = !walk.full;
    return static_cast<int>(std::min(available, read.count));
}

int sockstat_proc_read(proc_read& read, transport_protocol_ops& tcp, transport_protocol_ops& udp,
                       transport_protocol_ops& raw)
{
    socket_count_report(read);
    read.page.print("TCP: inuse %d highest %d\n", tcp.inuse, tcp.highest);
    read.page.print("UDP: inuse %d highest %d\n", udp.inuse, udp.highest);
    read.page.print("RAW: inuse %d highest %d\n", raw.inuse, raw.highest);
    return read.window();
}

void sock_timer_reset(sock& sk, int reason, u32 delay)
{
    sk.timeout = reason;
    mod_timer(sk.timer, jiffies + delay);
}

void sock_timer_stop(sock& sk)
{
    del_timer(sk.timer);
    sk.timeout = 0;
}

void net_timer(void* data)
{
    sock& sk = *static_cast<sock*>(data);
    if (sk.lock_owned) {
        sock_timer_reset(sk, sk.timeout, BUSY_RETRY_TICKS);
        return;
    }
    if (sk.tcp.acks_pending) {
        if (sk.prot && sk.prot->read_wakeup)
            sk.prot->read_wakeup(sk);
        if (!sk.dead && sk.data_ready)
            sk.data_ready(sk, 0);
    }

    switch (sk.timeout) {
    case sock_timer_reason::destroy:
        inet_socket_teardown(sk);
        return;
    case sock_timer_reason::done:
        if (!sk.dead)
            sock_timer_reset(sk, sock_timer_reason::done, DONE_TICKS);
        else if (sk.state != sock_state::close)
            printk("<7>non CLOSE socket in time_done\n");
        else
            inet_socket_teardown(sk);
        return;
    case sock_timer_reason::close: {
        u8 old_state = std::exchange(sk.state, sock_state::close);
        sock_timer_reset(sk, sock_timer_reason::done, std::min<u32>(2 * sk.tcp.srtt, DONE_TICKS));
        sk.prot->unhash(sk);
        if (old_state == sock_state::established) {
            brief_interrupt_guard masked;
            --tcp_counters.CurrEstab;
        }
        sk.shutdown = sock_shutdown::receive | sock_shutdown::send;
        if (!sk.dead && sk.state_change)
            sk.state_change(sk);
        sock_timer_reset(sk, sock_timer_reason::done, DONE_TICKS);
        return;
    }
    default:
        printk("net_timer: timer expired - reason %d is unknown\n", static_cast<int>(sk.timeout));
    }
}
