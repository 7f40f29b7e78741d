// Remembers where in host memory recently used virtual pages lie, so that most loads and stores
// cost one comparison. It is invisible to the guest: a page is forgotten when its TLB entry goes.
//
// A tag is the page address plus the mode and ASID under which it was translated, so switching
// either needs no flush. Its two lowest bits are 0, which makes a misaligned access miss.
#pragma once

#include "support/types.h"

#include <array>

namespace sim {

class PageShortcuts {
public:
    static constexpr u32 page_size = 4 * kilobyte;
    static constexpr u32 page_bits = ~(page_size - 1);
    static constexpr u32 no_page = page_size - 1;

    static constexpr u32 context_for(bool user_mode, u32 asid)
    {
        return asid << 3 | user_mode << 2;
    }

    u8* find(u32 address, unsigned size, u32 context) const
    {
        const Entry& entry = entries_[index(address)];
        if (entry.tag != ((address & (page_bits | (size - 1))) | context)) [[unlikely]]
            return nullptr;
        if (!entry.page)
            __builtin_unreachable();
        return entry.page + address % page_size;
    }

    void remember(u32 address, u32 context, u8* page)
    {
        entries_[index(address)] = {(address & page_bits) | context, page};
    }

    void forget(u32 start, u32 size)
    {
        for (u32 offset = 0; offset < size; offset += page_size)
            entries_[index(start + offset)].tag = no_page;
    }

private:
    struct Entry {
        u32 tag = no_page;
        u8* page = nullptr;
    };

    static constexpr u32 capacity = 4096;

    // The segments start at round addresses; folding the top in keeps them from colliding.
    static u32 index(u32 address) { return (address / page_size ^ address >> 20) % capacity; }

    std::array<Entry, capacity> entries_;
};

} // namespace sim
