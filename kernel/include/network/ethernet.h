// Ethernet framing, which every device of this system uses (the loopback device too), the set-up
// of Ethernet device records with their "eth%d" names, and the loopback device.
#pragma once

#include "lib/byte_order.h"
#include "lib/types.h"

struct header_cache_entry;
struct neighbour;
struct netdevice;
struct option_numbers;
struct skbuff;
struct socket_address;

constexpr unsigned ETH_ALEN = 6;
constexpr unsigned ETH_HLEN = 14;
constexpr unsigned ETH_DATA_LEN = 1500;
constexpr unsigned ETH_ZLEN = 60; // the shortest frame, without its check sequence
constexpr unsigned ETH_MIN_MTU = 68;

// Types of 0x0600 and above are protocols; below, 802.3 lengths.
constexpr u16 ETH_P_802_3_MIN = 0x0600;
constexpr u16 ETH_P_IP = 0x0800;
constexpr u16 ETH_P_ARP = 0x0806;
// Stand-ins for frames without a type.
constexpr u16 ETH_P_802_3 = 0x0001; // raw 802.3: the payload starts with 0xFFFF
constexpr u16 ETH_P_802_2 = 0x0004;

struct eth_header {
    u8 destination[ETH_ALEN];
    u8 source[ETH_ALEN];
    be16 type; // or length
};
static_assert(sizeof(eth_header) == ETH_HLEN);

// Header operations.
int eth_build_header(skbuff& buffer, netdevice& device, u16 type, const u8* destination,
                     const u8* source, unsigned length);
int eth_resolve_header(skbuff& buffer);
int eth_parse_source(const skbuff& buffer, u8* address);
int eth_header_cache_build(neighbour& entry, header_cache_entry& cache);
void eth_header_cache_set_dest(header_cache_entry& cache, netdevice& device, const u8* address);

// Receiving: the protocol of a frame, which it also classifies and strips.
be16 eth_type_trans(skbuff& buffer, netdevice& device);
void eth_copy_and_sum(skbuff& buffer, const u8* frame, unsigned length, u32 base);

// Ethernet device records.
void ether_setup(netdevice& device);
int eth_set_mtu(netdevice& device, int mtu);
int eth_set_hw_addr(netdevice& device, const socket_address& address);
struct interface_map;
int eth_apply_map(netdevice& device, const interface_map& map);
netdevice* init_etherdev(netdevice* device, unsigned private_size);
int register_netdev(netdevice& device);
void unregister_netdev(netdevice& device);

// The `init` of the static slots eth0 to eth7.
int eth_slot_probe(netdevice& device);

// The "ether=" boot option: at most four numbers, into interrupt, base, memory start and end.
void ether_boot_option(char* name, const option_numbers& numbers);

int loopback_init(netdevice& device);

// For drivers: interrupt auto-probing.
u32 autoirq_setup(u32 wait_ticks);
int autoirq_report(u32 wait_ticks);

// An 802.3 datalink client.
struct datalink_client {
    u16 type_len;
    u8 type[8];
    const char* name;
    u16 header_len;
    int (*receive)(skbuff& buffer, netdevice& device);
    void (*build_header)(datalink_client& client, skbuff& buffer, const u8* destination);
    datalink_client* next;
};

datalink_client* dl8023_client_create();
void dl8023_client_destroy(datalink_client* client);
