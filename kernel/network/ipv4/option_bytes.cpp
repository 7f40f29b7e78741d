// The byte work on IPv4 options: parsing a header's or a user's block, reversing a datagram's
// options for a reply, stripping them for later fragments, and writing them into a new header.
// Nothing here sleeps; the callers hold what they read.

#include "option_bytes.h"

#include "abi/errno.h"
#include "lib/string.h"

namespace {

constexpr unsigned POINTER = 2;    // byte of an option that points at its next free slot
constexpr unsigned FLAGS = 3;      // of a timestamp: overflow count and kind
constexpr unsigned FIRST_SLOT = 3; // of a route option
constexpr unsigned SLOT = 4;       // an address or a time
constexpr u8 OVERFLOW_STEP = 0x10;
constexpr u8 OVERFLOW_FULL = 0xf0;
constexpr u8 TIMESTAMP_KIND = 0x0f;
constexpr unsigned MIN_ROUTE_LENGTH = 3;
constexpr unsigned MIN_USER_ROUTE_LENGTH = FIRST_SLOT + SLOT;
constexpr unsigned MIN_TIMESTAMP_LENGTH = 4;
constexpr unsigned MIN_ALERT_LENGTH = 4;
constexpr u8 FIRST_ROUTE_POINTER = 4;
constexpr u8 FIRST_TIMESTAMP_POINTER = 5;

struct parse_walk {
    ip_options_record& record;
    const option_parse_context& context;
    u8* option = nullptr; // the current one
    unsigned offset = 0;  // of it from the header's start
    bool failed = false;
    unsigned problem = 0;

    void fail(unsigned at)
    {
        failed = true;
        problem = offset + at;
    }

    void store(unsigned at, be32 value)
    {
        store_unaligned(option + at, value);
        record.flags |= ip_options_flag::changed;
    }

    void read(u8 kind, unsigned length);
    void source_route(unsigned length);
    void record_route(unsigned length);
    void router_alert(unsigned length);
    void timestamp(unsigned length);
    void timestamp_slot(unsigned length, unsigned pointer);
};

void parse_walk::source_route(unsigned length)
{
    if (length < MIN_ROUTE_LENGTH)
        return fail(1);
    if (option[POINTER] < FIRST_ROUTE_POINTER)
        return fail(POINTER);
    if (record.source_route)
        return fail(0);
    if (!context.received) {
        if (option[POINTER] != FIRST_ROUTE_POINTER || length < MIN_USER_ROUTE_LENGTH ||
            (length - FIRST_SLOT) % SLOT)
            return fail(1);
        record.first_hop = load_unaligned<be32>(option + FIRST_SLOT);
        memmove(option + FIRST_SLOT, option + FIRST_SLOT + SLOT, length - MIN_USER_ROUTE_LENGTH);
    }
    if (option[0] == ip_option::strict_route)
        record.flags |= ip_options_flag::strict_route;
    record.source_route = static_cast<u8>(offset);
}

void parse_walk::record_route(unsigned length)
{
    if (record.record_route)
        return fail(0);
    if (length < MIN_ROUTE_LENGTH)
        return fail(1);
    unsigned pointer = option[POINTER];
    if (pointer < FIRST_ROUTE_POINTER)
        return fail(POINTER);
    if (pointer <= length) {
        if (pointer + 3 > length)
            return fail(POINTER);
        if (context.received)
            store(pointer - 1, context.specific_destination);
        option[POINTER] = static_cast<u8>(pointer + SLOT);
        record.flags |= ip_options_flag::record_route_address;
    }
    record.record_route = static_cast<u8>(offset);
}

void parse_walk::timestamp_slot(unsigned length, unsigned pointer)
{
    if (pointer + 3 > length)
        return fail(POINTER);
    int time_at = -1;
    switch (option[FLAGS] & TIMESTAMP_KIND) {
    case ip_timestamp::times_only:
        record.timestamp = static_cast<u8>(offset);
        if (context.received)
            time_at = static_cast<int>(pointer - 1);
        record.flags |= ip_options_flag::timestamp_time;
        option[POINTER] = static_cast<u8>(pointer + SLOT);
        break;
    case ip_timestamp::address_and_time:
        if (pointer + 7 > length)
            return fail(POINTER);
        record.timestamp = static_cast<u8>(offset);
        if (context.received) {
            store(pointer - 1, context.specific_destination);
            time_at = static_cast<int>(pointer + 3);
        }
        record.flags |= ip_options_flag::timestamp_address | ip_options_flag::timestamp_time;
        option[POINTER] = static_cast<u8>(pointer + 2 * SLOT);
        break;
    case ip_timestamp::prespecified:
        if (pointer + 7 > length)
            return fail(POINTER);
        record.timestamp = static_cast<u8>(offset);
        if (context.is_remote_unicast(load_unaligned<be32>(option + pointer - 1)))
            break;
        if (context.received)
            time_at = static_cast<int>(pointer + 3);
        record.flags |= ip_options_flag::timestamp_time;
        option[POINTER] = static_cast<u8>(pointer + 2 * SLOT);
        break;
    default:
        if (!context.received && !context.may_use_raw)
            return fail(FLAGS);
        break;
    }
    if (time_at >= 0)
        store(static_cast<unsigned>(time_at), context.now);
}

void parse_walk::timestamp(unsigned length)
{
    if (record.timestamp)
        return fail(0);
    if (length < MIN_TIMESTAMP_LENGTH)
        return fail(1);
    unsigned pointer = option[POINTER];
    if (pointer < FIRST_TIMESTAMP_POINTER)
        return fail(POINTER);
    if (pointer <= length)
        return timestamp_slot(length, pointer);
    if ((option[FLAGS] & OVERFLOW_FULL) == OVERFLOW_FULL)
        return fail(FLAGS);
    record.timestamp = static_cast<u8>(offset);
    if (context.received) {
        option[FLAGS] = static_cast<u8>(option[FLAGS] + OVERFLOW_STEP);
        record.flags |= ip_options_flag::changed;
    }
}

void parse_walk::router_alert(unsigned length)
{
    if (length < MIN_ALERT_LENGTH)
        return fail(1);
    if (option[2] == 0 && option[3] == 0)
        record.router_alert = static_cast<u8>(offset);
}

// Reads the current option, whose length has been checked to fit.
void parse_walk::read(u8 kind, unsigned length)
{
    switch (kind) {
    case ip_option::loose_route:
    case ip_option::strict_route:
        return source_route(length);
    case ip_option::record_route:
        return record_route(length);
    case ip_option::timestamp:
        return timestamp(length);
    case ip_option::router_alert:
        return router_alert(length);
    default:
        if (!context.received && !context.may_use_raw)
            fail(0);
    }
}

// The bytes after an end of the options are zeroed.
void clear_after_end(ip_options_record& record, u8* options, unsigned end)
{
    for (unsigned rest = end + 1; rest < record.length; ++rest) {
        if (options[rest]) {
            options[rest] = 0;
            record.flags |= ip_options_flag::changed;
        }
    }
}

} // namespace

int ip_options_parse(ip_options_record& record, u8* options, const option_parse_context& context,
                     unsigned& problem)
{
    parse_walk walk{.record = record, .context = context};
    unsigned left = record.length;
    unsigned at = 0;
    while (left > 0 && !walk.failed) {
        walk.option = options + at;
        walk.offset = IP_HEADER_MIN + at;
        u8 kind = options[at];
        if (kind == ip_option::end) {
            clear_after_end(record, options, at);
            break;
        }
        if (kind == ip_option::noop) {
            ++at;
            --left;
            continue;
        }
        // A kind in the last byte has no length byte to read.
        unsigned length = left >= 2 ? options[at + 1] : 0;
        if (length < 2 || length > left) {
            walk.fail(0);
            break;
        }
        walk.read(kind, length);
        at += length;
        left -= length;
    }
    if (walk.failed) {
        problem = walk.problem;
        return -EINVAL;
    }
    return 0;
}

namespace {

// Copies the record-route or timestamp option at `at` of the received header into the reply.
u8* copy_option(ip_options_record& reply, u8* to, const u8* header, unsigned at, u8& reply_at)
{
    unsigned length = header[at + 1];
    reply_at = static_cast<u8>(reply.length + IP_HEADER_MIN);
    memcpy(to, header + at, length);
    reply.length = static_cast<u8>(reply.length + length);
    return to;
}

// Copies the record-route option and moves its pointer past the slot this host will fill.
int reverse_record_route(ip_options_record& reply, u8*& to, const u8* header,
                         const ip_options_record& received)
{
    unsigned length = header[received.record_route + 1];
    unsigned pointer = header[received.record_route + POINTER];
    u8* option = copy_option(reply, to, header, received.record_route, reply.record_route);
    if ((received.flags & ip_options_flag::record_route_address) && pointer <= length) {
        if (pointer + 3 > length)
            return -EINVAL;
        option[POINTER] = static_cast<u8>(pointer + SLOT);
        reply.flags |= ip_options_flag::record_route_address;
    }
    to += length;
    return 0;
}

// Copies the timestamp option and moves its pointer past the slots this host will fill.
int reverse_timestamp(ip_options_record& reply, u8*& to, const u8* header,
                      const ip_options_record& received, bool (*is_local)(be32 address))
{
    unsigned length = header[received.timestamp + 1];
    unsigned pointer = header[received.timestamp + POINTER];
    u8* option = copy_option(reply, to, header, received.timestamp, reply.timestamp);
    if (pointer <= length) {
        if (received.flags & ip_options_flag::timestamp_address) {
            if (pointer + 3 > length)
                return -EINVAL;
            reply.flags |= ip_options_flag::timestamp_address;
            pointer += SLOT;
        }
        if (received.flags & ip_options_flag::timestamp_time) {
            if (pointer + 3 > length)
                return -EINVAL;
            if ((option[FLAGS] & TIMESTAMP_KIND) != ip_timestamp::prespecified) {
                reply.flags |= ip_options_flag::timestamp_time;
                pointer += SLOT;
            } else if (pointer + 2 * SLOT <= length &&
                       !is_local(load_unaligned<be32>(header + received.timestamp + pointer - 1))) {
                reply.flags |= ip_options_flag::timestamp_time;
                pointer += 2 * SLOT;
            }
        }
        option[POINTER] = static_cast<u8>(pointer);
    }
    to += length;
    return 0;
}

// Writes the slots of the received source route into the reply in reverse order, ending with
// the answering address; a route with no hop left to retrace writes nothing.
void reverse_source_route(ip_options_record& reply, u8*& to, const u8* header,
                          const ip_options_record& received, be32 answering_address)
{
    const u8* route = header + received.source_route;
    unsigned length = route[1];
    unsigned from = route[POINTER];
    if (from > length)
        from = length + 1;
    from -= SLOT; // the last slot that was used, as a pointer
    unsigned into = 0;
    be32 first_hop;
    if (from > 3) {
        first_hop = load_unaligned<be32>(route + from - 1);
        for (from -= SLOT, into = SLOT; from > 3; from -= SLOT, into += SLOT)
            memcpy(to + into - 1, route + from - 1, SLOT);
        // A route that names the sender itself would lead back to it twice.
        const auto& sent = *reinterpret_cast<const ip_header*>(header);
        if (load_unaligned<be32>(route + from + 3) == sent.source)
            into -= SLOT;
    }
    if (into <= 3)
        return;
    store_unaligned(to + into - 1, answering_address);
    reply.first_hop = first_hop;
    to[0] = route[0];
    to[1] = static_cast<u8>(into + 3);
    to[POINTER] = FIRST_ROUTE_POINTER;
    to += into + 3;
    reply.source_route = static_cast<u8>(reply.length + IP_HEADER_MIN);
    reply.length = static_cast<u8>(reply.length + into + 3);
    if (received.flags & ip_options_flag::strict_route)
        reply.flags |= ip_options_flag::strict_route;
}

} // namespace

int ip_options_reverse(ip_options_record& reply, const u8* header,
                       const ip_options_record& received, be32 answering_address,
                       bool (*is_local)(be32 address))
{
    reply = {};
    reply.flags = ip_options_flag::data_in_record;
    if (received.length == 0)
        return 0;
    u8* to = reply.data;
    if (received.record_route)
        if (int error = reverse_record_route(reply, to, header, received))
            return error;
    if (received.timestamp)
        if (int error = reverse_timestamp(reply, to, header, received, is_local))
            return error;
    if (received.source_route)
        reverse_source_route(reply, to, header, received, answering_address);
    while (reply.length % SLOT) {
        *to++ = ip_option::end;
        ++reply.length;
    }
    return 0;
}

void ip_options_strip_bytes(u8* header, ip_options_record& record)
{
    u8* option = header + IP_HEADER_MIN;
    int left = record.length;
    while (left > 0) {
        if (*option == ip_option::end)
            return;
        if (*option == ip_option::noop) {
            --left;
            ++option;
            continue;
        }
        int length = left >= 2 ? option[1] : 0;
        if (length < 2 || length > left)
            return;
        if (!(*option & ip_option::copied))
            memset(option, ip_option::noop, static_cast<size_t>(length));
        left -= length;
        option += length;
    }
    record.timestamp = 0;
    record.record_route = 0;
    record.flags &= ~(ip_options_flag::record_route_address | ip_options_flag::timestamp_address |
                      ip_options_flag::timestamp_time);
}

void ip_options_undo(ip_options_record& record)
{
    auto option_at = [&](u8 offset) { return record.data + offset - IP_HEADER_MIN; };
    auto take_back_slot = [](u8* option) {
        option[POINTER] = static_cast<u8>(option[POINTER] - SLOT);
        memset(option + option[POINTER] - 1, 0, SLOT);
    };
    if (record.source_route) {
        u8* option = option_at(record.source_route);
        memmove(option + MIN_USER_ROUTE_LENGTH, option + FIRST_SLOT,
                option[1] - MIN_USER_ROUTE_LENGTH);
        store_unaligned(option + FIRST_SLOT, record.first_hop);
    }
    if (record.flags & ip_options_flag::record_route_address)
        take_back_slot(option_at(record.record_route));
    if (record.timestamp) {
        u8* option = option_at(record.timestamp);
        if (record.flags & ip_options_flag::timestamp_time) {
            take_back_slot(option);
            if ((option[FLAGS] & TIMESTAMP_KIND) == ip_timestamp::prespecified)
                option[POINTER] = static_cast<u8>(option[POINTER] - SLOT);
        }
        if (record.flags & ip_options_flag::timestamp_address)
            take_back_slot(option);
    }
}

void ip_options_write_bytes(u8* header, ip_options_record& written, const ip_options_record& record,
                            be32 destination, be32 source, be32 now, bool later_fragment)
{
    memcpy(&written, &record, sizeof written);
    memcpy(header + IP_HEADER_MIN, record.data, record.length);
    written.flags &= ~ip_options_flag::data_in_record;
    if (written.source_route)
        store_unaligned(header + written.source_route + header[written.source_route + 1] - SLOT,
                        destination);
    if (!later_fragment) {
        if (written.flags & ip_options_flag::record_route_address)
            store_unaligned(
                header + written.record_route + header[written.record_route + POINTER] - 5, source);
        if (written.flags & ip_options_flag::timestamp_address)
            store_unaligned(header + written.timestamp + header[written.timestamp + POINTER] - 9,
                            source);
        if (written.flags & ip_options_flag::timestamp_time)
            store_unaligned(header + written.timestamp + header[written.timestamp + POINTER] - 5,
                            now);
        return;
    }
    if (written.record_route) {
        memset(header + written.record_route, ip_option::noop, header[written.record_route + 1]);
        written.record_route = 0;
        written.flags &= ~ip_options_flag::record_route_address;
    }
    if (written.timestamp) {
        memset(header + written.timestamp, ip_option::noop, header[written.timestamp + 1]);
        written.timestamp = 0;
        written.flags &= ~(ip_options_flag::timestamp_address | ip_options_flag::timestamp_time);
    }
}
