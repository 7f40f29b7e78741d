// The options at the socket level, which every family shares. Only tasks come here.

#include "cpu_board/user_access.h"
#include "network/sock_helpers.h"
#include "network/tcp_setup.h"
#include "network/transport.h"

#include <algorithm>
#include <limits>

namespace {

// Sets and reads the options that sockets of all families share, moving each value between user
// memory and the sock. Both directions refuse a socket that has no sock, and both consult one
// table of plain flags, so an option added there can be set and read at once. Setting adds the
// side effects that some options have, such as a capability check or a call into the transport.
// Reading fills a union that was zeroed first and copies out no more than the caller has room for.
constexpr u32 HIGHEST_UNPRIVILEGED_PRIORITY = 6;

struct flag_option {
    int name;
    u8 sock::* field;
};

// The options that are a flag of the sock and nothing more, read and set alike.
constexpr flag_option FLAG_OPTIONS[] = {
    {SO_DEBUG, &sock::debug},         {SO_REUSEADDR, &sock::reuse_addr},
    {SO_KEEPALIVE, &sock::keepalive}, {SO_DONTROUTE, &sock::local_route},
    {SO_BROADCAST, &sock::broadcast}, {SO_OOBINLINE, &sock::urg_inline},
    {SO_NO_CHECK, &sock::no_check},   {SO_BSDCOMPAT, &sock::bsd_compat},
};

// Null means that the option is no plain flag: setting then reports it as unknown, while reading
// goes on to a switch of its own.
u8* flag_of(sock& sk, int name)
{
    for (const flag_option& option : FLAG_OPTIONS)
        if (option.name == name)
            return &(sk.*option.field);
    return nullptr;
}

// A buffer limit from a request: capped, doubled, and never below the least that works. A maximum
// raised near the top of the range doubles to what a limit can hold, not to a wrapped one.
s32 buffer_limit(int value, int maximum, s32 least)
{
    if (value < 0)
        return least;
    // The cap comes before the doubling: a request of 100000 against a maximum of 32767 gives
    // 65534, unless `least` is higher. In 64 bits the product cannot overflow.
    s64 doubled = static_cast<s64>(std::min(value, maximum)) * 2;
    return static_cast<s32>(std::clamp<s64>(doubled, least, std::numeric_limits<s32>::max()));
}

int set_linger(sock& sk, user_ptr<const void> value, int length)
{
    if (length < static_cast<int>(sizeof(linger_value)))
        return -EINVAL;
    linger_value linger;
    if (int error = user_read_value(linger, value.as<const linger_value>()))
        return error;
    // Switching lingering off leaves the old time in place, and SO_LINGER still reads it back.
    sk.linger = linger.on != 0;
    if (linger.on)
        sk.linger_time = linger.seconds;
    return 0;
}

int set_integer_option(socket& owner, sock& sk, int name, int value)
{
    // Any nonzero value is stored as 1, so a flag reads back as 0 or 1 and not as the number
    // passed.
    u8 flag = value != 0;
    switch (name) {
    case SO_DEBUG:
        // Only switching debugging on needs the capability; anyone may switch it off.
        if (flag && !capable(capability::net_admin))
            return -EACCES;
        break;
    case SO_KEEPALIVE:
        // The transport hears of the change before the flag is stored below, so during this call
        // the sock still holds the old setting.
        if (sk.type == SOCK_STREAM && sk.prot == &tcp_transport)
            tcp_keepalive_switch(sk, flag);
        break;
    case SO_SNDBUF:
        sk.snd_buf = buffer_limit(value, sysctl_wmem_max, SOCK_MIN_SNDBUF);
        // A larger limit may give a waiting sender room at once, so the hook runs now and not only
        // when the next buffer is freed.
        sk.write_space(sk);
        return 0;
    case SO_RCVBUF:
        sk.rcv_buf = buffer_limit(value, sysctl_rmem_max, SOCK_MIN_RCVBUF);
        return 0;
    case SO_PRIORITY:
        // The cast turns a negative priority into a very large one, so -1 needs the capability
        // just as 7 does.
        if (static_cast<u32>(value) > HIGHEST_UNPRIVILEGED_PRIORITY &&
            !capable(capability::net_admin))
            return -EPERM;
        sk.priority = value;
        return 0;
    case SO_PASSCRED:
        // This flag lives in the socket and not in the sock, which is why the flag table cannot
        // hold it.
        owner.pass_cred = flag;
        return 0;
    default:
        break;
    }
    u8* field = flag_of(sk, name);
    if (!field)
        return -ENOPROTOOPT;
    *field = flag;
    return 0;
}

// An option's value as `sock_getsockopt` copies it out.
struct option_value {
    union {
        int integer;
        linger_value linger;
        credentials peer;
        u8 bytes[sizeof(credentials)];
    };
    int size = sizeof(int);
};

int take_error(s32& error)
{
    // Reading and clearing must be one step: an error stored between them by an interrupt would be
    // lost.
    brief_interrupt_guard masked;
    return std::exchange(error, 0);
}

int get_option(socket& owner, sock& sk, int name, option_value& value)
{
    // Zeroes what a case leaves unwritten. The time-outs rely on it for their value, and it keeps
    // old stack contents from being copied out.
    value.peer = {};
    int& integer = value.integer;
    if (const u8* field = flag_of(sk, name)) {
        integer = *field;
        return 0;
    }
    switch (name) {
    case SO_LINGER:
        value.linger = {.on = sk.linger, .seconds = static_cast<s32>(sk.linger_time)};
        value.size = sizeof(linger_value);
        return 0;
    case SO_SNDBUF:
        integer = sk.snd_buf;
        return 0;
    case SO_RCVBUF:
        integer = sk.rcv_buf;
        return 0;
    case SO_SNDLOWAT:
    case SO_RCVLOWAT:
        integer = 1;
        return 0;
    case SO_SNDTIMEO:
    case SO_RCVTIMEO:
        value.size = sizeof(time_value); // zero: no time-out
        return 0;
    case SO_ERROR:
        integer = take_error(sk.err);
        // The soft error is taken only if no hard one was pending; otherwise it stays for a later
        // call.
        if (integer == 0)
            integer = take_error(sk.err_soft);
        return 0;
    case SO_TYPE:
        integer = sk.type;
        return 0;
    case SO_PRIORITY:
        integer = static_cast<int>(sk.priority);
        return 0;
    case SO_PASSCRED:
        integer = owner.pass_cred;
        return 0;
    case SO_PEERCRED:
        value.peer = sk.peer_cred;
        value.size = sizeof(credentials);
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

} // namespace

int sock_setsockopt(socket& owner, int, int name, user_ptr<const void> value, int length)
{
    if (!owner.sock)
        return -ENOPROTOOPT;
    sock& sk = *owner.sock;
    if (length < static_cast<int>(sizeof(int)))
        return -EINVAL;
    // Read before the option is looked at, so SO_LINGER too needs a readable integer first; it
    // then reads its larger value from the same place.
    int integer;
    if (int error = user_read_value(integer, value.as<const int>()))
        return error;

    switch (name) {
    case SO_LINGER:
        return set_linger(sk, value, length);
    case SO_SNDLOWAT:
    case SO_RCVLOWAT:
    case SO_SNDTIMEO:
    case SO_RCVTIMEO:
    case SO_ERROR:
    case SO_TYPE:
    case SO_PEERCRED:
        return -ENOPROTOOPT;
    default:
        return set_integer_option(owner, sk, name, integer);
    }
}

int sock_getsockopt(socket& owner, int, int name, user_ptr<void> value, user_ptr<int> length)
{
    if (!owner.sock)
        return -ENOPROTOOPT;
    int room;
    if (int error = user_read_value(room, length))
        return error;
    if (room < 0)
        return -EFAULT;

    option_value chosen;
    if (int error = get_option(owner, *owner.sock, name, chosen))
        return error;
    // A short buffer cuts the value without an error: with room for 4 bytes, a linger value yields
    // its first 4, and 4 is written back as the length.
    int copied = std::min(room, chosen.size);
    if (user_copy_out(value, chosen.bytes, copied))
        return -EFAULT;
    return user_write_value(copied, length);
}
