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

void free_share(nlm_share_entry& share)
{
    share.link.unlink();
    kmalloc_delete(&share);
}

} // namespace

be32 nlmsvc_share_file(nlm_peer_host& host, nlm_file_entry& file, const nlm_args& arguments)
{
    const xdr_netobj& owner = arguments.lock.owner;
    nlm_share_entry* own = nullptr;
    // Every other owner's reservation counts, also those made after this owner's own.
    for (nlm_share_entry& share : file.shares) {
        if (same_owner(share, host, owner)) {
            own = &share;
            continue;
        }
        if ((share.deny & arguments.share_access) || (share.access & arguments.share_mode))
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
        .host = &host,
        .file = &file,
        .owner_length = owner.len,
        .owner = static_cast<u8*>(memory) + sizeof(nlm_share_entry),
        .access = arguments.share_access,
        .deny = arguments.share_mode,
    };
    memcpy(share->owner, owner.data, owner.len);
    file.shares.push_front(*share);
    return nlm_granted;
}

be32 nlmsvc_unshare_file(nlm_peer_host& host, nlm_file_entry& file, const nlm_args& arguments)
{
    for (nlm_share_entry& share : file.shares) {
        if (same_owner(share, host, arguments.lock.owner)) {
            free_share(share);
            break;
        }
    }
    return nlm_granted;
}

void nlmsvc_release_shares(nlm_file_entry& file, const nlm_peer_host* host)
{
    for (nlm_share_entry& share : file.shares.removable())
        if (!host || share.host == host)
            free_share(share);
}
