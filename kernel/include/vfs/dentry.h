// Dentries: the cache of names. Each ties one name in a directory to an inode, or to none when the
// name is known not to exist, and holds a reference on its parent. Only tasks touch them.
#pragma once

#include "lib/list.h"
#include "lib/operations.h"
#include "vfs/forward.h"

#include <bit>
#include <string_view>

constexpr u32 add_to_name_hash(u32 hash, u8 character)
{
    return std::rotl(hash, 4) ^ character;
}

// One component of a path. Only a dentry's own name is zero-terminated.
struct name_record {
    const char* text = nullptr;
    u32 length = 0;
    u32 hash = 0;

    constexpr std::string_view view() const { return {text, length}; }
};

constexpr name_record hashed_name(std::string_view text)
{
    name_record name{text.data(), text.size()};
    for (char character : text)
        name.hash = add_to_name_hash(name.hash, character);
    return name;
}

// Any slot may be empty.
struct dentry_cache_operations {
    bool (*revalidate)(dentry& entry, unsigned lookup_flags); // whether it is still good
    int (*hash)(dentry& directory, name_record& name);

    // 0 when the names match. Must not sleep.
    int (*compare)(dentry& directory, const name_record& cached, const name_record& wanted);

    void (*on_delete)(dentry& entry); // before the last reference is dropped
    void (*release)(dentry& entry);   // before the record is freed
    void (*iput)(dentry& entry, ref<inode> node);
};

struct dentry : with_operations {
    static constexpr size_t inline_name_size = 16;

    s32 d_count = 1;
    u32 flags = 0;           // the file system's own
    ref<struct inode> inode; // null in a negative entry
    dentry* parent = this;
    dentry* mounts = this; // the root of the file system that is mounted here
    dentry* covers = this; // of a mounted root, its mount point
    chain_link hash_link;
    list_link unused_link;
    list_link child_link;
    list<dentry, &dentry::child_link> children;
    list_link alias_link;
    name_record name;
    u32 revalidation_time = 0; // the file system's own
    const dentry_cache_operations* operations = nullptr;
    struct superblock* superblock = nullptr;
    u32 reference_time = 0; // when it last became unused
    void* fs_data = nullptr;
    char inline_name[inline_name_size];

    bool is_root() const { return parent == this; }
    bool is_hashed() const { return hash_link.linked(); }
    bool is_deleted() const { return !is_root() && !is_hashed(); }
};

inline void take_reference(dentry& entry)
{
    ++entry.d_count;
}

// Only `nr_unused` is kept up.
struct dentry_statistics {
    int nr_entries;
    int nr_unused;
    int age_limit;
    int pages_wanted;
    int spare[2];
};

extern dentry_statistics dentry_stat;

void dentry_cache_boot_setup();

// A new entry, negative and unhashed. Both may sleep, and give null without memory.
ref<dentry> d_alloc(dentry* parent, const name_record& name);
ref<dentry> d_alloc_root(ref<inode> node);

void d_instantiate(dentry& entry, ref<inode> node);
void d_rehash(dentry& entry);

// Ends a lookup operation: makes the entry visible, with its inode or as a negative one.
void d_add(dentry& entry, ref<inode> node);

// Hides the entry from lookups. It is freed with its last reference.
inline void d_drop(dentry& entry)
{
    entry.hash_link.unlink_if_linked();
}

ref<dentry> d_lookup(dentry& parent, const name_record& name);

// For a name that was removed: the entry turns negative, or is hidden if others still use it.
void d_delete(dentry& entry);

// Hides an entry that is out of date. -EBUSY for a directory in use.
int d_invalidate(dentry& entry);

// Gives `entry` the name and place of `target`, which takes the old ones and is hidden.
void d_move(dentry& entry, dentry& target);

// Whether a pointer of doubtful origin is a live entry.
bool d_validate(const dentry* entry, const dentry* parent, u32 hash, u32 length);

// Builds the path from the caller's root at the end of the buffer, which has at least 12 bytes,
// and returns its start. If room runs out, the leading components are missing.
char* d_path(const dentry& entry, char* buffer, size_t size);

bool is_subdir(const dentry& entry, const dentry& ancestor);
bool is_root_busy(dentry& root);

// Fills in the name's hash. 0 when the name is not cached.
u32 find_inode_number(dentry& directory, name_record& name);

// These free unused entries, and may sleep. A count of 0 means all.
void prune_dcache(int count);
void shrink_dcache_sb(superblock& super);
void shrink_dcache_parent(dentry& parent);
// For page reclaim: gives the pages back that pruning emptied, and counts them.
size_t trim_dcache_for_memory(int priority, unsigned allocation_mask);
