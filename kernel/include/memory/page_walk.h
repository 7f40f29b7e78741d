// Walks over the page-table entries of a range of whole pages.
//
// A visitor may return true to end the walk, which then returns true too. It may sleep only if it
// ends the walk afterwards or if nobody can free the tables meanwhile.
#pragma once

#include "cpu_board/page_table.h"
#include "memory/page_alloc.h"

#include <span>
#include <type_traits>

// Logs the complaint with the slot's contents, and empties the slot.
[[gnu::cold]] void discard_bad_slot(directory_slot& slot, const char* complaint);

inline bool has_table(directory_slot& slot, const char* complaint)
{
    if (!slot.empty() && slot.bad())
        discard_bad_slot(slot, complaint);
    return !slot.empty();
}

template <typename Visitor, typename... Arguments>
bool ends_walk(Visitor& visit, Arguments&&... arguments)
{
    if constexpr (std::is_void_v<decltype(visit(arguments...))>) {
        visit(arguments...);
        return false;
    } else {
        return visit(arguments...);
    }
}

// Calls `visit(entries, address of the first)` for the part of each table that lies in the range.
template <typename Visitor>
bool for_each_table(page_directory& directory, address_t start, address_t end,
                    const char* complaint, Visitor visit)
{
    for (address_t next; start < end; start = next) {
        next = align_down(start, SLOT_SPAN) + SLOT_SPAN;
        directory_slot& slot = directory.slot_for(start);
        size_t count = ((next < end ? next : end) - start) / PAGE_SIZE;
        if (has_table(slot, complaint) &&
            ends_walk(visit, std::span{&slot.entry_for(start), count}, start))
            return true;
    }
    return false;
}

// Calls `visit(entry, address)` for each entry that is not empty.
template <typename Visitor>
bool for_each_entry(page_directory& directory, address_t start, address_t end,
                    const char* complaint, Visitor visit)
{
    auto visit_table = [&](std::span<page_entry> entries, address_t address) {
        for (page_entry& entry : entries) {
            if (!entry.empty() && ends_walk(visit, entry, address))
                return true;
            address += PAGE_SIZE;
        }
        return false;
    };
    return for_each_table(directory, start, end, complaint, visit_table);
}

// The page of which an entry holds a use: null for a swap entry, a device or a reserved page.
inline page_frame* counted_page(page_entry entry)
{
    if (!entry.present() || !entry.maps_ram())
        return nullptr;
    page_frame& page = mem_map[entry.page_number()];
    return page.has(PAGE_RESERVED) ? nullptr : &page;
}
