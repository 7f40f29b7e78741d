// RPC transports: their making and end over a kernel socket, the request slots and XIDs they hand
// out, the congestion window, and the arithmetic of retransmission time-outs.
//
// Slots are taken and given back by tasks, and woken from the backlog with interrupts masked; the
// window is also moved by the sockets' callbacks in the network bottom half.

#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/clock.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "cpu_board/user_access.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"
#include "network/sock.h"
#include "network/socket.h"
#include "network/socket_layer.h"
#include "rpciod_internal.h"
#include "transport_internal.h"

#include <algorithm>
#include <new>

namespace {

// Ties an RPC task to one of a fixed set of request slots, and a transport to one kernel socket.
// xprt_create_proto makes the socket, then xprt_build lays the transport over it and swaps the
// sock's callbacks; xprt_destroy undoes both. A task gets its slot in xprt_reserve, or later from
// the backlog through xprt_take_slot, and xprt_return_slot takes it back and wakes the next
// waiter. The free list and the congestion count move together under masked interrupts, while
// xprt_update_window decides how many slots may be out over UDP.
constexpr u16 HIGHEST_RESERVED_PORT = 800;
constexpr u32 UDP_TIMEOUT_TICKS = 5 * HZ;
constexpr u32 TCP_TIMEOUT_TICKS = 15 * HZ;
constexpr s16 STANDARD_RETRIES = 5;
constexpr u32 ZERO_TIMEOUT_SUBSTITUTE = 5 * HZ;
constexpr u32 WINDOW_GROWTH = 65536;
constexpr u32 GROW_HOLD = 400;   // ticks per window of 256, after a window grew
constexpr u32 SHRINK_HOLD = 800; // and after it shrank

u32 xid_counter;
bool xid_seeded;

// The result is never 0, because an XID of 0 marks a free slot. The first call seeds the counter
// from the clock: at second 1 it starts at 4096 and the first XID is 4097, so starts one second
// apart lie 4096 numbers apart. After 0xffffffff the counter skips 0 and gives 1. It has no lock
// of its own and relies on the masked interrupts of xprt_take_slot.
u32 next_xid()
{
    if (!xid_seeded) {
        xid_counter = static_cast<u32>(current_second()) << 12;
        xid_seeded = true;
    }
    if (!++xid_counter)
        ++xid_counter;
    return xid_counter;
}

// The test comes before a slot is charged, so the count may end above the window: with a unit of
// 256 and a window of 384, counts of 0 and 256 both pass, and two slots bring it to 512. Streams
// are held only to the fixed maximum, as xprt_update_window leaves them alone.
bool window_open(const rpc_transport& transport)
{
    if (transport.no_congestion)
        return transport.congestion < RPC_MAX_CONGESTION_WINDOW;
    return transport.congestion < transport.congestion_window;
}

const char* kind_of(int protocol)
{
    return protocol == IPPROTO_UDP ? "UDP" : "TCP";
}

// Empties a free list that was found broken; the task fails with -EIO.
void free_list_broken(rpc_transport& transport, rpc_call_task& task)
{
    // Slots still linked here are given up; the list fills again only with those that
    // xprt_return_slot hands back.
    transport.free = nullptr;
    task.status = -EIO;
}

void xprt_fill_request(rpc_transport& transport, rpc_request_slot& request, rpc_call_task& task)
{
    // This also clears the slot's `next`, so the caller must move the list head on before the
    // call.
    new (&request) rpc_request_slot{};
    request.timeout = transport.timeout;
    request.xid = next_xid();
    request.task = &task;
    request.transport = &transport;
    task.request = &request;
    task.status = 0;
}

// Takes a slot for the task; also the callback of a task woken from the backlog.
void xprt_take_slot(rpc_call_task& task)
{
    rpc_transport& transport = *task.client->transport;
    interrupt_guard masked;
    // xprt_stop sets this flag before it wakes the backlog, so the tasks it wakes fail here
    // instead of taking a slot.
    if (transport.shutdown) {
        task.status = -EIO;
        return;
    }
    // A task that arrives with an error, or that already has a slot, takes nothing but still
    // reaches the wake-up at the end, so its turn passes to the next waiter.
    if (task.status >= 0 && !task.request) {
        if (!window_open(transport)) {
            // The window may have closed since xprt_reserve looked, because that look was made
            // under an earlier guard.
            task.status = -EAGAIN;
        } else if (!transport.free) {
            printk("<3>RPC: %4d inconsistent free list (cong %ld cwnd %ld)\n", task.id,
                   static_cast<long>(transport.congestion),
                   static_cast<long>(transport.congestion_window));
            rpc_debug = ~0U;
            free_list_broken(transport, task);
        } else if (transport.free->xid) {
            // xprt_return_slot wipes a slot before it links it, so an XID other than 0 means that
            // the slot is in use.
            printk("<3>RPC: used rqst slot %p on free list!\n", static_cast<void*>(transport.free));
            free_list_broken(transport, task);
        } else {
            rpc_request_slot& request = *transport.free;
            transport.free = request.next;
            transport.congestion += RPC_CONGESTION_UNIT;
            xprt_fill_request(transport, request, task);
            if (rpc_tracing(rpc_trace::transport))
                printk("RPC: %4d reserved req %p xid %08x\n", task.id, static_cast<void*>(&request),
                       request.xid);
        }
    }
    // Waiters come in one at a time, each waking the next while slots and window last. In this way
    // one returned slot can let in several tasks after the window has grown.
    if (transport.free && window_open(transport))
        rpc_wake_up_next(transport.backlog);
}

// Tries 800, 799 and so on down to 1, and goes on only while ports are taken; another error ends
// the search. `error` starts as -EADDRINUSE so that the first round runs.
bool bind_reserved_port(socket& carrier)
{
    inet_socket_address address = {.family = AF_INET};
    int error = -EADDRINUSE;
    for (u16 port = HIGHEST_RESERVED_PORT; port > 0 && error == -EADDRINUSE; --port) {
        address.port = to_be16(port);
        error =
            carrier.ops->bind(carrier, reinterpret_cast<socket_address*>(&address), sizeof address);
    }
    if (error < 0)
        printk("RPC: Can't bind to reserved port (%d).\n", -error);
    return error >= 0;
}

} // namespace

// The time grows by steps, not by doubling. With 5 retries and an increment of 5 seconds it starts
// at 5 seconds and the maximum is 25. `retries` must not be negative, as it is made unsigned for
// the product.
void xprt_set_timeout(rpc_retry_policy& policy, s16 retries, u32 increment)
{
    policy.current = policy.initial = policy.increment = increment;
    policy.maximum = policy.slot_wait = increment * static_cast<u32>(retries);
    policy.retries = retries;
    policy.exponential = 0;
}

void xprt_standard_timeout(rpc_retry_policy& policy, int protocol)
{
    xprt_set_timeout(policy, STANDARD_RETRIES,
                     protocol == IPPROTO_UDP ? UDP_TIMEOUT_TICKS : TCP_TIMEOUT_TICKS);
}

// The caller owns the socket it gets; on null, nothing is left open. `address` matters only for
// TCP, and may be null to leave the socket unconnected.
socket* xprt_create_socket(int protocol, const inet_socket_address* address)
{
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC:      xprt_create_socket(%s %d)\n", kind_of(protocol), protocol);
    socket* carrier = nullptr;
    int type = protocol == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    if (int error = sock_create(AF_INET, type, protocol, &carrier); error < 0) {
        printk("RPC: can't create socket (%d).\n", -error);
        return nullptr;
    }
    // For file-system user 0 a reserved port is a must: without one the whole call fails. For
    // other users the socket is not bound here.
    if (current->fsuid == 0 && !bind_reserved_port(*carrier)) {
        sock_release(*carrier);
        return nullptr;
    }
    // A stream without a port connects once the portmapper has given one.
    if (protocol == IPPROTO_TCP && address && address->port) {
        auto* peer = reinterpret_cast<const socket_address*>(address);
        if (int error = carrier->ops->connect(*carrier, peer, sizeof *address, 0); error < 0) {
            printk("RPC: TCP connect failed (%d).\n", -error);
            sock_release(*carrier);
            return nullptr;
        }
    }
    return carrier;
}

// The sock's own callbacks must be saved in the transport beforehand, since xprt_unbind_sock
// restores them from there. `user_data` goes in first because udp_data_ready finds its transport
// through it.
void xprt_bind_sock(rpc_transport& transport, sock& sk)
{
    sk.user_data = &transport;
    if (transport.stream) {
        sk.data_ready = tcp_data_ready;
        sk.state_change = tcp_state_change;
        sk.write_space = tcp_space_ready;
    } else {
        sk.data_ready = udp_data_ready;
    }
}

void xprt_unbind_sock(rpc_transport& transport, sock& sk)
{
    sk.user_data = nullptr;
    sk.data_ready = transport.old_data_ready;
    sk.state_change = transport.old_state_change;
    sk.write_space = transport.old_write_space;
}

namespace {

// A transport over the socket, with all its slots free and the policy's times, not yet bound.
void init_transport(rpc_transport& transport, socket& carrier, int protocol,
                    const inet_socket_address& address, const rpc_retry_policy* policy)
{
    transport.socket = &carrier;
    transport.sock = carrier.sock;
    transport.address = address;
    transport.protocol = protocol;
    transport.stream = protocol != IPPROTO_UDP;
    transport.no_congestion = transport.stream;
    transport.sending.name = "xprt_sending";
    transport.pending.name = "xprt_pending";
    transport.backlog.name = "xprt_backlog";
    transport.reconnect.name = "xprt_reconn";
    // Pushed from last to first, so the list starts at slot 0. It ends properly only because
    // `free` is null in a new transport.
    for (unsigned index = RPC_SLOT_COUNT; index-- > 0;) {
        transport.slots[index].next = transport.free;
        transport.free = &transport.slots[index];
    }
    if (policy) {
        transport.timeout = *policy;
        transport.timeout.current = transport.timeout.initial;
        // A caller's own `slot_wait` is replaced: a maximum of 60 seconds gives 120. The standard
        // policy makes the two equal instead.
        transport.timeout.slot_wait = 2 * transport.timeout.maximum;
    } else {
        xprt_standard_timeout(transport.timeout, protocol);
    }
}

} // namespace

// On null the socket still belongs to the caller and has its own callbacks; on success the
// transport keeps it until xprt_release_socket.
rpc_transport* xprt_build(socket& carrier, int protocol, const inet_socket_address& address,
                          const rpc_retry_policy* policy)
{
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC:      setting up %s transport...\n", kind_of(protocol));
    void* memory = rpc_allocate(0, sizeof(rpc_transport));
    if (!memory)
        return nullptr;
    auto* transport = new (memory) rpc_transport{};
    init_transport(*transport, carrier, protocol, address, policy);

    sock& sk = *carrier.sock;
    transport->old_data_ready = sk.data_ready;
    transport->old_state_change = sk.state_change;
    transport->old_write_space = sk.write_space;
    {
        // The callbacks run in the bottom half, so none can see the sock half bound or `connected`
        // not yet set.
        bottom_half_guard held_off;
        xprt_bind_sock(*transport, sk);
        // UDP counts as connected from the start. A stream does so only with a port in the
        // address, the same condition under which xprt_create_socket connects it.
        transport->connected = !transport->stream || address.port;
    }
    if (transport->stream) {
        if (int error = rpciod_up(); error < 0) {
            {
                bottom_half_guard held_off;
                // The sock must stop pointing at the transport before the memory is freed below.
                xprt_unbind_sock(*transport, sk);
            }
            rpc_free(transport);
            return nullptr;
        }
    }
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC:      created transport %p\n", static_cast<void*>(transport));
    return transport;
}

rpc_transport* xprt_create_proto(int protocol, const inet_socket_address& address,
                                 const rpc_retry_policy* policy)
{
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC:      xprt_create_proto called\n");
    socket* carrier = xprt_create_socket(protocol, &address);
    if (!carrier)
        return nullptr;
    rpc_transport* transport = xprt_build(*carrier, protocol, address, policy);
    if (!transport)
        sock_release(*carrier);
    return transport;
}

// Does nothing when the socket is already gone, so it can be called before xprt_destroy as well as
// by it.
void xprt_release_socket(rpc_transport& transport)
{
    socket* carrier = transport.socket;
    if (!carrier)
        return;
    {
        // The sock gets its own callbacks back before the socket is released, so a late packet
        // cannot lead to a transport that is about to be freed.
        bottom_half_guard held_off;
        sock& sk = *transport.sock;
        xprt_unbind_sock(transport, sk);
        sk.no_check = 0;
        transport.pending_link.unlink_if_linked();
    }
    transport.socket = nullptr;
    transport.sock = nullptr;
    sock_release(*carrier);
    if (transport.stream && !transport.connecting)
        rpciod_down();
}

// The slots lie inside the transport, so no task may still hold one when the memory goes.
void xprt_destroy(rpc_transport& transport)
{
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC:      destroying transport %p\n", static_cast<void*>(&transport));
    xprt_release_socket(transport);
    rpc_free(&transport);
}

// Only turns the tasks away; the socket and the memory stay until xprt_destroy.
void xprt_stop(rpc_transport& transport)
{
    transport.shutdown = 1;
    rpc_wake_all(transport.sending);
    rpc_wake_all(transport.pending);
    rpc_wake_all(transport.backlog);
    rpc_wake_all(transport.reconnect);
}

// A task that has a slot gets 0 at once. When no slot can be had, `task.timeout` decides: if it is
// not 0 the task sleeps on the backlog with xprt_take_slot as its callback, and if it is 0 the
// call fails with -ENOBUFS.
int xprt_reserve(rpc_call_task& task)
{
    rpc_transport& transport = *task.client->transport;
    if (task.request)
        return 0;
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC: %4d xprt_reserve cong = %ld cwnd = %ld\n", task.id,
               static_cast<long>(transport.congestion),
               static_cast<long>(transport.congestion_window));
    bool at_once;
    {
        interrupt_guard masked;
        // Only a first look, as the guard ends here; xprt_take_slot checks again under its own.
        at_once = window_open(transport) && transport.free;
    }
    if (at_once) {
        xprt_take_slot(task);
        task.timeout = 0;
    } else if (task.timeout) {
        if (rpc_tracing(rpc_trace::transport))
            printk("RPC:      xprt_reserve waiting on backlog\n");
        rpc_sleep_on(transport.backlog, task, xprt_take_slot, nullptr);
    } else {
        task.status = -ENOBUFS;
    }
    return task.status;
}

// A second call does nothing, because the first clears `task.request`.
void xprt_return_slot(rpc_call_task& task)
{
    rpc_request_slot* request = task.request;
    if (!request)
        return;
    rpc_transport& transport = *request->transport;
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC: %4d release request %p\n", task.id, static_cast<void*>(request));
    interrupt_guard masked;
    task.request = nullptr;
    // The slot may go to another task at once, so the transport must not keep a pointer to it or
    // to the task that is done.
    if (transport.receiving == request)
        transport.receiving = nullptr;
    if (transport.sender == &task)
        transport.sender = nullptr;
    new (request) rpc_request_slot{};
    // Taken off its queue and its timer stopped, the task cannot be woken later for a request it
    // no longer has.
    if (task.queue && task.queue != &schedq) {
        printk("RPC: task of released request still queued!\n");
        printk("RPC: (task is on %s)\n", rpc_queue_name(task.queue));
        rpc_del_timer(task);
        rpc_remove_wait_queue(task);
    }
    request->next = transport.free;
    transport.free = request;
    transport.congestion -= RPC_CONGESTION_UNIT;
    if (window_open(transport))
        rpc_wake_up_next(transport.backlog);
}

// A reply widens the window only if the window is full and the hold time is over. udp_data_ready
// calls this while the request still holds its slot, so at a window of 256 a single call counts as
// full. A time-out halves the window whatever the hold time, and other errors change nothing.
void xprt_update_window(rpc_transport& transport, int result)
{
    if (transport.no_congestion)
        return;
    u32 old = transport.congestion_window;
    if (result >= 0) {
        if (transport.congestion < transport.congestion_window ||
            !time_reached(transport.congestion_time))
            return;
        u32 window = transport.congestion_window;
        // Adds about 65536 / window, so growth slows as the window widens: 256 becomes 512, then
        // 512 becomes 640.
        window += (WINDOW_GROWTH + window / 2) / window;
        transport.congestion_window = std::min(window, RPC_MAX_CONGESTION_WINDOW);
        // A wider window waits longer: at 512 it is 800 ticks until it may grow again.
        transport.congestion_time =
            jiffies + transport.congestion_window * GROW_HOLD / RPC_CONGESTION_UNIT;
    } else if (result == -ETIMEDOUT) {
        // One unit is the least, so one call at a time can still go out and the division above
        // never meets 0.
        transport.congestion_window =
            std::max(transport.congestion_window / 2, RPC_CONGESTION_UNIT);
        transport.congestion_time =
            jiffies + transport.congestion_window * SHRINK_HOLD / RPC_CONGESTION_UNIT;
    } else {
        return;
    }
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC:      cong %ld, cwnd was %ld, now %ld, time %ld ms\n",
               static_cast<long>(transport.congestion), static_cast<long>(old),
               static_cast<long>(transport.congestion_window),
               static_cast<long>(transport.congestion_time - jiffies) * (1000 / HZ));
}

// Sets the next waiting time and tells whether another try is left. With the standard UDP policy
// `current` starts at 5 seconds; three calls make it 10, 15 and 20 and return true, and the fourth
// reaches the maximum of 25 and returns false.
int xprt_adjust_timeout(rpc_retry_policy& policy)
{
    if (policy.exponential)
        policy.current <<= 1;
    else
        policy.current += policy.increment;
    // Reaching the maximum ends the tries even if `retries` has some left. A maximum of 0 means no
    // limit.
    if (policy.maximum && policy.current >= policy.maximum) {
        policy.current = policy.maximum;
        policy.retries = 0;
    }
    if (!policy.current) {
        printk("<4>xprt_adjust_timeout: to_current = 0!\n");
        policy.current = ZERO_TIMEOUT_SUBSTITUTE;
    }
    return policy.retries-- != 0;
}

// Compares at most 101 tasks, so a list that has become a ring cannot hold the bottom half for
// ever. A pending task may have no request, hence the test before its XID is read.
rpc_request_slot* xprt_lookup_rqst(rpc_transport& transport, u32 xid)
{
    constexpr unsigned LONGEST_SEARCH = 100;
    if (!transport.pending.tasks.initialised())
        return nullptr;
    unsigned passed = 0;
    for (rpc_call_task& task : transport.pending.tasks) {
        if (task.request && task.request->xid == xid)
            return task.request;
        if (++passed > LONGEST_SEARCH) {
            printk("xprt_lookup_rqst: loop in Q!\n");
            return nullptr;
        }
    }
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC:      unknown XID %08x in reply.\n", xid);
    return nullptr;
}

// Unlike xprt_stop it leaves `shutdown` clear, and tasks on the backlog and on `reconnect` sleep
// on.
void xprt_mark_disconnected(rpc_transport& transport)
{
    if (rpc_tracing(rpc_trace::transport))
        printk("RPC:      disconnected transport %p\n", static_cast<void*>(&transport));
    rpc_wake_all_status(transport.pending, -ENOTCONN);
    rpc_wake_all_status(transport.sending, -ENOTCONN);
    transport.connected = 0;
}
