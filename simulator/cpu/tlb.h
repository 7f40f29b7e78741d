// The 32 paired entries of the TLB. As on every VR41xx, the smallest page and the unit of a frame
// number are 1 KB.
#pragma once

#include "cpu/cp0.h"

#include <array>
#include <optional>

namespace sim {

namespace entry_hi {
constexpr u32 asid = 0xff;
constexpr u32 pair = 0xfffff800;
} // namespace entry_hi

namespace entry_lo {
constexpr u32 global = 1;
constexpr u32 valid = 2;
constexpr u32 dirty = 4;
constexpr unsigned attribute_shift = 3;
constexpr unsigned frame_shift = 6;
} // namespace entry_lo

struct TlbEntry {
    u32 hi = segment::cached;
    std::array<u32, 2> lo{};
    u32 page_mask = 0;

    u32 pair_bits() const { return entry_hi::pair & ~page_mask; }
    u32 page_size() const { return (~pair_bits() + 1) / 2; }
    bool is_global() const { return lo[0] & entry_lo::global; }
    u32 half_for(u32 address) const { return lo[(address & page_size()) != 0]; }

    bool matches(u32 address, u32 asid) const
    {
        return !((address ^ hi) & pair_bits()) && (is_global() || (hi & entry_hi::asid) == asid);
    }

    u32 physical(u32 address) const
    {
        const u32 frame = (half_for(address) >> entry_lo::frame_shift) * kilobyte;
        return (frame & -page_size()) | address % page_size();
    }
};

class Tlb {
public:
    static constexpr unsigned size = 32;

    const TlbEntry& operator[](unsigned slot) const { return entries_[slot]; }

    void write(unsigned slot, TlbEntry entry)
    {
        const bool global = entry.lo[0] & entry.lo[1] & entry_lo::global;
        for (u32& half : entry.lo)
            assign_bits(half, entry_lo::global, global);
        entry.hi &= ~entry.page_mask;
        entries_[slot] = entry;
    }

    std::optional<unsigned> find(u32 address, u32 asid) const
    {
        u8& hint = hints_[address / (8 * kilobyte) % hints_.size()];
        if (entries_[hint].matches(address, asid))
            return hint;
        for (unsigned slot = 0; slot < size; ++slot)
            if (entries_[slot].matches(address, asid))
                return hint = u8(slot);
        return std::nullopt;
    }

    // Two entries for one mapped address would shut the real TLB down.
    bool has_twin(unsigned slot) const
    {
        const TlbEntry& entry = entries_[slot];
        if (segment::is_unmapped(entry.hi))
            return false;
        for (unsigned other = 0; other < size; ++other)
            if (other != slot && entries_[other].matches(entry.hi, entry.hi & entry_hi::asid))
                return true;
        return false;
    }

private:
    std::array<TlbEntry, size> entries_;
    mutable std::array<u8, 256> hints_{}; // the slot in which each address was last found
};

} // namespace sim
