// The requests that an AF_INET socket answers through `ioctl`: its own time stamp and owner, and
// the routing, ARP and interface requests that reach the family through any of its sockets.
//
// Tasks only.

#include "core/module.h"
#include "core/task.h"
#include "cpu_board/user_access.h"
#include "network/arp.h"
#include "network/fib.h"
#include "network/inet_address.h"
#include "network/inet_family.h"
#include "network/netdevice.h"

namespace {

namespace request {
constexpr unsigned get_stamp = 0x8906;
constexpr unsigned first_route = 0x890b;
constexpr unsigned last_route = 0x890d;
constexpr unsigned first_interface = 0x8914;
constexpr unsigned last_interface = 0x891c;
constexpr unsigned get_bridge_first = 0x8940;
constexpr unsigned get_bridge_second = 0x8941;
constexpr unsigned get_dlci_first = 0x8980;
constexpr unsigned get_dlci_second = 0x8981;
constexpr unsigned first_arp = 0x8953;
constexpr unsigned last_arp = 0x8955;
constexpr unsigned first_rarp = 0x8960;
constexpr unsigned last_rarp = 0x8962;
constexpr unsigned interface_cookie_first = 0x8934;
constexpr unsigned interface_cookie_second = 0x8935;
constexpr unsigned get_owner = 0x4004667b;
constexpr unsigned get_process_group = 0x40047309;
constexpr unsigned set_owner = 0x8004667c;
constexpr unsigned set_process_group = 0x80047308;
constexpr unsigned first_device = 0x89f0;
constexpr unsigned last_device = 0x89ff;
} // namespace request

bool within(unsigned command, unsigned first, unsigned last)
{
    return command >= first && command <= last;
}

int copy_stamp(const sock& sk, unsigned long argument)
{
    if (!sk.stamp.seconds)
        return -ENOENT;
    if (user_copy_out(user_ptr<void>{argument}, &sk.stamp, sizeof sk.stamp))
        return -EFAULT;
    return 0;
}

int set_owner(sock& sk, unsigned long argument)
{
    pid_t owner;
    if (user_read_value(owner, user_ptr<const pid_t>{argument}))
        return -EFAULT;
    if (owner != current->pid && owner != -current->pgrp && !capable(capability::net_admin))
        return -EPERM;
    sk.async_owner = owner;
    return 0;
}

int rarp_request(unsigned command, unsigned long argument)
{
    if (!rarp_ioctl_hook)
        request_module("rarp");
    if (rarp_ioctl_hook)
        return rarp_ioctl_hook(command, argument);
    return devinet_ioctl(command, user_ptr<void>{argument});
}

} // namespace

int inet_socket_ioctl(socket& owner, unsigned command, unsigned long argument)
{
    sock& sk = *owner.sock;

    if (command == request::get_stamp)
        return copy_stamp(sk, argument);
    if (command == request::get_bridge_first || command == request::get_bridge_second ||
        command == request::get_dlci_first || command == request::get_dlci_second)
        return -ENOPKG;
    if (within(command, request::first_rarp, request::last_rarp))
        return rarp_request(command, argument);
    if (command == request::get_owner || command == request::get_process_group)
        return user_write_value(sk.async_owner, user_ptr<pid_t>{argument}) ? -EFAULT : 0;
    if (command == request::set_owner || command == request::set_process_group)
        return set_owner(sk, argument);

    if (within(command, request::first_route, request::last_route))
        return ip_rt_ioctl(command, user_ptr<const void>{argument});
    if (within(command, request::first_arp, request::last_arp))
        return arp_table_ioctl(command, user_ptr<void>{argument});
    if (within(command, request::first_interface, request::last_interface) ||
        command == request::interface_cookie_first || command == request::interface_cookie_second)
        return devinet_ioctl(command, user_ptr<void>{argument});
    if (within(command, request::first_device, request::last_device))
        return dev_ioctl(command, user_ptr<void>{argument});

    if (sk.prot->ioctl) {
        int result = sk.prot->ioctl(sk, command, argument);
        if (result != -ENOIOCTLCMD)
            return result;
    }
    return dev_ioctl(command, user_ptr<void>{argument});
}
