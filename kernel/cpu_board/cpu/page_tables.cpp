// Where page directories and page tables come from.
//
// Freed ones wait on two quicklists, linked through their first word. They come back empty, so
// reusing one saves clearing it. Only tasks use the lists.

#include "core/printk.h"
#include "cpu_board/cache.h"
#include "cpu_board/machine.h"
#include "lib/compiler.h"
#include "memory/address_space.h"

#include <algorithm>

// Supplies page directories and page tables, from the quicklists first and from the page allocator
// when those are empty. Lookups that meet an empty slot come to fill_slot, which installs a table,
// while page_dir_alloc builds whole directories around a copy of the kernel's slots. Those copies
// must stay equal to kernel_page_dir, so publish_kernel_slot carries a changed slot to the
// directories in use and to the waiting ones.
alignas(PAGE_SIZE) page_directory kernel_page_dir;
// Shared by all directories for their unused slots, so nothing may be mapped through it.
alignas(PAGE_SIZE) page_table invalid_pte_table;
// Counts the pages on both lists together.
long pgtable_quicklist_count;

namespace {

// What a corrupt directory slot is pointed at, and the page that all its entries map.
alignas(PAGE_SIZE) page_table spare_table;
alignas(PAGE_SIZE) u8 spare_page[PAGE_SIZE];

template <typename T>
class quicklist {
public:
    void push(T& page)
    {
        link_of(page) = std::exchange(first_, &page);
        ++pgtable_quicklist_count;
    }

    // The page comes back with its first word 0.
    T* pop()
    {
        if (!first_)
            return nullptr;
        --pgtable_quicklist_count;
        // The inner exchange takes the link and zeroes it, and the outer one makes that link the
        // new head. With A before B, A is returned and B becomes first.
        return std::exchange(first_, std::exchange(link_of(*first_), nullptr));
    }

    template <typename Visit>
    void for_each(Visit visit)
    {
        // The link is read after the visit, so a visitor must leave the first word alone.
        for (T* page = first_; page; page = link_of(*page))
            visit(*page);
    }

    bool free_one()
    {
        T* page = pop();
        if (page)
            free_pages(address_of(page), 0);
        return page;
    }

private:
    static T*& link_of(T& page) { return *reinterpret_cast<T**>(&page); }

    T* first_ = nullptr;
};

quicklist<page_directory> directory_quicklist;
quicklist<page_table> table_quicklist;

page_table* allocate_table(unsigned mask)
{
    if (page_table* table = table_quicklist.pop())
        return table;

    address_t page = __get_free_pages(mask, 0);
    if (page)
        clear_page(page);
    return pointer_to<page_table>(page);
}

page_entry* fill_slot(directory_slot& slot, unsigned index, unsigned mask, const char* caller)
{
    if (slot.empty()) {
        page_table* table = allocate_table(mask);
        // Tested again because the allocation may have slept. If another task has filled the slot
        // by then, even a failed allocation does no harm.
        if (slot.empty()) {
            if (!table)
                return nullptr;
            slot.table = table;
        } else if (table) {
            table_quicklist.push(*table); // another task filled the slot while this one slept
        }
    }

    if (slot.bad()) {
        printk("Bad pmd in %s: %08lx\n", caller, address_of(slot.table));
        std::ranges::fill(spare_table.entries, bad_page_entry());
        slot.table = &spare_table;
        return nullptr;
    }
    return &slot.table->entries[index];
}

} // namespace

void page_dir_reset(page_directory& directory)
{
    std::fill_n(directory.slots, USER_DIRECTORY_SLOTS, directory_slot{&invalid_pte_table});
}

page_directory* page_dir_alloc()
{
    if (page_directory* directory = directory_quicklist.pop()) {
        // The list's link lay over slot 0, and popping left it 0 rather than pointing at the
        // invalid table. The other slots are as page_dir_free received them, so user slots must be
        // empty by then.
        directory->slots[0].clear();
        return directory;
    }

    auto* directory = pointer_to<page_directory>(__get_free_pages(ALLOC_KERNEL, 0));
    if (directory) {
        page_dir_reset(*directory);
        std::copy(kernel_page_dir.slots + USER_DIRECTORY_SLOTS, std::end(kernel_page_dir.slots),
                  directory->slots + USER_DIRECTORY_SLOTS);
    }
    return directory;
}

void page_dir_free(page_directory& directory)
{
    directory_quicklist.push(directory);
}

// For kernel slots only: in a waiting directory, writing slot 0 would destroy the list's link.
void publish_kernel_slot(unsigned index)
{
    auto update = [index](page_directory& directory) {
        directory.slots[index] = kernel_page_dir.slots[index];
    };
    for (mm_struct& mm : address_spaces)
        if (mm.page_dir)
            update(*mm.page_dir);
    directory_quicklist.for_each(update);
}

page_entry* pte_alloc_slow(directory_slot& slot, unsigned index)
{
    return fill_slot(slot, index, ALLOC_KERNEL, "pte_alloc");
}

page_entry* pte_alloc_kernel_slow(directory_slot& slot, unsigned index)
{
    return fill_slot(slot, index, ALLOC_USER, "pte_alloc_kernel");
}

void page_table_free(page_table& table)
{
    // The spare table is static and may stand in several slots, so it must never be reused or
    // freed as an ordinary one.
    if (&table != &spare_table)
        table_quicklist.push(table);
}

int pgtable_quicklist_trim(int low, int high)
{
    if (pgtable_quicklist_count <= high)
        return 0;

    int freed = 0;
    // Each pass frees up to one page from either list, so the count can end one below the low
    // mark: from 60 with a low of 25, it goes down to 26 and then 24. A negative low counts as 0,
    // or the loop would never end once the lists were empty.
    while (pgtable_quicklist_count > std::max(low, 0))
        freed += directory_quicklist.free_one() + table_quicklist.free_one();
    return freed;
}

page_entry bad_page_entry()
{
    // Cleared on each call, since earlier mappings may have written to it.
    clear_page(address_of(spare_page));
    flush_page_to_ram(address_of(spare_page));
    return page_entry::for_page(address_of(spare_page), PAGE_WRITTEN);
}

BOOT_CODE address_t page_tables_setup(address_t memory_start, address_t memory_end)
{
    for (directory_slot& slot : kernel_page_dir.slots)
        slot.clear();
    return page_allocator_boot_setup(memory_start, memory_end);
}
