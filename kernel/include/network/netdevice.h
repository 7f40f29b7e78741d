// Network devices, the handlers of received packets by link-level protocol, and the events that
// devices announce.
//
// The device list, the handler lists and each device's queue disciplines are walked and changed
// with bottom halves held off; configuration changes run under `rtnl_sem`. A driver's `transmit`
// runs with bottom halves held off, its interrupt handler calls `netif_rx`. Fields a driver keeps
// (`start`, `interrupt`, `tx_busy`, `trans_start`, `last_rx`) are the driver's.
#pragma once

#include "abi/netdevice.h"
#include "lib/byte_order.h"
#include "lib/list.h"
#include "lib/user_ptr.h"

struct header_cache_entry;
struct ipv4_device_info;
struct neigh_parms;
struct neighbour;
struct qdisc;
struct skbuff;

// Values of `netdevice::base_addr` that are not addresses.
namespace device_probe {
constexpr u32 probe = 0;
constexpr u32 dont_probe = 1;
constexpr u32 skip_slow_probes = 0xffe0;
} // namespace device_probe

// Events on the device notifier chain; the data is the device.
namespace netdev_event {
constexpr int up = 1;
constexpr int down = 2;
constexpr int change = 4; // of flags or state
constexpr int registered = 5;
constexpr int unregistered = 6;
constexpr int change_mtu = 7;
constexpr int change_address = 8;
constexpr int change_name = 10;
} // namespace netdev_event

constexpr size_t MAX_LINK_ADDRESS = 7;

// What `get_stats` reports.
struct net_device_stats {
    u32 rx_packets;
    u32 tx_packets;
    u32 rx_bytes;
    u32 tx_bytes;
    u32 rx_errors;
    u32 tx_errors;
    u32 rx_dropped;
    u32 tx_dropped;
    u32 multicast; // received
    u32 collisions;
    u32 rx_length_errors;
    u32 rx_over_errors;
    u32 rx_crc_errors;
    u32 rx_frame_errors;
    u32 rx_fifo_errors;
    u32 rx_missed_errors;
    u32 tx_aborted_errors;
    u32 tx_carrier_errors;
    u32 tx_fifo_errors;
    u32 tx_heartbeat_errors;
    u32 tx_window_errors;
    u32 rx_compressed;
    u32 tx_compressed;
};
static_assert(sizeof(net_device_stats) == 23 * sizeof(u32));

struct netdevice {
    char* name; // in 16 bytes of storage
    u32 rmem_end;
    u32 rmem_start;
    u32 mem_end;
    u32 mem_start;
    u32 base_addr; // or a `device_probe` value
    u32 irq;
    u8 start;        // the driver runs
    u32 interrupt;   // the driver is in its interrupt handler
    u32 tx_busy;     // the transmitter takes no more
    netdevice* next; // on `dev_base`
    int (*init)(netdevice& device);
    void (*destructor)(netdevice& device);
    s32 ifindex;      // from 1, unique
    s32 link_ifindex; // of the interface beneath; its own for a real device
    u8 if_port;
    u8 dma;
    net_device_stats* (*get_stats)(netdevice& device);
    u32 trans_start; // tick
    u32 last_rx;     // tick
    u16 flags;       // IFF_ bits
    u16 user_flags;  // IFF_PROMISC and IFF_ALLMULTI as the flags request asked
    u32 mtu;
    u16 type; // ARPHRD_
    u16 header_len;
    void* private_data; // the driver's
    u8 broadcast_addr[MAX_LINK_ADDRESS];
    u8 pad;
    u8 hw_addr[MAX_LINK_ADDRESS];
    u8 addr_len;
    struct mcast_entry* mcast_list; // the newest first
    s32 mcast_count;
    s32 promisc_count;
    s32 allmulti_count;
    ipv4_device_info* ipv4_data;  // null when IPv4 is not configured on it
    struct qdisc* qdisc;          // active
    struct qdisc* qdisc_sleeping; // to activate when it comes up
    struct qdisc* qdisc_list;     // all of the device's
    u32 tx_queue_len;
    s32 xmit_owner; // 0 while `dev_queue_xmit` is in the `transmit` of a device without a queue
    int (*open)(netdevice& device);
    int (*stop)(netdevice& device);
    int (*transmit)(skbuff& buffer, netdevice& device); // 0 took it; else busy
    // Returns the header's length, or minus it when the destination is not resolved yet.
    int (*build_header)(skbuff& buffer, netdevice& device, u16 type, const u8* destination,
                        const u8* source, unsigned length);
    int (*rebuild_header)(skbuff& buffer); // non-zero when the buffer was consumed
    void (*set_mcast_list)(netdevice& device);
    int (*set_hw_addr)(netdevice& device, const socket_address& address);
    int (*private_ioctl)(netdevice& device, ifreq& request, int command);
    int (*set_config)(netdevice& device, const interface_map& map);
    int (*header_cache_build)(neighbour& entry, header_cache_entry& cache);
    void (*header_cache_update)(header_cache_entry& cache, netdevice& device, const u8* address);
    int (*change_mtu)(netdevice& device, int mtu);
    int (*header_parse)(const skbuff& buffer, u8* address); // the address's length
    int (*neigh_setup)(netdevice& device, neigh_parms& parms);

    bool is_up() const { return flags & IFF_UP; }
};

// The `type` of a handler that sees every packet.
constexpr u16 ETH_P_ALL = 0x0003;

// A protocol's handler of received packets of one link-level type.
struct pack_handler {
    be16 type;
    netdevice* dev = nullptr; // or null for all
    int (*func)(skbuff& buffer, netdevice& device, pack_handler& handler) = nullptr;
    void* data = nullptr; // the owner's; a tap does not get back what its own sock sent
    chain_link link = {};
};

using pack_handler_chain = chain<pack_handler, &pack_handler::link>;

constexpr unsigned PACK_HANDLER_BUCKETS = 16; // by the low 4 bits of the type in host order

struct notifier_entry;

// The devices, loopback first; walked with bottom halves held off or under `rtnl_sem`.
extern netdevice* dev_base;
// Readers that walk `dev_base` without the lock; closing and unregistering wait for them.
extern int dev_lockct;

extern netdevice loopback_dev;

extern pack_handler_chain ptype_all; // the taps
extern pack_handler_chain ptype_base[PACK_HANDLER_BUCKETS];
extern int netdev_nit; // taps registered

// The receive backlog's bound, a net.core tunable, and what it has turned away.
extern int netdev_max_backlog;
extern u32 netdev_rx_dropped;

void dev_add_pack(pack_handler& handler);
void dev_remove_pack(pack_handler& handler);

netdevice* dev_get(const char* name);
netdevice* dev_get_by_index(int index);
netdevice* dev_get_by_hwaddr(u16 type, const u8* address);

// The first number that, printed by `pattern`, names no device; or -ENFILE.
int dev_alloc_name(netdevice& device, const char* pattern);
netdevice* dev_alloc(const char* pattern, int& error);
void dev_load_module(const char* name);

int register_netdevice_notifier(notifier_entry& entry);
int unregister_netdevice_notifier(notifier_entry& entry);
void netdev_event_send(int event, netdevice& device);
void netdev_state_change(netdevice& device);

int dev_open(netdevice& device);
int dev_close(netdevice& device);

// Consumes the buffer; always 0.
int dev_queue_xmit(skbuff& buffer);
// Gives the taps a copy of a buffer on its way out.
void dev_queue_xmit_taps(skbuff& buffer, netdevice& device);
void dev_loopback_resend(skbuff& buffer);
// For drivers, in interrupts too.
void netif_rx(skbuff& buffer);

int dev_new_index();
int register_netdevice(netdevice& device);
int unregister_netdevice(netdevice& device);

// Run once by the first process, with interrupts enabled.
int net_device_layer_setup();

// Interface requests from the families, and what they are built of.
int dev_ioctl(unsigned request, user_ptr<void> argument);
int dev_change_flags(netdevice& device, unsigned flags);
void dev_set_promiscuity(netdevice& device, int change);
void dev_set_allmulti(netdevice& device, int change);

// Each family's part of the interface list: bytes written into `buffer`, or needed when it is null.
using gifconf_routine = int(netdevice& device, char* buffer, int length);
int register_gifconf(unsigned family, gifconf_routine* routine);

// Device multicast lists.
struct mcast_entry {
    mcast_entry* next;
    u8 addr[MAX_LINK_ADDRESS];
    u8 addr_len;
    s32 users;
    s32 global_users; // 1 when an interface request added it
};

void dev_mc_upload(netdevice& device);
int dev_mc_add(netdevice& device, const void* address, unsigned length, bool global);
int dev_mc_delete(netdevice& device, const void* address, unsigned length, bool global);
void dev_mc_discard(netdevice& device);
