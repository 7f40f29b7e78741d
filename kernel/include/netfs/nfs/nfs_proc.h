// The NFS version 2 procedures: the program that a mount's RPC client is made for, the records
// its encoders read and its decoders fill, and one synchronous call for each procedure in use.
//
// The calls sleep in the caller until the reply or the client's time-outs end them.
#pragma once

#include "netfs/nfs/nfs.h"

struct rpc_program_info;

extern rpc_program_info nfs_program;

// Bits of `nfs_debug`.
namespace nfs_trace {
constexpr u32 general = 0x01;
constexpr u32 page_io = 0x08;
constexpr u32 calls = 0x10;
constexpr u32 xdr = 0x20;
constexpr u32 locking = 0x40;
} // namespace nfs_trace

namespace nfs_procedure {
constexpr u32 null = 0;
constexpr u32 getattr = 1;
constexpr u32 setattr = 2;
constexpr u32 root = 3;
constexpr u32 lookup = 4;
constexpr u32 readlink = 5;
constexpr u32 read = 6;
constexpr u32 writecache = 7;
constexpr u32 write = 8;
constexpr u32 create = 9;
constexpr u32 remove = 10;
constexpr u32 rename = 11;
constexpr u32 link = 12;
constexpr u32 symlink = 13;
constexpr u32 mkdir = 14;
constexpr u32 rmdir = 15;
constexpr u32 readdir = 16;
constexpr u32 statfs = 17;
constexpr u32 count = 18;
} // namespace nfs_procedure

// The bit of the client's first reserved word set once a directory listing did not fit: from then
// on each READDIR asks for a quarter of its buffer.
constexpr u32 NFS_CLIENT_SHORT_READDIR = 0x1;

// What a READLINK reply may put in its page: the length word and the longest text. The decoder
// writes a terminator after the text, so the page holds one byte more.
constexpr u32 NFS_READLINK_RECEIVE = 4 + NFS_MAXPATHLEN;

// A positive error number for a protocol status.
int nfs_stat_to_errno(int status);

struct nfs_sattrargs {
    const nfs_fh* fh;
    const nfs_attr_update* attributes;
};

struct nfs_diropargs {
    const nfs_fh* fh;
    const char* name;
    u32 length;
};

struct nfs_diropok {
    nfs_fh* fh;
    nfs_attr_block* attributes;
};

struct nfs_readargs {
    const nfs_fh* fh;
    u32 offset;
    u32 count;
    void* buffer;
};

struct nfs_readres {
    nfs_attr_block* attributes;
    u32 count; // asked, then received
};

struct nfs_writeargs {
    const nfs_fh* fh;
    u32 offset;
    u32 count;
    const void* buffer;
};

struct nfs_createargs {
    const nfs_fh* fh;
    const char* name;
    u32 length;
    const nfs_attr_update* attributes;
};

struct nfs_renameargs {
    const nfs_fh* from_fh;
    const char* from_name;
    u32 from_length;
    const nfs_fh* to_fh;
    const char* to_name;
    u32 to_length;
};

struct nfs_linkargs {
    const nfs_fh* from_fh;
    const nfs_fh* to_fh;
    const char* to_name;
    u32 to_length;
};

struct nfs_symlinkargs {
    const nfs_fh* from_fh;
    const char* from_name;
    u32 from_length;
    const char* to_path;
    u32 to_length;
    const nfs_attr_update* attributes;
};

struct nfs_readdirargs {
    const nfs_fh* fh;
    u32 cookie;
    void* buffer;
    u32 count;
};

// The caller starts a result at the arguments' buffer and count, and continues a listing into the
// same page from where the result leaves them. The decoder leaves the entries in host order where
// they arrived: for each a non-zero marker, the file id, the name's length, the name padded to a
// word and the cookie; a zero marker ends them.
struct nfs_readdirres {
    void* buffer; // where the next reply may go
    int size;     // room left there; 0 for none, negative once the directory ended
    u32 cookie;   // the last one seen
    bool ended;   // the directory ended, even where the page's list is empty
};

struct nfs_readlinkargs {
    const nfs_fh* fh;
    void* buffer; // a page
};

struct nfs_readlinkres {
    void* buffer; // receives [length word][text][NUL]
    u32 size;
};

struct nfs_fsinfo {
    u32 transfer_size;
    u32 block_size;
    u32 blocks;
    u32 free_blocks;
    u32 available_blocks;
};

int nfs_proc_getattr(nfs_mount_info& mount, const nfs_fh& fh, nfs_attr_block& attributes);
int nfs_proc_setattr(nfs_mount_info& mount, const nfs_fh& fh, const nfs_attr_update& update,
                     nfs_attr_block& attributes);
int nfs_proc_lookup(nfs_mount_info& mount, const nfs_fh& directory, const char* name, u32 length,
                    nfs_fh& fh, nfs_attr_block& attributes);
int nfs_proc_read(nfs_mount_info& mount, const nfs_fh& fh, bool swap, u32 offset, u32 count,
                  void* buffer, nfs_attr_block& attributes);
int nfs_proc_write(nfs_mount_info& mount, const nfs_fh& fh, bool swap, u32 offset, u32 count,
                   const void* buffer, nfs_attr_block& attributes);
int nfs_proc_create(nfs_mount_info& mount, const nfs_fh& directory, const char* name, u32 length,
                    const nfs_attr_update& update, nfs_fh& fh, nfs_attr_block& attributes);
int nfs_proc_remove(nfs_mount_info& mount, const nfs_fh& directory, const char* name, u32 length);
int nfs_proc_rename(nfs_mount_info& mount, const nfs_fh& from_directory, const char* from_name,
                    u32 from_length, const nfs_fh& to_directory, const char* to_name,
                    u32 to_length);
int nfs_proc_link(nfs_mount_info& mount, const nfs_fh& fh, const nfs_fh& directory,
                  const char* name, u32 length);
int nfs_proc_symlink(nfs_mount_info& mount, const nfs_fh& directory, const char* name, u32 length,
                     const char* path, u32 path_length, const nfs_attr_update& update);
int nfs_proc_mkdir(nfs_mount_info& mount, const nfs_fh& directory, const char* name, u32 length,
                   const nfs_attr_update& update, nfs_fh& fh, nfs_attr_block& attributes);
int nfs_proc_rmdir(nfs_mount_info& mount, const nfs_fh& directory, const char* name, u32 length);
int nfs_proc_statfs(nfs_mount_info& mount, const nfs_fh& fh, nfs_fsinfo& info);
