// What the mount program hands the network file system: the record that mount(2) takes as the data
// of type "nfs". Words are in the processor's order; the server's address is a socket address, in
// network order as always.
#pragma once

#include "abi/inet.h"

constexpr u32 NFS_MOUNT_VERSION = 3;
constexpr size_t NFS_FHSIZE = 32;
constexpr size_t NFS_MOUNT_HOSTNAME = 256;

namespace nfs_mount_flag {
constexpr u32 soft = 0x1;   // give up after a major time-out
constexpr u32 intr = 0x2;   // signals may end a wait
constexpr u32 secure = 0x4; // the secure flavour
constexpr u32 posix = 0x8;  // shown only
constexpr u32 nocto = 0x10; // shown only
constexpr u32 noac = 0x20;  // no attribute cache
constexpr u32 tcp = 0x40;   // a stream, not datagrams
constexpr u32 kerberos = 0x100;
constexpr u32 nonlm = 0x200; // no lock manager: locks stay local
} // namespace nfs_mount_flag

struct nfs_mount_args {
    u32 version;
    u32 descriptor; // not used
    u8 root_handle[NFS_FHSIZE];
    u32 flags;
    u32 rsize;
    u32 wsize;
    u32 timeo; // tenths of a second
    u32 retrans;
    u32 acregmin; // seconds, as the three that follow
    u32 acregmax;
    u32 acdirmin;
    u32 acdirmax;
    inet_socket_address server;
    char hostname[NFS_MOUNT_HOSTNAME];
    u32 namlen;
    u32 bsize;
};
static_assert(sizeof(nfs_mount_args) == 356);
