// Writing NFS files: each written range of a page becomes a write request whose WRITE is sent
// later by its task in `rpciod`, merged meanwhile with the same writer's next ranges of that page,
// or sent at once when the file asked for synchronous writes or too many requests wait. Close,
// fsync, attribute changes, renames and page reads wait for the requests; deleting an inode
// cancels them. A failed delayed WRITE leaves its error in the open file, returned once.
//
// The lists of requests, the system count and "write_chain" change in tasks and in `rpciod`, on
// one processor, without locks: every scan starts again from the list's head after a sleep.

#include "abi/errno.h"
#include "abi/fcntl.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "cpu_board/user_access.h"
#include "memory/page_cache.h"
#include "memory/slab.h"
#include "netfs/nfs/nfs_proc.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"
#include "nfs_internal.h"
#include "vfs/file.h"

#include <algorithm>

namespace {

constexpr u32 PAGE_BYTES = 4096;
constexpr u32 WRITEBACK_DELAY_TICKS = 1000;
constexpr u32 REQUESTS_BEFORE_PUSHING = 48; // above it each new request starts the oldest delayed
constexpr u32 REQUESTS_BEFORE_SYNC = 63;    // above it writers wait for their own WRITE

// Bits of `nfs_wreq::flags`.
namespace wreq_flag {
constexpr u16 cancelled = 0x4;
constexpr u16 failed = 0x10;
constexpr u16 in_progress = 0x100; // the WRITE has been set up
constexpr u16 complete = 0x200;
} // namespace wreq_flag

} // namespace

inode& nfs_wreq::node() const
{
    return file->inode();
}

namespace {

constinit u32 requests_in_system = 0;
constinit rpc_task_queue write_chain{.name = "write_chain"};

bool tracing()
{
    return nfs_debug & nfs_trace::page_io;
}

void drop_request(nfs_wreq& request)
{
    if (--request.references == 0) {
        request.~nfs_wreq();
        kmem_cache_free(nfs_wreq_cache, &request);
    }
}

bool covers(const nfs_wreq& request, u32 offset, u32 count)
{
    return offset <= u32{request.offset} + request.bytes && request.offset <= offset + count;
}

void start_now(nfs_wreq& request)
{
    if (!request.has(wreq_flag::in_progress) && !request.has(wreq_flag::cancelled))
        rpc_wake_up_task(request.task);
}

void nfs_wback_begin(rpc_call_task& task)
{
    auto& request = *static_cast<nfs_wreq*>(task.callback_data);
    task.status = 0; // the delay's alarm is no error
    request.flags |= wreq_flag::in_progress;
    request.args = {.fh = nfs_dentry_fh(*request.file->dentry),
                    .offset = request.page->offset + request.offset,
                    .count = request.bytes,
                    .buffer = request.page->data() + request.offset};
    if (tracing())
        printk("NFS: write request %u @ %u of inode %ld starts\n", request.bytes,
               request.args.offset, static_cast<long>(request.node().number));
    rpc_call_setup(task, nfs_procedure::write, &request.args, &request.attributes, 0);
}

// Takes what the reply says of the file, unless a later change of the file makes it stale.
void take_reply(nfs_wreq& request)
{
    inode& node = request.node();
    nfs_attr_block& reply = request.attributes;
    if (static_cast<s32>(reply.mtime.seconds) < node.modification_time)
        return;
    reply.size = std::max(reply.size, static_cast<u32>(node.size));
    if (reply.fileid != node.number) {
        printk("nfs_wback_result: inode %ld, got %u?\n", static_cast<long>(node.number),
               reply.fileid);
        return;
    }
    node.size = static_cast<s32>(reply.size);
    node.modification_time = static_cast<s32>(reply.mtime.seconds);
    nfs_refresh_inode(node, reply);
}

void nfs_wback_result(rpc_call_task& task)
{
    auto& request = *static_cast<nfs_wreq*>(task.callback_data);
    inode& node = request.node();
    request.status = task.status;
    request.flags |= wreq_flag::complete;
    if (task.status < 0) {
        request.flags |= wreq_flag::failed;
        request.file->error = task.status;
    } else if (!request.has(wreq_flag::cancelled)) {
        take_reply(request);
    }
    if (tracing())
        printk("NFS: write request of inode %ld done: %d\n", static_cast<long>(node.number),
               task.status);

    rpc_release_task(task);
    if (request.has(wreq_flag::failed))
        request.page->clear(PAGE_UPTODATE);
    drop_reference(*request.page);
    request.link.unlink();
    --requests_in_system;
    drop_reference(*request.file);
    wake_sleepers(request.wait);
    drop_request(request);
}

// While it lives, only the signals that the mount lets interrupt a call reach the task.
class call_signal_guard : pinned {
public:
    explicit call_signal_guard(nfs_mount_info& mount) : client_(*mount.client)
    {
        rpc_clnt_sigmask(client_, saved_);
    }
    ~call_signal_guard() { rpc_clnt_sigunmask(client_, saved_); }

private:
    rpc_client_handle& client_;
    signal_set saved_;
};

// 0 once the request is complete, -ERESTARTSYS when a signal came first.
int nfs_wreq_wait(nfs_mount_info& mount, nfs_wreq& request)
{
    start_now(request);
    call_signal_guard masked{mount};
    return wait_until_interruptible(request.wait, [&] { return request.has(wreq_flag::complete); });
}

void nfs_cancel_request(nfs_wreq& request)
{
    request.flags |= wreq_flag::cancelled;
    if (request.has(wreq_flag::in_progress))
        return;
    request.task.status = 0;
    request.task.action = nullptr;
    rpc_wake_up_task(request.task);
}

// The oldest of the inode's requests still out that `matches` picks, or null.
template <typename Matches>
nfs_wreq* first_outstanding(inode& node, Matches matches)
{
    for (nfs_wreq& request : nfs_info(node).write_requests)
        if (!request.has(wreq_flag::complete) && matches(request))
            return &request;
    return nullptr;
}

// Waits, one at a time, for the inode's requests that `matches` picks; the first error ends it.
template <typename Matches>
int wait_for_requests(inode& node, Matches matches)
{
    if (nfs_info(node).write_requests.empty())
        return 0; // the usual case, before every lock and close, costs no walk
    for (;;) {
        nfs_wreq* found = first_outstanding(node, matches);
        if (!found)
            return 0;
        ++found->references;
        int error = nfs_wreq_wait(nfs_server(node), *found);
        drop_request(*found);
        if (error)
            return error;
    }
}

// A write begins here: other writers' delayed requests start now; the first of this task's for this
// page that waits is the one to merge with.
nfs_wreq* find_request(inode& node, page_frame& page)
{
    nfs_wreq* candidate = nullptr;
    for (nfs_wreq& request : nfs_info(node).write_requests) {
        if (request.has(wreq_flag::in_progress) || request.has(wreq_flag::cancelled))
            continue;
        if (request.page == &page && request.pid == current->pid)
            candidate = candidate ? candidate : &request;
        else
            rpc_wake_up_task(request.task);
    }
    return candidate;
}

error_or<nfs_wreq*> create_request(open_file& file, page_frame& page, u32 offset, u32 count)
{
    inode& node = file.inode();
    nfs_mount_info& mount = nfs_server(node);
    auto* request = construct_in<nfs_wreq>(kmem_cache_alloc(nfs_wreq_cache, ALLOC_KERNEL));
    if (!request)
        return -ENOBUFS;
    rpc_call_task& task = request->task;
    rpc_init_task(task, mount.client, nfs_wback_result, rpc_task_flag::nfs_write);
    task.action = nfs_wback_begin;
    task.callback_data = request;
    if (!rpcauth_lookupcred(task) || task.status < 0) {
        rpc_release_task(task);
        request->~nfs_wreq();
        kmem_cache_free(nfs_wreq_cache, request);
        return -ENOBUFS;
    }
    request->file = &file;
    request->page = &page;
    request->pid = current->pid;
    request->offset = static_cast<u16>(offset);
    request->bytes = static_cast<u16>(count);
    request->references = 2;
    nfs_info(node).write_requests.push_back(*request);
    if (requests_in_system++ > REQUESTS_BEFORE_PUSHING)
        rpc_wake_up_next(write_chain);
    take_reference(page);
    take_reference(file);
    if (tracing())
        printk("NFS: write request %u @ %u of inode %ld made, %u in all\n", count,
               page.offset + offset, static_cast<long>(node.number), requests_in_system);
    return request;
}

void run_now(nfs_mount_info& mount, nfs_wreq& request)
{
    call_signal_guard masked{mount};
    rpc_execute(request.task);
}

void delay(nfs_wreq& request)
{
    rpc_call_task& task = request.task;
    task.timeout = WRITEBACK_DELAY_TICKS;
    task.flags |= rpc_task_flag::async;
    rpc_sleep_on(write_chain, task, nullptr, nullptr);
}

} // namespace

namespace {

void merge_range(nfs_wreq& request, u32 offset, u32 count)
{
    u32 end = std::max(u32{request.offset} + request.bytes, offset + count);
    request.offset = static_cast<u16>(std::min(u32{request.offset}, offset));
    request.bytes = static_cast<u16>(end - request.offset);
}

// What a writer whose WRITE was sent at once hears of it.
long synchronous_result(open_file& file, nfs_mount_info& mount, nfs_wreq& request, u32 count)
{
    if (nfs_wreq_wait(mount, request)) {
        nfs_cancel_request(request);
        return -ERESTARTSYS;
    }
    if (request.status >= 0)
        return count;
    // The writer hears of it now, so that the close does not report it again.
    if (file.error == request.status)
        file.error = 0;
    return request.status;
}

} // namespace

long nfs_updatepage(open_file& file, page_frame& page, u32 offset, u32 count)
{
    inode& node = file.inode();
    nfs_mount_info& mount = nfs_server(node);
    nfs_wreq* request = find_request(node, page);
    bool synchronous = false;
    if (request && request->file == &file && covers(*request, offset, count)) {
        merge_range(*request, offset, count);
        ++request->references;
    } else {
        error_or<nfs_wreq*> made = create_request(file, page, offset, count);
        if (!made)
            return made.error();
        request = made.value();
        synchronous = (file.flags & O_SYNC) || requests_in_system > REQUESTS_BEFORE_SYNC ||
                      nfs_transport_congested(mount);
        if (synchronous)
            run_now(mount, *request);
        else
            delay(*request);
    }

    if (request->offset == 0 && request->bytes == PAGE_BYTES)
        page.set(PAGE_UPTODATE);
    long result = synchronous ? synchronous_result(file, mount, *request, count) : count;
    if (result < 0)
        page.clear(PAGE_UPTODATE);
    drop_request(*request);
    return result;
}

namespace {

long nfs_write_one_page(open_file& file, page_frame& page, size_t offset, size_t bytes,
                        user_ptr<const char> source)
{
    size_t copied = bytes - user_copy_in(page.data() + offset, source, bytes);
    if (!copied)
        return -EFAULT;
    return nfs_updatepage(file, page, static_cast<u32>(offset), static_cast<u32>(copied));
}

} // namespace

long nfs_file_write(open_file& file, user_ptr<const char> buffer, size_t count, s64& position)
{
    if (int error = nfs_revalidate_if_aged(*file.dentry))
        return error;
    if (!count)
        return 0;
    return generic_file_write(file, buffer, count, position, nfs_write_one_page);
}

long nfs_writepage_sync(dentry& entry, inode& node, page_frame& page, u32 offset, u32 count)
{
    nfs_mount_info& mount = nfs_server(node);
    nfs_attr_block attributes;
    u32 position = page.offset + offset;
    const u8* data = page.data() + offset;
    u32 written = 0;
    int error = 0;
    while (written < count) {
        u32 piece = std::min(mount.wsize, count - written);
        int result = nfs_proc_write(mount, *nfs_dentry_fh(entry), false, position, piece,
                                    data + written, attributes);
        if (result < 0) {
            error = result;
            page.clear(PAGE_UPTODATE);
            break;
        }
        written += piece;
        position += piece;
        if (static_cast<s32>(position) > node.size)
            node.size = static_cast<s32>(position);
    }

    if (written && !error) {
        attributes.size = std::max(attributes.size, static_cast<u32>(node.size));
        if (static_cast<s32>(attributes.mtime.seconds) < node.modification_time)
            printk("nfs_writepage_sync: prior time??\n");
        if (attributes.fileid == node.number) {
            node.modification_time = static_cast<s32>(attributes.mtime.seconds);
            nfs_refresh_inode(node, attributes);
        } else {
            printk("nfs_writepage_sync: inode %ld, got %u?\n", static_cast<long>(node.number),
                   attributes.fileid);
        }
    }
    return written ? static_cast<long>(written) : error;
}

// A mapped page goes back only up to the end of the file, which it must not move.
int nfs_writepage(open_file& file, page_frame& page)
{
    inode& node = file.inode();
    u32 size = static_cast<u32>(node.size);
    if (page.offset >= size)
        return 0;
    u32 count = std::min(PAGE_BYTES, size - page.offset);
    long result = nfs_writepage_sync(*file.dentry, node, page, 0, count);
    return result < 0 ? static_cast<int>(result) : 0;
}

int nfs_wait_inode_writes(inode& node)
{
    return wait_for_requests(node, [](const nfs_wreq&) { return true; });
}

int nfs_wait_page_writes(inode& node, page_frame& page)
{
    return wait_for_requests(node, [&](const nfs_wreq& request) { return request.page == &page; });
}

void nfs_cancel_inode_writes(inode& node)
{
    for (nfs_wreq& request : nfs_info(node).write_requests)
        nfs_cancel_request(request);
}

int nfs_file_flush(open_file& file)
{
    inode& node = file.inode();
    if (int error =
            wait_for_requests(node, [&](const nfs_wreq& request) { return request.file == &file; }))
        return error;
    return std::exchange(file.error, 0);
}

int nfs_file_fsync(open_file& file, dentry&)
{
    return nfs_file_flush(file);
}

void nfs_write_request_dump(const rpc_call_task& task)
{
    auto& request = *static_cast<const nfs_wreq*>(task.callback_data);
    const dentry& entry = *request.file->dentry;
    printk("     NFS: flgs=%08x, pid=%d, pg=%p, off=(%d, %d)\n", request.flags, request.pid,
           static_cast<void*>(request.page), request.offset, request.bytes);
    printk("          name=%.*s/%.*s\n", static_cast<int>(entry.parent->name.length),
           entry.parent->name.text, static_cast<int>(entry.name.length), entry.name.text);
}
