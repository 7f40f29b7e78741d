// One primary cache: direct-mapped, virtually indexed, physically tagged, write-back. It holds RAM
// only, and neither cache ever looks into the other.
#pragma once

#include "cpu/bus.h"

#include <array>

namespace sim {

// The upper three bits of a `cache` instruction's operation field.
enum class CacheOp : u8 {
    index_invalidate, // writes a dirty line back first
    index_load_tag,
    index_store_tag,
    create_dirty,
    hit_invalidate,
    hit_write_back_invalidate,
    hit_write_back,
};

class Cache {
public:
    static constexpr u32 line_size = 16;

    Cache(Bus& bus, u32 size) : ram_(bus.ram()), lines_(size / line_size) {}

    // The cached copy of a byte, fetched from RAM if need be.
    u8* access(u32 address, u32 physical, bool for_writing)
    {
        Line& line = line_at(address);
        if (!line.holds(physical))
            fill(line, physical);
        line.dirty |= for_writing;
        return &line.bytes[physical % line_size];
    }

    // The cached copy, if there is one; changes nothing.
    u8* find(u32 address, u32 physical)
    {
        Line& line = line_at(address);
        return line.holds(physical) ? &line.bytes[physical % line_size] : nullptr;
    }

    void operate(CacheOp op, u32 address, u32 physical);

private:
    struct Line {
        u32 start = 0;
        bool valid = false;
        bool dirty = false;
        std::array<u8, line_size> bytes{};

        bool holds(u32 physical) const { return valid && start == (physical & -line_size); }
    };

    Line& line_at(u32 address) { return lines_[address / line_size & (lines_.size() - 1)]; }
    void write_back(Line& line);
    void claim(Line& line, u32 physical);
    void fill(Line& line, u32 physical);

    std::span<u8> ram_;
    std::vector<Line> lines_;
};

} // namespace sim
