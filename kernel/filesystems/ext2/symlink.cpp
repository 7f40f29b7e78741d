// Symbolic links. A short one has no blocks and keeps its text in its slots; a long one has it in
// its first block. Either way a zero byte follows the text.

#include "cpu_board/user_access.h"
#include "inode.h"
#include "lib/string.h"
#include "vfs/path.h"

namespace {

// The place of a link's text. It is empty for a hole.
struct link_room {
    std::span<char> bytes;
    ref<buffer_head> block;

    // Without a terminator, all of it.
    size_t text_length() const { return strnlen(bytes.data(), bytes.size()); }
};

constexpr size_t SHORT_ROOM = sizeof(ext2_inode_part::slots);

int find_room(inode& link, bool in_block, bool create, link_room& room)
{
    if (!in_block) {
        room.bytes = {reinterpret_cast<char*>(ext2_part(link).slots), SHORT_ROOM};
        return 0;
    }
    error_or<ref<buffer_head>> block = ext2_read_block(link, 0, create);
    if (block && block.value()) {
        room.bytes = {block->as<char>(), block->size};
        room.block = block.take();
        return 0;
    }
    return block.error();
}

int find_text(inode& link, link_room& room)
{
    return find_room(link, link.blocks > 0, false, room);
}

int ext2_readlink(dentry& name, user_ptr<char> buffer, size_t size)
{
    inode& link = *name.inode;
    link_room room;
    if (int error = find_text(link, room))
        return error;
    size_t length = std::min({room.text_length(), size, size_t{link.superblock->block_size - 1}});
    return user_copy_out(buffer, room.bytes.data(), length) ? -EFAULT : static_cast<int>(length);
}

error_or<ref<dentry>> ext2_follow_link(dentry& name, ref<dentry> base, unsigned lookup_flags)
{
    inode& link = *name.inode;
    link_room room;
    if (find_text(link, room) != 0 || room.text_length() == room.bytes.size())
        return -EIO;
    update_atime(link);
    return lookup_dentry(room.bytes.data(), std::move(base), lookup_flags);
}

} // namespace

int ext2_write_link(inode& link, const char* target)
{
    size_t length = strnlen(target, link.superblock->block_size - 1);
    link_room room;
    if (int error = find_room(link, length >= SHORT_ROOM, true, room))
        return error;

    // Both kinds of room start out as zeros.
    memcpy(room.bytes.data(), target, length);
    link.size = length;
    if (room.block)
        ext2_commit_block(link, *room.block);
    return 0;
}

constinit const inode_operations ext2_symlink_inode_operations = {
    .readlink = ext2_readlink,
    .follow_link = ext2_follow_link,
};
