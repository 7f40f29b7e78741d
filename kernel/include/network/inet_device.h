// The IPv4 state of a network device: its addresses, its multicast groups, its ARP parameters and
// its own copy of the IPv4 switches.
//
// Addresses change under `rtnl_sem` and with bottom halves held off, since routing reads them in
// the bottom half; every change is announced on the interface-address notifier chain.
#pragma once

#include "abi/netdevice.h"
#include "lib/byte_order.h"
#include "lib/list.h"
#include "network/route.h"

struct devinet_sysctl_table;
struct ipv4_device_info;
struct multicast_group_entry;
struct neigh_parms;
struct netdevice;

// Bits of `ipv4_interface_address::flags`.
namespace ifa_flag {
constexpr u8 secondary = 0x01;
} // namespace ifa_flag

struct ipv4_interface_address {
    chain_link link = {}; // among the device's, the primaries first
    ipv4_device_info* device_info = nullptr;
    be32 local;
    be32 address; // the peer's on a point-to-point link, else `local`; defines the prefix
    be32 mask;
    be32 broadcast; // 0 for none
    be32 anycast;   // 0 for none
    route_scope scope = route_scope::universe;
    u8 flags = 0;
    u8 prefix_length = 0;
    char label[IFNAMSIZ] = {}; // the device's name, maybe with an alias
};

using ipv4_address_chain = chain<ipv4_interface_address, &ipv4_interface_address::link>;

// The switches, of one device or of "all" or "default". The order is that of the sysctl rows.
struct ipv4_device_conf {
    s32 accept_redirects = 0;
    s32 send_redirects = 0;
    s32 secure_redirects = 0;
    s32 shared_media = 0;
    s32 accept_source_route = 0;
    s32 rp_filter = 0;
    s32 proxy_arp = 0;
    s32 bootp_relay = 0;
    s32 log_martians = 0;
    s32 forwarding = 0;
    s32 mc_forwarding = 0;
    devinet_sysctl_table* sysctl = nullptr; // its registered directory, or null
};

struct ipv4_device_info {
    netdevice* device = nullptr;
    ipv4_address_chain addresses;
    multicast_group_entry* mc_list = nullptr; // the newest first
    neigh_parms* arp_parms = nullptr;         // the device's own set of ARP's table
    ipv4_device_conf conf;
};
