// The extended error queue of an AF_INET sock, and the list of raw socks that want datagrams with
// the router-alert option.
//
// Errors are queued from the network bottom half as well as from tasks, so the queue changes with
// interrupts masked. The router-alert list changes in tasks with single pointer stores, and the
// input path reads it in the bottom half.

#include "core/bottom_half.h"
#include "memory/slab.h"
#include "network/icmp.h"
#include "network/inet_family.h"
#include "network/inet_protocol.h"
#include "network/iovec.h"
#include "network/ip.h"
#include "network/ip_options.h"
#include "network/ip_socket_options.h"
#include "network/raw.h"
#include "network/scm_messages.h"
#include "network/skb_routines.h"
#include "network/sock_helpers.h"

#include <algorithm>

namespace {

constexpr int IP_RECVERR_MESSAGE = 11; // the control message type of an error report
constexpr u8 IP_VERSION_AND_LENGTH = 0x45;

queued_error& error_record(skbuff& buffer)
{
    return buffer.control<queued_error, IPV4_CONTROL_PART>();
}

// Charges the buffer to the sock and queues it, when it fits the receive allowance.
void queue_error(sock& sk, skbuff& buffer)
{
    if (!sock_queue_charged(sk, buffer, sk.error_queue)) {
        kfree_skb(buffer);
        return;
    }
    if (!sk.dead)
        sk.data_ready(sk, buffer.len);
}

// What the reader learns besides the error: who reported it.
struct error_with_offender {
    extended_error report;
    inet_socket_address offender;
};
static_assert(sizeof(error_with_offender) == 32);

} // namespace

void ip_queue_local_error(sock& sk, int error, be32 destination, be16 port, u32 info)
{
    if (!inet_area(sk).recv_errors)
        return;
    skbuff* buffer = alloc_skb(IP_HEADER_MIN, ALLOC_ATOMIC);
    if (!buffer)
        return;
    u8* header = skb_put(*buffer, IP_HEADER_MIN);
    *reinterpret_cast<ip_header*>(header) = {.version_length = IP_VERSION_AND_LENGTH,
                                             .destination = destination};
    buffer->network_header = header;

    queued_error& record = error_record(*buffer);
    record.report = {.error = static_cast<u32>(error),
                     .origin = error_origin::local,
                     .icmp_type = 0,
                     .icmp_code = 0,
                     .pad = 0,
                     .info = info,
                     .data = 0};
    record.address_offset = static_cast<u16>(IP_DESTINATION_OFFSET);
    record.port = port;
    skb_pull(*buffer, IP_HEADER_MIN);
    buffer->transport_header = buffer->data;
    queue_error(sk, *buffer);
}

void ip_queue_icmp_error(sock& sk, skbuff& buffer, int error, be16 port, u32 info, u8* payload)
{
    if (!inet_area(sk).recv_errors)
        return;
    skbuff* copy = skb_clone(buffer, ALLOC_ATOMIC);
    if (!copy)
        return;
    const icmp_header& icmp = icmp_header_of(buffer);
    // The destination of the quoted datagram was the peer.
    u8* inner = icmp_quoted_datagram(buffer);
    queued_error& record = error_record(*copy);
    record.report = {.error = static_cast<u32>(error),
                     .origin = error_origin::icmp,
                     .icmp_type = icmp.type,
                     .icmp_code = icmp.code,
                     .pad = 0,
                     .info = info,
                     .data = 0};
    record.address_offset = static_cast<u16>(inner + IP_DESTINATION_OFFSET - copy->network_header);
    record.port = port;
    skb_pull(*copy, payload - copy->data);
    copy->transport_header = payload;
    queue_error(sk, *copy);
}

int ip_read_error_queue(sock& sk, msghdr& message, int length)
{
    skbuff* buffer = skb_dequeue(sk.error_queue);
    if (!buffer)
        return -EAGAIN;

    u32 copied = std::min<u32>(length, buffer->len);
    if (copied < buffer->len)
        message.flags |= MSG_TRUNC;
    if (int error = memcpy_toiovec(pointer_to<iovec>(message.iov), buffer->data, copied)) {
        kfree_skb(*buffer);
        return error;
    }

    queued_error& record = error_record(*buffer);
    if (message.name) {
        auto& name = *pointer_to<inet_socket_address>(message.name);
        name = {.family = AF_INET,
                .port = record.port,
                .address = load_unaligned<be32>(buffer->network_header + record.address_offset),
                .zero = {}};
    }
    error_with_offender report = {.report = record.report, .offender = {}};
    if (record.report.origin == error_origin::icmp) {
        report.offender.family = AF_INET;
        report.offender.address = load_unaligned<be32>(buffer->network_header + IP_SOURCE_OFFSET);
        if (inet_area(sk).cmsg_flags)
            ip_cmsg_recv(message, *buffer);
    }
    put_cmsg(message, IPPROTO_IP, IP_RECVERR_MESSAGE, sizeof report, &report);
    message.flags |= MSG_ERRQUEUE;

    {
        brief_interrupt_guard masked;
        skbuff* next = skb_peek(sk.error_queue);
        sk.err = next ? static_cast<s32>(error_record(*next).report.error) : 0;
    }
    if (sk.err)
        sk.error_report(sk);
    kfree_skb(*buffer);
    return static_cast<int>(copied);
}

// The raw socks that want every datagram with the router-alert option, appended at the tail.
int ip_router_alert_control(sock& sk, bool on, void (*destructor)(sock&))
{
    if (sk.type != SOCK_RAW || sk.local_port == IPPROTO_RAW)
        return -EINVAL;

    if (!on) {
        for (router_alert_entry** link = &ip_router_alert_chain; *link; link = &(*link)->next) {
            router_alert_entry* entry = *link;
            if (entry->sk != &sk)
                continue;
            {
                bottom_half_guard held;
                *link = entry->next;
            }
            if (entry->destructor)
                entry->destructor(sk);
            kfree(entry);
            return 0;
        }
        return -ENOBUFS;
    }

    auto* made =
        static_cast<router_alert_entry*>(kmalloc(sizeof(router_alert_entry), ALLOC_KERNEL));
    router_alert_entry** tail = &ip_router_alert_chain;
    for (; *tail; tail = &(*tail)->next)
        if ((*tail)->sk == &sk) {
            kfree(made);
            return -EADDRINUSE;
        }
    if (!made)
        return -ENOBUFS;
    *made = {.next = nullptr, .sk = &sk, .destructor = destructor};
    bottom_half_guard held;
    *tail = made;
    return 0;
}
