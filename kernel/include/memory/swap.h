// Swap space: page-sized slots on devices and in files, each with a count of its references.
#pragma once

#include "abi/types.h"
#include "memory/page_alloc.h"

class bounded_writer;

// Names a slot, in a form that no present page-table entry has. 0 names none.
using swap_entry = u32;

constexpr unsigned SWAP_AREA_SHIFT = 8;
constexpr unsigned SWAP_SLOT_SHIFT = 15;

// Not an area: entries with this bit in their number belong to shared memory, and are ignored.
constexpr unsigned SHM_SWAP_AREA = 32;

constexpr swap_entry make_swap_entry(unsigned area, unsigned slot)
{
    return area << SWAP_AREA_SHIFT | slot << SWAP_SLOT_SHIFT;
}

constexpr unsigned swap_area_of(swap_entry entry)
{
    return entry % (1U << SWAP_SLOT_SHIFT) >> SWAP_AREA_SHIFT;
}

constexpr unsigned swap_slot_of(swap_entry entry)
{
    return entry >> SWAP_SLOT_SHIFT;
}

extern int free_swap_slots;

// Pages on their way to or from swap that nobody waits for.
extern int nr_async_pages;

// None of these sleeps, and `swap_free` may be called in an interrupt.
swap_entry alloc_swap_slot(); // with one reference, or 0
bool swap_duplicate(swap_entry entry);
void swap_free(swap_entry entry);
int swap_count(swap_entry entry);

enum class swap_direction { read, write };

// Transfers a page that is in no cache, and waits. Returns 0 or -EIO.
int swap_io_without_cache(swap_direction direction, swap_entry entry, address_t page);

// In bytes.
struct swap_summary {
    unsigned long total;
    unsigned long free;
};

void swap_usage_info(swap_summary& summary);
bool is_active_swap_device(dev_t device);

// Returns 0 or -ENOMEM.
int list_swap_areas(bounded_writer& out);
