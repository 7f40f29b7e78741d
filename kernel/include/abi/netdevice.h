// Network interfaces as the interface requests of `ioctl` name and describe them.
#pragma once

#include "abi/socket.h"

constexpr size_t IFNAMSIZ = 16; // with the terminating zero

// Bits of an interface's flags.
constexpr u16 IFF_UP = 0x1;
constexpr u16 IFF_BROADCAST = 0x2;
constexpr u16 IFF_DEBUG = 0x4;
constexpr u16 IFF_LOOPBACK = 0x8;
constexpr u16 IFF_POINTOPOINT = 0x10;
constexpr u16 IFF_NOTRAILERS = 0x20;
constexpr u16 IFF_RUNNING = 0x40;
constexpr u16 IFF_NOARP = 0x80;
constexpr u16 IFF_PROMISC = 0x100;
constexpr u16 IFF_ALLMULTI = 0x200;
constexpr u16 IFF_MASTER = 0x400;
constexpr u16 IFF_SLAVE = 0x800;
constexpr u16 IFF_MULTICAST = 0x1000;
constexpr u16 IFF_PORTSEL = 0x2000;
constexpr u16 IFF_AUTOMEDIA = 0x4000;
constexpr u16 IFF_DYNAMIC = 0x8000;

// Hardware types.
constexpr u16 ARPHRD_ETHER = 1;
constexpr u16 ARPHRD_LOOPBACK = 772;

// The resources of a card.
struct interface_map {
    u32 mem_start;
    u32 mem_end;
    u16 base_addr;
    u8 irq;
    u8 dma;
    u8 port;
};
static_assert(sizeof(interface_map) == 16);

struct ifreq {
    char name[IFNAMSIZ]; // zero padded
    union {
        socket_address address; // also the netmask, broadcast, peer or link address
        u16 flags;
        s32 value; // index, metric, MTU or queue length
        interface_map map;
        char new_name[IFNAMSIZ];
    };
};
static_assert(sizeof(ifreq) == 32);

// Asks for the list of interfaces, one `ifreq` each.
struct ifconf {
    s32 length;       // of the buffer; afterwards the bytes used
    address_t buffer; // 0 asks only for the length needed
};
static_assert(sizeof(ifconf) == 8);
