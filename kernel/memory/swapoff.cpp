// Emptying a swap area: every page in it is read and put back wherever its slot is named.
//
// Nothing leads from a slot to the entries that name it. So the page tables lead the way, and each
// slot found there is looked for at the same address in all spaces, which is where fork leaves it.
// Only a slot with references beyond those costs a search of everything.

#include "areas.h"
#include "core/ipc.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "cpu_board/cache.h"
#include "memory/page_walk.h"
#include "memory/syscalls.h"
#include "swap_areas.h"
#include "swap_cache.h"
#include "vfs/file.h"
#include "vfs/path.h"

#include <algorithm>

namespace {

// A task that is about to read a slot holds a reference that no search finds. It gets so many ticks
// to give it up.
constexpr unsigned PATIENCE = 5 * HZ;

// Calls `visit(area, entry, address)` for the swap entries of a range, until it returns true.
template <typename Visitor>
bool for_each_swap_entry(mm_struct& mm, address_t start, address_t end, Visitor visit)
{
    for (vm_area_struct* area = find_vma(&mm, start); area && area->start < end;
         area = area->next())
        if (for_each_entry(*mm.page_dir, std::max(start, area->start), std::min(end, area->end),
                           "unuse_pmd: bad pmd", [&](page_entry& entry, address_t address) {
                               return !entry.present() && ends_walk(visit, *area, entry, address);
                           }))
            return true;
    return false;
}

// Maps a page of the swap cache wherever its slot is named in the range, in any space.
void replace_entries(page_frame& page, address_t start, address_t end)
{
    swap_entry slot = page.offset;
    for (mm_struct& mm : address_spaces) {
        for_each_swap_entry(mm, start, end,
                            [&](vm_area_struct& area, page_entry& entry, address_t) {
                                if (entry.bits != slot)
                                    return;
                                entry = swapped_in_entry(page, area.page_prot);
                                take_reference(page);
                                ++mm.rss;
                                swap_free(slot);
                            });
    }
}

// Brings one slot back. `hint` is an address at which it is likely to be named.
int unuse_slot(const swap_area& area, unsigned slot, address_t hint)
{
    swap_entry entry = make_swap_entry(area.number(), slot);
    ref<page_frame> page = swap_cache_read(entry, true);
    if (!page)
        return area.holds_page(slot) ? -ENOMEM : 0;
    flush_page_to_ram(page->address());

    // One reference is the swap cache's own.
    auto still_named = [&] { return area.map[slot] > 1; };
    replace_entries(*page, hint, hint + PAGE_SIZE);
    if (still_named())
        shm_release_swap_entry(entry, *page);
    if (still_named())
        replace_entries(*page, 0, USER_SPACE_END);
    if (!is_only_good_copy(*page))
        swap_cache_delete(*page);
    return 0;
}

int unuse_space(const swap_area& area, mm_struct& mm)
{
    // Each read may sleep while the areas change, so the search goes on from an address.
    for (address_t cursor = 0;; cursor += PAGE_SIZE) {
        swap_entry found = 0;
        auto note_if_ours = [&](vm_area_struct&, page_entry& entry, address_t address) {
            found = entry.bits;
            cursor = address;
            return swap_area_of(found) == area.number();
        };
        if (!for_each_swap_entry(mm, cursor, USER_SPACE_END, note_if_ours))
            return 0;
        if (int error = unuse_slot(area, swap_slot_of(found), cursor))
            return error;
    }
}

// The first space from `mm` on that is not being torn down.
ref<mm_struct> live_space_from(mm_struct* mm)
{
    while (mm && mm->users == 0)
        mm = address_spaces.after(*mm);
    return ref{mm};
}

int unuse_spaces(const swap_area& area)
{
    for (ref<mm_struct> mm = live_space_from(address_spaces.front()); mm;
         mm = live_space_from(address_spaces.after(*mm)))
        if (int error = unuse_space(area, *mm))
            return error;
    return 0;
}

void free_by_force(swap_area& area, unsigned slot)
{
    if (area.map[slot] != slot_state::saturated)
        printk("<3>try_to_unuse: entry %08x count=%d\n", make_swap_entry(area.number(), slot),
               area.map[slot]);
    area.map[slot] = slot_state::free;
    add_free_swap_slots(1);
}

int empty_slot(swap_area& area, unsigned slot)
{
    for (unsigned waited = 0; area.holds_page(slot); ++waited) {
        if (int error = unuse_slot(area, slot, 0); error || !area.holds_page(slot))
            return error;
        if (area.map[slot] == slot_state::saturated || waited == PATIENCE) {
            free_by_force(area, slot);
        } else {
            sleep_ticks(1);
        }
    }
    return 0;
}

int try_to_unuse(swap_area& area)
{
    if (int error = unuse_spaces(area))
        return error;

    // What is left belongs to shared memory, to the swap cache alone, to spaces that are being torn
    // down, or to entries that have moved.
    for (unsigned slot = 1; slot < area.max; ++slot)
        if (int error = empty_slot(area, slot))
            return error;
    return 0;
}

int switch_off(swap_area& area)
{
    deactivate_swap_area(area);
    if (int error = try_to_unuse(area)) {
        activate_swap_area(area);
        return error;
    }
    add_free_swap_slots(-area.pages);
    discard_swap_area(area);
    return 0;
}

} // namespace

long sys_swapoff(user_ptr<const char> path)
{
    if (!capable(capability::sys_admin))
        return -EPERM;
    error_or<ref<dentry>> found = namei(path);
    if (!found)
        return found.error();

    for (swap_area& area : swap_areas)
        if (area.active() && area.file == found.value())
            return switch_off(area);
    return -EINVAL;
}
