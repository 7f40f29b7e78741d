// Getting one file or directory to the disk: its contents, its indirect blocks, and last its inode.
//
// The blocks in the buffer cache take two passes, so that all their writes are under way before the
// first is waited for.

#include "filesystems/block.h"
#include "inode.h"

namespace {

class sync_pass {
public:
    enum class kind { start, finish };

    sync_pass(inode& owner, kind which) : owner_(owner), super_(*owner.superblock), kind_(which) {}

    // Returns whether all went well.
    bool run()
    {
        if (owner_.is_directory())
            sync_directory_blocks();
        for (u32 depth = 1; depth <= EXT2_MAX_DEPTH; ++depth)
            sync_tree(ext2_part(owner_).slots[ext2_tree_slot(depth)], depth);
        return !failed_;
    }

private:
    // Returns the block's buffer, if it is cached and was fit to be written.
    ref<buffer_head> sync_block(u32 block)
    {
        ref<buffer_head> buffer = get_hash_table(super_.device, block, super_.block_size);
        if (!buffer)
            return nullptr;
        bool usable = buffer->uptodate;
        if (kind_ == kind::finish)
            failed_ |= write_buffer_now(*buffer) != 0;
        else if (buffer->dirty)
            ll_rw_block(block_command::write, *buffer);
        else
            failed_ |= buffer->failed();
        return usable ? std::move(buffer) : nullptr;
    }

    void sync_directory_blocks()
    {
        for (u32 file_block = 0; file_block < ext2_size_in_blocks(owner_); ++file_block) {
            buffer_head mapping;
            failed_ |= ext2_get_block(owner_, file_block, mapping, false) != 0;
            if (mapping.mapped)
                sync_block(mapping.block);
        }
    }

    void sync_tree(u32 block, u32 depth)
    {
        if (block == 0)
            return;
        ref<buffer_head> indirect = sync_block(block);
        if (depth == 1)
            return;
        if (!indirect)
            indirect = bread(super_.device, block, super_.block_size);
        if (!indirect) {
            failed_ = true;
            return;
        }
        for (u32 below : std::span{indirect->as<u32>(), indirect->size / sizeof(u32)})
            sync_tree(below, depth - 1);
    }

    inode& owner_;
    superblock& super_;
    const kind kind_;
    bool failed_ = false;
};

} // namespace

int ext2_sync_file(open_file&, dentry& entry)
{
    constexpr u32 beyond_any_page = ~0U;
    inode& node = *entry.inode;
    bool ok = sync_inode_page_buffers(node, 0, beyond_any_page) == 0;
    ok &= sync_pass{node, sync_pass::kind::start}.run();
    ok &= sync_pass{node, sync_pass::kind::finish}.run();
    ok &= ext2_store_inode_wait(node) == 0;
    return ok ? 0 : -EIO;
}
