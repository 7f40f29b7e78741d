// What the files of this folder share about areas and their page tables.
#pragma once

#include "memory/address_space.h"

constexpr int MAX_AREAS = 65536;

// From so many areas on, a space keeps a tree of them beside the list.
constexpr int AREA_TREE_THRESHOLD = 32;

// Where an address falls among the areas' ends. Either may be null.
struct area_neighbours {
    vm_area_struct* below; // the last that ends at or below it
    vm_area_struct* above; // the first that ends above it
};

area_neighbours search_area_tree(vm_area_struct* root, address_t address);
void area_tree_insert(vm_area_struct*& root, vm_area_struct& area);
void area_tree_remove(vm_area_struct*& root, vm_area_struct& area);
void rebuild_area_tree(mm_struct& mm);

// A record to copy another into later, when nothing may fail any more. Empty without memory.
inline owned_area blank_area(mm_struct& mm)
{
    return make_area(mm, 0, 0, 0);
}

// Makes `blank` map what `original` maps at `source`, but from `start` to `end`, and opens it.
void copy_area(vm_area_struct& blank, const vm_area_struct& original, address_t source,
               address_t start, address_t end);

// Takes an area out of its space's list and tree, and no more.
void unlink_area(vm_area_struct& area);

// Closes and frees an area that is in no list and has no pages.
void destroy_area(vm_area_struct& area);

// Splits off what lies outside the range, and returns the rest. Null, with nothing changed, when
// there is no memory.
vm_area_struct* isolate_range(vm_area_struct& area, address_t start, address_t end);

// Adds to the space's totals. `bytes` is negative for pages that go.
void count_area_pages(const vm_area_struct& area, long bytes);

// The core of `do_munmap`, which cannot fail. `spare` is used up if an area is cut in two.
void remove_range(mm_struct& mm, address_t start, address_t end, owned_area spare);

// Whether the caller's limit of locked memory lets `mm` lock so many more bytes.
bool within_lock_limit(const mm_struct& mm, size_t growth);

// Whether stores to such an area need memory or swap of their own.
constexpr bool is_private_writable(u16 flags)
{
    return (flags & (AREA_SHARED | AREA_WRITE)) == AREA_WRITE;
}

// Faults in part of an area, for writing if it allows that. Failures are ignored.
void fault_in_area(task_record& task, vm_area_struct& area, address_t start, address_t end);

// Empties an entry and gives back its page or swap slot. Never sleeps.
void release_entry(mm_struct& mm, page_entry& entry);

// Shares the pages of `area` with the space `child`. Returns 0 or -ENOMEM.
int copy_area_page_tables(mm_struct& child, const vm_area_struct& area);

// Frees the tables of a run of directory slots. Their entries are all empty.
void clear_page_tables(mm_struct& mm, unsigned first, unsigned count);

// Frees those tables of a range without areas that no neighbouring area needs.
void free_unused_page_tables(mm_struct& mm, address_t start, address_t end);

inline void uncount_resident_page(mm_struct& mm)
{
    if (mm.rss > 0)
        --mm.rss;
}

// Calls `change(area, start, end)` for each area's part of a range, up to the first error. A hole
// ends the walk with `hole_error`. Neighbours that have become alike are merged afterwards.
template <typename Change>
int change_areas(mm_struct& mm, address_t start, address_t end, int hole_error, Change change)
{
    int error = 0;
    for (address_t at = start, next; at < end && !error; at = next) {
        vm_area_struct* area = find_overlapping_area(mm, at, at + 1);
        next = area && area->end < end ? area->end : end;
        error = area ? change(*area, at, next) : hole_error;
    }
    merge_adjacent_areas(mm, start, end);
    return error;
}
