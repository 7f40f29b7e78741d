// The table of swap areas, and the map in each that counts the references to its slots.
#pragma once

#include "memory/swap.h"
#include "vfs/forward.h"

#include <span>

constexpr unsigned MAX_SWAP_AREAS = 8;

// Values in a map, besides the counts between the first two.
namespace slot_state {
constexpr u16 free = 0;
constexpr u16 saturated = 0x7fff; // too many references to count, so in use for good
constexpr u16 bad = 0x8000;
} // namespace slot_state

struct swap_area {
    bool in_use = false;
    dev_t device = NO_DEVICE; // none for a swap file
    ref<dentry> file;
    u16* map = nullptr;
    unsigned lowest = 0; // no slot outside these two is free
    unsigned highest = 0;
    unsigned cluster_next = 0; // where the present run of allocations goes on
    unsigned cluster_left = 0;
    int priority = 0;
    int pages = 0;    // the slots that are not bad
    unsigned max = 0; // all slots
    list_link link;   // in the order of priority, while slots may be handed out

    bool active() const { return link.linked(); }
    std::span<u16> slots() const { return {map, map ? max : 0}; }
    bool holds_page(unsigned slot) const
    {
        return slot < slots().size() && map[slot] != slot_state::free &&
               map[slot] != slot_state::bad;
    }

    unsigned number() const;
};

extern swap_area swap_areas[MAX_SWAP_AREAS];

// One more than the highest number that was ever in use.
extern unsigned swap_area_count;

inline unsigned swap_area::number() const
{
    return this - swap_areas;
}

// Start and stop the handing out of an area's slots.
void activate_swap_area(swap_area& area);
void deactivate_swap_area(swap_area& area);

void add_free_swap_slots(int count);

// Closes an area's device or file and frees its record, however far it had been set up.
void discard_swap_area(swap_area& area);
