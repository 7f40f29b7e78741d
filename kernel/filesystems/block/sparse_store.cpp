// A sparse store is a tree of pages with two levels of tables, in which a missing page is zeros.

#include "sparse_store.h"

#include "abi/errno.h"
#include "lib/string.h"
#include "memory/page_alloc.h"

namespace {

constexpr unsigned TABLE_ENTRIES = PAGE_SIZE / sizeof(void*);

// For a page that is wanted so that a dirty one can be cleaned. This must not start writes of its
// own, and may take from the reserve: the page that gets cleaned makes up for it.
constexpr unsigned ALLOC_TO_CLEAN = ALLOC_WAIT | ALLOC_MEDIUM;

// Nothing reclaims a store's pages, so new data leaves enough to run the program that empties one.
constexpr size_t PAGES_LEFT_TO_WORK_IN = 1536 * KB / PAGE_SIZE;

size_t pages_in_stores;

std::span<void*> entries_of(void* table)
{
    return {static_cast<void**>(table), table ? TABLE_ENTRIES : 0};
}

void*& table_slot(void* root, u32 offset)
{
    return static_cast<void**>(root)[(offset >> PAGE_SHIFT) / TABLE_ENTRIES];
}

void*& page_slot(void* table, u32 offset)
{
    return static_cast<void**>(table)[(offset >> PAGE_SHIFT) % TABLE_ENTRIES];
}

bool all_zeros(std::span<const u8> bytes)
{
    struct [[gnu::may_alias]] line {
        u32 words[16];
    };

    const u8* at = bytes.data();
    for (const u8* end = at + align_down(bytes.size(), sizeof(line)); at != end;
         at += sizeof(line)) {
        u32 bits = 0;
        for (u32 word : reinterpret_cast<const line*>(at)->words)
            bits |= word;
        if (bits)
            return false;
    }
    for (u8 byte : bytes.last(bytes.size() % sizeof(line))) {
        if (byte)
            return false;
    }
    return true;
}

void free_if_present(void* page)
{
    if (!page)
        return;
    free_pages(address_of(page), 0);
    --pages_in_stores;
}

} // namespace

u8* sparse_store::find(u32 offset) const
{
    void* table = root_ ? table_slot(root_, offset) : nullptr;
    void* page = table ? page_slot(table, offset) : nullptr;
    return page ? static_cast<u8*>(page) + offset_in_page(offset) : nullptr;
}

// On the way from the root to the page that holds `offset`. Null when that page is there.
void** sparse_store::first_empty_slot(u32 offset)
{
    if (!root_)
        return &root_;
    void*& table = table_slot(root_, offset);
    if (!table)
        return &table;
    void*& page = page_slot(table, offset);
    return page ? nullptr : &page;
}

int sparse_store::reserve(u32 offset, std::span<const u8> bytes, room_for use)
{
    if (find(offset))
        return 0;
    if (all_zeros(bytes))
        return KEPT_AS_ZEROS;
    bool refusable = use == room_for::new_data;
    if (refusable && pages_in_stores + PAGES_LEFT_TO_WORK_IN >= total_ram_pages)
        return -ENOSPC;

    // Writes that are still queued pin pages that reclaim could otherwise have.
    if (free_page_count <= freepages.high)
        task_queue_run(tq_disk);

    // The tree may change while the allocator sleeps, so each page is placed afresh.
    do {
        owned_page page = owned_page::allocate_zeroed(refusable ? ALLOC_USER : ALLOC_TO_CLEAN);
        if (void** slot = first_empty_slot(offset)) {
            if (!page)
                return -ENOMEM;
            *slot = pointer_to(page.release());
            ++pages_in_stores;
        }
    } while (!find(offset));
    return 0;
}

void sparse_store::write(u32 offset, std::span<const u8> bytes)
{
    if (u8* stored = find(offset))
        memcpy(stored, bytes.data(), bytes.size());
}

void sparse_store::read(u32 offset, std::span<u8> bytes) const
{
    if (const u8* stored = find(offset))
        memcpy(bytes.data(), stored, bytes.size());
    else
        memset(bytes.data(), 0, bytes.size());
}

void sparse_store::clear()
{
    void* root = std::exchange(root_, nullptr);
    for (void* table : entries_of(root)) {
        for (void* page : entries_of(table))
            free_if_present(page);
        free_if_present(table);
    }
    free_if_present(root);
}
