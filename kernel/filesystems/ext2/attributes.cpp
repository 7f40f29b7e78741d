// The requests for an inode's flags and its generation.

#include "core/identity.h"
#include "cpu_board/user_access.h"
#include "inode.h"
#include "vfs/path.h"

namespace {

// Serves an ioctl on an inode: the two getters copy a word straight out to the caller, while the
// setters test permission and a read-only mount before they touch the inode in memory. Both
// setters end here, so that a change is stamped with its time and the inode is marked dirty.
void attributes_changed(inode& node)
{
    node.change_time = current_second();
    mark_inode_dirty(node);
}

int set_flags(inode& node, user_ptr<const u32> source)
{
    u32 wanted;
    if (int error = user_read_value(wanted, source))
        return error;
    u32& flags = ext2_part(node).flags;
    // Only settable bits that differ count: flags 0110, wanted 0011 and settable 0011 give changes
    // 0001, and the flags become 0111. Resending an append-only or immutable bit unchanged thus
    // needs no capability.
    u32 changes = (flags ^ wanted) & ext2_flag::settable;
    bool guarded = changes & (ext2_flag::append_only | ext2_flag::immutable);
    if (!(guarded ? capable(capability::immutable) : acts_as_owner(node)))
        return -EPERM;
    if (node.is_read_only())
        return -EROFS;

    flags ^= changes;
    ext2_apply_flags(node);
    attributes_changed(node);
    return 0;
}

int set_generation(inode& node, user_ptr<const u32> source)
{
    if (!acts_as_owner(node))
        return -EPERM;
    if (node.is_read_only())
        return -EROFS;
    u32 generation;
    if (int error = user_read_value(generation, source))
        return error;

    node.generation = generation;
    attributes_changed(node);
    return 0;
}

} // namespace

int ext2_ioctl(inode& node, open_file&, unsigned request, unsigned long argument)
{
    user_ptr<u32> word{argument};
    switch (request) {
    case EXT2_GET_FLAGS:
        return user_write_value(ext2_part(node).flags, word);
    case EXT2_SET_FLAGS:
        return set_flags(node, word);
    case EXT2_GET_GENERATION:
        return user_write_value(node.generation, word);
    case EXT2_SET_GENERATION:
        return set_generation(node, word);
    default:
        return -ENOTTY;
    }
}
