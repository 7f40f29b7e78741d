// IPv4 options on buffers and routes: parsing a received datagram's into its control area, a
// user's block into a record, writing them into new headers, echoing them in replies and updating
// them on datagrams that pass through.

#include "network/ip_options.h"
#include "abi/capability.h"
#include "abi/errno.h"
#include "core/printk.h"
#include "core/task.h"
#include "cpu_board/clock.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "network/fib.h"
#include "network/ip_options_ops.h"
#include "network/ip_route.h"
#include "option_bytes.h"

namespace {

constexpr unsigned SLOT = 4;
constexpr unsigned POINTER = 2;
constexpr unsigned SOURCE_ROUTE_PROBLEM = 16;

be32 timestamp_now()
{
    time_value now;
    do_gettimeofday(now);
    return ip_option_time(static_cast<u32>(now.seconds), static_cast<u32>(now.microseconds));
}

bool remote_unicast(be32 address)
{
    return fib_address_type(address) == route_type::unicast;
}

bool local_address(be32 address)
{
    return fib_address_type(address) == route_type::local;
}

ip_header& header_of(skbuff& buffer)
{
    return *reinterpret_cast<ip_header*>(buffer.network_header);
}

be32 specific_destination_of(const skbuff& buffer)
{
    if (buffer.dst)
        return route_of(*buffer.dst).specific_destination;
    return reinterpret_cast<const ip_header*>(buffer.network_header)->destination;
}

} // namespace

int ip_options_compile(ip_options_record* record, skbuff* buffer)
{
    option_parse_context context = {.now = timestamp_now(), .is_remote_unicast = remote_unicast};
    unsigned problem = 0;
    int result;
    if (!record) {
        ip_options_record& own = ip_options_of(*buffer);
        ip_header& header = header_of(*buffer);
        own = {};
        own.length = static_cast<u8>(header.length() - IP_HEADER_MIN);
        context.received = true;
        context.specific_destination = specific_destination_of(*buffer);
        result = ip_options_parse(own, header.options(), context, problem);
    } else if (!buffer) {
        context.may_use_raw = capable(capability::net_raw);
        result = ip_options_parse(*record, record->data, context, problem);
    } else {
        context.received = true;
        context.specific_destination = specific_destination_of(*buffer);
        result = ip_options_parse(*record, header_of(*buffer).options(), context, problem);
    }
    if (result && buffer) {
        // The sender hears of it by ICMP parameter problem at `problem`, once ICMP sends.
    }
    return result;
}

int ip_options_from_user(ip_options_record*& result, const u8* data, size_t length, bool from_user)
{
    if (length > IP_OPTIONS_MAX)
        return -EINVAL;
    size_t padded = (length + 3) & ~size_t{3};
    auto* record =
        static_cast<ip_options_record*>(kmalloc(sizeof(ip_options_record) + padded, ALLOC_KERNEL));
    if (!record)
        return -ENOMEM;
    memset(record, 0, sizeof(ip_options_record) + padded);
    if (from_user) {
        if (user_copy_in(record->data, user_ptr<const void>(address_of(data)), length)) {
            kfree(record);
            return -EFAULT;
        }
    } else if (length) {
        memcpy(record->data, data, length);
    }
    record->length = static_cast<u8>(padded);
    record->flags = ip_options_flag::set_by_user | ip_options_flag::data_in_record;
    if (padded && ip_options_compile(record, nullptr)) {
        kfree(record);
        return -EINVAL;
    }
    result = record;
    return 0;
}

void ip_options_write(skbuff& buffer, const ip_options_record& record, be32 destination,
                      const route_cache_entry& route, bool fragment)
{
    be32 source;
    u8 area[sizeof source];
    route_get_source(area, route);
    source = load_unaligned<be32>(area);
    ip_options_write_bytes(buffer.network_header, ip_options_of(buffer), record, destination,
                           source, timestamp_now(), fragment);
}

int ip_options_reply(ip_options_record& reply, skbuff& buffer)
{
    return ip_options_reverse(reply, buffer.network_header, ip_options_of(buffer),
                              specific_destination_of(buffer), local_address);
}

void ip_options_strip_uncopied(skbuff& buffer)
{
    ip_options_strip_bytes(buffer.network_header, ip_options_of(buffer));
}

void ip_options_restore_user(ip_options_record& record)
{
    ip_options_undo(record);
}

void ip_options_forwarded(skbuff& buffer)
{
    ip_options_record& record = ip_options_of(buffer);
    ip_header& header = header_of(buffer);
    u8* bytes = buffer.network_header;
    const route_cache_entry& route = route_of(*buffer.dst);
    if (record.flags & ip_options_flag::record_route_address) {
        route_get_source(bytes + record.record_route + bytes[record.record_route + POINTER] - 5,
                         route);
        record.flags |= ip_options_flag::changed;
    }
    if (record.flags & ip_options_flag::source_route_hit) {
        u8* option = bytes + record.source_route;
        unsigned length = option[1];
        unsigned pointer = option[POINTER];
        for (; pointer + 3 <= length; pointer += SLOT) {
            if (load_unaligned<be32>(option + pointer - 1) == route.destination)
                break;
        }
        if (pointer + 3 <= length) {
            route_get_source(option + pointer - 1, route);
            header.destination = route.destination;
            option[POINTER] = static_cast<u8>(pointer + SLOT);
            record.flags |= ip_options_flag::changed;
        } else {
            printk("<2>ip_forward(): Argh! Destination lost!\n");
        }
    }
    if (record.flags & ip_options_flag::timestamp_address) {
        route_get_source(bytes + record.timestamp + bytes[record.timestamp + POINTER] - 9, route);
        record.flags |= ip_options_flag::changed;
    }
    if (record.flags & ip_options_flag::changed) {
        record.flags &= ~ip_options_flag::changed;
        ip_send_check(header);
    }
}

int ip_options_source_route_input(skbuff& buffer)
{
    ip_options_record& record = ip_options_of(buffer);
    if (!record.source_route)
        return 0;
    if (buffer.pkt_class != packet_class::host)
        return -EINVAL;
    route_cache_entry& route = route_of(*buffer.dst);
    if (route.type == route_type::unicast) {
        if (!(record.flags & ip_options_flag::strict_route))
            return 0;
        (void)SOURCE_ROUTE_PROBLEM; // ICMP parameter problem at the pointer, once ICMP sends
        return -EINVAL;
    }
    if (route.type != route_type::local)
        return -EINVAL;

    ip_header& header = header_of(buffer);
    u8* option = buffer.network_header + record.source_route;
    unsigned length = option[1];
    unsigned pointer = option[POINTER];
    for (; pointer <= length; pointer += SLOT) {
        if (pointer + 3 > length)
            return -EINVAL; // parameter problem at the pointer byte, once ICMP sends
        be32 next = load_unaligned<be32>(option + pointer - 1);
        dst* old = buffer.dst;
        buffer.dst = nullptr;
        int error = ip_route_input_cached(buffer, next, header.source, header.tos, *buffer.dev);
        route_cache_entry* hop = buffer.dst ? &route_of(*buffer.dst) : nullptr;
        if (error || !hop || (hop->type != route_type::unicast && hop->type != route_type::local)) {
            if (buffer.dst)
                drop_reference(*buffer.dst);
            buffer.dst = old;
            return -EINVAL;
        }
        drop_reference(*old);
        if (hop->type != route_type::local)
            break;
        header.destination = next;
        record.flags |= ip_options_flag::changed;
    }
    if (pointer <= length)
        record.flags |= ip_options_flag::source_route_hit | ip_options_flag::changed;
    return 0;
}
