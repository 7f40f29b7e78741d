// Reading NFS files through the page cache: a missing page is filled by one asynchronous READ
// straight into it, which `rpciod` completes, or by synchronous READs when the transport is
// congested or memory is short.
//
// Page reads run in tasks with the page locked; an asynchronous read hands the lock to the I/O,
// and its completion, in `rpciod`, unlocks the page.

#include "abi/errno.h"
#include "core/printk.h"
#include "lib/string.h"
#include "memory/page_cache.h"
#include "memory/slab.h"
#include "netfs/nfs/nfs_proc.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"
#include "netfs/rpc/xprt.h"
#include "nfs_internal.h"
#include "vfs/file.h"

#include <algorithm>

namespace {

// Gives NFS files their read side. Reads and mappings first revalidate the inode's attributes if
// they are old, then go through the generic page cache code, which gets missing pages from
// `nfs_readpage`. That waits for writes pending on the page, then tries the asynchronous path and
// falls back to the synchronous loop. A failed asynchronous READ marks the page PAGE_ERROR, which
// sends the next attempt for that page down the synchronous path, where the caller gets the error
// code itself.
constexpr u32 PAGE_BYTES = 4096;

// One asynchronous READ of a page, with what its completion needs.
struct nfs_read_call {
    inode* node;
    page_frame* page;
    // A copy, because `args.fh` points at it until the completion frees the whole call.
    nfs_fh fh;
    nfs_readargs args;
    nfs_readres res;
    nfs_attr_block attributes;
};

constinit u32 async_reads_done = 0;
constinit u32 async_reads_failed = 0;

// `start_async_read` made the I/O the owner of the lock, so the running task takes the page over
// before it unlocks it.
void release_page_from_io(page_frame& page)
{
    page.owner = current;
    unlock_page(page);
}

// Finishes what `start_async_read` began: it settles the page's state before the unlock lets
// waiters look at it, then drops the reference taken in `nfs_readpage`. The call goes last, as the
// task's arguments and result live in it.
void nfs_async_read_complete(rpc_call_task& task)
{
    auto* call = static_cast<nfs_read_call*>(task.callback_data);
    page_frame& page = *call->page;
    if (task.status < 0) {
        page.set(PAGE_ERROR);
        ++async_reads_failed;
    } else {
        // A short reply means the file ends inside the page: with 1000 bytes received, the other
        // 3096 are zeroed. The cap keeps a larger count from wrapping the length of the fill.
        u32 received = std::min(call->res.count, PAGE_BYTES);
        memset(page.data() + received, 0, PAGE_BYTES - received);
        nfs_refresh_inode(*call->node, call->attributes);
        page.set(PAGE_UPTODATE);
        ++async_reads_done;
    }
    if (nfs_debug & nfs_trace::page_io)
        printk("NFS: async read of page %u done: %d (%u good, %u failed)\n", page.offset,
               task.status, async_reads_done, async_reads_failed);
    release_page_from_io(page);
    drop_reference(page);
    rpc_release_task(task);
    kfree(call);
}

// Starts the READ; false when it could not be, with nothing left behind.
bool start_async_read(open_file& file, page_frame& page)
{
    inode& node = *file.dentry->inode;
    nfs_mount_info& mount = nfs_server(node);
    if (nfs_transport_congested(mount))
        return false;
    auto* call = static_cast<nfs_read_call*>(kmalloc(sizeof(nfs_read_call), ALLOC_ATOMIC));
    if (!call) {
        if (nfs_debug & nfs_trace::page_io)
            printk("NFS: deferring async READ request.\n");
        return false;
    }
    call->node = &node;
    call->page = &page;
    call->fh = *nfs_dentry_fh(*file.dentry);
    call->args = {
        .fh = &call->fh, .offset = page.offset, .count = PAGE_BYTES, .buffer = page.data()};
    call->res = {.attributes = &call->attributes, .count = PAGE_BYTES};

    // Set before the call starts, since the completion may run at any time afterwards and takes
    // the page back from the I/O.
    page.owner = owned_by_io();
    int status = rpc_do_call(*mount.client, nfs_procedure::read, &call->args, &call->res,
                             rpc_task_flag::async, nfs_async_read_complete, call);
    // No completion will follow, so the lock returns to this task for the synchronous read.
    if (status < 0) {
        page.owner = current;
        kfree(call);
        return false;
    }
    return true;
}

} // namespace

bool nfs_transport_congested(nfs_mount_info& mount)
{
    const rpc_transport& transport = *mount.client->transport;
    u32 limit = transport.no_congestion ? RPC_MAX_CONGESTION_WINDOW : transport.congestion_window;
    return transport.congestion >= limit;
}

// Reads pieces of at most `rsize` until the page is full or a reply is short, and unlocks the page
// on success and failure alike. With an `rsize` of 1024 and replies of 1024, 1024 and 500 bytes,
// it stops with 1548 bytes left, which are zeroed.
int nfs_readpage_sync(dentry& entry, inode& node, page_frame& page)
{
    nfs_mount_info& mount = nfs_server(node);
    nfs_attr_block attributes;
    u8* buffer = page.data();
    u32 offset = page.offset;
    u32 left = PAGE_BYTES;
    int error = 0;
    bool read_some = false;
    while (left) {
        u32 asked = std::min(mount.rsize, left);
        int result =
            nfs_proc_read(mount, *nfs_dentry_fh(entry), false, offset, asked, buffer, attributes);
        if (result < 0) {
            error = result == -EISDIR ? -EINVAL : result;
            break;
        }
        read_some = true;
        auto got = static_cast<u32>(result);
        buffer += got;
        offset += got;
        left -= got;
        if (got < asked)
            break;
    }
    if (!error) {
        memset(buffer, 0, left);
        page.set(PAGE_UPTODATE);
    }
    unlock_page(page);
    // `attributes` holds something only after a successful READ.
    if (read_some && !error)
        nfs_refresh_inode(node, attributes);
    return error;
}

int nfs_readpage(open_file& file, page_frame& page)
{
    inode& node = *file.dentry->inode;
    take_reference(page);
    // The server must have this page's delayed writes first, or the READ would bring back older
    // data over them.
    if (int error = nfs_wait_page_writes(node, page)) {
        unlock_page(page);
        drop_reference(page);
        return error;
    }
    if (!page.has(PAGE_ERROR) && start_async_read(file, page))
        return 0; // the completion drops the reference
    int error = nfs_readpage_sync(*file.dentry, node, page);
    drop_reference(page);
    return error;
}

namespace {

long nfs_read_with_revalidate(open_file& file, user_ptr<char> buffer, size_t count, s64& position)
{
    if (int error = nfs_revalidate_if_aged(*file.dentry))
        return error;
    return generic_file_read(file, buffer, count, position);
}

int nfs_file_mmap(open_file& file, vm_area_struct& area)
{
    if (int error = nfs_revalidate_if_aged(*file.dentry))
        return error;
    return generic_file_mmap(file, area);
}

int nfs_file_open(inode&, open_file&)
{
    return 0;
}

int nfs_file_release(inode&, open_file*)
{
    return 0;
}

constinit const open_file_operations nfs_file_ops = {
    .read = nfs_read_with_revalidate,
    .write = nfs_file_write,
    .mmap = nfs_file_mmap,
    .open = nfs_file_open,
    .flush = nfs_file_flush,
    .release = nfs_file_release,
    .fsync = nfs_file_fsync,
    .lock = nfs_lock,
};

} // namespace

constinit const inode_operations nfs_file_inode_ops = {
    .default_file_operations = &nfs_file_ops,
    .read_page = nfs_readpage,
    .write_page = nfs_writepage,
    .revalidate = nfs_revalidate_if_aged,
};
