// The inode cache.
//
// Records are made a block at a time and never freed. Each is on one list: the unused list, its
// superblock's dirty list, or else the in-use list, which also keeps hashed inodes that nobody
// holds. An inode that is being dropped is first unhashed and taken off its list, so nobody finds
// it while the dropping sleeps.

#include "vfs/inode.h"

#include "core/printk.h"
#include "core/scheduler.h"
#include "internal.h"
#include "vfs/devices.h"
#include "vfs/page_buffers.h"

#include <algorithm>

// Finds inodes by superblock and number, reads those that are not cached and recycles their
// records. iget takes a record from the unused list, or from grow_inodes when that is empty, and
// has the file system fill it while it is locked. The last iput either leaves the inode cached or
// sends it back to the unused list. Changed inodes move to their superblock's dirty list, and
// writing moves them back to the in-use list. Many of these steps sleep, so state bits, references
// and repeated lookups guard against what other tasks do meanwhile.
inode_statistics inodes_stat;
int max_inodes;

namespace {

constexpr unsigned HASH_BITS = 8;
constexpr unsigned BLOCK_ORDER = 1;
// An order of 1 means two pages; what is left after the last whole inode stays unused.
constexpr size_t INODES_PER_BLOCK = (PAGE_SIZE << BLOCK_ORDER) / sizeof(inode);
constexpr size_t HIGHEST_DEFAULT_LIMIT = 16384;
constexpr u32 WRAPPED_USE_COUNT = 0x80000000;

chain<inode, &inode::hash_link> buckets[1U << HASH_BITS];
constinit inode_list inodes_in_use;
constinit inode_list unused_inodes;

auto& bucket_of(const superblock* super, u32 number)
{
    u32 key = address_of(super) | number;
    // Folds the higher bits into the lowest eight: a key of 0x12345 gives 0x12345 + 0x123 + 0x1 =
    // 0x12469, which is bucket 0x69.
    return buckets[(key + (key >> HASH_BITS) + (key >> 2 * HASH_BITS)) % std::size(buckets)];
}

inode* find_inode(const superblock& super, u32 number)
{
    for (inode& node : bucket_of(&super, number))
        if (node.superblock == &super && node.number == number)
            return &node;
    return nullptr;
}

template <typename Slot>
Slot super_operation(const inode& node, Slot superblock_operations::* slot)
{
    // Null both without a superblock and without the operation, so callers test the result before
    // they call it.
    return node.superblock ? node.superblock->operation(slot) : nullptr;
}

void wait_on_inode(inode& node)
{
    if (node.state & inode_state::locked)
        wait_until(node.wait, [&] { return !(node.state & inode_state::locked); });
}

void unlock_inode(inode& node)
{
    node.state &= ~inode_state::locked;
    wake_sleepers(node.wait);
}

ref<inode> hold_when_unlocked(inode& node)
{
    // The reference is taken before the wait, because an inode with no users could be reclaimed
    // during the sleep.
    ref held{&node};
    wait_on_inode(node);
    return held;
}

void add_unused(inode& node)
{
    unused_inodes.push_front(node);
    ++inodes_stat.nr_unused;
}

inode* take_unused()
{
    inode* node = unused_inodes.pop_front();
    if (node)
        --inodes_stat.nr_unused;
    return node;
}

void start_freeing(inode& node)
{
    // Both links are removed only if present, so this may run twice on one inode, as it does in
    // retire. The freeing bit makes igrab refuse the inode.
    remove_inode_hash(node);
    node.link.unlink_if_linked();
    node.state |= inode_state::freeing;
}

void drop_cached_pages(inode& node)
{
    if (node.cached_pages)
        truncate_inode_pages(node, 0);
}

// Collects the inodes that are to go without sleeping, and disposes of them at the end of its
// scope.
class disposal : pinned {
public:
    void add(inode& node)
    {
        // Unhashed and moved to a private list at once, the inode cannot be found by others when
        // the destructor starts to sleep.
        start_freeing(node);
        doomed_.push_back(node);
    }

    ~disposal()
    {
        while (inode* node = doomed_.pop_front()) {
            // The pages go first, as clear_inode insists that none are left.
            drop_cached_pages(*node);
            clear_inode(*node);
            add_unused(*node);
        }
    }

private:
    inode_list doomed_;
};

bool is_idle(const inode& node)
{
    // A state of zero rules out inodes that are dirty, locked or being freed.
    return node.use_count == 0 && node.state == 0;
}

void free_unused_inodes()
{
    disposal idle;
    for (inode& node : inodes_in_use.removable())
        if (is_idle(node) && node.cached_pages == 0)
            idle.add(node);
}

bool has_unwritten_data(const inode& node)
{
    for (page_frame& page : node.pages)
        for (buffer_head& buffer : buffer_ring{page.buffers})
            if (buffer.dirty || buffer.locked)
                return true;
    return false;
}

void reclaim_inodes(int goal)
{
    free_unused_inodes();
    // With a goal of 250 and 100 records unused, 150 are missing. Only then comes the costly part:
    // pruning dentries gives up their hold on inodes, and writing makes dirty ones clean, so that
    // the second pass can free more.
    int missing = goal - inodes_stat.nr_unused;
    if (missing <= 0)
        return;

    pick_dentries_for_inode_reclaim(missing, 0);
    prune_dcache(missing);
    write_all_dirty_inodes();
    free_unused_inodes();
}

bool add_block_of_inodes()
{
    auto* block = pointer_to<inode>(__get_free_pages(ALLOC_KERNEL, BLOCK_ORDER));
    if (!block)
        return false;

    for (size_t index = 0; index < INODES_PER_BLOCK; ++index)
        add_unused(*new (&block[index]) inode{});
    inodes_stat.nr_inodes += INODES_PER_BLOCK;
    return true;
}

// A record on no list, for when the unused list was empty. Sleeps.
inode* grow_inodes()
{
    // The limit is soft. With 16400 records and a limit of 16384, the aim is 4100 unused ones; if
    // not even one turns up, the pool grows all the same.
    if (inodes_stat.nr_inodes > max_inodes) {
        reclaim_inodes(inodes_stat.nr_inodes / 4);
        if (inode* node = take_unused())
            return node;
    }

    // Reached without memory for a new block: dropping cached dentries may still release a record.
    if (!add_block_of_inodes()) {
        prune_dcache(inodes_stat.nr_inodes / 4);
        free_unused_inodes();
    }
    inode* node = take_unused();
    if (!node)
        printk("grow_inodes: allocation failed\n");
    return node;
}

// Not the wait queue: a task that waited for the record's last write may not have left it yet.
void reset_inode_fields(inode& node)
{
    node.special_device = NO_DEVICE;
    node.mode = 0;
    node.link_count = 1;
    node.uid = node.gid = 0;
    node.size = 0;
    node.access_time = node.modification_time = node.change_time = 0;
    node.block_size = node.blocks = 0;
    sem_init(node.sem, 1);
    node.operations = nullptr;
    node.pipe = nullptr;
    node.state = node.flags = node.attribute_flags = 0;
    node.holds_socket = false;
    node.write_count = 0;
    node.generation = 0;
    node.fs_part = {};
}

ref<inode> put_to_use(inode& node, superblock* super, u32 number)
{
    reset_inode_fields(node);
    node.superblock = super;
    node.device = super ? super->device : NO_DEVICE;
    node.number = number;
    // The reference made at the end raises this to 1.
    node.use_count = 0;
    inodes_in_use.push_front(node);
    return ref{&node};
}

ref<inode> read_new_inode(superblock& super, u32 number)
{
    inode* record = take_unused();
    if (!record) {
        record = grow_inodes();
        if (!record)
            return nullptr;
        // grow_inodes may have slept while another task read the same inode. Without this second
        // look there would be two records for one inode.
        if (inode* read_meanwhile = find_inode(super, number)) {
            add_unused(*record);
            return hold_when_unlocked(*read_meanwhile);
        }
    }

    ref<inode> node = put_to_use(*record, &super, number);
    // Locked before it is hashed, so that a task which finds it waits until read_inode has filled
    // it in.
    node->state = inode_state::locked;
    insert_inode_hash(*node);
    super.operations->read_inode(*node);
    unlock_inode(*node);
    return node;
}

// Waits for a locked inode, which may then be dirty or not; writes any other.
void advance_write(inode& node)
{
    if (node.state & inode_state::locked)
        return wait_on_inode(node);

    // One that is being deleted belongs on no list.
    if (node.link.linked())
        inodes_in_use.move_to_front(node);
    // Expects a dirty, unlocked inode and flips both bits. Dirty is cleared before the write, so a
    // change made during it marks the inode again and leads to another write.
    node.state ^= inode_state::dirty | inode_state::locked;
    if (auto write = super_operation(node, &superblock_operations::write_inode))
        write(node);
    unlock_inode(node);
}

void report_leftovers(const inode& node)
{
    auto device = [&] { return kdevname(node.device); };
    if (!node.locks.empty())
        printk("<3>iput: inode %s/%u still has locks!\n", device(), node.number);
    if (!node.aliases.empty())
        printk("<3>iput: device %s inode %u still has aliases!\n", device(), node.number);
    if (node.use_count != 0)
        printk("<3>iput: device %s inode %u count changed, count=%d\n", device(), node.number,
               node.use_count);
    if (node.sem.count != 1)
        printk("<3>iput: Aieee, semaphore in use inode %s/%u, count=%d\n", device(), node.number,
               node.sem.count);
}

void retire(inode& node)
{
    // An inode without links or outside the hash is freed. Any other stays cached: a clean one
    // goes to the in-use list, a dirty one waits on its superblock's list to be written.
    if (node.link_count == 0 || !node.is_hashed()) {
        start_freeing(node);
        wait_on_inode(node);
        drop_cached_pages(node);
        if (node.link_count == 0)
            if (auto remove = super_operation(node, &superblock_operations::delete_inode))
                remove(node);

        // Repeated because the steps since the first call can sleep and run file-system code, and
        // add_unused needs an inode that is on no list.
        start_freeing(node);
        clear_inode(node);
        add_unused(node);
    } else if (!(node.state & inode_state::dirty)) {
        inodes_in_use.move_to_front(node);
    }
    report_leftovers(node);
}

} // namespace

BOOT_CODE void inode_hash_boot_setup()
{
    // Half the number of RAM pages, but at most 16384: 20000 pages allow 10000 inodes, and 100000
    // pages allow 16384.
    max_inodes = std::min<size_t>(total_ram_pages / 2, HIGHEST_DEFAULT_LIMIT);
}

ref<inode> iget(superblock& super, u32 number)
{
    inode* cached = find_inode(super, number);
    return cached ? hold_when_unlocked(*cached) : read_new_inode(super, number);
}

ref<inode> get_empty_inode()
{
    static u32 last_number;

    inode* record = take_unused();
    if (!record)
        record = grow_inodes();
    // Has no superblock and is not hashed, so iget cannot find it, and unless it is hashed later
    // its last iput frees it.
    return record ? put_to_use(*record, nullptr, ++last_number) : nullptr;
}

ref<inode> igrab(inode& node)
{
    return node.state & inode_state::freeing ? nullptr : hold_when_unlocked(node);
}

void iput(inode& node)
{
    if (auto put = super_operation(node, &superblock_operations::put_inode))
        put(node);

    if (--node.use_count == 0)
        retire(node);
    else if (node.use_count > WRAPPED_USE_COUNT)
        printk("<3>iput: inode %s/%u count wrapped\n", kdevname(node.device), node.number);
}

u32 iunique(superblock& super, u32 highest_reserved)
{
    static u32 counter;

    for (;;) {
        // With 100 as the highest reserved number and a fresh counter, the first candidate is 101.
        // This also lifts the counter over the reserved range after it wraps.
        counter = std::max(counter, highest_reserved + 1);
        u32 number = counter++;
        if (!find_inode(super, number))
            return number;
    }
}

void insert_inode_hash(inode& node)
{
    // The superblock and number choose the bucket, so both must be set before this call.
    bucket_of(node.superblock, node.number).push_front(node);
}

void remove_inode_hash(inode& node)
{
    node.hash_link.unlink_if_linked();
}

void clear_inode(inode& node)
{
    bug_if(node.cached_pages != 0);
    wait_on_inode(node);
    if (auto clear = super_operation(node, &superblock_operations::clear_inode))
        clear(node);
    // Clears the freeing bit too, so the inode must already be out of reach.
    node.state = 0;
}

bool invalidate_inodes(superblock& super)
{
    bool busy = false;
    disposal unused;
    for (inode_list* inodes : {&inodes_in_use, &super.dirty_inodes}) {
        for (inode& node : inodes->removable()) {
            if (node.superblock != &super)
                continue;
            // Unused inodes go even when others are busy, and dirty ones go unwritten. True means
            // that some are still held.
            if (node.use_count == 0)
                unused.add(node);
            else
                busy = true;
        }
    }
    return busy;
}

void drop_clean_inodes(superblock& super)
{
    disposal clean;
    // Unlike free_unused_inodes, this also takes inodes with cached pages, provided that no buffer
    // is dirty or locked.
    for (inode& node : inodes_in_use.removable())
        if (node.superblock == &super && is_idle(node) && !has_unwritten_data(node))
            clean.add(node);
}

void __mark_inode_dirty(inode& node)
{
    if (!node.superblock || (node.state & inode_state::dirty))
        return;

    node.state |= inode_state::dirty;
    // An unhashed inode gets only the bit, since one that is being deleted must stay off the
    // lists.
    if (node.is_hashed())
        node.superblock->dirty_inodes.move_to_front(node);
}

void write_inode_now(inode& node)
{
    if (!node.superblock) {
        printk("write_inode_now: no super block\n");
        return;
    }
    // A loop, because advance_write only waits if the inode is locked, and the inode may be
    // dirtied again during the write.
    while (node.state & inode_state::dirty)
        advance_write(node);
}

void write_dirty_inodes(dev_t device)
{
    for (superblock& super : super_blocks)
        if (super.is_selected_by(device))
            while (inode* oldest = super.dirty_inodes.back())
                advance_write(*oldest);
}

void write_all_dirty_inodes()
{
    write_dirty_inodes(NO_DEVICE);
}

void update_atime(inode& node)
{
    // Limits the marking to once a second, however often the inode is read.
    if (node.access_time == current_second())
        return;

    u32 forbidding = node.is_directory() ? MS_NOATIME | MS_NODIRATIME : MS_NOATIME;
    if (node.has_mount_flag(forbidding) || node.is_read_only())
        return;

    node.access_time = current_second();
    mark_inode_dirty(node);
}

u32 bmap(inode& node, u32 file_block)
{
    buffer_head scratch;
    if (auto map = node.operation(&inode_operations::block_map))
        map(node, file_block, scratch, false);
    return scratch.block;
}
