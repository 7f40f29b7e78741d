// Reporting a file's attributes and a link's target. The file system may refresh the inode first.

#include "core/printk.h"
#include "cpu_board/user_access.h"
#include "internal.h"
#include "vfs/path.h"
#include "vfs/syscalls.h"

namespace {

// The layout that is assumed for a file system that does not count its blocks.
namespace typical {
constexpr u32 block_size = 1024;
constexpr u32 sectors_per_block = 2;
constexpr u32 direct_blocks = 7;
constexpr u32 numbers_per_block = 512;
} // namespace typical

int old_stat_warnings = 5;

// Adds to the data blocks the index blocks needed to reach them, then converts to sectors. Seven
// blocks are direct; the others need one index block per 512, and index blocks after the first
// need a second level. A size of 10000 gives 10 data blocks and 1 index block, so 22 sectors;
// 614400 gives 600 + 2 + 1 blocks, so 1206.
u32 estimate_sectors(u32 size)
{
    u32 blocks = divide_up(size, typical::block_size);
    if (blocks > typical::direct_blocks) {
        u32 indirect = divide_up(blocks - typical::direct_blocks, typical::numbers_per_block);
        // `indirect` is at least 1 here, so the subtraction cannot wrap, and exactly 1 yields no
        // second level.
        u32 double_indirect = divide_up(indirect - 1, typical::numbers_per_block);
        blocks += indirect + double_indirect + (double_indirect > 1 ? 1 : 0);
    }
    return blocks * typical::sectors_per_block;
}

// A file system without the operation has nothing to refresh, which counts as success.
int revalidate(dentry& entry)
{
    auto refresh = entry.inode->operation(&inode_operations::revalidate);
    return refresh ? refresh(entry) : 0;
}

template <typename Record>
Record common_fields(const inode& node)
{
    return {
        .device = node.device,
        .inode_number = node.number,
        .mode = node.mode,
        .link_count = node.link_count,
        .uid = node.uid,
        .gid = node.gid,
        .special_device = node.special_device,
        .size = node.size,
        .access_time = node.access_time,
        .modification_time = node.modification_time,
        .change_time = node.change_time,
    };
}

int fill_stat(const inode& node, user_ptr<stat_record> buffer)
{
    auto record = common_fields<stat_record>(node);
    // Both fields hang on the same test, so the sectors are estimated exactly when the inode gives
    // no block size of its own.
    record.block_size = node.block_size ? node.block_size : typical::block_size;
    record.blocks = node.block_size ? node.blocks : estimate_sectors(node.size);
    return user_write_words(record, buffer);
}

int fill_old_stat(const inode& node, user_ptr<old_stat_record> buffer)
{
    // The count is shared by the three old calls and all their callers: five messages in total,
    // not five per program.
    if (old_stat_warnings > 0) {
        --old_stat_warnings;
        printk("VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
    }
    return user_write_value(common_fields<old_stat_record>(node), buffer);
}

// Takes the lookup's result whole, so that failed lookups and failed refreshes are handled in one
// place for all six calls. The refresh must come before the copy, or stale attributes would be
// reported.
template <typename Record>
int report(found_dentry found, user_ptr<Record> buffer)
{
    if (!found)
        return found.error();
    if (int error = revalidate(*found))
        return error;
    if constexpr (std::is_same_v<Record, old_stat_record>)
        return fill_old_stat(*found->inode, buffer);
    else
        return fill_stat(*found->inode, buffer);
}

} // namespace

long sys_stat(user_path path, user_ptr<stat_record> buffer)
{
    return report(namei(path), buffer);
}

long sys_lstat(user_path path, user_ptr<stat_record> buffer)
{
    return report(namei_no_follow(path), buffer);
}

long sys_fstat(unsigned descriptor, user_ptr<stat_record> buffer)
{
    return report(dentry_from_descriptor(descriptor), buffer);
}

long sys_old_stat(user_path path, user_ptr<old_stat_record> buffer)
{
    return report(namei(path), buffer);
}

long sys_old_lstat(user_path path, user_ptr<old_stat_record> buffer)
{
    return report(namei_no_follow(path), buffer);
}

long sys_old_fstat(unsigned descriptor, user_ptr<old_stat_record> buffer)
{
    return report(dentry_from_descriptor(descriptor), buffer);
}

long sys_readlink(user_path path, user_ptr<char> buffer, int size)
{
    if (size <= 0)
        return -EINVAL;

    // The link itself is wanted, so the last step of the path must not be followed.
    found_dentry found = namei_no_follow(path);
    if (!found)
        return found.error();

    auto readlink = found->inode->operation(&inode_operations::readlink);
    if (!readlink)
        return -EINVAL;
    if (int error = revalidate(*found))
        return error;

    // This precedes the read, so the access time is updated even if `readlink` then fails.
    update_atime(*found->inode);
    return readlink(*found, buffer, size);
}
