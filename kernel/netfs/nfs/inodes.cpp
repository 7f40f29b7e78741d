// From a file handle and its attributes to an inode: the inode cache by file id, which a server's
// reuse of an id for another file must not fool, and the inode's life on the client.
//
// Runs in tasks and may sleep.

#include "core/printk.h"
#include "core/scheduler.h"
#include "core/timer.h"
#include "lib/string.h"
#include "netfs/nfs/nfs_proc.h"
#include "nfs_internal.h"
#include "vfs/devices.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr std::string_view SNAPSHOT_NAME = ".snapshot";
// The wait for cancelled writes in nfs_inode_delete sleeps this long at a time, so the limit below
// allows about 500 / 10 = 50 rounds.
constexpr u32 DELETE_POLL_TICKS = 10;
constexpr u32 DELETE_PATIENCE_TICKS = 500;

void nfs_inode_fill(inode& node, const nfs_attr_block& attributes)
{
    // A mode of 0 is what nfs_inode_init leaves behind, so the type, the operations and the first
    // size are set once per inode. An inode that was already cached skips to the refresh.
    if (!node.mode) {
        node.mode = static_cast<mode_t>(attributes.mode);
        // Devices, pipes and sockets match none of the branches below, so whatever
        // init_special_inode sets up for them stays.
        if (!node.is_regular() && !node.is_directory() && !node.is_symlink())
            init_special_inode(node, node.mode, static_cast<dev_t>(attributes.rdev));
        node.size = static_cast<s32>(attributes.size);
        node.modification_time = static_cast<s32>(attributes.mtime.seconds);
        nfs_info(node).cached_mtime = attributes.mtime.seconds;
        if (node.is_directory())
            node.operations = &nfs_dir_inode_ops;
        else if (node.is_regular())
            node.operations = &nfs_file_inode_ops;
        else if (node.is_symlink())
            node.operations = &nfs_symlink_inode_ops;
    }
    nfs_refresh_inode(node, attributes);
}

// Unhashes the inode's unused aliases. Returns how many are still in use and hashed.
u32 nfs_free_dentries(inode& node)
{
    u32 in_use = 0;
    for (dentry& alias : node.aliases) {
        // An alias in use but no longer hashed is neither dropped nor counted: with one unused,
        // one hashed and used, and one unhashed and used, the result is 1.
        if (alias.d_count == 0)
            d_drop(alias);
        else if (alias.is_hashed())
            ++in_use;
    }
    return in_use;
}

ref<inode> snapshot_inode(superblock& super, const nfs_attr_block& attributes)
{
    // Taken without iget, so the inode is never found by its file id, and two calls for one id
    // give two inodes.
    ref<inode> node = get_empty_inode();
    if (!node)
        return node;
    // The superblock must be set before nfs_inode_init, which reads the mount's part and the block
    // size through it.
    node->superblock = &super;
    node->device = super.device;
    node->number = attributes.fileid;
    nfs_inode_init(*node);
    nfs_inode_fill(*node, attributes);
    // Set only after nfs_inode_init, which constructs the whole part anew and would wipe the flag.
    nfs_info(*node).flags |= NFS_INODE_SNAPSHOT;
    return node;
}

} // namespace

void nfs_inode_init(inode& node)
{
    nfs_mount_info& mount = nfs_server(node);
    node.mode = 0;
    node.special_device = NO_DEVICE;
    node.operations = nullptr;
    node.block_size = node.superblock->block_size;
    nfs_inode_info& info = *new (&nfs_info(node)) nfs_inode_info{};
    // The subtraction may wrap, which is harmless: at 500 ticks the stamp is 4293967796, and the
    // unsigned difference from now is still 1000000.
    info.read_cache_time = jiffies - NFS_LONG_AGO;
    info.attribute_timeout = mount.acregmin;
}

ref<inode> __nfs_fhget(superblock& super, const nfs_attr_block& attributes)
{
    u32 aliases_in_use = 0;
    for (;;) {
        ref<inode> node = iget(super, attributes.fileid);
        if (!node) {
            printk("__nfs_fhget: iget failed\n");
            return node;
        }
        if (node->number != attributes.fileid) {
            printk("__nfs_fhget: unexpected inode from iget\n");
            return node;
        }

        // A server that answers with no links must not keep this waiting for aliases to go.
        u32 limit = attributes.type == nfs_type::directory ? 1 : std::max(attributes.nlink, u32{1});
        // A different file type proves that the id was reused. The second test cannot hold on the
        // first pass, when aliases_in_use is 0.
        bool stale =
            (node->mode && node->type() != (static_cast<mode_t>(attributes.mode) & S_IFMT)) ||
            (node->use_count && node->use_count == aliases_in_use);
        if (!stale && node->use_count <= limit + aliases_in_use) {
            nfs_inode_fill(*node, attributes);
            return node;
        }

        aliases_in_use = nfs_free_dentries(*node);
        // With nlink 1, a use count of 2 and one hashed alias in use, 2 is within 1 + 1, so the
        // inode is kept, and the next pass accepts it if the counts have not moved.
        if (stale || node->use_count > limit + aliases_in_use) {
            printk("__nfs_fhget: inode %ld still busy, i_count=%d\n",
                   static_cast<long>(node->number), node->use_count);
            if (!node->aliases.empty()) {
                dentry& alias = *node->aliases.front();
                printk("__nfs_fhget: killing %.*s/%.*s filehandle\n",
                       static_cast<int>(alias.parent->name.length), alias.parent->name.text,
                       static_cast<int>(alias.name.length), alias.name.text);
                if (nfs_fh* fh = nfs_dentry_fh(alias))
                    memset(fh->data, 0, sizeof fh->data);
            }
            // Once unhashed, this inode cannot be returned by the next iget, while its present
            // holders keep their references. The alias count belonged to it, so it starts again
            // from 0.
            remove_inode_hash(*node);
            nfs_inode_make_stale(*node);
            aliases_in_use = 0;
        }
    }
}

ref<inode> nfs_fhget(dentry& entry, const nfs_fh& fh, const nfs_attr_block& attributes)
{
    if (nfs_fh* own = nfs_dentry_fh(entry))
        *own = fh;
    superblock& super = *entry.superblock;
    inode* parent = entry.parent->inode.get();
    // The flag passes from parent to child, so everything looked up below a ".snapshot" directory
    // gets an unhashed inode too.
    if ((parent && (nfs_info(*parent).flags & NFS_INODE_SNAPSHOT)) ||
        entry.name.view() == SNAPSHOT_NAME)
        return snapshot_inode(super, attributes);
    return __nfs_fhget(super, attributes);
}

void nfs_inode_put(inode& node)
{
    // The last reference deletes it rather than leave it cached.
    if (node.use_count == 1)
        node.link_count = 0;
}

void nfs_inode_delete(inode& node)
{
    if (node.is_directory())
        nfs_free_cookies(node);
    else if (!nfs_info(node).write_requests.empty()) {
        nfs_cancel_inode_writes(node);
        u32 start = jiffies;
        // The unsigned difference stays right when jiffies wraps. A signal may cut a sleep short
        // but does not end the loop, which tests only the list and the clock.
        while (!nfs_info(node).write_requests.empty() && jiffies - start < DELETE_PATIENCE_TICKS) {
            set_current_state(task_state::interruptible);
            schedule_timeout(DELETE_POLL_TICKS);
        }
        if (!nfs_info(node).write_requests.empty())
            printk("NFS: Arghhh, stuck RPC requests!\n");
    }
    clear_inode(node);
}
