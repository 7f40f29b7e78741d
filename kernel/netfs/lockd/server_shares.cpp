// DOS share reservations on exported files: each owner at each host opens a file for some access
// and denies some access to the others.
//
// Runs in the lock daemon, under the file's semaphore for the walks.

#include "abi/errno.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "server_internal.h"

#include <new>

namespace {

bool same_owner(const nlm_share_entry& share, const nlm_peer_host& host, const xdr_netobj& owner)
{
    return share.host == &host && share.owner_length == owner.len &&
           memcmp(share.owner, owner.data, owner.len) == 0;
}

void free_share(nlm_share_entry* share)
{
    share->~nlm_share_entry();
    kfree(share);
}

} // namespace

be32 nlmsvc_share_file(nlm_peer_host& host, nlm_file_entry& file, const nlm_args& arguments)
{
    const xdr_netobj& owner = arguments.lock.owner;
    nlm_share_entry* own = nullptr;
    // Every other owner's reservation counts, also those made after this owner's own.
    for (nlm_share_entry* share = file.shares; share; share = share->next) {
        if (same_owner(*share, host, owner)) {
            own = share;
            continue;
        }
        if ((share->deny & arguments.share_access) || (share->access & arguments.share_mode))
            return nlm_lck_denied;
    }
    if (own) {
        own->access = arguments.share_access;
        own->deny = arguments.share_mode;
        return nlm_granted;
    }

    void* memory = kmalloc(sizeof(nlm_share_entry) + owner.len, ALLOC_KERNEL);
    if (!memory)
        return nlm_lck_denied_nolocks;
    auto* share = new (memory) nlm_share_entry{
        .next = file.shares,
        .host = &host,
        .file = &file,
        .owner_length = owner.len,
        .owner = static_cast<u8*>(memory) + sizeof(nlm_share_entry),
        .access = arguments.share_access,
        .deny = arguments.share_mode,
    };
    memcpy(share->owner, owner.data, owner.len);
    file.shares = share;
    return nlm_granted;
}

be32 nlmsvc_unshare_file(nlm_peer_host& host, nlm_file_entry& file, const nlm_args& arguments)
{
    for (nlm_share_entry** slot = &file.shares; *slot; slot = &(*slot)->next) {
        if (!same_owner(**slot, host, arguments.lock.owner))
            continue;
        nlm_share_entry* gone = *slot;
        *slot = gone->next;
        free_share(gone);
        break;
    }
    return nlm_granted;
}

void nlmsvc_release_shares(nlm_file_entry& file, const nlm_peer_host* host)
{
    for (nlm_share_entry** slot = &file.shares; *slot;) {
        nlm_share_entry* share = *slot;
        if (host && share->host != host) {
            slot = &share->next;
            continue;
        }
        *slot = share->next;
        free_share(share);
    }
}
