// Where the lock client meets NFS files: the host entry of a file's server, the handle of the
// file, and which granted locks each server holds for us.
//
// Runs in tasks. The file lock table is stable between two sleeps.

#include "abi/errno.h"
#include "abi/inet.h"
#include "cpu_board/interrupts.h"
#include "netfs/lockd/lockd.h"
#include "netfs/nfs/nfs.h"
#include "netfs/rpc/clnt.h"
#include "vfs/locks.h"

#include <algorithm>

namespace {

// The flags of the mount's own client that a lock request follows.
constexpr u32 MOUNT_CLIENT_FLAGS =
    rpc_client_flag::soft | rpc_client_flag::interruptible | rpc_client_flag::chatty;

const superblock* nfs_superblock_of(const file_lock& lock)
{
    if (!lock.file || !lock.file->dentry || !lock.file->dentry->inode)
        return nullptr;
    const superblock* super = lock.file->dentry->inode->superblock;
    if (!super || super->magic != NFS_SUPER_MAGIC)
        return nullptr;
    return super;
}

} // namespace

nlm_file_handle nlmclnt_file_handle(const file_lock& lock)
{
    nlm_file_handle handle;
    std::ranges::copy(nfs_file_handle(*lock.file->dentry).data, handle.data);
    return handle;
}

bool nlmclnt_lock_at(const file_lock& lock, const nlm_peer_host& host)
{
    const superblock* super = nfs_superblock_of(lock);
    return super && !host.server_client &&
           nfs_server_address(*super).address == host.address.address;
}

bool nlmclnt_holds_locks(const nlm_peer_host& host)
{
    for (const file_lock& lock : file_lock_table)
        if ((lock.manager_data[nlm_lock_data::flags] & nlm_lock_data::granted) &&
            nlmclnt_lock_at(lock, host))
            return true;
    return false;
}

int nlmclnt_proc(inode& node, int command, file_lock& lock)
{
    const superblock& super = *node.superblock;
    auto host = ref<nlm_peer_host>::adopt(
        nlmclnt_lookup_host(nfs_server_address(super), IPPROTO_UDP, NLM_VERSION1));
    if (!host)
        return -ENOLCK;
    if (!host->client) {
        rpc_client_handle* client = nlm_bind_host(*host);
        if (!client)
            return -ENOLCK;
        const nfs_mount_info& mount = super.fs_part.as<nfs_mount_info>();
        interrupt_guard masked;
        client->flags =
            (client->flags & ~MOUNT_CLIENT_FLAGS) | (mount.client->flags & MOUNT_CLIENT_FLAGS);
    }
    return nlmclnt_request(*host, nlmclnt_file_handle(lock), command, lock);
}
