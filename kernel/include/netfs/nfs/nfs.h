// The NFS version 2 client's records: file handles, attributes as the server reports them and as a
// call sets them, and a mount's part of its superblock.
#pragma once

#include "abi/nfs_mount.h"

struct rpc_client_handle;

constexpr u32 NFS_PROGRAM = 100003;
constexpr u32 NFS_VERSION = 2;
constexpr u32 NFS_MAXNAMLEN = 255;
constexpr u32 NFS_MAXPATHLEN = 1024;
constexpr u32 NFS_SUPER_MAGIC = 0x6969;

// Opaque to the client: copied as it came, never looked into.
struct nfs_fh {
    u8 data[NFS_FHSIZE];
};
static_assert(sizeof(nfs_fh) == NFS_FHSIZE);

struct nfs_time {
    u32 seconds;
    u32 useconds;
};

// File types as the server gives them.
namespace nfs_type {
constexpr u32 none = 0;
constexpr u32 regular = 1;
constexpr u32 directory = 2;
constexpr u32 block = 3;
constexpr u32 character = 4;
constexpr u32 link = 5;
} // namespace nfs_type

// The attributes of a reply, in host order.
struct nfs_attr_block {
    u32 type;
    u32 mode;
    u32 nlink;
    u32 uid;
    u32 gid;
    u32 size;
    u32 block_size;
    u32 rdev;
    u32 blocks;
    u32 fsid;
    u32 fileid;
    nfs_time atime;
    nfs_time mtime;
    nfs_time ctime;
};
static_assert(sizeof(nfs_attr_block) == 17 * 4);

// What a call sets; a field of all ones is left as it is.
constexpr u32 NFS_ATTR_UNCHANGED = 0xffffffff;

struct nfs_attr_update {
    u32 mode = NFS_ATTR_UNCHANGED;
    u32 uid = NFS_ATTR_UNCHANGED;
    u32 gid = NFS_ATTR_UNCHANGED;
    u32 size = NFS_ATTR_UNCHANGED;
    nfs_time atime = {NFS_ATTR_UNCHANGED, NFS_ATTR_UNCHANGED};
    nfs_time mtime = {NFS_ATTR_UNCHANGED, NFS_ATTR_UNCHANGED};
};
static_assert(sizeof(nfs_attr_update) == 8 * 4);

// A mount's part of its superblock. Times are ticks.
struct nfs_mount_info {
    rpc_client_handle* client;
    u32 flags; // as the mount passed them
    u32 rsize;
    u32 wsize;
    u32 unused;
    u32 acregmin;
    u32 acregmax;
    u32 acdirmin;
    u32 acdirmax;
    char* host_name;
    nfs_fh root;
};

struct dentry;
struct superblock;

// For the lock manager: the handle by which the server knows a file of a mount, and the server's
// address.
const nfs_fh& nfs_file_handle(const dentry& entry);
const inet_socket_address& nfs_server_address(const superblock& super);

// For the RPC task dump: the write request behind a task flagged as an NFS write.
struct rpc_call_task;
void nfs_write_request_dump(const rpc_call_task& task);

// At boot: the client's caches, its statistics and switches, and the type "nfs", registered last.
// 0 or the first error.
int nfs_fs_setup();
