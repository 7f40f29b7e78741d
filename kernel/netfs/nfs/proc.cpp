// One synchronous call for each NFS procedure that the inode, file and directory code makes: it
// fills the procedure's records, waits for the reply and gives the decoder's result.
//
// Sleeps in the caller.

#include "core/printk.h"
#include "netfs/nfs/nfs_proc.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"

namespace {

// The flags of a call that pages out memory: it goes first and takes no memory that waits.
constexpr u16 SWAP_TASK_FLAGS = rpc_task_flag::swapper | rpc_task_flag::root_creds;

// Read afresh at each use, so if the setting changes during a call, only one of its two trace
// lines may appear.
bool tracing_calls()
{
    return nfs_debug & nfs_trace::calls;
}

// All the procedures below come through here. The mount must already have its client, which is why
// start_mount makes the client before it asks for the root. The call waits for its reply, so the
// argument and result records can live on the caller's stack.
int call(nfs_mount_info& mount, u32 procedure, void* argument, void* result, u16 flags = 0)
{
    return rpc_do_call(*mount.client, procedure, argument, result, flags, nullptr, nullptr);
}

// Hands the status back unchanged, so a procedure can trace and return in one expression.
int traced(const char* name, int status)
{
    if (tracing_calls())
        printk("NFS reply %s: %d\n", name, status);
    return status;
}

// Shared by REMOVE and RMDIR, whose replies bring nothing but a status; hence the null result.
int directory_call(nfs_mount_info& mount, u32 procedure, const char* trace, const nfs_fh& directory,
                   const char* name, u32 length)
{
    // The name comes with a length and need not end in a zero byte, so the precision bounds what
    // is printed.
    if (tracing_calls())
        printk("NFS call  %s %.*s\n", trace, static_cast<int>(length), name);
    nfs_diropargs args = {.fh = &directory, .name = name, .length = length};
    return traced(trace, call(mount, procedure, &args, nullptr));
}

// CREATE and MKDIR: a new entry of the directory, with its handle and attributes.
int create_call(nfs_mount_info& mount, u32 procedure, const char* trace, const nfs_fh& directory,
                const char* name, u32 length, const nfs_attr_update& update, nfs_fh& fh,
                nfs_attr_block& attributes)
{
    if (tracing_calls())
        printk("NFS call  %s %.*s\n", trace, static_cast<int>(length), name);
    nfs_createargs args = {.fh = &directory, .name = name, .length = length, .attributes = &update};
    // The result record only points at the caller's handle and attributes, so the reply is decoded
    // straight into them. They hold something usable only when the status reports success.
    nfs_diropok res = {.fh = &fh, .attributes = &attributes};
    return traced(trace, call(mount, procedure, &args, &res));
}

} // namespace

// The handle itself is the argument record. The cast is there because call() takes a plain void
// pointer for every procedure; the handle is input only.
int nfs_proc_getattr(nfs_mount_info& mount, const nfs_fh& fh, nfs_attr_block& attributes)
{
    if (tracing_calls())
        printk("NFS call  getattr\n");
    return traced("getattr",
                  call(mount, nfs_procedure::getattr, const_cast<nfs_fh*>(&fh), &attributes));
}

// The update is what to change; the attributes are the output, holding the file's state as the
// server reports it after the change.
int nfs_proc_setattr(nfs_mount_info& mount, const nfs_fh& fh, const nfs_attr_update& update,
                     nfs_attr_block& attributes)
{
    if (tracing_calls())
        printk("NFS call  setattr\n");
    nfs_sattrargs args = {.fh = &fh, .attributes = &update};
    return traced("setattr", call(mount, nfs_procedure::setattr, &args, &attributes));
}

// Finds one name in one directory. On success the caller has both the handle and the attributes,
// which is what nfs_fhget takes to make the inode.
int nfs_proc_lookup(nfs_mount_info& mount, const nfs_fh& directory, const char* name, u32 length,
                    nfs_fh& fh, nfs_attr_block& attributes)
{
    if (tracing_calls())
        printk("NFS call  lookup %.*s\n", static_cast<int>(length), name);
    nfs_diropargs args = {.fh = &directory, .name = name, .length = length};
    nfs_diropok res = {.fh = &fh, .attributes = &attributes};
    return traced("lookup", call(mount, nfs_procedure::lookup, &args, &res));
}

int nfs_proc_read(nfs_mount_info& mount, const nfs_fh& fh, bool swap, u32 offset, u32 count,
                  void* buffer, nfs_attr_block& attributes)
{
    if (tracing_calls())
        printk("NFS call  read %u @ %u\n", count, offset);
    nfs_readargs args = {.fh = &fh, .offset = offset, .count = count, .buffer = buffer};
    // The count starts as the amount asked for, and the buffer is named in the arguments, not
    // here.
    nfs_readres res = {.attributes = &attributes, .count = count};
    // A read that brings memory back from swap carries both flags of SWAP_TASK_FLAGS; an ordinary
    // one carries none.
    return traced("read",
                  call(mount, nfs_procedure::read, &args, &res, swap ? SWAP_TASK_FLAGS : 0));
}

// Returns the number of bytes written, unlike most calls here, which pass on the plain status.
int nfs_proc_write(nfs_mount_info& mount, const nfs_fh& fh, bool swap, u32 offset, u32 count,
                   const void* buffer, nfs_attr_block& attributes)
{
    if (tracing_calls())
        printk("NFS call  write %u @ %u\n", count, offset);
    nfs_writeargs args = {.fh = &fh, .offset = offset, .count = count, .buffer = buffer};
    int status = call(mount, nfs_procedure::write, &args, &attributes, swap ? SWAP_TASK_FLAGS : 0);
    // The reply to a WRITE carries attributes but no byte count, so success is taken to mean the
    // whole range: a status of 0 for 4096 bytes returns 4096, while -EIO stays -EIO.
    return traced("write", status < 0 ? status : static_cast<int>(count));
}

// Differs from nfs_proc_mkdir only in the procedure number and the trace name; both get the new
// entry's handle and attributes in the same reply.
int nfs_proc_create(nfs_mount_info& mount, const nfs_fh& directory, const char* name, u32 length,
                    const nfs_attr_update& update, nfs_fh& fh, nfs_attr_block& attributes)
{
    return create_call(mount, nfs_procedure::create, "create", directory, name, length, update, fh,
                       attributes);
}

// Names the file by its directory and name, not by its own handle, so a caller must still know the
// parent.
int nfs_proc_remove(nfs_mount_info& mount, const nfs_fh& directory, const char* name, u32 length)
{
    return directory_call(mount, nfs_procedure::remove, "remove", directory, name, length);
}

// The two directories may be the same; each side has its own handle and counted name. No
// attributes come back, so whatever the client has cached of either directory is for the caller to
// bring up to date.
int nfs_proc_rename(nfs_mount_info& mount, const nfs_fh& from_directory, const char* from_name,
                    u32 from_length, const nfs_fh& to_directory, const char* to_name, u32 to_length)
{
    if (tracing_calls())
        printk("NFS call  rename %.*s -> %.*s\n", static_cast<int>(from_length), from_name,
               static_cast<int>(to_length), to_name);
    nfs_renameargs args = {.from_fh = &from_directory,
                           .from_name = from_name,
                           .from_length = from_length,
                           .to_fh = &to_directory,
                           .to_name = to_name,
                           .to_length = to_length};
    return traced("rename", call(mount, nfs_procedure::rename, &args, nullptr));
}

int nfs_proc_link(nfs_mount_info& mount, const nfs_fh& fh, const nfs_fh& directory,
                  const char* name, u32 length)
{
    if (tracing_calls())
        printk("NFS call  link %.*s\n", static_cast<int>(length), name);
    // The source is the existing file's own handle, and the target is a directory with the new
    // name in it.
    nfs_linkargs args = {.from_fh = &fh, .to_fh = &directory, .to_name = name, .to_length = length};
    return traced("link", call(mount, nfs_procedure::link, &args, nullptr));
}

// The path is the link's text, sent with its length and not resolved here. Unlike CREATE and
// MKDIR, the reply has neither handle nor attributes, so a caller that wants the new link's inode
// has to look the name up afterwards.
int nfs_proc_symlink(nfs_mount_info& mount, const nfs_fh& directory, const char* name, u32 length,
                     const char* path, u32 path_length, const nfs_attr_update& update)
{
    if (tracing_calls())
        printk("NFS call  symlink %.*s -> %.*s\n", static_cast<int>(length), name,
               static_cast<int>(path_length), path);
    nfs_symlinkargs args = {.from_fh = &directory,
                            .from_name = name,
                            .from_length = length,
                            .to_path = path,
                            .to_length = path_length,
                            .attributes = &update};
    return traced("symlink", call(mount, nfs_procedure::symlink, &args, nullptr));
}

int nfs_proc_mkdir(nfs_mount_info& mount, const nfs_fh& directory, const char* name, u32 length,
                   const nfs_attr_update& update, nfs_fh& fh, nfs_attr_block& attributes)
{
    return create_call(mount, nfs_procedure::mkdir, "mkdir", directory, name, length, update, fh,
                       attributes);
}

// Same argument record as REMOVE; only the procedure number tells the server that a directory is
// meant.
int nfs_proc_rmdir(nfs_mount_info& mount, const nfs_fh& directory, const char* name, u32 length)
{
    return directory_call(mount, nfs_procedure::rmdir, "rmdir", directory, name, length);
}

int nfs_proc_statfs(nfs_mount_info& mount, const nfs_fh& fh, nfs_fsinfo& info)
{
    if (tracing_calls())
        printk("NFS call  statfs\n");
    // The handle is again the whole argument. A caller should not use the figures after an error;
    // nfs_statfs clears them in that case.
    return traced("statfs", call(mount, nfs_procedure::statfs, const_cast<nfs_fh*>(&fh), &info));
}
