// The socket options at the IP level, which UDP and raw sockets take as they stand and TCP for the
// levels it does not handle itself.
//
// Tasks only. The values that the receive bottom half reads are single words, stored whole.

#include "core/task.h"
#include "cpu_board/user_access.h"
#include "memory/slab.h"
#include "network/dst.h"
#include "network/fib.h"
#include "network/inet_family.h"
#include "network/ip_options_ops.h"
#include "network/ip_route.h"
#include "network/ip_socket_options.h"
#include "network/multicast.h"
#include "network/netdevice.h"
#include "network/raw.h"
#include "network/snmp.h"
#include "network/sock_helpers.h"
#include "network/tcp_setup.h"

#include <algorithm>

namespace {

// Checks and stores the per-sock settings that the IP output and receive paths consult, and
// reports them back. Setting first reads the value as an integer, then handles options, multicast
// interface and group membership as structures and leaves the rest to set_integer_option; getting
// goes through option_value and put_integer in the same way. cmsg_flag_of serves both directions,
// so options that are one bit need no case of their own. The sock is locked around its options
// record and its cached route, and released before results are written to user memory.
constexpr int TOS_VALID_BITS = 0xfe;
constexpr int TOS_PRECEDENCE = 0xe0;
// Precedence 4 is 0x80 and passes; precedence 5 is 0xa0, which is above this limit.
constexpr int TOS_HIGHEST_UNPRIVILEGED = 0x9f; // precedence 5 and up needs the capability
constexpr int TTL_MAX = 255;
constexpr int BYTE_RESULT_MAX = 254;
constexpr int MULTICAST_TTL_DEFAULT = 1;

// The option's value: a word, or one byte, or 0 without either. 0 or -EFAULT.
int read_value(user_ptr<const void> value, int length, int& result)
{
    result = 0;
    // Lengths from 1 to 3 read a single byte, so a byte of 0xff arrives as 255, not as the -1 that
    // asks checked_ttl for the default.
    if (length >= static_cast<int>(sizeof(int)))
        return user_read_value(result, value.as<const int>()) ? -EFAULT : 0;
    if (length >= 1) {
        u8 byte;
        if (user_read_value(byte, value.as<const u8>()))
            return -EFAULT;
        result = byte;
    }
    return 0;
}

void set_flag(u32& flags, u32 bit, int value)
{
    if (value)
        flags |= bit;
    else
        flags &= ~bit;
}

int set_tos(sock& sk, int value)
{
    inet_sock_area& inet = inet_area(sk);
    // Bit 0 and everything above the low byte must be clear, which refuses negative values too.
    if (value & ~TOS_VALID_BITS)
        return -EINVAL;
    if ((value & TOS_PRECEDENCE) > TOS_HIGHEST_UNPRIVILEGED && !capable(capability::net_admin))
        return -EPERM;
    // An unchanged value returns before the lock and leaves the cached route in place.
    if (inet.tos == value)
        return 0;
    lock_sock(sk);
    inet.tos = value;
    sk.priority = static_cast<u8>(tos_priority_table[(value & ROUTE_TOS_MASK) >> 1]);
    // Route lookups take the TOS into account, so a route found under the old value must not serve
    // later sends.
    inet_drop_route(sk);
    release_sock(sk);
    return 0;
}

// The options that the sock's datagrams carry, built from the user's bytes.
int set_options(sock& sk, user_ptr<const void> value, int length)
{
    if (length > static_cast<int>(IP_OPTIONS_MAX))
        return -EINVAL;
    ip_options_record* options = nullptr;
    // The user's bytes are parsed into a new record before the sock is locked, so an error leaves
    // the present options untouched. A negative length counts as 0.
    if (int error = ip_options_from_user(options, pointer_to<const u8>(value.address()),
                                         std::max(length, 0), true))
        return error;
    lock_sock(sk);
    if (sk.type == SOCK_STREAM && options->length)
        tcp_ip_options_set(sk, options->length);
    // The swap is made under the lock; the old record is freed once the sock no longer points to
    // it.
    ip_options_record* old = std::exchange(inet_area(sk).options, options);
    release_sock(sk);
    kfree(old);
    return 0;
}

int set_multicast_interface(sock& sk, user_ptr<const void> value, int length)
{
    // A whole request or a bare address is accepted. Fewer than 4 bytes leave the request zeroed,
    // which resets the interface just as an explicit INADDR_ANY with index 0 does.
    multicast_request wanted = {};
    if (length >= static_cast<int>(sizeof wanted)) {
        if (user_copy_in(&wanted, value, sizeof wanted))
            return -EFAULT;
    } else if (length >= static_cast<int>(sizeof(be32))) {
        if (user_copy_in(&wanted.interface_address, value, sizeof(be32)))
            return -EFAULT;
    }
    inet_sock_area& inet = inet_area(sk);
    if (!wanted.interface_index && wanted.interface_address == INADDR_ANY) {
        inet.mc_ifindex = 0;
        inet.mc_addr = INADDR_ANY;
        return 0;
    }
    // The index wins when both index and address are given. A sock bound to a device may choose
    // that device alone.
    netdevice* device = wanted.interface_index ? dev_get_by_index(wanted.interface_index)
                                               : fib_local_device(wanted.interface_address);
    if (!device)
        return -EADDRNOTAVAIL;
    if (sk.bound_ifindex && sk.bound_ifindex != device->ifindex)
        return -EINVAL;
    inet.mc_ifindex = wanted.interface_index;
    inet.mc_addr = wanted.interface_address;
    return 0;
}

// The bit in cmsg_flags that an option turns on or off, or 0 for an option that is no such bit.
u32 cmsg_flag_of(int name)
{
    switch (name) {
    case ip_option_name::receive_options:
        return ip_cmsg_flag::received_options;
    case ip_option_name::return_options:
        return ip_cmsg_flag::return_options;
    case ip_option_name::packet_info:
        return ip_cmsg_flag::packet_info;
    case ip_option_name::receive_ttl:
        return ip_cmsg_flag::ttl;
    case ip_option_name::receive_tos:
        return ip_cmsg_flag::tos;
    default:
        return 0;
    }
}

// A time to live for unicast or multicast, or -EINVAL: -1 asks for the default.
int checked_ttl(int value, int length, int default_ttl, int lowest)
{
    if (length < 1)
        return -EINVAL;
    // Unicast callers pass a lowest value of 1, while multicast allows 0, with which a looped-back
    // datagram stays on the host. Accepted values are not negative, so callers can take a negative
    // result as the error.
    if (value == -1)
        value = default_ttl;
    if (value < lowest || value > TTL_MAX)
        return -EINVAL;
    return value;
}

int set_integer_option(sock& sk, int name, int value, int length)
{
    inet_sock_area& inet = inet_area(sk);
    if (u32 flag = cmsg_flag_of(name)) {
        set_flag(inet.cmsg_flags, flag, value);
        return 0;
    }
    switch (name) {
    case ip_option_name::tos:
        return set_tos(sk, value);
    case ip_option_name::ttl: {
        int ttl = checked_ttl(value, length, static_cast<int>(ip_statistics.DefaultTTL), 1);
        if (ttl < 0)
            return ttl;
        inet.uc_ttl = ttl;
        return 0;
    }
    case ip_option_name::multicast_ttl: {
        int ttl = checked_ttl(value, length, MULTICAST_TTL_DEFAULT, 0);
        if (ttl < 0)
            return ttl;
        inet.mc_ttl = static_cast<u8>(ttl);
        return 0;
    }
    case ip_option_name::hdr_included:
        if (sk.type != SOCK_RAW)
            return -ENOPROTOOPT;
        inet.hdr_included = value != 0;
        return 0;
    case ip_option_name::router_alert:
        return ip_router_alert_control(sk, value != 0, nullptr);
    case ip_option_name::pmtu_discovery:
        if (value < pmtu_discovery::dont || value > pmtu_discovery::always)
            return -EINVAL;
        inet.pmtu_mode = value;
        return 0;
    case ip_option_name::receive_errors:
        inet.recv_errors = value != 0;
        // Turning the option off also discards the errors that are already queued.
        if (!value)
            skb_queue_purge(sk.error_queue);
        return 0;
    case ip_option_name::multicast_loop:
        // Without this test an empty value, which read_value turns into 0, would switch loopback
        // off.
        if (length < 1)
            return -EINVAL;
        inet.mc_loop = value != 0;
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

// The integer value of an option that has one, or an error.
int option_value(sock& sk, int name, int& value)
{
    inet_sock_area& inet = inet_area(sk);
    if (u32 flag = cmsg_flag_of(name)) {
        value = (inet.cmsg_flags & flag) != 0;
        return 0;
    }
    switch (name) {
    case ip_option_name::tos:
        value = inet.tos;
        return 0;
    case ip_option_name::ttl:
        value = inet.uc_ttl;
        return 0;
    case ip_option_name::hdr_included:
        value = inet.hdr_included;
        return 0;
    case ip_option_name::pmtu_discovery:
        value = inet.pmtu_mode;
        return 0;
    case ip_option_name::receive_errors:
        value = inet.recv_errors;
        return 0;
    case ip_option_name::multicast_ttl:
        value = inet.mc_ttl;
        return 0;
    case ip_option_name::multicast_loop:
        value = inet.mc_loop;
        return 0;
    case ip_option_name::path_mtu: {
        // The lock keeps the cached route from being replaced while its MTU is read. A sock
        // without a cached route gets -ENOTCONN.
        lock_sock(sk);
        dst* route = sk.dst_cache;
        value = route ? static_cast<int>(route->pmtu) : 0;
        release_sock(sk);
        return route ? 0 : -ENOTCONN;
    }
    default:
        return -ENOPROTOOPT;
    }
}

int get_options(sock& sk, user_ptr<void> value, user_ptr<int> length, int wanted)
{
    alignas(ip_options_record) u8 copy[sizeof(ip_options_record) + IP_OPTIONS_MAX];
    auto& record = *reinterpret_cast<ip_options_record*>(copy);
    lock_sock(sk);
    ip_options_record* options = inet_area(sk).options;
    int size = options ? options->length : 0;
    // The copy is taken under the lock and used after it: ip_options_restore_user changes the
    // bytes, and the sock's own record must stay as the output path needs it.
    if (options)
        __builtin_memcpy(copy, options, sizeof(ip_options_record) + size);
    release_sock(sk);
    // Sending filled in some of the bytes; the user gets back what was set.
    if (size)
        ip_options_restore_user(record);
    const u8* bytes = record.data;

    // Of 12 option bytes, a caller with room for 8 gets 8. A negative size counts as 0, and then
    // just the length is written.
    size = std::clamp(wanted, 0, size);
    if (user_write_value(size, length))
        return -EFAULT;
    return size && user_copy_out(value, bytes, size) ? -EFAULT : 0;
}

int get_multicast_interface(sock& sk, user_ptr<void> value, user_ptr<int> length, int wanted)
{
    inet_sock_area& inet = inet_area(sk);
    multicast_request answer = {
        .group = INADDR_ANY, .interface_address = inet.mc_addr, .interface_index = inet.mc_ifindex};
    // A short buffer gets the leading bytes of the answer and is told how many. A negative size
    // counts as 0 here, unlike in put_integer.
    wanted = std::clamp(wanted, 0, static_cast<int>(sizeof answer));
    if (user_write_value(wanted, length))
        return -EFAULT;
    return user_copy_out(value, &answer, wanted) ? -EFAULT : 0;
}

int put_integer(int value, user_ptr<void> destination, user_ptr<int> length, int wanted)
{
    // A buffer of 1 to 3 bytes gets a value from 0 to 254 as one byte: 64 with room for 2 sets the
    // length to 1. A value of 255 or a negative one goes below, where room for 2 yields the first
    // 2 bytes of the int.
    if (wanted > 0 && wanted < static_cast<int>(sizeof(int)) && value >= 0 &&
        value <= BYTE_RESULT_MAX) {
        u8 byte = value;
        if (user_write_value(1, length) || user_write_value(byte, destination.as<u8>()))
            return -EFAULT;
        return 0;
    }
    // A negative length counts as a large one.
    unsigned size = std::min<unsigned>(wanted, sizeof(int));
    if (user_write_value(static_cast<int>(size), length) ||
        user_copy_out(destination, &value, size))
        return -EFAULT;
    return 0;
}

} // namespace

int ip_socket_option_set(sock& sk, int level, int name, user_ptr<const void> value, int length)
{
    int integer;
    // This runs before the level and name are looked at, so an unreadable value gives -EFAULT for
    // the structured options too, although they ignore the integer.
    if (read_value(value, length, integer))
        return -EFAULT;
    if (level != IPPROTO_IP)
        return -ENOPROTOOPT;

    switch (name) {
    case ip_option_name::options:
        return set_options(sk, value, length);
    case ip_option_name::multicast_interface:
        return set_multicast_interface(sk, value, length);
    case ip_option_name::add_membership:
    case ip_option_name::drop_membership: {
        // The group and interface addresses, 8 bytes together, are enough; the interface index
        // then stays 0 from the zeroed request. Bytes beyond a whole request are ignored.
        if (length < static_cast<int>(sizeof(be32) * 2))
            return -EINVAL;
        multicast_request request = {};
        size_t size =
            length >= static_cast<int>(sizeof request) ? sizeof request : 2 * sizeof(be32);
        if (user_copy_in(&request, value, size))
            return -EFAULT;
        return name == ip_option_name::add_membership ? ipv4_mc_socket_join(sk, request)
                                                      : ipv4_mc_socket_leave(sk, request);
    }
    default:
        return set_integer_option(sk, name, integer, length);
    }
}

int ip_socket_option_get(sock& sk, int level, int name, user_ptr<void> value, user_ptr<int> length)
{
    if (level != IPPROTO_IP)
        return -EOPNOTSUPP;
    int wanted;
    // The length works both ways: it brings in the size of the user's buffer and takes back the
    // number of bytes returned.
    if (user_read_value(wanted, length.as<const int>()))
        return -EFAULT;

    switch (name) {
    case ip_option_name::options:
        return get_options(sk, value, length, wanted);
    case ip_option_name::multicast_interface:
        return get_multicast_interface(sk, value, length, wanted);
    default: {
        int integer;
        if (int error = option_value(sk, name, integer))
            return error;
        return put_integer(integer, value, length, wanted);
    }
    }
}
