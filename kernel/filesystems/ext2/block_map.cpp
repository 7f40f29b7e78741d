// From a block of a file to a block of the disk, allocating on the way down if asked to.
//
// Other tasks run while this sleeps, so a slot is looked at again after every sleep. The indirect
// block that holds it cannot go away meanwhile: a truncation waits for its last user.

#include "core/signal.h"
#include "inode.h"
#include "lib/string.h"

namespace {

// Where a file block hangs: below which of the inode's slots, how deep, and at which index among
// that tree's data blocks.
struct tree_place {
    u32 slot;
    u32 depth;
    u32 index;
};

// False when no file has such a block.
bool find_place(u32 file_block, u32 address_shift, tree_place& place)
{
    if (file_block < EXT2_DIRECT_SLOTS) {
        place = {.slot = file_block, .depth = 0, .index = 0};
        return true;
    }
    u32 index = file_block - EXT2_DIRECT_SLOTS;
    for (u32 depth = 1; depth <= EXT2_MAX_DEPTH; ++depth) {
        u32 capacity = 1U << address_shift * depth;
        if (index < capacity) {
            place = {.slot = ext2_tree_slot(depth), .depth = depth, .index = index};
            return true;
        }
        index -= capacity;
    }
    return false;
}

// The buffer of a block that was just allocated, with whatever it held wiped out.
ref<buffer_head> blank_buffer(const superblock& super, u32 block)
{
    ref<buffer_head> buffer = getblk(super.device, block, super.block_size);
    wait_on_buffer(*buffer);
    memset(buffer->data, 0, buffer->size);
    ext2_mark_dirty(*buffer);
    return buffer;
}

// One descent, from a slot of the inode through the indirect blocks to the slot of the data.
class block_walk {
public:
    block_walk(inode& owner, u32 file_block, bool create)
        : owner_(owner), super_(*owner.superblock), part_(ext2_part(owner)),
          file_block_(file_block), create_(create)
    {}

    // Leaves `block()` 0 at a hole.
    int descend(const tree_place& place)
    {
        slot_ = &part_.slots[place.slot];
        u32 shift = ext2_info(super_).address_shift;
        for (u32 depth = place.depth; depth > 0; --depth) {
            ref<buffer_head> indirect;
            if (int error = open_indirect(indirect); error || !indirect)
                return error;
            u32 index = place.index >> shift * (depth - 1) & ((1U << shift) - 1);
            slot_ = indirect->as<u32>() + index;
            holder_ = std::move(indirect);
        }
        return open_data();
    }

    u32 block() const { return block_; }
    bool is_new() const { return is_new_; }

private:
    int open_indirect(ref<buffer_head>& indirect)
    {
        for (;;) {
            u32 block = *slot_;
            if (block != 0) {
                if (int error = check_number(block))
                    return error;
                indirect = bread(super_.device, block, super_.block_size);
                if (*slot_ == block)
                    return indirect ? 0 : -EIO;
                indirect.reset();
                continue;
            }
            if (!create_)
                return 0;
            if (int error = allocate(block))
                return error;
            indirect = blank_buffer(super_, block);
            if (*slot_ == 0) {
                install(block);
                return 0;
            }
            bforget(std::move(indirect));
            ext2_free_blocks(owner_, block, 1);
        }
    }

    int open_data()
    {
        while (*slot_ == 0 && create_) {
            if (int error = allocate(block_))
                return error;
            if (*slot_ == 0) {
                is_new_ = true;
                install(block_);
                return 0;
            }
            ext2_free_blocks(owner_, block_, 1);
        }
        block_ = *slot_;
        return block_ ? check_number(block_) : 0;
    }

    // Following a damaged number could write over the file system's own structure.
    int check_number(u32 block) const
    {
        if (ext2_is_data_block(super_, block))
            return 0;
        ext2_fs_error(super_, "ext2_get_block", "bad block number - inode=%u, block=%u",
                      owner_.number, block);
        return -EIO;
    }

    // A task that is reclaiming memory writes other people's files, which its limit is not about.
    bool is_past_size_limit() const
    {
        u32 limit = current->rlim[RLIMIT_FSIZE].current;
        return limit < RLIM_INFINITY && u64{file_block_} << super_.block_size_bits >= limit &&
               !(current->flags & task_flag::reclaiming);
    }

    u32 goal() const
    {
        if (file_block_ == part_.next_file_block && part_.next_goal != 0)
            return part_.next_goal;
        const u32* first = holder_ ? holder_->as<u32>() : part_.slots;
        for (const u32* before = slot_; before != first;) {
            if (*--before != 0)
                return *before;
        }
        return holder_ ? holder_->block : ext2_info(super_).first_block_of(part_.group);
    }

    int allocate(u32& block)
    {
        if (is_past_size_limit()) {
            send_sig(SIGXFSZ, *current, sent_by::kernel);
            return -EFBIG;
        }
        return ext2_alloc_block(owner_, goal(), block);
    }

    void install(u32 block)
    {
        *slot_ = block;
        part_.next_file_block = file_block_;
        part_.next_goal = block;
        owner_.blocks += ext2_sectors_per_block(owner_);
        owner_.change_time = current_second();
        mark_inode_dirty(owner_);
        if (holder_)
            ext2_commit_block(owner_, *holder_);
        else if (ext2_is_synchronous(owner_))
            ext2_store_inode_wait(owner_);
    }

    inode& owner_;
    superblock& super_;
    ext2_inode_part& part_;
    const u32 file_block_;
    const bool create_;

    u32* slot_ = nullptr;
    ref<buffer_head> holder_; // of `slot_`; null while that is the inode's own
    u32 block_ = 0;
    bool is_new_ = false;
};

// Gives a directory the blocks that follow a new one, if the disk asks for that.
int preallocate_after(inode& directory, u32 file_block)
{
    const ext2_mount_info& info = ext2_info(*directory.superblock);
    if (!(info.compatible_features & ext2_compatible::directory_preallocation))
        return 0;
    for (u32 distance = 1; distance < info.disk->directory_preallocation; ++distance) {
        if (int error = ext2_map_buffer(directory, file_block + distance, true).error())
            return error;
    }
    return 0;
}

} // namespace

int ext2_get_block(inode& node, u32 file_block, buffer_head& result, bool create)
{
    superblock& super = *node.superblock;
    tree_place place;
    if (!find_place(file_block, ext2_info(super).address_shift, place)) {
        ext2_fs_warning(super, create ? "ext2_get_block" : "ext2_block_map", "block %s",
                        static_cast<s32>(file_block) < 0 ? "< 0" : "> big");
        return create ? -EIO : 0;
    }

    ext2_inode_part& part = ext2_part(node);
    if (create && part.next_goal != 0 && file_block == part.next_file_block + 1) {
        ++part.next_file_block;
        ++part.next_goal;
    }

    block_walk walk{node, file_block, create};
    if (int error = walk.descend(place); error || walk.block() == 0)
        return error;
    result.map_to(node.device, walk.block());
    result.is_new = walk.is_new();
    return 0;
}

error_or<ref<buffer_head>> ext2_map_buffer(inode& node, u32 file_block, bool create)
{
    const superblock& super = *node.superblock;
    buffer_head mapping;
    if (int error = ext2_get_block(node, file_block, mapping, create))
        return error;
    if (!mapping.mapped)
        return nullptr;
    if (!mapping.is_new)
        return getblk(super.device, mapping.block, super.block_size);

    ref<buffer_head> buffer = blank_buffer(super, mapping.block);
    if (node.is_directory())
        buffer->as<ext2_dir_record>()->length = super.block_size;
    return buffer;
}

error_or<ref<buffer_head>> ext2_read_block(inode& node, u32 file_block, bool create)
{
    u32 sectors_before = node.blocks;
    error_or<ref<buffer_head>> buffer = ext2_map_buffer(node, file_block, create);
    if (!buffer || !buffer.value())
        return buffer;
    if (create && node.is_directory() && node.blocks > sectors_before) {
        if (int error = preallocate_after(node, file_block))
            return error;
    }
    if (!read_buffer(*buffer))
        return -EIO;
    return buffer;
}
