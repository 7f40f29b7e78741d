// The two-level page tables that the TLB refill walks.
//
// No directory slot is ever null: an empty one points at `invalid_pte_table`, so the refill needs
// no test. Whoever changes an entry flushes the cache before and the TLB after.
#pragma once

#include "cpu_board/page.h"

// The low five bits say what is allowed and what has happened. The TLB sees only the others, which
// are switched on as the page is used, so that the first read and the first write are noticed.
namespace page_bit {
constexpr u32 present = 1U << 0;
constexpr u32 read = 1U << 1;
constexpr u32 write = 1U << 2;
constexpr u32 accessed = 1U << 3;
constexpr u32 modified = 1U << 4;
constexpr u32 global = 1U << 6;
constexpr u32 valid = 1U << 7;
constexpr u32 dirty = 1U << 8;
constexpr u32 cache_mode = 7U << 9;
constexpr u32 uncached = 2U << 9;
constexpr u32 cached = 3U << 9;
} // namespace page_bit

// The `page_bit`s that new entries of a mapping start with.
using page_protection = u32;

constexpr page_protection PAGE_NONE = page_bit::present | page_bit::cached;
constexpr page_protection PAGE_READONLY = PAGE_NONE | page_bit::read;
constexpr page_protection PAGE_SHARED = PAGE_READONLY | page_bit::write;
constexpr page_protection PAGE_WRITTEN = PAGE_SHARED | page_bit::modified | page_bit::dirty;
constexpr page_protection PAGE_KERNEL = PAGE_WRITTEN | page_bit::accessed | page_bit::valid;

constexpr page_protection without_caching(page_protection protection)
{
    return (protection & ~page_bit::cache_mode) | page_bit::uncached;
}

// Empty, or a present page, or else a swap entry: any word whose low eight bits are 0.
struct page_entry {
    static constexpr unsigned frame_shift = 14; // the processor counts frames in 1 KB units
    static constexpr unsigned entry_lo_shift = 6;

    u32 bits = 0;

    // `page` is a kernel address.
    static constexpr page_entry for_page(address_t page, page_protection protection)
    {
        return for_physical(physical_address(page), protection);
    }

    static constexpr page_entry for_physical(address_t physical, page_protection protection)
    {
        return {static_cast<u32>(physical >> PAGE_SHIFT << frame_shift) | protection};
    }

    constexpr bool operator==(const page_entry&) const = default;

    constexpr bool empty() const { return bits == 0; }
    constexpr bool present() const { return bits & page_bit::present; }
    constexpr bool readable() const { return bits & page_bit::read; }
    constexpr bool writable() const { return bits & page_bit::write; }
    constexpr bool young() const { return bits & page_bit::accessed; }
    constexpr bool dirty() const { return bits & page_bit::modified; }
    constexpr bool valid() const { return bits & page_bit::valid; }

    // Of a present entry. `page` is a kernel address, and only good when `maps_ram`.
    constexpr unsigned long page_number() const { return bits >> frame_shift; }
    constexpr address_t page() const { return kernel_address(page_number() << PAGE_SHIFT); }
    bool maps_ram() const { return page_number() < max_mapnr; }

    [[nodiscard]] constexpr page_entry made_young() const
    {
        return {bits | page_bit::accessed | (readable() ? page_bit::valid : 0)};
    }

    [[nodiscard]] constexpr page_entry made_old() const
    {
        return {bits & ~(page_bit::accessed | page_bit::valid)};
    }

    [[nodiscard]] constexpr page_entry made_dirty() const
    {
        return {bits | page_bit::modified | (writable() ? page_bit::dirty : 0)};
    }

    [[nodiscard]] constexpr page_entry made_clean() const
    {
        return {bits & ~(page_bit::modified | page_bit::dirty)};
    }

    [[nodiscard]] constexpr page_entry made_writable() const
    {
        return {bits | page_bit::write | (dirty() ? page_bit::dirty : 0)};
    }

    [[nodiscard]] constexpr page_entry write_protected() const
    {
        return {bits & ~(page_bit::write | page_bit::dirty)};
    }

    // Keeps the page, how it is cached, and whether it was accessed and modified.
    [[nodiscard]] constexpr page_entry with_protection(page_protection protection) const
    {
        constexpr u32 kept =
            ~0U << frame_shift | page_bit::cache_mode | page_bit::accessed | page_bit::modified;
        return {(bits & kept) | (protection & ~kept)};
    }
};

constexpr unsigned ENTRIES_PER_TABLE = PAGE_SIZE / sizeof(page_entry);
constexpr unsigned DIRECTORY_SLOTS = 1024;
constexpr unsigned long SLOT_SPAN = ENTRIES_PER_TABLE * PAGE_SIZE; // the bytes one table maps
constexpr unsigned USER_DIRECTORY_SLOTS = USER_SPACE_END / SLOT_SPAN;

constexpr unsigned slot_index(address_t address)
{
    return address / SLOT_SPAN;
}

constexpr unsigned entry_index(address_t address)
{
    return address / PAGE_SIZE % ENTRIES_PER_TABLE;
}

struct page_table {
    page_entry entries[ENTRIES_PER_TABLE];
};

// All empty, and never written.
extern page_table invalid_pte_table;

struct directory_slot {
    page_table* table;

    bool empty() const { return table == &invalid_pte_table; }
    bool bad() const { return address_of(table) < KERNEL_BASE || address_of(table) > high_memory; }
    void clear() { table = &invalid_pte_table; }

    // In an empty slot this is an empty entry, which may only be read.
    page_entry& entry_for(address_t address) const { return table->entries[entry_index(address)]; }
};

struct page_directory {
    directory_slot slots[DIRECTORY_SLOTS];

    directory_slot& slot_for(address_t address) { return slots[slot_index(address)]; }
};
static_assert(sizeof(page_directory) == PAGE_SIZE);

// The boot address space's directory. Every other one holds a copy of its kernel half.
extern page_directory kernel_page_dir;

// Empties the user half.
void page_dir_reset(page_directory& directory);

// A directory with an empty user half, or null. May sleep.
page_directory* page_dir_alloc();

// The user half must be empty.
void page_dir_free(page_directory& directory);

// Copies a slot of the kernel directory to every task's directory and to the cached ones.
void publish_kernel_slot(unsigned index);

// Give an empty slot a table and report a bad one. Null when either is in the way. May sleep.
page_entry* pte_alloc_slow(directory_slot& slot, unsigned index);
page_entry* pte_alloc_kernel_slow(directory_slot& slot, unsigned index);

// The entry for a user address, in a table that is made if need be, or null. May sleep.
inline page_entry* pte_alloc(directory_slot& slot, address_t address)
{
    if (slot.empty() || slot.bad())
        return pte_alloc_slow(slot, entry_index(address));
    return &slot.entry_for(address);
}

// The same for a slot of the kernel directory.
inline page_entry* pte_alloc_kernel(directory_slot& slot, address_t address)
{
    if (slot.empty() || slot.bad())
        return pte_alloc_kernel_slow(slot, entry_index(address));
    return &slot.entry_for(address);
}

// Keeps a detached table for reuse. Its entries must all be empty.
void page_table_free(page_table& table);

// The directories and tables that wait for reuse.
extern long pgtable_quicklist_count;

// When more than `high` wait, frees all but `low`. Returns the number freed.
int pgtable_quicklist_trim(int low, int high);

// Maps the spare page, freshly zeroed, in place of one whose contents are lost.
page_entry bad_page_entry();

extern address_t zero_page_base;
extern address_t zero_page_mask;

// The reserved page of zeros that has the cache colour of a user address.
inline address_t zero_page_for(address_t address)
{
    return zero_page_base + (address & zero_page_mask);
}
