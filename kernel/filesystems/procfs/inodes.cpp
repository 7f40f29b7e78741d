// Mounting /proc, and its inodes.
//
// Neither dentries nor inodes outlive their last use, so every lookup sees the system as it is.

#include "private.h"

#include "core/printk.h"
#include "cpu_board/user_access.h"
#include "lib/compiler.h"
#include "lib/string.h"
#include "vfs/mount.h"

namespace {

// Mounts /proc and turns entries of its tree into inodes. A mount runs proc_read_super, which sets
// up the superblock, gets the root inode and then applies the options. Inodes are made in two
// steps: iget has procfs_read_inode set blank defaults, and bind_inode attaches the entry and
// copies its attributes over them. The last use of an inode clears its link count, so that it is
// deleted and detached from its entry instead of cached.
constexpr u32 PROC_MAGIC = 0x9fa0;
constexpr u8 BLOCK_SIZE_BITS = 10;
constexpr u32 BLOCK_SIZE = 1U << BLOCK_SIZE_BITS;

void procfs_read_inode(inode& node)
{
    set_all_times(node);
    node.blocks = 0;
    node.block_size = BLOCK_SIZE;
    // Numbers 8192 to 12287 keep the operations, mode and owner that their registrar gave them.
    if (proc_number::is_reserved(node.number))
        return;

    // copy_attributes skips fields that are zero in the entry, so these values are what such
    // fields end up with.
    node.operations = nullptr;
    node.mode = 0;
    node.uid = node.gid = 0;
    node.link_count = 1;
    node.size = 0;
}

void procfs_put_inode(inode& node)
{
    // A count of 1 is the last use, and an inode without links is deleted rather than kept.
    if (node.use_count == 1)
        node.link_count = 0;
}

int procfs_statfs(superblock&, user_ptr<fs_statistics> buffer, size_t size)
{
    const fs_statistics figures{
        .type = PROC_MAGIC, .block_size = BLOCK_SIZE, .name_length = PROC_LONGEST_NAME};
    // A caller with a smaller structure gets only the front part that fits.
    return user_copy_out(buffer, &figures, std::min(size, sizeof figures)) ? -EFAULT : 0;
}

constexpr superblock_operations procfs_super_ops = {
    .read_inode = procfs_read_inode,
    .write_inode = [](inode&) {},
    .put_inode = procfs_put_inode,
    .delete_inode = detach_inode,
    .statfs = procfs_statfs,
};

// Stops at the first option that it does not understand.
void apply_options(inode& root, char* options)
{
    root.uid = current->uid;
    root.gid = current->gid;
    // strtok cuts up `options` in place. With "uid=5,foo,gid=6" the uid becomes 5, and "foo" ends
    // the parsing before the gid is seen.
    for (char* option = options ? strtok(options, ",") : nullptr; option;
         option = strtok(nullptr, ",")) {
        std::string_view text = option;
        // Both prefixes have four characters, so one length serves for either. A prefix with no
        // value after it also ends the parsing.
        constexpr size_t name_size = sizeof "uid=" - 1;
        if ((!text.starts_with("uid=") && !text.starts_with("gid=")) || text.size() == name_size)
            return;
        (text.starts_with("uid=") ? root.uid : root.gid) =
            simple_strtoul(option + name_size, nullptr, 0);
    }
}

superblock* proc_read_super(superblock& super, char* options, bool)
{
    superblock_guard locked{super};
    super.block_size = BLOCK_SIZE;
    super.block_size_bits = BLOCK_SIZE_BITS;
    super.magic = PROC_MAGIC;
    // Has to precede the root inode, because iget calls read_inode through these operations.
    super.operations = &procfs_super_ops;
    super.root = d_alloc_root(proc_get_inode(super, proc_number::root, &proc_root));
    if (!super.root) {
        printk("proc_read_super: get root inode failed\n");
        super.device = NO_DEVICE;
        return nullptr;
    }
    // Must follow the binding of the root, which would otherwise overwrite the owner with that of
    // proc_root.
    apply_options(*super.root->inode, options);
    return &super;
}

constinit fs_type procfs_type = {.name = "proc", .superblock_reader = proc_read_super};

void copy_attributes(inode& node, const proc_node& entry)
{
    // The owner is copied only together with a mode; an entry without a mode leaves all three
    // alone.
    if (entry.mode) {
        node.mode = entry.mode;
        node.uid = entry.uid;
        node.gid = entry.gid;
    }
    if (entry.size)
        node.size = static_cast<s32>(entry.size);
    if (entry.inode_ops)
        node.operations = entry.inode_ops;
    if (entry.link_count)
        node.link_count = entry.link_count;
    // Each process directory counts as a link to the root through its "..".
    if (&entry == &proc_root)
        node.link_count += nr_tasks;
}

} // namespace

constinit const dentry_cache_operations procfs_dentry_ops = {.on_delete = d_drop};

ref<inode> proc_get_inode(superblock& super, u32 number, proc_node* entry)
{
    ref<inode> node = iget(super, number);
    if (node && node->superblock != &super)
        printk("proc_get_inode: inode fubar\n");
    if (node && entry)
        bind_inode(*node, *entry);
    return node;
}

void bind_inode(inode& node, proc_node& entry)
{
    // An inode that already has its entry keeps its present attributes, including an owner set by
    // mount options.
    if (!attach_inode(entry, node))
        return;
    copy_attributes(node, entry);
    // Runs last so that it can replace the copied owner, as procfs_pid_fill_inode does.
    if (entry.inode_filler)
        entry.inode_filler(node, true);
}

BOOT_CODE bool register_proc_fs()
{
    return register_filesystem(&procfs_type) == 0;
}
