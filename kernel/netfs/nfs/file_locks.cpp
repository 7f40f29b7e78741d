// POSIX locks on NFS files: the server's lock manager holds them, and the lock client carries
// each request there, unless the mount keeps its locks to this machine.
//
// Runs in the locking task, which may sleep.

#include "abi/errno.h"
#include "netfs/lockd/lockd.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/xprt.h"
#include "nfs_internal.h"
#include "vfs/locks.h"

const nfs_fh& nfs_file_handle(const dentry& entry)
{
    return *nfs_dentry_fh(entry);
}

const inet_socket_address& nfs_server_address(const superblock& super)
{
    return super.fs_part.as<nfs_mount_info>().client->transport->address;
}

int nfs_lock(open_file& file, unsigned command, file_lock& lock)
{
    inode* node = file.dentry ? file.dentry->inode.get() : nullptr;
    if (!node)
        return -EINVAL;
    if (node->has_mandatory_lock_mode())
        return -ENOLCK;

    if (nfs_server(*node).flags & nfs_mount_flag::nonlm) {
        // The local table holds the lock; a test must still see what stands in its way there,
        // and not the request itself.
        if (command == F_GETLK) {
            if (const file_lock* conflict = posix_test_lock(file, lock))
                static_cast<lock_terms&>(lock) = *conflict;
            else
                lock.type = F_UNLCK;
        }
        return 0;
    }
    if (!(lock.flags & lock_flag::posix) || (lock.flags & lock_flag::non_posix))
        return -ENOLCK;
    // What was written before the lock changes hands must be at the server first.
    if (int error = nfs_wait_inode_writes(*node))
        return error;

    int status = nlmclnt_proc(*node, static_cast<int>(command), lock);
    if (status < 0)
        return status;
    // Another client may have written while we waited: look at the attributes again.
    nfs_inode_info& info = nfs_info(*node);
    info.read_cache_time = jiffies - NFS_LONG_AGO;
    info.cached_mtime = 0;
    return status;
}
