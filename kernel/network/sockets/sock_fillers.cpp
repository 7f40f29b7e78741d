// What a family puts in the slots of its operation table that it does not support.

#include "abi/errno.h"
#include "abi/fcntl.h"
#include "core/task.h"
#include "network/sock_helpers.h"

// Only the family and protocol carry over; the new socket gets no address, options or connection
// from the old one. The old socket must still have its sock, and its family must still be in the
// table.
int sock_no_dup(socket& new_socket, socket& old_socket)
{
    const sock& old_sock = *old_socket.sock;
    const net_family* family = net_families[old_sock.family];
    return family->create(new_socket, old_sock.protocol);
}

int sock_no_release(socket&, socket*)
{
    return 0;
}

int sock_no_bind(socket&, const socket_address*, int)
{
    return -EOPNOTSUPP;
}

int sock_no_connect(socket&, const socket_address*, int, unsigned)
{
    return -EOPNOTSUPP;
}

int sock_no_socketpair(socket&, socket&)
{
    return -EOPNOTSUPP;
}

int sock_no_accept(socket&, socket&, unsigned)
{
    return -EOPNOTSUPP;
}

int sock_no_getname(socket&, socket_address*, int*, bool)
{
    return -EOPNOTSUPP;
}

// Reports no event as ready and leaves the wait table alone, so a poller gets no wakeup through
// this socket.
unsigned sock_no_poll(open_file&, socket&, poll_wait_table*)
{
    return 0;
}

int sock_no_ioctl(socket&, unsigned, unsigned long)
{
    return -EOPNOTSUPP;
}

int sock_no_listen(socket&, int)
{
    return -EOPNOTSUPP;
}

int sock_no_shutdown(socket&, int)
{
    return -EOPNOTSUPP;
}

int sock_no_setsockopt(socket&, int, int, user_ptr<const void>, int)
{
    return -EOPNOTSUPP;
}

int sock_no_getsockopt(socket&, int, int, user_ptr<void>, user_ptr<int>)
{
    return -EOPNOTSUPP;
}

// The owner that SIGIO and SIGURG go to: the caller itself or its process group, unless the
// caller may signal anybody.
int sock_no_fcntl(socket& owner, unsigned command, unsigned long argument)
{
    // The owner is stored in the sock, so a socket without one can neither report nor set it.
    if (!owner.sock)
        return -EINVAL;
    sock& sk = *owner.sock;
    switch (command) {
    case F_GETOWN:
        return sk.async_owner;
    case F_SETOWN: {
        auto target = static_cast<pid_t>(argument);
        // A positive target is a process and a negative one a group. Process 120 in group 100 may
        // name 120 or -100; naming 121 takes the kill capability.
        if (target != current->pid && target != -current->pgrp && !capable(capability::kill))
            return -EPERM;
        sk.async_owner = target;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

// Any control data has been parsed before this refuses, and sock_sendmsg destroys it afterwards.
int sock_no_sendmsg(socket&, msghdr&, int, scm_data&)
{
    return -EOPNOTSUPP;
}

int sock_no_recvmsg(socket&, msghdr&, int, unsigned, scm_data&)
{
    return -EOPNOTSUPP;
}
