// The tree of entries that /proc shows. Only tasks change it.
//
// An entry that leaves the tree is cut off from its inodes and open files at once, because its
// routines, and a static entry itself, may be in a module that is about to go.

#include "private.h"

#include "core/printk.h"
#include "lib/string.h"
#include "memory/slab.h"

#include <bit>

namespace {

constexpr unsigned WORD_BITS = 32;
// A set bit marks a taken number: bit 5 of word 1 stands for first_dynamic + 37.
u32 numbers_in_use[proc_number::dynamic_count / WORD_BITS];

// Returns 0 when all are taken.
u16 take_number()
{
    for (u32& word : numbers_in_use) {
        if (word == ~0U)
            continue;
        // The run of low ones ends at the lowest free bit: 0b0111 gives 3. The test above ensures
        // that there is one, so the shift stays below 32.
        unsigned bit = std::countr_one(word);
        word |= 1U << bit;
        return proc_number::first_dynamic + (&word - numbers_in_use) * WORD_BITS + bit;
    }
    return 0;
}

void return_number(proc_node& entry)
{
    // A fixed number, or 0, wraps to a huge unsigned index here, so the one range test leaves it
    // untouched.
    u32 index = entry.inode_number - proc_number::first_dynamic;
    if (index >= proc_number::dynamic_count)
        return;
    numbers_in_use[index / WORD_BITS] &= ~(1U << index % WORD_BITS);
    // With 0 here, proc_register takes a new number if the entry is registered again.
    entry.inode_number = 0;
}

void retire_inode(inode& node)
{
    // An open file has its own pointer to the operations, so clearing the inode's alone would
    // leave it calling into the entry's routines.
    for (open_file& file : in_use_files) {
        if (file.dentry && file.dentry->inode == &node)
            file.operations = nullptr;
    }
    for (dentry& name : node.aliases)
        d_drop(name);
    remove_inode_hash(node);
    node.operations = nullptr;
}

// Undoes proc_register, then deals with the inodes. An allocated entry keeps them attached, so
// that use_count preserves its memory until detach_inode has seen the last one. A static entry is
// detached from them here.
void unlink_entry(proc_node& entry)
{
    entry.sibling_link.unlink();
    if (entry.is_directory())
        --entry.parent->link_count;
    entry.parent = nullptr;
    return_number(entry);

    for (proc_inode_part& part : entry.inodes.removable()) {
        retire_inode(*part.node);
        if (!entry.allocated)
            detach_inode(*part.node);
        else if (entry.inode_filler)
            entry.inode_filler(*part.node, false);
    }
    // The filler has just been told about every inode. Clearing it keeps detach_inode from calling
    // it a second time, perhaps after its module has gone.
    if (entry.allocated)
        entry.inode_filler = nullptr;
}

// Frees only an allocated entry that is marked deleted and has neither attached inodes nor owners.
// Both delete_entry and detach_inode call it, and whichever removes the last obstacle frees the
// memory.
void free_if_unused(proc_node& entry)
{
    if (!entry.allocated || !entry.deleted || entry.use_count || entry.owners)
        return;
    // Children that are still linked would keep a parent pointer into freed memory.
    while (proc_node* orphan = entry.children.front())
        unlink_entry(*orphan);
    kmalloc_delete(&entry);
}

void delete_entry(proc_node& entry)
{
    if (entry.parent)
        unlink_entry(entry);
    entry.link_count = 0;
    // A static entry is never marked, so it can be registered again.
    entry.deleted = entry.allocated;
    free_if_unused(entry);
}

// Leaves the last component in `path`. Null if a directory on the way is missing.
proc_node* resolve_parent(std::string_view& path)
{
    proc_node* directory = &proc_root;
    // For "a/b/c" this looks up "a", then "b" inside it, and leaves "c". A path without a slash
    // yields the root and stays whole.
    for (size_t slash; directory && (slash = path.find('/')) != path.npos;
         path.remove_prefix(slash + 1))
        directory = directory->find_child(path.substr(0, slash));
    return directory;
}

int name_length(const proc_node& entry)
{
    return static_cast<int>(entry.name.size());
}

} // namespace

proc_node* proc_node::find_child(std::string_view wanted) const
{
    // Registration puts entries at the front and does not look for duplicates, so of two equal
    // names the newer is found.
    for (proc_node& child : children) {
        if (child.name == wanted)
            return &child;
    }
    return nullptr;
}

proc_node* proc_node_of(inode& node)
{
    proc_node* entry = node.fs_part.as<proc_inode_part>().entry;
    // An allocated entry that was unlinked may still be attached to the inode. Its null parent is
    // what makes it count as gone.
    return entry && entry->parent ? entry : nullptr;
}

bool attach_inode(proc_node& entry, inode& node)
{
    auto& part = node.fs_part.as<proc_inode_part>();
    // Each attached inode counts once in use_count, so a second attach is refused and changes
    // nothing.
    if (part.entry)
        return false;
    if (entry.deleted)
        printk("proc_iget: using deleted entry %.*s, count=%d\n", name_length(entry),
               entry.name.data(), entry.use_count);
    part.entry = &entry;
    part.node = &node;
    entry.inodes.push_front(part);
    ++entry.use_count;
    return true;
}

void detach_inode(inode& node)
{
    auto& part = node.fs_part.as<proc_inode_part>();
    if (!part.entry)
        return;
    // Clearing the pointer first makes a repeated call return early instead of lowering the count
    // twice.
    proc_node& entry = *std::exchange(part.entry, nullptr);
    part.link.unlink();
    if (entry.inode_filler)
        entry.inode_filler(node, false);

    if (entry.use_count == 0) {
        printk("de_put: entry %.*s already free!\n", name_length(entry), entry.name.data());
    } else if (--entry.use_count == 0 && entry.deleted) {
        printk("de_put: deferred delete of %.*s\n", name_length(entry), entry.name.data());
        free_if_unused(entry);
    }
}

int proc_register(proc_node& directory, proc_node& entry)
{
    // This is the only step that can fail, and it comes before any link is made, so an error
    // leaves the tree as it was.
    if (!entry.inode_number && !(entry.inode_number = take_number()))
        return -EAGAIN;

    entry.parent = &directory;
    directory.children.push_front(entry);
    if (entry.is_directory())
        ++directory.link_count;
    if (!entry.inode_ops) {
        entry.inode_ops = entry.is_directory() ? &proc_dir_inode_operations
                          : entry.is_symlink() ? &procfs_link_ops
                                               : &procfs_file_ops;
    }
    return 0;
}

int proc_unregister(proc_node& directory, unsigned inode_number)
{
    for (proc_node& child : directory.children) {
        if (child.inode_number == inode_number) {
            // The loop must end here, since the child has just left the list being walked. The
            // entry itself is not freed.
            unlink_entry(child);
            return 0;
        }
    }
    return -EINVAL;
}

proc_node* create_proc_entry(const char* path, mode_t mode, proc_node* parent)
{
    std::string_view name = path;
    // One allocation holds the entry and, right behind it, its name with the terminator. The size
    // is that of the full path, which is enough for whatever component remains of it.
    owned<proc_node> entry{
        construct_in<proc_node>(kmalloc(sizeof(proc_node) + name.size() + 1, ALLOC_KERNEL))};
    if (!entry || (!parent && !(parent = resolve_parent(name))))
        return nullptr;

    char* stored = reinterpret_cast<char*>(entry.get() + 1);
    *std::copy_n(name.begin(), name.size(), stored) = '\0';
    entry->name = {stored, name.size()};
    entry->allocated = true;
    // A mode without a file type means a regular file, so mode 0 becomes S_IFREG and gains
    // READ_BY_ALL below.
    entry->mode = mode & S_IFMT ? mode : mode | S_IFREG;
    entry->link_count = links_for(mode);
    if (entry->is_directory())
        entry->inode_ops = &procfs_dynamic_dir_ops;
    if (!(mode & S_PERMISSION_BITS))
        entry->mode |= entry->is_directory() ? PROC_DIRECTORY : READ_BY_ALL;
    // Once registered, the entry belongs to the tree, so ownership is released only on success.
    return proc_register(*parent, *entry) ? nullptr : entry.release();
}

void remove_proc_entry(const char* path, proc_node* parent)
{
    std::string_view name = path;
    if (!parent)
        parent = resolve_parent(name);
    proc_node* entry = parent ? parent->find_child(name) : nullptr;
    if (!entry)
        return;

    // Being busy is only reported. The entry leaves the tree regardless, and the memory of an
    // allocated one waits for its last inode.
    if (entry->use_count) {
        printk("remove_proc_entry: %.*s/%s busy, count=%d\n", name_length(*parent),
               parent->name.data(), name.data(), entry->use_count);
    }
    delete_entry(*entry);
}

void disown_proc_entry(proc_node& entry)
{
    // When the last owner leaves, an empty entry is deleted, but one that still has children stays
    // in the tree.
    if (--entry.owners == 0 && entry.children.empty())
        delete_entry(entry);
}
