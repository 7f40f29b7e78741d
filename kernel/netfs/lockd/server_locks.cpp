// Locks that clients take on exported files, held in the VFS's lock table for their host; and the
// blocks of requests that have to wait, kept on one retry list ordered by retry time until the VFS
// reports their conflict gone, then granted and offered to the client by GRANTED_MSG.
//
// A file's locks and blocks change under its semaphore, in the lock daemon. The retry list is also
// changed by the GRANTED_MSG completion in `rpciod` and by the VFS's notification in the task that
// removed a conflict; on one processor neither sleeps while it does so.

#include "abi/errno.h"
#include "core/identity.h"
#include "core/printk.h"
#include "core/timer.h"
#include "debug.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "netfs/lockd/daemon.h"
#include "netfs/rpc/sched.h"
#include "netfs/rpc/svc.h"
#include "server_internal.h"
#include "vfs/locks.h"

namespace {

constexpr u32 GRANT_RESEND_TICKS = 30 * HZ;
constexpr u32 GRANT_RETRY_TICKS = 10 * HZ;
constexpr u32 GRANT_REPEAT_TICKS = 60 * HZ;
constexpr u32 ERROR_RETRY_TICKS = 10 * HZ;
constexpr long NOTHING_DUE = 0x7fffffff;

constinit list<nlm_blocked_lock, &nlm_blocked_lock::retry_link> retry_list;

// Unsigned, so that a block that waits for its notification sorts last.
void queue_block(nlm_blocked_lock& block, u32 when)
{
    block.retry_link.unlink_if_linked();
    block.when = when;
    block.queued = true;
    for (nlm_blocked_lock& later : retry_list) {
        if (later.when > when) {
            block.retry_link.link_before(later.retry_link);
            return;
        }
    }
    retry_list.push_back(block);
}

void unqueue_block(nlm_blocked_lock& block)
{
    block.retry_link.unlink_if_linked();
    block.queued = false;
}

// The VFS's records copy the request's terms; only the block itself waits for a notification.
lock_terms plain_copy(const file_lock& lock, u8 type)
{
    lock_terms copy = lock;
    copy.type = type;
    copy.notify = nullptr;
    return copy;
}

bool same_request(const file_lock& blocked, const file_lock& lock)
{
    return blocked.owner == lock.owner && blocked.pid == lock.pid && blocked.start == lock.start &&
           blocked.end == lock.end && (blocked.type == lock.type || lock.type == F_UNLCK);
}

nlm_blocked_lock* find_block(nlm_file_entry& file, const file_lock& lock)
{
    for (nlm_blocked_lock& block : file.blocks)
        if (!block.done && same_request(block.lock, lock))
            return &block;
    return nullptr;
}

// The call that offers the grant carries the client's own terms of the lock and its cookie.
void fill_grant_call(nlm_blocked_lock& block, nlm_file_entry& file, const nlm_cookie& cookie,
                     const nlm_lock& wire, u8* owner)
{
    nlm_call& call = block.call;
    call.host = block.host.get();
    call.args.cookie = cookie;
    nlm_lock& offered = call.args.lock;
    offered.caller = system_utsname.node_name;
    offered.caller_length = static_cast<u32>(strlen(offered.caller));
    offered.handle = file.handle;
    memcpy(owner, wire.owner.data, wire.owner.len);
    offered.owner = {.len = wire.owner.len, .data = owner};
    offered.svid = wire.svid;
    offered.lock = nlm_range_of(block.lock);
    call.args.exclusive = block.lock.type == F_WRLCK;
}

nlm_blocked_lock* create_block(svc_request& request, nlm_file_entry& file, const file_lock& lock,
                               const nlm_cookie& cookie, const nlm_lock& wire)
{
    auto host = ref<nlm_peer_host>::adopt(
        nlmclnt_lookup_host(request.peer, static_cast<u16>(request.protocol), request.version));
    if (!host)
        return nullptr;
    // The owner's bytes follow the record.
    auto* block = construct_in<nlm_blocked_lock>(
        kmalloc(sizeof(nlm_blocked_lock) + wire.owner.len, ALLOC_KERNEL));
    if (!block)
        return nullptr;
    static_cast<lock_terms&>(block->lock) = lock;
    block->lock.notify = nlmsvc_notify_blocked;
    block->host = std::move(host);
    block->service = request.service;
    block->file = &file;
    fill_grant_call(*block, file, cookie, wire, reinterpret_cast<u8*>(block + 1));
    file.blocks.push_back(*block);
    return block;
}

void free_block(nlm_blocked_lock& block)
{
    block.file_link.unlink();
    kmalloc_delete(&block);
}

// A block whose GRANTED_MSG is still on its way stays, marked done, until the call completes.
void delete_block(nlm_blocked_lock& block, bool unlock)
{
    unqueue_block(block);
    if (unlock && block.granted) {
        file_lock release{plain_copy(block.lock, F_UNLCK)};
        posix_lock_file(*block.file->file, release, false);
    } else {
        posix_unblock_lock(block.lock);
    }
    if (block.granting) {
        queue_block(block, NLM_NEVER);
        block.done = true;
        return;
    }
    free_block(block);
}

nlm_blocked_lock& block_of(nlm_call& call)
{
    return *record_of<nlm_blocked_lock, &nlm_blocked_lock::call>(&call);
}

void grant_callback(rpc_call_task& task)
{
    nlm_blocked_lock& block = block_of(*static_cast<nlm_call*>(task.callback_data));
    if (task.status < 0)
        queue_block(block, jiffies + GRANT_RETRY_TICKS);
    else
        queue_block(block, block.done ? jiffies : jiffies + GRANT_REPEAT_TICKS);
    block.granting = false;
    rpc_release_task(task);
    nlmsvc_wake_daemon();
}

void grant_blocked(nlm_blocked_lock& block)
{
    nlm_file_entry& file = *block.file;
    semaphore_guard locked{file.sem};
    unqueue_block(block);
    if (!block.granted) {
        if (file_lock* conflict = posix_test_lock(*file.file, block.lock)) {
            if (nlm_tracing(nlm_debug_bit::server_lock))
                printk("lockd: lock still blocked\n");
            queue_block(block, NLM_NEVER);
            posix_block_lock(*conflict, block.lock);
            return;
        }
        file_lock applied{plain_copy(block.lock, block.lock.type)};
        if (int error = posix_lock_file(*file.file, applied, false)) {
            printk("<4>lockd: unexpected error %d in %s!\n", error, "nlmsvc_grant_blocked");
            queue_block(block, jiffies + ERROR_RETRY_TICKS);
            return;
        }
    } else {
        nlm_rebind_host(*block.host);
    }
    // Offered again until the client takes it with LOCK or gives it up with CANCEL.
    block.granted = true;
    block.granting = true;
    queue_block(block, jiffies + GRANT_RESEND_TICKS);
    if (nlm_call_async(block.call, nlm_procedure::granted_msg, grant_callback) < 0)
        block.granting = false;
}

} // namespace

be32 nlmsvc_lock(svc_request& request, nlm_file_entry& file, file_lock& lock, bool wait,
                 const nlm_cookie& cookie, const nlm_lock& wire)
{
    semaphore_guard locked{file.sem};
    lock.flags |= lock_flag::manager;
    nlm_blocked_lock* block = find_block(file, lock);
    for (;;) {
        file_lock* conflict = posix_test_lock(*file.file, lock);
        if (!conflict) {
            file_lock applied{plain_copy(lock, lock.type)};
            int error = posix_lock_file(*file.file, applied, false);
            if (block)
                delete_block(*block, false);
            if (!error)
                return nlm_granted;
            if (error == -EDEADLK || error == -EAGAIN)
                return nlm_lck_denied;
            return nlm_lck_denied_nolocks;
        }
        if (!wait)
            return nlm_lck_denied;
        if (block) {
            queue_block(*block, NLM_NEVER);
            posix_block_lock(*conflict, block->lock);
            return nlm_lck_blocked;
        }
        block = create_block(request, file, lock, cookie, wire);
        if (!block)
            return nlm_lck_denied_nolocks;
    }
}

be32 nlmsvc_testlock(nlm_file_entry& file, const file_lock& lock, nlm_lock& conflict)
{
    const file_lock* holder = posix_test_lock(*file.file, lock);
    if (!holder)
        return nlm_granted;
    static char caller[] = "somehost";
    conflict.caller = caller;
    conflict.caller_length = sizeof caller - 1;
    conflict.owner = {};
    conflict.svid = holder->pid;
    conflict.lock = nlm_range_of(*holder);
    return nlm_lck_denied;
}

be32 nlmsvc_cancel(nlm_file_entry& file, const file_lock& lock)
{
    semaphore_guard locked{file.sem};
    if (nlm_blocked_lock* block = find_block(file, lock))
        delete_block(*block, true);
    return nlm_granted;
}

be32 nlmsvc_unlock(nlm_file_entry& file, const file_lock& lock)
{
    nlmsvc_cancel(file, lock);
    semaphore_guard locked{file.sem};
    file_lock release{plain_copy(lock, F_UNLCK)};
    release.flags |= lock_flag::manager;
    if (posix_lock_file(*file.file, release, false) != 0)
        return nlm_lck_denied_nolocks;
    return nlm_granted;
}

long nlmsvc_retry_blocked()
{
    while (nlm_blocked_lock* block = retry_list.front()) {
        if (block->when == NLM_NEVER || block->when > jiffies)
            break;
        if (block->done)
            delete_block(*block, false);
        else
            grant_blocked(*block);
    }
    nlm_blocked_lock* next = retry_list.front();
    if (!next || next->when == NLM_NEVER)
        return NOTHING_DUE;
    return static_cast<long>(next->when - jiffies);
}

void nlmsvc_notify_blocked(file_lock& lock)
{
    // Off the blocker's list first: the task that removes the blocker waits until it is.
    posix_unblock_lock(lock);
    for (nlm_blocked_lock& block : retry_list) {
        if (&block.lock != &lock)
            continue;
        queue_block(block, jiffies);
        nlmsvc_wake_daemon();
        return;
    }
    printk("<4>lockd: notification for unknown block!\n");
}

void nlmsvc_release_blocks(nlm_file_entry& file, const nlm_peer_host* host)
{
    for (nlm_blocked_lock& block : file.blocks.removable()) {
        if (block.done)
            continue;
        if (host && block.host->address.address != host->address.address)
            continue;
        delete_block(block, true);
    }
}
