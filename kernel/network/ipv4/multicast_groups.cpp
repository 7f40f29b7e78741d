// The bookkeeping of IPv4 multicast groups, for interfaces and for sockets. The system sends and
// answers no group-management messages: joining and leaving only change these lists, the device's
// hardware filter and the route cache.
//
// Joining and leaving may sleep; `ipv4_mc_device_has_group` runs in the bottom half.

#include "core/bottom_half.h"
#include "core/semaphore.h"
#include "memory/slab.h"
#include "network/arp.h"
#include "network/fib.h"
#include "network/inet_sock.h"
#include "network/ip.h"
#include "network/ip_route.h"
#include "network/multicast.h"
#include "network/netdevice.h"
#include "network/sock_helpers.h"
#include "network/utilities.h"

#include <string.h>

namespace {

constexpr be32 ALL_HOSTS = be32::from_host(0xe0000001); // 224.0.0.1
constexpr int FLUSH_NOW = 0;

counting_sem multicast_sem;

void filter_add(multicast_group_entry& entry)
{
    if (entry.loaded)
        return;
    netdevice& device = *entry.device_info->device;
    u8 address[MAX_LINK_ADDRESS];
    if (arp_multicast_map(entry.group, address, device, false) == 0)
        dev_mc_add(device, address, device.addr_len, false);
    entry.loaded = 1;
}

void filter_remove(multicast_group_entry& entry)
{
    if (!entry.loaded)
        return;
    netdevice& device = *entry.device_info->device;
    u8 address[MAX_LINK_ADDRESS];
    if (arp_multicast_map(entry.group, address, device, false) == 0)
        dev_mc_delete(device, address, device.addr_len, false);
    entry.loaded = 0;
}

void tell_route_cache(const ipv4_device_info& info)
{
    if (info.device->is_up())
        route_cache_schedule_flush(FLUSH_NOW);
}

// The device info of a request's interface, whose index is then written into the request.
ipv4_device_info* find_interface(multicast_request& request)
{
    netdevice* device = nullptr;
    if (request.interface_index)
        device = dev_get_by_index(request.interface_index);
    else if (request.interface_address != be32{})
        device = fib_local_device(request.interface_address);
    else if (route_cache_entry* route; ip_route_output(route, request.group, be32{}, 0, 0) == 0) {
        device = route->dev;
        drop_reference(*route);
    }
    if (!device || !device->ipv4_data)
        return nullptr;
    request.interface_index = device->ifindex;
    return device->ipv4_data;
}

bool same_request(const multicast_request& one, const multicast_request& other)
{
    return memcmp(&one, &other, sizeof one) == 0;
}

void leave_interface_group(const socket_multicast_membership& membership)
{
    netdevice* device = dev_get_by_index(membership.request.interface_index);
    if (device && device->ipv4_data)
        ip_mc_dec_group(*device->ipv4_data, membership.request.group);
}

// With the multicast semaphore held. Takes `made` when it links it.
int join_locked(sock& sk, const multicast_request& request, ipv4_device_info& info,
                socket_multicast_membership*& made)
{
    int count = 0;
    auto& list = inet_area(sk).mc_memberships;
    for (socket_multicast_membership* member = list; member; member = member->next, ++count) {
        if (!same_request(member->request, request))
            continue;
        if (request.interface_address != be32{})
            return -EADDRINUSE;
        ++member->count;
        return 0;
    }
    if (!made || count >= IP_MAX_MEMBERSHIPS)
        return -ENOBUFS;
    *made = {.next = list, .count = 1, .request = request};
    list = std::exchange(made, nullptr);
    ip_mc_inc_group(info, request.group);
    return 0;
}

} // namespace

void ip_mc_inc_group(ipv4_device_info& info, be32 group)
{
    auto* made =
        static_cast<multicast_group_entry*>(kmalloc(sizeof(multicast_group_entry), ALLOC_KERNEL));
    {
        bottom_half_guard held;
        for (multicast_group_entry* entry = info.mc_list; entry; entry = entry->next)
            if (entry->group == group) {
                ++entry->users;
                kfree(made);
                return;
            }
        if (!made)
            return;
        *made = {
            .device_info = &info, .group = group, .next = info.mc_list, .users = 1, .loaded = 0};
        info.mc_list = made;
    }
    filter_add(*made);
    tell_route_cache(info);
}

int ip_mc_dec_group(ipv4_device_info& info, be32 group)
{
    multicast_group_entry* gone = nullptr;
    {
        bottom_half_guard held;
        for (multicast_group_entry** link = &info.mc_list; *link; link = &(*link)->next) {
            multicast_group_entry* entry = *link;
            if (entry->group != group)
                continue;
            if (--entry->users > 0)
                return -ESRCH;
            *link = entry->next;
            gone = entry;
            break;
        }
    }
    if (!gone)
        return -ESRCH;
    filter_remove(*gone);
    tell_route_cache(info);
    kfree(gone);
    return 0;
}

void ipv4_mc_device_up(ipv4_device_info& info)
{
    ip_mc_inc_group(info, ALL_HOSTS);
    for (multicast_group_entry* entry = info.mc_list; entry; entry = entry->next)
        filter_add(*entry);
}

void ipv4_mc_device_down(ipv4_device_info& info)
{
    for (multicast_group_entry* entry = info.mc_list; entry; entry = entry->next)
        filter_remove(*entry);
    ip_mc_dec_group(info, ALL_HOSTS);
}

void ipv4_mc_device_remove(ipv4_device_info& info)
{
    // The receive path walks the list: it is taken away whole before the groups are freed.
    multicast_group_entry* entry;
    {
        bottom_half_guard held;
        entry = std::exchange(info.mc_list, nullptr);
    }
    while (entry) {
        multicast_group_entry* next = entry->next;
        filter_remove(*entry);
        kfree(entry);
        entry = next;
    }
}

int ipv4_mc_socket_join(sock& sk, multicast_request& request)
{
    if (!ipv4_is_multicast(request.group))
        return -EINVAL;

    rtnl_lock();
    ipv4_device_info* info = find_interface(request);
    if (!info) {
        rtnl_unlock();
        return -ENODEV;
    }
    auto* made = static_cast<socket_multicast_membership*>(
        sock_kmalloc(sk, sizeof(socket_multicast_membership), ALLOC_KERNEL));
    sem_down(multicast_sem);
    int result = join_locked(sk, request, *info, made);
    sem_up(multicast_sem);
    rtnl_unlock();
    if (made)
        sock_kfree_s(sk, made, sizeof *made);
    return result;
}

int ipv4_mc_socket_leave(sock& sk, const multicast_request& request)
{
    sem_down(multicast_sem);
    auto& list = inet_area(sk).mc_memberships;
    for (socket_multicast_membership** link = &list; *link; link = &(*link)->next) {
        socket_multicast_membership* member = *link;
        if (member->request.group != request.group ||
            member->request.interface_address != request.interface_address ||
            (request.interface_index && member->request.interface_index != request.interface_index))
            continue;
        if (--member->count > 0) {
            sem_up(multicast_sem);
            return 0;
        }
        *link = member->next;
        sem_up(multicast_sem);
        leave_interface_group(*member);
        sock_kfree_s(sk, member, sizeof *member);
        return 0;
    }
    sem_up(multicast_sem);
    return -EADDRNOTAVAIL;
}

void ipv4_mc_socket_drop_all(sock& sk)
{
    for (;;) {
        sem_down(multicast_sem);
        socket_multicast_membership* member = inet_area(sk).mc_memberships;
        if (member)
            inet_area(sk).mc_memberships = member->next;
        sem_up(multicast_sem);
        if (!member)
            return;
        leave_interface_group(*member);
        sock_kfree_s(sk, member, sizeof *member);
    }
}

bool ipv4_mc_device_has_group(const netdevice& device, be32 group)
{
    if (!device.ipv4_data)
        return false;
    for (multicast_group_entry* entry = device.ipv4_data->mc_list; entry; entry = entry->next)
        if (entry->group == group)
            return true;
    return false;
}
