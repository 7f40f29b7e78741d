// ICMP messages: the table that counts and dispatches each type, what a received error, redirect
// or request leads to, and the checks before an error about a received packet may be sent.
//
// Runs in the network bottom half. Handlers never keep the buffer.

#include "network/icmp.h"
#include "core/printk.h"
#include "network/fib.h"
#include "network/inet_address.h"
#include "network/inet_family.h"
#include "network/inet_text.h"
#include "network/ip.h"
#include "network/netdevice.h"
#include "network/raw.h"
#include "network/skb_routines.h"
#include "network/snmp.h"
#include "network/transport_checksum.h"
#include "network/udp.h"
#include "network/utilities.h"

namespace {

constexpr u32 ICMP_HEADER_BYTES = 8;
constexpr u32 IP_HEADER_BYTES = 20;
constexpr u32 TIMESTAMP_DATA = 12;
constexpr u32 MASK_DATA = 4;
constexpr u32 BROADCAST_OR_MULTICAST = route_flag::broadcast | route_flag::multicast;
constexpr u8 CODE_LOW_BITS = 0x0f;
constexpr u16 CHECKSUM_RIGHT = 0xffff; // the folded sum over a message that is right

struct icmp_header {
    u8 type;
    u8 code;
    u16 checksum;
    be32 rest; // the type's own word
};
static_assert(sizeof(icmp_header) == ICMP_HEADER_BYTES);

u32 dummy_counter;

using icmp_handler = void(icmp_header& header, skbuff& buffer, u32 length);

struct icmp_type_control {
    u32* output;
    u32* input;
    icmp_handler* handler;
    u16 error;
    int* rate; // ticks between errors toward one destination, or null
};

void icmp_discard(icmp_header&, skbuff&, u32) {}

ip_header& ip_of(skbuff& buffer)
{
    return *reinterpret_cast<ip_header*>(buffer.network_header);
}

const route_cache_entry* route_of_buffer(const skbuff& buffer)
{
    return buffer.dst ? &route_of(*buffer.dst) : nullptr;
}

void log_address(const char* format, be32 address)
{
    u32 value = address.host();
    if (net_ratelimit())
        printk(format, value >> 24, value >> 16 & 0xff, value >> 8 & 0xff, value & 0xff);
}

void icmp_handle_error(icmp_header& header, skbuff& buffer, u32 length)
{
    if (length < IP_HEADER_BYTES) {
        ++icmp_counters.InErrors;
        return;
    }
    u8* inner_bytes = buffer.data + ICMP_HEADER_BYTES;
    auto& inner = *reinterpret_cast<ip_header*>(inner_bytes);

    if (header.type == icmp_type::dest_unreachable) {
        switch (header.code & CODE_LOW_BITS) {
        case icmp_unreachable::fragmentation_needed:
            if (sysctl_ip_no_pmtu_disc)
                log_address("<6>ICMP: %d.%d.%d.%d: fragmentation needed and DF set.\n",
                            inner.destination);
            break;
        case icmp_unreachable::source_route_failed:
            log_address("<6>ICMP: %d.%d.%d.%d: Source Route Failed.\n", inner.destination);
            break;
        default:
            break;
        }
        if (header.code > icmp_unreachable::highest)
            return;
    }

    if (!sysctl_icmp_ignore_bogus_error_responses &&
        fib_address_type(inner.destination) == route_type::broadcast) {
        log_address("<4>%d.%d.%d.%d sent an invalid ICMP error to a broadcast.\n",
                    ip_of(buffer).source);
        return;
    }

    // Raw socks of the inner protocol that sent the datagram see the error.
    const route_cache_entry* route = route_of_buffer(buffer);
    int interface = route ? route->input_interface : 0;
    sock_hash_chain& chain = raw_hash[inner.protocol & (RAW_HASH_CHAINS - 1)];
    for (sock* sk = raw_chain_first(chain); sk; sk = raw_chain_next(*sk)) {
        sk = raw_lookup(sk, inner.protocol, inner.destination, inner.source, interface);
        if (!sk)
            break;
        raw_icmp_error(*sk, buffer);
    }

    if (inner.protocol == IPPROTO_UDP)
        udp_icmp_error(buffer, inner_bytes, length);
}

// The new gateway is the route cache's to learn, once it takes redirects.
void icmp_handle_redirect(icmp_header&, skbuff&, u32 length)
{
    if (length < IP_HEADER_BYTES)
        ++icmp_counters.InErrors;
}

// Replies leave through output routing, which is not yet built.
void icmp_handle_echo(icmp_header&, skbuff&, u32) {}

void icmp_handle_timestamp(icmp_header&, skbuff&, u32 length)
{
    if (length < TIMESTAMP_DATA)
        ++icmp_counters.InErrors;
}

void icmp_handle_address_reply(icmp_header&, skbuff& buffer, u32 length)
{
    netdevice* device = buffer.dev;
    const route_cache_entry* route = route_of_buffer(buffer);
    ipv4_device_info* info = device ? device->ipv4_data : nullptr;
    if (!info || !route || length < MASK_DATA || !(route->flags & route_flag::direct_source))
        return;
    if (!(ipv4_devconf.log_martians || info->conf.log_martians) || !info->conf.forwarding)
        return;
    be32 mask = load_unaligned<be32>(buffer.data + ICMP_HEADER_BYTES);
    be32 source = ip_of(buffer).source;
    for (ipv4_interface_address& address : info->addresses)
        if (address.mask == mask && ((address.address.raw() ^ source.raw()) & mask.raw()) == 0)
            return;
    if (net_ratelimit())
        printk("<6>Wrong address mask %08lX from %08lX/%s\n",
               static_cast<unsigned long>(mask.host()), static_cast<unsigned long>(source.host()),
               device->name);
}

constinit const icmp_type_control icmp_table[icmp_type::highest + 1] = {
    {&icmp_counters.OutEchoReps, &icmp_counters.InEchoReps, icmp_discard, 0,
     &sysctl_icmp_echoreply_time},
    {&dummy_counter, &icmp_counters.InErrors, icmp_discard, 1, nullptr},
    {&dummy_counter, &icmp_counters.InErrors, icmp_discard, 1, nullptr},
    {&icmp_counters.OutDestUnreachs, &icmp_counters.InDestUnreachs, icmp_handle_error, 1,
     &sysctl_icmp_destunreach_time},
    {&icmp_counters.OutSrcQuenchs, &icmp_counters.InSrcQuenchs, icmp_handle_error, 1, nullptr},
    {&icmp_counters.OutRedirects, &icmp_counters.InRedirects, icmp_handle_redirect, 1, nullptr},
    {&dummy_counter, &icmp_counters.InErrors, icmp_discard, 1, nullptr},
    {&dummy_counter, &icmp_counters.InErrors, icmp_discard, 1, nullptr},
    {&icmp_counters.OutEchos, &icmp_counters.InEchos, icmp_handle_echo, 0, nullptr},
    {&dummy_counter, &icmp_counters.InErrors, icmp_discard, 1, nullptr},
    {&dummy_counter, &icmp_counters.InErrors, icmp_discard, 1, nullptr},
    {&icmp_counters.OutTimeExcds, &icmp_counters.InTimeExcds, icmp_handle_error, 1,
     &sysctl_icmp_timeexceed_time},
    {&icmp_counters.OutParmProbs, &icmp_counters.InParmProbs, icmp_handle_error, 1,
     &sysctl_icmp_paramprob_time},
    {&icmp_counters.OutTimestamps, &icmp_counters.InTimestamps, icmp_handle_timestamp, 0, nullptr},
    {&icmp_counters.OutTimestampReps, &icmp_counters.InTimestampReps, icmp_discard, 0, nullptr},
    {&dummy_counter, &dummy_counter, icmp_discard, 0, nullptr},
    {&dummy_counter, &dummy_counter, icmp_discard, 0, nullptr},
    {&icmp_counters.OutAddrMasks, &icmp_counters.InAddrMasks, icmp_discard, 0, nullptr},
    {&icmp_counters.OutAddrMaskReps, &icmp_counters.InAddrMaskReps, icmp_handle_address_reply, 0,
     nullptr},
};

bool is_error_type(u8 type)
{
    return type <= icmp_type::highest && icmp_table[type].error;
}

// What may be said about the packet at all: it came to us, alone or as a first fragment, by a
// route of its own, and it is not itself an error.
bool may_answer(skbuff& offending, u8 type)
{
    if (offending.pkt_class != packet_class::host)
        return false;
    const route_cache_entry* route = route_of_buffer(offending);
    if (!route) {
        if (net_ratelimit())
            printk("<7>icmp_send: destinationless packet\n");
        return false;
    }
    if (route->flags & BROADCAST_OR_MULTICAST)
        return false;
    ip_header& ip = ip_of(offending);
    if (ip.fragment_offset())
        return false;
    if (is_error_type(type) && ip.protocol == IPPROTO_ICMP) {
        u8* inner = offending.network_header + ip.length();
        if (inner + 1 > offending.tail)
            return false;
        u8 inner_type = inner[0];
        if (inner_type > icmp_type::highest || is_error_type(inner_type))
            return false;
    }
    return true;
}

} // namespace

void icmp_count_out(u8 type)
{
    if (type > icmp_type::highest)
        return;
    ++*icmp_table[type].output;
    ++icmp_counters.OutMsgs;
}

void icmp_send(skbuff& offending, u8 type, u8 code, u32 info)
{
    if (!may_answer(offending, type))
        return;
    // The reply needs an output route toward the sender, and output routing is not yet built;
    // nothing is sent.
    (void)code;
    (void)info;
}

int icmp_receive(skbuff& buffer, u16 length)
{
    ++icmp_counters.InMsgs;
    buffer.transport_header = buffer.data;
    auto& header = *reinterpret_cast<icmp_header*>(buffer.data);
    if (length < ICMP_HEADER_BYTES ||
        csum_fold_sum(csum_partial(buffer.data, length, 0)) != CHECKSUM_RIGHT ||
        header.type > icmp_type::highest) {
        ++icmp_counters.InErrors;
        kfree_skb(buffer);
        return 0;
    }

    const route_cache_entry* route = route_of_buffer(buffer);
    if (route && (route->flags & BROADCAST_OR_MULTICAST)) {
        bool wanted =
            (header.type == icmp_type::echo_request && !sysctl_icmp_echo_ignore_broadcasts) ||
            header.type == icmp_type::timestamp || header.type == icmp_type::address_mask ||
            header.type == icmp_type::address_mask_reply;
        if (!wanted) {
            ++icmp_counters.InErrors;
            kfree_skb(buffer);
            return 0;
        }
    }

    const icmp_type_control& control = icmp_table[header.type];
    ++*control.input;
    control.handler(header, buffer, length - ICMP_HEADER_BYTES);
    kfree_skb(buffer);
    return 0;
}
