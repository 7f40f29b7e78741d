// Taking away the blocks beyond a file's size. The caller holds the inode's semaphore or its last
// reference, so nobody adds blocks there, but readers may still be on their way down the trees.
//
// A slot is cleared before its block is freed, and an indirect block is freed only by its last
// user.

#include "core/scheduler.h"
#include "filesystems/block.h"
#include "inode.h"
#include "vfs/page_buffers.h"

namespace {

constexpr const char* REPORTER_AT_DEPTH[EXT2_MAX_DEPTH] = {"trunc_indirect", "trunc_dindirect",
                                                           "trunc_tindirect"};

// One pass over the inode's slots and trees.
class truncation {
public:
    explicit truncation(inode& owner)
        : owner_(owner), super_(*owner.superblock), shift_(ext2_info(super_).address_shift),
          kept_(ext2_size_in_blocks(owner))
    {}

    // False when an indirect block that should go was still in use.
    bool run()
    {
        u32* slots = ext2_part(owner_).slots;
        free_data({slots, EXT2_DIRECT_SLOTS}, 0, nullptr);
        u32 start = EXT2_DIRECT_SLOTS;
        for (u32 depth = 1; depth <= EXT2_MAX_DEPTH; ++depth) {
            prune_tree(slots[ext2_tree_slot(depth)], nullptr, depth, start);
            start += capacity(depth);
        }
        return finished_;
    }

private:
    // The file blocks below a slot.
    u32 capacity(u32 depth) const { return 1U << shift_ * depth; }

    // In all of these, `holder` has the slots, or is null for the inode's own, and `start` is the
    // first file block below them. A block on its way to the disk is not edited, or the disk could
    // get a half of the change.
    u32 detach(u32& slot, buffer_head* holder)
    {
        if (holder)
            wait_until_unlocked(*holder);
        owner_.blocks -= ext2_sectors_per_block(owner_);
        mark_inode_dirty(owner_);
        if (holder)
            ext2_mark_dirty(*holder);
        return std::exchange(slot, 0);
    }

    void free_data(std::span<u32> slots, u32 start, buffer_head* holder)
    {
        u32 run_start = 0;
        u32 run_length = 0;
        for (u32 index = kept_ - std::min(kept_, start); index < slots.size(); ++index) {
            if (slots[index] == 0)
                continue;
            u32 block = detach(slots[index], holder);

            // A dirty buffer would later be written over the block's next owner.
            if (!owner_.is_regular() && ext2_is_data_block(super_, block))
                bforget(get_hash_table(super_.device, block, super_.block_size));

            if (run_length > 0 && block != run_start + run_length)
                ext2_free_blocks(owner_, run_start, std::exchange(run_length, 0));
            if (run_length++ == 0)
                run_start = block;
        }
        if (run_length > 0)
            ext2_free_blocks(owner_, run_start, run_length);
    }

    void prune_tree(u32& slot, buffer_head* holder, u32 depth, u32 start)
    {
        u32 block = slot;
        if (block == 0 || start + capacity(depth) <= kept_)
            return;
        ref<buffer_head> indirect;
        if (ext2_is_data_block(super_, block))
            indirect = bread(super_.device, block, super_.block_size);
        if (slot != block) {
            finished_ = false;
            return;
        }
        if (!indirect) {
            ext2_fs_error(super_, REPORTER_AT_DEPTH[depth - 1], "Read failure, inode=%d, block=%d",
                          owner_.number, block);

            // Its blocks are lost until the next check, unless the file still needs some of them.
            if (start >= kept_)
                detach(slot, holder);
            return;
        }

        std::span slots{indirect->as<u32>(), capacity(1)};
        if (depth == 1) {
            free_data(slots, start, indirect.get());
        } else {
            for (u32& below : slots) {
                prune_tree(below, indirect.get(), depth - 1, start);
                start += capacity(depth - 1);
            }
        }
        free_if_empty(std::move(indirect), slot, holder);
    }

    static void wait_until_unlocked(buffer_head& buffer)
    {
        while (buffer.locked)
            wait_on_buffer(buffer);
    }

    void free_if_empty(ref<buffer_head> indirect, u32& slot, buffer_head* holder)
    {
        while (indirect->locked || (holder && holder->locked)) {
            wait_until_unlocked(*indirect);
            if (holder)
                wait_until_unlocked(*holder);
        }
        std::span slots{indirect->as<u32>(), capacity(1)};
        if (std::any_of(slots.begin(), slots.end(), [](u32 block) { return block != 0; })) {
            if (ext2_is_synchronous(owner_))
                write_buffer_now(*indirect);
        } else if (indirect->count > 1) {
            finished_ = false;
        } else {
            bforget(std::move(indirect));
            ext2_free_blocks(owner_, detach(slot, holder), 1);
        }
    }

    inode& owner_;
    superblock& super_;
    const u32 shift_;
    const u32 kept_; // file blocks
    bool finished_ = true;
};

} // namespace

void ext2_free_beyond_size(inode& node)
{
    ext2_discard_prealloc(node);
    while (!truncation{node}.run()) {
        if (ext2_is_synchronous(node) && node.link_count > 0 && (node.state & inode_state::dirty))
            ext2_store_inode_wait(node);
        task_queue_run(tq_disk);

        // A real-time task that only yielded would keep the block's user from running.
        sleep_ticks(1);
    }
}

void ext2_cut_to_size(inode& node)
{
    ext2_free_beyond_size(node);

    // A reader may have come by while that slept, and left pages that map blocks which are now
    // free.
    truncate_inode_pages(node, node.size);

    if (int error = block_zero_tail(node)) {
        ext2_fs_warning(*node.superblock, "ext2_truncate_file",
                        "cannot clear the last block - inode=%u, error=%d", node.number, error);
    }
}

void ext2_truncate_file(inode& node)
{
    if (node.is_append_only() || node.is_immutable())
        return;
    ext2_part(node).size_high = 0;
    ext2_cut_to_size(node);
    node.modification_time = node.change_time = current_second();
    mark_inode_dirty(node);
}
