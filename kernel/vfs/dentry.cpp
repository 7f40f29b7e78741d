// The dentry cache: making, finding, renaming and freeing entries.
//
// A hashed entry without references waits on the unused list, the oldest last. A lookup that finds
// it leaves it there, so the list may hold entries in use; the pruning walks drop those. Freeing an
// entry may sleep in `iput`, and by then nothing leads to the entry any more.

#include "vfs/dentry.h"

#include "core/printk.h"
#include "dentry_hash.h"
#include "internal.h"
#include "lib/string.h"
#include "memory/slab.h"

#include <algorithm>

dentry_statistics dentry_stat = {.age_limit = 45};
dentry_chain dentry_buckets[1U << DENTRY_HASH_BITS];

namespace {

constexpr size_t LONG_NAME_UNIT = 16;
constexpr u32 FEW_CACHED_PAGES = 4;

slab_cache<dentry> dentry_cache;
constinit list<dentry, &dentry::unused_link> unused_entries;

bool has_inline_name(const dentry& entry)
{
    return entry.name.length < dentry::inline_name_size;
}

void leave_unused_list(dentry& entry)
{
    if (entry.unused_link.linked()) {
        entry.unused_link.unlink();
        --dentry_stat.nr_unused;
    }
}

void release_inode(dentry& entry)
{
    if (!entry.inode)
        return;

    ref<inode> node = std::move(entry.inode);
    entry.alias_link.unlink();
    if (auto put = entry.operation(&dentry_cache_operations::iput))
        put(entry, std::move(node));
}

// Returns the parent, whose reference the caller now holds, or null for a root.
dentry* free_entry(dentry& entry)
{
    dentry* parent = entry.is_root() ? nullptr : entry.parent;
    entry.child_link.unlink_if_linked();
    release_inode(entry);
    if (auto release = entry.operation(&dentry_cache_operations::release))
        release(entry);
    if (!has_inline_name(entry))
        kfree(entry.name.text);
    dentry_cache.destroy(&entry);
    return parent;
}

void park(dentry& entry)
{
    if (!entry.unused_link.linked())
        ++dentry_stat.nr_unused;
    unused_entries.move_to_front(entry);
    entry.reference_time = jiffies;
}

// A loop, because freeing a leaf may free any number of ancestors.
[[gnu::noinline]] void drop_last_reference(dentry* entry)
{
    while (entry) {
        if (entry->d_count == 1)
            if (auto on_delete = entry->operation(&dentry_cache_operations::on_delete))
                on_delete(*entry);

        if (entry->d_count < 1) {
            printk("<2>Negative d_count (%d) for %s/%s\n", entry->d_count - 1,
                   entry->parent->name.text, entry->name.text);
            force_oops();
        }
        if (--entry->d_count > 0)
            return;
        if (entry->is_hashed())
            return park(*entry);

        leave_unused_list(*entry);
        entry = free_entry(*entry);
    }
}

void prune(dentry& entry)
{
    leave_unused_list(entry);
    d_drop(entry);
    if (dentry* parent = free_entry(entry))
        dput(*parent);
}

// The entry after `at` in a depth-first walk of the tree below `top`, or null.
dentry* next_descendant(const dentry& top, const dentry& at)
{
    if (dentry* child = at.children.front())
        return child;
    for (const dentry* entry = &at; entry != &top; entry = entry->parent)
        if (dentry* sibling = entry->parent->children.after(*entry))
            return sibling;
    return nullptr;
}

// Moves the unused entries below `top` to where pruning starts, and counts them.
int collect_unused_descendants(dentry& top)
{
    int count = 0;
    for (dentry* entry = &top; (entry = next_descendant(top, *entry));) {
        if (entry->d_count == 0) {
            unused_entries.move_to_back(*entry);
            ++count;
        }
    }
    return count;
}

dentry* first_unused_entry_of(const superblock& super)
{
    for (dentry& entry : unused_entries)
        if (entry.superblock == &super && entry.d_count == 0)
            return &entry;
    return nullptr;
}

void swap_names(dentry& a, dentry& b)
{
    std::swap(a.inline_name, b.inline_name);
    std::swap(a.name, b.name);
    for (dentry* entry : {&a, &b})
        if (has_inline_name(*entry))
            entry->name.text = entry->inline_name;
}

} // namespace

BOOT_CODE void dentry_cache_boot_setup()
{
    if (!dentry_cache.create("dentry_cache"))
        panic("Cannot create dentry cache");
}

ref<dentry> d_alloc(dentry* parent, const name_record& name)
{
    dentry* entry = dentry_cache.make(ALLOC_KERNEL);
    if (!entry)
        return nullptr;

    char* text = entry->inline_name;
    if (name.length >= dentry::inline_name_size) {
        text = static_cast<char*>(kmalloc(align_up(name.length + 1, LONG_NAME_UNIT), ALLOC_KERNEL));
        if (!text) {
            dentry_cache.destroy(entry);
            return nullptr;
        }
    }
    memcpy(text, name.text, name.length);
    text[name.length] = '\0';
    entry->name = {text, name.length, name.hash};

    if (parent) {
        take_reference(*parent);
        entry->parent = parent;
        entry->superblock = parent->superblock;
        parent->children.push_front(*entry);
    }
    return ref<dentry>::adopt(entry);
}

ref<dentry> d_alloc_root(ref<inode> node)
{
    if (!node)
        return nullptr;

    ref<dentry> root = d_alloc(nullptr, {.text = "/", .length = 1});
    if (root) {
        root->superblock = node->superblock;
        d_instantiate(*root, std::move(node));
    }
    return root;
}

void d_instantiate(dentry& entry, ref<inode> node)
{
    if (node)
        node->aliases.push_front(entry);
    entry.inode = std::move(node);
}

void d_rehash(dentry& entry)
{
    d_drop(entry);
    dentry_bucket(entry.parent, entry.name.hash).push_front(entry);
}

void d_add(dentry& entry, ref<inode> node)
{
    d_rehash(entry);
    d_instantiate(entry, std::move(node));
}

void dput(dentry& entry)
{
    bool stays_cached = entry.d_count == 1 && entry.is_hashed() && !entry.operations;
    if (entry.d_count <= 1 && !stays_cached)
        drop_last_reference(&entry);
    else if (--entry.d_count == 0)
        park(entry);
}

ref<dentry> d_lookup(dentry& parent, const name_record& name)
{
    auto compare = parent.operation(&dentry_cache_operations::compare);
    return ref{find_hashed(parent, name, [&](const name_record& cached, const name_record& wanted) {
        return compare ? compare(parent, cached, wanted) == 0 : same_text(cached, wanted);
    })};
}

bool d_validate(const dentry* entry, const dentry* parent, u32 hash, u32)
{
    if (entry == parent) {
        for (superblock& super : super_blocks)
            if (super.device && super.root == entry)
                return true;
        return false;
    }

    for (dentry& candidate : dentry_bucket(parent, hash))
        if (&candidate == entry)
            return true;
    return false;
}

u32 find_inode_number(dentry& directory, name_record& name)
{
    name = hashed_name(name.view());
    auto hash = directory.operation(&dentry_cache_operations::hash);
    if (hash && hash(directory, name) != 0)
        return 0;

    ref<dentry> entry = d_lookup(directory, name);
    return entry && entry->inode ? entry->inode->number : 0;
}

void d_delete(dentry& entry)
{
    if (entry.d_count == 1)
        release_inode(entry);
    else
        d_drop(entry);
}

int d_invalidate(dentry& entry)
{
    if (!entry.children.empty())
        shrink_dcache_parent(entry);

    // Hiding a directory would cut off the paths of those who are in it.
    if (entry.d_count > 1 && entry.inode && entry.inode->is_directory())
        return -EBUSY;
    d_drop(entry);
    return 0;
}

void d_move(dentry& entry, dentry& target)
{
    if (!entry.inode)
        printk("<4>VFS: moving negative dcache entry\n");

    swap_names(entry, target);
    std::swap(entry.parent, target.parent);
    target.parent->children.move_to_front(target);
    entry.parent->children.move_to_front(entry);
    d_drop(target);
    d_rehash(entry);
}

bool is_subdir(const dentry& entry, const dentry& ancestor)
{
    const dentry* at = &entry;
    while (at != &ancestor && !at->is_root())
        at = at->parent;
    return at == &ancestor;
}

// Every descendant accounts for one reference on its parent, and the superblock for one more.
bool is_root_busy(dentry& root)
{
    int references = root.d_count;
    for (dentry* entry = &root; (entry = next_descendant(root, *entry));) {
        if (entry->children.empty() && entry->d_count != 0)
            return true;
        references += entry->d_count - 1;
    }
    return references > 1;
}

void prune_dcache(int count)
{
    while (dentry* oldest = unused_entries.back()) {
        if (oldest->d_count != 0) {
            leave_unused_list(*oldest);
            continue;
        }
        prune(*oldest);
        if (--count == 0)
            break;
    }
}

void shrink_dcache_sb(superblock& super)
{
    // Pruning sleeps, so each search starts anew. With the entries at the front it is a short one.
    for (dentry& entry : unused_entries.removable())
        if (entry.superblock == &super)
            unused_entries.move_to_front(entry);

    while (dentry* entry = first_unused_entry_of(super))
        prune(*entry);
}

void shrink_dcache_parent(dentry& parent)
{
    while (int count = collect_unused_descendants(parent))
        prune_dcache(count);
}

size_t trim_dcache_for_memory(int priority, unsigned allocation_mask)
{
    // Dropping an inode may write to its file system.
    if (!(allocation_mask & ALLOC_IO))
        return 0;
    prune_dcache(priority ? dentry_stat.nr_unused / priority : 0);
    // The entries are gone, but until their slabs go too the memory is no nearer to the allocator.
    return kmem_cache_give_back(*dentry_cache.get());
}

int pick_dentries_for_inode_reclaim(int inode_goal, int page_goal)
{
    const u32 page_limit = page_goal ? UINT32_MAX : FEW_CACHED_PAGES;
    decltype(unused_entries) picked;
    int count = 0;

    dentry* younger = unused_entries.back();
    for (int left = dentry_stat.nr_unused / 2; left > 0 && younger; --left) {
        dentry& entry = *std::exchange(younger, unused_entries.before(*younger));
        if (entry.d_count != 0) {
            leave_unused_list(entry);
            continue;
        }

        const inode* node = entry.inode.get();
        if (node && (node->cached_pages >= page_limit || node->state || node->use_count > 1))
            continue;

        picked.move_to_front(entry);
        ++count;
        if (node && (--inode_goal == 0 || (page_goal && (page_goal -= node->cached_pages) <= 0)))
            break;
    }
    unused_entries.take_all(picked);
    return count;
}
