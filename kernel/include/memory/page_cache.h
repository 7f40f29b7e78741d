// The page cache, which holds file data by inode and offset, and the file operations built on it.
//
// A page enters locked and not up to date, and the cache holds one use of it. Whoever fills or
// changes a page holds its lock; readers of an up-to-date page need only a use.
#pragma once

#include "core/task.h"
#include "lib/user_ptr.h"
#include "memory/page_alloc.h"

struct inode;
struct open_file;
struct vm_area_struct;

using page_list = list<page_frame, &page_frame::link>;
using page_chain = chain<page_frame, &page_frame::hash_link>;

extern page_chain* page_hash_table;
extern unsigned page_hash_bits;
extern unsigned long page_cache_size;

inline page_chain& page_hash(const inode& node, u32 offset)
{
    address_t hash = (address_of(&node) >> 3) + (offset >> PAGE_SHIFT);
    return page_hash_table[(hash + (hash >> page_hash_bits)) & ((1U << page_hash_bits) - 1)];
}

// The owner of a lock that the end of a transfer will release.
inline task_record* owned_by_io()
{
    return pointer_to<task_record>(~0UL);
}

[[nodiscard]] bool try_lock_page(page_frame& page);
void lock_page_wait(page_frame& page);
void wait_page_unlocked(page_frame& page);

// The current task must be the owner. Never sleeps.
void unlock_page(page_frame& page);

class [[nodiscard]] page_lock_guard : pinned {
public:
    explicit page_lock_guard(page_frame& page) : page_(page) { lock_page_wait(page_); }
    ~page_lock_guard() { unlock_page(page_); }

private:
    page_frame& page_;
};

// Both leave the page locked by the caller. The second returns true, and adds nothing, when
// another page is there.
void add_page_to_cache(page_frame& page, inode& node, u32 offset);
bool add_to_page_cache_if_absent(page_frame& page, inode& node, u32 offset, page_chain& chain);

// `chain` is the `page_hash` of the other two arguments. Empty when the page is not cached.
ref<page_frame> lookup_page_wait_unlocked(inode& node, u32 offset, page_chain& chain);
ref<page_frame> lookup_and_lock_page(inode& node, u32 offset, page_chain& chain);

// The cached page or else a new one, locked by the caller. Empty when there is no memory.
ref<page_frame> find_or_add_locked_page(inode& node, u32 offset, unsigned mask);

// Unlocks a cached page that nobody else uses, and drops the caller's use.
void put_cached_page(address_t page);

void truncate_inode_pages(inode& node, u32 start);

// Drops the inode's pages; a page that another holds locked is waited for first. Sleeps.
void invalidate_inode_pages(inode& node);
// Drops the pages that are not locked, without sleeping: for the completion of page I/O, which
// must not wait for the I/O it completes.
void invalidate_unlocked_inode_pages(inode& node);

// Writes the dirty buffers of the pages in a range and waits for them. Returns 0 or -EIO.
int sync_inode_page_buffers(inode& node, u32 start, u32 end);

// Copies `bytes` from `source` to `offset` in a locked page; returns them, or an error. The source
// is in memory and does not map that page, so the copy cannot come to wait for the lock.
using page_writer = long (*)(open_file& file, page_frame& page, size_t offset, size_t bytes,
                             user_ptr<const char> source);

long generic_file_read(open_file& file, user_ptr<char> buffer, size_t count, s64& position);
long generic_file_write(open_file& file, user_ptr<const char> buffer, size_t count, s64& position,
                        page_writer write_one_page);
int generic_file_mmap(open_file& file, vm_area_struct& area);

void page_hash_boot_setup(size_t memory_bytes);
