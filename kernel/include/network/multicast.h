// IPv4 multicast groups: which groups each interface has joined, with a count of users, as its
// hardware filter mirrors them; and which groups each socket has joined.
//
// Interface lists change with bottom halves held off, since the receive path reads them there.
// Socket lists change under the multicast semaphore; a join takes `rtnl_sem` first.
#pragma once

#include "abi/inet.h"
#include "network/inet_device.h"
#include "network/sock.h"

struct multicast_group_entry {
    ipv4_device_info* device_info;
    be32 group;
    multicast_group_entry* next;
    s32 users;
    u8 loaded; // its hardware address is in the device's filter
};

struct socket_multicast_membership {
    socket_multicast_membership* next;
    s32 count;
    multicast_request request; // with the interface index filled in
};

constexpr int IP_MAX_MEMBERSHIPS = 20;

void ip_mc_inc_group(ipv4_device_info& info, be32 group);
// 0 when this call removed the group; -ESRCH when it was not there or still has users.
int ip_mc_dec_group(ipv4_device_info& info, be32 group);

void ipv4_mc_device_up(ipv4_device_info& info);
void ipv4_mc_device_down(ipv4_device_info& info);
void ipv4_mc_device_remove(ipv4_device_info& info);

int ipv4_mc_socket_join(sock& sk, multicast_request& request);
int ipv4_mc_socket_leave(sock& sk, const multicast_request& request);
void ipv4_mc_socket_drop_all(sock& sk);

bool ipv4_mc_device_has_group(const netdevice& device, be32 group);
