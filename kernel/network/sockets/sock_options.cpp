// The options at the socket level, which every family shares. Only tasks come here.

#include "cpu_board/user_access.h"
#include "network/sock_helpers.h"
#include "network/tcp_setup.h"
#include "network/transport.h"

#include <algorithm>

namespace {

constexpr u32 HIGHEST_UNPRIVILEGED_PRIORITY = 6;

// A buffer limit from a request: capped, doubled, and never below the least that works.
s32 buffer_limit(int value, int maximum, s32 least)
{
    if (value < 0)
        return least;
    return std::max<s32>(std::min(value, maximum) * 2, least);
}

int set_linger(sock& sk, user_ptr<const void> value, int length)
{
    if (length < static_cast<int>(sizeof(linger_value)))
        return -EINVAL;
    linger_value linger;
    if (int error = user_read_value(linger, value.as<const linger_value>()))
        return error;
    sk.linger = linger.on != 0;
    if (linger.on)
        sk.linger_time = linger.seconds;
    return 0;
}

int set_integer_option(socket& owner, sock& sk, int name, int value)
{
    u8 flag = value != 0;
    switch (name) {
    case SO_DEBUG:
        if (flag && !capable(capability::net_admin))
            return -EACCES;
        sk.debug = flag;
        return 0;
    case SO_REUSEADDR:
        sk.reuse_addr = flag;
        return 0;
    case SO_KEEPALIVE:
        if (sk.type == SOCK_STREAM && sk.prot == &tcp_transport)
            tcp_keepalive_switch(sk, flag);
        sk.keepalive = flag;
        return 0;
    case SO_DONTROUTE:
        sk.local_route = flag;
        return 0;
    case SO_BROADCAST:
        sk.broadcast = flag;
        return 0;
    case SO_OOBINLINE:
        sk.urg_inline = flag;
        return 0;
    case SO_SNDBUF:
        sk.snd_buf = buffer_limit(value, sysctl_wmem_max, SOCK_MIN_SNDBUF);
        sk.write_space(sk);
        return 0;
    case SO_RCVBUF:
        sk.rcv_buf = buffer_limit(value, sysctl_rmem_max, SOCK_MIN_RCVBUF);
        return 0;
    case SO_NO_CHECK:
        sk.no_check = flag;
        return 0;
    case SO_PRIORITY:
        if (static_cast<u32>(value) > HIGHEST_UNPRIVILEGED_PRIORITY &&
            !capable(capability::net_admin))
            return -EPERM;
        sk.priority = value;
        return 0;
    case SO_BSDCOMPAT:
        sk.bsd_compat = flag;
        return 0;
    case SO_PASSCRED:
        owner.pass_cred = flag;
        return 0;
    default:
        return -ENOPROTOOPT;
    }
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
    brief_interrupt_guard masked;
    return std::exchange(error, 0);
}

int get_option(socket& owner, sock& sk, int name, option_value& value)
{
    value.peer = {};
    int& integer = value.integer;
    switch (name) {
    case SO_DEBUG:
        integer = sk.debug;
        return 0;
    case SO_REUSEADDR:
        integer = sk.reuse_addr;
        return 0;
    case SO_KEEPALIVE:
        integer = sk.keepalive;
        return 0;
    case SO_DONTROUTE:
        integer = sk.local_route;
        return 0;
    case SO_BROADCAST:
        integer = sk.broadcast;
        return 0;
    case SO_LINGER:
        value.linger = {.on = sk.linger, .seconds = static_cast<s32>(sk.linger_time)};
        value.size = sizeof(linger_value);
        return 0;
    case SO_OOBINLINE:
        integer = sk.urg_inline;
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
        value.linger = {};
        value.size = sizeof(time_value);
        return 0;
    case SO_ERROR:
        integer = take_error(sk.err);
        if (integer == 0)
            integer = take_error(sk.err_soft);
        return 0;
    case SO_TYPE:
        integer = sk.type;
        return 0;
    case SO_NO_CHECK:
        integer = sk.no_check;
        return 0;
    case SO_PRIORITY:
        integer = static_cast<int>(sk.priority);
        return 0;
    case SO_BSDCOMPAT:
        integer = sk.bsd_compat;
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
    int copied = std::min(room, chosen.size);
    if (user_copy_out(value, chosen.bytes, copied))
        return -EFAULT;
    return user_write_value(copied, length);
}
