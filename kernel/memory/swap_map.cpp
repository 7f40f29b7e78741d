// Handing out swap slots and counting the references to them.
//
// The end of a transfer releases a slot in an interrupt, so the maps, the count of free slots and
// the choice of the next area change only with interrupts masked.

#include "core/printk.h"
#include "lib/format.h"
#include "swap_areas.h"
#include "vfs/file.h"

[[clang::no_destroy]] constinit swap_area swap_areas[MAX_SWAP_AREAS];
unsigned swap_area_count;
int free_swap_slots;

namespace {

// Slots are handed out in runs of this length, which keeps a process's pages together.
constexpr unsigned CLUSTER_SLOTS = 256;

constexpr unsigned REPORTED_SATURATIONS = 5;
constexpr int KB_PER_SLOT = PAGE_SIZE / KB;

constinit list<swap_area, &swap_area::link> active_areas; // the highest priority first
swap_area* next_to_try;
unsigned saturations;

bool is_counted(swap_entry entry)
{
    return entry != 0 && !(swap_area_of(entry) & SHM_SWAP_AREA);
}

// Slot 0 is never free, so 0 means none.
unsigned find_free_slot(const swap_area& area, unsigned first)
{
    for (unsigned slot = first; slot <= area.highest; ++slot)
        if (area.map[slot] == slot_state::free)
            return slot;
    return 0;
}

unsigned take_slot(swap_area& area)
{
    unsigned slot = area.cluster_left ? find_free_slot(area, area.cluster_next) : 0;
    if (slot) {
        --area.cluster_left;
    } else {
        area.cluster_left = CLUSTER_SLOTS;
        slot = find_free_slot(area, area.lowest);

        // A full area is not searched again before one of its slots is freed.
        area.lowest = slot ? slot : area.highest + 1;
        if (!slot)
            return 0;
    }

    area.map[slot] = 1;
    --free_swap_slots;
    if (slot == area.highest)
        --area.highest;
    area.cluster_next = slot;
    return slot;
}

swap_area* next_of_same_priority(swap_area& area)
{
    swap_area* next = active_areas.after(area);
    return next && next->priority == area.priority ? next : nullptr;
}

// Areas of equal priority take turns, and after the last of them the highest comes again.
swap_entry allocate_in(swap_area& area)
{
    unsigned slot = take_slot(area);
    if (!slot)
        return 0;
    swap_area* peer = next_of_same_priority(area);
    next_to_try = peer ? peer : active_areas.front();
    return make_swap_entry(area.number(), slot);
}

// The count of a slot that is in use; otherwise null, with a report that ends in `mark`.
u16* count_of(swap_entry entry, const char* function, const char* mark, const void* caller)
{
    unsigned slot = swap_slot_of(entry);
    swap_area* area =
        swap_area_of(entry) < swap_area_count ? &swap_areas[swap_area_of(entry)] : nullptr;
    if (!area)
        printk("<3>%s: entry %08x, nonexistent swap file%s\n", function, entry, mark);
    else if (slot >= area->slots().size())
        printk("<3>%s: entry %08x, offset exceeds max%s\n", function, entry, mark);
    else if (area->map[slot] == slot_state::free)
        printk("<3>%s at %8p: entry %08x, unused page%s\n", function, caller, entry, mark);
    else
        return &area->map[slot];
    return nullptr;
}

void release_slot(swap_area& area, unsigned slot, swap_entry entry)
{
    if (slot < area.lowest)
        area.lowest = slot;
    if (slot > area.highest)
        area.highest = slot;

    u16& count = area.map[slot];
    if (count == slot_state::free)
        printk("swap_free: swap-space map bad (entry %08x)\n", entry);
    else if (count < slot_state::saturated)
        free_swap_slots += --count == slot_state::free;
}

int used_slots(const swap_area& area)
{
    int used = 0;
    for (unsigned slot = 0; slot < area.max; ++slot)
        used += area.holds_page(slot);
    return used;
}

} // namespace

swap_entry alloc_swap_slot()
{
    interrupt_guard masked;
    if (free_swap_slots == 0)
        return 0;
    for (swap_area* area = next_to_try; area; area = next_of_same_priority(*area))
        if (swap_entry entry = allocate_in(*area))
            return entry;
    for (swap_area& area : active_areas)
        if (swap_entry entry = allocate_in(area))
            return entry;
    return 0;
}

void swap_free(swap_entry entry)
{
    if (!is_counted(entry))
        return;
    if (swap_area_of(entry) >= swap_area_count) {
        printk("swap_free: Trying to free nonexistent swap-page\n");
        return;
    }
    swap_area& area = swap_areas[swap_area_of(entry)];
    if (!area.in_use) {
        printk("swap_free: Trying to free swap from unused swap-device\n");
        return;
    }

    interrupt_guard masked;
    if (next_to_try && area.priority > next_to_try->priority)
        next_to_try = active_areas.front();
    if (swap_slot_of(entry) < area.slots().size())
        release_slot(area, swap_slot_of(entry), entry);
    else
        printk("swap_free: offset exceeds max\n");
}

bool swap_duplicate(swap_entry entry)
{
    if (!is_counted(entry))
        return false;
    interrupt_guard masked;
    u16* count = count_of(entry, "swap_duplicate", "", __builtin_return_address(0));
    if (!count)
        return false;

    if (*count < slot_state::saturated) {
        ++*count;
        return true;
    }
    if (saturations < REPORTED_SATURATIONS) {
        ++saturations;
        printk("<4>swap_duplicate: entry %08x map count=%d\n", entry, *count);
    }
    *count = slot_state::saturated;
    return true;
}

int swap_count(swap_entry entry)
{
    if (entry == 0)
        printk("<3>swap_count: null entry!\n");
    if (!is_counted(entry))
        return 0;
    u16* count = count_of(entry, "swap_count", "!", __builtin_return_address(0));
    return count ? static_cast<s16>(*count) : 0;
}

void add_free_swap_slots(int count)
{
    interrupt_guard masked;
    free_swap_slots += count;
}

void activate_swap_area(swap_area& area)
{
    interrupt_guard masked;
    swap_area* higher = nullptr;
    for (swap_area& other : active_areas)
        if (other.priority > area.priority)
            higher = &other;

    if (higher) {
        area.link.link_after(higher->link);
    } else {
        active_areas.push_front(area);
        next_to_try = &area;
    }
}

void deactivate_swap_area(swap_area& area)
{
    interrupt_guard masked;
    area.link.unlink();
    if (next_to_try == &area)
        next_to_try = active_areas.front();
}

bool is_active_swap_device(dev_t device)
{
    for (const swap_area& area : swap_areas)
        if (area.in_use && area.device == device)
            return true;
    return false;
}

void swap_usage_info(swap_summary& summary)
{
    summary = {};
    for (const swap_area& area : active_areas) {
        summary.total += area.pages * PAGE_SIZE;
        summary.free += (area.pages - used_slots(area)) * PAGE_SIZE;
    }
}

int list_swap_areas(bounded_writer& out)
{
    owned_page path = owned_page::allocate();
    if (!path)
        return -ENOMEM;

    out.append("Filename\t\t\tType\t\tSize\tUsed\tPriority\n");
    for (const swap_area& area : swap_areas) {
        if (area.pages == 0)
            continue;
        if (!out.print_whole("%-31s %s%d\t%d\t%d\n", d_path(*area.file, path.text(), PAGE_SIZE),
                             area.device ? "partition\t" : "file\t\t", area.pages * KB_PER_SLOT,
                             used_slots(area) * KB_PER_SLOT, area.priority))
            break;
    }
    return 0;
}
