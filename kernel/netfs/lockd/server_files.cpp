// The server's table of exported files that carry locks, blocks or shares: 32 buckets hashed by
// the file handle, each file opened through the exported-file service; and the walk over all of
// them that marks the hosts still holding something, or frees what a host holds.
//
// The table changes under `table_sem`, a file's locks and blocks under its own semaphore. All of
// it runs in the lock daemon, or in the task that collects hosts, and may sleep.

#include "netfs/lockd/server.h"

#include "abi/errno.h"
#include "core/printk.h"
#include "debug.h"
#include "lib/byte_order.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "netfs/rpc/svc.h"
#include "server_internal.h"
#include "vfs/locks.h"

#include <algorithm>

nlmsvc_binding* nlmsvc_ops;

namespace {

constexpr u32 FILE_BUCKETS = 32;
// Where the exporting service keeps the device and the inode number in its handles.
constexpr u32 HANDLE_INODE_OFFSET = 4;
constexpr u32 HANDLE_DEVICE_OFFSET = 12;

using file_chain = chain<nlm_file_entry, &nlm_file_entry::link>;

constinit file_chain buckets[FILE_BUCKETS];
constinit counting_sem table_sem;

// The same on lookup and on release, so that a file is always found where it was put.
file_chain& bucket_of(const nlm_file_handle& handle)
{
    u32 device = load_unaligned<u16>(handle.data + HANDLE_DEVICE_OFFSET);
    u32 number = load_unaligned<u32>(handle.data + HANDLE_INODE_OFFSET);
    u32 hash = device | number;
    return buckets[(hash + (hash >> 5) + (hash >> 10)) % FILE_BUCKETS];
}

bool has_manager_locks(const nlm_file_entry& file)
{
    for (const file_lock& lock : file.file->inode().locks)
        if ((lock.flags & lock_flag::manager) && lock.file == file.file)
            return true;
    return false;
}

// A file stays open while the service that opened it is there to close it.
bool is_unused(const nlm_file_entry& file)
{
    return nlmsvc_ops && !file.count && file.blocks.empty() && file.shares.empty() &&
           !has_manager_locks(file);
}

// Under `table_sem`.
void close_file(nlm_file_entry& file)
{
    if (nlm_tracing(nlm_debug_bit::server_files))
        printk("lockd: closing file\n");
    file.link.unlink();
    nlmsvc_ops->close(*file.file);
    kmalloc_delete(&file);
}

const nlm_peer_host* owner_of(const file_lock& lock)
{
    return reinterpret_cast<const nlm_peer_host*>(lock.owner);
}

void mark(const nlm_peer_host* host)
{
    if (host)
        const_cast<nlm_peer_host*>(host)->flags |= nlm_host_flag::in_use;
}

void mark_file(nlm_file_entry& file)
{
    for (nlm_blocked_lock& block : file.blocks)
        mark(block.host.get());
    for (nlm_share_entry& share : file.shares)
        mark(share.host);
    u32 locks = 0;
    for (file_lock& lock : file.file->inode().locks) {
        if (!(lock.flags & lock_flag::manager) || lock.file != file.file)
            continue;
        mark(owner_of(lock));
        ++locks;
    }
    file.locks = locks;
}

// Releases what `host` (every host when null) has on the file. False when the VFS refused.
bool release_file(nlm_file_entry& file, const nlm_peer_host* host)
{
    semaphore_guard locked{file.sem};
    nlmsvc_release_blocks(file, host);
    nlmsvc_release_shares(file, host);

    inode& node = file.file->inode();
    for (file_lock* lock = node.locks.front(); lock;) {
        file_lock& held = *std::exchange(lock, node.locks.after(*lock));
        if (!(held.flags & lock_flag::manager) || held.file != file.file)
            continue;
        if (host && owner_of(held) != host)
            continue;
        file_lock unlock{static_cast<lock_terms&>(held)};
        unlock.type = F_UNLCK;
        unlock.start = 0;
        unlock.end = LOCK_TO_END;
        unlock.notify = nullptr;
        if (posix_lock_file(*file.file, unlock, false) != 0) {
            printk("lockd: unlock failure in %s:%d\n", __FILE__, __LINE__);
            return false;
        }
        // Other records of that owner went too.
        lock = node.locks.front();
    }
    return true;
}

enum class inspection : u8 { mark, release };

// False when a release stopped at a lock the VFS would not remove.
bool inspect_files(const nlm_peer_host* host, inspection action)
{
    semaphore_guard guard{table_sem};
    for (file_chain& bucket : buckets) {
        for (nlm_file_entry& file : bucket.removable()) {
            ++file.count; // stays while its semaphore is waited for
            bool released =
                action == inspection::mark ? (mark_file(file), true) : release_file(file, host);
            --file.count;
            if (!released)
                return false;
            if (is_unused(file))
                close_file(file);
        }
    }
    return true;
}

} // namespace

nlm_peer_host* nlmsvc_lookup_host(svc_request& request)
{
    return nlm_lookup_host(request.client, &request.peer, 0, 0);
}

be32 nlm_file_lookup(svc_request& request, nlm_file_entry*& found, const nlm_file_handle& handle)
{
    semaphore_guard guard{table_sem};
    file_chain& bucket = bucket_of(handle);
    for (nlm_file_entry& file : bucket) {
        if (memcmp(file.handle.data, handle.data, sizeof handle.data) == 0) {
            ++file.count;
            found = &file;
            return nlm_granted;
        }
    }

    auto* file = kmalloc_new<nlm_file_entry>(ALLOC_KERNEL);
    if (!file)
        return nlm_lck_denied_nolocks;
    file->handle = handle;
    if (u32 status = nlmsvc_ops->open(request, handle, file->file)) {
        if (nlm_tracing(nlm_debug_bit::server_files))
            printk("lockd: open failed (nfserr %ld)\n", static_cast<long>(status));
        kmalloc_delete(file);
        return nlm_lck_denied;
    }
    bucket.push_front(*file);
    ++file->count;
    found = file;
    return nlm_granted;
}

void nlm_release_file(nlm_file_entry& file)
{
    semaphore_guard guard{table_sem};
    bool known = false;
    for (nlm_file_entry& each : bucket_of(file.handle))
        known |= &each == &file;
    if (!known) {
        printk("<4>lockd: attempt to release unknown file!\n");
        return;
    }
    if (file.count)
        --file.count;
    if (is_unused(file))
        close_file(file);
}

void nlmsvc_mark_resources()
{
    inspect_files(nullptr, inspection::mark);
}

void nlmsvc_free_host_resources(nlm_peer_host& host)
{
    if (!inspect_files(&host, inspection::release))
        printk("<4>lockd: couldn't remove all locks held by %s\n", host.name);
}

void nlmsvc_invalidate_client(void* client)
{
    auto host = ref<nlm_peer_host>::adopt(nlm_lookup_host(client, nullptr, 0, 0));
    if (!host)
        return;
    nlmsvc_free_host_resources(*host);
    host->expires = 0;
}
